// The manager service runs the queue's Conduit gateway: queuewarden on a farm root whose
// conduit.cfg turns discovery off and takes free node and frame ports, read
// by the Conduit client library on 127.0.0.1 at the node port the gateway logs. The service
// still stops promptly and cleanly, early and late.
#include <gtest/gtest.h>

#include "ConduitClient.h"
#include "ConduitNodeHandle.h"
#include "ConduitServerHandle.h"
#include "tests/hosts/quickfarm.h"

namespace {
using namespace farmkit;

// Reads the "/" children and the manager's "info" document through the Conduit client.
struct GatewayReading {
  std::vector<std::string> children;
  std::string info;
  std::string error;
};

GatewayReading ReadGateway(int port) {
  GatewayReading reading;
  if (!ConduitClientInit()) {
    reading.error = "ConduitClientInit failed";
    return reading;
  }
  {
    ConduitServerHandle server(ConduitServerId(port, "127.0.0.1"));
    ConduitNodeHandle root(server, "/");
    int n = 0;
    if (!root.getNumChildren(n)) reading.error = root.lastError();
    for (int i = 0; i < n; ++i) {
      ConduitNodeHandle child;
      if (root.getChild(i, child)) reading.children.push_back(child.getNodeId().id());
    }
    ConduitStr info;
    if (root.getMetaData("info", "", 0, info)) {
      reading.info = info.c_str();
    } else if (reading.error.empty()) {
      reading.error = root.lastError();
    }
  }
  ConduitClientReleaseUnusedConnections(true);
  ConduitClientUninit();
  return reading;
}

}  // namespace

TEST(ManagerServiceGateway, ServesTheTreeAndTheManagerDocumentOnLoopbackWithDiscoveryOff) {
  QuickFarm farm(0, QUEUEWARDEN_PATH, gatewaycfg::TestConfig("alice,bob"));
  ASSERT_TRUE(farm.Up(In(kMustComeMs))) << farm.Outputs();
  const int port = farm.GatewayPort(In(kMustComeMs));
  ASSERT_GT(port, 0) << farm.Outputs();

  GatewayReading reading;
  // The gateway's session to the manager may still be opening when the port is logged.
  farm.WaitUntil(
      [&] {
        reading = ReadGateway(port);
        return reading.error.empty();
      },
      In(kMustComeMs));
  ASSERT_EQ(reading.error, "") << farm.Outputs();
  EXPECT_EQ((std::vector<std::string>{"/archive", "/jobs", "/servergroups", "/servers"}), reading.children);
  EXPECT_NE(reading.info.find("<administrators>alice,bob</administrators>"), std::string::npos) << reading.info;

  const std::string log = farm.ManagerLog();
  EXPECT_NE(log.find("Conduit interface connected to the local manager"), std::string::npos) << log;
  EXPECT_NE(log.find("Conduit discovery is off"), std::string::npos) << log;
  EXPECT_EQ(log.find("Starting Multicast Server"), std::string::npos) << log;
  // The configuration written for the test is kept as it was.
  EXPECT_EQ(ReadFile(farm.ManagerRoot() / "Network" / "conduit.cfg"), gatewaycfg::TestConfig("alice,bob"));

  const auto stopping = Clock::now();
  EXPECT_EQ(farm.Manager().Stop(kMustComeMs), 0) << farm.Outputs();
  EXPECT_LT(Clock::now() - stopping, std::chrono::seconds(5));
}

TEST(ManagerServiceGateway, StopsPromptlyRightAfterStartAndWhileServing) {
  for (int afterMs : {50, 5000}) {
    QuickFarm farm(0, QUEUEWARDEN_PATH);
    // The service logs its start just before it starts the gateway (its stop control is set
    // up by then); the stop comes that long after.
    ASSERT_TRUE(farm.WaitUntil(
        [&] { return farm.ManagerLog().find("The queue manager service has started.") != std::string::npos; },
        In(kMustComeMs)))
        << farm.Outputs();
    farm.WaitUntil([] { return false; }, In(afterMs));
    const auto stopping = Clock::now();
    EXPECT_EQ(farm.Manager().Stop(kMustComeMs), 0) << afterMs << "\n" << farm.Outputs();
    EXPECT_LT(Clock::now() - stopping, std::chrono::seconds(5)) << afterMs;
  }
}
