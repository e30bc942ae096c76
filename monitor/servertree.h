// The server-group tree's rules without its window: the nodes and their item data, which
// commands a node offers, which nodes take dropped servers, and the group operations
// (new group, cancel, rename, delete) on a group collection.
//
// Item data: the low 16 bits are the node kind (1 root, 2 servers of the selected job,
// 3 manager group, 4 local group, 5 plug-in, 0 a heading), the high 16 bits a number plus
// one (0 = none). Groups are addressed by their identifier only: a new group is the one the
// collection appended, whatever other group bears the same name, and cancelling or
// renaming touches that group alone.
//
// User-interface thread only.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "datamodel/jobs/jobrecord.h"
#include "datamodel/servers/server.h"
#include "datamodel/servers/servergroups.h"
#include "monitor/listcolumns.h"

namespace monitor {

enum TreeNodeKind : uint16_t {
  kNodeHeading = 0,
  kNodeRoot = 1,
  kNodeJobServers = 2,
  kNodeManagerGroup = 3,
  kNodeLocalGroup = 4,
  kNodePlugin = 5,
};

// Node texts and the group dialogs' default names and messages.
constexpr int kStrTreeAll = 61265;
constexpr int kStrTreeJobServers = 61307;
constexpr int kStrTreeManagerGroups = 61268;
constexpr int kStrTreeLocalGroups = 61269;
constexpr int kStrTreePlugins = 61270;
constexpr int kStrNewLocalGroup = 61329;
constexpr int kStrNewManagerGroup = 61330;
constexpr int kStrGroupNameTaken = 61338;
constexpr int kStrDeleteGroupQuestion = 61340;
constexpr size_t kGroupNameMax = 127;

constexpr uint32_t TreeItemData(uint16_t kind, int number) {
  return (static_cast<uint32_t>(number + 1) << 16) | kind;
}
constexpr uint16_t TreeNodeKindOf(uint32_t data) { return static_cast<uint16_t>(data & 0xFFFFu); }
// The node's number, -1 when it has none.
constexpr int TreeNodeNumber(uint32_t data) { return static_cast<int>(data >> 16) - 1; }
constexpr bool IsGroupNode(uint32_t data) {
  return (TreeNodeKindOf(data) == kNodeManagerGroup || TreeNodeKindOf(data) == kNodeLocalGroup) &&
         TreeNodeNumber(data) >= 0;
}
// A local group, or a manager group while queue control is held.
bool AcceptsServers(uint32_t data, bool queueControl);

// One node of the filled tree; parent is the index of its parent node, -1 for the root.
struct TreeNode {
  int parent = -1;
  std::wstring text;
  int image = 1;
  uint32_t data = 0;
};
// The tree in fill order: root, its four children, the plug-ins, the local groups, the
// manager groups.
std::vector<TreeNode> BuildTreeNodes(const std::vector<std::wstring>& plugins,
                                     const nrCServerGroupCollection& local,
                                     const nrCServerGroupCollection& manager, const StringLookup& strings);
// Indexes of the heading nodes in BuildTreeNodes' result.
constexpr int kTreeJobServersIndex = 1;
constexpr int kTreeManagerGroupsIndex = 2;
constexpr int kTreeLocalGroupsIndex = 3;
constexpr int kTreePluginsIndex = 4;

// The commands of the tree's pop-up menu on a node.
struct TreeMenu {
  bool newManagerGroup = false;
  bool newLocalGroup = true;
  bool rename = false;      // also delete and properties
  bool giveToJobs = false;  // also take away
};
TreeMenu TreeMenuFor(uint32_t data, bool queueControl, bool jobsSelected);

// Appends a group of that name and returns its identifier (0 when it could not be added).
uint16_t AddNewGroup(nrCServerGroupCollection& groups, const wchar_t* name);
// Attaches g to the group of that identifier.
bool FindGroup(const nrCServerGroupCollection& groups, uint16_t id, nrCServerGroup& g);

// Whether a server gets a row under the tree node of that item data: the selected job's
// node shows the servers active on it (selectedJobEntry: the single selected job's entry
// for the server, null when none); a plug-in node (plugin: that node's plug-in, null when
// unknown) the servers listing it; a group node the members of the group of its
// identifier, by MAC; any other node every server.
bool ServerRowShown(uint32_t node, nrCServer& server, const tagQstJobServer* selectedJobEntry,
                    const FARMCORE_DESCRIPTOR* plugin, const nrCServerGroupCollection& local,
                    const nrCServerGroupCollection& manager);

// Servers dragged from the server list onto the tree: the drag's data type, and its data,
// the servers' MACs of 8 bytes each in row order.
constexpr const char* kServerDragFormat = "application/x-queuemonitor-servers";
std::string ServerDragData(const std::vector<tag_GMAC>& servers);
// The MACs of drag data; empty when its size is not a whole number of MACs.
std::vector<tag_GMAC> ServerDragMacs(const std::string& data);

enum class RenameResult { kUnchanged, kNameTaken, kRenamed, kMissing };
// The end of a label edit on the group of that identifier (the new name cut to 127
// characters): the same name changes nothing; a name another group bears is refused.
RenameResult RenameGroup(nrCServerGroupCollection& groups, uint16_t id, const std::wstring& newName);

}  // namespace monitor
