// The submission dialog's rules, its plug-in host, and the module report, as program logic
// (the windows are in monitordialogs.h).
//
// The monitor builds no jobs itself: the submission dialog lets the user pick a job type
// whose job offers a submission window of its own (a plug-in record with the submit
// capability) and opens it. SubmitPluginHost creates that plug-in and its general job once
// and asks the job's application information for its window again on each further press;
// it releases the job and destroys the plug-in when the dialog goes.
//
// The module report lists every module of the manager and of each cached render server,
// grouped by module (key "<name> - <type>", or the type alone), one line per host that
// reported it: owner type, separator, owner name, separator, quoted path, separator,
// version. The file is written in text form: UTF-8 with CR LF line ends.
//
// User-interface thread only.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <string>
#include <vector>

#include "clientapi/monitor.h"
#include "datamodel/jobs/appinfo.h"
#include "datamodel/plugins/pluginmanager.h"
#include "datamodel/records/recordlists.h"
#include "monitor/jobreport.h"
#include "monitor/monitorapp.h"

namespace monitor {

// ---- Submission dialog ----

enum SubmitControl : int {
  kSubmitPluginCombo = 4015,
  kSubmitOpen = 4017,
  kSubmitGroupCombo = 4027,
  kSubmitName = 4028,
  kSubmitSpinCount = 4044,
  kSubmitSpinPriority = 4045,
};
inline constexpr int kStrSubmitChoose = 145;

// The state the enabling rules read.
struct SubmitState {
  int64_t selectedData = -1;  // item data of the selected plug-in entry (-1: the prompt)
  bool pluginOpen = false;
  std::map<int, bool> checks;  // check boxes 4019, 4021, 4033, 4034, 4042, 1046
  bool nameText = false;       // edit 4028 holds text
};

// Control id -> enabled, for every control the rules name (OK is ui::kIdOk, 1).
std::map<int, bool> SubmitEnabling(const SubmitState& state);

// The plug-in combo box: the prompt (data -1), then each plug-in with the submit
// capability (data = its index in the plug-in list).
std::vector<std::pair<std::wstring, int64_t>> SubmitPluginEntries(const std::vector<tagPLUGLIST>& plugins,
                                                                  const std::wstring& prompt);

class SubmitPluginHost {
 public:
  SubmitPluginHost(nrPluginManager* manager, const std::vector<tagPLUGLIST>& plugins)
      : manager_(manager), plugins_(plugins) {}
  ~SubmitPluginHost() { Release(); }
  SubmitPluginHost(const SubmitPluginHost&) = delete;
  SubmitPluginHost& operator=(const SubmitPluginHost&) = delete;

  // Button 4017 with the selected entry's item data: an open plug-in shows its window
  // again; otherwise the plug-in is created, its window shown, and the plug-in kept open
  // when the window accepted (else released). True when a plug-in is open afterwards.
  bool OpenPlugin(int64_t itemData, nrWindowHandle window);
  bool IsOpen() const { return open_; }
  int OpenIndex() const { return index_; }
  void Release();

 private:
  nrPluginManager* manager_;
  const std::vector<tagPLUGLIST>& plugins_;
  nrPlugin* plugin_ = nullptr;
  nrCJob* job_ = nullptr;
  int index_ = -1;
  bool open_ = false;
};

// ---- Report dialog and module report ----

struct ReportChoice {
  std::wstring path;
  int header = 0;     // 0: write the header line
  bool quote = false;
  int separator = 0;  // 0 tab, 1 ",", 2 " "
};

inline constexpr int kStrModuleReportTitle = 61401;
inline constexpr int kStrReportCannotCreate = 61344;
inline constexpr int kStrModuleReportHeader = 61402;

// The module report's groups: key, then its lines.
using ModuleGroups = std::vector<std::vector<std::wstring>>;

// Appends the lines of one host's module list to the groups.
void CollectModuleLines(ModuleGroups& groups, const nrCModuleInfoList& modules, const std::wstring& quote,
                        const std::wstring& separator, const std::function<std::wstring(int)>& strings);
// The report text: the header when asked for, then each group's lines with a line feed
// after each and another after the group (LF line ends; WriteTextFile makes them CR LF).
std::wstring ModuleReportText(nrCMonitor& cache, const ReportChoice& choice,
                              const std::function<std::wstring(int)>& strings);
// Writes text as UTF-8 with CR LF line ends, through a temporary file renamed over the
// target; false when the file cannot be written.
bool WriteTextFile(const std::wstring& path, const std::wstring& text);

}  // namespace monitor
