// Listening sockets: fixed ports, system-chosen ports, range scans, the family switches and
// an accept that fails for a passing reason.
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>
#include <fcntl.h>
#include <sys/resource.h>

#include <gtest/gtest.h>

#include "rcApi/rcAppContext.h"
#include "tcp/CoIoTcpServerDescriptor.h"
#include "tcp/CoIoTcpServerHandler.h"
#include "tests/common/base/rcApi/log_capture.h"
#include "tests/common/base/tcp/socket_helpers.h"

using Conduit::CoIoTcpDescriptor;
using Conduit::CoIoTcpServerDescriptor;
using conduit_test::PlainListener;

namespace {

bool inChild() { return std::getenv("CONDUIT_CHILD_TEST") != nullptr; }

TEST(ServerDescriptor, PortZeroFailsAndMinusOneLetsTheSystemChoose) {
  CoIoTcpServerDescriptor zero(0, 0, 0);
  EXPECT_FALSE(zero.isValid());
  EXPECT_EQ(zero.getPort(), -1);
  EXPECT_EQ(zero.lastError(), "");
  CoIoTcpServerDescriptor zeroRange(0, 100, 0, 0);
  EXPECT_FALSE(zeroRange.isValid());
  EXPECT_EQ(zeroRange.getPort(), -1);

  CoIoTcpServerDescriptor any(-1, 0, 0);
  ASSERT_TRUE(any.isValid()) << any.lastError();
  EXPECT_GT(any.getPort(), 0);
  const int fd = conduit_test::connectLoopback(any.getPort());
  EXPECT_GE(fd, 0);
  ::close(fd);
  CoIoTcpServerDescriptor anyRange(-1, -1, 0, 0);
  ASSERT_TRUE(anyRange.isValid());
  EXPECT_NE(anyRange.getPort(), any.getPort());
}

TEST(ServerDescriptor, FixedPortInUseIsNotTakenOver) {
  PlainListener other;
  CoIoTcpServerDescriptor same(other.port, 0, 0);
  EXPECT_FALSE(same.isValid());
  EXPECT_EQ(same.lastError(), std::strerror(EADDRINUSE));

  CoIoTcpServerDescriptor mine(-1, 0, 0);
  ASSERT_TRUE(mine.isValid());
  CoIoTcpServerDescriptor second(mine.getPort(), mine.getPort(), 0, 0);
  EXPECT_FALSE(second.isValid());
}

TEST(ServerDescriptor, RangeScanSkipsTakenPorts) {
  PlainListener taken;
  ASSERT_GT(taken.port, 0);
  if (taken.port >= 65535 - 20) {
    GTEST_SKIP() << "system port too close to the end of the range";
  }
  CoIoTcpServerDescriptor scan(taken.port, taken.port + 20, 0, 0);
  ASSERT_TRUE(scan.isValid()) << scan.lastError();
  EXPECT_GT(scan.getPort(), taken.port);
  EXPECT_LE(scan.getPort(), taken.port + 20);

  // The negative form scans from -p upwards.
  CoIoTcpServerDescriptor negative(-taken.port, 0, 0);
  ASSERT_TRUE(negative.isValid());
  EXPECT_GT(negative.getPort(), taken.port);

  // A range whose every port is taken fails with "address in use".
  PlainListener next(scan.getPort() == taken.port + 1 ? taken.port + 2 : taken.port + 1);
  const int a = scan.getPort();
  const int b = next.fd >= 0 ? next.port : -1;
  if (b == a + 1 || b == a - 1) {
    CoIoTcpServerDescriptor full(std::min(a, b), std::max(a, b), 0, 0);
    EXPECT_FALSE(full.isValid());
    EXPECT_EQ(full.lastError(), std::strerror(EADDRINUSE));
  }
}

// The family switches are read once at start: each case runs in a child process.
TEST(ServerDescriptor, FamilySwitches) {
  EXPECT_EQ(conduit_test::runChildTest("ServerDescriptorChild.BothFamiliesDisabled",
                                       {"CONDUIT_CHILD_TEST=1", "ZT_TCP_DISABLE_IPV4=1", "ZT_TCP_DISABLE_IPV6=1"}),
            0);
  EXPECT_EQ(conduit_test::runChildTest("ServerDescriptorChild.Ipv6Only",
                                       {"CONDUIT_CHILD_TEST=1", "ZT_TCP_DISABLE_IPV4="}),
            0);
}

TEST(ServerDescriptorChild, BothFamiliesDisabled) {
  if (!inChild()) {
    GTEST_SKIP() << "runs as a child of ServerDescriptor.FamilySwitches";
  }
  CoIoTcpServerDescriptor d(-1, 0, 0);
  EXPECT_FALSE(d.isValid());
  EXPECT_EQ(d.lastError(), "No protocol available");
}

TEST(ServerDescriptorChild, Ipv6Only) {
  if (!inChild()) {
    GTEST_SKIP() << "runs as a child of ServerDescriptor.FamilySwitches";
  }
  conduit_test::LogCapture log;
  CoIoTcpServerDescriptor d(-1, 0, 0);
  ASSERT_TRUE(d.isValid()) << d.lastError();
  std::string ip;
  d.getSocketIP(ip);
  EXPECT_EQ(ip, "::");
  EXPECT_TRUE(log.contains("Listening for IPv6 traffic on " + std::to_string(d.getPort())));
}

// A listening handler that counts accepted connections.
class CountingServer : public Conduit::CoIoTcpServerHandler {
 public:
  CountingServer() : CoIoTcpServerHandler(-1, 0, 0) {}
  bool handleConnection(CoIoTcpDescriptor* connection) override {
    ++accepted;
    delete connection;
    return keep;
  }
  using CoIoTcpServerHandler::getPort;
  int accepted = 0;
  bool keep = true;
};

TEST(ServerHandler, AcceptsAndLeavesTheLoopWhenTheConnectionIsRefused) {
  Conduit::rcAppContext loop;
  CountingServer server;
  loop.registerIOHandler(&server);
  const int a = conduit_test::connectLoopback(server.getPort());
  ASSERT_GE(loop.callIOHandlers(false, 5), 1);
  EXPECT_EQ(server.accepted, 1);
  EXPECT_EQ(loop.getNbHandlers(), 1);
  server.keep = false;
  const int b = conduit_test::connectLoopback(server.getPort());
  ASSERT_GE(loop.callIOHandlers(false, 5), 1);
  EXPECT_EQ(server.accepted, 2);
  EXPECT_EQ(loop.getNbHandlers(), 0);
  ::close(a);
  ::close(b);
}

// With no descriptor left for the accepted socket the accept fails; the listener stays.
TEST(ServerHandler, AcceptFailureKeepsListening) {
  EXPECT_EQ(conduit_test::runChildTest("ServerHandlerChild.OutOfDescriptors", {"CONDUIT_CHILD_TEST=1"}), 0);
}

TEST(ServerHandlerChild, OutOfDescriptors) {
  if (!inChild()) {
    GTEST_SKIP() << "runs as a child of ServerHandler.AcceptFailureKeepsListening";
  }
  Conduit::rcAppContext loop;
  CountingServer server;
  loop.registerIOHandler(&server);
  const int client = conduit_test::connectLoopback(server.getPort());
  ASSERT_GE(client, 0);
  // Lower the descriptor limit and fill every free number below it: accept gets EMFILE.
  rlimit saved{};
  ::getrlimit(RLIMIT_NOFILE, &saved);
  rlimit low = saved;
  low.rlim_cur = 64;
  ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &low), 0);
  std::vector<int> fillers;
  for (int fd; (fd = ::open("/dev/null", O_RDONLY | O_CLOEXEC)) >= 0;) {
    fillers.push_back(fd);
  }
  conduit_test::LogCapture log;
  EXPECT_GE(loop.callIOHandlers(false, 5), 1);
  for (int fd : fillers) {
    ::close(fd);
  }
  ::setrlimit(RLIMIT_NOFILE, &saved);
  EXPECT_EQ(server.accepted, 0);
  EXPECT_TRUE(log.contains("Can't accept client connection: " + std::string(std::strerror(EMFILE))));
  EXPECT_EQ(loop.getNbHandlers(), 1);
  EXPECT_GE(loop.callIOHandlers(false, 5), 1);
  EXPECT_EQ(server.accepted, 1);
  ::close(client);
}

}  // namespace
