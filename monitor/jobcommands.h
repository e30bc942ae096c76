// The job list's commands (activate, suspend, restart, delete, archive, clone, priority,
// job settings, dependencies, job report) on the handles of the selected rows, with their
// enabling rules. The job archive dialog (32813) is the main frame's command. Every change goes to the manager through the manager
// interface; the rows change when its notifications come back.
//
// Brackets: the commands that change several jobs run between HoldUpdates/ReleaseUpdates
// and LockQueueControl(true)/(false), in the order each command states; both are scoped
// guards, so an early end (a Cancel, a missing job) never leaves notifications held or the
// queue locked. A job object taken from the cache is held by a HeldJob guard.
//
// Sending a changed job document (SendJobDocument): an active job is suspended first and
// activated again afterwards; a job that was suspended stays suspended. A refused
// UpdateJob is reported to the user with the interface's response text.
//
// The dialogs and message boxes are behind JobCommandUi (the windows, or a test's
// scripted answers). User-interface thread only.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "clientapi/monitor.h"
#include "datamodel/api/managerapi.h"
#include "datamodel/jobs/job.h"
#include "monitor/jobreport.h"
#include "monitor/listcolumns.h"

namespace monitor {

enum JobCommandId : int {
  kCmdActivate = 32771,
  kCmdPriority = 32775,
  kCmdDelete = 32778,
  kCmdJobSettings = 32782,
  kCmdJobReport = 32784,
  kCmdRestart = 32791,
  kCmdSuspend = 32795,
  kCmdClone = 32806,
  kCmdDependencies = 32809,
  kCmdArchive = 32812,
};

// Messages and dialog templates of the commands.
constexpr int kStrConfirmRestart = 61213;
constexpr int kStrConfirmDelete = 61211;
constexpr int kStrConfirmArchive = 61379;
constexpr int kStrReportCannotWrite = 61344;
constexpr int kStrReportNoJob = 61367;
constexpr int kDlgDeleteDependent = 139;
constexpr int kDlgArchiveDependent = 140;

class JobCommandUi {
 public:
  virtual ~JobCommandUi() = default;
  // A Yes/No question (question icon); true on Yes.
  virtual bool Confirm(int stringId) = 0;
  // Retry/Cancel (question icon); true on Retry.
  virtual bool RetryOrCancel(int stringId) = 0;
  virtual void Error(int stringId) = 0;
  // A message box titled "Error" with a text from outside (the manager's answer).
  virtual void ErrorText(const std::wstring& text) = 0;
  // The dependents warning with that template; true on OK.
  virtual bool DependentsWarning(int templateId) = 0;
  // The priority dialog: start value (0 critical); the new priority on OK.
  virtual bool AskPriority(int start, int& chosen) = 0;
  virtual bool ReportDialog(ReportOptions& options) = 0;
  // The job settings dialog on the job object (modal).
  virtual void JobSettings(nrCJob& job) = 0;
  // The dependency dialog; on OK it has replaced the job's dependency list.
  virtual bool Dependencies(nrCJobInfo& job) = 0;
};

// Sends a changed job document inside the suspension bracket; false (and the manager's
// text through ui) when the manager refused it.
bool SendJobDocument(nrManagerApi& api, nrCJob& job, bool flag, JobCommandUi& ui);

class JobCommands {
 public:
  JobCommands(nrCMonitor& cache, nrManagerApi22& api, JobCommandUi& ui, StringLookup strings);
  JobCommands(const JobCommands&) = delete;
  JobCommands& operator=(const JobCommands&) = delete;

  // The menu and toolbar state of a command for the selected handles (row order).
  bool Enabled(int command, const std::vector<uint32_t>& selected);
  // Runs a command; false for an id that is not a job command.
  bool Run(int command, const std::vector<uint32_t>& selected);

 private:
  void Activate(const std::vector<uint32_t>& selected);
  void Suspend(const std::vector<uint32_t>& selected);
  void Restart(const std::vector<uint32_t>& selected);
  void Priority(const std::vector<uint32_t>& selected);
  void Remove(const std::vector<uint32_t>& selected, bool archive);
  void Clone(const std::vector<uint32_t>& selected);
  void Settings(const std::vector<uint32_t>& selected);
  void Depend(const std::vector<uint32_t>& selected);
  void Report(const std::vector<uint32_t>& selected);
  bool Suspended(uint32_t handle, bool* known);

  nrCMonitor& cache_;
  nrManagerApi22& api_;
  JobCommandUi& ui_;
  StringLookup strings_;
};

}  // namespace monitor
