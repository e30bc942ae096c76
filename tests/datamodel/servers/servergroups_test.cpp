// Server groups: the group document against its golden file, the stream form, all-or-
// nothing loading, and the handle and identifier rules.
#include <gtest/gtest.h>

#include <set>
#include <string>
#include <vector>

#include "datamodel/servers/servergroups.h"
#include "tests/datamodel/servers/scratch.h"

namespace {

// Checks how a collection of server groups is saved, loaded, searched and changed through small
// handle objects. BuildSample fills a collection, StreamText turns one into text, and the document
// tests compare that text or the saved file before and after a load. A handle passed to
// AddServerGroup or GetServerGroup is attached to group data held with the collection, so later
// calls on it show up there. The remaining tests fix the rules for names, duplicates, members,
// unattached handles and identifiers.
const tag_GMAC kMacA{{0x00, 0x1A, 0x2B, 0x3C, 0x4D, 0x5E, 0x00, 0x00}};
// Differs from kMacA in the sixth byte only (5F against 5E), so a lookup that compared just the
// leading bytes would mix the two up.
const tag_GMAC kMacB{{0x00, 0x1A, 0x2B, 0x3C, 0x4D, 0x5F, 0x00, 0x00}};

// Two groups: "lighting" (migrates, weight 2.5, two members) and a new "comp".
void BuildSample(nrCServerGroupCollection& groups) {
  nrCServerGroup g;
  ASSERT_TRUE(groups.AddServerGroup(L"lighting", g));
  g.SetMigrate(true);
  g.SetWeight(2.5f);
  g.AddServer(kMacA, L"render01");
  g.AddServer(kMacB, L"render02");
  // Reusing g moves the handle to the new group; "lighting" keeps the values and members set
  // through it before.
  ASSERT_TRUE(groups.AddServerGroup(L"comp", g));
}

std::wstring StreamText(const nrCServerGroupCollection& groups) {
  CSimpleStream stream;
  const unsigned n = groups.Save(stream);
  // Save returns one more than the stream's Length(): a text of 10 characters gives 11.
  EXPECT_EQ(n, stream.Length() + 1);
  // A std::wstring must not be built from a null pointer, so a stream without a buffer counts as
  // empty text.
  return stream.Buffer() != nullptr ? std::wstring(stream.Buffer()) : std::wstring();
}

const std::string kGroupsGolden = "tests/datamodel/servers/fixtures/glsrvgroups.xml";

TEST(ServerGroupDocument, MatchesTheGoldenFileAndRoundTrips) {
  DataScratch dir;
  nrCServerGroupCollection groups;
  BuildSample(groups);
  ASSERT_TRUE(groups.Save(dir.WideFile("glsrvgroups.xml").c_str()));
  const std::string golden = ReadFileBytes(SourceFile(kGroupsGolden));
  ASSERT_FALSE(golden.empty());
  EXPECT_EQ(ReadFileBytes(dir.File("glsrvgroups.xml")), golden);

  nrCServerGroupCollection back;
  // Loads the golden file rather than the one just saved, so a mistake that writer and reader
  // share cannot cancel itself out.
  ASSERT_TRUE(back.Load(fc::Utf8ToWide(SourceFile(kGroupsGolden)).c_str()));
  ASSERT_EQ(back.Count(), 2u);
  nrCServerGroup lighting;
  ASSERT_TRUE(back.GetServerGroup(L"lighting", lighting));
  EXPECT_TRUE(lighting.CanMigrate());
  EXPECT_FALSE(lighting.CanSuspendExisting());
  EXPECT_EQ(lighting.GetWeight(), 2.5f);
  EXPECT_EQ(lighting.Count(), 2u);
  EXPECT_TRUE(lighting.HasServer(kMacB));
  EXPECT_TRUE(lighting.HasServer(L"render02"));
  // Saving what was loaded must give the golden bytes again, which also covers values not checked
  // one by one above.
  ASSERT_TRUE(back.Save(dir.WideFile("again.xml").c_str()));
  EXPECT_EQ(ReadFileBytes(dir.File("again.xml")), golden);

  // The protocol form is the same document with "\n" line ends.
  std::string lf;
  for (char c : golden) {
    if (c != '\r') lf += c;
  }
  EXPECT_EQ(StreamText(back), fc::Utf8ToWide(lf));
}

TEST(ServerGroupDocument, DefaultsOfMissingValues) {
  nrCServerGroupCollection groups;
  CSimpleStream in;
  in.Add(L"<GroupList><Group><GroupName>only name</GroupName></Group></GroupList>");
  ASSERT_TRUE(groups.Load(in));
  nrCServerGroup g;
  // g has to be attached here before its getters say anything about defaults: an unattached handle
  // reports weight 0, not 1.
  ASSERT_TRUE(groups.GetServerGroup(L"only name", g));
  EXPECT_EQ(g.GetWeight(), 1.0f);
  EXPECT_FALSE(g.CanMigrate());
  EXPECT_FALSE(g.CanSuspendExisting());
  EXPECT_EQ(g.Count(), 0u);

  // A new group writes its defaults.
  nrCServerGroupCollection fresh;
  fresh.AddServerGroup(L"new", g);
  EXPECT_NE(StreamText(fresh).find(L"        <GroupName>new</GroupName>\n"
                                   L"        <CanMigrate>No</CanMigrate>\n"
                                   L"        <SuspendCurrent>No</SuspendCurrent>\n"
                                   L"        <Weight>1.000000</Weight>\n"
                                   L"        <GroupServers />\n"),
            std::wstring::npos);

  nrCServerGroupCollection none;
  CSimpleStream other;
  // A well-formed document with another root is no error: the load succeeds and yields no groups,
  // unlike the malformed bodies of the next test.
  other.Add(L"<Nothing/>");
  EXPECT_TRUE(none.Load(other));
  EXPECT_EQ(none.Count(), 0u);
}

TEST(ServerGroupDocument, AFailedLoadLeavesTheGroupsAsTheyWere) {
  DataScratch dir;
  WriteFileBytes(dir.File("broken.xml"), "<GroupList><Group>");
  nrCServerGroupCollection groups;
  BuildSample(groups);
  const std::wstring before = StreamText(groups);
  // Taken before the failing loads and used after them, to show that the handle still reaches live
  // group data.
  nrCServerGroup handle;
  ASSERT_TRUE(groups.GetServerGroup(L"lighting", handle));

  // In order: a member without a name, a member without a handle, unclosed elements, and no text.
  // The first body has a complete group "x" ahead of the bad one, so a loader that added groups as
  // it read them would leave "x" behind.
  const wchar_t* badBodies[] = {
      L"<GroupList><Group><GroupName>x</GroupName></Group><Group><GroupName>y</GroupName><GroupServers>"
      L"<GServer><SHandle>001A2B3C4D5E0000</SHandle></GServer></GroupServers></Group></GroupList>",
      L"<GroupList><Group><GroupName>x</GroupName><GroupServers><GServer><SName>a</SName></GServer>"
      L"</GroupServers></Group></GroupList>",
      L"<GroupList><Group>",
      L"",
  };
  for (const wchar_t* body : badBodies) {
    SCOPED_TRACE(std::wstring(body));
    CSimpleStream in;
    in.Add(body);
    EXPECT_FALSE(groups.Load(in));
    EXPECT_EQ(StreamText(groups), before);
  }
  EXPECT_FALSE(groups.Load(dir.WideFile("missing.xml").c_str()));
  EXPECT_FALSE(groups.Load(dir.WideFile("broken.xml").c_str()));
  EXPECT_EQ(StreamText(groups), before);
  EXPECT_EQ(handle.Count(), 2u);  // the group data were never replaced
}

TEST(ServerGroups, NamesAreExactAndDuplicatesAttachToTheFirst) {
  nrCServerGroupCollection groups;
  nrCServerGroup first;
  nrCServerGroup second;
  groups.AddServerGroup(L"Lighting", first);
  first.AddServer(kMacA, L"render01");
  // The second group is added, yet the handle is attached by name and finds the first match. That
  // is why second shows one member although the group just added has none.
  groups.AddServerGroup(L"Lighting", second);
  EXPECT_EQ(groups.Count(), 2u);
  EXPECT_EQ(second.GetUniqueIdentifier(), first.GetUniqueIdentifier());  // attached to the first
  EXPECT_EQ(second.Count(), 1u);
  EXPECT_TRUE(groups.HasServerGroup(L"Lighting"));
  EXPECT_FALSE(groups.HasServerGroup(L"lighting"));
  nrCServerGroup probe;
  EXPECT_FALSE(groups.GetServerGroup(L"LIGHTING", probe));
  EXPECT_EQ(probe.GetGroupName(), nullptr);

  // Starts at a wrong value so that the check proves the call sets it.
  unsigned count = 99;
  nrCServerGroup* all = groups.GetServerGroups(count);
  ASSERT_EQ(count, 2u);
  EXPECT_EQ(all[0].Count(), 1u);
  EXPECT_EQ(all[1].Count(), 0u);
  EXPECT_NE(all[0].GetUniqueIdentifier(), all[1].GetUniqueIdentifier());
  // Read before the release, because the handles in the array are gone afterwards. The identifier
  // is the way to single out the second "Lighting", since a lookup by name stops at the first.
  const uint16_t secondId = all[1].GetUniqueIdentifier();
  nrCServerGroupCollection::ReleaseServerGroups(all);
  EXPECT_EQ(all, nullptr);
  EXPECT_TRUE(groups.DeleteGroup(secondId));
  EXPECT_EQ(groups.Count(), 1u);
  // The remaining group is "Lighting"; the lower-case name does not match it, so nothing is
  // deleted.
  EXPECT_FALSE(groups.DeleteGroup(L"lighting"));

  nrCServerGroupCollection empty;
  EXPECT_EQ(empty.GetServerGroups(count), nullptr);
  EXPECT_EQ(count, 0u);
}

TEST(ServerGroups, MembersAndTheEmptyHandle) {
  nrCServerGroupCollection groups;
  nrCServerGroup a;
  nrCServerGroup b;
  groups.AddServerGroup(L"a", a);
  groups.AddServerGroup(L"b", b);
  a.AddServer(kMacA, L"render01");
  // The same server is added twice on purpose: members are not made unique, and the DeleteServer
  // below takes out one entry, leaving 1 of 2.
  a.AddServer(kMacA, L"render01");
  b.AddServer(kMacA, L"render01");
  EXPECT_EQ(a.Count(), 2u);
  EXPECT_TRUE(a.DeleteServer(kMacA));
  EXPECT_EQ(a.Count(), 1u);
  EXPECT_FALSE(a.DeleteServer(L"Render01"));
  EXPECT_TRUE(groups.DeleteServer(L"render01"));  // from every group
  EXPECT_EQ(a.Count(), 0u);
  EXPECT_EQ(b.Count(), 0u);
  EXPECT_FALSE(groups.DeleteServer(kMacB));

  // Never attached to a group: getters give null or zero, and changes are refused or ignored.
  nrCServerGroup empty;
  EXPECT_EQ(empty.GetGroupName(), nullptr);
  EXPECT_FALSE(empty.AddServer(kMacA, L"x"));
  EXPECT_EQ(empty.GetWeight(), 0.0f);
  EXPECT_EQ(empty.GetUniqueIdentifier(), 0);
  empty.SetWeight(3.0f);  // nothing happens
  EXPECT_EQ(empty.Count(), 0u);
}

TEST(ServerGroups, IdentifiersAreNewOnEveryLoadAndNeverZero) {
  nrCServerGroupCollection groups;
  BuildSample(groups);
  const std::wstring text = StreamText(groups);
  std::set<uint16_t> seen;
  for (int round = 0; round < 2; ++round) {
    CSimpleStream in;
    in.Add(text.c_str());
    ASSERT_TRUE(groups.Load(in));
    nrCServerGroup g;
    ASSERT_TRUE(groups.GetServerGroup(L"comp", g));
    // insert reports false for a value already in the set, so the second round fails if a load
    // hands "comp" its earlier identifier again.
    EXPECT_TRUE(seen.insert(g.GetUniqueIdentifier()).second);
    nrCServerGroup byId;
    ASSERT_TRUE(groups.GetServerGroup(g.GetUniqueIdentifier(), byId));
    EXPECT_STREQ(byId.GetGroupName(), L"comp");
  }

  // Past the end of the 16-bit counter no group gets 0, the empty handle's identifier.
  nrCServerGroupCollection many;
  nrCServerGroup g;
  // 65538 groups are more than the 65535 non-zero values of 16 bits, so the counter must wrap and
  // some identifiers repeat; only zero is ruled out.
  for (int i = 0; i < 65536 + 2; ++i) {
    many.AddServerGroup(L"g", g);
  }
  unsigned count = 0;
  // The groups share one name, so g is attached to the first each time; the array is what reaches
  // the others.
  nrCServerGroup* all = many.GetServerGroups(count);
  ASSERT_EQ(count, 65538u);
  for (unsigned i = 0; i < count; ++i) ASSERT_NE(all[i].GetUniqueIdentifier(), 0) << i;
  nrCServerGroupCollection::ReleaseServerGroups(all);
}

}  // namespace
