// The server-group tree's nodes, the commands each offers and the group operations.
#include "monitor/servertree.h"

namespace monitor {

namespace {

// Appends one node per group of the collection under parent.
void AddGroups(std::vector<TreeNode>& nodes, int parent, const nrCServerGroupCollection& groups, uint16_t kind) {
  unsigned count = 0;
  // The array belongs to this function until ReleaseServerGroups, so names are copied into the
  // nodes before that call.
  nrCServerGroup* all = groups.GetServerGroups(count);
  for (unsigned i = 0; i < count; ++i) {
    const wchar_t* name = all[i].GetGroupName();
    // The item data carries the group's unique identifier, not its position, so FindGroup can look
    // it up later.
    nodes.push_back({parent, name != nullptr ? name : L"", 1, TreeItemData(kind, all[i].GetUniqueIdentifier())});
  }
  nrCServerGroupCollection::ReleaseServerGroups(all);
}

}  // namespace

std::string ServerDragData(const std::vector<tag_GMAC>& servers) {
  std::string data;
  // The MACs are joined with no separator, and the explicit length keeps zero bytes in the data.
  for (const tag_GMAC& mac : servers) data.append(reinterpret_cast<const char*>(mac.b), sizeof mac.b);
  return data;
}

std::vector<tag_GMAC> ServerDragMacs(const std::string& data) {
  std::vector<tag_GMAC> out;
  // A length that is not a whole number of MACs rejects everything rather than returning the
  // leading ones. Empty data also gives an empty list.
  if (data.size() % sizeof(tag_GMAC::b) != 0) return out;
  for (size_t at = 0; at < data.size(); at += sizeof(tag_GMAC::b)) {
    tag_GMAC mac{};
    for (size_t i = 0; i < sizeof mac.b; ++i) mac.b[i] = static_cast<uint8_t>(data[at + i]);
    out.push_back(mac);
  }
  return out;
}

bool AcceptsServers(uint32_t data, bool queueControl) {
  if (!IsGroupNode(data)) return false;
  // Local groups take servers without queue control; manager groups need it.
  return TreeNodeKindOf(data) == kNodeLocalGroup || queueControl;
}

std::vector<TreeNode> BuildTreeNodes(const std::vector<std::wstring>& plugins,
                                     const nrCServerGroupCollection& local,
                                     const nrCServerGroupCollection& manager, const StringLookup& strings) {
  std::vector<TreeNode> nodes;
  // Parents are given as positions in this vector, so the five fixed nodes must keep their order:
  // the manager groups, local groups and plug-ins headings sit at 2, 3 and 4, where the
  // kTree...Index constants must point.
  nodes.push_back({-1, strings(kStrTreeAll), 0, kNodeRoot});
  nodes.push_back({0, strings(kStrTreeJobServers), 1, kNodeJobServers});
  nodes.push_back({0, strings(kStrTreeManagerGroups), 1, kNodeHeading});
  nodes.push_back({0, strings(kStrTreeLocalGroups), 1, kNodeHeading});
  nodes.push_back({0, strings(kStrTreePlugins), 1, kNodeHeading});
  for (size_t i = 0; i < plugins.size(); ++i)
    nodes.push_back({kTreePluginsIndex, plugins[i], 1, TreeItemData(kNodePlugin, static_cast<int>(i))});
  AddGroups(nodes, kTreeLocalGroupsIndex, local, kNodeLocalGroup);
  AddGroups(nodes, kTreeManagerGroupsIndex, manager, kNodeManagerGroup);
  return nodes;
}

TreeMenu TreeMenuFor(uint32_t data, bool queueControl, bool jobsSelected) {
  TreeMenu m;
  m.newManagerGroup = queueControl;
  // Renaming follows the same rule as dropping servers on the node, so changing AcceptsServers
  // changes both.
  m.rename = AcceptsServers(data, queueControl);
  m.giveToJobs = queueControl && IsGroupNode(data) && TreeNodeKindOf(data) == kNodeManagerGroup && jobsSelected;
  return m;
}

bool ServerRowShown(uint32_t node, nrCServer& server, const tagQstJobServer* selectedJobEntry,
                    const FARMCORE_DESCRIPTOR* plugin, const nrCServerGroupCollection& local,
                    const nrCServerGroupCollection& manager) {
  // This node is matched as a whole value before the data is split into kind and number. Without a
  // job entry it shows no servers.
  if (node == kNodeJobServers) return selectedJobEntry != nullptr && selectedJobEntry->SrvActive;
  const int number = TreeNodeNumber(node);
  switch (TreeNodeKindOf(node)) {
    case kNodePlugin:
      // Name and version must both match; a null plugin hides every row.
      return plugin != nullptr && server.FindPlugin(plugin->Name, static_cast<uint32_t>(plugin->Version)) >= 0;
    case kNodeLocalGroup:
    case kNodeManagerGroup: {
      // Tested before the cast below, which would turn -1 into 65535. A group node without a
      // number does not filter.
      if (number < 0) return true;
      nrCServerGroup g;
      const auto& groups = TreeNodeKindOf(node) == kNodeLocalGroup ? local : manager;
      // If the group no longer exists, the node shows no rows instead of all of them.
      return FindGroup(groups, static_cast<uint16_t>(number), g) && g.HasServer(server.Handle());
    }
    default:
      return true;
  }
}

uint16_t AddNewGroup(nrCServerGroupCollection& groups, const wchar_t* name) {
  nrCServerGroup first;
  // 0 is the failure result, in line with FindGroup, which never looks up id 0.
  if (!groups.AddServerGroup(name, first)) return 0;
  // The collection appends: the new group is the last one, even when an older group bears
  // the same name (the handle it attached may be that older group).
  unsigned count = 0;
  nrCServerGroup* all = groups.GetServerGroups(count);
  const uint16_t id = count > 0 ? all[count - 1].GetUniqueIdentifier() : 0;
  nrCServerGroupCollection::ReleaseServerGroups(all);
  return id;
}

bool FindGroup(const nrCServerGroupCollection& groups, uint16_t id, nrCServerGroup& g) {
  return id != 0 && groups.GetServerGroup(id, g);
}

RenameResult RenameGroup(nrCServerGroupCollection& groups, uint16_t id, const std::wstring& newName) {
  nrCServerGroup g;
  if (!FindGroup(groups, id, g)) return RenameResult::kMissing;
  // Cut first, so the checks below see the name as it would be set: names differing only past
  // kGroupNameMax count as the same.
  const std::wstring name = newName.substr(0, kGroupNameMax);
  // Must come before the check for a taken name, which would find this group's own name and report
  // kNameTaken.
  if (name == g.GetGroupName()) return RenameResult::kUnchanged;
  if (groups.HasServerGroup(name.c_str())) return RenameResult::kNameTaken;
  g.SetGroupName(name.c_str());
  return RenameResult::kRenamed;
}

}  // namespace monitor
