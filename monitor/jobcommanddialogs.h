// The job commands' questions and dialogs on the ui layer: message boxes for the
// confirmations and warnings, small dialogs for the priority and the job report, and the
// job settings dialog. The dependency dialog is the window's (the hook below); without it
// the command ends as cancelled. The window may also give its own dependents warning and
// priority dialog (the hooks below); without them a message box and a small dialog stand in.
//
// User-interface thread only.
#pragma once

#include <functional>

#include "monitor/jobcommands.h"
#include "monitor/monitorsettings.h"
#include "platform/ui/ui.h"

namespace monitor {

// A menu text as a window title: without its "&" marks and a trailing "...".
std::wstring TitleOfMenuText(const std::wstring& text);

class JobCommandDialogs : public JobCommandUi {
 public:
  JobCommandDialogs(ui::Frame* owner, nrManagerApi& api, StringLookup strings)
      : owner_(owner), api_(api), strings_(std::move(strings)) {}

  bool Confirm(int stringId) override;
  bool RetryOrCancel(int stringId) override;
  void Error(int stringId) override;
  void ErrorText(const std::wstring& text) override;
  bool DependentsWarning(int templateId) override;
  bool AskPriority(int start, int& chosen) override;
  bool ReportDialog(ReportOptions& options) override;
  void JobSettings(nrCJob& job) override;
  bool Dependencies(nrCJobInfo& job) override { return dependencies ? dependencies(job) : false; }

  std::function<bool(nrCJobInfo&)> dependencies;
  // templateId as DependentsWarning; true continues the command.
  std::function<bool(int templateId)> dependentsWarning;
  // start and chosen as AskPriority (0: critical).
  std::function<bool(int start, int& chosen)> priority;
  // Runs once the job report's dialog is shown (tests drive it).
  std::function<void(ui::Dialog&)> onReportShown;
  // The settings that keep the job settings window's placement (null: none kept).
  MonitorSettings* settings = nullptr;
  // Pixel height of the application's normal font (the language's), for the job settings.
  int fontPixels = 14;

 private:
  ui::Frame* owner_;
  nrManagerApi& api_;
  StringLookup strings_;
};

}  // namespace monitor
