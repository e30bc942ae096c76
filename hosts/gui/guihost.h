// What the windowed manager and the windowed render server share around their core: the
// GUI settings with their configuration hook, the log receiver, the core object and its
// worker thread, the log window with the program's messages, the exit question, and the
// end (the core closed until its run has returned, the configuration saved, the core
// destroyed). Included by each program's source after hosts/hostcore.h has chosen the
// core; each program adds its own start, quit and settings dialog.
//
// Threads: everything here runs on the user-interface thread except the log receiver's
// notifier (core threads; it only posts) and the worker thread's body.
#pragma once

#include <atomic>
#include <memory>
#include <string>

#include "hosts/gui/coreworker.h"
#include "hosts/gui/guiids.h"
#include "hosts/gui/guisettings.h"
#include "hosts/gui/logqueue.h"
#include "hosts/gui/logwindow.h"
#include "hosts/gui/startup.h"
#include "hosts/hostcore.h"
#include "hosts/startmessages.h"
#include "platform/service/stopcontrol.h"
#include "platform/ui/instances.h"
#include "platform/ui/ui.h"

namespace gui {

class GuiHost {
 public:
  GuiHost(ui::App& app, const HostTexts& texts, Program program, MessageSet messages, int pathKind,
          const char* workerName)
      : app_(app),
        texts_(texts),
        messages_(messages),
        pathKind_(pathKind),
        settings_(program, Screen().first, Screen().second),
        log_(settings_),
        configCallback_(settings_),
        worker_(workerName) {}
  virtual ~GuiHost() = default;  // the program calls Shutdown
  GuiHost(const GuiHost&) = delete;
  GuiHost& operator=(const GuiHost&) = delete;

  // Creates the core and initialises it with the program's folder, the settings hook and
  // the log receiver, and loads the program's language file. False on any failure (a
  // core that failed to initialise stays until Shutdown), after a message box that says
  // why (the errors are on the standard error and in the log as well).
  bool CreateCore() {
    if (core_ != nullptr) return false;
    StartMessages messages;
    core_ = hostcore::CreateCore();
    bool created = false;
    if (core_ != nullptr) {
      const std::wstring folder = ProgramFolder();
      initialised_ = core_->Init(folder.c_str(), &configCallback_, &log_);
      created = initialised_ && core_->LoadResourceDll(true) != nullptr;
    }
    if (!created) ShowStartFailure(messages);
    return created;
  }

  // The log window and the messages every program has; then the program's own.
  void CreateWindow() {
    log_.SetNotifier([this] {
      if (windowExists_.load()) app_.Post(messages_.flush);
    });
    app_.OnMessage(messages_.flush, [this] { window_->FlushLogLines(); });
    app_.OnMessage(messages_.bringToFront,
                   [this] { window_->BringToFront(settings_.program == Program::Manager); });
    app_.OnMessage(messages_.quit, [this] { OnQuit(); });
    app_.OnMessage(messages_.start, [this] {
      window_->SetListReady();
      OnStart();
      window_->FlushLogLines();
    });
    AddMessages();
    LogWindowHooks hooks;
    hooks.settingsDialog = [this] { SettingsDialog(); };
    hooks.exitRequest = [this] { ExitRequest(); };
    hooks.core = [this] { return Core(); };
    window_ = std::make_unique<LogWindow>(app_, settings_, log_, texts_, messages_, pathKind_, hooks);
    window_->Create();
    windowExists_ = true;
    window_->Show();
  }

  // The end: the core is closed until its run has returned, the configuration (with the
  // GUI settings) saved and the core destroyed. A core that failed to initialise saves
  // nothing: what it holds was not read from the file and would overwrite it.
  void Shutdown() {
    windowExists_ = false;
    if (core_ == nullptr) return;
    hostcore::Core* core = core_;
    worker_.CloseAndJoin([core] { hostcore::CloseCore(core); });
    if (initialised_) core_->SaveConfiguration();
    hostcore::DestroyCore(core_);
    core_ = nullptr;
  }

 protected:
  virtual void AddMessages() {}
  virtual void OnStart() = 0;
  virtual void OnQuit() = 0;
  virtual void SettingsDialog() = 0;
  virtual CoreAccess Core() {
    CoreAccess access;
    if (core_ == nullptr) return access;
    access.config = core_;
    access.log = core_->Log();
    return access;
  }

  // Exit command and closing the window: the question when ConfirmExit is set.
  void ExitRequest() {
    if (settings_.ConfirmExit.load() != 0 &&
        ui::MessageBox(&window_->Frame(), texts_.Get(kStrExitQuestion), texts_.Get(kStrExitCaption),
                       ui::BoxIcon::Question, ui::BoxButtons::YesNo) != ui::kIdYes) {
      return;
    }
    app_.Post(messages_.quit);
  }
  // The window goes and the loop ends.
  void CloseWindow() {
    windowExists_ = false;
    window_->Destroy();
    app_.Quit(0);
  }
  void Inform(int stringId) {
    ui::MessageBox(&window_->Frame(), texts_.Get(stringId), texts_.Get(kStrTitle), ui::BoxIcon::Info,
                   ui::BoxButtons::Ok);
  }
  bool WindowExists() const { return windowExists_.load(); }

  // The box of a failed start: text 61426 and the errors reported until then, those that
  // reached the core's log included. Ended by OK or a stop signal.
  void ShowStartFailure(StartMessages& messages) {
    LogMessage line;
    while (log_.PopMessage(line)) {
      if (line.type == LOG_ERROR) messages.Keep(line.text);
    }
    ui::MessageBox(nullptr, messages.FailureText(texts_.Get(kStrStartFailed)), texts_.Get(kStrTitle),
                   ui::BoxIcon::Error, ui::BoxButtons::Ok);
  }

  ui::App& app_;
  const HostTexts& texts_;
  const MessageSet messages_;
  const int pathKind_;
  GuiSettings settings_;
  LogCB log_;
  GuiSettingsCallback configCallback_;
  hostcore::Core* core_ = nullptr;
  CoreWorker worker_;
  std::unique_ptr<LogWindow> window_;

 private:
  static std::pair<int, int> Screen() {
    int w = 0, h = 0;
    ui::App::ScreenSize(&w, &h);
    return {w, h};
  }

  std::atomic<bool> windowExists_{false};
  bool initialised_ = false;  // the current core's Init succeeded
};

// SIGTERM and SIGINT, taken on a thread of their own, post the program's quit message;
// until the program handles that message itself, it ends any dialog and the loop at once.
// The signals must have been blocked (StopControl::BlockStopSignals) before any thread.
inline std::unique_ptr<fcplatform::StopControl> StartStopSignals(ui::App& app, int quitMessage) {
  app.OnMessage(quitMessage, [&app] { app.Quit(1); });
  auto stop = std::make_unique<fcplatform::StopControl>([&app, quitMessage] { app.Post(quitMessage); });
  stop->Start();
  return stop;
}

// Runs the message loop to its end, then ends the signal thread and the instance channel
// and the host (core closed, configuration saved, core destroyed); the loop's result.
inline int RunToEnd(ui::App& app, fcplatform::StopControl& stop, ui::Instances& instances, GuiHost& host) {
  const int code = app.Run();
  stop.RunEnded();
  instances.Stop();
  host.Shutdown();
  return code;
}

}  // namespace gui
