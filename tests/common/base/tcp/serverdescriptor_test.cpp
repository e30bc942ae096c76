// Listening sockets: fixed ports, system-chosen ports, range scans, the family switches and
// an accept that fails for a passing reason.
#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>
#include <arpa/inet.h>
#include <fcntl.h>
#include <poll.h>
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

// A child run passes only when its filter names exactly one test: one that matches none (a
// child's name that drifted) or several fails, although gtest exits 0 for both.
TEST(ServerDescriptor, AChildRunPassesOnlyWhenItsFilterNamesOneTest) {
  EXPECT_NE(conduit_test::runChildTest("ServerDescriptorChild.NoSuchTest", {}), 0);
  EXPECT_NE(conduit_test::runChildTest("ServerDescriptorChild.*", {}), 0);
  // Outside its parent's run the child test only skips: one test, and it passed.
  EXPECT_EQ(conduit_test::runChildTest("ServerDescriptorChild.Ipv6Only", {}), 0);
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

// Connects from a source address of 127.0.0.0/8 to the port on 127.0.0.1; -1 on failure.
int connectFrom(const char* source, int port) {
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in from{};
  from.sin_family = AF_INET;
  ::inet_pton(AF_INET, source, &from.sin_addr);
  sockaddr_in to{};
  to.sin_family = AF_INET;
  to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  to.sin_port = htons(static_cast<uint16_t>(port));
  if (fd < 0 || ::bind(fd, reinterpret_cast<sockaddr*>(&from), sizeof from) != 0 ||
      ::connect(fd, reinterpret_cast<sockaddr*>(&to), sizeof to) != 0) {
    if (fd >= 0) ::close(fd);
    return -1;
  }
  return fd;
}

// Admits 127.0.0.1 only.
bool onlyFirstLoopback(const sockaddr_storage& peer) {
  return peer.ss_family == AF_INET &&
         reinterpret_cast<const sockaddr_in*>(&peer)->sin_addr.s_addr == htonl(INADDR_LOOPBACK);
}

// The process's peer rule: a refused peer is closed before the server sees it; an admitted
// one is served as before.
TEST(ServerHandler, APeerTheRuleRefusesIsClosedAtOnce) {
  Conduit::rcAppContext loop;
  CountingServer server;
  loop.registerIOHandler(&server);
  Conduit::CoIoTcpServerHandler::setPeerFilter(&onlyFirstLoopback);
  const int stranger = connectFrom("127.0.0.2", server.getPort());
  ASSERT_GE(stranger, 0) << std::strerror(errno);
  ASSERT_GE(loop.callIOHandlers(false, 5), 1);
  EXPECT_EQ(server.accepted, 0);
  EXPECT_EQ(loop.getNbHandlers(), 1);  // the listener stays
  pollfd p{stranger, POLLIN, 0};
  ASSERT_EQ(::poll(&p, 1, 10000), 1);
  char byte = 0;
  EXPECT_EQ(::recv(stranger, &byte, 1, 0), 0);  // closed by the server
  const int farm = connectFrom("127.0.0.1", server.getPort());
  ASSERT_GE(farm, 0);
  ASSERT_GE(loop.callIOHandlers(false, 5), 1);
  EXPECT_EQ(server.accepted, 1);
  Conduit::CoIoTcpServerHandler::setPeerFilter(nullptr);
  ::close(stranger);
  ::close(farm);
}

// A named listen address: listeners bind it alone.
TEST(ServerDescriptor, ANamedListenAddressIsTheOnlyOneBound) {
  sockaddr_storage named{};
  auto* a4 = reinterpret_cast<sockaddr_in*>(&named);
  a4->sin_family = AF_INET;
  a4->sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  CoIoTcpServerDescriptor::setListenAddress(named);
  CoIoTcpServerDescriptor d(-1, 0, 0);
  EXPECT_EQ(CoIoTcpServerDescriptor::localHost(), "127.0.0.1");  // where a wake-up connects
  CoIoTcpServerDescriptor::setListenAddress(sockaddr_storage{});
  EXPECT_EQ(CoIoTcpServerDescriptor::localHost(), "localhost");
  ASSERT_TRUE(d.isValid()) << d.lastError();
  std::string ip;
  d.getSocketIP(ip);
  EXPECT_EQ(ip, "127.0.0.1");
  // Another address of this machine finds no listener.
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in to{};
  to.sin_family = AF_INET;
  ::inet_pton(AF_INET, "127.0.0.2", &to.sin_addr);
  to.sin_port = htons(static_cast<uint16_t>(d.getPort()));
  EXPECT_NE(::connect(fd, reinterpret_cast<sockaddr*>(&to), sizeof to), 0);
  EXPECT_EQ(errno, ECONNREFUSED);
  ::close(fd);
  // Cleared, every address is bound again.
  CoIoTcpServerDescriptor any(-1, 0, 0);
  any.getSocketIP(ip);
  EXPECT_EQ(ip, "0.0.0.0");
}

// Many clients connecting at once: every handshake completes in the system's queue before the
// loop accepts anything, so none waits for a retried handshake; the loop then takes them in
// by the batch, not one per pass.
TEST(ServerHandler, BurstOfConnectionsWaitsInTheQueue) {
  constexpr int kClients = 200;
  Conduit::rcAppContext loop;
  CountingServer server;
  loop.registerIOHandler(&server);
  sockaddr_in to{};
  to.sin_family = AF_INET;
  to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  to.sin_port = htons(static_cast<uint16_t>(server.getPort()));
  std::vector<pollfd> clients;
  for (int i = 0; i < kClients; ++i) {
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
    ASSERT_GE(fd, 0);
    const int rc = ::connect(fd, reinterpret_cast<sockaddr*>(&to), sizeof to);
    ASSERT_TRUE(rc == 0 || errno == EINPROGRESS) << std::strerror(errno);
    clients.push_back(pollfd{fd, POLLOUT, 0});
  }
  // A connection is established once its socket is writable without an error. A handshake
  // dropped by a full queue is retried by the system after a second at the earliest, and
  // with the queue still full, dropped again: the wait below would end without it.
  int established = 0;
  const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(5);
  std::vector<bool> done(clients.size(), false);
  while (established < kClients && std::chrono::steady_clock::now() < end) {
    ::poll(clients.data(), clients.size(), 50);
    for (size_t i = 0; i < clients.size(); ++i) {
      if (done[i] || clients[i].revents == 0) continue;
      int error = 0;
      socklen_t length = sizeof error;
      ::getsockopt(clients[i].fd, SOL_SOCKET, SO_ERROR, &error, &length);
      EXPECT_EQ(error, 0) << std::strerror(error);
      done[i] = true;
      clients[i].events = 0;
      ++established;
    }
  }
  EXPECT_EQ(established, kClients);
  EXPECT_EQ(server.accepted, 0);
  // One pass takes in every connection waiting, up to its cap; the next ones the rest.
  EXPECT_EQ(loop.callIOHandlers(false, 0), 1);
  EXPECT_EQ(server.accepted, std::min(kClients, Conduit::CoIoTcpServerHandler::kMaxAcceptsPerPass));
  while (server.accepted < kClients && loop.callIOHandlers(false, 0) > 0) {
  }
  EXPECT_EQ(server.accepted, kClients);
  for (const pollfd& p : clients) ::close(p.fd);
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
