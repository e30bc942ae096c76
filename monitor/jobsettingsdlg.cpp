// The job settings dialog's window: the property list over OK and Cancel.
#include "monitor/jobsettingsdlg.h"

#include "monitor/jobcommanddialogs.h"

namespace monitor {

// Shows a job's settings in a modal window and hands the edited rows back to the settings model.
// The constructor fills the list from the model, so the rows exist before Run builds the window
// around them. On OK, Run closes the open editor first and then calls Commit; Cancel leaves the
// job untouched.
JobSettingsDialog::JobSettingsDialog(ui::Frame* owner, nrCJob& job, nrManagerApi& api, JobCommandUi& ui,
                                     StringLookup strings, int fontPixels)
    : owner_(owner), api_(api), ui_(ui), strings_(strings), model_(job, strings) {
  // The application's normal font: the language's height, the sans-serif face.
  list_.SetFont(PropFont{L"", fontPixels, 400, false});
  model_.Fill(list_.Model());
  list_.Control().Reload();
}

bool JobSettingsDialog::Run(std::function<void(ui::Dialog&)> onShown) {
  ui::Dialog dialog(owner_, TitleOfMenuText(strings_(kCmdJobSettings)));
  ui::PropertyList& control = list_.Control();
  control.SetTextColour(ui::Rgb{0x00, 0x00, 0x5C});      // 0x5C0000
  control.SetEditTextColour(ui::Rgb{0x00, 0x80, 0x00});  // 0x008000
  control.SetGridColour(ui::Rgb{0, 0, 0}, ui::kGridSolid);  // the window frame colour
  dialog.AddControl(kIdJobSettingsList, control);
  dialog.FillLayout(4);
  // The callback holds a reference to the local dialog, so the list must not report changes after
  // Run has returned.
  list_.OnChange([&dialog](int, int) { dialog.SetTitle(JobSettingsModel::ChangedTitle(dialog.Title())); });
  dialog.OnOk([this] {
    list_.Control().ShowEditor();  // an edit in progress counts
    // Commit's result is not used: OK is accepted whether or not a row was changed.
    model_.Commit(list_.Model(), api_, ui_);
    return true;
  });
  if (placement_ != nullptr) {
    const MonitorSettings& s = *placement_;
    dialog.Place(ui::Placement{s.JobSettingsWindowX, s.JobSettingsWindowY, s.JobSettingsWindowW, s.JobSettingsWindowH});
  }
  if (onShown) dialog.OnShown([&dialog, onShown] { onShown(dialog); });
  const bool ok = dialog.RunModal();
  if (placement_ != nullptr) {
    // Read after the modal loop has ended, for either button. The values go into the settings
    // object only; nothing is saved to disk at this point.
    const ui::Placement p = dialog.CurrentPlacement();
    placement_->JobSettingsWindowX = p.x;
    placement_->JobSettingsWindowY = p.y;
    placement_->JobSettingsWindowW = p.w;
    placement_->JobSettingsWindowH = p.h;
  }
  return ok;
}

}  // namespace monitor
