// The frame's dialogs on the ui layer: connect, control request, manager properties,
// client list, job archive, submission, report and About.
#include "monitor/monitordialogs.h"

#include <algorithm>
#include <memory>

#include "datamodel/servers/servergroups.h"
#include "foundation/core/wformat.h"
#include "foundation/system/dynalib.h"
#include "foundation/system/files.h"
#include "monitor/connectdlg.h"
#include "monitor/flatheader.h"
#include "monitor/jobcommanddialogs.h"
#include "monitor/managerprops.h"

namespace monitor {

namespace {

// Control ids of the templates.
enum : int {
  kConnectAutoSearch = 107,
  kConnectNameCaption = 115,
  kConnectName = 119,
  kConnectFound = 121,
  kConnectPort = 122,
  kControlText = 120,
  kControlCount = 123,
  kPropertyList = 118,
  kArchiveList = 1003,
  kArchiveDelete = 32815,
  kArchiveRestore = 32816,
  kArchiveRefresh = 32817,
  kReportPath = 1101,
  // Not a control id but the minimum width of the path field, in characters.
  kReportPathChars = 64,
  kReportBrowse = 1070,
  // First id of a radio pair that also takes 1095.
  kReportHeader = 1094,
  kReportQuote = 1099,
  // First id of three radio buttons, 1096 to 1098, which end just before kReportQuote at 1099. A
  // further separator would need a new range.
  kReportSeparator = 1096,
  kDependJobs = 1104,
  kDependChosen = 1105,
  kDependAdd = 1082,
  kDependRemove = 1083,
  kDependAddAll = 1108,
  kDependRemoveAll = 1109,
  kPriorityCritical = 1046,
  kCmdAboutBox = 57664,
  kPriorityValue = 1048,
  kPrioritySpin = 1049,
};

// The number in the note has blue in its high byte, so it reads here as red 0, green 0, blue 0x5C:
// a dark blue.
constexpr ui::Rgb kListText{0x00, 0x00, 0x5C};  // 0x5C0000 as the list's text colour

// A report list in a dialog with the monitor's flat header (sort arrow, click to sort).
class DialogList : public ui::HeaderHandler {
 public:
  // Of the messages the list control sends, only the sort message is passed on. Without a sort
  // function a header click reorders nothing, which suits the lists that are filled once.
  explicit DialogList(std::function<void(int column, bool ascending)> sort = nullptr)
      : ctrl_(&list_, [sort](int message, int column, int ascending) {
          if (message == kMsgSort && sort) sort(column, ascending != 0);
        }) {
    // The list now holds a pointer to this object. That is why the destructor takes it back and
    // why copying is deleted: a copy's list would go on calling the original.
    list_.SetHeaderHandler(this);
    // Dialog lists have no header menu; HeaderContextMenu below is empty for the same reason.
    ctrl_.EnableHeaderMenu(false);
  }
  ~DialogList() override { list_.SetHeaderHandler(nullptr); }
  DialogList(const DialogList&) = delete;
  DialogList& operator=(const DialogList&) = delete;

  ui::ReportList& List() { return list_; }
  CGListCtrl& Ctrl() { return ctrl_; }
  // Expects the columns to be inserted already, with the cells of each row in column order.
  // Existing rows are overwritten and the row count is adjusted to the new data.
  void Fill(const std::vector<std::vector<std::wstring>>& rows) {
    list_.SetRowCount(static_cast<int>(rows.size()));
    for (size_t r = 0; r < rows.size(); ++r) {
      for (size_t c = 0; c < rows[r].size(); ++c) list_.SetCell(static_cast<int>(r), static_cast<int>(c), rows[r][c]);
      list_.SetRowColour(static_cast<int>(r), kListText);
    }
    // Has to follow the loop, because the widths are measured from the cells just written.
    FitColumnsToTexts(list_, CGFlatHeader::kCaptionExtras);
  }

  // The drawing and mouse calls from here on are forwarded to the flat header, with the plain
  // column number wrapped as a HeaderIndex.
  void DrawHeaderItem(ui::Canvas& canvas, int index, const ui::Rect& rect, bool pressed) override {
    ctrl_.Header().DrawItem(canvas, HeaderIndex{index}, rect, pressed);
  }
  void DrawHeaderBackground(ui::Canvas& canvas, const ui::Rect& rect) override {
    ctrl_.Header().DrawBackground(canvas, rect);
  }
  bool HeaderPress(int x, int y) override { return ctrl_.Header().OnLButtonDown(x, y); }
  bool HeaderRelease(int x, int y) override { return ctrl_.Header().OnLButtonUp(x, y); }
  void HeaderClicked(int index) override { ctrl_.OnHeaderClick(HeaderIndex{index}, 0); }
  void HeaderContextMenu(int, int) override {}

 private:
  // Must be declared before ctrl_, which is given its address on construction. Members are
  // destroyed in reverse order, so the list also outlives the control that points to it.
  ui::ReportList list_;
  CGListCtrl ctrl_;
};

// Runs the dialog's own start-up step before the context's onShown, so that callback meets a
// dialog that is already set up. The handler keeps references to the context and the dialog; both
// must live until the modal loop ends, which holds for callers that run the loop before they
// return.
void Shown(const DialogContext& c, ui::Dialog& dialog, std::function<void()> first) {
  dialog.OnShown([&c, &dialog, first = std::move(first)] {
    if (first) first();
    if (c.onShown) c.onShown(dialog);
  });
}

}  // namespace

// Widens columns and never narrows them. With a column of 80, a header that needs 60 and a widest
// cell text of 90, the width becomes 90 + 12 = 102; with a widest text of 60 the need is 72 and
// the column stays at 80.
void FitColumnsToTexts(ui::ReportList& list, int headerExtras) {
  constexpr int kCellMargins = 12;
  for (int c = 0; c < list.ColumnCount(); ++c) {
    int width = list.HeaderTextWidth(list.ColumnText(c)) + headerExtras;
    for (int r = 0; r < list.RowCount(); ++r) width = std::max(width, list.TextWidth(list.Cell(r, c)) + kCellMargins);
    if (width > list.ColumnWidth(c)) list.SetColumnWidth(c, width);
  }
}

// The choice goes in as the fields' first contents and is written back by the OK handler alone, so
// Cancel leaves it as it was. While the automatic search is on, a one-second timer feeds the found
// names into the combo box.
bool RunConnectDialog(const DialogContext& c, nrManagerApi* api, ConnectChoice& choice, uint16_t answerPort) {
  ui::Dialog dialog(c.owner, TitleOfMenuText(c.strings(kCmdConnect)));
  dialog.AddCheck(kConnectAutoSearch, c.strings(62400));
  dialog.AddLabel(kConnectNameCaption, L"");
  dialog.AddEdit(kConnectName, L"", kManagerNameMax);
  dialog.AddCombo(kConnectFound, L"", true);
  // Room for a port number and for the text that stands for the default port.
  const int portChars = std::max<int>(5, static_cast<int>(c.strings(kStrDefaultPort).size()));
  dialog.AddEdit(kConnectPort, c.strings(62401), portChars);
  dialog.SetCheck(kConnectAutoSearch, choice.autoSearch);
  dialog.SetText(kConnectName, choice.managerName);
  dialog.SetText(kConnectPort, choice.portText);
  ManagerSearch search(api, answerPort);

  // The combo box is refilled only when Tick reports true, since each refill puts the selection
  // back on the first name.
  auto tick = [&] {
    if (search.Tick()) {
      dialog.SetComboItems(kConnectFound, search.Names());
      if (!search.Names().empty()) dialog.SetComboSelection(kConnectFound, 0);
    }
  };
  // Runs once when the dialog appears and again on each click of the check box. Checked shows the
  // combo box of found managers and starts the search; unchecked shows the name field and ends it.
  auto updateSearch = [&] {
    const bool on = dialog.Checked(kConnectAutoSearch);
    dialog.Enable(kConnectName, !on);
    dialog.Show(kConnectName, !on);
    dialog.Enable(kConnectFound, on);
    dialog.Show(kConnectFound, on);
    if (on) {
      // Names from an earlier search must not remain selectable while a new one runs, perhaps on
      // another port.
      dialog.SetComboItems(kConnectFound, {});
      std::wstring error;
      // The port is read at this moment only. A port edited later takes effect for the search when
      // the box is unchecked and checked again.
      if (search.Start(PortFromText(dialog.Text(kConnectPort), c.strings(kStrDefaultPort)), &error)) {
        c.app.StartTimer(kTimerConnect, 1000, tick);
      } else {
        // The search cannot run here (its port taken, the probe refused): say so and go on
        // with the name field.
        c.app.StopTimer(kTimerConnect);
        ui::MessageBox(c.owner, c.strings(62402) + L"\n" + error, c.strings(kCmdConnect), ui::BoxIcon::Error,
                       ui::BoxButtons::Ok);
        // Puts the controls into the same state as the unchecked branch, so that OK afterwards
        // reads the name field and not the empty combo box.
        dialog.SetCheck(kConnectAutoSearch, false);
        dialog.Enable(kConnectName, true);
        dialog.Show(kConnectName, true);
        dialog.Enable(kConnectFound, false);
        dialog.Show(kConnectFound, false);
      }
    } else if (search.HasListener()) {
      // Reached only if a search holds a listener; on the first showing with the box unchecked
      // there is nothing to end.
      search.Stop();
      c.app.StopTimer(kTimerConnect);
    }
    // Asks the check box again instead of using the value read at the top, because a failed start
    // has cleared it in the meantime.
    dialog.SetText(kConnectNameCaption, c.strings(dialog.Checked(kConnectAutoSearch) ? 61421 : 61220));
  };
  dialog.OnClick(kConnectAutoSearch, updateSearch);
  dialog.OnOk([&] {
    choice.autoSearch = dialog.Checked(kConnectAutoSearch);
    // Takes the name from whichever of the two fields is visible.
    choice.managerName = dialog.Text(choice.autoSearch ? kConnectFound : kConnectName);
    choice.portText = dialog.Text(kConnectPort);
    return true;
  });
  // The first search starts from the shown handler and not before, so an error box from it comes
  // up when the dialog is already there.
  Shown(c, dialog, updateSearch);
  const bool ok = dialog.RunModal();
  // Needed after OK and Cancel alike: the timer's function refers to the dialog and the search,
  // which end with this method.
  c.app.StopTimer(kTimerConnect);
  return ok;
}

// Returns true when OK is pressed and also when the countdown runs out, because the timer then
// presses OK itself. An unanswered request therefore counts as OK, and only ending the dialog
// otherwise gives false.
bool RunControlRequestDialog(const DialogContext& c, const std::wstring& requester) {
  ui::Dialog dialog(c.owner, c.strings(kCmdRequestControl));
  dialog.AddLabel(kControlText, fc::WFormatChecked(c.strings(61242).c_str(), {requester.c_str()}));
  // The label needs its starting number here, since the countdown supplies a text only from its
  // first tick on.
  dialog.AddLabel(kControlCount, fc::WFormat(L"%02d", ControlCountdown::kStart));
  ControlCountdown countdown;
  // The timer starts when the dialog is shown, so the user has the full time to answer.
  Shown(c, dialog, [&] {
    c.app.StartTimer(kTimerControl, 1000, [&] {
      std::wstring text;
      if (countdown.Tick(&text)) {
        // Stopped before the press, so that no further tick reaches a dialog that is closing.
        c.app.StopTimer(kTimerControl);
        dialog.Press(ui::kIdOk);
      } else {
        dialog.SetText(kControlCount, text);
      }
    });
  });
  const bool ok = dialog.RunModal();
  // Covers the case that the user answered before the countdown ended. The timer's function refers
  // to local objects and must not run after the return.
  c.app.StopTimer(kTimerControl);
  return ok;
}

void RunManagerProperties(const DialogContext& c, const tag_QstManagerInfo& info, nrManagerApi22* api) {
  ui::Dialog dialog(c.owner, c.strings(kCmdManagerProperties));
  DialogList list;
  // Title a third of the width, value the rest.
  list.List().InsertColumn(0, c.strings(kPropertyColumns[0]), 0, 190);
  list.List().InsertColumn(1, c.strings(kPropertyColumns[1]), 0, 370);
  dialog.Resize(600, 480);
  std::vector<std::vector<std::wstring>> rows;
  // The manager is asked once, before the dialog opens; the rows do not change while it is shown.
  for (const PropertyRow& r : ManagerPropertyRows(info, api, c.strings)) rows.push_back({r.title, r.value});
  list.Fill(rows);
  dialog.AddControl(kPropertyList, list.List());
  // The hook receives the list filled and already part of the dialog, but before the modal loop
  // starts.
  if (c.onList) c.onList(kPropertyList, list.List());
  Shown(c, dialog, nullptr);
  dialog.RunModal();
}

void RunAboutBox(const DialogContext& c, CQueueMonitorApp& theApp) {
  ui::Dialog dialog(c.owner, TitleOfMenuText(c.strings(kCmdAboutBox)));
  dialog.AddLabel(kStrAboutRights, c.strings(kStrAboutRights));
  dialog.AddLabel(kStrAboutProduct, c.strings(kStrAboutProduct));
  dialog.AddLabel(kStrAboutLegalNotice, c.strings(kStrAboutLegalNotice));
  DialogList list;
  list.List().InsertColumn(0, c.strings(kPropertyColumns[0]), 0, 144);
  list.List().InsertColumn(1, c.strings(kPropertyColumns[1]), 0, 259);
  std::wstring program, programFolder;
  // The address of this very function identifies the module that contains the monitor's code. If
  // the lookup fails, the folder stays empty and its row is shown without a value.
  if (gGetModuleFileName(reinterpret_cast<const void*>(&RunAboutBox), program)) programFolder = gFolderOf(program.c_str());
  std::wstring libraryPath;
  // The same lookup with a function of the core library gives that library's file, which may be a
  // different module from the one above.
  gGetModuleFileName(reinterpret_cast<const void*>(&nrGetModuleInfo), libraryPath);
  // Zeroed first, so that any field the call does not set reads as zero in the version row.
  tag_nrModuleInfo library{};
  nrGetModuleInfo(library);
  std::vector<std::vector<std::wstring>> rows;
  // The plug-in manager may be null here; AboutRows then writes the plug-in heading without rows.
  for (const PropertyRow& r : AboutRows(c.strings, programFolder, library, libraryPath, theApp.m_PluginManager)) {
    rows.push_back({r.title, r.value});
  }
  list.Fill(rows);
  dialog.AddControl(kPropertyList, list.List());
  dialog.OkOnly();
  dialog.Resize(460, 420);
  if (c.onList) c.onList(kPropertyList, list.List());
  Shown(c, dialog, nullptr);
  dialog.RunModal();
}

void RunClientList(const DialogContext& c, nrManagerApi* api) {
  ui::Dialog dialog(c.owner, c.strings(kCmdClientList));
  DialogList list;
  // Each column a seventh of the width, the last the rest.
  for (int i = 0; i < 5; ++i) list.List().InsertColumn(i, c.strings(kClientColumns[i]), 0, i < 4 ? 80 : 230);
  dialog.Resize(600, 320);
  // A failed request gives no rows, so the dialog still opens, with an empty list.
  list.Fill(ClientListRows(api, c.strings));
  dialog.AddControl(kPropertyList, list.List());
  if (c.onList) c.onList(kPropertyList, list.List());
  Shown(c, dialog, nullptr);
  dialog.RunModal();
}

// Returns false only when the first fetch fails, in which case no dialog appears. Once the dialog
// has been shown the result is true, whatever was done in it.
bool RunJobArchive(const DialogContext& c, nrManagerApi22* api, ArchiveSortState& sort) {
  JobArchive archive(api, sort);
  if (!archive.Fetch()) return false;
  ui::Dialog dialog(c.owner, c.strings(kCmdJobArchive));
  // A pointer, because the two refer to each other: fill writes to the list, and the list's sort
  // function calls fill. Both lambdas capture by reference, and neither runs before the list has
  // been created below.
  std::unique_ptr<DialogList> list;
  auto fill = [&] {
    std::vector<std::vector<std::wstring>> rows;
    for (int i = 0; i < static_cast<int>(archive.Jobs().size()); ++i) rows.push_back(archive.RowTexts(i, c.strings(kStrArchiveNoEnd)));
    // Drops the old rows before the new ones are written, so nothing of a previous row stays with
    // a different job.
    list->List().SetRowCount(0);
    list->Fill(rows);
  };
  list = std::make_unique<DialogList>([&](int column, bool ascending) {
    // The rows are rebuilt only if SortBy reports true.
    if (archive.SortBy(column, ascending)) fill();
  });
  for (int i = 0; i < 6; ++i) list->List().InsertColumn(i, c.strings(kArchiveColumns[i][0]), 0, kArchiveColumns[i][1]);
  // Sets the header's sort arrow from the given sort state, so it is right before the user's first
  // click.
  list->Ctrl().Header().SetSortColumn(HeaderIndex{sort.column}, sort.ascending ? 1 : 0);
  dialog.AddButton(kArchiveDelete, c.strings(61380));
  dialog.AddButton(kArchiveRestore, c.strings(61381));
  dialog.AddButton(kArchiveRefresh, c.strings(61382));
  dialog.AddControl(kArchiveList, list->List());
  dialog.Resize(660, 420);
  if (c.onList) c.onList(kArchiveList, list->List());
  // Delete and Restore share one condition, which is asked again whenever the selection changes
  // and after each refill.
  auto buttons = [&] {
    const bool can = archive.CanChange(!list->List().SelectedRows().empty());
    dialog.Enable(kArchiveDelete, can);
    dialog.Enable(kArchiveRestore, can);
  };
  list->List().OnSelectionChanged(buttons);
  // Translates row numbers into job handles. This relies on row n being entry n of archive.Jobs(),
  // which is why every sort, fetch or batch that changes the jobs must be followed by fill.
  auto selected = [&] {
    std::vector<uint32_t> handles;
    for (int row : list->List().SelectedRows()) handles.push_back(archive.Jobs().at(static_cast<size_t>(row)).Handle);
    return handles;
  };
  auto batch = [&](bool remove) {
    // The handles are collected before the question and the change, because row numbers lose their
    // meaning once the jobs change.
    const std::vector<uint32_t> handles = selected();
    if (handles.empty()) return;
    // Only deleting asks first; restoring goes ahead at once.
    if (remove && ui::MessageBox(c.owner, c.strings(kStrArchiveDeleteQuestion), c.strings(kCmdJobArchive),
                                 ui::BoxIcon::Question, ui::BoxButtons::YesNo) != ui::kIdYes) {
      return;
    }
    // Both calls return the number of jobs that failed. The list is rebuilt in either case, since
    // some of a batch may have succeeded before the error box reports the rest.
    const int failed = remove ? archive.Delete(handles) : archive.Restore(handles);
    fill();
    buttons();
    if (failed > 0) {
      ui::MessageBox(c.owner, c.strings(kStrArchiveFailed), c.strings(kCmdJobArchive), ui::BoxIcon::Error, ui::BoxButtons::Ok);
    }
  };
  dialog.OnClick(kArchiveRestore, [&] { batch(false); });
  dialog.OnClick(kArchiveDelete, [&] { batch(true); });
  dialog.OnClick(kArchiveRefresh, [&] {
    if (!archive.Fetch()) {
      ui::MessageBox(c.owner, c.strings(kStrArchiveFailed), c.strings(kCmdJobArchive), ui::BoxIcon::Error, ui::BoxButtons::Ok);
      // Leaves the rows on screen as they are, without a refill, when the manager does not answer.
      return;
    }
    fill();
    buttons();
  });
  // The first filling comes before the button state, which depends on the list's selection.
  fill();
  buttons();
  Shown(c, dialog, nullptr);
  dialog.RunModal();
  return true;
}

// Variant for callers with a dialog context; it unpacks the owner, the texts and the shown hook.
bool RunReportDialog(const DialogContext& c, const std::wstring& title, ReportChoice& choice) {
  return RunReportDialog(c.owner, c.strings, title, choice, c.onShown);
}

// An empty title selects the module report's title. The choice supplies the first contents and is
// overwritten only by OK, so a cancelled dialog leaves the caller's values alone.
bool RunReportDialog(ui::Frame* owner, const std::function<std::wstring(int)>& strings, const std::wstring& title,
                     ReportChoice& choice, const std::function<void(ui::Dialog&)>& onShown) {
  ui::Dialog dialog(owner, title.empty() ? strings(kStrModuleReportTitle) : title);
  dialog.AddEdit(kReportPath, strings(62403), 0);
  dialog.SetMinimumChars(kReportPath, kReportPathChars);  // a whole path stays readable
  dialog.AddButton(kReportBrowse, strings(62404));
  // Each radio group is read and set through its first id; the choice stores the position within
  // the group, 0 or 1 here and 0 to 2 for the separator.
  dialog.AddRadio(kReportHeader, strings(62405), true);
  dialog.AddRadio(kReportHeader + 1, strings(62406), false);
  dialog.AddCheck(kReportQuote, strings(62407));
  dialog.AddRadio(kReportSeparator, strings(62408), true);
  dialog.AddRadio(kReportSeparator + 1, strings(62409), false);
  dialog.AddRadio(kReportSeparator + 2, strings(62410), false);
  dialog.SetText(kReportPath, choice.path);
  dialog.SetRadio(kReportHeader, choice.header);
  dialog.SetCheck(kReportQuote, choice.quote);
  dialog.SetRadio(kReportSeparator, choice.separator);
  dialog.OnClick(kReportBrowse, [&] {
    const std::wstring chosen = ui::ChooseSaveFile(&dialog, strings(61342), dialog.Text(kReportPath), strings(61341));
    // An empty result means that no file was chosen, and the path typed so far is kept.
    if (!chosen.empty()) dialog.SetText(kReportPath, chosen);
  });
  dialog.OnOk([&] {
    choice.path = dialog.Text(kReportPath);
    // A negative position means that no button of the group is set; it is stored as 0, the first
    // option, so the report code never receives a negative value.
    choice.header = dialog.Radio(kReportHeader) < 0 ? 0 : dialog.Radio(kReportHeader);
    choice.quote = dialog.Checked(kReportQuote);
    choice.separator = dialog.Radio(kReportSeparator) < 0 ? 0 : dialog.Radio(kReportSeparator);
    return true;
  });
  dialog.OnShown([&dialog, &onShown] {
    if (onShown) onShown(dialog);
  });
  return dialog.RunModal();
}

void RunModuleReport(const DialogContext& c, nrCMonitor& cache) {
  // Declared outside the loop, so after a failed attempt the dialog comes back with the entries
  // the user made.
  ReportChoice choice;
  while (RunReportDialog(c, c.strings(kStrModuleReportTitle), choice)) {
    int question = 0;
    if (choice.path.empty()) {
      question = kStrReportNoPath;
    } else if (!WriteTextFile(choice.path, ModuleReportText(cache, choice, c.strings))) {
      question = kStrReportCannotCreate;
    } else {
      return;
    }
    // Retry shows the dialog again; Cancel ends the command.
    if (ui::MessageBox(c.owner, c.strings(question), c.strings(kStrModuleReportTitle), ui::BoxIcon::Question,
                       ui::BoxButtons::YesNo) != ui::kIdYes) {
      return;
    }
  }
}

void RunSubmitDialog(const DialogContext& c, nrPluginManager* plugins, const std::vector<tagPLUGLIST>& list,
                     const nrCServerGroupCollection& groups) {
  ui::Dialog dialog(c.owner, c.strings(kCmdSubmitJob));
  // Pairs of a display text and a number for the plug-in host. The combo box is filled in the same
  // order, so its selection is also the index into this vector.
  const auto entries = SubmitPluginEntries(list, c.strings(kStrSubmitChoose));
  dialog.AddCombo(kSubmitPluginCombo, c.strings(61260), false);
  dialog.AddButton(kSubmitOpen, c.strings(62411));
  dialog.AddEdit(kSubmitName, c.strings(61256), 255);
  dialog.AddCheck(4019, c.strings(62412));
  dialog.AddCombo(kSubmitGroupCombo, L"", false);
  dialog.AddCheck(4021, c.strings(62413));
  dialog.AddEdit(4022, L"", 5, kSubmitSpinCount, 1, 10000);
  dialog.AddCheck(1046, c.strings(62414));
  dialog.AddEdit(4023, L"", 3, kSubmitSpinPriority, 1, 100);
  std::vector<std::wstring> names;
  for (const auto& e : entries) names.push_back(e.first);
  SubmitPluginHost host(plugins, list);
  // Collects the complete state of the dialog and applies the enabling that SubmitEnabling derives
  // from it, so the event handlers need no rules of their own.
  auto update = [&] {
    SubmitState state;
    const int selected = dialog.ComboSelection(kSubmitPluginCombo);
    // With nothing selected, as before the combo box is filled, the data is -1.
    state.selectedData = selected >= 0 && selected < static_cast<int>(entries.size()) ? entries[static_cast<size_t>(selected)].second : -1;
    state.pluginOpen = host.IsOpen();
    for (int id : {4019, 4021, 4033, 4034, 4042, 1046}) state.checks[id] = dialog.Checked(id);
    state.nameText = !dialog.Text(kSubmitName).empty();
    for (const auto& [id, on] : SubmitEnabling(state)) {
      if (id != ui::kIdOk) dialog.Enable(id, on);
    }
  };
  update();  // before the combo boxes are filled: open and OK start disabled
  dialog.SetComboItems(kSubmitPluginCombo, names);
  dialog.SetComboSelection(kSubmitPluginCombo, 0);
  unsigned count = 0;
  // The array belongs to this method until ReleaseServerGroups takes it back. The names are copied
  // into strings first, because the pointers from GetGroupName should not be used after the
  // release.
  nrCServerGroup* array = groups.GetServerGroups(count);
  std::vector<std::wstring> groupNames;
  for (unsigned i = 0; i < count; ++i) {
    const wchar_t* name = array[i].GetGroupName();
    // A group without a name keeps an empty entry, so positions in the combo box still match the
    // groups.
    groupNames.push_back(name != nullptr ? name : L"");
  }
  nrCServerGroupCollection::ReleaseServerGroups(array);
  dialog.SetComboItems(kSubmitGroupCombo, groupNames);
  if (!groupNames.empty()) dialog.SetComboSelection(kSubmitGroupCombo, 0);
  for (int id : {4019, 4021, 1046}) dialog.OnClick(id, update);
  dialog.OnClick(kSubmitOpen, [&] {
    const int selected = dialog.ComboSelection(kSubmitPluginCombo);
    if (selected >= 0 && selected < static_cast<int>(entries.size())) host.OpenPlugin(entries[static_cast<size_t>(selected)].second, nullptr);
    // Opening a plug-in changes host.IsOpen(), which is part of the state that decides the
    // enabling.
    update();
  });
  Shown(c, dialog, update);
  dialog.RunModal();
}

// All buttons work on the editor. The job receives the result only through Apply after OK; ending
// the dialog otherwise returns false without that step.
bool RunDependencyDialog(const DialogContext& c, nrCMonitor& cache, nrCJob& job) {
  DependencyEditor editor = DependencyEditor::FromCache(cache, job);
  ui::Dialog dialog(c.owner, c.strings(62415));
  DialogList jobs, chosen;
  jobs.List().InsertColumn(0, c.strings(61256), 0, 260);
  chosen.List().InsertColumn(0, c.strings(62416), 0, 260);
  // Rebuilds both lists from the editor after each action. Add and Remove take row numbers, so the
  // rows must match the editor's entries one for one.
  auto fill = [&] {
    std::vector<std::vector<std::wstring>> a, b;
    for (const JobEntry& j : editor.Jobs()) a.push_back({j.name});
    for (const JobEntry& j : editor.Chosen()) b.push_back({j.name});
    jobs.List().SetRowCount(0);
    jobs.Fill(a);
    chosen.List().SetRowCount(0);
    chosen.Fill(b);
  };
  dialog.AddControl(kDependJobs, jobs.List());
  dialog.AddButton(kDependAdd, c.strings(62417));
  dialog.AddButton(kDependAddAll, c.strings(62418));
  dialog.AddControl(kDependChosen, chosen.List());
  dialog.AddButton(kDependRemove, c.strings(62419));
  dialog.AddButton(kDependRemoveAll, c.strings(62420));
  dialog.OnClick(kDependAdd, [&] {
    editor.Add(jobs.List().SelectedRows());
    fill();
  });
  dialog.OnClick(kDependAddAll, [&] {
    editor.AddAll();
    fill();
  });
  dialog.OnClick(kDependRemove, [&] {
    const auto rows = chosen.List().SelectedRows();
    // Removes just the first selected row per click, while Add above takes the whole selection.
    if (!rows.empty()) editor.Remove(rows.front());
    fill();
  });
  dialog.OnClick(kDependRemoveAll, [&] {
    editor.RemoveAll();
    fill();
  });
  fill();
  Shown(c, dialog, nullptr);
  if (!dialog.RunModal()) return false;
  editor.Apply(job);
  return true;
}

// Template 140 selects text 62422 and any other id 62421. Every answer except Yes gives false.
bool RunDependentsWarning(const DialogContext& c, int templateId) {
  // Enter answers No: the warning never continues a delete or archive by accident.
  const int text = templateId == 140 ? 62422 : 62421;
  return ui::MessageBox(c.owner, c.strings(text), c.strings(kStrTitle), ui::BoxIcon::Warning,
                        ui::BoxButtons::YesNoDefaultNo) == ui::kIdYes;
}

// Both pointers are read at once to fill the controls, so neither may be null. They are written
// only after an accepted OK.
bool RunPriorityDialog(const DialogContext& c, int* priority, bool* critical) {
  ui::Dialog dialog(c.owner, c.strings(61257));
  dialog.AddCheck(kPriorityCritical, c.strings(62423));
  dialog.AddEdit(kPriorityValue, c.strings(61257), 3, kPrioritySpin, 0, kPriorityMax);
  dialog.SetCheck(kPriorityCritical, *critical);
  dialog.SetInt(kPriorityValue, *priority);
  // A critical job has no number to enter, so the field and its spin control are disabled while
  // the box is checked. It is also called once directly, to match the initial check.
  auto follow = [&] {
    const bool on = dialog.Checked(kPriorityCritical);
    dialog.Enable(kPriorityValue, !on);
    dialog.Enable(kPrioritySpin, !on);
  };
  dialog.OnClick(kPriorityCritical, follow);
  follow();
  // Receives the parsed number from PriorityAccepted. Keeping it apart from *priority means that a
  // refused entry followed by Cancel changes nothing for the caller.
  int value = 0;
  dialog.OnOk([&] {
    if (PriorityAccepted(dialog.Checked(kPriorityCritical), dialog.Text(kPriorityValue), &value)) return true;
    ui::MessageBox(c.owner, c.strings(62424), c.strings(61257), ui::BoxIcon::Warning, ui::BoxButtons::Ok);
    // Returning false keeps the dialog open for another try.
    return false;
  });
  Shown(c, dialog, nullptr);
  if (!dialog.RunModal()) return false;
  *critical = dialog.Checked(kPriorityCritical);
  *priority = value;
  return true;
}

}  // namespace monitor
