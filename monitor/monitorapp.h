// CQueueMonitorApp: the queue monitor's application object. On top of the client facade
// (installation paths, configuration file, plug-in manager, manager interface, monitor
// cache) it owns the monitor's settings in the configuration file's QueueMonitor node, the
// language texts "<root>lan/<LAN>/monitor_<LAN>.res", the font sizes of the language, the
// local server groups, the plug-in list and the objects that save their state next to the
// settings (the column choosers).
//
// Initialize order: a configuration file that cannot be read ends the start at once (before
// the facade runs every adapter of the installation to learn what it is, which takes
// seconds); the facade; the configuration (read; or written back with the
// monitor's defaults added when the node is missing; or created when the file is
// missing); the local server groups ("lcsrvgroups.xml" in the network folder; unreadable:
// none); the plug-in list. User-interface thread only.
#pragma once

#include <string>
#include <vector>

#include "clientapi/client.h"
#include "datamodel/records/inforecords.h"
#include "datamodel/servers/servergroups.h"
#include "hosts/hosttexts.h"
#include "monitor/monitorsettings.h"

namespace monitor {

// One plug-in of the local plug-in manager.
struct tagPLUGLIST {
  int32_t version = 0;
  std::wstring name;
  std::wstring description;
  bool submit = false;  // the plug-in offers a submission window of its own
};

class CQueueMonitorApp : public nrCClient23 {
 public:
  CQueueMonitorApp(int screenWidth, int screenHeight);
  ~CQueueMonitorApp() override = default;

  bool Initialize(doZadCallBack* callback) override;
  // The base sections, then the monitor's settings (defaults first).
  bool Load() override;
  // The base sections, then the monitor's node anew (with the serial list's objects).
  bool Save() override;
  // The monitor's settings back to their defaults; RecentViews emptied.
  void SetMonitorDefaults() { SetMonitorDefaultsFor(settings, screenWidth_, screenHeight_); }
  // The language texts; a language whose file is missing falls back to English (logged, and
  // LanguageNote says so for the status bar); false when the English file is missing too.
  bool LoadLanguageLibrary();
  // Empty, or the note that the installation's language has no texts and English is shown.
  const std::wstring& LanguageNote() const { return languageNote_; }
  // Whether the installation holds the monitor's texts in that language code ("DEU").
  bool HasTexts(const std::wstring& code) const;
  bool SaveServerGroups();
  void AddSerial(CGSerial* serial) { serials_.push_back(serial); }
  void RemoveSerial(CGSerial* serial);
  std::wstring String(int id) const { return texts_.Get(id); }
  // Font pixel heights of the language: 12 for JPN, CHS and KOR, else 14 (bold: + 2).
  int FontHeight() const { return fontHeight_; }
  const CGSerialList& Serials() const { return serials_; }

  MonitorSettings settings;
  // The connected manager's information (zeroed while not connected).
  tag_QstManagerInfo managerInfo{};
  nrCServerGroupCollection managerGroups;
  nrCServerGroupCollection localGroups;
  std::vector<tagPLUGLIST> plugins;
  // Sort state of the job list and the server list: column id and ascending, -1 at start.
  int jobSortColumn = -1, jobSortAscending = -1, serverSortColumn = -1, serverSortAscending = -1;

 protected:
  void SetDefaults() override;

 private:
  static void SetMonitorDefaultsFor(MonitorSettings& s, int w, int h) { monitor::SetMonitorDefaults(s, w, h); }
  bool ReadConfiguration();
  bool ConfigurationReadable();
  void BuildPluginList();

  int screenWidth_, screenHeight_;
  CGSerialList serials_;
  HostTexts texts_;
  std::wstring languageNote_;
  int fontHeight_ = 14;
};

}  // namespace monitor
