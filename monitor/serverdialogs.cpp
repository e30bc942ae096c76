// The server properties, server-group properties and weekly schedule windows on the ui
// layer.
#include "monitor/serverdialogs.h"

#include <algorithm>

#include "monitor/managerprops.h"
#include "monitor/serverprops.h"
#include "monitor/servertree.h"

namespace monitor {

namespace {

// Lays out three modal windows and passes their clicks to the logic behind them: a read-only list
// of a server's properties, an editor for a server group, and a one-field name editor. Each
// function builds its dialog and controls as locals, fills them and then blocks in RunModal, so
// the handlers can capture those locals by reference. The group editor keeps the edited state in a
// GroupPropertiesModel and only mirrors it in two lists, which have to be redrawn after each move.
constexpr ui::Rgb kListTextColour{0, 0, 92};

// The row count is set first because the cells and colours are then addressed by row index. An
// empty vector leaves the list with no rows.
void ShowRows(ui::ReportList& list, const std::vector<GroupServer>& servers) {
  list.SetRowCount(static_cast<int>(servers.size()));
  for (size_t r = 0; r < servers.size(); ++r) {
    list.SetCell(static_cast<int>(r), 0, servers[r].name);
    list.SetRowColour(static_cast<int>(r), kListTextColour);
  }
}

}  // namespace

void RunServerProperties(const DialogContext& c, nrCServer& server, const nrCModuleInfoList* modules) {
  ui::Dialog dialog(c.owner, c.strings(kStrServerPropertiesTitle));
  ui::ReportList list;
  // The title a third of the width, the value the rest.
  list.InsertColumn(0, c.strings(kPropertyColumns[0]), 0, 190);
  list.InsertColumn(1, c.strings(kPropertyColumns[1]), 0, 370);
  // The server and its modules are read here, before the dialog runs; after this the list works
  // from the row texts alone.
  const std::vector<PropertyRow> rows = ServerPropertyRows(server, modules, c.strings);
  list.SetRowCount(static_cast<int>(rows.size()));
  for (size_t r = 0; r < rows.size(); ++r) {
    list.SetCell(static_cast<int>(r), 0, rows[r].title);
    list.SetCell(static_cast<int>(r), 1, rows[r].value);
    list.SetRowColour(static_cast<int>(r), kListTextColour);
  }
  // Every title (the plug-ins' labels too) and value whole; the dialog as wide as the list.
  FitColumnsToTexts(list, 12);
  // The 40 is added to the two column widths, and 600 is the lower limit. Columns of 190 and 370
  // give exactly 600, while 190 and 500 widen the dialog to 730.
  dialog.Resize(std::max(600, list.ColumnWidth(0) + list.ColumnWidth(1) + 40), 480);
  dialog.AddControl(kIdServerPropertyList, list);
  // The list is handed out only once it is filled and sized, and before RunModal blocks.
  if (c.onList) c.onList(kIdServerPropertyList, list);
  dialog.OnShown([&] {
    if (c.onShown) c.onShown(dialog);
  });
  dialog.RunModal();
}

// The model decides what is valid and writes the group; this function only copies its state into
// the controls and back. The control ids are also the string ids of their labels, so changing one
// changes both.
bool RunGroupProperties(const DialogContext& c, nrCServerGroupCollection& groups, uint16_t id, bool isNew,
                        bool isManager, std::vector<GroupServer> servers) {
  GroupPropertiesModel model(groups, id, isNew, isManager, std::move(servers));
  // An invalid model ends the call before a dialog is built, and the caller gets the same false as
  // after a cancel.
  if (!model.Valid()) return false;
  ui::Dialog dialog(c.owner, c.strings(kStrGroupPropertiesTitle));
  dialog.AddEdit(kIdGroupName, c.strings(kIdGroupName), static_cast<int>(kGroupNameMax));
  dialog.AddCheck(kIdGroupSuspend, c.strings(kIdGroupSuspend));
  dialog.AddCheck(kIdGroupMigrate, c.strings(kIdGroupMigrate));
  dialog.AddCombo(kIdGroupWeight, c.strings(kIdGroupWeight), true);
  ui::ReportList members, available;
  members.InsertColumn(0, c.strings(kIdGroupMembers), 0, 300);
  available.InsertColumn(0, c.strings(kIdGroupAvailable), 0, 300);
  dialog.AddControl(kIdGroupMembers, members);
  dialog.AddButton(kIdGroupAdd, c.strings(kIdGroupAdd));
  dialog.AddButton(kIdGroupRemove, c.strings(kIdGroupRemove));
  dialog.AddControl(kIdGroupAvailable, available);
  dialog.Resize(360, 520);

  dialog.SetText(kIdGroupName, model.InitialName());
  dialog.SetCheck(kIdGroupSuspend, model.SuspendExisting());
  dialog.SetCheck(kIdGroupMigrate, model.Migrate());
  dialog.SetComboItems(kIdGroupWeight, model.WeightEntries());
  dialog.SetComboSelection(kIdGroupWeight, model.WeightSelection());
  // A local group's weight and flags stay as they are.
  for (int control : {kIdGroupSuspend, kIdGroupMigrate, kIdGroupWeight})
    dialog.Enable(control, model.ManagerSettingsEnabled());
  // A move changes both sides at once, so the two lists are always redrawn together from the
  // model.
  const auto show = [&] {
    ShowRows(members, model.Members());
    ShowRows(available, model.Available());
  };
  show();
  dialog.OnClick(kIdGroupAdd, [&] {
    // The flag names the side the rows leave: false for the available list, true for the members.
    // The row numbers are positions in the lists as show() last drew them, so every move must be
    // followed by show() before the next selection is read.
    model.Move(false, available.SelectedRows());
    show();
  });
  dialog.OnClick(kIdGroupRemove, [&] {
    model.Move(true, members.SelectedRows());
    show();
  });
  // Returning false keeps the dialog open for another try after the message; returning true lets
  // it close.
  dialog.OnOk([&] {
    switch (model.Accept(dialog.Text(kIdGroupName), dialog.Checked(kIdGroupSuspend), dialog.Checked(kIdGroupMigrate),
                         dialog.Text(kIdGroupWeight))) {
      case GroupPropertiesModel::Result::kAccepted:
        return true;
      case GroupPropertiesModel::Result::kEmptyName:
        ui::MessageBox(c.owner, c.strings(kStrGroupNameEmpty), c.strings(kStrGroupPropertiesTitle),
                       ui::BoxIcon::Warning, ui::BoxButtons::Ok);
        return false;
      case GroupPropertiesModel::Result::kNameTaken:
        ui::MessageBox(c.owner, c.strings(kStrGroupNameTaken), c.strings(kStrGroupPropertiesTitle),
                       ui::BoxIcon::Warning, ui::BoxButtons::Ok);
        return false;
      case GroupPropertiesModel::Result::kMissing:
        return true;  // the group went meanwhile: nothing to write, the dialog closes
    }
    return true;
  });
  if (c.onList) {
    c.onList(kIdGroupMembers, members);
    c.onList(kIdGroupAvailable, available);
  }
  dialog.OnShown([&] {
    if (c.onShown) c.onShown(dialog);
  });
  return dialog.RunModal();
}

bool RunGroupNameEditor(const DialogContext& c, std::wstring& name) {
  ui::Dialog dialog(c.owner, c.strings(kStrRenameGroupTitle));
  dialog.AddEdit(kIdRenameField, c.strings(kIdGroupName), static_cast<int>(kGroupNameMax));
  dialog.SetText(kIdRenameField, name);
  dialog.OnShown([&] {
    if (c.onShown) c.onShown(dialog);
  });
  // A cancelled dialog leaves the caller's string untouched.
  if (!dialog.RunModal()) return false;
  // The field already has the same limit; the cut makes sure that the result keeps to it whatever
  // the control returns.
  name = dialog.Text(kIdRenameField).substr(0, kGroupNameMax);
  return true;
}

}  // namespace monitor
