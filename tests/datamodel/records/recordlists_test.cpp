// XML record lists: the bodies of the manager protocol's list replies, what partial bodies
// load, the escaped names of the archive list and the searches.
#include <gtest/gtest.h>
#include <malloc.h>

#include <algorithm>
#include <cstring>
#include <string>

#include "datamodel/records/recordlists.h"
#include "foundation/core/textcodec.h"
#include "tests/datamodel/records/record_test_util.h"

namespace {

tag_QstJobList Job(uint32_t handle, uint16_t state, const wchar_t* name) {
  tag_QstJobList r{};
  r.Handle = handle;
  r.State = state;
  r.Name = name;
  r.PlugName = L"Command";
  r.PlugVersion = 300;
  return r;
}

// The two job lists hold the same entries in the same order.
void ExpectSameJobs(const nrCJobList& a, const nrCJobList& b) {
  ASSERT_EQ(a.ListCount(), b.ListCount());
  for (int i = 0; i < a.ListCount(); ++i) {
    SCOPED_TRACE(i);
    EXPECT_EQ(a[i].Handle, b[i].Handle);
    EXPECT_EQ(a[i].State, b[i].State);
    EXPECT_EQ(a[i].Name, b[i].Name);
    EXPECT_EQ(a[i].PlugName, b[i].PlugName);
    EXPECT_EQ(a[i].PlugVersion, b[i].PlugVersion);
  }
}

// Parses a body into a new list of class L and loads it; count gets the records read.
template <class L>
bool LoadAs(const std::wstring& body, int& count) {
  L list;
  list.Parse(body.c_str());
  const bool ok = list.Load();
  count = list.ListCount();
  return ok;
}

const tag_GMAC kMacA{{0x00, 0x1A, 0x2B, 0x3C, 0x4D, 0x5E, 0x00, 0x00}};
const tag_GMAC kMacB{{0x00, 0x1A, 0x2B, 0x3C, 0x4D, 0x5E, 0x00, 0x01}};

TEST(JobList, BodyAndRoundTrip) {
  nrCJobList list;
  ASSERT_TRUE(list.Save());
  EXPECT_EQ(Printed(list), std::wstring(kDecl) + L"<JobList />\n");

  const tag_QstJobList jobs[] = {Job(17, 2, L"shot_010"), Job(0xFFFFFFFEu, 65535, L"UTF16_RwByAPwA3wBlAA")};
  list.Add(jobs, 2);
  ASSERT_TRUE(list.Save());
  const std::wstring body = Printed(list);
  EXPECT_EQ(body, std::wstring(kDecl) +
                      L"<JobList>\n"
                      L"    <Job>\n"
                      L"        <Handle>17</Handle>\n"
                      L"        <State>2</State>\n"
                      L"        <Name>shot_010</Name>\n"
                      L"        <PlugName>Command</PlugName>\n"
                      L"        <PlugVersion>300</PlugVersion>\n"
                      L"    </Job>\n"
                      L"    <Job>\n"
                      L"        <Handle>4294967294</Handle>\n"
                      L"        <State>65535</State>\n"
                      L"        <Name>UTF16_RwByAPwA3wBlAA</Name>\n"
                      L"        <PlugName>Command</PlugName>\n"
                      L"        <PlugVersion>300</PlugVersion>\n"
                      L"    </Job>\n"
                      L"</JobList>\n");

  nrCJobList back;
  ASSERT_TRUE(back.Parse(body.c_str()));
  ASSERT_TRUE(back.Load());
  ASSERT_EQ(back.ListCount(), 2);
  ExpectSameJobs(back, list);
}

// Each row: a body, the list class that reads it, the expected result and record count.
TEST(RecordLists, PartialBodiesKeepTheRecordsReadBeforeTheFault) {
  struct Case {
    const char* what;
    std::wstring body;
    bool ok;
    int count;
    bool (*load)(const std::wstring&, int&);
  };
  const std::wstring module =
      L"<Module><Name>n</Name><Description>d</Description><ModulePath>p</ModulePath><Platform>Linux</Platform>"
      L"<Type>1</Type><VersionMajor>2016</VersionMajor><VersionMinor>0</VersionMinor><VersionPoint>0</VersionPoint>"
      L"<VersionBuild>1727</VersionBuild><ServerHandle>001A2B3C4D5E0000</ServerHandle></Module>";
  const std::wstring arch =
      L"<Job><Handle>1</Handle><Name>a</Name><User>u</User><Submission>2024/01/02-03:04:05:0006-02</Submission>"
      L"<EndJob>2024/01/02-03:04:05:0006-02</EndJob></Job>";
  const Case cases[] = {
      {"second Job without State", L"<JobList><Job><Handle>1</Handle><State>0</State><Name>a</Name></Job>"
                                   L"<Job><Handle>2</Handle><Name>b</Name></Job></JobList>", false, 1, &LoadAs<nrCJobList>},
      {"optional PlugName and PlugVersion", L"<JobList><Job><Handle>1</Handle><State>0</State><Name>a</Name></Job></JobList>",
       true, 1, &LoadAs<nrCJobList>},
      {"JobhList without Handle", L"<JobhList><Job><State>1</State></Job></JobhList>", false, 0, &LoadAs<nrCJobhList>},
      {"incomplete middle Plugin is skipped",
       L"<MgrPlugList><Plugin><Version>1</Version><Name>a</Name><Description>x</Description></Plugin>"
       L"<Plugin><Version>2</Version><Name>b</Name></Plugin>"
       L"<Plugin><Version>3</Version><Name>c</Name><Description>z</Description></Plugin></MgrPlugList>", true, 2, &LoadAs<nrCMgrPlugList>},
      {"ServerList under another root", L"<Servers><Server><Handle>001A2B3C4D5E0000</Handle><State>1</State>"
                                        L"<Name>a</Name></Server></Servers>", false, 0, &LoadAs<nrCServerList>},
      {"Server without Name", L"<ServerList><Server><Handle>001A2B3C4D5E0000</Handle><State>1</State></Server></ServerList>",
       false, 0, &LoadAs<nrCServerList>},
      {"ClientInfo without SystemInfo", L"<ClientList><ClientInfo><Version>300</Version><UdpPort>1</UdpPort>"
                                        L"<Controler>0</Controler></ClientInfo></ClientList>", false, 0, &LoadAs<nrCClientList>},
      {"second Module without ServerHandle", L"<ModuleIDList>" + module +
           module.substr(0, module.find(L"<ServerHandle>")) + L"</Module></ModuleIDList>", false, 1, &LoadAs<nrCModuleInfoList>},
      {"ServerMessage without Msg", L"<ServerErrorList><ServerMessage><Handle>001A2B3C4D5E0000</Handle>"
                                    L"</ServerMessage></ServerErrorList>", false, 0, &LoadAs<nrCServerErrorList>},
      {"archived Job without EndJob and one with only the required values",
       L"<ArchivedJobList>" + arch + L"<Job><Handle>2</Handle><Name>b</Name><User>u</User>"
       L"<Submission>2024/01/02-03:04:05:0006-02</Submission></Job></ArchivedJobList>", false, 1, &LoadAs<nrCArchJobList>},
      {"empty list", L"<JobList/>", true, 0, &LoadAs<nrCJobList>},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    int count = -1;
    EXPECT_EQ(c.load(c.body, count), c.ok);
    EXPECT_EQ(count, c.count);
  }
}

TEST(ArchivedJobList, NamesOutsideAsciiTravelEscaped) {
  nrCArchJobList list;
  tag_QstArchJobList jobs[2] = {};
  jobs[0].Handle = 5;
  std::wcscpy(jobs[0].Name, L"Gr\u00fc\u00dfe");
  std::wcscpy(jobs[0].User, L"ana");
  jobs[1].Handle = 6;
  std::wcscpy(jobs[1].Name, L"plain");
  std::wcscpy(jobs[1].User, L"bo");
  jobs[1].Submission = tag_GTIME{2024, 1, 2, 2, 3, 4, 5, 6};
  list.Add(jobs, 2);
  ASSERT_TRUE(list.Save());
  const std::wstring body = Printed(list);
  EXPECT_NE(body.find(L"        <Handle>5</Handle>\n"
                      L"        <UnicodeName>Gr\u00fc\u00dfe</UnicodeName>\n"
                      L"        <Name>UTF16_RwByAPwA3wBlAA</Name>\n"
                      L"        <User>ana</User>\n"
                      L"        <Description></Description>\n"
                      L"        <Submission>0000/00/00-00:00:00:0000-00</Submission>\n"),
            std::wstring::npos)
      << body;
  EXPECT_NE(body.find(L"        <Handle>6</Handle>\n        <Name>plain</Name>\n"), std::wstring::npos) << body;
  EXPECT_EQ(body.find(L"<UnicodeName>plain"), std::wstring::npos);

  nrCArchJobList back;
  ASSERT_TRUE(back.Parse(body.c_str()));
  ASSERT_TRUE(back.Load());
  ASSERT_EQ(back.ListCount(), 2);
  EXPECT_STREQ(back[0].UnicodeName, L"Gr\u00fc\u00dfe");
  EXPECT_STREQ(back[0].Name, L"UTF16_RwByAPwA3wBlAA");
  EXPECT_STREQ(back[1].UnicodeName, L"plain");
  EXPECT_STREQ(back[1].Name, L"plain");
  EXPECT_EQ(back[1].Submission.second, 5);
  EXPECT_EQ(back.FindJob(6), 1);

  // An entry that holds both forms, as the manager's archive index and a loaded list do,
  // travels escaped once.
  ASSERT_TRUE(back.Save());
  const std::wstring again = Printed(back);
  EXPECT_NE(again.find(L"<UnicodeName>Gr\u00fc\u00dfe</UnicodeName>\n        <Name>UTF16_RwByAPwA3wBlAA</Name>"),
            std::wstring::npos)
      << again;
  EXPECT_EQ(again.find(L"<UnicodeName>plain"), std::wstring::npos);
}

TEST(RecordLists, OtherListsRoundTrip) {
  nrCServerList servers;
  tag_QstSrvList s{kMacA, 4, L"render01"};
  servers.Add(&s, 1);
  ASSERT_TRUE(servers.Save());
  const std::wstring body = Printed(servers);
  EXPECT_EQ(body, std::wstring(kDecl) +
                      L"<ServerList>\n    <Server>\n        <Handle>001A2B3C4D5E0000</Handle>\n"
                      L"        <State>4</State>\n        <Name>render01</Name>\n    </Server>\n</ServerList>\n");

  nrCClientList clients;
  tag_QstClientInfo c{};
  c.Version = 300;
  c.UdpPort = 29998;
  c.Controler = 1;
  c.SysInfo.NumCpus = 4;
  std::wcscpy(c.SysInfo.ComputerName, L"desk");
  clients.Add(&c, 1);
  ASSERT_TRUE(clients.Save());
  nrCClientList clientsBack;
  ASSERT_TRUE(clientsBack.Parse(Printed(clients).c_str()));
  ASSERT_TRUE(clientsBack.Load());
  ASSERT_EQ(clientsBack.ListCount(), 1);
  EXPECT_EQ(clientsBack[0].UdpPort, 29998);
  EXPECT_EQ(clientsBack[0].SysInfo.NumCpus, 4u);
  EXPECT_STREQ(clientsBack[0].SysInfo.ComputerName, L"desk");

  nrCModuleInfoList modules;
  tag_nrModuleInfo m{};
  nrGetModuleInfo(m);
  m.ServerHandle = kMacB;
  modules.Add(&m, 1);
  ASSERT_TRUE(modules.Save());
  nrCModuleInfoList modulesBack;
  ASSERT_TRUE(modulesBack.Parse(Printed(modules).c_str()));
  ASSERT_TRUE(modulesBack.Load());
  ASSERT_EQ(modulesBack.ListCount(), 1);
  EXPECT_EQ(0, std::memcmp(&modulesBack[0], &m, sizeof m));
}

// A printed list changed in one place, each not the layout ReadPrinted takes: the list is
// left empty for Parse and Load.
struct Other {
  const char* what;
  std::string from;
  std::string to;
};

template <class L, size_t N>
void ExpectOthersLeftToTheParser(L& read, const std::string& printed, const Other (&others)[N]) {
  for (const auto& o : others) {
    SCOPED_TRACE(o.what);
    std::string text = printed;
    const size_t at = text.find(o.from);
    ASSERT_NE(at, std::string::npos);
    text.replace(at, o.from.size(), o.to);
    EXPECT_FALSE(read.ReadPrinted(text.data(), text.size()));
    EXPECT_EQ(read.ListCount(), 0);
  }
}

// The handle list as the manager prints it is read without a parsed document, to the same
// entries as Parse and Load give; any other text is left to them.
TEST(RecordLists, PrintedHandleListIsReadAsParsed) {
  nrCJobhList handles;
  const tag_QstJobhList entries[] = {{9, 3}, {4294967295u, 65535}, {1, 0}};
  handles.Add(entries, 3);
  ASSERT_TRUE(handles.Save());
  std::string printed = fc::WideToUtf8(Printed(handles));
  printed.push_back('\0');
  nrCJobhList read;
  ASSERT_TRUE(read.ReadPrinted(printed.data(), printed.size()));
  nrCJobhList parsed;
  ASSERT_TRUE(parsed.Parse(printed.c_str()));
  ASSERT_TRUE(parsed.Load());
  ASSERT_EQ(read.ListCount(), 3);
  ASSERT_EQ(parsed.ListCount(), 3);
  for (int i = 0; i < 3; ++i) {
    EXPECT_EQ(read[i].Handle, entries[i].Handle);
    EXPECT_EQ(read[i].State, entries[i].State);
    EXPECT_EQ(read[i].Handle, parsed[i].Handle);
    EXPECT_EQ(read[i].State, parsed[i].State);
  }
  ASSERT_TRUE(read.ReadPrinted(printed.data(), printed.size() - 1));  // without the zero byte
  EXPECT_EQ(read.ListCount(), 3);

  const Other others[] = {
      {"a handle past 32 bits", "<Handle>4294967295<", "<Handle>4294967296<"},
      {"a state past 16 bits", "<State>65535<", "<State>65536<"},
      {"a signed handle", "<Handle>9<", "<Handle>+9<"},
      {"an empty state", "<State>0<", "<State><"},
      {"another indent", "    <Job>\n        <Handle>1<", "  <Job>\n        <Handle>1<"},
      {"an attribute", "<Job>\n        <Handle>9<", "<Job id=\"1\">\n        <Handle>9<"},
      {"another element", "</State>\n    </Job>\n</JobhList>", "</State>\n<Name>x</Name>    </Job>\n</JobhList>"},
      {"text after the list", "</JobhList>\n", "</JobhList>\n<x/>"},
      {"no end", "</JobhList>\n", ""},
  };
  ExpectOthersLeftToTheParser(read, printed, others);
}

// A job list of four jobs as the manager prints it (a plain name, blanks, names outside ASCII
// and a name longer than a record holds), with its closing zero byte; jobs gets the entries.
std::string SamplePrintedJobList(nrCJobList& jobs) {
  const std::wstring longest(kListTextSize + 40, L'n');
  const std::wstring spaced = L"  two  spaces  ";
  const wchar_t* const names[] = {L"plain", spaced.c_str(), L"B\u00fchne \u65e5\u672c \U0001F600", longest.c_str()};
  uint32_t handle = 4294967295u;
  for (const wchar_t* name : names) {
    tag_QstJobList entry{};
    entry.Handle = handle--;
    entry.State = 65535;
    entry.Name = std::wstring(name).substr(0, kListTextSize - 1);
    entry.PlugName = L"Command Line Tool";
    entry.PlugVersion = 4294967295u;
    jobs.Add(&entry, 1);
  }
  // The record holds at most its field; the printed text of the long name is longer still.
  EXPECT_TRUE(jobs.Save());
  std::string printed = fc::WideToUtf8(Printed(jobs));
  const std::string cut = fc::WideToUtf8(longest.substr(0, kListTextSize - 1));
  printed.replace(printed.find(cut), cut.size(), fc::WideToUtf8(longest));
  printed.push_back('\0');
  return printed;
}

// The sample list changed in one place, each not the printed layout.
const Other kOtherJobLists[] = {
    {"an escape", ">plain<", ">a &amp; b<"},
    {"a character reference", ">plain<", ">&#x41;<"},
    {"a tab", ">plain<", ">a\tb<"},
    {"a line break", ">plain<", ">a\nb<"},
    {"an element in a name", ">plain<", "><b>x</b><"},
    {"an empty plug-in name", "<PlugName>Command Line Tool</PlugName>", "<PlugName />"},
    {"a version past 32 bits", "<PlugVersion>4294967295<", "<PlugVersion>4294967296<"},
    {"a handle past 32 bits", "<Handle>4294967295<", "<Handle>4294967296<"},
    {"a state past 16 bits", "<State>65535<", "<State>65536<"},
    {"an attribute", "<Job>\n        <Handle>4294967295<", "<Job id=\"1\">\n        <Handle>4294967295<"},
    {"text after the list", "</JobList>\n", "</JobList>\n<x/>"},
    {"a second zero byte", "</JobList>\n", std::string("</JobList>\n\0", 12)},
    {"no end", "</JobList>\n", ""},
    {"an entry cut short", "</PlugVersion>\n    </Job>\n</JobList>", "</PlugVersion>\n</JobList>"},
};

// The job list as the manager prints it is read without a parsed document, to the same
// entries as Parse and Load give; a text the parser could read otherwise is left to them.
TEST(RecordLists, PrintedJobListIsReadAsParsed) {
  nrCJobList jobs;
  const std::string printed = SamplePrintedJobList(jobs);
  nrCJobList read;
  ASSERT_TRUE(read.ReadPrinted(printed.data(), printed.size()));
  nrCJobList parsed;
  ASSERT_TRUE(parsed.Parse(printed.c_str()));
  ASSERT_TRUE(parsed.Load());
  ASSERT_EQ(read.ListCount(), 4);
  ExpectSameJobs(read, parsed);
  ExpectSameJobs(read, jobs);
  ASSERT_TRUE(read.ReadPrinted(printed.data(), printed.size() - 1));  // without the zero byte
  ExpectSameJobs(read, jobs);
  ExpectOthersLeftToTheParser(read, printed, kOtherJobLists);
}

// The compact list's entries as a job list holds them (texts cut to their field).
nrCJobList Widened(const nrCCompactJobList& compact) {
  nrCJobList wide;
  for (int i = 0; i < compact.Count(); ++i) {
    tag_QstJobList entry{};
    entry.Handle = compact[i].Handle;
    entry.State = compact[i].State;
    entry.Name = JobListText(compact.Name(i).get());
    entry.PlugName = JobListText(compact[i].PlugName);
    entry.PlugVersion = compact[i].PlugVersion;
    wide.Add(&entry, 1);
  }
  return wide;
}

// Reads text into the compact list in pieces of n bytes, the rest (if any) by the parser as
// a client does; false when the parser refuses the rest.
bool ReadInPieces(const std::string& text, size_t n, nrCCompactJobList& compact) {
  compact.BeginPrinted(text.size());
  for (size_t at = 0; at < text.size(); at += n) compact.FeedPrinted(text.data() + at, std::min(n, text.size() - at));
  if (compact.EndPrinted()) return true;
  nrCJobList rest;
  const std::string restText = compact.PrintedRest();
  const bool ok = rest.Parse(restText.c_str()) && rest.Load();
  compact.Add(rest);
  return ok;
}

// A printed job list read a piece at a time, however its bytes are cut, gives the entries it
// gives read whole; a list with entries not in the printed layout gives, from the first such
// entry on read by the parser, what the parser gives for the whole text.
TEST(RecordLists, APrintedJobListIsReadAPieceAtATime) {
  nrCJobList jobs;
  const std::string printed = SamplePrintedJobList(jobs);
  for (const size_t n : {size_t{1}, size_t{2}, size_t{7}, size_t{64}, size_t{4096}}) {
    SCOPED_TRACE(n);
    nrCCompactJobList compact;
    compact.BeginPrinted();
    for (size_t at = 0; at < printed.size(); at += n) {
      compact.FeedPrinted(printed.data() + at, std::min(n, printed.size() - at));
    }
    ASSERT_TRUE(compact.EndPrinted());
    EXPECT_EQ(compact.PrintedRest(), "");
    ExpectSameJobs(Widened(compact), jobs);
  }
  for (const auto& o : kOtherJobLists) {
    SCOPED_TRACE(o.what);
    std::string text = printed;
    text.replace(text.find(o.from), o.from.size(), o.to);
    nrCJobList whole;
    const bool wholeOk = whole.Parse(text.c_str()) && whole.Load();
    for (const size_t n : {size_t{1}, size_t{7}, size_t{4096}}) {
      SCOPED_TRACE(n);
      nrCCompactJobList compact;
      EXPECT_EQ(ReadInPieces(text, n, compact), wholeOk);
      if (wholeOk) ExpectSameJobs(Widened(compact), whole);
    }
  }
}

// The memory the C library hands out (its arenas and its mapped blocks).
size_t HeldMemory() {
  const struct mallinfo2 info = ::mallinfo2();
  return info.uordblks + info.hblkhd;
}

// A long job list read from its printed text costs what its texts cost: each entry is the
// record and its two texts at their length, with a block header each (a record of two fixed
// text fields took 2 KB an entry, seven times its printed text).
TEST(RecordLists, APrintedJobListIsHeldAtTheLengthOfItsTexts) {
  constexpr int kJobs = 5000;
  nrCJobList jobs;
  size_t expected = 0;
  constexpr size_t kBlockHeader = 2 * sizeof(size_t) + 16;  // the header and the rounding to 16 bytes
  // The record's three numbers and the heads of its two texts.
  constexpr size_t kRecord = 3 * sizeof(uint32_t) + 2 * sizeof(std::wstring);
  for (int i = 0; i < kJobs; ++i) {
    tag_QstJobList entry = Job(static_cast<uint32_t>(i + 1), 1, L"");
    entry.Name = L"list" + std::to_wstring(100000 + i) + L"-" + std::wstring(80, L'n');
    jobs.Add(&entry, 1);
    expected += kRecord + (entry.Name.size() + 1 + entry.PlugName.size() + 1) * sizeof(wchar_t) +
                2 * kBlockHeader;
  }
  ASSERT_TRUE(jobs.Save());
  const std::string printed = fc::WideToUtf8(Printed(jobs));
  jobs.Reset();
  jobs.ResetXml();

  nrCJobList read;
  const size_t before = HeldMemory();
  ASSERT_TRUE(read.ReadPrinted(printed.data(), printed.size()));
  const size_t after = HeldMemory();
  const size_t held = after > before ? after - before : 0;
  ASSERT_EQ(read.ListCount(), kJobs);
  EXPECT_EQ(read[kJobs - 1].Name, L"list" + std::to_wstring(100000 + kJobs - 1) + L"-" + std::wstring(80, L'n'));
  EXPECT_LE(held, expected) << "for " << printed.size() << " printed bytes";
}

TEST(RecordLists, ShortLivedListsEmptyTheirDocumentAfterLoading) {
  nrCJobhList handles;
  tag_QstJobhList h{9, 3};
  handles.Add(&h, 1);
  ASSERT_TRUE(handles.Save());
  nrCJobhList handlesBack;
  ASSERT_TRUE(handlesBack.Parse(Printed(handles).c_str()));
  ASSERT_TRUE(handlesBack.Load());
  EXPECT_EQ(handlesBack.ListCount(), 1);
  EXPECT_EQ(handlesBack[0].State, 3);
  EXPECT_EQ(Printed(handlesBack), L"");

  nrCServerErrorList errors;
  tag_nrSrvMsgList e{kMacB, L"adapter failed"};
  errors.Add(&e, 1);
  ASSERT_TRUE(errors.Save());
  nrCServerErrorList errorsBack;
  ASSERT_TRUE(errorsBack.Parse(Printed(errors).c_str()));
  ASSERT_TRUE(errorsBack.Load());
  EXPECT_EQ(errorsBack.FindServer(kMacB), 0);
  EXPECT_EQ(errorsBack.FindServer(kMacA), -1);
  EXPECT_STREQ(errorsBack[0].Msg, L"adapter failed");
  EXPECT_EQ(Printed(errorsBack), L"");
}

TEST(RecordLists, Searches) {
  nrCJobList jobs;
  EXPECT_EQ(jobs.FindJob(1), -1);
  const tag_QstJobList three[] = {Job(1, 0, L"a"), Job(2, 0, L"b"), Job(2, 0, L"c")};
  jobs.Add(three, 3);
  EXPECT_EQ(jobs.FindJob(2), 1);

  nrCServerList servers;
  const tag_QstSrvList two[] = {{kMacA, 0, L"Render"}, {kMacB, 0, L"render"}};
  servers.Add(two, 2);
  EXPECT_EQ(servers.FindServer(L"render"), 1);  // case counts
  EXPECT_EQ(servers.FindServer(L"RENDER"), -1);
  EXPECT_EQ(servers.FindServer(kMacB), 1);  // all eight bytes count
}

}  // namespace
