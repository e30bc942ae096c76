// The job settings dialog's window: one control per property row.
#include "monitor/jobsettingsdlg.h"

#include "monitor/jobcommanddialogs.h"

namespace monitor {

JobSettingsDialog::JobSettingsDialog(ui::Frame* owner, nrCJob& job, nrManagerApi& api, JobCommandUi& ui,
                                     StringLookup strings)
    : owner_(owner),
      api_(api),
      ui_(ui),
      strings_(strings),
      model_(job, strings),
      list_([](const std::wstring& label) { return static_cast<int>(label.size()) * 7; }, nullptr) {
  model_.Fill(list_);
}

bool JobSettingsDialog::Run(std::function<void(ui::Dialog&)> onShown) {
  ui::Dialog dialog(owner_, TitleOfMenuText(strings_(kCmdJobSettings)));
  for (int row = 0; row < list_.Count(); ++row) {
    const PropItem* item = list_.Item(row);
    const int id = ControlId(row);
    switch (item->kind) {
      case kPropReadOnly: dialog.AddLabel(id, item->label + L"  " + list_.ValueText(row)); break;
      case kPropText:
        dialog.AddEdit(id, item->label, 0);
        dialog.SetText(id, list_.ValueText(row));
        break;
      case kPropChoice:
      case kPropDropList:
        dialog.AddCombo(id, item->label, item->kind == kPropDropList && item->editable);
        dialog.SetComboItems(id, item->values);
        dialog.SetComboSelection(id, item->selected);
        break;
      default: break;
    }
  }
  dialog.OnOk([this, &dialog] {
    Commit(dialog);
    return true;
  });
  if (placement_ != nullptr) {
    const MonitorSettings& s = *placement_;
    dialog.Place(ui::Placement{s.JobSettingsWindowX, s.JobSettingsWindowY, s.JobSettingsWindowW, s.JobSettingsWindowH});
  }
  if (onShown) dialog.OnShown([&dialog, onShown] { onShown(dialog); });
  const bool ok = dialog.RunModal();
  if (placement_ != nullptr) {
    const ui::Placement p = dialog.CurrentPlacement();
    placement_->JobSettingsWindowX = p.x;
    placement_->JobSettingsWindowY = p.y;
    placement_->JobSettingsWindowW = p.w;
    placement_->JobSettingsWindowH = p.h;
  }
  return ok;
}

void JobSettingsDialog::Commit(ui::Dialog& dialog) {
  for (int row = 0; row < list_.Count(); ++row) {
    const PropItem* item = list_.Item(row);
    const int id = ControlId(row);
    if (item->kind == kPropText) {
      list_.EditFocused(list_.ValueText(row));
      list_.EditLeft(row, dialog.Text(id), false);
    } else if (item->kind == kPropChoice) {
      if (dialog.ComboSelection(id) != item->selected) list_.DoubleClick(row, true);
    } else if (item->kind == kPropDropList) {
      const int chosen = dialog.ComboSelection(id);
      if (chosen >= 0 && chosen != item->selected) list_.PickChoice(row, chosen);
    }
  }
  model_.Commit(list_, api_, ui_);
}

}  // namespace monitor
