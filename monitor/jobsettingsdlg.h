// CJobSettings on the ui layer: the job's settings as the rows of the property list
// control. Every change marks the title with "*"; OK commits an edit in progress and runs
// the model's OK; the row model and the read-back are JobSettingsModel's.
//
// User-interface thread only.
#pragma once

#include "monitor/jobsettingsmodel.h"
#include "monitor/monitorsettings.h"
#include "monitor/proplist.h"
#include "platform/ui/ui.h"

namespace monitor {

constexpr int kIdJobSettingsList = 1001;

class JobSettingsDialog {
 public:
  // fontPixels: the height of the application's normal font (12 for the CJK languages,
  // else 14); the rows are shown in it.
  JobSettingsDialog(ui::Frame* owner, nrCJob& job, nrManagerApi& api, JobCommandUi& ui, StringLookup strings,
                    int fontPixels);
  JobSettingsDialog(const JobSettingsDialog&) = delete;
  JobSettingsDialog& operator=(const JobSettingsDialog&) = delete;

  // The settings that hold the window's placement (JobSettingsWindowX, Y, W, H): the
  // dialog opens there and stores where it was when it closes, by OK or Cancel.
  void SetPlacement(MonitorSettings* settings) { placement_ = settings; }
  // Runs modally, once; true on OK. onShown (tests) runs once the dialog is shown.
  bool Run(std::function<void(ui::Dialog&)> onShown = nullptr);
  CGPropListModel& List() { return list_.Model(); }
  ui::PropertyList& ListControl() { return list_.Control(); }

 private:
  ui::Frame* owner_;
  nrManagerApi& api_;
  JobCommandUi& ui_;
  StringLookup strings_;
  JobSettingsModel model_;
  CGPropList list_;
  MonitorSettings* placement_ = nullptr;
};

}  // namespace monitor
