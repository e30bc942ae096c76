// The log window of both windowed programs: a frame with the log list, a status bar with
// a clock, the tray icon, the font, scrolling, language and help commands, the log
// settings dialog and the About box. The application (manager or server) owns it, gives
// it the program's numbers and hooks, and handles its own messages and commands.
//
// Threads: user-interface thread only. Log lines reach it through the LogCB queue and the
// flush message the receiver posts.
#pragma once

#include <functional>
#include <memory>
#include <string>

#include "datamodel/config/systemcfg.h"
#include "foundation/logs/nrsyslog.h"
#include "foundation/system/syspath.h"
#include "hosts/gui/controls.h"
#include "hosts/gui/guiids.h"
#include "hosts/gui/guisettings.h"
#include "hosts/gui/loglines.h"
#include "hosts/gui/logqueue.h"
#include "hosts/hosttexts.h"
#include "platform/ui/ui.h"

namespace gui {

// What the window needs of the running core; config and log are null while no core
// object exists.
struct CoreAccess {
  nrXmlSystemCfg* config = nullptr;
  nrSysLog* log = nullptr;
  // Runs fn while the core's readers of the configuration are held off (or just runs it).
  std::function<void(const std::function<void()>& fn)> guarded;
};

struct LogWindowHooks {
  std::function<void()> settingsDialog;  // command 32773 (and first use)
  std::function<void()> exitRequest;     // command 32774 and closing the window
  std::function<CoreAccess()> core;
};

class LogWindow {
 public:
  LogWindow(ui::App& app, GuiSettings& settings, LogCB& queue, const HostTexts& texts, MessageSet messages,
            int pathKind, LogWindowHooks hooks);
  ~LogWindow();
  LogWindow(const LogWindow&) = delete;
  LogWindow& operator=(const LogWindow&) = delete;

  // The creation step: list, status bar, placement, font, the settings dialog while
  // FirstTime is set, the clock, the title; then posts the start message.
  void Create();
  void Show();
  // Tests: called with the About box once it shows.
  void SetAboutShown(std::function<void(ui::Dialog&)> hook) { aboutShown_ = std::move(hook); }

  // Flush message: queued lines into the list.
  void FlushLogLines();
  // Idle trim (manager).
  void TrimLogList();
  void SetListReady() { listReady_ = true; }
  void ClearList();
  void SetTrayMode(bool on);
  // Bring-to-front message from another instance.
  void BringToFront(bool focus);
  // Saves the placement (when not minimised) and destroys the window.
  void Destroy();

  ui::Frame& Frame() { return *frame_; }
  LogLines& Lines() { return lines_; }
  const HostTexts& Texts() const { return texts_; }
  bool InTray() const { return inTray_; }

  // Shows the refusal of a dialog's validation.
  static void ShowRefusal(ui::Dialog& dialog, const HostTexts& texts, const Refusal& refusal);

 private:
  void OnCommand(int id);
  void OnUpdateItem(int id, bool* checked, bool* enabled);
  void ApplyFont(int index);
  void LanguageCommand(int id);
  void LogSettingsDialog();
  void AboutDialog();
  void Tick();

  ui::App& app_;
  const int pathKind_;  // the program's kind of installation paths
  GuiSettings& settings_;
  LogCB& queue_;
  const HostTexts& texts_;
  const MessageSet messages_;
  LogWindowHooks hooks_;
  std::function<void(ui::Dialog&)> aboutShown_;
  std::unique_ptr<ui::Frame> frame_;
  LogLines lines_;
  nrSystemPath* paths_ = nullptr;
  bool listReady_ = false;
  bool inTray_ = false;
  bool trayBusy_ = false;
  bool destroyed_ = false;
};

}  // namespace gui
