// The render-server record: the server document against its golden file, partial
// documents, the schedule against a replaced clock, and the plug-in list with scripted
// handlers.
#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <ctime>
#include <string>
#include <vector>

#include "datamodel/jobs/job.h"
#include "datamodel/servers/server.h"
#include "foundation/core/globallog.h"
#include "platform/clock/clock.h"
#include "tests/datamodel/servers/fake_plugins.h"
#include "tests/datamodel/servers/scratch.h"

namespace {

// Checks nrCServer and its collection through their public calls, mostly by moving one sample
// record between memory, XML text and files. Save puts the record into the document and Load reads
// it back, so tests that need a special document either edit the saved text or parse their own.
// Plug-in tests read the fake manager's event log to see when handlers and instances are made and
// released. Schedule tests fix the time zone, and the clock where the current hour matters, so
// results do not depend on the machine.
const tag_GMAC kMac{{0x00, 0x1A, 0x2B, 0x3C, 0x4D, 0x5E, 0x00, 0x00}};

// These values have to agree with the golden file. Starting from {} also gives the text arrays
// defined bytes after their terminators, which matters because ExpectSameRecord compares whole
// structs.
tag_nrServer SampleRecord() {
  tag_nrServer r{};
  r.Version = 300;
  r.TotalTasks = 12;
  r.TotalTime = 3.5f;
  r.PerfIndex = 1.25f;
  r.SysInfo.TotalMemory = 1073741824u;
  r.SysInfo.TotalMemoryF = 1073741824.0f;
  r.SysInfo.NumCpus = 8;
  std::wcscpy(r.SysInfo.Platform, L"Linux 6.1");
  std::wcscpy(r.SysInfo.ComputerName, L"render01");
  std::wcscpy(r.SysInfo.User, L"ana");
  std::wcscpy(r.SysInfo.IPAddress, L"10.0.0.7");
  r.SysInfo.WorkDiskSpace = 5120;
  r.SysInfo.Mac = kMac;
  r.NetStatus = {1, 2, 3, 4, tag_GTIME{2024, 1, 3, 3, 8, 0, 0, 0}};
  // One bit stands for each hour, so a full day is 24 set bits, written as 16777215 in the
  // document.
  for (uint32_t& d : r.Schedule.Days) d = kScheduleAllHours;
  // Bits 16 to 23 are set, which are the hours 16:00 to 23:00.
  r.Schedule.Days[0] = 0x00FF0000u;  // Sunday from 16:00
  r.Schedule.AttPriority = 2;
  r.Schedule.UnaPriority = 1;
  r.Handle = kMac;
  r.CurStatus = 3;
  r.CurrentJob = 17;
  r.CurrentTask = 42;
  r.TaskStarted = tag_GTIME{2024, 1, 3, 3, 9, 15, 30, 250};
  return r;
}

// The sample server with one plug-in that has a handler and one the manager cannot create.
void AddSamplePlugins(nrCServer& server) {
  server.AddPlugin(Descriptor(L"Command", 300, L"Command-line jobs"));
  // The & and < in the extra text make the round trip cover XML escaping as well.
  server.AddPlugin(Descriptor(L"Prism", -1, L"Prism scenes", L"threads=8 & gpu<2"));
}

void ExpectSameRecord(const tag_nrServer& a, const tag_nrServer& b) {
  EXPECT_EQ(a.Version, b.Version);
  EXPECT_EQ(a.TotalTasks, b.TotalTasks);
  EXPECT_EQ(a.TotalTime, b.TotalTime);
  EXPECT_EQ(a.PerfIndex, b.PerfIndex);
  // The byte comparison covers everything in the struct, including text after a terminator, so
  // both sides must have been filled alike from the start.
  EXPECT_EQ(0, std::memcmp(&a.SysInfo, &b.SysInfo, sizeof a.SysInfo));
  EXPECT_EQ(0, std::memcmp(&a.NetStatus, &b.NetStatus, sizeof a.NetStatus));
  EXPECT_EQ(0, std::memcmp(&a.Schedule, &b.Schedule, sizeof a.Schedule));
  EXPECT_EQ(a.Handle, b.Handle);
  EXPECT_EQ(a.CurStatus, b.CurStatus);
  EXPECT_EQ(a.CurrentJob, b.CurrentJob);
  EXPECT_EQ(a.CurrentTask, b.CurrentTask);
  EXPECT_EQ(0, std::memcmp(&a.TaskStarted, &b.TaskStarted, sizeof a.TaskStarted));
}

// Save comes first so that the document holds the current record and handler data before it is
// written. A failed ASSERT here ends only this helper; the calling test carries on.
void SaveToFile(nrCServer& server, const std::wstring& file) {
  ASSERT_TRUE(server.Save());
  ASSERT_TRUE(server.OpenWrite(file.c_str()));
  ASSERT_TRUE(server.Write());
  ASSERT_TRUE(server.Close());
}

// Relative to the project root; SourceFile puts FC_SOURCE_DIR in front, or the current folder when
// that is unset.
const std::string kServerGolden = "tests/datamodel/servers/fixtures/server.xml";

TEST(ServerDocument, MatchesTheGoldenFileAndResavesByteForByte) {
  DataScratch dir;
  FakePluginManager pm;
  pm.known = {{L"Command", HandlerMode::Normal}};
  {
    nrCServer server(SampleRecord(), &pm);
    AddSamplePlugins(server);
    SaveToFile(server, dir.WideFile("server.xml"));
  }
  const std::string golden = ReadFileBytes(SourceFile(kServerGolden));
  ASSERT_FALSE(golden.empty());
  EXPECT_EQ(ReadFileBytes(dir.File("server.xml")), golden);

  // Loads the golden file, not the copy just written, so reading is checked apart from writing.
  nrCServer back(fc::Utf8ToWide(SourceFile(kServerGolden)).c_str(), &pm);
  tag_nrServer expected = SampleRecord();
  expected.PlugCount = 2;
  ExpectSameRecord(*back.Server(), expected);
  ASSERT_EQ(back.PluginCount(), 2);
  FARMCORE_DESCRIPTOR d;
  ASSERT_TRUE(back.GetPlugin(1, d));
  EXPECT_STREQ(d.Name, L"Prism");
  EXPECT_EQ(d.Version, -1);  // 4294967295 in the file
  EXPECT_STREQ(d.Description, L"Prism scenes");
  EXPECT_EQ(d.Extra, L"threads=8 & gpu<2");
  // The cast is valid because this manager's handlers are all ScriptedHandler objects.
  auto* handler = static_cast<ScriptedHandler*>(back.PlugHandler(L"Command", 300));
  ASSERT_NE(handler, nullptr);
  EXPECT_EQ(handler->loadedSlots, 4);  // the handler's own subtree came back to it

  // The handler writes its slots member, not loadedSlots. Both are 4 here, so the second save can
  // match the golden bytes.
  SaveToFile(back, dir.WideFile("again.xml"));
  EXPECT_EQ(ReadFileBytes(dir.File("again.xml")), golden);
}

TEST(ServerDocument, NewRecordAndPartialDocuments) {
  nrCServer fresh(nullptr);
  ASSERT_TRUE(fresh.Save());
  CSimpleStream stream;
  fresh.WriteBuffer(stream);
  const std::wstring text = stream.Buffer();
  EXPECT_NE(text.find(L"<Sun>16777215</Sun>"), std::wstring::npos);
  EXPECT_NE(text.find(L"<Sat>16777215</Sat>"), std::wstring::npos);
  EXPECT_EQ(text.find(L"Plugin"), std::wstring::npos);  // neither Plugins nor its comment
  EXPECT_STREQ(fresh.HandleStr(), L"$$$$$$$$$$$$");

  // The last three fields are compared only when ok is true. Note the difference the table pins
  // down: a Runtime element without one of its values gives that value's "none" constant, while a
  // document without Runtime leaves both at 0.
  struct Case {
    const char* what;
    std::wstring from;  // removed from the sample document
    std::wstring to;
    bool ok;
    int32_t att;
    uint32_t job;
    uint32_t task;
  } cases[] = {
      {"whole document", L"", L"", true, 2, 17, 42},
      {"no Priority", L"<Priority>\n        <AttPriority>2</AttPriority>\n        <UnaPriority>1</UnaPriority>\n    </Priority>", L"", true, 0, 17, 42},
      {"Runtime without CurrentTask", L"<CurrentTask>42</CurrentTask>", L"", true, 2, 17, kNoCurrentTask},
      {"Runtime without CurrentJob", L"<CurrentJob>17</CurrentJob>", L"", true, 2, kNoCurrentJob, 42},
      {"no Runtime", L"<Runtime>", L"<Other>", true, 2, 0, 0},
      {"no UserName", L"<UserName>ana</UserName>", L"", true, 2, 17, 42},
      {"no NumCpu", L"<NumCpu>8</NumCpu>", L"", false, 0, 0, 0},
      {"no Thu", L"<Thu>16777215</Thu>", L"", false, 0, 0, 0},
  };
  // No Save call comes before WriteBuffer, so this relies on the constructor that takes a record
  // having filled the document already.
  nrCServer sample(SampleRecord(), nullptr);
  CSimpleStream sampleText;
  sample.WriteBuffer(sampleText);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    std::wstring body = sampleText.Buffer();
    if (!c.from.empty()) {
      const size_t at = body.find(c.from);
      // Guards against a change in the document's layout: the Priority case matches line breaks
      // and indentation exactly, and a text not found would otherwise test nothing.
      ASSERT_NE(at, std::wstring::npos);
      body.replace(at, c.from.size(), c.to);
      // The closing tag, 10 characters long, must be renamed along with the opening one, or the
      // text would no longer be well-formed and Parse would fail instead of Load being tested.
      if (c.to == L"<Other>") body.replace(body.find(L"</Runtime>"), 10, L"</Other>");
    }
    nrCServer server(nullptr);
    // Parse has to succeed even for the cases that are refused, since it is Load that notices a
    // missing required value.
    ASSERT_TRUE(server.Parse(body.c_str()));
    EXPECT_EQ(server.Load(), c.ok);
    if (!c.ok) continue;
    EXPECT_EQ(server.Server()->Schedule.AttPriority, c.att);
    EXPECT_EQ(server.Server()->CurrentJob, c.job);
    EXPECT_EQ(server.Server()->CurrentTask, c.task);
    EXPECT_EQ(server.Server()->SysInfo.Mac, kMac);
    EXPECT_STREQ(server.Name(), L"render01");
  }
}

TEST(ServerDocument, ConstructorsThatCannotReadThrowAValue) {
  DataScratch dir;
  // The elements are never closed, so this file exists but cannot be parsed, unlike missing.xml,
  // which cannot be opened.
  WriteFileBytes(dir.File("broken.xml"), "<Server><ServerInfo>");
  for (const std::string& name : {std::string("missing.xml"), std::string("broken.xml")}) {
    SCOPED_TRACE(name);
    try {
      nrCServer server(dir.WideFile(name).c_str(), nullptr);
      ADD_FAILURE() << "no exception";
    } catch (const nrXmlLoadError& e) {
      EXPECT_EQ(e.GetError(), FC_ERR_XML);
      // The message must name the file, so that a log reader can tell which record failed.
      EXPECT_NE(std::wstring(e.GetErrorText()).find(dir.WideFile(name)), std::wstring::npos);
    }
  }
  // Well-formed XML that lacks most of the required values: parsing succeeds, and the constructor
  // throws when it loads the record.
  nrXml notAServer;
  ASSERT_TRUE(notAServer.Parse(L"<Server><ServerInfo><Version>300</Version></ServerInfo></Server>"));
  EXPECT_THROW(nrCServer(notAServer, nullptr), nrXmlLoadError);
}

// A handle that was never set shows as dollar signs; a set one shows as two upper-case hex digits
// for each of its 8 bytes. The second SetHandle shows that the text is renewed, not kept from the
// first call.
TEST(ServerRecord, HandleTextFollowsTheHandle) {
  nrCServer server(nullptr);
  EXPECT_STREQ(server.HandleStr(), L"$$$$$$$$$$$$");
  server.SetHandle(kMac);
  EXPECT_STREQ(server.HandleStr(), L"001A2B3C4D5E0000");
  // Setting the handle also changes the hardware address in the system information.
  EXPECT_EQ(server.Server()->SysInfo.Mac, kMac);
  server.SetHandle(tag_GMAC{{0xAA, 0xBB, 0xCC, 0xDD, 0xEE, 0xFF, 0x01, 0x02}});
  EXPECT_STREQ(server.HandleStr(), L"AABBCCDDEEFF0102");
}

// Pins the local time zone to UTC for each test, so that an hour in the schedule matches the UTC
// time given to the clock, and puts the old setting back afterwards.
class ServerAvailability : public ::testing::Test {
 protected:
  void SetUp() override {
    const char* tz = std::getenv("TZ");
    // Copied into a string because the pointer from getenv may stop being valid once setenv runs.
    savedTz_ = tz != nullptr ? tz : "";
    hadTz_ = tz != nullptr;
    setenv("TZ", "UTC", 1);
    // Makes the C library take up the changed TZ value; the same is needed after restoring it.
    tzset();
  }
  void TearDown() override {
    // An unset TZ and an empty one are different settings, so the flag decides, not the text.
    if (hadTz_) {
      setenv("TZ", savedTz_.c_str(), 1);
    } else {
      unsetenv("TZ");
    }
    tzset();
  }

 private:
  std::string savedTz_;
  bool hadTz_ = false;
};

TEST_F(ServerAvailability, ClampsDaysAndHours) {
  nrCServer server(nullptr);
  // A new record has every hour set, so the schedule is emptied first; otherwise the bits set
  // below could not be told apart.
  tag_QstSrvSchedule none{};
  server.SetSchedule(none);
  server.SetSchedule(6, 23, true);
  // Day 9 becomes 6 and hour 30 becomes 23, the one hour set so far.
  EXPECT_TRUE(server.GetSchedule(9, 30));  // Saturday 23:00
  // Both values are raised to 0, which sets bit 0 of Sunday and gives the mask 1.
  server.SetSchedule(-1, -5, true);        // Sunday 00:00
  EXPECT_EQ(server.Server()->Schedule.Days[0], 1u);
  server.SetSchedule(0, 0, false);
  EXPECT_EQ(server.Server()->Schedule.Days[0], 0u);
  // Clearing Sunday's hour must leave Saturday's bit 23 alone.
  EXPECT_EQ(server.Server()->Schedule.Days[6], 1u << 23);
}

TEST_F(ServerAvailability, IsAvailableFollowsTheReplacedClock) {
  fc::clock::ManualClock clock(1000, 1704292200000);  // Wednesday 2024-01-03 14:30 UTC
  // Declared after the clock, so it is destroyed first and the clock still exists while it is in
  // use.
  fc::clock::ScopedClockSource use(clock);
  nrCServer server(nullptr);
  EXPECT_TRUE(server.IsAvailable());  // a new record works every hour
  // Days count from Sunday as 0, so 3 is Wednesday, and hour 14 covers the clock's 14:30.
  server.SetSchedule(3, 14, false);
  EXPECT_FALSE(server.IsAvailable());
  clock.AdvanceMs(30 * 60 * 1000);  // 15:00
  EXPECT_TRUE(server.IsAvailable());
  // Moves on 23 hours from Wednesday 15:00. It is the hour that was cleared, but on another day,
  // so the server is available.
  clock.AdvanceMs(24ll * 3600 * 1000 - 3600 * 1000);  // Thursday 14:00
  EXPECT_TRUE(server.IsAvailable());
}

// Records the log lines that reach the console fall-back.
class LogRecorder : public nrSysLogCB {
 public:
  // The logger keeps a pointer to this object, so the destructor has to reset it before the object
  // goes away.
  LogRecorder() { QS_SetDefaultLoggerCB(this); }
  ~LogRecorder() override { QS_ResetDefaultLoggerForTests(); }
  void Log(uint32_t level, const wchar_t* text) override { lines.push_back({level, text}); }
  void LogComplete() override {}
  std::vector<std::pair<uint32_t, std::wstring>> lines;
};

// A listed version of -1 matches whatever version is asked for. That is why adding Command version
// 5 changes nothing, and why a lookup for version 12345 finds entry 0.
TEST(ServerPlugins, FindAddAndLog) {
  FakePluginManager pm;
  pm.known = {{L"Command", HandlerMode::Normal}, {L"Bare", HandlerMode::None}};
  nrCServer server(&pm);
  server.AddPlugin(Descriptor(L"Command", -1));
  server.AddPlugin(Descriptor(L"Bare", 300));
  server.AddPlugin(Descriptor(L"Command", 5));  // listed with version -1 already
  EXPECT_EQ(server.PluginCount(), 2);
  EXPECT_EQ(pm.events.log, (std::vector<std::wstring>{L"instance created Command", L"init Command",
                                                      L"instance created Bare", L"instance released Bare"}));
  EXPECT_EQ(pm.live, 1);  // an instance without a handler goes back at once

  // Created after the plug-ins are added, so only lines from the lookups below are recorded.
  LogRecorder log;
  EXPECT_EQ(server.FindPlugin(L"Command", 12345), 0);
  EXPECT_EQ(server.FindPlugin(L"Bare", 300), 1);
  // An empty name is turned away without a log line, whereas the failed lookup further down logs
  // the whole list.
  EXPECT_EQ(server.FindPlugin(L"", 300), -1);
  EXPECT_TRUE(log.lines.empty());
  EXPECT_EQ(server.FindPlugin(L"command", 300), -1);  // names are exact
  ASSERT_EQ(log.lines.size(), 1u);
  EXPECT_EQ(log.lines[0].first, LOG_DEBUGEX);
  EXPECT_EQ(log.lines[0].second,
            L"Looking for command version 300.  Found: \"Command\" version -1: \"Bare\" version 300.");
  // The entry stays in the list although its instance went back; it just has no handler to return.
  EXPECT_EQ(server.PlugHandler(L"Bare", 300), nullptr);
  FARMCORE_DESCRIPTOR d;
  // With two entries the valid indexes are 0 and 1, so 2 and -1 are the nearest ones outside.
  EXPECT_FALSE(server.GetPlugin(2, d));
  EXPECT_FALSE(server.GetPlugin(-1, d));
}

TEST(ServerPlugins, HandlersAndInstancesGoBackHandlerFirst) {
  FakePluginManager pm;
  pm.known = {{L"Command", HandlerMode::Normal}};
  {
    nrCServer server(&pm);
    server.AddPlugin(Descriptor(L"Command", 300));
    ASSERT_TRUE(server.Save());
    // Drops the events from AddPlugin, so the comparison sees only what Load causes.
    pm.events.log.clear();
    ASSERT_TRUE(server.Load());  // releases the old entry, then lists it afresh
    EXPECT_EQ(pm.events.log, (std::vector<std::wstring>{L"handler released Command", L"instance released Command",
                                                        L"instance created Command", L"init Command"}));
    // Cleared again just before the scope ends, leaving only the events of the server's
    // destructor.
    pm.events.log.clear();
  }
  EXPECT_EQ(pm.events.log, (std::vector<std::wstring>{L"handler released Command", L"instance released Command"}));
  EXPECT_EQ(pm.live, 0);
}

// Save, Load and CanAssign must turn both a false result and an exception from the handler into
// false. A plug-in without a handler counts as success in all three.
TEST(ServerPlugins, HandlerFailuresAndExceptionsCountAsFalse) {
  struct Case {
    HandlerMode mode;
    bool save;
    bool load;
    bool assign;
  } cases[] = {
      {HandlerMode::Normal, true, true, true},      {HandlerMode::None, true, true, true},
      {HandlerMode::FailSave, false, true, true},   {HandlerMode::ThrowSave, false, true, true},
      {HandlerMode::FailLoad, true, false, true},   {HandlerMode::ThrowLoad, true, false, true},
      {HandlerMode::Refuse, true, true, false},     {HandlerMode::ThrowAssign, true, true, false},
  };
  nrCJob job;
  std::wcscpy(job.Job()->PlugName, L"Command");
  job.Job()->PlugVersion = 300;
  nrCJobManager jm(nullptr, &job);
  for (const Case& c : cases) {
    SCOPED_TRACE(static_cast<int>(c.mode));
    FakePluginManager pm;
    pm.known = {{L"Command", c.mode}};
    nrCServer server(&pm);
    server.AddPlugin(Descriptor(L"Command", 300));
    EXPECT_EQ(server.Save(), c.save);
    // Asked even after a failed Save, since the two answers must not affect each other.
    EXPECT_EQ(server.CanAssign(jm), c.assign);
    nrCServer reader(&pm);
    // A separate server makes the document because the one under test may be set to fail its own
    // Save. Copy then passes the document to the reader, whose Load creates a handler in the mode
    // being tested.
    nrCServer writer(nullptr);  // writes the document without handlers
    writer.AddPlugin(Descriptor(L"Command", 300));
    ASSERT_TRUE(writer.Save());
    reader.Copy(writer);
    EXPECT_EQ(reader.Load(), c.load);
  }

  // A server that does not list the job's plug-in may not take it.
  nrCServer other(nullptr);
  other.AddPlugin(Descriptor(L"Prism", -1));
  EXPECT_FALSE(other.CanAssign(jm));
}

// Both Plugin elements count towards PlugCount, giving 2, but the list keeps one entry. Its
// handler is loaded twice, with Slots 2 and then 9, so 9 remains.
TEST(ServerPlugins, ASecondEntryOfTheSameVersionFeedsTheFirstHandler) {
  FakePluginManager pm;
  pm.known = {{L"Command", HandlerMode::Normal}};
  nrCServer server(&pm);
  const std::wstring plug = L"<Plugin><PlugName>Command</PlugName><PlugVersion>300</PlugVersion>"
                            L"<PlugSpecific><Slots>%d</Slots></PlugSpecific></Plugin>";
  // Leaves out Priority and Runtime, which Load accepts, but keeps the values it needs, so the
  // plug-in list is what gets tested.
  std::wstring body = L"<Server><ServerInfo><Version>300</Version><Name>n</Name><TotalTasks>0</TotalTasks>"
                      L"<TotalTime>0</TotalTime><PerfIndex>0</PerfIndex><IPAddress></IPAddress></ServerInfo>"
                      L"<HardwareInfo><NumCpu>1</NumCpu><Platform>p</Platform><WorkDiskSpace>0</WorkDiskSpace>"
                      L"<MacAddress>001A2B3C4D5E0000</MacAddress></HardwareInfo>"
                      L"<NetworkStatus><DropPackets>0</DropPackets><BadPackets>0</BadPackets>"
                      L"<TcpRequests>0</TcpRequests><UdpRequests>0</UdpRequests><BootTime></BootTime></NetworkStatus>"
                      L"<ServerSchedule><Sun>1</Sun><Mon>1</Mon><Tue>1</Tue><Wed>1</Wed><Thu>1</Thu><Fri>1</Fri>"
                      L"<Sat>1</Sat></ServerSchedule><Plugins>";
  for (int slots : {2, 9}) {
    std::wstring p = plug;
    p.replace(p.find(L"%d"), 2, std::to_wstring(slots));
    body += p;
  }
  body += L"</Plugins></Server>";
  ASSERT_TRUE(server.Parse(body.c_str()));
  ASSERT_TRUE(server.Load());
  EXPECT_EQ(server.Server()->PlugCount, 2u);
  EXPECT_EQ(server.PluginCount(), 1);
  auto* handler = static_cast<ScriptedHandler*>(server.PlugHandler(L"Command", 300));
  ASSERT_NE(handler, nullptr);
  EXPECT_EQ(handler->loadedSlots, 9);
}

// The handles differ only in the last byte, so a search over fewer than eight bytes would find a
// server for kMac, whose last byte is 0, instead of -1.
TEST(ServerCollection, FindsByAllEightBytesAndOwnsItsServers) {
  nrCServerCollection servers;
  for (uint8_t last : {1, 2}) {
    auto* s = new nrCServer(nullptr);
    tag_GMAC mac = kMac;
    mac.b[7] = last;
    s->SetHandle(mac);
    // Takes the address of a pointer and a count. The collection owns the server from here on, so
    // the test must not delete it.
    servers.Add(&s, 1);
  }
  tag_GMAC second = kMac;
  second.b[7] = 2;
  EXPECT_EQ(servers.FindServer(second), 1);
  EXPECT_EQ(servers.FindServer(kMac), -1);
}

}  // namespace
