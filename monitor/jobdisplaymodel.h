// The job display's content (CJobDisplay without its window): the summary rows, the task
// rows, the application-details rows and their edits, the task output menu texts, the
// sort orders of the task and error tabs, and opening the files and folders that a job's
// details or outputs name.
//
// Numbers: the estimated time left is computed in 64 bits (average x remaining tasks
// passes 2^31 ms after some 25 days of work). Detail edits read each element's limits
// afresh, falling back to 16380 characters and -32768..32767 when an element lacks them.
//
// Opening: texts from a job document are paths, never commands. A path is handed to the
// desktop's opener as one argument, only when it names an existing regular file or folder
// and is not an executable file; explore opens the folder that holds the path.
//
// User-interface thread only.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "clientapi/monitor.h"
#include "datamodel/api/managerapi.h"
#include "datamodel/jobs/job.h"
#include "monitor/jobcommands.h"
#include "monitor/joblogcache.h"
#include "monitor/listcolumns.h"

class TiXmlNode;

namespace monitor {

// Tabs.
enum JobTab : int { kTabSummary = 0, kTabTasks = 1, kTabDetails = 2, kTabErrors = 3 };

// One row of the summary or details tab: a heading has no value.
struct DisplayRow {
  std::wstring label;
  std::wstring value;
  bool heading = false;
};

// One task row (tab 1); error rows use LogError.
struct TaskRow {
  uint32_t task = 0;
  int32_t taskState = 0;  // TASK_*
  std::wstring state;
  std::wstring server;
  uint32_t elapsed = 0;
  tag_GTIME start{};
  int32_t value = 0;
  std::wstring cells[6];
};

std::wstring FormatElapsed(uint32_t ms);
// Below 1000 ms string 61316; up to a day "%H:%M:%S"; longer the span in string 61315's
// form (%D days, %H, %M, %S).
std::wstring FormatDuration(int64_t ms, const StringLookup& strings);
// average x (total - completed) / servers, 0 when it cannot be estimated.
int64_t EstimatedTimeLeft(int64_t averageMs, int32_t total, int32_t completed, int32_t servers);
// A task output's menu text: texts above 128 characters as their first 61, " ... ", last 61.
std::wstring OutputMenuText(const std::wstring& text);

// The plug-in's description by name and version; empty when unknown.
using PluginDescription = std::function<std::wstring(const std::wstring& name, uint32_t version)>;

std::vector<DisplayRow> SummaryRows(nrCJob& job, int averageMs, const StringLookup& strings,
                                    const PluginDescription& plugins);
std::vector<TaskRow> TaskRows(nrCJob& job, nrCMonitor& cache, const StringLookup& strings);
std::vector<DisplayRow> DetailRows(nrCJob& job);
// The element of a details row (the row-th displayable element); null when none.
TiXmlNode* FindDetailsNode(nrCJob& job, int row);

// Sort orders of tab 1 and tab 3 by column: <0, 0, >0 (ascending).
int CompareTaskRows(const TaskRow& a, const TaskRow& b, int column);
int CompareErrorRows(const LogError& a, const LogError& b, int column);

// The attributes of a details element that the edit reads.
struct DetailInfo {
  std::wstring name, text;
  int type = 0;            // 0 text, 1 number, 2 boolean, 3 file path
  bool editable = false;
  int maxLength = 16380;
  int maximum = 32767;
  int minimum = -32768;
};
DetailInfo ReadDetail(nrCJob& job, TiXmlNode* element);
// The message that refuses an edited value; none when it is accepted.
std::optional<std::wstring> CheckDetailValue(const DetailInfo& info, const std::wstring& text);

// The desktop's opener (ui::OpenUrl on a file address in the program; a recorder in tests).
class DocumentOpener {
 public:
  virtual ~DocumentOpener() = default;
  virtual bool Open(const std::wstring& path) = 0;
};

// The message boxes of the display.
class DisplayUi {
 public:
  virtual ~DisplayUi() = default;
  virtual void Warning(const std::wstring& text) = 0;
  // A box titled "Error" with the error icon.
  virtual void Error(const std::wstring& text) = 0;
};

// Opens a path from a job (file or folder); false, after a warning, when it is refused
// or the opener failed. outputText picks the output texts of the messages.
bool OpenJobPath(const std::wstring& path, bool outputText, DocumentOpener& opener, DisplayUi& ui);
// Opens the folder of a path: the text up to its last separator ('/' or '\').
bool ExploreJobPath(const std::wstring& path, DocumentOpener& opener, DisplayUi& ui);

// The actions of the display on the job shown (each holds the job object for its run).
class JobDisplayActions {
 public:
  JobDisplayActions(nrCMonitor& cache, nrManagerApi23& api, JobCommandUi& commandUi, DisplayUi& ui,
                    DocumentOpener& opener, StringLookup strings);
  JobDisplayActions(const JobDisplayActions&) = delete;
  JobDisplayActions& operator=(const JobDisplayActions&) = delete;

  // Double-click on details row: flips an editable boolean; the row's new value, or none.
  std::optional<std::wstring> ToggleDetail(uint32_t job, int row);
  // Right-click on a details row: the element's attributes (none without one).
  std::optional<DetailInfo> DetailsMenu(uint32_t job, int row);
  // OK of the edit dialog on the element last given to DetailsMenu; true closes it.
  bool ApplyDetailEdit(uint32_t job, int row, const std::wstring& text);
  // The output texts of a task for its menu (at most 40).
  std::vector<std::wstring> TaskOutputs(uint32_t job, uint32_t task);
  // Opens output n of a task.
  void OpenTaskOutput(uint32_t job, uint32_t task, int n);
  void ResetTasks(uint32_t job, const std::vector<uint32_t>& tasks);
  const DetailInfo& Detail() const { return detail_; }

 private:
  nrCMonitor& cache_;
  nrManagerApi23& api_;
  JobCommandUi& commandUi_;
  DisplayUi& ui_;
  DocumentOpener& opener_;
  StringLookup strings_;
  DetailInfo detail_;
};

}  // namespace monitor
