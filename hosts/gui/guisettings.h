// The windowed programs' own settings (the "GUI settings"): window placement, which log
// levels the log list shows, the list's size and font, time stamps and the exit question.
// Each program keeps one record, stored in the configuration file under
// "/SystemConfiguration/AppDetails/MgrGUISettings" (manager) or ".../SrvGUISettings"
// (render server); GuiSettingsCallback reads and writes that node when the core loads or
// saves its configuration.
//
// Threads: the record is written only on the user-interface thread; the log receiver reads
// the five screen flags on the core's threads, so every field is an atomic word.
#pragma once

#include <atomic>
#include <cstdint>

#include "datamodel/config/systemcfg.h"

namespace gui {

enum class Program { Manager, Server };

struct GuiSettings {
  // The defaults of the program; the manager centres an 800 x 600 window on a screen of
  // the given size, the server leaves the placement 0 (centred when its frame is made).
  GuiSettings(Program program, int screenWidth, int screenHeight);
  GuiSettings(const GuiSettings&) = delete;
  GuiSettings& operator=(const GuiSettings&) = delete;

  const Program program;
  std::atomic<int32_t> LogErrorScr{1};
  std::atomic<int32_t> LogWarningScr{1};
  std::atomic<int32_t> LogInfoScr{1};
  std::atomic<int32_t> LogDebugScr{0};
  std::atomic<int32_t> LogDebugexScr{0};
  std::atomic<int32_t> LogScrSize{0};
  std::atomic<int32_t> WindowX{0};
  std::atomic<int32_t> WindowY{0};
  std::atomic<int32_t> WindowW{0};
  std::atomic<int32_t> WindowH{0};
  std::atomic<int32_t> FontSize{2};
  std::atomic<int32_t> AutoScroll{1};
  std::atomic<int32_t> FirstTime{1};
  std::atomic<bool> TimeStamp{false};
  std::atomic<bool> DateStamp{false};
  std::atomic<int32_t> ConfirmExit{1};

  // Whether the list shows lines of that level (1, 2, 4, 8 or 16); false for any other.
  bool ShowsLevel(uint32_t level) const;
  // The smallest and largest list size accepted when the file is read.
  int32_t MinListSize() const { return program == Program::Manager ? 256 : 128; }
  static constexpr int32_t kMaxListSize = 10240;
};

// The node's path below the configuration's root.
const wchar_t* GuiSettingsPath(Program program);

// Reads the program's node from a configuration document: a missing node keeps every
// value, a missing key keeps its value, LogScrSize is clamped; the server reads each of
// WindowX/Y/W/H only while it is still 0. Returns true.
bool ReadGuiSettings(nrXml& config, GuiSettings& settings);
// Empties or creates the node and writes every key in order; false as soon as one fails.
bool WriteGuiSettings(nrXml& config, const GuiSettings& settings);

// The core's hook for the program's node; owned by the application, which keeps it alive
// as long as the core.
class GuiSettingsCallback : public nrXmlCfgCB {
 public:
  explicit GuiSettingsCallback(GuiSettings& settings) : settings_(settings) {}
  bool OnConfigLoad(nrXml& config) override { return ReadGuiSettings(config, settings_); }
  bool OnConfigSave(nrXml& config) override { return WriteGuiSettings(config, settings_); }

 private:
  GuiSettings& settings_;
};

}  // namespace gui
