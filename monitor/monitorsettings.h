// The queue monitor's settings: the record, its defaults, its node
// "/SystemConfiguration/AppDetails/QueueMonitor" of the configuration file (and the
// window keys, which view files share), and the command line that overrides them.
//
// No toolkit and no display: the screen size comes in as numbers. Not locked: the
// user-interface thread owns the settings.
#pragma once

#include <string>
#include <vector>

#include "foundation/xml/nrxml.h"

namespace monitor {

// An object that writes its own state next to the window settings (the column choosers);
// it adds itself to the application's serial list and leaves it when destroyed.
class CGSerial {
 public:
  virtual ~CGSerial() = default;
  // Writes below parent; false on a failure to add an element or value.
  virtual bool Save(nrXml& document, TiXmlNode* parent) = 0;
};

using CGSerialList = std::vector<CGSerial*>;

constexpr const wchar_t* kMonitorSettingsPath = L"/SystemConfiguration/AppDetails/QueueMonitor";
constexpr int kManagerNameMax = 255;

struct MonitorSettings {
  std::wstring ManagerName = L"localhost";
  int AutoConnect = 0;
  int AutoSearch = 0;
  int AutoRefresh = 1;
  unsigned short Port = 3234;
  int MainSplitter = 400;
  int WindowX = 50, WindowY = 50, WindowW = 0, WindowH = 0;
  bool ShowLogDate = true, ShowLogTime = true;
  int JobSplitter = 0;
  std::wstring RecentViews;
  int ServerSplitter = 0;
  int JobSettingsWindowX = 0, JobSettingsWindowY = 0, JobSettingsWindowH = 0, JobSettingsWindowW = 0;
};

// Every setting to its default for a primary screen of that size; RecentViews emptied.
void SetMonitorDefaults(MonitorSettings& s, int screenWidth, int screenHeight);

// Defaults first (screen size as given); true when the node is absent. Otherwise the
// connection keys (a missing key keeps its default; AutoSearch and AutoRefresh outside
// 0..1 read as 1) and the window keys.
bool LoadMonitorSettings(nrXml& document, MonitorSettings& s, int screenWidth, int screenHeight);
// Empties the node and writes the connection keys, the window keys and the serial list.
bool SaveMonitorSettings(nrXml& document, const MonitorSettings& s, const CGSerialList& serials);

// The fourteen window keys below node; a missing key leaves its value unchanged. Also
// read from view files.
bool LoadWindowSettings(nrXml& document, TiXmlNode* node, MonitorSettings& s);
// The fourteen window keys in their order, then every serial object in list order;
// false at the first failure. Also written to view files.
bool SaveWindowSettings(nrXml& document, TiXmlNode* node, const MonitorSettings& s, const CGSerialList& serials);

// The command line (program name excluded): "/" or "-", a lower-case switch letter, and a
// value directly or after ':'. a: AutoConnect (and AutoSearch with a value); m: manager
// name with connection on and search off; w, h, x, y: placement. Other arguments are
// ignored; a numeric switch without value changes nothing; a name longer than 255
// characters is cut there.
void ApplyCommandLine(MonitorSettings& s, const std::vector<std::wstring>& args);

// The C runtime's atoi on wide text: optional blanks and sign, then digits; none gives 0.
int WideAtoi(const std::wstring& text);

}  // namespace monitor
