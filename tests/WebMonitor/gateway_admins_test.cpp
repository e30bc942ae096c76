// The web monitor's administrators come from the manager's Conduit gateway: farmview, run as
// a web server runs a CGI program, against the manager service (queuewarden) whose gateway
// (discovery off, free ports, administrators "alice") serves on loopback; farmview.cfg
// names the gateway's node port. A server operation is the administrators' only: alice passes
// the check, bob does not. With no gateway answering, nobody passes, the reason goes to
// standard error and standard output holds only the response. The administrators' group
// controls follow the gateway's rule for the browser's address (REMOTE_ADDR): a configured
// administrator counts from any machine, the default "root" only from the manager's.
// Without a port in farmview.cfg, farmview finds the gateway by Conduit discovery on the
// manager host: that case runs with the gateway's discovery on, so the whole test process
// (and every program it starts) is in a private network namespace of its own.
#include <gtest/gtest.h>

#include <string>
#include <utility>
#include <vector>

#include "private_net.h"
#include "src/WebMonitor/md5digest.h"
#include "tests/WebMonitor/farmviewrun.h"
#include "tests/hosts/quickfarm.h"

namespace {
using namespace farmkit;

// Entered before any thread exists; empty when the process is in its private network.
std::string privateNetworkProblem;
struct PrivateNetwork : ::testing::Environment {
  void SetUp() override {
    if (!conduit_test::enterPrivateNetwork(privateNetworkProblem) && privateNetworkProblem.empty())
      privateNetworkProblem = "no private network";
  }
};
const auto* const registered = ::testing::AddGlobalTestEnvironment(new PrivateNetwork);

const char kGatewaySecret[] = "gateway-admins-secret-7c21";
const char kRefused[] = "Error: Authentication needed for requested operation.";
const char kNoList[] = "Unable to get CD administrator list on 127.0.0.1: ";

// A run of farmview (farmviewrun.h) and how long it took.
struct CgiRun : webmon_test::FarmviewResult {
  Clock::duration took{};
};

// farmview in folder answering the query of user, whose browser is at address (REMOTE_ADDR).
CgiRun farmviewAs(const fs::path& folder, const std::string& user, const std::string& address,
                  const std::string& query) {
  const std::vector<std::string> env{"REQUEST_METHOD=GET", "QUERY_STRING=" + query, "REMOTE_USER=" + user,
                                     "REMOTE_ADDR=" + address};
  const auto started = Clock::now();
  CgiRun r{webmon_test::runFarmview(folder, env)};
  r.took = Clock::now() - started;
  return r;
}

// The token farmview puts in its own links and forms for user.
std::string token(const std::string& user, const std::string& opcode, const std::string& value) {
  return webmon::hmacMd5Hex(kGatewaySecret, user + "|" + opcode + "|" + value);
}

// A request to delete server 1_2 (with its token) from another machine.
CgiRun deleteServerAs(const fs::path& folder, const std::string& user) {
  return farmviewAs(folder, user, "192.0.2.7", "DELSERVER=1_2&t=" + token(user, "DELSERVER", "1_2"));
}

CgiRun createGroupAs(const fs::path& folder, const std::string& user, const std::string& address,
                     const std::string& group) {
  return farmviewAs(folder, user, address,
                    "GETSERVERGROUP=__NEWGROUP__&group=" + group + "&save=Add&md5=__NEWGROUPMD__&t=" +
                        token(user, "GETSERVERGROUP", "__NEWGROUP__"));
}

CgiRun deleteGroupAs(const fs::path& folder, const std::string& user, const std::string& address,
                     const std::string& group) {
  return farmviewAs(folder, user, address,
                    "GETSERVERGROUP=" + group + "&deleteGroup=Delete&t=" + token(user, "GETSERVERGROUP", group));
}

// The server groups page as user at address sees it.
CgiRun groupsPageAs(const fs::path& folder, const std::string& user, const std::string& address) {
  return farmviewAs(folder, user, address, "GETSERVERGROUPS=1");
}

bool listsGroup(const CgiRun& page, const std::string& group) {
  return page.out.find("class=\"jobLink\" target=\"_self\">" + group + "</a>") != std::string::npos;
}
// The administrators' controls of the groups page: the create form and the delete links.
bool hasCreateControl(const CgiRun& page) { return page.out.find("name=\"AddServerGroup\"") != std::string::npos; }
bool hasDeleteControl(const CgiRun& page) { return page.out.find("deleteGroup=Delete") != std::string::npos; }

// farmview.cfg in a folder of the farm, naming the manager and the gateway's node port.
fs::path farmviewFolder(QuickFarm& farm, const std::string& name, int conduitPort) {
  const fs::path folder = farm.Path() / name;
  fs::create_directories(folder);
  fs::copy_file(FARMVIEW_PATH, folder / "farmview");
  WriteFile(folder / "farmview.cfg", "<WebMonitor><Manager>127.0.0.1</Manager><Port>" +
                                         std::to_string(farm.ManagerPort()) + "</Port><ConduitPort>" +
                                         std::to_string(conduitPort) + "</ConduitPort><Secret>" + kGatewaySecret +
                                         "</Secret></WebMonitor>");
  return folder;
}

// The manager service up, with its gateway serving on loopback; the gateway's node port.
int gatewayUp(QuickFarm& farm) {
  EXPECT_TRUE(farm.Up(In(20000))) << farm.Outputs();
  const int gatewayPort = farm.GatewayPort(In(20000));
  EXPECT_GT(gatewayPort, 0) << farm.Outputs();
  // The gateway serves once its session to the manager is open: it says so in the log.
  EXPECT_TRUE(farm.WaitUntil(
      [&] { return farm.ManagerLog().find("Conduit interface connected to the local manager") != std::string::npos; },
      In(10000)))
      << farm.Outputs();
  return gatewayPort;
}

}  // namespace

TEST(WebMonitorGatewayAdmins, TheGatewaysListDecidesAndAMissingGatewayFailsClosed) {
  QuickFarm farm(0, QUEUEWARDEN_PATH, gatewaycfg::TestConfig("alice"));
  const int gatewayPort = gatewayUp(farm);
  ASSERT_GT(gatewayPort, 0);
  const fs::path served = farmviewFolder(farm, "served", gatewayPort);
  // Port 1 of loopback: nothing listens there.
  const fs::path unreachable = farmviewFolder(farm, "unreachable", 1);

  const struct {
    const char* name;
    fs::path folder;
    std::string user;
    bool administrator;
    bool listMissing;
  } cases[] = {
      {"alice is in the gateway's list", served, "alice", true, false},
      {"bob is not", served, "bob", false, false},
      {"no gateway answers: alice neither", unreachable, "alice", false, true},
  };
  for (const auto& c : cases) {
    const CgiRun r = deleteServerAs(c.folder, c.user);
    EXPECT_EQ(r.exit, 0) << c.name << "\n" << r.err;
    EXPECT_LT(r.took, std::chrono::seconds(10)) << c.name;
    // Standard output is the response alone: headers first (the refusal's status, cookies),
    // nothing of the Conduit library.
    EXPECT_TRUE(r.out.rfind(c.administrator ? "Status: 409 Conflict\r\nSet-Cookie: " : "Status: 403 Forbidden\r\nSet-Cookie: ",
                            0) == 0)
        << c.name << "\n" << r.out.substr(0, 200);
    EXPECT_EQ(r.out.find(kRefused) == std::string::npos, c.administrator) << c.name << "\n" << r.out;
    EXPECT_EQ(r.err.find(kNoList) != std::string::npos, c.listMissing) << c.name << "\n" << r.err;
  }

  // A configured administrator counts from every machine: alice at another address gets the
  // group controls and acts; root, not in the list, gets neither, also from this machine.
  createGroupAs(served, "alice", "192.0.2.7", "night");
  const CgiRun alicePage = groupsPageAs(served, "alice", "192.0.2.7");
  EXPECT_TRUE(listsGroup(alicePage, "night")) << alicePage.out;
  EXPECT_TRUE(hasCreateControl(alicePage) && hasDeleteControl(alicePage)) << alicePage.out;
  const CgiRun rootPage = groupsPageAs(served, "root", "127.0.0.1");
  EXPECT_TRUE(listsGroup(rootPage, "night")) << rootPage.out;
  EXPECT_FALSE(hasCreateControl(rootPage) || hasDeleteControl(rootPage)) << rootPage.out;
  deleteGroupAs(served, "root", "127.0.0.1", "night");
  EXPECT_TRUE(listsGroup(groupsPageAs(served, "bob", "127.0.0.1"), "night"));
  EXPECT_FALSE(listsGroup(deleteGroupAs(served, "alice", "192.0.2.7", "night"), "night"));
  EXPECT_FALSE(listsGroup(groupsPageAs(served, "bob", "127.0.0.1"), "night"));
  EXPECT_EQ(farm.Manager().Stop(10000), 0) << farm.Outputs();
}

// Without administrators configured, the gateway counts its default "root" only for
// connections from the manager's machine. farmview's own connection comes from there (the
// web server runs beside the manager), so the browser's address decides: root at another
// address gets no group controls and its create and delete change nothing; root at this
// machine's loopback address gets both and acts.
TEST(WebMonitorGatewayAdmins, TheDefaultRootActsOnlyFromTheManagersMachine) {
  QuickFarm farm(0, QUEUEWARDEN_PATH, gatewaycfg::TestConfig());
  const int gatewayPort = gatewayUp(farm);
  ASSERT_GT(gatewayPort, 0);
  const fs::path folder = farmviewFolder(farm, "served", gatewayPort);

  createGroupAs(folder, "root", "127.0.0.1", "night");
  const CgiRun local = groupsPageAs(folder, "root", "127.0.0.1");
  EXPECT_TRUE(listsGroup(local, "night")) << local.out;
  EXPECT_TRUE(hasCreateControl(local) && hasDeleteControl(local)) << local.out;

  for (const char* elsewhere : {"192.0.2.7", "::ffff:192.0.2.7"}) {
    SCOPED_TRACE(elsewhere);
    const CgiRun page = groupsPageAs(folder, "root", elsewhere);
    EXPECT_TRUE(listsGroup(page, "night")) << page.out;
    EXPECT_FALSE(hasCreateControl(page)) << page.out;
    EXPECT_FALSE(hasDeleteControl(page)) << page.out;
    const CgiRun removal = deleteGroupAs(folder, "root", elsewhere, "night");
    EXPECT_NE(removal.err.find("server group change refused for root"), std::string::npos) << removal.err;
    createGroupAs(folder, "root", elsewhere, "day");
    const CgiRun after = groupsPageAs(folder, "bob", "127.0.0.1");
    EXPECT_TRUE(listsGroup(after, "night")) << after.out;
    EXPECT_FALSE(listsGroup(after, "day")) << after.out;
    const CgiRun server = farmviewAs(folder, "root", elsewhere, "DELSERVER=1_2&t=" + token("root", "DELSERVER", "1_2"));
    EXPECT_NE(server.out.find(kRefused), std::string::npos) << server.out;
  }

  EXPECT_FALSE(listsGroup(deleteGroupAs(folder, "root", "127.0.0.1", "night"), "night"));
  EXPECT_FALSE(listsGroup(groupsPageAs(folder, "bob", "127.0.0.1"), "night"));
  EXPECT_EQ(farm.Manager().Stop(10000), 0) << farm.Outputs();
}

TEST(WebMonitorGatewayAdmins, WithoutAPortTheGatewayIsFoundByDiscovery) {
  if (!privateNetworkProblem.empty()) GTEST_SKIP() << privateNetworkProblem;
  // Discovery on its usual port: only this process's private network sees it.
  QuickFarm farm(0, QUEUEWARDEN_PATH,
                 "[Server]\nNodePort=-1\nFramePort=-1\n[Security]\nQuillstoneAdministrators=alice\n");
  ASSERT_TRUE(farm.Up(In(20000))) << farm.Outputs();
  ASSERT_GT(farm.GatewayPort(In(20000)), 0) << farm.Outputs();
  const fs::path folder = farm.Path() / "discovered";
  fs::create_directories(folder);
  fs::copy_file(FARMVIEW_PATH, folder / "farmview");
  WriteFile(folder / "farmview.cfg", "<WebMonitor><Manager>127.0.0.1</Manager><Port>" +
                                         std::to_string(farm.ManagerPort()) + "</Port><Secret>" + kGatewaySecret +
                                         "</Secret></WebMonitor>");
  const CgiRun alice = deleteServerAs(folder, "alice");
  EXPECT_EQ(alice.exit, 0) << alice.err;
  EXPECT_EQ(alice.out.find(kRefused), std::string::npos) << alice.out << "\n" << alice.err;
  EXPECT_EQ(alice.err.find(kNoList), std::string::npos) << alice.err;
  const CgiRun bob = deleteServerAs(folder, "bob");
  EXPECT_NE(bob.out.find(kRefused), std::string::npos) << bob.out;
  EXPECT_EQ(farm.Manager().Stop(10000), 0) << farm.Outputs();
}

// The job list's owner filter reads the newest jobs' information and, when most of them fail,
// asks the gateway for the jobs of every other owner: against the real gateway the document
// leaves dan's 34 newest jobs out and carol's and bob's are kept; with no gateway answering
// each job's information is read on, with a line on standard error, and the page keeps the
// same jobs.
TEST(WebMonitorGatewayAdmins, TheOwnerFilterTakesTheOwnersFromTheGateway) {
  QuickFarm farm(0, QUEUEWARDEN_PATH, gatewaycfg::TestConfig("alice"));
  const int gatewayPort = gatewayUp(farm);
  ASSERT_GT(gatewayPort, 0);
  std::vector<std::pair<std::string, std::string>> jobs = {{"carols-shot", "carol"}, {"bobs-shot", "bob"}};
  for (int i = 0; i < 34; ++i) jobs.emplace_back("dans-shot-" + std::to_string(i), "dan");
  for (const auto& [name, user] : jobs) {
    JobDocumentParts parts;
    parts.user = user;
    ASSERT_NE(farm.Submit(JobDocument(name, 1, parts), In(10000)), 0u) << name << farm.Outputs();
  }
  const fs::path served = farmviewFolder(farm, "served", gatewayPort);
  const fs::path unreachable = farmviewFolder(farm, "unreachable", 1);
  const std::string fallback = "job owners could not be read from the Conduit gateway";
  for (const fs::path& folder : {served, unreachable}) {
    const bool gateway = folder == served;
    SCOPED_TRACE(gateway ? "gateway" : "no gateway");
    const CgiRun page = farmviewAs(folder, "alice", "127.0.0.1", "GETALLJOBS=1&predicate=user&predparam=O");
    EXPECT_EQ(page.exit, 0) << page.err;
    EXPECT_NE(page.out.find(">carols-shot</a>"), std::string::npos) << page.out;
    EXPECT_NE(page.out.find(">bobs-shot</a>"), std::string::npos) << page.out;
    EXPECT_EQ(page.out.find(">dans-shot"), std::string::npos) << page.out;
    EXPECT_EQ(page.err.find(fallback) != std::string::npos, !gateway) << page.err;
  }
  EXPECT_EQ(farm.Manager().Stop(10000), 0) << farm.Outputs();
}
