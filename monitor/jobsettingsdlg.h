// CJobSettings on the ui layer: the job's settings as one control per property-list row
// (read-only rows as labels, texts as edit boxes, two-choice rows and drop lists as combo
// boxes). OK hands each control's value to the rows as the user's edits and runs the
// model's OK; the row model and the read-back are JobSettingsModel's.
//
// User-interface thread only.
#pragma once

#include "monitor/jobsettingsmodel.h"
#include "monitor/monitorsettings.h"
#include "platform/ui/ui.h"

namespace monitor {

class JobSettingsDialog {
 public:
  JobSettingsDialog(ui::Frame* owner, nrCJob& job, nrManagerApi& api, JobCommandUi& ui, StringLookup strings);
  JobSettingsDialog(const JobSettingsDialog&) = delete;
  JobSettingsDialog& operator=(const JobSettingsDialog&) = delete;

  // The settings that hold the window's placement (JobSettingsWindowX, Y, W, H): the
  // dialog opens there and stores where it was when it closes, by OK or Cancel.
  void SetPlacement(MonitorSettings* settings) { placement_ = settings; }
  // Runs modally; true on OK. onShown (tests) runs once the dialog is shown.
  bool Run(std::function<void(ui::Dialog&)> onShown = nullptr);
  CGPropListModel& List() { return list_; }
  static int ControlId(int row) { return 1001 + row; }

 private:
  void Commit(ui::Dialog& dialog);

  ui::Frame* owner_;
  nrManagerApi& api_;
  JobCommandUi& ui_;
  StringLookup strings_;
  JobSettingsModel model_;
  CGPropListModel list_;
  MonitorSettings* placement_ = nullptr;
};

}  // namespace monitor
