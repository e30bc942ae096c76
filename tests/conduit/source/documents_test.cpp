// The gateway's pieces that need no manager: the XML writers and the document wrapper, the
// node kinds, the administrators and rights, the log level map and the dummy archive's bytes.
#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "ConduitServerDaemon.h"
#include "datamodel/jobs/jobrecord.h"
#include "src/conduit/source/gatewaytext.h"
#include "src/conduit/source/jobdocuments.h"
#include "src/conduit/source/managersession.h"
#include "src/conduit/source/nodetree.h"
#include "src/conduit/source/nr_conduitServer.h"
#include "src/conduit/source/xmlwriter.h"
#include "xml/XmlEntities.h"

using namespace nrConduit;

namespace {
std::string hex(const std::string& bytes) {
  static const char* digits = "0123456789ABCDEF";
  std::string out;
  for (unsigned char c : bytes) {
    out += digits[c >> 4];
    out += digits[c & 15];
  }
  return out;
}

// Runs what in the time zone, the process's zone restored after.
template <class What>
void inZone(const char* zone, What what) {
  const char* was = std::getenv("TZ");
  const std::string before = was != nullptr ? was : "";
  setenv("TZ", zone, 1);
  tzset();
  what();
  if (was != nullptr) {
    setenv("TZ", before.c_str(), 1);
  } else {
    unsetenv("TZ");
  }
  tzset();
}
}  // namespace

TEST(XmlWriters, EscapingOfElementsAndAttributes) {
  struct Row {
    std::string value;
    bool escape;
    std::string element, attribute;
  };
  const std::vector<Row> rows = {
      {"plain text", true, "<n>plain text</n>\n", " n=\"plain text\""},
      {"a<b & c>d", true, "<n>a&lt;b &amp; c&gt;d</n>\n", " n=\"a&lt;b &amp; c&gt;d\""},
      {"say \"hi\" 'x'", true, "<n>say \"hi\" 'x'</n>\n", " n=\"say &quot;hi&quot; 'x'\""},
      {"a<b&\"", false, "<n>a<b&\"</n>\n", " n=\"a<b&\"\""},
      {"", true, "<n></n>\n", " n=\"\""},
  };
  for (const Row& r : rows) {
    xmlTagWriter tags;
    tags.write("n", r.value, r.escape);
    EXPECT_EQ(r.element, tags.text()) << r.value;
    xmlAttribWriter attributes;
    attributes.write("n", r.value, r.escape);
    EXPECT_EQ(r.attribute, attributes.text()) << r.value;
  }
  std::string escaped;
  Conduit::appendXmlEscaped(escaped, "&&x<'>", kElementEscapes);
  EXPECT_EQ("&amp;&amp;x&lt;'&gt;", escaped);
}

TEST(XmlWriters, AnOpenStartTagIsClosedByWhateverFollows) {
  xmlAttribWriter w;
  w.startTag("info");
  w.startTag("job", true);
  w.write("id", "7", false);
  w.write("user", "a\"b", true);
  EXPECT_TRUE(w.tagOpen());
  w.endTag("job");
  w.startTag("list", true);
  w.writeInt("count", -3);
  w.startTag("inner", false, false);
  w.endTag("inner");
  w.endTag("list");
  w.endTag("info");
  EXPECT_FALSE(w.tagOpen());
  EXPECT_EQ("<info>\n<job id=\"7\" user=\"a&quot;b\"></job>\n<list count=\"-3\"><inner></inner>\n</list>\n</info>\n",
            w.text());

  xmlTagWriter t;
  t.startTag("info");
  t.writeInt("n", 42);
  t.writeWide("name", L"caf\u00e9 \U0001F600 <x>", true);
  t.endTag("info");
  EXPECT_EQ("<info>\n<n>42</n>\n<name>caf\xC3\xA9 \xF0\x9F\x98\x80 &lt;x&gt;</name>\n</info>\n", t.text());
  ConduitStrList list;
  for (const char* s : {"a", "b c", ""}) list.push_back(s);
  EXPECT_EQ("a,b c,", joinList(list));
}

TEST(XmlWrapper, ValuesPathsAndCopies) {
  nrXml doc;
  xmlWrapper w(doc, "<info><n>12abc</n><n>99</n><word>x</word><empty></empty></info>");
  w.findPath("/info");
  int n = -1;
  EXPECT_TRUE(w.getInt("n", n));
  EXPECT_EQ(12, n);  // leading digits; the first element of a name wins
  EXPECT_TRUE(w.getInt("word", n));
  EXPECT_EQ(0, n);
  n = 5;
  EXPECT_FALSE(w.getInt("missing", n));
  EXPECT_EQ(5, n);
  std::string text = "unchanged";
  EXPECT_FALSE(w.getValue("missing", text));
  EXPECT_EQ("unchanged", text);
  EXPECT_THROW(w.findPath("/info/none"), Exception);
  w.findPathIfExists("/info/none");
  EXPECT_TRUE(w.getValue("word", text));  // still at /info
  EXPECT_EQ("x", text);

  w.resetPath("/info/extra/deep");
  w.addInt("k", 3);
  w.addBool("flag", true);
  w.resetPath("/info/extra");  // emptied again
  w.addInt("k", 4);
  CSimpleStream out;
  ASSERT_TRUE(out.Init(256));
  w.findPath("/info/extra");
  ASSERT_TRUE(w.writeBranch(out));
  const std::string printed = toUtf8(out.Buffer());
  EXPECT_NE(std::string::npos, printed.find("<k>4</k>")) << printed;
  EXPECT_EQ(std::string::npos, printed.find("deep")) << printed;

  nrXml other;
  xmlWrapper source(other, "<cmdData><exe>run</exe></cmdData>");
  nrXml target;
  xmlWrapper into(target, "<Job><JobDetails></JobDetails></Job>");
  into.findPath("/Job/JobDetails");
  into.copyChildrenFrom(source);
  into.findPath("/Job/JobDetails/cmdData");
  EXPECT_TRUE(into.getValue("exe", text));
  EXPECT_EQ("run", text);

  nrXml bad;
  EXPECT_THROW(xmlWrapper(bad, "<info><n>1</info>"), Exception);

  // A document nested past any thread's stack, in forms whose first markup ends at its first
  // '>', is a syntax error like any other, as bytes and as declared UTF-8.
  for (const std::string before : {"<?x>", "<?xml version=\"1.0\" encoding=\"UTF-8\" ?><?x>", "<r><?pi>"}) {
    std::string deep = before;
    for (int i = 0; i < 200000; ++i) deep += "<a>";
    nrXml refused;
    EXPECT_THROW(xmlWrapper(refused, deep.c_str()), Exception) << before;
  }
}

// A client's document is read no further once the gateway's daemon is asked to stop (its
// stop waits for the request being served): the read is refused as a syntax error; a small
// document is read before the stop is asked for, and every document again after it.
TEST(XmlWrapper, AStoppingGatewayReadsNoLargeDocument) {
  std::string large = "<JobDetails>";
  for (int i = 0; i < 20000; ++i) large += "<a>t</a>";
  large += "</JobDetails>";
  ConduitServerDaemonRequestStop(false);
  {
    nrXml refused;
    EXPECT_THROW(xmlWrapper(refused, large.c_str()), Exception);
    nrXml small;
    EXPECT_NO_THROW(xmlWrapper(small, "<i><d>1</d></i>"));
  }
  ConduitServerDaemonClearStop();
  nrXml read;
  EXPECT_NO_THROW(xmlWrapper(read, large.c_str()));
}

TEST(XmlWrapper, UndeclaredTextIsUtf8UnlessItIsNot) {
  struct Row {
    std::string input, expected;
  };
  const std::vector<Row> rows = {
      // valid UTF-8 without a declaration, a non-BMP character included
      {"<i><d>caf\xC3\xA9 \xF0\x9F\x98\x80</d></i>", "caf\xC3\xA9 \xF0\x9F\x98\x80"},
      // bytes that are not UTF-8: read as Windows-1252
      {"<i><d>caf\xE9 \x80</d></i>", "caf\xC3\xA9 \xE2\x82\xAC"},
      // a declaration naming UTF-8
      {"<?xml version=\"1.0\" encoding=\"UTF-8\"?><i><d>\xC3\xA9</d></i>", "\xC3\xA9"},
      // a declaration without an encoding: UTF-8 as well
      {"<?xml version=\"1.0\"?><i><d>\xC3\xA9</d></i>", "\xC3\xA9"},
  };
  for (const Row& r : rows) {
    nrXml doc;
    xmlWrapper w(doc, r.input.c_str());
    w.findPath("/i");
    std::string value;
    ASSERT_TRUE(w.getValue("d", value)) << r.input;
    EXPECT_EQ(r.expected, value) << r.input;
  }
}

// The /jobs document of a small queue, byte for byte: attributes in their order, texts
// escaped, the host's UUID only where the job has one, times of zero left out.
TEST(XmlWriters, TheJobListDocumentIsWrittenExactly) {
  auto list = std::make_shared<nrCJobWList>();
  tag_QstJobWList a;
  a.Handle = 7;
  a.State = 1;
  a.Name = L"shot";
  a.Description = L"a \"b\" <c> & d";
  a.PlugName = L"Command Line Tool";
  a.Priority = 50;
  a.NumberTasks = 10;
  a.TasksCompleted = 3;
  a.FailedServers = 1;
  a.ActiveServers = 2;
  a.User = L"bob";
  a.Computer = L"ws1";
  a.ClientHostUUID = L"u-1";
  a.Submitted = tag_GTIME{2014, 3, 0, 5, 7, 8, 9, 0};
  a.Started = tag_GTIME{2014, 3, 0, 5, 7, 8, 10, 0};
  list->push_back(a);
  tag_QstJobWList b;
  b.Handle = 4294967295u;
  b.Name = L"z";
  list->push_back(b);
  std::string text;
  inZone("UTC", [&] { text = writeJobList([list] { return std::shared_ptr<const nrCJobWList>(list); }, ""); });
  const std::string expected =
      "<info>\n"
      "<job id=\"7\" name=\"shot\" user=\"bob\" host=\"ws1\" hostUUID=\"u-1\" "
      "description=\"a &quot;b&quot; &lt;c&gt; &amp; d\" pluginName=\"Command Line Tool\" state=\"" +
      std::string(jobStateName(1)) +
      "\" priority=\"50\" submittedTimeSec=\"1394003289\" submittedTime=\"2014-03-05 07:08:09\" "
      "startTimeSec=\"1394003290\" startTime=\"2014-03-05 07:08:10\" numTasks=\"10\" numTasksCompleted=\"3\" "
      "order=\"1\" nbFailedServers=\"1\" "
      "nbAssignedServers=\"2\"></job>\n"
      "<job id=\"4294967295\" name=\"z\" user=\"\" host=\"\" description=\"\" pluginName=\"\" state=\"" +
      std::string(jobStateName(0)) +
      "\" priority=\"0\" numTasks=\"0\" numTasksCompleted=\"0\" order=\"2\" nbFailedServers=\"0\" "
      "nbAssignedServers=\"0\"></job>\n"
      "</info>\n";
  EXPECT_EQ(hex(text), hex(expected)) << text;
}

// The job list's texts and times are written straight into the document: each comes out as
// its conversion alone writes it (toUtf8 or shownJobName, then the attribute escapes;
// printf's forms of a time), for plain, escaped, non-ASCII and stored-escaped texts and
// for times out of their ranges.
TEST(XmlWriters, TheJobListsTextsAndTimesComeOutAsEachConvertedAlone) {
  const std::vector<std::wstring> texts = {
      L"", L"shot 01", L"a \"b\" <c> & 'd'", L"J\u00fcrgen", L"\u6e32\u67d3 & <x>", L"\U0001F600 smile",
      L"tab\there", EscapeJobName(L"Caf\u00e9 \"night\""), L"UTF16_plain", std::wstring(255, L'x')};
  for (const std::wstring& text : texts) {
    xmlAttribWriter direct;
    direct.writeText("user", text);
    direct.writeJobName("name", text);
    xmlAttribWriter alone;
    alone.write("user", toUtf8(text), true);
    alone.write("name", shownJobName(text.c_str()), true);
    EXPECT_EQ(hex(direct.text()), hex(alone.text())) << alone.text();
  }
  const std::vector<tag_GTIME> times = {
      {2014, 3, 0, 5, 7, 8, 9, 0},  {1999, 12, 0, 31, 23, 59, 59, 0}, {2014, 13, 0, 5, 7, 8, 9, 0},
      {2014, 3, 0, 5, 25, 75, 60, 0}, {12345, 3, 0, 5, 7, 8, 9, 0},    {2014, -3, 0, 5, 7, 8, 9, 0},
      {2014, 3, 0, 5, 7, 100, 9, 0}, {}};
  inZone("UTC", [&] {
    for (const tag_GTIME& t : times) {
      xmlAttribWriter direct;
      writeTimePair(direct, "start", t);
      xmlAttribWriter alone;
      const int64_t seconds = gGTIME2Seconds(&t);
      if (seconds != -1) {
        char text[128];
        std::snprintf(text, sizeof text, "%u", static_cast<uint32_t>(seconds));
        alone.write("startTimeSec", text, false);
        std::snprintf(text, sizeof text, "%04d-%02d-%02d %02d:%02d:%02d", t.year, t.month, t.day, t.hour, t.minute,
                      t.second);
        alone.write("startTime", text, false);
      }
      EXPECT_EQ(direct.text(), alone.text()) << t.year << "-" << t.month << " " << t.minute;
    }
  });
}

// A job list converts its many times an hour at a time: every time comes out as it does
// converted alone, in hours where the zone's offset changes too (a change to summer time and
// back, a half-hour change, changes at 00:44:30 and 23:30) and for fields out of their ranges.
TEST(XmlWriters, TheJobListsTimesConvertAsEachTimeAlone) {
  struct Zone {
    const char* name;
    std::vector<tag_GTIME> days;
  };
  const std::vector<Zone> zones = {
      {"UTC", {{2014, 3, 0, 5, 0, 0, 0, 0}}},
      {"Europe/Berlin", {{2014, 3, 0, 30, 0, 0, 0, 0}, {2014, 10, 0, 26, 0, 0, 0, 0}}},
      {"Australia/Lord_Howe", {{2014, 4, 0, 6, 0, 0, 0, 0}, {2014, 10, 0, 5, 0, 0, 0, 0}}},
      {"Africa/Monrovia", {{1972, 1, 0, 7, 0, 0, 0, 0}, {1972, 1, 0, 6, 0, 0, 0, 0}}},
      {"Asia/Pyongyang",
       {{2015, 8, 0, 14, 0, 0, 0, 0}, {2015, 8, 0, 15, 0, 0, 0, 0}, {2018, 5, 0, 4, 0, 0, 0, 0}}},
  };
  for (const Zone& zone : zones) {
    inZone(zone.name, [&] {
      TimeSeconds seconds;
      // Twice, the second time from the hours already met.
      for (int pass = 0; pass < 2; ++pass) {
        for (const tag_GTIME& day : zone.days) {
          for (int hour = 0; hour < 24; ++hour) {
            for (int minute : {0, 1, 29, 30, 44, 45, 59}) {
              for (int second : {0, 29, 30, 59}) {
                tag_GTIME t = day;
                t.hour = hour;
                t.minute = minute;
                t.second = second;
                ASSERT_EQ(gGTIME2Seconds(&t), seconds.of(t)) << zone.name << " " << t.year << "-" << t.month << "-"
                                                              << t.day << " " << hour << ":" << minute << ":" << second;
              }
            }
          }
        }
      }
      for (const tag_GTIME& odd : {tag_GTIME{2014, 13, 0, 5, 7, 8, 9, 0}, tag_GTIME{2014, 3, 0, 5, 7, 75, 9, 0},
                                   tag_GTIME{2014, 3, 0, 5, 25, 8, 60, 0}, tag_GTIME{1900, 3, 0, 5, 7, 8, 9, 0},
                                   tag_GTIME{}}) {
        EXPECT_EQ(gGTIME2Seconds(&odd), seconds.of(odd)) << zone.name << " " << odd.month << " " << odd.minute;
      }
    });
  }
}

TEST(NodeKinds, IdsTellTheirKind) {
  const std::vector<std::pair<std::string, int>> rows = {
      {"/", MANAGER},          {"/jobs", JOBLIST},        {"/archive", JOBARCHIVE},
      {"/servers", SERVERLIST}, {"/servergroups", SERVERGROUPLIST},
      {"/servergroups/night", SERVERGROUP}, {"/servergroupsX", SERVERGROUP},
      {"123", JOB},            {"4294967295", JOB},      {"render01", SERVER},
      {"Zeta", SERVER},
  };
  for (const auto& r : rows) EXPECT_EQ(r.second, getNodeKind(r.first.c_str())) << r.first;
  for (const char* bad : {"", "/other", "-1", " a", "_x", "/Jobs"}) {
    try {
      getNodeKind(bad);
      ADD_FAILURE() << bad;
    } catch (const Exception& e) {
      EXPECT_STREQ("Invalid node ID", e.what());
    }
  }
  EXPECT_EQ("4294967295", jobNodeId(0xFFFFFFFFu));  // large handles stay addressable
  EXPECT_EQ(0xFFFFFFFFu, jobHandleFromId("4294967295"));
  EXPECT_STREQ("SERVERGROUPLIST", nodeTypeName(5));
}

TEST(Rights, AdministratorsAndOwners) {
  // The blanks around a name are not part of it, and a piece without a name names nobody.
  const struct {
    const char* text;
    std::vector<std::string> names;
  } lists[] = {{"alice, bob,,carol,", {"alice", "bob", "carol"}},
               {" alice ,\tbob\t", {"alice", "bob"}},
               {"a b", {"a b"}},
               {"", {}},
               {" , ,", {}}};
  for (const auto& l : lists) EXPECT_EQ(l.names, UserList::fromText(l.text).names()) << l.text;
  EXPECT_TRUE(Rights(UserList::fromText("alice, bob"), true).isAdministrator({"bob", "h", "u", "10.1.2.3"}));
  EXPECT_FALSE(Rights(UserList::fromText("alice,"), true).isAdministrator({"", "h", "u", "127.0.0.1"}));

  const Caller aliceRemote{"alice", "h", "u", "10.1.2.3"}, bobRemote{"bob", "h", "u", "10.1.2.3"};
  const Caller rootLocal{"root", "h", "u", "127.0.0.1"}, rootRemote{"root", "h", "u", "192.168.0.9"};
  const Rights configured(UserList::fromText("alice,root"), true);
  EXPECT_TRUE(configured.isAdministrator(aliceRemote));
  EXPECT_FALSE(configured.isAdministrator(bobRemote));
  EXPECT_TRUE(configured.isAdministrator(rootRemote));
  EXPECT_TRUE(configured.isOwnerOrAdministrator(bobRemote, "bob"));
  EXPECT_FALSE(configured.isOwnerOrAdministrator(bobRemote, "Bob"));

  // The built-in default: a claimed "root" counts only from this machine.
  const Rights byDefault(UserList::fromText("root"), false);
  EXPECT_TRUE(byDefault.isAdministrator(rootLocal));
  EXPECT_FALSE(byDefault.isAdministrator(rootRemote));
  EXPECT_FALSE(Rights(UserList::fromText(""), true).isAdministrator(rootLocal));
}

TEST(Gateway, ConduitLevelsMapToManagerLevels) {
  EXPECT_EQ(4u, managerLogLevel(ConduitServerAPI::USER));
  EXPECT_EQ(1u, managerLogLevel(ConduitServerAPI::ERROR));
  EXPECT_EQ(2u, managerLogLevel(ConduitServerAPI::WARNING));
  EXPECT_EQ(4u, managerLogLevel(ConduitServerAPI::NOTICE));
  EXPECT_EQ(8u, managerLogLevel(ConduitServerAPI::DEBUG));
  EXPECT_EQ(1u, managerLogLevel(17));
}

TEST(Gateway, TheDummyArchiveBytes) {
  const std::string zip = dummyJobArchive();
  ASSERT_EQ(100u, zip.size());
  EXPECT_EQ(
      "504B03040A0000000000BC712C3500000000000000000000000001000000"
      "41"
      "504B01021400" "0A0000000000BC712C35000000000000000000000000010000000000000001002000000000000000"
      "41"
      "504B050600000000010001002F0000001F0000000000",
      hex(zip));
}

// The task errors of a job log: the manager's line "<20-character prefix>ERR TS:<8 digits>
// SR:<server> ER:<text>", usually closed by a line "<prefix>ERR END".
TEST(GatewayJobLog, TaskErrorsAndTheLastError) {
  const std::string pre = "2026-12-14 09:05:07 ";
  const std::string twice = pre + "INF started\n" + pre + "ERR TS:00000002 SR:srv ER:boom\n" + pre + "ERR END\n" +
                            pre + "ERR TS:00000002 SR:srv ER:boom\n" + pre + "ERR END\n" + pre +
                            "ERR TS:-------- SR:srv ER:job level\n" + pre + "ERR END\n" + pre + "INF done\n";
  EXPECT_EQ((std::map<int, std::string>{{0, "srv job level\n"}, {2, "srv boom\nsrv boom\n"}}), taskErrors(twice));
  EXPECT_EQ("srv job level\n", lastLogError(twice));

  // Without an END line the text runs to the end of its line; a text spanning lines runs to
  // the END line; the last entry is the last one logged.
  const std::string mixed = pre + "ERR TS:00000001 SR:a ER:first\n" + pre + "ERR TS:00000003 SR:b ER:one\ntwo \xC3\xA9\n" +
                            pre + "ERR END\n" + pre + "INF padding padding padding padding\n";
  EXPECT_EQ((std::map<int, std::string>{{1, "a first"}, {3, "b one\ntwo \xC3\xA9\n"}}), taskErrors(mixed));
  EXPECT_EQ("b one\ntwo \xC3\xA9\n", lastLogError(mixed));

  // A malformed "ERR " line ends the search: later entries stay hidden.
  const std::string malformed = pre + "ERR TS:00000001 SR:a ER:first\n" + pre + "ERR Incompatible Adapter: x\n" + pre +
                                "ERR TS:00000004 SR:b ER:hidden\n" + pre + "ERR END\n";
  EXPECT_EQ((std::map<int, std::string>{{1, "a first"}}), taskErrors(malformed));
  EXPECT_EQ("a first", lastLogError(malformed));

  // An END line closer than its prefix length after the text gives an empty text, not a
  // range before its start; fewer than 40 characters after the cursor hold no entry.
  const std::string close = pre + "ERR TS:00000005 SR:c ER:x ERR END and more text after it\n";
  EXPECT_EQ((std::map<int, std::string>{{5, "c "}}), taskErrors(close));
  EXPECT_TRUE(taskErrors("ERR TS:00000002 SR:srv ER:boom\n").empty());
  EXPECT_TRUE(taskErrors("").empty());
}

