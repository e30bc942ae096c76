// The server views' windows on Qt's offscreen platform over a fake cache and a recording
// manager interface, driven through their dialogs: the group properties dialog decides
// membership by MAC among servers of one name and keeps a local group's settings; the tree
// makes, cancels and renames groups by identifier (an older group bearing the default name
// is never touched), saving local groups and sending manager groups; the server list's
// schedule command gives each server the edited hours and keeps its own priorities, and
// removing servers from a local group saves it and refills the rows; servers dragged from
// the list onto a group's row join it by MAC and are stored as the group dialog stores them.
#include <gtest/gtest.h>

#include <filesystem>

#include <algorithm>
#include <cstdlib>
#include <map>
#include <memory>

#include "monitor/serverdialogs.h"
#include "monitor/serverlistview.h"
#include "monitor/servertreeview.h"
#include "monitor/weekscheduledlg.h"
#include "platform/ui/views.h"
#include "tests/monitor/fakeclient.h"
#include "tests/monitor/fakeservers.h"
#include "tests/platform/ui/offscreenapp.h"

namespace {

using namespace monitor;
using monitor_test::Mac;
using monitor_test::ServerApi;

using ui_test::TheApp;

std::wstring WindowStrings(int id) {
  switch (id) {
    case kStrNewLocalGroup: return L"New local group";
    case kStrNewManagerGroup: return L"New manager group";
    case kStrTreeManagerGroups: return L"Manager groups";
    case kStrTreeLocalGroups: return L"Local groups";
    default: return L"s" + std::to_wstring(id);
  }
}

// A dialog context whose dialogs are driven by the test's current driver.
struct Driven {
  std::function<void(ui::Dialog&)> driver;
  std::map<int, ui::ReportList*> lists;
  DialogContext Context() {
    return DialogContext{TheApp(), nullptr, WindowStrings, [this](ui::Dialog& d) {
                           auto run = std::move(driver);
                           driver = nullptr;
                           if (run) run(d);
                           else d.Press(ui::kIdCancel);
                         },
                         [this](int id, ui::ReportList& list) { lists[id] = &list; }};
  }
};

std::vector<std::wstring> Column(ui::ReportList& list) {
  std::vector<std::wstring> out;
  for (int r = 0; r < list.RowCount(); ++r) out.push_back(list.Cell(r, 0));
  return out;
}

TEST(GroupPropertiesWindow, MembershipByMacAndALocalGroupKeepsItsSettings) {
  TheApp();
  nrCServerGroupCollection groups;
  const uint16_t id = AddNewGroup(groups, L"render");
  nrCServerGroup g;
  ASSERT_TRUE(groups.GetServerGroup(id, g));
  g.AddServer(Mac(1), L"node");
  g.SetWeight(1.5f);
  const std::vector<GroupServer> servers = {{Mac(1), L"node"}, {Mac(2), L"node"}, {Mac(3), L"node10"}};

  Driven c;
  std::vector<std::wstring> members, available;
  std::wstring weight;
  c.driver = [&](ui::Dialog& d) {
    members = Column(*c.lists[kIdGroupMembers]);
    available = Column(*c.lists[kIdGroupAvailable]);
    weight = d.Text(kIdGroupWeight);
    c.lists[kIdGroupAvailable]->SelectRow(0, true);  // the second "node"
    d.Press(kIdGroupAdd);
    d.Press(ui::kIdOk);
  };
  ASSERT_TRUE(RunGroupProperties(c.Context(), groups, id, false, true, servers));
  EXPECT_EQ(members, (std::vector<std::wstring>{L"node"}));
  EXPECT_EQ(available, (std::vector<std::wstring>{L"node", L"node10"}));
  EXPECT_EQ(weight, L"1.50");
  EXPECT_TRUE(g.HasServer(Mac(1)));
  EXPECT_TRUE(g.HasServer(Mac(2)));
  EXPECT_FALSE(g.HasServer(Mac(3)));
  EXPECT_EQ(g.GetWeight(), 1.5f);  // shown and read back unchanged

  // A local group: flags and weight cannot be changed; Cancel writes nothing.
  bool weightEnabled = true, suspendEnabled = true;
  c.driver = [&](ui::Dialog& d) {
    weightEnabled = d.IsEnabled(kIdGroupWeight);
    suspendEnabled = d.IsEnabled(kIdGroupSuspend);
    d.SetText(kIdGroupName, L"other");
    d.Press(ui::kIdCancel);
  };
  EXPECT_FALSE(RunGroupProperties(c.Context(), groups, id, false, false, servers));
  EXPECT_FALSE(weightEnabled);
  EXPECT_FALSE(suspendEnabled);
  EXPECT_STREQ(g.GetGroupName(), L"render");
}

class ServerTreeWindow : public ::testing::Test {
 protected:
  void SetUp() override {
    TheApp();
    cache.AddServer(1, L"node");
    cache.AddServer(2, L"node");
    // An older local group that bears the new group's default name.
    older = AddNewGroup(local, L"New local group");
    nrCServerGroup g;
    ASSERT_TRUE(local.GetServerGroup(older, g));
    g.AddServer(Mac(1), L"node");
    ServerTreeHooks hooks;
    hooks.selectedJobs = [] { return std::vector<uint32_t>{}; };
    hooks.servers = [] { return std::vector<GroupServer>{{Mac(1), L"node"}, {Mac(2), L"node"}}; };
    hooks.dialogs = [this] { return driven.Context(); };
    hooks.saveLocalGroups = [this] { ++saves; return true; };
    hooks.skipGroupReload = [this] { ++skips; };
    hooks.refreshServers = [this] { ++refreshes; };
    tree = std::make_unique<CServerTree>(cache, api, WindowStrings, local, manager, hooks);
    tree->Refill();
    tree->ExpandAll();
  }
  uint16_t NodeGroup(const wchar_t* heading, int below) {
    const int row = tree->RowOf(heading);
    if (row < 0) return 0;
    const TreeNode* node = tree->NodeAt(row + below);
    return node != nullptr && IsGroupNode(node->data) ? static_cast<uint16_t>(TreeNodeNumber(node->data)) : 0;
  }

  monitor_test::ServerCache cache;
  ServerApi api;
  nrCServerGroupCollection local, manager;
  uint16_t older = 0;
  Driven driven;
  int saves = 0, skips = 0, refreshes = 0;
  std::unique_ptr<CServerTree> tree;
};

TEST_F(ServerTreeWindow, NodesExpandAndCollapse) {
  // A fill opens the root alone: its headings show, the groups under them do not.
  tree->Refill();
  const int root = 0;
  EXPECT_TRUE(tree->IsExpanded(root));
  const int heading = tree->RowOf(L"Local groups");
  ASSERT_GT(heading, root);
  EXPECT_TRUE(tree->HasChildren(heading));
  EXPECT_FALSE(tree->IsExpanded(heading));
  EXPECT_EQ(tree->RowOf(L"New local group"), -1);
  EXPECT_EQ(Column(tree->List())[static_cast<size_t>(heading)], L"    + Local groups");
  const int jobServers = tree->RowOf(L"s61307");
  ASSERT_GT(jobServers, root);
  EXPECT_FALSE(tree->HasChildren(jobServers));

  // Expanding shows the group with its button changed; collapsing with the group selected
  // hides it and selects the heading.
  tree->Expand(heading, true);
  EXPECT_EQ(Column(tree->List())[static_cast<size_t>(heading)], L"    - Local groups");
  const int group = tree->RowOf(L"New local group");
  ASSERT_EQ(group, heading + 1);
  ASSERT_TRUE(tree->SelectNode(tree->NodeAt(group)->data));
  tree->Expand(heading, false);
  EXPECT_EQ(tree->RowOf(L"New local group"), -1);
  EXPECT_EQ(tree->List().SelectedRows(), std::vector<int>{heading});

  // Selecting a node by its data opens the nodes above it; a rebuild keeps what is open.
  ASSERT_TRUE(tree->SelectNode(TreeItemData(kNodeLocalGroup, older)));
  EXPECT_TRUE(tree->IsExpanded(heading));
  driven.driver = [](ui::Dialog& d) {
    d.SetText(kIdGroupName, L"third");
    d.Press(ui::kIdOk);
  };
  tree->RunCommand(kCmdNewLocalGroup);
  EXPECT_GE(tree->RowOf(L"third"), 0);
  EXPECT_GE(tree->RowOf(L"New local group"), 0);

  // The whole tree collapses with the root.
  tree->Expand(root, false);
  EXPECT_EQ(tree->List().RowCount(), 1);
}

TEST_F(ServerTreeWindow, NewGroupsAreKeptApartFromOlderGroupsOfTheDefaultName) {
  EXPECT_EQ(tree->SelectedItemData(), static_cast<uint32_t>(kNodeRoot));
  EXPECT_EQ(NodeGroup(L"Local groups", 1), older);

  // Cancel: the new group goes, the older one of that name stays with its member.
  driven.driver = [](ui::Dialog& d) { d.Press(ui::kIdCancel); };
  tree->RunCommand(kCmdNewLocalGroup);
  ASSERT_EQ(local.Count(), 1u);
  nrCServerGroup g;
  ASSERT_TRUE(local.GetServerGroup(older, g));
  EXPECT_TRUE(g.HasServer(Mac(1)));
  EXPECT_EQ(saves, 1);

  // OK under the default name's place: a second group, the older one untouched.
  driven.driver = [&](ui::Dialog& d) {
    d.SetText(kIdGroupName, L"pair");
    for (int r = 0; r < 2; ++r) driven.lists[kIdGroupAvailable]->SelectRow(r, true);
    d.Press(kIdGroupAdd);
    d.Press(ui::kIdOk);
  };
  tree->RunCommand(kCmdNewLocalGroup);
  ASSERT_EQ(local.Count(), 2u);
  ASSERT_TRUE(local.GetServerGroup(L"pair", g));
  EXPECT_TRUE(g.HasServer(Mac(1)) && g.HasServer(Mac(2)));
  ASSERT_TRUE(local.GetServerGroup(older, g));
  EXPECT_STREQ(g.GetGroupName(), L"New local group");
  EXPECT_FALSE(g.HasServer(Mac(2)));
  EXPECT_EQ(saves, 2);
  EXPECT_EQ(Column(tree->List())[5], L"          pair");  // under its heading, after the older one

  // A manager group: sent whole, the reload its notification causes is skipped.
  EXPECT_TRUE(tree->CommandEnabled(kCmdNewManagerGroup));
  driven.driver = [&](ui::Dialog& d) {
    d.SetText(kIdGroupName, L"render");
    d.Press(ui::kIdOk);
  };
  api.calls.clear();
  tree->RunCommand(kCmdNewManagerGroup);
  EXPECT_EQ(api.calls, (std::vector<std::string>{"groups 1"}));
  EXPECT_EQ(skips, 1);
  EXPECT_NE(NodeGroup(L"Manager groups", 1), 0);
  api.control = false;
  EXPECT_FALSE(tree->CommandEnabled(kCmdNewManagerGroup));
  EXPECT_TRUE(tree->CommandEnabled(kCmdNewLocalGroup));
}

TEST_F(ServerTreeWindow, RenameFindsTheGroupByIdentifier) {
  const uint16_t second = AddNewGroup(local, L"New local group");  // same name, another group
  tree->Refill();
  ASSERT_TRUE(tree->SelectNode(TreeItemData(kNodeLocalGroup, second)));
  ASSERT_TRUE(tree->CommandEnabled(kCmdRenameGroup));

  // The same name: nothing saved.
  driven.driver = [](ui::Dialog& d) { d.Press(ui::kIdOk); };
  tree->RunCommand(kCmdRenameGroup);
  EXPECT_EQ(saves, 0);

  driven.driver = [](ui::Dialog& d) {
    d.SetText(kIdRenameField, L"renamed");
    d.Press(ui::kIdOk);
  };
  tree->RunCommand(kCmdRenameGroup);
  EXPECT_EQ(saves, 1);
  nrCServerGroup g;
  ASSERT_TRUE(local.GetServerGroup(second, g));
  EXPECT_STREQ(g.GetGroupName(), L"renamed");
  ASSERT_TRUE(local.GetServerGroup(older, g));
  EXPECT_STREQ(g.GetGroupName(), L"New local group");
  EXPECT_EQ(tree->SelectedItemData(), TreeItemData(kNodeLocalGroup, second));  // still selected
}

TEST_F(ServerTreeWindow, ServersDraggedFromTheListJoinAGroupAsTheDialogWouldStoreIt) {
  const uint16_t manGroup = AddNewGroup(manager, L"farm");
  tree->Refill();
  tree->ExpandAll();
  ServerListHooks hooks;
  hooks.sources.treeNode = [] { return static_cast<uint32_t>(kNodeRoot); };
  hooks.sources.localGroups = &local;
  hooks.sources.managerGroups = &manager;
  hooks.dialogs = [this] { return driven.Context(); };
  ui::Frame frame(TheApp());
  int sortColumn = -1, sortAscending = -1;
  CServerList list(frame, cache, api, WindowStrings, sortColumn, sortAscending, hooks);
  list.SetupColumns(nullptr, nullptr);
  list.Rebuild(true);
  ASSERT_EQ(list.Model().RowCount(), 2);
  for (int r = 0; r < 2; ++r) list.Pane().List().SelectRow(r, true);
  auto rowOf = [&](uint32_t data) {
    for (int r = 0; r < tree->List().RowCount(); ++r)
      if (tree->NodeAt(r) != nullptr && tree->NodeAt(r)->data == data) return r;
    return -1;
  };
  const int localRow = rowOf(TreeItemData(kNodeLocalGroup, older));
  const int managerRow = rowOf(TreeItemData(kNodeManagerGroup, manGroup));
  ASSERT_GE(localRow, 0);
  ASSERT_GE(managerRow, 0);

  // Neither the root nor a heading takes servers.
  EXPECT_FALSE(ui::DropSelectedRows(list.Pane().List(), tree->List(), 0));
  EXPECT_FALSE(ui::DropSelectedRows(list.Pane().List(), tree->List(), rowOf(kNodeLocalGroup)));

  // The local group (holding the first server already) takes the second once; saved.
  ASSERT_TRUE(ui::DropSelectedRows(list.Pane().List(), tree->List(), localRow));
  nrCServerGroup g;
  ASSERT_TRUE(local.GetServerGroup(older, g));
  EXPECT_TRUE(g.HasServer(Mac(1)) && g.HasServer(Mac(2)));
  EXPECT_EQ(g.Count(), 2u);
  EXPECT_EQ(saves, 1);
  EXPECT_GE(refreshes, 1);
  EXPECT_EQ(tree->SelectedItemData(), TreeItemData(kNodeLocalGroup, older));  // the target is selected

  // A manager group only while queue control is held; then sent whole.
  api.control = false;
  EXPECT_FALSE(ui::DropSelectedRows(list.Pane().List(), tree->List(), managerRow));
  api.control = true;
  api.calls.clear();
  ASSERT_TRUE(ui::DropSelectedRows(list.Pane().List(), tree->List(), managerRow));
  EXPECT_EQ(api.calls, (std::vector<std::string>{"groups 1"}));
  EXPECT_EQ(skips, 1);
  EXPECT_EQ(tree->SelectedItemData(), TreeItemData(kNodeManagerGroup, manGroup));
  ASSERT_TRUE(manager.GetServerGroup(manGroup, g));
  EXPECT_TRUE(g.HasServer(Mac(1)) && g.HasServer(Mac(2)));
}

// The tab strip under the caption: all servers, then one tab per plug-in the servers
// reported, with the tree's plug-in item data; a chosen tab refills the list, whose rows
// follow the tree alone, and stays chosen across a reload.
TEST(ServerListWindow, TabsForAllServersAndEachPlugin) {
  TheApp();
  monitor_test::ServerCache cache;
  cache.AddServer(1, L"alpha");
  cache.AddServer(2, L"bravo");
  ServerApi api;
  nrCServerGroupCollection local, manager;
  std::vector<std::wstring> plugins;
  ServerListHooks hooks;
  hooks.sources.treeNode = [] { return static_cast<uint32_t>(kNodeRoot); };
  hooks.sources.localGroups = &local;
  hooks.sources.managerGroups = &manager;
  hooks.pluginNames = [&plugins] { return plugins; };
  ui::Frame frame(TheApp());
  int sortColumn = -1, sortAscending = -1;
  CServerList list(frame, cache, api, WindowStrings, sortColumn, sortAscending, hooks);
  list.SetupColumns(nullptr, nullptr);
  EXPECT_EQ(list.Tabs().Count(), 1);  // before any server reported a plug-in
  plugins = {L"Command Line Tool", L"Other"};
  list.Rebuild(true);
  ASSERT_EQ(list.Tabs().Count(), 3);
  EXPECT_EQ(list.TabData(), (std::vector<uint32_t>{0u, 65536u + 5u, 2u * 65536u + 5u}));
  list.Tabs().SetCurrent(2);
  EXPECT_EQ(list.Model().RowCount(), 2);
  list.Rebuild(true);
  EXPECT_EQ(list.Tabs().Current(), 2);
  plugins = {L"Other"};
  list.Rebuild(true);
  EXPECT_EQ(list.Tabs().Count(), 2);
  EXPECT_EQ(list.Tabs().Current(), 0);  // the chosen plug-in's tab is gone
}

// The server properties list holds each title (the plug-ins' labels too) and each value
// whole, and the window is as wide as the list.
TEST(ServerPropertiesWindow, TitlesAndValuesFitTheirColumns) {
  TheApp();
  monitor_test::ServerCache cache;
  cache.AddServer(1, L"render-node-with-a-rather-long-computer-name-in-the-farm.example").plugins = {
      L"Command Line Tool with a long plug-in name for the label"};
  nrCServer server(nullptr);
  ASSERT_TRUE(cache.GetServer(0, server));
  Driven driven;
  int widths[2] = {0, 0};
  std::vector<std::pair<int, int>> needed;
  driven.driver = [&](ui::Dialog& d) {
    ui::ReportList& list = *driven.lists[kIdServerPropertyList];
    for (int c = 0; c < 2; ++c) widths[c] = list.ColumnWidth(c);
    for (int r = 0; r < list.RowCount(); ++r) {
      for (int c = 0; c < 2; ++c) needed.emplace_back(c, list.TextWidth(list.Cell(r, c)));
    }
    std::filesystem::create_directories(SCREENSHOT_DIR);
    d.Grab(std::string(SCREENSHOT_DIR) + "/monitor-serverprops.png");
    d.Press(ui::kIdOk);
  };
  RunServerProperties(driven.Context(), server, nullptr);
  ASSERT_FALSE(needed.empty());
  for (const auto& [column, width] : needed) EXPECT_GE(widths[column], width + 6) << column;
}

// The job archive's list shows each archived job's name, user and times whole.
TEST(JobArchiveWindow, EachColumnHoldsItsTexts) {
  TheApp();
  fakeclient::FakeApi api;
  api.connected = true;
  tag_QstArchJobList job{};
  job.Handle = 7;
  fakeclient::Copy(job.UnicodeName, L"qui_job_one_lighting_pass_final");
  fakeclient::Copy(job.User, L"anna");
  fakeclient::Copy(job.PlugName, L"Command Line Tool");
  job.Submission = tag_GTIME{2026, 12, 2, 15, 23, 59, 59, 0};
  api.archive.push_back(job);
  Driven driven;
  std::vector<std::pair<int, int>> short_;
  driven.driver = [&](ui::Dialog& d) {
    ui::ReportList& list = *driven.lists[1003];  // the archive dialog's list
    for (int c = 0; c < list.ColumnCount(); ++c) {
      const int needed = std::max(list.TextWidth(list.Cell(0, c)) + 6, list.HeaderTextWidth(list.ColumnText(c)) + 30);
      if (list.ColumnWidth(c) < needed) short_.emplace_back(c, list.ColumnWidth(c));
    }
    d.Grab(std::string(SCREENSHOT_DIR) + "/monitor-archive.png");
    d.Press(ui::kIdCancel);
  };
  ArchiveSortState sort;
  ASSERT_TRUE(RunJobArchive(driven.Context(), &api, sort));
  EXPECT_TRUE(short_.empty()) << (short_.empty() ? -1 : short_.front().first);
}

TEST(ServerListWindow, ScheduleKeepsEachServersPrioritiesAndRemoveFromGroupSaves) {
  TheApp();
  monitor_test::ServerCache cache;
  cache.AddServer(1, L"alpha").record.Schedule.AttPriority = 11;
  cache.AddServer(2, L"bravo").record.Schedule.AttPriority = 22;
  ServerApi api;
  nrCServerGroupCollection local, manager;
  const uint16_t id = AddNewGroup(local, L"pair");
  nrCServerGroup g;
  ASSERT_TRUE(local.GetServerGroup(id, g));
  g.AddServer(Mac(1), L"alpha");
  g.AddServer(Mac(2), L"bravo");
  uint32_t node = kNodeRoot;
  int saves = 0;
  Driven driven;
  ServerListHooks hooks;
  hooks.sources.treeNode = [&] { return node; };
  hooks.sources.localGroups = &local;
  hooks.sources.managerGroups = &manager;
  hooks.dialogs = [&] { return driven.Context(); };
  hooks.saveLocalGroups = [&] { ++saves; return true; };
  ui::Frame frame(TheApp());
  int sortColumn = -1, sortAscending = -1;
  CServerList list(frame, cache, api, WindowStrings, sortColumn, sortAscending, hooks);
  list.SetupColumns(nullptr, nullptr);
  list.Rebuild(true);
  ASSERT_EQ(list.Model().RowCount(), 2);
  EXPECT_FALSE(list.CommandEnabled(kCmdServerSchedule));  // no row selected
  list.Pane().List().SelectRow(0, true);
  list.Pane().List().SelectRow(1, true);
  ASSERT_TRUE(list.CommandEnabled(kCmdServerSchedule));
  EXPECT_FALSE(list.CommandEnabled(kCmdServerProperties));  // two rows
  EXPECT_FALSE(list.CommandEnabled(kCmdDeleteServers));     // not absent

  driven.driver = [](ui::Dialog& d) {
    d.Press(kIdScheduleAll);
    d.Press(kIdScheduleOff);
    d.Press(ui::kIdOk);
  };
  list.RunCommand(kCmdServerSchedule);
  ASSERT_EQ(api.schedules.size(), 2u);
  for (const tag_QstSrvSchedule& s : api.schedules)
    for (uint32_t day : s.Days) EXPECT_EQ(day, 0u);
  EXPECT_EQ(api.schedules[0].AttPriority, 11);
  EXPECT_EQ(api.schedules[1].AttPriority, 22);
  EXPECT_EQ(api.holds, 0);

  // Remove the first server from the local group the tree shows.
  node = TreeItemData(kNodeLocalGroup, id);
  list.Rebuild(false);
  ASSERT_EQ(list.Model().RowCount(), 2);
  for (int r = 0; r < 2; ++r) list.Pane().List().SelectRow(r, r == 0);
  ASSERT_TRUE(list.CommandEnabled(kCmdRemoveFromGroup));
  list.RunCommand(kCmdRemoveFromGroup);
  EXPECT_EQ(saves, 1);
  EXPECT_FALSE(g.HasServer(Mac(1)));
  EXPECT_TRUE(g.HasServer(Mac(2)));
  ASSERT_EQ(list.Model().RowCount(), 1);
  EXPECT_EQ(list.Model().Mac(0), Mac(2));
}

}  // namespace
