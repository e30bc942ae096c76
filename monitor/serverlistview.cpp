// The server list's window: the pane, its rows and its commands.
#include "monitor/serverlistview.h"

#include <algorithm>

#include "monitor/serverdialogs.h"
#include "monitor/servertree.h"
#include "monitor/weekscheduledlg.h"

namespace monitor {

namespace {

// The mark of each row image (images 4..7, servers working on the selected job, ringed).
ui::Rgb ServerMarkColour(int image) {
  // Images 4 to 7 repeat the colours of 0 to 3: image 6 gives 2, the busy green, just as image 2
  // does. The ring that tells them apart is chosen in SetCells.
  switch (image % 4) {
    case 1: return ui::Rgb{0, 90, 200};   // idle
    case 2: return ui::Rgb{0, 160, 0};    // busy
    case 3: return ui::Rgb{200, 0, 0};    // error
    default: return ui::Rgb{150, 150, 150};  // absent, suspended, out of schedule
  }
}

// The server commands in the order of the Manager menu's server part.
constexpr int kServerMenu[] = {kCmdServerProperties, kCmdAssignServers,  kCmdRemoveServers, kCmdRestartServers,
                               kCmdResetIndex,       kCmdDeleteServers,  kCmdServerSchedule, kCmdRemoveFromGroup};

}  // namespace

const std::vector<ColumnSpec>& ServerListColumns() {
  static const std::vector<ColumnSpec> columns = {
      {kSrvColName, 120, 13, 0},     {kSrvColState, 80, 33, 0},    {kSrvColJob, 80, 9, 0},
      {kSrvColCpus, 40, 16, 2},      {kSrvColJobError, 120, 9, 0}, {kSrvColMemory, 100, 16, 1},
      {kSrvColUser, 120, 16, 0},     {kSrvColPlatform, 240, 16, 0}, {kSrvColDisk, 100, 16, 1},
      {kSrvColPerf, 40, 16, 1},      {kSrvColMac, 100, 8, 0},      {kSrvColIp, 100, 8, 0},
      {kSrvColModule, 100, 8, 0},
  };
  return columns;
}

// The model takes its columns from the pane and its sources from the stored hooks, not from the
// moved-from parameter. Members are initialised in the order of their declaration, so the hooks
// and the pane must be declared before the model.
CServerList::CServerList(ui::Frame& frame, nrCMonitor& cache, nrManagerApi22& api, StringLookup strings,
                         int& sortColumn, int& sortAscending, ServerListHooks hooks)
    : cache_(cache),
      api_(api),
      strings_(strings),
      hooks_(std::move(hooks)),
      pane_(frame, strings, [this](int m, int w, int l) { ViewMessage(m, w, l); }),
      model_(cache, api, pane_.Chooser().Columns(), strings, sortColumn, sortAscending, *this, hooks_.sources),
      commands_(api, cache) {
  pane_.RaiseCaption();
  pane_.AddUnderCaption(tabs_);
  CreateTabs();
  tabs_.OnChange(nullptr, [this](int) {
    // Setting up the tabs can also change the current one; the flag keeps that from filling the
    // list a second time.
    if (!makingTabs_) model_.Fill(false);
  });
  ui::OnRowMouse(pane_.List(), [this](int row, ui::RowMouse kind, int, int) { Clicked(row, kind); });
  ui::SetRowDragSource(pane_.List(), kServerDragFormat, [this](const std::vector<int>& rows) {
    std::vector<tag_GMAC> macs;
    // Rows are turned into MACs as the drag data is made, because a row number means nothing after
    // the next fill.
    for (int row : rows) macs.push_back(model_.Mac(row));
    return ServerDragData(macs);
  });
}

// Rebuilds the tabs only when the plug-in names differ from the last ones, and keeps the chosen
// tab by its item data instead of its index.
void CServerList::CreateTabs() {
  const std::vector<std::wstring> names = hooks_.pluginNames ? hooks_.pluginNames() : std::vector<std::wstring>{};
  // The count test lets the first call through even without plug-ins, when both name lists are
  // empty, so that the first tab gets made.
  if (tabs_.Count() > 0 && names == tabNames_) return;
  const int current = tabs_.Current();
  const uint32_t chosen = current >= 0 && static_cast<size_t>(current) < tabData_.size() ? tabData_[static_cast<size_t>(current)] : 0;
  makingTabs_ = true;  // the caller fills the list
  tabs_.Clear();
  tabData_.clear();
  tabs_.AddTab(strings_(kStrTreeAll));
  tabData_.push_back(0);
  for (size_t i = 0; i < names.size(); ++i) {
    tabs_.AddTab(names[i]);
    // The upper part is the plug-in's position counted from 1 and the lower part is 5: the first
    // plug-in gets 65541, the second 131077. The entries run parallel to the tabs, with 0 for the
    // first.
    tabData_.push_back(static_cast<uint32_t>((i + 1) * 65536 + 5));
  }
  tabNames_ = names;
  const auto again = std::find(tabData_.begin(), tabData_.end(), chosen);
  // If the chosen value is no longer there, the first tab becomes current.
  tabs_.SetCurrent(again != tabData_.end() ? static_cast<int>(again - tabData_.begin()) : 0);
  makingTabs_ = false;
}

void CServerList::Rebuild(bool reload) {
  // Servers may have brought plug-ins not seen before (the tabs stay when none came).
  CreateTabs();
  model_.Fill(reload);
}

bool CServerList::RebuildFrom(ServerReads reads) {
  // Checked here as well as in Reload, so that outdated reads do not touch the tabs either.
  if (model_.SelectedJobs() != reads.selectedJobs) return false;
  CreateTabs();
  return model_.Reload(std::move(reads));
}

void CServerList::SetupColumns(nrXml* settings, TiXmlNode* node) {
  // The state column holds its longest state text.
  std::vector<std::wstring> states;
  for (int id : {61204, 61227, 61206, 61225, 61363}) states.push_back(strings_(id));
  // The job column holds a job name of common length, the job error column its own texts.
  const std::map<int, std::vector<std::wstring>> samples = {
      {kSrvColState, states},
      {kSrvColJob, {strings_(kStrSrvNone), L"render_shot_0001"}},
      {kSrvColJobError, {strings_(kStrSrvNone), strings_(kStrSrvAbsentError), strings_(kStrSrvUncachedJob)}}};
  pane_.SetupColumns(L"SrvList", ServerListColumns(), kServerChooserBarId, settings, node, samples);
  // The description is read from the columns, so this has to follow their setup.
  pane_.SetCaption(pane_.Chooser().Columns().FilterDescription(strings_));
}

void CServerList::ApplyFilter() {
  pane_.SetCaption(pane_.Chooser().Columns().FilterDescription(strings_));
  // Filters work on the records already held, so the cache is not read again.
  model_.Fill(false);
}

void CServerList::ViewMessage(int message, int wParam, int lParam) {
  if (message == kMsgColumnsChanged || message == kMsgFilterChanged) {
    ApplyFilter();
  } else if (message == kMsgSort) {
    // The sort message carries the column first and the ascending flag second.
    model_.SetSort(wParam, lParam);
  }
}

// Returns MACs in the order of the selected rows. Properties and Schedule take the first one as
// their leading server.
std::vector<tag_GMAC> CServerList::SelectedServers() const {
  std::vector<tag_GMAC> out;
  for (int row : const_cast<ListPane&>(pane_).List().SelectedRows()) out.push_back(model_.Mac(row));
  return out;
}

bool CServerList::CommandEnabled(int id) const {
  ServerSelection s;
  const std::vector<tag_GMAC> servers = SelectedServers();
  s.rows = static_cast<int>(servers.size());
  // With nothing selected this is true as well, so the row count has to be looked at with it. A
  // server that is no longer in the full list counts as absent.
  s.allAbsent = std::all_of(servers.begin(), servers.end(), [this](const tag_GMAC& mac) {
    ServerOrder* r = const_cast<ServerListModel&>(model_).Find(mac);
    return r == nullptr || r->server->Server()->CurStatus == 0;
  });
  s.jobs = hooks_.sources.selectedJobs ? static_cast<int>(hooks_.sources.selectedJobs().size()) : 0;
  s.treeNode = hooks_.sources.treeNode ? hooks_.sources.treeNode() : 0;
  return ServerCommandEnabled(id, s, api_.HasQueueControl());
}

void CServerList::RunCommand(int id) {
  // Checked again for every caller, since the selection may have changed after a menu was drawn.
  if (!CommandEnabled(id)) return;
  const std::vector<tag_GMAC> servers = SelectedServers();
  const std::vector<uint32_t> jobs = hooks_.sources.selectedJobs ? hooks_.sources.selectedJobs() : std::vector<uint32_t>{};
  switch (id) {
    case kCmdServerProperties: Properties(); break;
    case kCmdAssignServers: commands_.AssignToJobs(jobs, servers); break;
    case kCmdRemoveServers: commands_.RemoveFromJobs(jobs, servers); break;
    case kCmdRestartServers: commands_.RestartOnJobs(jobs, servers); break;
    case kCmdResetIndex: commands_.ResetIndex(servers); break;
    case kCmdDeleteServers: commands_.Delete(servers); break;
    case kCmdServerSchedule: Schedule(); break;
    case kCmdRemoveFromGroup: RemoveFromGroup(); break;
    default: break;
  }
}

void CServerList::Properties() {
  const std::vector<tag_GMAC> servers = SelectedServers();
  ServerOrder* record = servers.empty() ? nullptr : model_.Find(servers.front());
  if (record == nullptr || !hooks_.dialogs) return;
  // May be null when the fetch fails; the dialog then leaves out the module part.
  const nrCModuleInfoList* modules = model_.Modules(*record);
  RunServerProperties(hooks_.dialogs(), *record->server, modules);
}

// Shows the first server's schedule for editing and, after OK, gives the result to all selected
// servers, even where their own schedules differed before.
void CServerList::Schedule() {
  const std::vector<tag_GMAC> servers = SelectedServers();
  ServerOrder* first = servers.empty() ? nullptr : model_.Find(servers.front());
  if (first == nullptr || !hooks_.dialogs) return;
  const std::wstring title = servers.size() == 1 ? std::wstring(first->server->Name())
                                                 : strings_(kStrScheduleManyServers);
  // A copy, so a cancelled dialog leaves the record's schedule as it was.
  tag_QstSrvSchedule edited = first->server->Server()->Schedule;
  const DialogContext c = hooks_.dialogs();
  if (!RunWeekScheduleDialog(c.owner, title, edited, c.strings, c.onShown)) return;
  std::vector<nrCServer*> objects;
  for (const tag_GMAC& mac : servers)
    if (ServerOrder* r = model_.Find(mac)) objects.push_back(r->server.get());
  commands_.SetSchedule(objects, edited);
}

// The tree node decides which collection is changed. A local group is saved and the rows are
// refilled at once; the refill reads no servers, as only the membership changed.
void CServerList::RemoveFromGroup() {
  const uint32_t node = hooks_.sources.treeNode ? hooks_.sources.treeNode() : 0;
  if (!IsGroupNode(node)) return;
  const bool manager = TreeNodeKindOf(node) == kNodeManagerGroup;
  nrCServerGroupCollection* groups = manager ? hooks_.sources.managerGroups : hooks_.sources.localGroups;
  if (groups == nullptr) return;
  if (!commands_.RemoveFromGroup(*groups, static_cast<uint16_t>(TreeNodeNumber(node)), manager, SelectedServers()))
    return;
  // A manager group's rows change when the manager's group notification arrives.
  if (manager) return;
  if (hooks_.saveLocalGroups) hooks_.saveLocalGroups();
  model_.Fill(false);
}

void CServerList::Clicked(int row, ui::RowMouse kind) {
  // A negative row is a click outside the rows, which clears the selection.
  if (row < 0) {
    for (int r = 0; r < model_.RowCount(); ++r) pane_.List().SelectRow(r, false);
    return;
  }
  if (kind == ui::RowMouse::RightClick) ContextMenu();
}

void CServerList::ContextMenu() {
  std::vector<ui::MenuItem> items;
  for (int id : kServerMenu) items.push_back(ui::MenuItem{id, strings_(id)});
  // The callback asks for each item's state through CommandEnabled, so the menu and RunCommand
  // follow the same rule.
  const int chosen = ui::PopupMenu(items, [this](int id, bool* checked, bool* enabled) {
    *checked = false;
    *enabled = CommandEnabled(id);
  });
  // Zero means that the menu was closed without a choice.
  if (chosen != 0) RunCommand(chosen);
  pane_.List().Refresh();
  pane_.List().RefreshHeader();
}

void CServerList::DeleteAllRows() {
  pane_.List().SetRowCount(0);
  // The images are indexed by row, so they go together with the rows.
  images_.clear();
}

// The image count serves as the next row number: with three rows present, the new one gets index 3
// and the list grows to 4. This holds only while rows are added here and removed in DeleteAllRows.
int CServerList::AppendRow(int image) {
  const int row = static_cast<int>(images_.size());
  images_.push_back(image);
  pane_.List().SetRowCount(row + 1);
  return row;
}

bool CServerList::RowSelected(int row) const { return const_cast<ListPane&>(pane_).RowSelected(row); }

// Only stores the image. The mark is drawn by SetCells, so the row must be filled afterwards, as
// the model does in both of its update paths.
void CServerList::SetRowImage(int row, int image) {
  if (row >= 0 && row < static_cast<int>(images_.size())) images_[static_cast<size_t>(row)] = image;
}

std::vector<int> CServerList::ShownColumns() const { return const_cast<ListPane&>(pane_).ShownColumnIds(); }

void CServerList::SetCells(int row, const std::vector<std::wstring>& cells, uint32_t colour) {
  ui::ReportList& list = pane_.List();
  list.SetRowColour(row, FromColorRef(colour));
  for (size_t c = 0; c < cells.size(); ++c) list.SetCell(row, static_cast<int>(c), cells[c]);
  // The row must come from AppendRow, as there is no range check here.
  const int image = images_[static_cast<size_t>(row)];
  const ui::Rgb mark = ServerMarkColour(image);
  const std::vector<int> order = list.ColumnOrder();
  // The mark goes on the column that comes first in the current order, which need not be column 0
  // once columns have been rearranged. Images from 4 up get the ring.
  if (!order.empty()) ui::SetCellMark(list, row, order[0], &mark, image >= 4);
}

}  // namespace monitor
