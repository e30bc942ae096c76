// The server list's commands over a recording manager interface and a fake cache.
#include <gtest/gtest.h>

#include <cwchar>

#include "monitor/servercommands.h"
#include "monitor/servertree.h"
#include "tests/monitor/fakecache.h"
#include "tests/monitor/fakeservers.h"

namespace {

using monitor::ServerCommandEnabled;
using monitor::ServerSelection;

using monitor_test::Mac;
using monitor_test::ServerApi;

// Wraps the expected calls in what each batch records around them: the hold is taken before the
// lock, and the lock is given back before the hold. Checks that use it therefore fix the nesting
// as well as the calls inside.
std::vector<std::string> Batch(std::vector<std::string> inner) {
  std::vector<std::string> out{"hold", "lock 1"};
  out.insert(out.end(), inner.begin(), inner.end());
  out.push_back("lock 0");
  out.push_back("release");
  return out;
}

class ServerCommandsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The order of adding sets the index used with Object(): job 10 is 0 and job 20 is 1, so the
    // first job a test adds is 2.
    cache.Add(monitor_test::MakeRecord(10, L"ten"));
    cache.Add(monitor_test::MakeRecord(20, L"twenty"));
    nrCJob3& ten = cache.Object(0);
    ten.AddServer(Mac(1));  // active on job 10
    ten.GetServer(Mac(1))->SrvActive = true;
    ten.AddServer(Mac(2));  // listed but inactive
    ten.GetServer(Mac(2))->SrvActive = false;
    ten.Save();
  }
  monitor_test::FakeCache cache;
  ServerApi api;
  // Built from `api` and `cache`, so it must stay declared after them: members are initialised in
  // the order of declaration.
  monitor::ServerCommands commands{api, cache};
};

TEST_F(ServerCommandsTest, JobCommandsFollowEachEntry) {
  // Job 10 already has server 1 active, so it gets only server 2, whose entry is inactive. Job 20
  // lists neither and gets both. Job 77 is not in the cache and is passed over without failing the
  // command.
  ASSERT_TRUE(commands.AssignToJobs({10, 20, 77}, {Mac(1), Mac(2)}));
  EXPECT_EQ(api.calls, Batch({"add 10 2", "add 20 1", "add 20 2"}));
  api.calls.clear();
  // Only an active entry is removed, so of the four pairs just job 10 with server 1 gives a call.
  // The adds recorded above have not made the other pairs active.
  ASSERT_TRUE(commands.RemoveFromJobs({10, 20}, {Mac(1), Mac(2)}));
  EXPECT_EQ(api.calls, Batch({"remove 10 1"}));
  api.calls.clear();
  // A restart is a remove followed by an add, again just for the pair that is active.
  ASSERT_TRUE(commands.RestartOnJobs({10, 20}, {Mac(1), Mac(2)}));
  EXPECT_EQ(api.calls, Batch({"remove 10 1", "add 10 1"}));
  api.calls.clear();
  ASSERT_TRUE(commands.ResetIndex({Mac(3)}));
  ASSERT_TRUE(commands.Delete({Mac(4)}));
  // Each command opens and closes a batch of its own, so two commands in a row give two complete
  // sequences, not one shared hold.
  std::vector<std::string> both = Batch({"resetindex 3"});
  for (const auto& line : Batch({"deleteserver 4"})) both.push_back(line);
  EXPECT_EQ(api.calls, both);
  EXPECT_EQ(api.holds, 0);
  EXPECT_EQ(cache.holds, 0);

  // No batch without control or without the lists it needs.
  api.calls.clear();
  EXPECT_FALSE(commands.AssignToJobs({}, {Mac(1)}));
  EXPECT_FALSE(commands.AssignToJobs({10}, {}));
  // The lists are valid here, so the refusal comes from the missing control alone. It comes before
  // the hold and the lock, as the empty call record shows.
  api.control = false;
  EXPECT_FALSE(commands.AssignToJobs({10}, {Mac(1)}));
  EXPECT_FALSE(commands.Delete({Mac(1)}));
  EXPECT_TRUE(api.calls.empty());
}

TEST_F(ServerCommandsTest, ScheduleKeepsEachServersPriorities) {
  tag_nrServer a{}, b{};
  a.Handle = Mac(1);
  a.Schedule.AttPriority = 10;
  a.Schedule.UnaPriority = 20;
  b.Handle = Mac(2);
  b.Schedule.AttPriority = 70;
  b.Schedule.UnaPriority = 80;
  nrCServer sa(a, nullptr), sb(b, nullptr);
  // The copy carries priorities 10 and 20. Written whole to the second server, it would replace
  // that server's 70 and 80.
  tag_QstSrvSchedule edited = a.Schedule;  // the dialog started from the first server
  for (auto& d : edited.Days) d = 0x0000FFu;
  // The null entry is skipped: three pointers give two schedule calls.
  ASSERT_TRUE(commands.SetSchedule({&sa, nullptr, &sb}, edited));
  EXPECT_EQ(api.calls, Batch({"schedule 1", "schedule 2"}));
  ASSERT_EQ(api.schedules.size(), 2u);
  EXPECT_EQ(api.schedules[1].Days[3], 0x0000FFu);
  EXPECT_EQ(api.schedules[1].AttPriority, 70);
  EXPECT_EQ(api.schedules[1].UnaPriority, 80);
  // The listed server's own record takes the new hours too, again with its priority kept, besides
  // what is sent to the manager.
  EXPECT_EQ(sb.Server()->Schedule.Days[6], 0x0000FFu);
  EXPECT_EQ(sb.Server()->Schedule.AttPriority, 70);
}

TEST_F(ServerCommandsTest, GroupGivenToJobsKeepsSuspendedJobsSuspended) {
  tag_XmlJob suspended = monitor_test::MakeRecord(30, L"held");
  suspended.Flags |= JOB_SUSPENDED;
  cache.Add(suspended);
  cache.Add(monitor_test::MakeRecord(40, L"old", JOB_VERSION_230));
  ASSERT_TRUE(commands.SetJobsGroup({10, 30, 40, 77}, L"farm"));
  // Job 10 is running, so it is suspended, updated and resumed. Job 30 is suspended already and
  // gets the update alone, with no state call that would resume it. Job 40, of an older job
  // version, and the unknown 77 add no calls.
  EXPECT_EQ(api.calls, Batch({"state 10 1", "update 0", "state 10 0", "update 0"}));
  EXPECT_STREQ(cache.Object(0).AssignedSrvGrp, L"farm");
  EXPECT_STREQ(cache.Object(2).AssignedSrvGrp, L"farm");
  EXPECT_EQ(api.holds, 0);
  EXPECT_EQ(cache.holds, 0);
  api.calls.clear();
  ASSERT_TRUE(commands.SetJobsGroup({10}, L""));
  EXPECT_STREQ(cache.Object(0).AssignedSrvGrp, L"");
  api.control = false;
  EXPECT_FALSE(commands.SetJobsGroup({10}, L"farm"));
}

TEST_F(ServerCommandsTest, RemoveFromGroupByIdentifier) {
  nrCServerGroupCollection groups;
  nrCServerGroup g;
  ASSERT_TRUE(groups.AddServerGroup(L"g", g));
  g.AddServer(Mac(1), L"n1");
  g.AddServer(Mac(2), L"n2");
  EXPECT_TRUE(commands.RemoveFromGroup(groups, g.GetUniqueIdentifier(), false, {Mac(1)}));
  EXPECT_TRUE(api.calls.empty());  // a local group is saved by the caller
  // The command was given the collection and an identifier, yet the change is visible through `g`,
  // so `g` shares its servers with the collection's entry.
  EXPECT_FALSE(g.HasServer(Mac(1)));
  EXPECT_TRUE(commands.RemoveFromGroup(groups, g.GetUniqueIdentifier(), true, {Mac(2)}));
  EXPECT_EQ(api.calls, (std::vector<std::string>{"groups 1"}));
  EXPECT_FALSE(commands.RemoveFromGroup(groups, 999, false, {Mac(2)}));
  api.control = false;
  EXPECT_FALSE(commands.RemoveFromGroup(groups, g.GetUniqueIdentifier(), true, {Mac(2)}));
}

TEST(ServerCommandEnabling, Table) {
  // The last value of each selection below is the tree node. For 32808 it decides the outcome: a
  // local group needs no control, a manager group does, and the plain node 2 is refused even with
  // control.
  const uint32_t local = monitor::TreeItemData(monitor::kNodeLocalGroup, 1);
  const uint32_t manager = monitor::TreeItemData(monitor::kNodeManagerGroup, 1);
  struct Case {
    int command;
    ServerSelection sel;
    bool control, enabled;
  } cases[] = {
      {32792, {1, false, 0, 1}, false, true},
      {32792, {2, false, 0, 1}, true, false},
      {32772, {1, false, 1, 1}, true, true},
      {32772, {1, false, 0, 1}, true, false},
      {32796, {1, false, 1, 1}, false, false},
      {175, {1, false, 0, 1}, true, true},
      {32790, {0, false, 0, 1}, true, false},
      {32779, {2, true, 0, 1}, true, true},
      {32779, {2, false, 0, 1}, true, false},  // a selected server is not absent
      {32797, {3, false, 0, 1}, true, true},
      {32797, {3, false, 0, 1}, false, false},
      {32808, {1, false, 0, local}, false, true},
      {32808, {1, false, 0, manager}, false, false},
      {32808, {1, false, 0, manager}, true, true},
      {32808, {1, false, 0, 2}, true, false},
      {32808, {0, false, 0, local}, true, false},
  };
  for (const Case& c : cases)
    EXPECT_EQ(ServerCommandEnabled(c.command, c.sel, c.control), c.enabled) << c.command << " rows " << c.sel.rows;
}

}  // namespace
