// The daemon's identity: port texts, the choice of metadata and data addresses from the
// configuration and a fixed interface list, the storage id rule, and the refresh after a
// network change published through the base server.
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <memory>
#include <string>
#include <vector>

#include "ConduitDaemonIdentity.h"
#include "ConduitServerAPI.h"
#include "network/CoNetworkDispatcher.h"
#include "server_harness.h"

using Conduit::CoNetworkDispatcher;
using conduit_test::CapturingRouter;
using conduit_test::ServerHarness;

namespace {

// The row with "-1:7000" shows that -1 takes the whole range 49152 to 65535 and drops what follows
// the colon. The row with "7600:7610:7620" shows that a third number is ignored. Text without a
// leading number gives port 0 rather than the default, and a leading blank is skipped. A single
// port has last equal to first, so only hasLast tells it from a written range.
TEST(PortText, Forms) {
  struct Case {
    const char* text;
    int first, last;
    bool hasLast;
  };
  const std::vector<Case> cases = {
      {"", 7549, 7549, false},          {"7600", 7600, 7600, false},    {"7600:7610", 7600, 7610, true},
      {"-1", 49152, 65535, true},       {"-1:7000", 49152, 65535, true}, {"abc", 0, 0, false},
      {"7600:7610:7620", 7600, 7610, true}, {" 7601", 7601, 7601, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    const ConduitPortRange r = ConduitParsePortText(c.text, 7549);
    EXPECT_EQ(r.first, c.first);
    EXPECT_EQ(r.last, c.last);
    EXPECT_EQ(r.hasLast, c.hasLast);
  }
}

// An implementation whose description sets what the test asks for.
class DescribedServer : public ConduitServerAPI {
 public:
  // Read each time getServerInfo runs, so a test can change it between two calls without building
  // a new server.
  std::string storageId;
  // Starts from a copy of what the caller passed and assigns it back, so fields not set here keep
  // the caller's values. The version's fourth part is 0, and the tests expect the text "4.5.6" for
  // it.
  void getServerInfo(ConduitServerInfo& info) override {
    ConduitDaemonInfo d = info.getDaemonInfo();
    d.setDatabase("DB");
    d.setProductVersion(4, 5, 6, 0);
    d.setStorageId(storageId.c_str());
    info = d;
  }
  void getRootNode(ConduitStr& r) override { r = "/"; }
  void getParentNode(const char*, ConduitStr& p) override { p = "/"; }
  void createNode(const char*, const char*, int, ConduitStr&) override {}
  void createClipNode(const char*, const char*, int, const ConduitClipFormat&, ConduitStr&) override {}
  void destroyNode(const char*) override {}
  void getChildren(const char*, ConduitStrList&, ConduitStrList&) override {}
  void getNodeType(const char*, int& t) override { t = 0; }
  void getNodeTypeStr(const char*, ConduitStr& t) override { t = ""; }
  void strToNodeType(const char*, int& t) override { t = 0; }
  bool isClipNode(const char*) override { return false; }
  void getDisplayName(const char*, ConduitStr& n) override { n = ""; }
  void setFramePaths(const char*, const ConduitStrList&, const ConduitClipFormat&) override {}
  void getClipFormat(const char*, ConduitClipFormat&) override {}
  void getMetaData(const char*, const char*, const char*, ConduitStr&) override {}
  void setMetaData(const char*, const char*, const char*) override {}
  void getAvailableMetaDataStreams(const char*, ConduitStrList&) override {}
};

// Builds an interface that is up and can multicast, so loopback is the one property that sets the
// entries apart for the selection.
CoNetworkDispatcher::SystemEntry entry(const char* address, bool loopback) {
  CoNetworkDispatcher::SystemEntry e;
  e.up = true;
  e.loopback = loopback;
  e.multicast = true;
  e.address = address;
  e.netmask = loopback ? "255.0.0.0" : "255.255.255.0";
  return e;
}

class IdentityTest : public ::testing::Test {
 protected:
  void SetUp() override { ConduitClientInit(); }
  // The interface source is static and would outlive the test, so it is replaced by an empty
  // function before the client library is shut down.
  void TearDown() override {
    CoNetworkDispatcher::setInterfaceSource(CoNetworkDispatcher::InterfaceSource());
    ConduitClientUninit();
  }
  void useInterfaces(std::vector<CoNetworkDispatcher::SystemEntry> list) {
    // The list is captured by value because the source is called again after this function has
    // returned. Returning true reports success, so the error text stays untouched.
    CoNetworkDispatcher::setInterfaceSource([list](std::vector<CoNetworkDispatcher::SystemEntry>& out, std::string&) {
      out = list;
      return true;
    });
    ConduitDaemonIdentity::refreshInterfaces();
  }
  // The file's values join the running configuration; keys set before stay.
  void useConfiguration(const std::string& text) {
    // A file of this process's own: the same test may run in another process at the same time.
    path_ = ::testing::TempDir() + std::to_string(::getpid()) + "-identity.cfg";
    // The stream is a temporary: it is closed at the end of this statement, so the whole text is
    // on disk before the next line loads it.
    std::ofstream(path_) << text;
    ConduitServerAPI::loadConfiguration(path_.c_str());
  }
  // Collects the filled address slots in order, data addresses when frame is true and metadata
  // addresses otherwise. Empty slots are skipped, so a gap between two addresses would not show in
  // the result.
  static std::vector<std::string> ips(const ConduitDaemonInfo& d, bool frame) {
    std::vector<std::string> out;
    for (unsigned i = 0; i < ConduitDaemonInfo::MAX_IPS; ++i) {
      const char* ip = frame ? d.getFrameIP(i) : d.getIP(i);
      if (*ip != '\0') out.push_back(ip);
    }
    return out;
  }
  // Built before SetUp and destroyed after TearDown. No test passes it to ConduitDaemonIdentity,
  // yet completeIdentity is expected to return its values.
  DescribedServer server_;
  std::string path_;
};

TEST_F(IdentityTest, AddressesFromConfigurationAndInterfaces) {
  useInterfaces({entry("127.0.0.1", true), entry("10.1.0.5", false), entry("10.2.0.6", false)});
  useConfiguration("[Server]\n");
  struct Case {
    const char* name;
    const char *nodeIp, *ip0, *ip1, *ip2;
    std::vector<std::string> metadata, data;
  };
  const std::vector<Case> cases = {
      {"interfaces", "", "", "", "", {"10.1.0.5", "10.2.0.6"}, {"10.1.0.5", "10.2.0.6"}},
      {"NodeIP", "192.168.9.9", "", "", "", {"192.168.9.9"}, {"10.1.0.5", "10.2.0.6"}},
      {"IP0 only", "", "172.16.0.1", "", "172.16.0.3", {"10.1.0.5", "10.2.0.6"}, {"172.16.0.1"}},
      {"IP0 and IP1", "", "172.16.0.1", "172.16.0.2", "", {"10.1.0.5", "10.2.0.6"}, {"172.16.0.1", "172.16.0.2"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // All four keys are written in each round, because the configuration is shared and a value
    // from the previous case would otherwise carry over.
    ConduitServerAPI::setConfigValue("Server", "NodeIP", c.nodeIp, false, nullptr);
    ConduitServerAPI::setConfigValue("Server", "IP0", c.ip0, false, nullptr);
    ConduitServerAPI::setConfigValue("Server", "IP1", c.ip1, false, nullptr);
    ConduitServerAPI::setConfigValue("Server", "IP2", c.ip2, false, nullptr);
    // A new object for each case, so no address chosen in an earlier round can remain in a slot.
    ConduitDaemonInfo d;
    ConduitDaemonIdentity::selectMetadataInterfaces(d);
    ConduitDaemonIdentity::selectDataInterfaces(d);
    EXPECT_EQ(ips(d, false), c.metadata);
    EXPECT_EQ(ips(d, true), c.data);
  }
}

TEST_F(IdentityTest, OnlyLoopbackGivesALoopbackMetadataAddressAndNoDataAddress) {
  useInterfaces({entry("127.0.0.1", true)});
  useConfiguration("[Server]\n");
  // Must exist before the selections run, since the message checked at the end is logged during
  // them.
  CapturingRouter log;
  ConduitDaemonInfo d;
  ConduitDaemonIdentity::selectMetadataInterfaces(d);
  ConduitDaemonIdentity::selectDataInterfaces(d);
  // Loopback is the fallback for metadata only; with data addresses its absence is logged instead.
  EXPECT_EQ(ips(d, false), std::vector<std::string>{"127.0.0.1"});
  EXPECT_TRUE(ips(d, true).empty());
  EXPECT_TRUE(log.contains("No data interface found"));
}

TEST_F(IdentityTest, SevenInterfacesGiveFiveAddresses) {
  std::vector<CoNetworkDispatcher::SystemEntry> list;
  for (int i = 1; i <= 7; ++i) list.push_back(entry(("10.0.0." + std::to_string(i)).c_str(), false));
  useInterfaces(list);
  useConfiguration("[Server]\n");
  ConduitDaemonInfo d;
  ConduitDaemonIdentity::selectDataInterfaces(d);
  EXPECT_EQ(ips(d, true).size(), 5u);
}

TEST_F(IdentityTest, PortsFromConfigurationAndEnvironment) {
  useConfiguration("[Server]\nNodePort = 7600:7610\nFramePort = -1\n");
  ConduitDaemonInfo d;
  int configured = 0;
  ConduitDaemonIdentity::setPorts(d, false, configured);
  // The out parameter receives the first port of NodePort, here 7600 out of 7600:7610.
  EXPECT_EQ(configured, 7600);
  EXPECT_EQ(d.getNodePort(), 7600);
  EXPECT_EQ(d.getNodePortLast(), 7610);
  EXPECT_EQ(d.getFramePort(), 49152);
  EXPECT_EQ(d.getFramePortLast(), 65535);
  EXPECT_EQ(d.getOSType(), 2);

  ::setenv("CONDUITD_TCP_NODE_PORT", "0", 1);  // not above 0: ignored
  ::setenv("CONDUITD_TCP_FRAME_PORT", "7700", 1);
  // A usable environment variable wins over the configuration: 7700 replaces the range from -1,
  // and as a single port it also becomes the last one. The node port keeps its configured 7600.
  ConduitDaemonIdentity::setPorts(d, false, configured);
  EXPECT_EQ(d.getNodePort(), 7600);
  EXPECT_EQ(d.getFramePort(), 7700);
  EXPECT_EQ(d.getFramePortLast(), 7700);
  ::unsetenv("CONDUITD_TCP_NODE_PORT");
  ::unsetenv("CONDUITD_TCP_FRAME_PORT");

  // Both variables have been removed by now; left set, they would also reach later tests in this
  // process. The EXPECT checks above do not end the test when they fail, so the removal is still
  // reached.
  ConduitServerAPI::setConfigValue("Server", "FramePort", "7800", false, nullptr);
  ConduitDaemonIdentity::setPorts(d, false, configured);
  EXPECT_EQ(d.getFramePort(), 7800);
  // Single-connection mode overrides FramePort: the configured 7800 gives way to the range 49152
  // to 65535.
  ConduitDaemonIdentity::setPorts(d, true, configured);  // single-connection mode
  EXPECT_EQ(d.getFramePort(), 49152);
  EXPECT_EQ(d.getFramePortLast(), 65535);
}

TEST_F(IdentityTest, StorageIdComesFromTheImplementationOrStopsTheDaemon) {
  useConfiguration("[Server]\n");
  server_.storageId = "own-storage";
  ConduitDaemonInfo d;
  ConduitDaemonIdentity::completeIdentity(d);
  EXPECT_STREQ(d.getStorageId(), "own-storage");
  EXPECT_STREQ(d.getProductVersionStr(), "4.5.6");
  EXPECT_STREQ(d.getDatabase(), "DB");

  server_.storageId = "";
  // A second object, so the id found in the first half cannot satisfy the check.
  ConduitDaemonInfo none;
  try {
    ConduitDaemonIdentity::completeIdentity(none);  // this host has no configured UUID
    // Reached only if completeIdentity returned normally, which would mean a daemon running
    // without a storage id.
    ADD_FAILURE() << "no failure";
  } catch (const std::exception& e) {
    EXPECT_STREQ(e.what(), "Server has no storage id and no host uuid!");
  }
}

TEST_F(IdentityTest, ANetworkChangeRefreshesThePublishedAddresses) {
  useConfiguration("[Server]\nName = farm-node\n");
  useInterfaces({entry("127.0.0.1", true), entry("10.1.0.5", false)});
  ServerHarness harness(nullptr);
  ConduitNetworkMonitor monitor;
  monitor.networkChanged();
  // Takes a copy of the published information, so it has to be fetched again after the next
  // change.
  ConduitDaemonInfo d = harness.base().daemonInfo();
  EXPECT_EQ(ips(d, false), std::vector<std::string>{"10.1.0.5"});
  EXPECT_STREQ(d.getDisplayName(), "farm-node");
  // The id set by the harness survives, while addresses and display name are taken anew from the
  // interfaces and the configuration.
  EXPECT_STREQ(d.getStorageId(), "uuid-db");  // not refreshed

  useInterfaces({entry("127.0.0.1", true), entry("10.3.0.7", false), entry("10.4.0.8", false)});
  monitor.networkChanged();
  d = harness.base().daemonInfo();
  EXPECT_EQ(ips(d, false), (std::vector<std::string>{"10.3.0.7", "10.4.0.8"}));
  EXPECT_EQ(ips(d, true), (std::vector<std::string>{"10.3.0.7", "10.4.0.8"}));
}

}  // namespace
