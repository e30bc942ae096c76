// The gateway running the library's own daemon body (serverLoop) in the manager's process,
// in a private network namespace of the test (the daemon's discovery stays off the
// machine's network): its identity as Conduit clients read it, its node tree on the
// configured node port, and prompt stops early and late.
#include <gtest/gtest.h>

#include <regex>

#include "tests/common/base/network/private_net.h"
#include "tests/conduit/source/gateway_fixture.h"

namespace {
using namespace gateway_test;
using farmkit::Clock;

std::string privateNetworkProblem;

ManagerCore* makeCore() {
  auto* core = new ManagerCore;
  core->before = [] {
    if (!conduit_test::enterPrivateNetwork(privateNetworkProblem) && privateNetworkProblem.empty()) {
      privateNetworkProblem = "no private network";
    }
  };
  return core;
}
const auto* const registered = ::testing::AddGlobalTestEnvironment(makeCore());

int realDaemon(QSConduitServerImp::LogCallback log) { return ConduitServerAPI::instance()->serverLoop(log); }

std::string daemonConfig(uint16_t node, uint16_t frame) {
  return "[Server]\nNodePort=" + std::to_string(node) + "\nFramePort=" + std::to_string(frame) +
         "\n[Security]\nQuillstoneAdministrators=" + me() + "\n";
}

}  // namespace

TEST(GatewayDaemon, ServesItsIdentityAndTree) {
  if (!privateNetworkProblem.empty()) GTEST_SKIP() << privateNetworkProblem;
  const uint16_t node = farmkit::FreePort(), frame = farmkit::FreePort();
  Gateway g(daemonConfig(node, frame), &realDaemon, node);
  ConduitNodeHandle root;
  ASSERT_TRUE(eventually([&] { return g.server().getRootNode(root); })) << g.server().lastError();
  ConduitStr text;
  ASSERT_TRUE(g.server().getProduct(text)) << g.server().lastError();
  EXPECT_STREQ("Quillstone", text.c_str());
  ASSERT_TRUE(g.server().getVendor(text));
  EXPECT_STREQ("Meridane", text.c_str());
  ASSERT_TRUE(g.server().getStorageId(text));
  EXPECT_TRUE(std::regex_match(text.c_str(), std::regex("^[0-9A-F]{16}-Quillstone$"))) << text.c_str();
  EXPECT_EQ((std::vector<std::string>{"/archive=Archive", "/jobs=Jobs", "/servergroups=Server Groups",
                                      "/servers=Servers"}),
            g.children("/"));
  const std::string made = g.create("/jobs", "daemonjob", "JOB");
  ASSERT_EQ(0u, made.rfind("ok ", 0)) << made;
  EXPECT_EQ("ok", g.destroy(made.substr(3).c_str()));
}

TEST(GatewayDaemon, StopsPromptlyEarlyAndLate) {
  if (!privateNetworkProblem.empty()) GTEST_SKIP() << privateNetworkProblem;
  for (int afterMs : {50, 3000}) {
    const uint16_t node = farmkit::FreePort(), frame = farmkit::FreePort();
    farmkit::WriteFile(ManagerCore::instance->netDir() / "conduit.cfg", daemonConfig(node, frame));
    nrConduit::startGateway(ManagerCore::instance->core(), &realDaemon);
    std::this_thread::sleep_for(std::chrono::milliseconds(afterMs));
    const auto start = Clock::now();
    nrConduit::stopGateway();
    EXPECT_LT(Clock::now() - start, std::chrono::milliseconds(3000)) << afterMs;
  }
  // A gateway made after those stops serves again.
  const uint16_t node = farmkit::FreePort(), frame = farmkit::FreePort();
  Gateway g(daemonConfig(node, frame), &realDaemon, node);
  ConduitNodeHandle root;
  EXPECT_TRUE(eventually([&] { return g.server().getRootNode(root); })) << g.server().lastError();
}
