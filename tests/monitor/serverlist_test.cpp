// The server list's rows (ServerListModel) over a fake cache and a recording row view:
// the fill with and without re-reading the cache, the tree node's restriction, the
// selection kept from the last re-read, the single-server update and its fall-backs, the
// sort request and a column filter; every path gives the notification hold back.
#include <gtest/gtest.h>

#include <algorithm>
#include <cwchar>

#include "monitor/serverlistmodel.h"
#include "monitor/servertree.h"
#include "tests/monitor/fakeservers.h"

namespace {

using namespace monitor;

using monitor_test::Mac;
using monitor_test::ServerCache;

class Rows : public ServerRowsView {
 public:
  struct Row {
    int image = 0;
    std::vector<std::wstring> cells;
    uint32_t colour = 0;
    bool selected = false;
  };
  std::vector<Row> rows;
  std::vector<int> columns{kSrvColName, kSrvColState, kSrvColJobError};

  void DeleteAllRows() override { rows.clear(); }
  int AppendRow(int image) override {
    rows.push_back(Row{image, {}, 0, false});
    return static_cast<int>(rows.size()) - 1;
  }
  bool RowSelected(int row) const override { return rows[static_cast<size_t>(row)].selected; }
  void SelectRow(int row) override { rows[static_cast<size_t>(row)].selected = true; }
  void SetRowImage(int row, int image) override { rows[static_cast<size_t>(row)].image = image; }
  std::vector<int> ShownColumns() const override { return columns; }
  void SetCells(int row, const std::vector<std::wstring>& cells, uint32_t colour) override {
    rows[static_cast<size_t>(row)].cells = cells;
    rows[static_cast<size_t>(row)].colour = colour;
  }
  std::vector<std::wstring> Names() const {
    std::vector<std::wstring> out;
    for (const Row& r : rows) out.push_back(r.cells.empty() ? L"" : r.cells[0]);
    return out;
  }
};

using monitor_test::Strings;

class ServerListTest : public ::testing::Test {
 protected:
  void SetUp() override {
    for (int id : {kSrvColName, kSrvColState, kSrvColJobError}) {
      auto c = std::make_unique<ListColumns>();
      c->id = id;
      c->flags = kColShown | kColTextFilter;
      columns.Add(std::move(c));
    }
    cache.AddServer(3, L"charlie", 1);
    cache.AddServer(1, L"alpha", 2);  // busy on job 7, which the cache does not hold
    cache.servers.back().record.CurrentJob = 7;
    cache.AddServer(2, L"bravo", 0).plugins = {L"CmdJob"};
    cache.Add(monitor_test::MakeRecord(10, L"ten"));
    nrCJob3& ten = cache.Object(0);
    ten.AddServer(Mac(3));
    ten.GetServer(Mac(3))->SrvActive = true;
    ten.Save();
    groupId = AddNewGroup(local, L"mine");
    nrCServerGroup g;
    ASSERT_TRUE(local.GetServerGroup(groupId, g));
    g.AddServer(Mac(2), L"bravo");
  }

  ServerListSources Sources() {
    ServerListSources s;
    s.selectedJobs = [this] { return selectedJobs; };
    s.treeNode = [this] { return node; };
    s.plugin = [](int number, FARMCORE_DESCRIPTOR& out) {
      if (number != 0) return false;
      std::wcscpy(out.Name, L"CmdJob");
      out.Version = 1;
      return true;
    };
    s.localGroups = &local;
    s.managerGroups = &manager;
    s.now = [] { return WeekHour{1, 10}; };
    return s;
  }

  ServerCache cache;
  monitor_test::FakeApi api;
  GListColumns columns;
  Rows rows;
  nrCServerGroupCollection local, manager;
  uint16_t groupId = 0;
  std::vector<uint32_t> selectedJobs;
  uint32_t node = 0;
  int sortColumn = -1, sortAscending = -1;
  ServerListModel model{cache, api, columns, Strings, sortColumn, sortAscending, rows, Sources()};
};

TEST_F(ServerListTest, FillSortsByNameColoursByStateAndFollowsTheTreeNode) {
  model.Fill(true);
  EXPECT_EQ(rows.Names(), (std::vector<std::wstring>{L"alpha", L"bravo", L"charlie"}));
  EXPECT_EQ(model.Mac(0), Mac(1));
  // alpha: busy on an uncached job (state 6, red); bravo absent (grey); charlie idle.
  EXPECT_EQ(rows.rows[0].cells[1], Strings(kStrSrvError));
  EXPECT_EQ(rows.rows[0].cells[2], Strings(kStrSrvUncachedJob));
  EXPECT_EQ(rows.rows[0].colour, kColourSrvFailed);
  EXPECT_EQ(rows.rows[1].colour, kColourSrvGrey);
  EXPECT_EQ(rows.rows[1].cells[2], Strings(kStrSrvAbsentError));
  EXPECT_EQ(rows.rows[2].colour, kColourSrvText);
  EXPECT_EQ(rows.rows[2].image, 1);

  struct Case {
    uint32_t node;
    std::vector<uint32_t> jobs;
    std::vector<std::wstring> names;
  } cases[] = {
      {kNodeJobServers, {}, {}},                      // no single selected job: no rows
      {kNodeJobServers, {10, 20}, {}},
      {kNodeJobServers, {10}, {L"charlie"}},          // active on the selected job
      {TreeItemData(kNodeLocalGroup, groupId), {}, {L"bravo"}},  // by MAC
      {TreeItemData(kNodeLocalGroup, groupId + 5), {}, {}},      // missing group
      {TreeItemData(kNodeManagerGroup, groupId), {}, {}},        // not in the manager's collection
      {TreeItemData(kNodePlugin, 0), {}, {L"bravo"}},
      {kNodeRoot, {}, {L"alpha", L"bravo", L"charlie"}},
      {kNodeHeading, {}, {L"alpha", L"bravo", L"charlie"}},
  };
  for (const Case& c : cases) {
    node = c.node;
    selectedJobs = c.jobs;
    model.Fill(false);
    EXPECT_EQ(rows.Names(), c.names) << c.node << " " << c.jobs.size();
    EXPECT_EQ(model.RowCount(), static_cast<int>(rows.rows.size()));
  }
  // Working on the single selected job: the second set of images.
  node = kNodeRoot;
  selectedJobs = {10};
  model.Fill(false);
  EXPECT_EQ(rows.rows[2].image, 1 + 4);
  EXPECT_EQ(rows.rows[0].image, 3);
  EXPECT_EQ(api.holds, 0);
}

TEST_F(ServerListTest, SelectionComesFromTheLastFetch) {
  model.Fill(true);
  rows.rows[1].selected = true;  // the user selects bravo
  model.Fill(true);              // taken from the rows
  rows.rows[0].selected = true;  // and then alpha, without a fetch
  model.Fill(false);             // the fetch's selection comes back
  ASSERT_EQ(rows.rows.size(), 3u);
  EXPECT_FALSE(rows.rows[0].selected);
  EXPECT_TRUE(rows.rows[1].selected);
  EXPECT_FALSE(rows.rows[2].selected);
}

TEST_F(ServerListTest, UpdateKeepsTheRowInPlaceAndFallsBackToAFullFill) {
  model.Fill(true);
  // alpha's name changes: its row is rewritten where it is, not re-sorted.
  std::wcscpy(cache.servers[1].record.SysInfo.ComputerName, L"zulu");
  cache.servers[1].record.CurStatus = 1;
  api.calls.clear();
  model.UpdateServer(Mac(1));
  EXPECT_EQ(rows.Names(), (std::vector<std::wstring>{L"zulu", L"bravo", L"charlie"}));
  EXPECT_EQ(rows.rows[0].colour, kColourSrvText);
  EXPECT_EQ(rows.rows[0].image, 1);
  EXPECT_EQ(api.calls, (std::vector<std::string>{"hold", "release"}));

  // An unknown server, one gone from the cache, one without a row: a full fill each.
  cache.AddServer(4, L"delta");
  model.UpdateServer(Mac(4));
  EXPECT_EQ(rows.Names(), (std::vector<std::wstring>{L"bravo", L"charlie", L"delta", L"zulu"}));
  cache.servers.erase(cache.servers.begin());  // charlie leaves
  model.UpdateServer(Mac(3));
  EXPECT_EQ(rows.Names(), (std::vector<std::wstring>{L"bravo", L"delta", L"zulu"}));
  node = TreeItemData(kNodeLocalGroup, groupId);
  model.Fill(false);
  EXPECT_EQ(rows.Names(), (std::vector<std::wstring>{L"bravo"}));
  const int copies = cache.copies;
  model.UpdateServer(Mac(4));  // no row under this node: re-read
  EXPECT_GT(cache.copies, copies + 1);
  EXPECT_EQ(rows.Names(), (std::vector<std::wstring>{L"bravo"}));
  EXPECT_EQ(api.holds, 0);
}

TEST_F(ServerListTest, ServersReadBeforehandAreShownWithoutReadingTheCacheOrHoldingTheNotices) {
  rows.columns = {kSrvColName, kSrvColState, kSrvColJob, kSrvColJobError};
  selectedJobs = {10};
  model.Fill(true);
  ASSERT_EQ(rows.Names(), (std::vector<std::wstring>{L"alpha", L"bravo", L"charlie"}));
  // alpha takes job ten; charlie fails on it and leaves its message.
  cache.servers[1].record.CurrentJob = 10;
  cache.servers[0].record.CurStatus = 3;
  cache.Object(0).GetServer(Mac(3))->SrvRTFailed = true;
  cache.Object(0).Save();
  cache.errors.push_back({10, 3, L"no adapter\r\nfor the job"});
  api.calls.clear();
  ServerReads reads = ReadServers(cache, &api, {Mac(1), Mac(3)}, selectedJobs);
  EXPECT_EQ(api.calls, (std::vector<std::string>{"hold", "release"}));  // read as one moment

  // The cache moves on before the rows show them: the rows show what was read, and showing
  // it neither reads the cache nor holds the notices.
  std::wcscpy(cache.servers[1].record.SysInfo.ComputerName, L"zulu");
  cache.servers[1].record.CurrentJob = 7;
  cache.errors.clear();
  api.calls.clear();
  const int reads0 = cache.reads;
  EXPECT_TRUE(model.ShowServers(std::move(reads)));
  EXPECT_EQ(cache.reads, reads0);
  EXPECT_TRUE(api.calls.empty());
  ASSERT_EQ(rows.Names(), (std::vector<std::wstring>{L"alpha", L"bravo", L"charlie"}));
  EXPECT_EQ(rows.rows[0].cells,
            (std::vector<std::wstring>{L"alpha", Strings(kStrSrvBusy), L"ten", Strings(kStrSrvNone)}));
  EXPECT_EQ(rows.rows[0].colour, kColourSrvBusy);
  EXPECT_EQ(rows.rows[2].cells[1], Strings(kStrSrvError));
  EXPECT_EQ(rows.rows[2].cells[3], L"no adapter for the job");
  EXPECT_EQ(rows.rows[2].image, 3 + 4);  // failed, and on the selected job
  EXPECT_EQ(rows.rows[2].colour, kColourSrvFailed);

  // The rows are those a fill from the same cache gives.
  const std::vector<Rows::Row> shown = rows.rows;
  std::wcscpy(cache.servers[1].record.SysInfo.ComputerName, L"alpha");
  cache.servers[1].record.CurrentJob = 10;
  cache.errors.push_back({10, 3, L"no adapter\r\nfor the job"});
  model.Fill(true);
  ASSERT_EQ(rows.rows.size(), shown.size());
  for (size_t i = 0; i < shown.size(); ++i) {
    EXPECT_EQ(rows.rows[i].cells, shown[i].cells) << i;
    EXPECT_EQ(rows.rows[i].image, shown[i].image) << i;
    EXPECT_EQ(rows.rows[i].colour, shown[i].colour) << i;
  }

  // Read for a selection that has changed since: nothing shown, read again.
  reads = ReadServers(cache, &api, {Mac(1)}, selectedJobs);
  selectedJobs = {};
  rows.rows[0].cells[0] = L"as it was";
  EXPECT_FALSE(model.ShowServers(std::move(reads)));
  EXPECT_EQ(rows.rows[0].cells[0], L"as it was");
  // A server the list does not hold yet: a fill that re-reads the cache.
  cache.AddServer(4, L"delta");
  EXPECT_TRUE(model.ShowServers(ReadServers(cache, &api, {Mac(4)}, selectedJobs)));
  EXPECT_EQ(rows.Names(), (std::vector<std::wstring>{L"alpha", L"bravo", L"charlie", L"delta"}));
  EXPECT_EQ(api.holds, 0);
}

TEST_F(ServerListTest, AFullReloadFromServersReadBeforehandGivesTheRowsOfAFillAtThatMoment) {
  rows.columns = {kSrvColName, kSrvColState, kSrvColJob, kSrvColJobError};
  sortColumn = kSrvColJob;  // the job names come from what was read too
  sortAscending = 0;
  selectedJobs = {10};
  cache.servers[1].record.CurrentJob = 10;
  cache.Object(0).GetServer(Mac(3))->SrvRTFailed = true;
  cache.Object(0).Save();
  cache.errors.push_back({10, 3, L"no adapter"});
  ListColumns* name = columns.At(RecordIndex{0});
  name->FilterEnabled = true;
  name->CurOperator = kOpContains;
  name->CurOperand = L"a";
  model.Fill(true);
  rows.rows[1].selected = true;
  ServerReads reads = ReadAllServers(cache, &api, selectedJobs);

  // The cache moves on: a name, a message and a new server.
  std::wcscpy(cache.servers[1].record.SysInfo.ComputerName, L"zulu");
  cache.errors.clear();
  cache.AddServer(4, L"delta");
  api.calls.clear();
  const int reads0 = cache.reads;
  EXPECT_TRUE(model.Reload(std::move(reads)));
  EXPECT_EQ(cache.reads, reads0);
  EXPECT_TRUE(api.calls.empty());
  const std::vector<Rows::Row> reloaded = rows.rows;
  ASSERT_EQ(reloaded.size(), 3u);

  // Put back as it was read, a fill gives the same rows, in the same order, selection kept.
  std::wcscpy(cache.servers[1].record.SysInfo.ComputerName, L"alpha");
  cache.errors.push_back({10, 3, L"no adapter"});
  cache.servers.pop_back();
  model.Fill(true);
  ASSERT_EQ(rows.rows.size(), reloaded.size());
  for (size_t i = 0; i < reloaded.size(); ++i) {
    EXPECT_EQ(rows.rows[i].cells, reloaded[i].cells) << i;
    EXPECT_EQ(rows.rows[i].image, reloaded[i].image) << i;
    EXPECT_EQ(rows.rows[i].colour, reloaded[i].colour) << i;
    EXPECT_EQ(rows.rows[i].selected, reloaded[i].selected) << i;
  }
  EXPECT_EQ(std::count_if(rows.rows.begin(), rows.rows.end(), [](const Rows::Row& r) { return r.selected; }), 1);

  // Read for another selection: nothing changes.
  reads = ReadAllServers(cache, &api, {});
  rows.rows[0].cells[0] = L"as it was";
  EXPECT_FALSE(model.Reload(std::move(reads)));
  EXPECT_EQ(rows.rows[0].cells[0], L"as it was");
  EXPECT_EQ(api.holds, 0);
}

TEST_F(ServerListTest, SortRequestAndFilter) {
  model.Fill(true);
  api.calls.clear();
  model.SetSort(-1, -1);  // as stored: nothing
  EXPECT_TRUE(api.calls.empty());
  model.SetSort(kSrvColName, 0);
  EXPECT_EQ(rows.Names(), (std::vector<std::wstring>{L"charlie", L"bravo", L"alpha"}));
  EXPECT_EQ(sortColumn, kSrvColName);
  EXPECT_EQ(sortAscending, 0);

  // A filter on the name column: the fetch offered every name as an operand.
  ListColumns* name = columns.At(RecordIndex{0});
  EXPECT_EQ(name->operands.size(), 3u);
  name->FilterEnabled = true;
  name->CurOperator = kOpContains;
  name->CurOperand = L"a";
  model.Fill(false);
  EXPECT_EQ(rows.Names(), (std::vector<std::wstring>{L"charlie", L"bravo", L"alpha"}));
  name->CurOperand = L"h";
  model.Fill(false);
  EXPECT_EQ(rows.Names(), (std::vector<std::wstring>{L"charlie", L"alpha"}));
  EXPECT_EQ(api.holds, 0);
}

}  // namespace

namespace {

// The module lists the manager gives: the first request fails, the later ones answer.
class ModuleApi : public monitor_test::FakeApi {
 public:
  int fetches = 0;
  bool GetServerModuleList(tag_GMAC, nrCModuleInfoList& list) override {
    if (++fetches == 1) return false;
    tag_nrModuleInfo own{};
    own.Type = 2;
    std::wcscpy(own.Description, L"render core");
    list.Add(&own, 1);
    return true;
  }
};

TEST(ServerListModules, FetchedWhenShownKeptAndTriedAgainAfterAFailure) {
  ServerCache cache;
  cache.AddServer(1, L"alpha");
  ModuleApi api;
  GListColumns columns;
  Rows rows;
  int sortColumn = -1, sortAscending = -1;
  ServerListModel model(cache, api, columns, Strings, sortColumn, sortAscending, rows, ServerListSources{});
  model.Fill(true);  // the module column is not shown: nothing fetched
  EXPECT_EQ(api.fetches, 0);
  rows.columns = {kSrvColName, kSrvColModule};
  model.Fill(false);
  EXPECT_EQ(rows.rows[0].cells[1], L"");  // the fetch failed
  model.Fill(false);
  EXPECT_EQ(rows.rows[0].cells[1], L"render core");
  model.Fill(false);
  model.UpdateServer(Mac(1));
  EXPECT_EQ(api.fetches, 2);  // kept with the server
  EXPECT_EQ(rows.rows[0].cells[1], L"render core");
}

}  // namespace
