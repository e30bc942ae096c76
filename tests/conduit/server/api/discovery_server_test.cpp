// The discovery server inside a private network namespace (see private_net.h): its answers
// to searches, announcements and removals sent straight to its port, its presence and
// removal announcements on the group, a silent server with Broadcast off, and a server
// without a storage id that sends nothing.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <memory>
#include <string>
#include <thread>

#include "ConduitClient.h"
#include "ConduitMulticastProtocol.h"
#include "ConduitMulticastServer.h"
#include "ConduitServerAPI.h"
#include "network/CoMulticast.h"
#include "private_net.h"
#include "tests/common/base/loggerBase/capture_router.h"
#include "tests/common/base/tcp/socket_helpers.h"
#include "rcApi/rcAttrStream.h"

namespace Proto = ConduitMulticastProtocol;

namespace {

struct Message {
  unsigned kind = 0;
  ConduitDaemonInfo info;
};

// A UDP socket on 127.0.0.1 (or the given local address) that sends discovery messages to the
// server and reads replies.
class Probe {
 public:
  explicit Probe(const char* local = "127.0.0.1") {
    fd_ = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    ::inet_pton(AF_INET, local, &a.sin_addr);
    ::bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a);
  }
  ~Probe() { ::close(fd_); }
  unsigned localPort() const {
    sockaddr_in a{};
    socklen_t length = sizeof a;
    ::getsockname(fd_, reinterpret_cast<sockaddr*>(&a), &length);
    return ntohs(a.sin_port);
  }
  void send(unsigned port, unsigned kind, const Conduit::rcAttrStream& data) {
    const std::string text = Proto::writeMessage(kind, data);
    sockaddr_in to{};
    to.sin_family = AF_INET;
    to.sin_port = htons(static_cast<uint16_t>(port));
    to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ::sendto(fd_, text.data(), text.size(), 0, reinterpret_cast<sockaddr*>(&to), sizeof to);
  }
  bool receive(Message& m, int ms = 1500) { return receiveOn(fd_, m, ms); }

  static bool receiveOn(int fd, Message& m, int ms) {
    pollfd p{fd, POLLIN, 0};
    if (::poll(&p, 1, ms) <= 0) return false;
    char buf[65536];
    const ssize_t n = ::recv(fd, buf, sizeof buf, 0);
    if (n <= 0) return false;
    Conduit::rcAttrStream data;
    if (!Proto::readMessage(std::string(buf, static_cast<size_t>(n)), m.kind, data)) return false;
    m.info = ConduitDaemonInfo::fromAttrStream(data);
    return true;
  }

 private:
  int fd_;
};

// Listens on the group, as other servers do.
class GroupListener {
 public:
  explicit GroupListener(unsigned port) : socket_(port, "224.0.0.1", nullptr) {
    socket_.setTTL(1);
    socket_.bind(false);
    socket_.join();
  }
  // The next message of the kind, skipping others.
  bool next(unsigned kind, Message& m, int ms = 2000) {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
    while (std::chrono::steady_clock::now() < deadline) {
      const int left = static_cast<int>(
          std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now()).count());
      if (Probe::receiveOn(socket_.getSocket(), m, std::max(left, 1)) && m.kind == kind) return true;
    }
    return false;
  }

 private:
  Conduit::CoMulticast socket_;
};

ConduitDaemonInfo own(const char* storageId) {
  ConduitDaemonInfo d;
  d.setIP(0, "127.0.0.1");
  d.setFrameIP(0, "127.0.0.1");
  d.setNodePort(7549);
  d.setDisplayName("node-a");
  d.setDatabase("DB1");
  d.setStorageId(storageId);
  return d;
}

Conduit::rcAttrStream search(const char* database, const char* storageId) {
  Conduit::rcAttrStream s;
  if (database != nullptr) s.addStringValue("Database", database);
  if (storageId != nullptr) s.addStringValue("StorageId", storageId);
  return s;
}

class DiscoveryServerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ENTER_PRIVATE_NETWORK();
    ConduitClientInit();
  }
  void TearDown() override {
    server_.reset();
    ConduitMulticastServer::setPeerFilter(nullptr);
    ConduitClientUninit();
  }
  void start(unsigned port, bool broadcast, const ConduitDaemonInfo& info) {
    server_ = std::make_unique<ConduitMulticastServer>(port, "224.0.0.1", 1, broadcast);
    server_->setDaemonInfo(info);
  }
  std::unique_ptr<ConduitMulticastServer> server_;
};

TEST_F(DiscoveryServerTest, AnswersSearchesByDatabaseAndStorageId) {
  const unsigned port = 17555;
  start(port, true, own("S1"));
  Probe probe;
  struct Case {
    const char* name;
    const char* database;
    const char* storageId;
    bool answered;
  };
  const Case cases[] = {
      {"any server", nullptr, nullptr, true},   {"own database", "DB1", nullptr, true},
      {"other database", "DB2", "S1", false},   {"own storage id", nullptr, "S1", true},
      {"other storage id", nullptr, "S9", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    probe.send(port, Proto::FIND_SERVERS, search(c.database, c.storageId));
    Message m;
    const bool got = probe.receive(m, c.answered ? 2000 : 400);
    EXPECT_EQ(got, c.answered);
    if (got) {
      EXPECT_EQ(m.kind, Proto::DISCOVER_SERVERS_REPLY);
      EXPECT_STREQ(m.info.getStorageId(), "S1");
    }
  }
}

TEST_F(DiscoveryServerTest, RecordsOtherServersAndAnswersARemovalOfItself) {
  const unsigned port = 17556;
  start(port, true, own("S1"));
  Probe probe;
  ConduitDaemonInfo other = own("S2");
  other.setDisplayName("node-b");
  probe.send(port, Proto::DISCOVER_SERVERS, other.toAttrStream());
  Message m;
  ASSERT_TRUE(probe.receive(m));
  EXPECT_EQ(m.kind, Proto::DISCOVER_SERVERS_REPLY);
  bool known = false;
  for (const auto& s : server_->servers()) known = known || std::string(s.getStorageId()) == "S2";
  EXPECT_TRUE(known);

  probe.send(port, Proto::REMOVE_SERVER, own("S1").toAttrStream());
  ASSERT_TRUE(probe.receive(m));
  EXPECT_EQ(m.kind, Proto::DISCOVER_SERVERS_REPLY);
  EXPECT_STREQ(m.info.getStorageId(), "S1");
}

// One machine announcing made-up servers fills only its own share of the list: past the bound
// its new records are dropped, while a record it brought before is still updated and a server
// at another address is still recorded.
TEST_F(DiscoveryServerTest, MadeUpAnnouncementsFromOneAddressStayBounded) {
  constexpr int kAnnounced = 300;
  const unsigned port = 17560;
  start(port, true, own("S1"));
  Probe flood;
  Message m;
  for (int i = 0; i < kAnnounced; ++i) {
    ConduitDaemonInfo made = own(("F" + std::to_string(i)).c_str());
    flood.send(port, Proto::DISCOVER_SERVERS, made.toAttrStream());
    ASSERT_TRUE(flood.receive(m)) << i;  // answered once read: the next is sent after it
  }
  auto listed = [&](const char* storageId, const char* name) {
    for (const auto& s : server_->servers()) {
      if (std::string(s.getStorageId()) == storageId) return name == nullptr || std::string(s.getDisplayName()) == name;
    }
    return false;
  };
  // The sender's share, and the server's own record (heard from this machine too, when its
  // own announcement came back over loopback: then it is one of that share).
  EXPECT_GE(server_->servers().size(), ConduitMulticastClient::kServersPerSender);
  EXPECT_LE(server_->servers().size(), 1 + ConduitMulticastClient::kServersPerSender);
  EXPECT_TRUE(listed("F0", nullptr));
  EXPECT_FALSE(listed("F299", nullptr));

  ConduitDaemonInfo renamed = own("F0");
  renamed.setDisplayName("node-renamed");
  flood.send(port, Proto::DISCOVER_SERVERS, renamed.toAttrStream());
  ASSERT_TRUE(flood.receive(m));
  EXPECT_TRUE(listed("F0", "node-renamed"));

  Probe other("127.0.0.2");  // loopback holds all of 127/8: another sender address
  other.send(port, Proto::DISCOVER_SERVERS, own("S7").toAttrStream());
  ASSERT_TRUE(other.receive(m));
  EXPECT_TRUE(listed("S7", nullptr));
}

TEST_F(DiscoveryServerTest, AnnouncesPresenceOnChangeAndRemovalAtTheEnd) {
  const unsigned port = 17557;
  GroupListener group(port);
  start(port, true, own("S1"));
  Message m;
  ASSERT_TRUE(group.next(Proto::DISCOVER_SERVERS, m));
  EXPECT_STREQ(m.info.getStorageId(), "S1");
  group.next(Proto::DISCOVER_SERVERS, m, 300);  // the discovery thread's first periodic step may announce too
  // The same record again: no announcement; a changed one: announced.
  server_->setDaemonInfo(own("S1"));
  EXPECT_FALSE(group.next(Proto::DISCOVER_SERVERS, m, 500));
  ConduitDaemonInfo moved = own("S1");
  moved.setDisplayName("node-a2");
  server_->setDaemonInfo(moved);
  ASSERT_TRUE(group.next(Proto::DISCOVER_SERVERS, m));
  EXPECT_STREQ(m.info.getDisplayName(), "node-a2");
  server_.reset();
  ASSERT_TRUE(group.next(Proto::REMOVE_SERVER, m));
  EXPECT_STREQ(m.info.getStorageId(), "S1");
}

TEST_F(DiscoveryServerTest, SilentWithoutBroadcastOrStorageId) {
  const unsigned port = 17558;
  GroupListener group(port);
  Probe probe;
  Message m;
  start(port, false, own("S1"));
  probe.send(port, Proto::FIND_SERVERS, search(nullptr, nullptr));
  probe.send(port, Proto::DISCOVER_SERVERS, own("S3").toAttrStream());
  EXPECT_FALSE(probe.receive(m, 500));
  bool known = false;
  for (int i = 0; i < 100 && !known; ++i) {
    for (const auto& s : server_->servers()) known = known || std::string(s.getStorageId()) == "S3";
    if (!known) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  EXPECT_TRUE(known);  // still listening and recording
  server_.reset();
  EXPECT_FALSE(group.next(Proto::REMOVE_SERVER, m, 500));

  start(port, true, own(""));
  probe.send(port, Proto::FIND_SERVERS, search(nullptr, nullptr));
  EXPECT_FALSE(probe.receive(m, 500));
  EXPECT_FALSE(group.next(Proto::DISCOVER_SERVERS, m, 300));
}

// Filters that refuse or admit every sender: the probe sends from loopback.
bool admitLoopbackOnly(const sockaddr_storage& sender, unsigned) {
  if (sender.ss_family != AF_INET) return false;
  const auto& in = reinterpret_cast<const sockaddr_in&>(sender);
  return ntohl(in.sin_addr.s_addr) == INADDR_LOOPBACK;
}
// The port of the probe whose datagrams refuseEveryone counts, and their count.
std::atomic<unsigned> gCountedPort{0};
std::atomic<int> gRefusedFromCountedPort{0};
bool refuseEveryone(const sockaddr_storage& sender, unsigned) {
  if (sender.ss_family == AF_INET &&
      ntohs(reinterpret_cast<const sockaddr_in&>(sender).sin_port) == gCountedPort.load()) {
    ++gRefusedFromCountedPort;
  }
  return false;
}

TEST_F(DiscoveryServerTest, ARefusedSenderIsNeitherAnsweredNorRecorded) {
  const unsigned port = 17559;
  ConduitMulticastServer::setPeerFilter(&refuseEveryone);
  start(port, true, own("S1"));
  Probe probe;
  gCountedPort = probe.localPort();
  gRefusedFromCountedPort = 0;
  Message m;
  probe.send(port, Proto::FIND_SERVERS, search(nullptr, nullptr));
  probe.send(port, Proto::DISCOVER_SERVERS, own("S4").toAttrStream());
  probe.send(port, Proto::REMOVE_SERVER, own("S1").toAttrStream());
  // The three were refused before the filter changes: read after it, a busy machine's late
  // reads were answered and recorded, and the answers taken for those asked below.
  for (const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(30);
       gRefusedFromCountedPort.load() < 3 && std::chrono::steady_clock::now() < until;) {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  ASSERT_EQ(gRefusedFromCountedPort.load(), 3);
  EXPECT_FALSE(probe.receive(m, 500));

  // The same probe once the filter admits it: answered, and its announcement recorded (so
  // the refused one above would have been recorded by now had it been read).
  ConduitMulticastServer::setPeerFilter(&admitLoopbackOnly);
  probe.send(port, Proto::FIND_SERVERS, search(nullptr, nullptr));
  ASSERT_TRUE(probe.receive(m));
  EXPECT_EQ(m.kind, Proto::DISCOVER_SERVERS_REPLY);
  EXPECT_STREQ(m.info.getStorageId(), "S1");
  for (const auto& s : server_->servers()) EXPECT_STRNE(s.getStorageId(), "S4");
  ConduitDaemonInfo other = own("S5");
  probe.send(port, Proto::DISCOVER_SERVERS, other.toAttrStream());
  ASSERT_TRUE(probe.receive(m));
  // The message received may be another than the answer to this announcement (the server's
  // own announcements reach the probe too): the record is waited for.
  bool known = false;
  for (const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(30);
       !known && std::chrono::steady_clock::now() < until;) {
    for (const auto& s : server_->servers()) known = known || std::string(s.getStorageId()) == "S5";
    if (!known) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  EXPECT_TRUE(known);
}

TEST_F(DiscoveryServerTest, DiscoveryPortZeroStartsNothingAndSendsNothing) {
  // The group on the default discovery port: a started server would announce itself there.
  GroupListener group(7555);
  char path[] = "/tmp/discovery_off_XXXXXX";
  const int fd = ::mkstemp(path);
  ASSERT_GE(fd, 0);
  ::close(fd);
  std::ofstream(path) << "[Server]\nMulticastPort=0\n";
  ConduitServerAPI::loadConfiguration(path);
  ConduitDaemonInfo info = own("S1");
  EXPECT_FALSE(ConduitStartDiscoveryServer(info, 0, nullptr));
  EXPECT_EQ(ConduitMulticastServer::existingServer(), nullptr);
  EXPECT_EQ(ConduitMulticastClient::existingInstance(), nullptr);
  Message m;
  EXPECT_FALSE(group.next(Proto::DISCOVER_SERVERS, m, 300));
  std::remove(path);
}

// A host without a route for multicast (loopback here, its route taken away): the server goes
// on without discovery, and one line says that discovery is off and which setting turns it off,
// in place of a bare socket error. In a process (and a network) of its own: the other tests'
// sockets and interfaces stay out of it.
TEST(DiscoveryWithoutARoute, SaysDiscoveryIsOffAndHowToTurnItOff) {
  ENTER_PRIVATE_NETWORK();
  EXPECT_EQ(conduit_test::runChildTest("DiscoveryWithoutARouteAlone.SaysDiscoveryIsOffAndHowToTurnItOff",
                                       {"CONDUIT_CHILD_TEST=1"}),
            0);
}

TEST(DiscoveryWithoutARouteAlone, SaysDiscoveryIsOffAndHowToTurnItOff) {
  if (std::getenv("CONDUIT_CHILD_TEST") == nullptr) {
    GTEST_SKIP() << "runs as a child of DiscoveryWithoutARoute.SaysDiscoveryIsOffAndHowToTurnItOff";
  }
  ENTER_PRIVATE_NETWORK();
  const int fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  ASSERT_GE(fd, 0);
  ASSERT_TRUE(conduit_test::changeMulticastRoute(fd, SIOCDELRT));
  ::close(fd);
  cobase_test::CaptureRouter capture;
  {
    ConduitMulticastServer server(7555, "224.0.0.1", 1, true);
    const std::vector<std::string> texts = capture.texts();
    size_t said = 0;
    for (const std::string& text : texts) {
      if (text.rfind("Discovery is off: the multicast socket on port 7555, group 224.0.0.1 (TTL 1) could not be "
                     "bound or joined: ", 0) != 0) {
        continue;
      }
      ++said;
      EXPECT_NE(text.find("MulticastPort = 0 in the [Server] section of its configuration file (conduit.cfg) turns "
                          "discovery off."), std::string::npos) << text;
    }
    std::string all;
    for (const std::string& text : texts) all += text + "\n";
    EXPECT_EQ(said, 1u) << all;
    for (const std::string& text : texts) EXPECT_EQ(text.find("Could not bind/join"), std::string::npos) << text;
  }
}

}  // namespace
