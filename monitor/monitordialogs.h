// The windows of the frame's dialogs on the ui layer: connect (with manager search),
// control request, manager properties, client list, job archive, submission, report and
// module report, and the job commands' dependency, dependents-warning and priority dialogs.
// Their logic lives in connectdlg.h, managerprops.h, jobarchive.h, submitreport.h and
// jobdialogs.h; these functions only lay out controls, run the dialog modally and pass
// clicks and ticks to that logic.
//
// Each dialog's one-second timer is an App timer with an id of its own (kTimerConnect,
// kTimerControl), stopped when the dialog ends. User-interface thread only.
#pragma once

#include <functional>
#include <string>

#include "datamodel/api/managerapi.h"
#include "monitor/connectdlg.h"
#include "monitor/jobarchive.h"
#include "monitor/jobdialogs.h"
#include "monitor/mainframe.h"
#include "monitor/monitorapp.h"
#include "monitor/submitreport.h"
#include "platform/ui/ui.h"

namespace monitor {

inline constexpr int kTimerConnect = 1;
inline constexpr int kTimerControl = 101;

struct DialogContext {
  ui::App& app;
  ui::Frame* owner;
  std::function<std::wstring(int)> strings;
  // Tests drive a dialog through these hooks: onShown runs once the dialog is shown, onList
  // when a dialog has made its list (by the list's control id).
  std::function<void(ui::Dialog&)> onShown;
  std::function<void(int id, ui::ReportList&)> onList;
};

// Widens each column of the list that its caption (with headerExtras beside it) or one of
// its cell texts (with the cell margins) would not fit; columns never narrow.
void FitColumnsToTexts(ui::ReportList& list, int headerExtras);

// Template 129: true after OK with the choice filled in. answerPort: the search listener's
// port (3235 unless a test gives another).
// The About box (dialog 127): the about texts above the program's, the core library's and
// the plug-ins' versions and paths; OK alone.
void RunAboutBox(const DialogContext& c, CQueueMonitorApp& theApp);
bool RunConnectDialog(const DialogContext& c, nrManagerApi* api, ConnectChoice& choice,
                      uint16_t answerPort = kSearchAnswerPort);
// Template 131: true when control is given away (OK, or ten ticks without an answer).
bool RunControlRequestDialog(const DialogContext& c, const std::wstring& requester);
// Template 136, read only.
void RunManagerProperties(const DialogContext& c, const tag_QstManagerInfo& info, nrManagerApi22* api);
// Template 128, read only.
void RunClientList(const DialogContext& c, nrManagerApi* api);
// Template 141; false when the archive could not be fetched (the dialog closes without a
// message, as when it cannot be made).
bool RunJobArchive(const DialogContext& c, nrManagerApi22* api, ArchiveSortState& sort);
// Template 150: true after OK with choice filled in (title: the caption when not empty).
bool RunReportDialog(const DialogContext& c, const std::wstring& title, ReportChoice& choice);
// The same for a caller without a DialogContext (the job report); onShown may be empty.
bool RunReportDialog(ui::Frame* owner, const std::function<std::wstring(int)>& strings, const std::wstring& title,
                     ReportChoice& choice, const std::function<void(ui::Dialog&)>& onShown);
// Command 32820: the report dialog until a file is written or the user cancels.
void RunModuleReport(const DialogContext& c, nrCMonitor& cache);
// Template 163 (shown modally here; the frame offers Submit only while none is open).
void RunSubmitDialog(const DialogContext& c, nrPluginManager* plugins, const std::vector<tagPLUGLIST>& list,
                     const nrCServerGroupCollection& groups);
// Template 159: true after OK, with the job's dependency list replaced.
bool RunDependencyDialog(const DialogContext& c, nrCMonitor& cache, nrCJob& job);
// Template 139 (deleting) or 140 (archiving): true continues the command; Enter cancels.
bool RunDependentsWarning(const DialogContext& c, int templateId);
// Template 158: true after OK with priority and critical read back (critical: priority 0).
bool RunPriorityDialog(const DialogContext& c, int* priority, bool* critical);

}  // namespace monitor
