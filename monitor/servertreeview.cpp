// The server-group tree's window: its nodes, selection, drops and context menu.
#include "monitor/servertreeview.h"

#include <cstdio>
#include <cstring>

#include "monitor/serverdialogs.h"

namespace monitor {

namespace {

constexpr ui::Rgb kTreeText{0, 0, 92};
constexpr int kStrTreeColumn = 61419;

constexpr int kTreeMenu[] = {kCmdNewManagerGroup, kCmdNewLocalGroup,   kCmdRenameGroup,      kCmdDeleteGroup,
                             kCmdGroupProperties, kCmdGiveGroupToJobs, kCmdTakeGroupFromJobs};

int Depth(const std::vector<TreeNode>& nodes, size_t i) {
  int depth = 0;
  for (int p = nodes[i].parent; p >= 0; p = nodes[static_cast<size_t>(p)].parent) ++depth;
  return depth;
}

// The nodes as a tree shows them: each node followed by its children (in fill order), depth first.
void AddShown(const std::vector<TreeNode>& nodes, int parent, std::vector<int>& order) {
  for (size_t i = 0; i < nodes.size(); ++i) {
    if (nodes[i].parent != parent) continue;
    order.push_back(static_cast<int>(i));
    AddShown(nodes, static_cast<int>(i), order);
  }
}

}  // namespace

CServerTree::CServerTree(nrCMonitor& cache, nrManagerApi22& api, StringLookup strings, nrCServerGroupCollection& local,
                         nrCServerGroupCollection& manager, ServerTreeHooks hooks)
    : cache_(cache), api_(api), strings_(std::move(strings)), local_(local), manager_(manager), hooks_(std::move(hooks)) {
  list_.InsertColumn(0, strings_(kStrTreeColumn), 0, 400);
  list_.OnSelectionChanged([this] {
    if (filling_) return;
    const uint32_t data = SelectedItemData();
    if (data == lastNotified_) return;
    lastNotified_ = data;
    if (hooks_.refreshServers) hooks_.refreshServers();
  });
  ui::OnRowMouse(list_, [this](int row, ui::RowMouse kind, int, int) { Clicked(row, kind); });
  ui::SetRowDropTarget(list_, kServerDragFormat, [this](int row) { return AcceptsDrop(row); },
                       [this](int row, const std::string& data) { DropServers(row, ServerDragMacs(data)); });
}

bool CServerTree::AcceptsDrop(int row) const {
  const TreeNode* node = NodeAt(row);
  return node != nullptr && AcceptsServers(node->data, api_.HasQueueControl());
}

bool CServerTree::DropServers(int row, const std::vector<tag_GMAC>& servers) {
  if (!AcceptsDrop(row)) return false;
  const uint32_t node = NodeAt(row)->data;
  const std::vector<GroupServer> known = hooks_.servers ? hooks_.servers() : std::vector<GroupServer>{};
  std::vector<GroupServer> dropped;
  for (const tag_GMAC& mac : servers) {
    for (const GroupServer& s : known) {
      if (std::memcmp(s.mac.b, mac.b, sizeof mac.b) == 0) {
        dropped.push_back(s);
        break;
      }
    }
  }
  if (!DropServersOnGroup(Groups(node), static_cast<uint16_t>(TreeNodeNumber(node)), dropped)) return false;
  Store(TreeNodeKindOf(node) == kNodeManagerGroup);
  Rebuild();
  if (hooks_.refreshServers) hooks_.refreshServers();
  return true;
}

void CServerTree::ShowNodes() {
  order_.clear();
  AddShown(nodes_, -1, order_);
  list_.SetRowCount(static_cast<int>(order_.size()));
  for (size_t row = 0; row < order_.size(); ++row) {
    const size_t i = static_cast<size_t>(order_[row]);
    list_.SetCell(static_cast<int>(row), 0, std::wstring(static_cast<size_t>(Depth(nodes_, i)) * 4, L' ') + nodes_[i].text);
    list_.SetRowColour(static_cast<int>(row), kTreeText);
  }
}

const TreeNode* CServerTree::NodeAt(int row) const {
  if (row < 0 || static_cast<size_t>(row) >= order_.size()) return nullptr;
  return &nodes_[static_cast<size_t>(order_[static_cast<size_t>(row)])];
}

void CServerTree::Refill() {
  filling_ = true;
  nodes_ = BuildTreeNodes(hooks_.plugins ? hooks_.plugins() : std::vector<std::wstring>{}, local_, manager_, strings_);
  list_.SetRowCount(0);
  ShowNodes();
  filling_ = false;
  Select(0);
}

void CServerTree::Rebuild() {
  const uint32_t selected = SelectedItemData();
  filling_ = true;
  nodes_ = BuildTreeNodes(hooks_.plugins ? hooks_.plugins() : std::vector<std::wstring>{}, local_, manager_, strings_);
  list_.SetRowCount(0);
  ShowNodes();
  filling_ = false;
  if (!SelectNode(selected)) Select(0);
}

uint32_t CServerTree::SelectedItemData() const {
  const std::vector<int> rows = const_cast<ui::ReportList&>(list_).SelectedRows();
  const TreeNode* node = rows.empty() ? nullptr : NodeAt(rows.front());
  return node != nullptr ? node->data : 0;
}

bool CServerTree::Select(int row) {
  if (NodeAt(row) == nullptr) return false;
  filling_ = true;
  for (int r = 0; r < static_cast<int>(order_.size()); ++r) list_.SelectRow(r, r == row);
  filling_ = false;
  const uint32_t data = SelectedItemData();
  lastNotified_ = data;
  if (hooks_.refreshServers) hooks_.refreshServers();
  return true;
}

bool CServerTree::SelectNode(uint32_t data) {
  // Headings share the item data 0: only nodes with their own data are found by it.
  if (data == kNodeHeading) return false;
  for (int row = 0; row < static_cast<int>(order_.size()); ++row)
    if (NodeAt(row)->data == data) return Select(row);
  return false;
}

bool CServerTree::CommandEnabled(int id) const {
  const bool control = api_.HasQueueControl();
  const size_t jobs = hooks_.selectedJobs ? hooks_.selectedJobs().size() : 0;
  const TreeMenu menu = TreeMenuFor(SelectedItemData(), control, jobs > 0);
  switch (id) {
    case kCmdNewManagerGroup: return menu.newManagerGroup;
    case kCmdNewLocalGroup: return menu.newLocalGroup;
    case kCmdRenameGroup:
    case kCmdDeleteGroup:
    case kCmdGroupProperties: return menu.rename;
    case kCmdGiveGroupToJobs:
    case kCmdTakeGroupFromJobs: return menu.giveToJobs;
    default: return false;
  }
}

void CServerTree::RunCommand(int id) {
  if (!CommandEnabled(id) || !hooks_.dialogs) return;
  switch (id) {
    case kCmdNewManagerGroup: NewGroup(true); break;
    case kCmdNewLocalGroup: NewGroup(false); break;
    case kCmdRenameGroup: RenameSelectedGroup(); break;
    case kCmdDeleteGroup: DeleteSelectedGroup(); break;
    case kCmdGroupProperties: GroupProperties(); break;
    case kCmdGiveGroupToJobs: SetJobsGroup(true); break;
    case kCmdTakeGroupFromJobs: SetJobsGroup(false); break;
    default: break;
  }
}

void CServerTree::Store(bool manager) {
  if (manager) {
    api_.SetServerGroups(manager_);
    if (hooks_.skipGroupReload) hooks_.skipGroupReload();
  } else if (hooks_.saveLocalGroups && !hooks_.saveLocalGroups()) {
    std::fputs("monitor: the local server groups could not be saved\n", stderr);
  }
}

void CServerTree::NewGroup(bool manager) {
  nrCServerGroupCollection& groups = manager ? manager_ : local_;
  const uint16_t id = AddNewGroup(groups, strings_(manager ? kStrNewManagerGroup : kStrNewLocalGroup).c_str());
  if (id == 0) return;
  const bool accepted = RunGroupProperties(hooks_.dialogs(), groups, id, true, manager,
                                           hooks_.servers ? hooks_.servers() : std::vector<GroupServer>{});
  if (!accepted) groups.DeleteGroup(id);  // this group alone, whatever others are called
  Store(manager);
  if (accepted) Rebuild();
}

void CServerTree::DeleteSelectedGroup() {
  const uint32_t node = SelectedItemData();
  const DialogContext c = hooks_.dialogs();
  if (ui::MessageBox(c.owner, strings_(kStrDeleteGroupQuestion), strings_(kCmdDeleteGroup), ui::BoxIcon::Question,
                     ui::BoxButtons::YesNo) != ui::kIdYes) {
    return;
  }
  if (!Groups(node).DeleteGroup(static_cast<uint16_t>(TreeNodeNumber(node)))) return;
  Store(TreeNodeKindOf(node) == kNodeManagerGroup);
  Rebuild();
}

void CServerTree::GroupProperties() {
  const uint32_t node = SelectedItemData();
  const bool manager = TreeNodeKindOf(node) == kNodeManagerGroup;
  nrCServerGroup g;
  if (!FindGroup(Groups(node), static_cast<uint16_t>(TreeNodeNumber(node)), g)) return;
  if (!RunGroupProperties(hooks_.dialogs(), Groups(node), static_cast<uint16_t>(TreeNodeNumber(node)), false, manager,
                          hooks_.servers ? hooks_.servers() : std::vector<GroupServer>{})) {
    return;
  }
  Store(manager);
  Rebuild();
  if (hooks_.refreshServers) hooks_.refreshServers();
}

void CServerTree::RenameSelectedGroup() {
  const uint32_t node = SelectedItemData();
  const uint16_t id = static_cast<uint16_t>(TreeNodeNumber(node));
  nrCServerGroup g;
  if (!FindGroup(Groups(node), id, g)) return;
  std::wstring name = g.GetGroupName() != nullptr ? g.GetGroupName() : L"";
  for (;;) {
    const DialogContext c = hooks_.dialogs();
    if (!RunGroupNameEditor(c, name)) return;
    switch (RenameGroup(Groups(node), id, name)) {
      case RenameResult::kUnchanged:
      case RenameResult::kMissing:
        return;
      case RenameResult::kRenamed:
        Store(TreeNodeKindOf(node) == kNodeManagerGroup);
        Rebuild();
        return;
      case RenameResult::kNameTaken:
        if (ui::MessageBox(c.owner, strings_(kStrGroupNameTaken), strings_(kCmdRenameGroup), ui::BoxIcon::Warning,
                           ui::BoxButtons::YesNo) != ui::kIdYes) {
          return;
        }
        break;  // edit again
    }
  }
}

void CServerTree::SetJobsGroup(bool give) {
  const uint32_t node = SelectedItemData();
  nrCServerGroup g;
  if (!FindGroup(Groups(node), static_cast<uint16_t>(TreeNodeNumber(node)), g)) return;
  const std::wstring name = give && g.GetGroupName() != nullptr ? g.GetGroupName() : L"";
  ServerCommands(api_, cache_).SetJobsGroup(hooks_.selectedJobs ? hooks_.selectedJobs() : std::vector<uint32_t>{},
                                            name);
}

void CServerTree::Clicked(int row, ui::RowMouse kind) {
  const TreeNode* node = NodeAt(row);
  if (node == nullptr) return;
  if (kind == ui::RowMouse::RightClick) {
    if (SelectedItemData() != node->data || list_.SelectedRows().size() != 1) Select(row);
    ContextMenu();
  } else if (kind == ui::RowMouse::DoubleClick) {
    if (AcceptsServers(node->data, api_.HasQueueControl())) RunCommand(kCmdGroupProperties);
  }
}

void CServerTree::ContextMenu() {
  std::vector<ui::MenuItem> items;
  for (int id : kTreeMenu) items.push_back(ui::MenuItem{id, strings_(id)});
  const int chosen = ui::PopupMenu(items, [this](int id, bool* checked, bool* enabled) {
    *checked = false;
    *enabled = CommandEnabled(id);
  });
  if (chosen != 0) RunCommand(chosen);
}

}  // namespace monitor
