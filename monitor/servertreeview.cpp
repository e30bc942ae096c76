// The server-group tree's window: its nodes, expand and collapse, selection, drops and
// context menu.
#include "monitor/servertreeview.h"

#include <cstdio>
#include <cstring>

#include "monitor/serverdialogs.h"

namespace monitor {

namespace {

// Text colour that ShowNodes sets on the rows it fills.
constexpr ui::Rgb kTreeText{0, 0, 92};
constexpr int kStrTreeColumn = 61419;

// The pop-up's commands in menu order. Each id is also the string id of its caption, since
// ContextMenu passes it to strings_.
constexpr int kTreeMenu[] = {kCmdNewManagerGroup, kCmdNewLocalGroup,   kCmdRenameGroup,      kCmdDeleteGroup,
                             kCmdGroupProperties, kCmdGiveGroupToJobs, kCmdTakeGroupFromJobs};

// Counts the parent links from node i up to the root, whose parent is -1: the root has depth 0, a
// heading 1, a group under a heading 2.
int Depth(const std::vector<TreeNode>& nodes, size_t i) {
  int depth = 0;
  for (int p = nodes[i].parent; p >= 0; p = nodes[static_cast<size_t>(p)].parent) ++depth;
  return depth;
}

// Nodes hold only a link upwards, so finding a child means scanning the whole list for one that
// names i as its parent.
bool HasChildNodes(const std::vector<TreeNode>& nodes, size_t i) {
  for (const TreeNode& n : nodes) {
    if (n.parent == static_cast<int>(i)) return true;
  }
  return false;
}

// The buttons before a node's text: expanded, collapsed, none (the same width).
constexpr const wchar_t* kExpandedButton = L"- ";
constexpr const wchar_t* kCollapsedButton = L"+ ";
constexpr const wchar_t* kNoButton = L"  ";

}  // namespace

// The two group collections, the cache and the api are held by reference and must outlive the
// tree. The list's handlers capture this, so the object has to stay at one address.
CServerTree::CServerTree(nrCMonitor& cache, nrManagerApi22& api, StringLookup strings, nrCServerGroupCollection& local,
                         nrCServerGroupCollection& manager, ServerTreeHooks hooks)
    : cache_(cache), api_(api), strings_(std::move(strings)), local_(local), manager_(manager), hooks_(std::move(hooks)) {
  list_.InsertColumn(0, strings_(kStrTreeColumn), 0, 400);
  // Two guards keep the server list from refilling needlessly: filling_ drops the signals raised
  // while the tree itself changes rows or selection, and lastNotified_ drops a repeat of the item
  // data already reported.
  list_.OnSelectionChanged([this] {
    if (filling_) return;
    const uint32_t data = SelectedItemData();
    if (data == lastNotified_) return;
    lastNotified_ = data;
    if (hooks_.refreshServers) hooks_.refreshServers();
  });
  // The horizontal position arrives in screen coordinates and is turned into list coordinates
  // here. It has to be stored before Clicked runs, because OnButton reads clickX_ to decide
  // whether the button was hit.
  ui::OnRowMouse(list_, [this](int row, ui::RowMouse kind, int screenX, int) {
    int left = 0, top = 0;
    list_.ToScreen(0, 0, &left, &top);
    clickX_ = screenX - left;
    Clicked(row, kind);
  });
  ui::SetRowDropTarget(list_, kServerDragFormat, [this](int row) { return AcceptsDrop(row); },
                       [this](int row, const std::string& data) { DropServers(row, ServerDragMacs(data)); });
}

// Queue control is asked at each call, so the same manager group row can take a drop at one moment
// and refuse it at the next.
bool CServerTree::AcceptsDrop(int row) const {
  const TreeNode* node = NodeAt(row);
  return node != nullptr && AcceptsServers(node->data, api_.HasQueueControl());
}

// The MACs are matched against the servers the hook reports, and those without a match are left
// out. Nothing is stored or rebuilt unless DropServersOnGroup reports a change.
bool CServerTree::DropServers(int row, const std::vector<tag_GMAC>& servers) {
  if (!AcceptsDrop(row)) return false;
  // Copied out of the node, because Rebuild replaces nodes_ and may shift the rows, while the item
  // data still identifies the group afterwards.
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
  // The group comes from the item data alone. With 0x00060004 the kind is 4, so Groups picks the
  // local collection, and the number is 6 - 1 = 5, the group's identifier.
  if (!DropServersOnGroup(Groups(node), static_cast<uint16_t>(TreeNodeNumber(node)), dropped)) return false;
  Store(TreeNodeKindOf(node) == kNodeManagerGroup);
  Rebuild();
  // The target group becomes the selected node; its selection refills the server list.
  if (!SelectNode(node) && hooks_.refreshServers) hooks_.refreshServers();
  return true;
}

// Joins the texts from the root down, so a group G under heading H of root R gives "R/H/G".
// expanded_ is keyed by this path and not by node index, since indexes shift when a rebuild adds
// or removes nodes.
std::wstring CServerTree::PathOf(size_t node) const {
  std::wstring path = nodes_[node].text;
  for (int p = nodes_[node].parent; p >= 0; p = nodes_[static_cast<size_t>(p)].parent) {
    path = nodes_[static_cast<size_t>(p)].text + L"/" + path;
  }
  return path;
}

// Derives order_ and the list's rows from nodes_ and expanded_. Callers set filling_ around it, so
// that the row changes do not count as a selection by the user.
void CServerTree::ShowNodes() {
  // Each node followed by its children (in fill order) while it is expanded, depth first.
  order_.clear();
  // A std::function, so that the lambda can call itself. Each level scans nodes_ from the start,
  // which keeps siblings in fill order; a collapsed node is listed but its children are not
  // visited.
  std::function<void(int)> add = [&](int parent) {
    for (size_t i = 0; i < nodes_.size(); ++i) {
      if (nodes_[i].parent != parent) continue;
      order_.push_back(static_cast<int>(i));
      if (expanded_.count(PathOf(i)) != 0) add(static_cast<int>(i));
    }
  };
  add(-1);
  list_.SetRowCount(static_cast<int>(order_.size()));
  for (size_t row = 0; row < order_.size(); ++row) {
    const size_t i = static_cast<size_t>(order_[row]);
    // A node without children gets blanks in place of a button, so its text starts after the same
    // number of characters as that of its siblings.
    const wchar_t* button = !HasChildNodes(nodes_, i)              ? kNoButton
                            : expanded_.count(PathOf(i)) != 0 ? kExpandedButton
                                                              : kCollapsedButton;
    // Four blanks per level come before the button: a collapsed heading at depth 1 reads "    + "
    // and then its text. OnButton computes the same indent, so the two must change together.
    list_.SetCell(static_cast<int>(row), 0,
                  std::wstring(static_cast<size_t>(Depth(nodes_, i)) * 4, L' ') + button + nodes_[i].text);
    list_.SetRowColour(static_cast<int>(row), kTreeText);
  }
}

// A row is only a position in order_; the node index stored there leads into nodes_. Rows out of
// range answer false.
bool CServerTree::HasChildren(int row) const {
  if (row < 0 || static_cast<size_t>(row) >= order_.size()) return false;
  return HasChildNodes(nodes_, static_cast<size_t>(order_[static_cast<size_t>(row)]));
}

bool CServerTree::IsExpanded(int row) const {
  if (row < 0 || static_cast<size_t>(row) >= order_.size()) return false;
  return expanded_.count(PathOf(static_cast<size_t>(order_[static_cast<size_t>(row)]))) != 0;
}

// Changes the set only. The list shows the change after the next ShowNodes or Rebuild.
void CServerTree::ExpandPath(const std::wstring& path, bool on) {
  if (on) {
    expanded_.insert(path);
  } else {
    expanded_.erase(path);
  }
}

// Toggles one node and rebuilds the rows, then puts the selection back. It returns early for a
// node without children or already in the wanted state.
void CServerTree::Expand(int row, bool on) {
  if (!HasChildren(row) || IsExpanded(row) == on) return;
  const size_t node = static_cast<size_t>(order_[static_cast<size_t>(row)]);
  // The selection, when collapsing hides it, moves to the node collapsed.
  const std::vector<int> selected = list_.SelectedRows();
  // Climbs from the selected node to the root, looking for the node being collapsed. If that node
  // is itself selected the climb is skipped, as its row stays visible.
  bool hidesSelection = false;
  if (!on && !selected.empty() && selected.front() != row) {
    for (int p = nodes_[static_cast<size_t>(order_[static_cast<size_t>(selected.front())])].parent; p >= 0;
         p = nodes_[static_cast<size_t>(p)].parent) {
      hidesSelection = hidesSelection || p == static_cast<int>(node);
    }
  }
  // Must be read before ShowNodes, which rewrites order_, the table that turns the selected row
  // into a node.
  const uint32_t keep = SelectedItemData();
  const int keepRow = selected.empty() ? -1 : selected.front();
  // Remembered as a node index, not a row. The rows below the toggled node move, but nodes_ is not
  // rebuilt here, so the index stays valid.
  const size_t keepNode = keepRow >= 0 ? static_cast<size_t>(order_[static_cast<size_t>(keepRow)]) : node;
  ExpandPath(PathOf(node), on);
  filling_ = true;
  list_.SetRowCount(0);
  ShowNodes();
  filling_ = false;
  const size_t target = hidesSelection || keepRow < 0 ? node : keepNode;
  for (int r = 0; r < static_cast<int>(order_.size()); ++r) {
    if (static_cast<size_t>(order_[static_cast<size_t>(r)]) != target) continue;
    // When the selection moves to the collapsed node, Select also refills the server list.
    // Otherwise the same node is selected again silently and lastNotified_ is restored, so the
    // server list is left alone.
    if (hidesSelection) {
      Select(r);
    } else {
      filling_ = true;
      list_.SelectRow(r, true);
      filling_ = false;
      lastNotified_ = keep;
    }
    break;
  }
}

// Adds the path of every node that has children. The selection is found again by item data; a
// selected heading has no data of its own, so the root is selected instead.
void CServerTree::ExpandAll() {
  for (size_t i = 0; i < nodes_.size(); ++i) {
    if (HasChildNodes(nodes_, i)) expanded_.insert(PathOf(i));
  }
  const uint32_t selected = SelectedItemData();
  filling_ = true;
  list_.SetRowCount(0);
  ShowNodes();
  filling_ = false;
  if (!SelectNode(selected)) Select(0);
}

// Compares clickX_ with the span of the button, widened by kSlack on both sides. If the indent
// measures 12 pixels and the button 10, start is 4 + 12 = 16 and clicks from 12 to 30 count. The
// width of the expanded button stands for both forms.
bool CServerTree::OnButton(int row) const {
  if (row < 0 || static_cast<size_t>(row) >= order_.size()) return false;
  // The cell's margin, the indent, then the button.
  constexpr int kCellMargin = 4, kSlack = 4;
  const size_t node = static_cast<size_t>(order_[static_cast<size_t>(row)]);
  const int start = kCellMargin + list_.TextWidth(std::wstring(static_cast<size_t>(Depth(nodes_, node)) * 4, L' '));
  return clickX_ >= start - kSlack && clickX_ <= start + list_.TextWidth(kExpandedButton) + kSlack;
}

int CServerTree::RowOf(const std::wstring& text) const {
  for (int row = 0; row < static_cast<int>(order_.size()); ++row) {
    if (nodes_[static_cast<size_t>(order_[static_cast<size_t>(row)])].text == text) return row;
  }
  return -1;
}

// The pointer leads into nodes_, so it must not be kept across Refill or Rebuild, which replace
// that vector.
const TreeNode* CServerTree::NodeAt(int row) const {
  if (row < 0 || static_cast<size_t>(row) >= order_.size()) return nullptr;
  return &nodes_[static_cast<size_t>(order_[static_cast<size_t>(row)])];
}

void CServerTree::Refill() {
  filling_ = true;
  nodes_ = BuildTreeNodes(hooks_.plugins ? hooks_.plugins() : std::vector<std::wstring>{}, local_, manager_, strings_);
  // A fill expands the root alone.
  expanded_.clear();
  // PathOf reads nodes_[0], hence the test for an empty list.
  if (!nodes_.empty()) expanded_.insert(PathOf(0));
  list_.SetRowCount(0);
  ShowNodes();
  filling_ = false;
  Select(0);
}

// Unlike Refill it leaves expanded_ alone, so paths that still exist stay open. The selection is
// read before nodes_ is replaced and found again by kind and identifier: a renamed group stays
// selected, a deleted one gives way to the root.
void CServerTree::Rebuild() {
  const uint32_t selected = SelectedItemData();
  filling_ = true;
  nodes_ = BuildTreeNodes(hooks_.plugins ? hooks_.plugins() : std::vector<std::wstring>{}, local_, manager_, strings_);
  list_.SetRowCount(0);
  ShowNodes();
  filling_ = false;
  if (!SelectNode(selected)) Select(0);
}

// A selected heading also gives 0, so callers cannot tell it from no selection. The cast lets this
// const method call SelectedRows on the list.
uint32_t CServerTree::SelectedItemData() const {
  const std::vector<int> rows = const_cast<ui::ReportList&>(list_).SelectedRows();
  const TreeNode* node = rows.empty() ? nullptr : NodeAt(rows.front());
  return node != nullptr ? node->data : 0;
}

// Sets every row's state under filling_, so the steps in between stay silent, then calls the
// refresh hook once. It does so even when the item data is unchanged, which lets Rebuild rely on
// it after a group's members changed.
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
  // A node inside collapsed ones is shown first: its ancestors open.
  for (size_t i = 0; i < nodes_.size(); ++i) {
    if (nodes_[i].data != data) continue;
    bool opened = false;
    for (int p = nodes_[i].parent; p >= 0; p = nodes_[static_cast<size_t>(p)].parent) {
      // The insert stands left of the || on purpose: it has to run for each ancestor, and with
      // opened first it would be skipped once one had been opened. Its second is true only for a
      // path that was not yet in the set.
      opened = expanded_.insert(PathOf(static_cast<size_t>(p))).second || opened;
    }
    if (opened) {
      filling_ = true;
      list_.SetRowCount(0);
      ShowNodes();
      filling_ = false;
    }
    break;
  }
  for (int row = 0; row < static_cast<int>(order_.size()); ++row)
    if (NodeAt(row)->data == data) return Select(row);
  return false;
}

// Serves both the menu's enabled state and the check in RunCommand. Without a selectedJobs hook
// the job count is 0.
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

// The state is checked again here, as it may have changed while the menu was open. The handlers
// below call hooks_.dialogs without a test of their own, so an unset hook must stop here.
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

// Callers change the collection first, then call this. A failed save of the local groups is only
// reported on stderr; the change stays in memory.
void CServerTree::Store(bool manager) {
  if (manager) {
    api_.SetServerGroups(manager_);
    if (hooks_.skipGroupReload) hooks_.skipGroupReload();
  } else if (hooks_.saveLocalGroups && !hooks_.saveLocalGroups()) {
    std::fputs("monitor: the local server groups could not be saved\n", stderr);
  }
}

// The group is appended before the dialog opens, so that the dialog has an identifier to work on;
// cancelling takes it out again.
void CServerTree::NewGroup(bool manager) {
  nrCServerGroupCollection& groups = manager ? manager_ : local_;
  const uint16_t id = AddNewGroup(groups, strings_(manager ? kStrNewManagerGroup : kStrNewLocalGroup).c_str());
  // 0 means the collection did not take the group, so there is nothing to edit or store.
  if (id == 0) return;
  const bool accepted = RunGroupProperties(hooks_.dialogs(), groups, id, true, manager,
                                           hooks_.servers ? hooks_.servers() : std::vector<GroupServer>{});
  if (!accepted) groups.DeleteGroup(id);  // this group alone, whatever others are called
  // Runs after the deletion, so a cancelled group is not part of what is saved or sent.
  Store(manager);
  if (!accepted) return;
  // The new group shows under its heading, which opens.
  const size_t heading = static_cast<size_t>(manager ? kTreeManagerGroupsIndex : kTreeLocalGroupsIndex);
  // The path is built from the old nodes, yet it still matches after Rebuild because it consists
  // of the root's and the heading's texts.
  if (heading < nodes_.size()) ExpandPath(PathOf(heading), true);
  Rebuild();
}

// The node is read before the question appears, so the answer applies to the group selected at
// that time. If DeleteGroup reports false, nothing is stored or rebuilt.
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

// A group no longer in its collection opens no dialog. Otherwise the collection is stored and the
// tree rebuilt only when the dialog reports acceptance.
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
  // Runs until the name is accepted, unchanged, or given up. The break in the kNameTaken case
  // leaves only the switch, so the editor opens again with the refused name still in it.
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

// Jobs refer to a group by name, not by identifier, so the group is looked up first. Its name is
// passed only when give is set.
void CServerTree::SetJobsGroup(bool give) {
  const uint32_t node = SelectedItemData();
  nrCServerGroup g;
  if (!FindGroup(Groups(node), static_cast<uint16_t>(TreeNodeNumber(node)), g)) return;
  const std::wstring name = give && g.GetGroupName() != nullptr ? g.GetGroupName() : L"";
  ServerCommands(api_, cache_).SetJobsGroup(hooks_.selectedJobs ? hooks_.selectedJobs() : std::vector<uint32_t>{},
                                            name);
}

// The order of the tests matters: a double click on a node with children toggles it, and only one
// without children gets as far as the properties dialog.
void CServerTree::Clicked(int row, ui::RowMouse kind) {
  const TreeNode* node = NodeAt(row);
  if (node == nullptr) return;
  if (kind == ui::RowMouse::Click && HasChildren(row) && OnButton(row)) {
    Expand(row, !IsExpanded(row));
  } else if (kind == ui::RowMouse::DoubleClick && HasChildren(row)) {
    Expand(row, !IsExpanded(row));
  } else if (kind == ui::RowMouse::RightClick) {
    // The menu commands act on the selection, so the clicked row is selected first. A row that is
    // already the only selection is left alone, which saves a refill of the server list.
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
  // 0 means the menu was closed without a choice.
  if (chosen != 0) RunCommand(chosen);
}

}  // namespace monitor
