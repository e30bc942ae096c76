// CServerTree on the ui layer, as the main frame's server-group tree view: the nodes of
// BuildTreeNodes shown as an indented one-column list (the ui layer has no tree control;
// each node is followed by its children, a node's depth is its indent), the selected node's
// item data for the server list, the pop-up menu of the group commands and their dialogs.
//
// A node with children shows a button before its text, "+" collapsed and "-" expanded; a
// click on the button or a double click on such a node expands or collapses it. A fill
// expands the root only; a new group's heading is expanded; a rebuild keeps what was
// expanded. Collapsing the node that holds the selection selects that node.
//
// Groups are addressed by identifier: a new group is the one the collection appended for
// it, Cancel deletes that group by its identifier, rename and delete touch the group of the
// node's identifier. A change to a local group is saved at once; a change to a manager
// group is sent whole at once, and the frame is told to skip the group reload the
// manager's notification of it would cause.
//
// Servers dragged from the server list drop on a group's row (ui::SetRowDropTarget).
//
// Renaming opens a name editor (the list has no label editing): the same name changes
// nothing, a name another group of the collection bears asks whether to try again.
//
// User-interface thread only.
#pragma once

#include <functional>
#include <set>
#include <string>
#include <vector>

#include "monitor/frameviews.h"
#include "monitor/groupprops.h"
#include "monitor/monitordialogs.h"
#include "monitor/servercommands.h"
#include "monitor/servertree.h"
#include "platform/ui/views.h"

namespace monitor {

// Commands of the tree's pop-up menu.
enum TreeCommand : int {
  kCmdNewManagerGroup = 32802,
  kCmdNewLocalGroup = 32803,
  kCmdRenameGroup = 32805,
  kCmdDeleteGroup = 32804,
  kCmdGroupProperties = 61418,
  kCmdGiveGroupToJobs = 32822,
  kCmdTakeGroupFromJobs = 32823,
};

// What the tree asks of the frame.
struct ServerTreeHooks {
  // The plug-in collection's descriptions, in order.
  std::function<std::vector<std::wstring>()> plugins;
  std::function<std::vector<uint32_t>()> selectedJobs;
  // Every server of the monitor cache that can be read (MAC and name), in cache order.
  std::function<std::vector<GroupServer>()> servers;
  std::function<DialogContext()> dialogs;
  std::function<bool()> saveLocalGroups;
  // The frame's skip-group-reload flag.
  std::function<void()> skipGroupReload;
  // The selected node changed, or a group's members did: the server list refills (no fetch).
  std::function<void()> refreshServers;
};

class CServerTree : public ServerTreeView {
 public:
  CServerTree(nrCMonitor& cache, nrManagerApi22& api, StringLookup strings, nrCServerGroupCollection& local,
              nrCServerGroupCollection& manager, ServerTreeHooks hooks);
  ~CServerTree() override { filling_ = true; }  // no refill while the list goes
  CServerTree(const CServerTree&) = delete;
  CServerTree& operator=(const CServerTree&) = delete;

  ui::Control& Root() { return list_; }
  ui::ReportList& List() { return list_; }
  // The nodes in fill order, and the node shown in a row (null outside the rows).
  const std::vector<TreeNode>& Nodes() const { return nodes_; }
  const TreeNode* NodeAt(int row) const;

  // ServerTreeView: every node rebuilt, the root selected (the server list refills).
  void Refill() override;
  // Item data of the selected node, 0 when none.
  uint32_t SelectedItemData() const;
  // Selects the first node of that item data; false when there is none.
  bool SelectNode(uint32_t data);
  // The commands on the selected node.
  bool CommandEnabled(int id) const;
  void RunCommand(int id);
  // A click as the list reports it (row -1: none).
  void Clicked(int row, ui::RowMouse kind);
  // Servers of the server list dropped on a row: taken by a local group, or a manager group
  // while queue control is held. The servers (known to the cache, by MAC) join the group of
  // the node's identifier, each once, and the groups are stored as the group properties
  // dialog stores them. False when the row takes no drop or nothing changed.
  bool AcceptsDrop(int row) const;
  bool DropServers(int row, const std::vector<tag_GMAC>& servers);
  // Expanding and collapsing the node of a row (nothing for a node without children).
  void Expand(int row, bool on);
  bool IsExpanded(int row) const;
  bool HasChildren(int row) const;
  void ExpandAll();
  // The row of the first shown node with that text, -1 when none is shown.
  int RowOf(const std::wstring& text) const;

 private:
  // Rebuilds the nodes keeping the selected node when it still exists (else the root).
  void Rebuild();
  void ShowNodes();
  std::wstring PathOf(size_t node) const;
  // Whether the last click (clickX_, list coordinates) hit the row's button.
  bool OnButton(int row) const;
  void ExpandPath(const std::wstring& path, bool on);
  bool Select(int row);
  // Saves the local groups or sends the manager groups.
  void Store(bool manager);
  void NewGroup(bool manager);
  void DeleteSelectedGroup();
  void GroupProperties();
  void RenameSelectedGroup();
  void SetJobsGroup(bool give);
  void ContextMenu();
  nrCServerGroupCollection& Groups(uint32_t node) {
    return TreeNodeKindOf(node) == kNodeLocalGroup ? local_ : manager_;
  }

  nrCMonitor& cache_;
  nrManagerApi22& api_;
  StringLookup strings_;
  nrCServerGroupCollection& local_;
  nrCServerGroupCollection& manager_;
  ServerTreeHooks hooks_;
  // Before the list: its selection signals may still read them while it goes.
  std::vector<TreeNode> nodes_;
  std::vector<int> order_;  // row -> index in nodes_, depth first, children of collapsed nodes left out
  std::set<std::wstring> expanded_;  // the expanded nodes by their path of texts
  bool filling_ = false;
  int clickX_ = -1;
  uint32_t lastNotified_ = 0xFFFFFFFFu;
  ui::ReportList list_;
};

}  // namespace monitor
