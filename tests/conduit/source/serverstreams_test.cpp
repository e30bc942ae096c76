// The render servers' documents and a group's changes, through the Conduit client library
// against the gateway of a manager core running in this process, with server records put
// straight into the core.
#include <gtest/gtest.h>

#include <clocale>
#include <cstring>
#include <regex>
#include <string>
#include <vector>

#include "datamodel/records/recordlists.h"
#include "foundation/system/libentry.h"
#include "manager/servermanager.h"
#include "tests/conduit/source/gateway_fixture.h"
#include "tests/conduit/source/shared_core.h"
#include "tests/conduit/source/utf8_locale.h"

namespace {
using namespace gateway_test;

// Checks the exact text the gateway answers for servers, schedules and groups, and which writes it
// refuses. A test puts server records straight into the core, opens a Gateway as the client and
// compares its answers as whole strings. All tests use the same core, so servers and groups stay
// there from one test to the next, and the tests rely on running in the order written. Where a
// change may show late, the read is polled instead of done once.
tag_GMAC mac(uint8_t last) {
  tag_GMAC m{};
  // The other bytes stay zero, so the handles differ only in b[7]: mac(1) and mac(2) are two
  // distinct servers.
  m.b[0] = 0x02;
  m.b[7] = last;
  return m;
}

// A server record in the manager core (absent: no link), with plug-ins.
void addServer(uint8_t id, const wchar_t* name, float perfIndex, const std::vector<const wchar_t*>& plugins,
               bool withModules = false) {
  auto* core = dynamic_cast<TheNetworkManager*>(ManagerCore::instance->core());
  // A failed ASSERT returns from this helper only; the calling test goes on and fails at its first
  // read of the server.
  ASSERT_NE(nullptr, core);
  auto* s = new TheServerManager(core->PluginManager());
  s->SetHandle(mac(id));
  std::wcscpy(s->Server()->SysInfo.ComputerName, name);
  s->Server()->PerfIndex = perfIndex;
  for (const wchar_t* p : plugins) {
    FARMCORE_DESCRIPTOR d;
    std::wcscpy(d.Name, p);
    // The angle brackets are here to be escaped: the info document must give them as
    // &lt;frames&gt;.
    std::wcscpy(d.Description, L"renders <frames>");
    d.Version = 300;
    s->AddPlugin(d);
  }
  {
    // The core is already running, so the insert is made under its queue lock. The block releases
    // the lock before the module file is written.
    SimpleLockGuard guard(core->QueueLock());
    ASSERT_TRUE(core->Servers().Insert(s));
  }
  // The server's description comes from this list. Without it the description reads as empty and a
  // write of one is refused.
  if (withModules) {
    // The module list a registering server leaves: its render program's module.
    nrCModuleInfoList modules;
    tag_nrModuleInfo module{};
    module.Type = 2;
    module.ServerHandle = mac(id);
    std::wcscpy(module.Name, L"renderserver");
    std::wcscpy(module.Description, L"First box");
    modules.Add(&module, 1);
    ASSERT_TRUE(modules.Save());
    // The file name is built from the handle, so SetHandle must have run. The && chain stops at
    // the first step that fails.
    ASSERT_TRUE(modules.OpenWrite((std::wstring(core->SystemPath()->Regdir()) + s->HandleStr() + L".minfo").c_str()) && modules.Write() && modules.Close());
  }
}

// A read after a change: the manager may apply the change a moment after it answered, so
// the read is repeated until it gives the expected text (or the deadline passes).
std::string settled(Gateway& g, const char* id, const char* stream, const std::string& expected) {
  std::string last;
  // Each try overwrites last, so when the deadline passes the caller gets the latest answer and
  // its EXPECT_EQ shows the difference.
  eventually([&] { return (last = g.read(id, stream)) == expected; });
  return last;
}

}  // namespace

TEST(GatewayServers, ServerDocumentsScheduleAndGroups) {
  (void)utf8Locale;
  addServer(1, L"alpha", 1.5f, {L"Command Line Tool"}, true);
  addServer(2, L"beta", 0.125f, {});
  // The user running the test is named as administrator, so the writes below are allowed.
  Gateway admin("[Security]\nQuillstoneAdministrators=" + me() + "\n");

  EXPECT_EQ("ok <info>\n<name>alpha</name>\n<id>alpha</id>\n<state>absent</state>\n<currentJobId>0</currentJobId>\n"
            "<perfIndex>1.50</perfIndex>\n<description>First box</description>\n<plugins>\n<plugin>\n"
            "<name>Command Line Tool</name>\n<version>300</version>\n<description>renders &lt;frames&gt;</description>\n"
            "</plugin>\n</plugins>\n</info>\n",
            admin.read("alpha", "info"));
  // 0.125 lies exactly between two hundredths and is printed as 0.12, not 0.13. With no plug-ins
  // the element is still written, with nothing in it.
  EXPECT_EQ("ok <info>\n<name>beta</name>\n<id>beta</id>\n<state>absent</state>\n<currentJobId>0</currentJobId>\n"
            "<perfIndex>0.12</perfIndex>\n<description></description>\n<plugins>\n</plugins>\n</info>\n",
            admin.read("beta", "info"));
  // The listing differs from the single document: the plug-ins are given by name alone, on one
  // line.
  EXPECT_EQ("ok <info>\n<server><name>alpha</name>\n<id>alpha</id>\n<state>absent</state>\n"
            "<currentJobId>0</currentJobId>\n<perfIndex>1.50</perfIndex>\n<description>First box</description>\n"
            "<plugins>Command Line Tool</plugins>\n</server>\n"
            "<server><name>beta</name>\n<id>beta</id>\n<state>absent</state>\n<currentJobId>0</currentJobId>\n"
            "<perfIndex>0.12</perfIndex>\n<description></description>\n<plugins></plugins>\n</server>\n</info>\n",
            admin.read("/servers", "info"));

  // The schedule: seven hour masks; three numbers change Sunday to Tuesday only.
  const std::string before = admin.read("alpha", "schedule");
  ASSERT_TRUE(std::regex_match(before, std::regex("ok <schedule>(-?[0-9]+,){6}-?[0-9]+</schedule>\n"))) << before;
  // The nested finds step to the third comma, so rest holds the last four days and the closing
  // tag: from 1,2,3,4,5,6,7 it keeps ",4,5,6,7" and what follows.
  const std::string rest = before.substr(before.find(',', before.find(',', before.find(',') + 1) + 1));
  // 16777215 is 2^24 - 1, a bit for each of the 24 hours. The space before 255 is accepted and
  // does not come back in the read.
  ASSERT_EQ("ok", admin.write("alpha", "schedule", "<schedule>1, 255,16777215</schedule>"));
  EXPECT_EQ("ok <schedule>1,255,16777215" + rest, settled(admin, "alpha", "schedule", "ok <schedule>1,255,16777215" + rest));
  // Nine numbers are given for seven days: the first seven are taken, and the trailing 0 and 9 are
  // dropped without an error.
  ASSERT_EQ("ok", admin.write("beta", "schedule", "<schedule>7,6,5,4,3,2,1,0,9</schedule>"));
  const std::string week = "ok <schedule>7,6,5,4,3,2,1</schedule>\n";
  EXPECT_EQ(week, settled(admin, "beta", "schedule", week));

  // A server's description (kept in its module list; a server without one reports the
  // manager's refusal).
  EXPECT_EQ("ok", admin.write("alpha", "info", "<info><description>Render &lt;box&gt;</description></info>"));
  EXPECT_TRUE(eventually(
      [&] { return admin.read("alpha", "info").find("<description>Render &lt;box&gt;</description>") != std::string::npos; }));
  // rfind with position 0 tests for a prefix, so the wording of the refusal is left open.
  EXPECT_EQ(0u, admin.write("beta", "info", "<description>x</description>").rfind("error: ", 0));
  // A document that names no field asks for no change, so it succeeds even on the server without a
  // module list.
  EXPECT_EQ("ok", admin.write("beta", "info", "<info/>"));

  // A job's servers by name, in the job's document.
  {
    ConduitNodeHandle jobs(admin.server(), "/jobs"), job;
    ASSERT_TRUE(jobs.createNode("on servers \xF0\x9F\x8E\xAC", "JOB", job)) << jobs.lastError();
    const std::string id = job.getNodeId().id();
    // A refused document changes nothing, not even the servers named before the bad group.
    EXPECT_EQ("error: Unknown server group 'night'",
              admin.write(id.c_str(), "info", "<servers>beta,alpha</servers><serverGroup>night</serverGroup>"));
    EXPECT_NE(std::string::npos, admin.read(id.c_str(), "info").find("<servers></servers>\n"));
    ASSERT_EQ("ok", admin.write(id.c_str(), "info", "<servers>beta,alpha</servers>"));
    const std::string info = admin.read(id.c_str(), "info");
    // A job keeps its servers in the order written, beta before alpha; a group, further down,
    // lists the same two as alpha,beta.
    EXPECT_NE(std::string::npos, info.find("<servers>beta,alpha</servers>\n<failedServers></failedServers>")) << info;
    EXPECT_EQ("ok", admin.destroy(id.c_str()));
  }

  // Groups: create, fill, rename, empty.
  ASSERT_EQ("ok /servergroups/night", admin.create("/servergroups", "night", "SERVERGROUP"));
  ASSERT_EQ("ok /servergroups/day", admin.create("/servergroups", "day", "SERVERGROUP"));
  // A refused create answers the bare message, while refused writes carry the "error: " prefix.
  EXPECT_EQ("Server Group day already exists", admin.create("/servergroups", "day", "SERVERGROUP"));
  ASSERT_EQ("ok", admin.write("/servergroups/night", "info", "<info><servers>beta,alpha</servers></info>"));
  const std::string both = "ok <info>\n<name>night</name>\n<servers>alpha,beta</servers>\n</info>\n";
  EXPECT_EQ(both, settled(admin, "/servergroups/night", "info", both));
  // One unknown name refuses the document although alpha exists. The name gamma is unknown only
  // until the next test adds that server.
  EXPECT_EQ("error: Unknown server: 'gamma'",
            admin.write("/servergroups/night", "info", "<info><servers>alpha,gamma</servers></info>"));
  EXPECT_EQ("error: Server group day already exists",
            admin.write("/servergroups/night", "info", "<name>day</name>"));
  // Writing the group's own name back is no clash with an existing group. The server list replaces
  // the old one, so alpha drops out.
  EXPECT_EQ("ok", admin.write("/servergroups/night", "info", "<name>night</name><servers>beta</servers>"));
  const std::string one = "ok <info>\n<name>night</name>\n<servers>beta</servers>\n</info>\n";
  EXPECT_EQ(one, settled(admin, "/servergroups/night", "info", one));
  // An empty servers element empties the group, and the rename travels in the same document.
  ASSERT_EQ("ok", admin.write("/servergroups/night", "info", "<name>late</name><servers></servers>"));
  const std::string late = "ok <info>\n<name>late</name>\n<servers></servers>\n</info>\n";
  EXPECT_EQ(late, settled(admin, "/servergroups/late", "info", late));
  // The name is part of the node's path, so after the rename the old path must stop answering. It
  // is polled too, as the old name may linger for a moment.
  EXPECT_EQ("error: Unknown server group", settled(admin, "/servergroups/night", "info", "error: Unknown server group"));
}

TEST(GatewayServers, OnlyAdministratorsChangeServersAndGroups) {
  addServer(3, L"gamma", 2.0f, {});
  Gateway user("[Security]\nQuillstoneAdministrators=somebody-else\n");
  // Reading needs no administrator rights. The text is kept to show at the end that the refused
  // writes left the schedule alone.
  const std::string before = user.read("gamma", "schedule");
  ASSERT_EQ(0u, before.rfind("ok <schedule>", 0)) << before;
  const std::vector<std::pair<const char*, const char*>> writes = {
      {"gamma", "schedule"}, {"gamma", "info"}, {"/servergroups/late", "info"}};
  for (const auto& w : writes) {
    // The same schedule text goes to the info streams as well: the answer must be the refusal of
    // permission, not a complaint about the content.
    EXPECT_EQ("error: Permission denied", user.write(w.first, w.second, "<schedule>1</schedule>")) << w.first;
  }
  EXPECT_EQ(before, user.read("gamma", "schedule"));
  EXPECT_EQ("error: Server not found", user.read("delta", "info"));
  // The server exists here, so the error is about the stream name; the line before has an unknown
  // server instead.
  EXPECT_EQ("error: Unknown metadata stream", user.read("gamma", "other"));
}
