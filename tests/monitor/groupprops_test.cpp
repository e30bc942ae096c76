// The server-group properties dialog's model on a real group collection, and the server
// properties rows.
#include <gtest/gtest.h>

#include "monitor/groupprops.h"
#include "monitor/serverprops.h"
#include "tests/monitor/fakecache.h"

#include <cwchar>

namespace {

using monitor::GroupPropertiesModel;
using monitor::GroupServer;
using Result = GroupPropertiesModel::Result;

// The id goes into the last MAC byte, so two servers can share a name and still differ, and the
// tests tell them apart by mac.b[5].
GroupServer S(uint8_t id, const wchar_t* name) {
  GroupServer s;
  s.mac.b[0] = 2;
  s.mac.b[5] = id;
  s.name = name;
  return s;
}

// Keeps the list's order, so a comparison also checks where a moved server ends up.
std::vector<std::wstring> Names(const std::vector<GroupServer>& list) {
  std::vector<std::wstring> out;
  for (const auto& s : list) out.push_back(s.name);
  return out;
}

TEST(GroupWeight, WordsNumbersAndTexts) {
  struct Case {
    const wchar_t* text;
    // Words match in any letter case, a number may carry a trailing x, and text that is neither
    // gives 0 rather than an error.
    float weight;
  } cases[] = {{L"High", 2.0f}, {L"low", 0.1f}, {L"NORMAL", 1.0f}, {L"2.5x", 2.5f}, {L"abc", 0.0f}, {L"", 0.0f}};
  for (const Case& c : cases) EXPECT_FLOAT_EQ(monitor::ParseGroupWeight(c.text), c.weight) << c.text;
  // The way back prefers the word for a known weight; other values get two decimals, so 1.2345
  // loses its last digits.
  EXPECT_EQ(monitor::FormatGroupWeight(0.1f), L"Low");
  EXPECT_EQ(monitor::FormatGroupWeight(1.5f), L"1.50");
  EXPECT_EQ(monitor::FormatGroupWeight(1.2345f), L"1.23");
}

TEST(GroupProperties, OpensWithMembersByMacAndWeightEntry) {
  nrCServerGroupCollection groups;
  nrCServerGroup g;
  ASSERT_TRUE(groups.AddServerGroup(L"farm", g));
  g.SetWeight(1.5f);
  g.SetMigrate(true);
  const GroupServer twinA = S(1, L"twin"), twinB = S(2, L"twin"), gone = S(9, L"gone");
  g.AddServer(twinA.mac, L"twin");
  // The group then holds two MACs, but the model is given no server for this one, so Members()
  // shows only one.
  g.AddServer(gone.mac, L"gone");  // not in the cache
  GroupPropertiesModel m(groups, g.GetUniqueIdentifier(), false, true, {twinA, twinB, S(3, L"node1")});
  ASSERT_TRUE(m.Valid());
  EXPECT_EQ(m.InitialName(), L"farm");
  EXPECT_TRUE(m.Migrate());
  // 1.5 matches none of the three words, so it gets an entry of its own at index 3, which is the
  // one selected.
  EXPECT_EQ(m.WeightEntries(), (std::vector<std::wstring>{L"High", L"Normal", L"Low", L"1.50"}));
  EXPECT_EQ(m.WeightSelection(), 3);
  ASSERT_EQ(m.Members().size(), 1u);
  EXPECT_EQ(m.Members()[0].mac.b[5], 1);  // the namesake stays available
  EXPECT_EQ(Names(m.Available()), (std::vector<std::wstring>{L"twin", L"node1"}));

  // The member goes out to the end of the available list; the other twin comes in.
  m.Move(true, {0});
  ASSERT_EQ(m.Available().size(), 3u);
  EXPECT_EQ(m.Available()[2].mac.b[5], 1);
  // Available is now twinB, node1, twinA, so index 0 brings in the namesake with id 2.
  m.Move(false, {0});
  EXPECT_EQ(m.Members()[0].mac.b[5], 2);
  ASSERT_EQ(m.Accept(L"farm", false, true, L"1.50"), Result::kAccepted);
  EXPECT_FALSE(g.HasServer(twinA.mac));
  EXPECT_TRUE(g.HasServer(twinB.mac));
  // Accepting must not drop a member that the dialog could not show.
  EXPECT_TRUE(g.HasServer(gone.mac));
  EXPECT_FLOAT_EQ(g.GetWeight(), 1.5f);
}

TEST(GroupProperties, Node10MovesAloneAndNamesAreChecked) {
  nrCServerGroupCollection groups;
  nrCServerGroup other, g;
  ASSERT_TRUE(groups.AddServerGroup(L"other", other));
  ASSERT_TRUE(groups.AddServerGroup(L"New group", g));
  // One name is the start of the other, so matching by prefix would move or add the wrong server.
  const GroupServer node1 = S(1, L"node1"), node10 = S(10, L"node10");
  GroupPropertiesModel m(groups, g.GetUniqueIdentifier(), true, true, {node1, node10});
  // Opened as a new group, the model offers an empty name although the collection already stores
  // one.
  EXPECT_EQ(m.InitialName(), L"");
  EXPECT_TRUE(m.Members().empty());
  m.Move(false, {1});
  EXPECT_EQ(m.Accept(L"", false, false, L"Normal"), Result::kEmptyName);
  EXPECT_EQ(m.Accept(L"other", false, false, L"Normal"), Result::kNameTaken);
  EXPECT_STREQ(g.GetGroupName(), L"New group");  // nothing written on a refusal
  // The name is already in the collection, but under this same group, so it does not count as
  // taken.
  EXPECT_EQ(m.Accept(L"New group", true, false, L"2.5x"), Result::kAccepted);  // its own name
  EXPECT_TRUE(g.HasServer(node10.mac));
  EXPECT_FALSE(g.HasServer(node1.mac));
  EXPECT_TRUE(g.CanSuspendExisting());
  EXPECT_FLOAT_EQ(g.GetWeight(), 2.5f);
}

TEST(GroupProperties, DroppedServersJoinOnce) {
  nrCServerGroupCollection groups;
  nrCServerGroup g;
  ASSERT_TRUE(groups.AddServerGroup(L"g", g));
  const GroupServer a = S(1, L"a"), b = S(2, L"a");
  ASSERT_TRUE(monitor::DropServersOnGroup(groups, g.GetUniqueIdentifier(), {a}));
  // One server of the two is already a member; the drop still succeeds and adds just the other.
  ASSERT_TRUE(monitor::DropServersOnGroup(groups, g.GetUniqueIdentifier(), {a, b}));
  EXPECT_EQ(g.Count(), 2u);  // a once, and its namesake b
  // An unknown group id and an empty server list are both refused, and the group stays as it was.
  EXPECT_FALSE(monitor::DropServersOnGroup(groups, 999, {S(3, L"c")}));
  EXPECT_FALSE(monitor::DropServersOnGroup(groups, g.GetUniqueIdentifier(), {}));
  EXPECT_EQ(g.Count(), 2u);
}

TEST(GroupProperties, LocalGroupKeepsWeightAndFlags) {
  nrCServerGroupCollection groups;
  nrCServerGroup g;
  ASSERT_TRUE(groups.AddServerGroup(L"mine", g));
  // Neither the entry High (2.0) nor a round trip through the two-decimal text (0.33) would give
  // this value, so any write to the weight shows.
  g.SetWeight(0.3333f);
  g.SetMigrate(true);
  GroupPropertiesModel m(groups, g.GetUniqueIdentifier(), false, false, {});
  EXPECT_FALSE(m.ManagerSettingsEnabled());
  // Without manager settings only the name is taken over; the weight and both flags passed here
  // are ignored.
  ASSERT_EQ(m.Accept(L"renamed", true, false, L"High"), Result::kAccepted);
  EXPECT_STREQ(g.GetGroupName(), L"renamed");
  EXPECT_FLOAT_EQ(g.GetWeight(), 0.3333f);
  EXPECT_TRUE(g.CanMigrate());
  EXPECT_FALSE(g.CanSuspendExisting());
  // Id 0 finds no group, so the model reports itself invalid.
  EXPECT_FALSE(GroupPropertiesModel(groups, 0, false, false, {}).Valid());
}

}  // namespace

namespace {

using monitor_test::Strings;

TEST(ServerProperties, RowsFromTheStoredRecord) {
  tag_nrServer record{};
  std::wcscpy(record.SysInfo.ComputerName, L"node1");
  record.CurStatus = 4;
  record.PerfIndex = 1.2345f;
  record.SysInfo.NumCpus = 8;
  // 2 << 20 is 2097152, which divided by 1048576 is shown as 2.00M.
  record.SysInfo.TotalMemory = 2u << 20;
  nrCServer server(record, nullptr);
  nrCModuleInfoList modules;
  tag_nrModuleInfo unnamed{};
  unnamed.Type = 4;  // a plug-in module without a name: the generic labels
  unnamed.VersionMajor = 3;
  std::wcscpy(unnamed.Platform, L"Linux");
  modules.Add(&unnamed, 1);
  const auto rows = monitor::ServerPropertyRows(server, &modules, Strings);
  // Returns the first row with that title; the marker makes a missing row differ from one with an
  // empty value.
  auto find = [&](const std::wstring& title) -> std::wstring {
    for (const auto& r : rows)
      if (r.title == title) return r.value;
    return L"<missing>";
  };
  EXPECT_EQ(rows.front().title, L"s61317");
  EXPECT_EQ(find(L"      s61245"), L"node1");
  EXPECT_EQ(find(L"      s61248"), L"s61204");  // status 4 reads as status 0
  EXPECT_EQ(find(L"      s61228"), L"1.23");
  EXPECT_EQ(find(L"      s61217"), L"8");
  EXPECT_EQ(find(L"      s61233"), L"2.00M");
  EXPECT_EQ(find(L"      s61235"), L" ");  // no plug-ins
  // Only the major number was set; the zeroed record supplies the other three.
  EXPECT_EQ(find(L"      s61398"), L"3.0.0.0");
  EXPECT_EQ(rows.back().title, L"      s61239");
  EXPECT_EQ(rows.back().value, L"Linux");
  // With no module list the rows end at the plug-ins row, without version or platform.
  const auto noModules = monitor::ServerPropertyRows(server, nullptr, Strings);
  EXPECT_EQ(noModules.back().title, L"      s61235");
  // Indexed by status; 0 and 4 share a text, the others each have their own.
  const int texts[] = {61204, 61227, 61206, 61225, 61204, 61250};
  for (uint32_t status = 0; status < 6; ++status) EXPECT_EQ(monitor::ServerStatusText(status), texts[status]);
}

}  // namespace
