// The server-group tree's nodes, menu and group operations on real group collections.
#include <gtest/gtest.h>

#include <cstring>
#include <cwchar>

#include "monitor/servertree.h"
#include "tests/monitor/fakecache.h"

namespace {

using monitor::TreeItemData;

using monitor_test::Strings;

// Each node here stands after its parent, and parent is an index into nodes, -1 for the root.
// Local groups come before manager groups, although the manager heading (index 2) stands before
// the local one (index 3).
TEST(ServerTree, FillOrderAndItemData) {
  nrCServerGroupCollection local, manager;
  nrCServerGroup g;
  ASSERT_TRUE(local.AddServerGroup(L"mine", g));
  // The second AddServerGroup reuses g, so the first group's identifier has to be read before that
  // call.
  const uint16_t mine = g.GetUniqueIdentifier();
  ASSERT_TRUE(manager.AddServerGroup(L"farm", g));
  const uint16_t farm = g.GetUniqueIdentifier();
  const auto nodes = monitor::BuildTreeNodes({L"Cmd", L"Render"}, local, manager, Strings);
  // Five fixed nodes, two plug-ins and one group of each kind make nine. The check must stop the
  // test, since the loop below indexes want by the node's position.
  ASSERT_EQ(nodes.size(), 9u);
  struct Want {
    int parent;
    const wchar_t* text;
    int image;
    // The low 16 bits are the kind and the high 16 the number plus one, so that number 0 differs
    // from no number: plug-in 0 gives 0x10005, plug-in 1 gives 0x20005.
    uint32_t data;
  } want[] = {
      {-1, L"s61265", 0, 1}, {0, L"s61307", 1, 2}, {0, L"s61268", 1, 0}, {0, L"s61269", 1, 0},
      {0, L"s61270", 1, 0},  {4, L"Cmd", 1, (1u << 16) | 5}, {4, L"Render", 1, (2u << 16) | 5},
      {3, L"mine", 1, (uint32_t(mine) + 1) << 16 | 4}, {2, L"farm", 1, (uint32_t(farm) + 1) << 16 | 3},
  };
  for (size_t i = 0; i < nodes.size(); ++i) {
    EXPECT_EQ(nodes[i].parent, want[i].parent) << i;
    EXPECT_EQ(nodes[i].text, want[i].text) << i;
    EXPECT_EQ(nodes[i].image, want[i].image) << i;
    EXPECT_EQ(nodes[i].data, want[i].data) << i;
  }
  EXPECT_EQ(monitor::TreeNodeNumber(nodes[7].data), mine);
}

// Queue control gates whatever touches the manager's groups: newManager equals control in each
// row, and a manager group can be renamed or take servers only with it. A local group can do both
// without it. Giving to jobs needs a manager group, control and the jobs flag together.
TEST(ServerTree, MenuAndDropTargetsFollowQueueControl) {
  const uint32_t localGroup = TreeItemData(monitor::kNodeLocalGroup, 4);
  const uint32_t managerGroup = TreeItemData(monitor::kNodeManagerGroup, 4);
  struct Case {
    uint32_t data;
    bool control, jobs;
    bool newManager, rename, give, accepts;
  } cases[] = {
      {localGroup, false, true, false, true, false, true},
      {managerGroup, false, true, false, false, false, false},
      {managerGroup, true, true, true, true, true, true},
      {managerGroup, true, false, true, true, false, true},
      {localGroup, true, true, true, true, false, true},
      {1, true, true, true, false, false, false},                         // root
      {2, true, true, true, false, false, false},                         // the job's servers
      {0, true, true, true, false, false, false},                         // a heading
      {TreeItemData(monitor::kNodePlugin, 0), true, true, true, false, false, false},
      {monitor::kNodeLocalGroup, true, true, true, false, false, false},  // kind without number
  };
  for (const Case& c : cases) {
    const auto m = monitor::TreeMenuFor(c.data, c.control, c.jobs);
    // A new local group is offered in each case, even without control or on a node that is no
    // group.
    EXPECT_TRUE(m.newLocalGroup);
    EXPECT_EQ(m.newManagerGroup, c.newManager) << std::hex << c.data;
    EXPECT_EQ(m.rename, c.rename) << std::hex << c.data;
    EXPECT_EQ(m.giveToJobs, c.give) << std::hex << c.data;
    EXPECT_EQ(monitor::AcceptsServers(c.data, c.control), c.accepts) << std::hex << c.data;
  }
}

TEST(ServerTree, NewGroupIsAddressedByItsIdentifierBesideANamesake) {
  nrCServerGroupCollection groups;
  nrCServerGroup older;
  ASSERT_TRUE(groups.AddServerGroup(L"New group", older));
  older.SetWeight(3.0f);
  tag_GMAC mac{};
  mac.b[0] = 1;
  // older works on the group inside the collection, not on a copy: this server is counted below
  // through left, which is looked up anew.
  older.AddServer(mac, L"node1");

  const uint16_t id = monitor::AddNewGroup(groups, L"New group");
  ASSERT_NE(id, 0);
  ASSERT_NE(id, older.GetUniqueIdentifier());
  nrCServerGroup fresh;
  ASSERT_TRUE(monitor::FindGroup(groups, id, fresh));
  EXPECT_EQ(fresh.Count(), 0u);
  // Both groups have the same name, so a lookup by name could reach the wrong one; setting the
  // weight of fresh must leave the 3.0 of older as it is.
  fresh.SetWeight(0.5f);
  EXPECT_FLOAT_EQ(older.GetWeight(), 3.0f);

  // Cancel removes the new group only.
  ASSERT_TRUE(groups.DeleteGroup(id));
  EXPECT_EQ(groups.Count(), 1u);
  nrCServerGroup left;
  ASSERT_TRUE(monitor::FindGroup(groups, older.GetUniqueIdentifier(), left));
  EXPECT_EQ(left.Count(), 1u);
  EXPECT_FALSE(monitor::FindGroup(groups, 0, left));
}

TEST(ServerTree, RenameByIdentifier) {
  nrCServerGroupCollection groups;
  nrCServerGroup a, b;
  ASSERT_TRUE(groups.AddServerGroup(L"same", a));
  const uint16_t first = a.GetUniqueIdentifier();
  const uint16_t second = monitor::AddNewGroup(groups, L"same");  // two groups share a name
  ASSERT_TRUE(groups.AddServerGroup(L"taken", b));

  // The group's own present name gives kUnchanged even though another group has it too, so a
  // namesake does not turn this into kNameTaken.
  EXPECT_EQ(monitor::RenameGroup(groups, second, L"same"), monitor::RenameResult::kUnchanged);
  EXPECT_EQ(monitor::RenameGroup(groups, second, L"taken"), monitor::RenameResult::kNameTaken);
  EXPECT_EQ(monitor::RenameGroup(groups, 999, L"x"), monitor::RenameResult::kMissing);
  // A name that is too long is cut, not refused: of the 200 characters 127 are kept.
  EXPECT_EQ(monitor::RenameGroup(groups, second, std::wstring(200, L'n')), monitor::RenameResult::kRenamed);
  nrCServerGroup g;
  ASSERT_TRUE(monitor::FindGroup(groups, second, g));
  EXPECT_EQ(std::wstring(g.GetGroupName()), std::wstring(127, L'n'));
  ASSERT_TRUE(monitor::FindGroup(groups, first, g));
  EXPECT_STREQ(g.GetGroupName(), L"same");
}

TEST(ServerTree, RowsByNode) {
  nrCServerGroupCollection local, manager;
  nrCServerGroup mine, farm;
  ASSERT_TRUE(local.AddServerGroup(L"mine", mine));
  ASSERT_TRUE(manager.AddServerGroup(L"farm", farm));
  tag_nrServer record{};
  record.Handle.b[0] = 2;
  record.Handle.b[5] = 1;
  nrCServer server(record, nullptr);
  FARMCORE_DESCRIPTOR cmd;
  cmd.Version = 1;
  std::wcscpy(cmd.Name, L"CmdJob");
  server.AddPlugin(cmd);
  FARMCORE_DESCRIPTOR other;
  std::wcscpy(other.Name, L"Other");
  mine.AddServer(record.Handle, L"same name");  // a namesake in the manager group does not count
  tag_GMAC twin = record.Handle;
  twin.b[5] = 2;
  farm.AddServer(twin, L"same name");
  tagQstJobServer active{};
  active.SrvActive = true;
  tagQstJobServer inactive{};

  const uint32_t mineNode = TreeItemData(monitor::kNodeLocalGroup, mine.GetUniqueIdentifier());
  const uint32_t farmNode = TreeItemData(monitor::kNodeManagerGroup, farm.GetUniqueIdentifier());
  const uint32_t plugNode = TreeItemData(monitor::kNodePlugin, 0);
  // Node 2 goes by entry, which must be present and active; a plug-in node goes by plugin, which
  // must match one the server has; a group node looks for the server's MAC in that group, and a
  // group that does not exist shows no row.
  struct Case {
    uint32_t node;
    const tagQstJobServer* entry;
    const FARMCORE_DESCRIPTOR* plugin;
    bool shown;
  } cases[] = {
      {1, nullptr, nullptr, true},        {0, nullptr, nullptr, true},
      {2, nullptr, nullptr, false},       {2, &inactive, nullptr, false},
      {2, &active, nullptr, true},        {plugNode, nullptr, &cmd, true},
      {plugNode, nullptr, &other, false}, {plugNode, nullptr, nullptr, false},
      {mineNode, nullptr, nullptr, true}, {farmNode, nullptr, nullptr, false},
      {TreeItemData(monitor::kNodeLocalGroup, 999), nullptr, nullptr, false},
  };
  for (const Case& c : cases)
    EXPECT_EQ(monitor::ServerRowShown(c.node, server, c.entry, c.plugin, local, manager), c.shown) << std::hex << c.node;
}

}  // namespace

namespace {

TEST(ServerTree, DragDataIsTheMacsInRowOrder) {
  tag_GMAC a{{0x00, 0x1a, 0x2b, 0x3c, 0x4d, 0x5e, 0, 0}}, b{{0xff, 1, 2, 3, 4, 5, 6, 7}};
  const std::string data = monitor::ServerDragData({a, b});
  // The length must be given: the data starts with a zero byte, and without the 16 the string
  // would end there and be empty.
  const std::string expected("\x00\x1a\x2b\x3c\x4d\x5e\x00\x00\xff\x01\x02\x03\x04\x05\x06\x07", 16);
  EXPECT_EQ(data, expected);
  const std::vector<tag_GMAC> back = monitor::ServerDragMacs(data);
  ASSERT_EQ(back.size(), 2u);
  EXPECT_EQ(std::memcmp(back[1].b, b.b, 8), 0);
  // 15 bytes hold one whole MAC and 7 bytes more; the result is empty rather than that one MAC.
  EXPECT_TRUE(monitor::ServerDragMacs(data.substr(0, 15)).empty());  // not whole MACs
  EXPECT_TRUE(monitor::ServerDragMacs("").empty());
}

}  // namespace
