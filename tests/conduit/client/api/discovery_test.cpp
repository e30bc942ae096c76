// The discovery client inside a private network namespace (see private_net.h): a fake server
// announces itself on the group and answers GetDaemonList; the client finds it, connects to
// it by database name, keeps removals to the server's own address, bounds the list a server
// sends, drops it after the resync time and reports malformed datagrams.
#include <gtest/gtest.h>
#include <net/if.h>
#include <poll.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "ConduitClient.h"
#include "ConduitMulticastClient.h"
#include "ConduitMulticastProtocol.h"
#include "ConduitServerHandle.h"
#include "ConduitServerList.h"
#include "loggerBase/CoMsg.h"
#include "network/CoMulticast.h"
#include "private_net.h"
#include "rcApi/rcAttrStream.h"
#include "scripted_server.h"
#include "tests/common/base/tcp/socket_helpers.h"

using conduit_test::ScriptedServer;
namespace Proto = ConduitMulticastProtocol;

namespace {

// Answers FIND_SERVERS on the group with its record, as a server's discovery side does.
class Announcer {
 public:
  explicit Announcer(const ConduitDaemonInfo& record) : record_(record), socket_(7555, "224.0.0.1", nullptr) {
    socket_.setTTL(1);
    socket_.bind(false);
    socket_.join();
    thread_ = std::thread([this] { run(); });
  }
  ~Announcer() {
    stop_ = true;
    thread_.join();
  }
  int answered() const { return answered_.load(); }

 private:
  void run() {
    std::vector<char> buf(65536);
    while (!stop_) {
      pollfd p{socket_.getSocket(), POLLIN, 0};
      if (::poll(&p, 1, 50) <= 0) continue;
      unsigned size = static_cast<unsigned>(buf.size());
      sockaddr_storage from;
      socket_.receive(buf.data(), size, from);
      unsigned kind;
      Conduit::rcAttrStream data;
      if (!Proto::readMessage(std::string(buf.data(), size), kind, data) || kind != Proto::FIND_SERVERS) continue;
      std::string reply = Proto::writeMessage(Proto::DISCOVER_SERVERS_REPLY, record_.toAttrStream());
      socket_.send(reply.data(), static_cast<unsigned>(reply.size()), from);
      ++answered_;
    }
  }
  ConduitDaemonInfo record_;
  Conduit::CoMulticast socket_;
  std::atomic<bool> stop_{false};
  std::atomic<int> answered_{0};
  std::thread thread_;
};

ConduitDaemonInfo record(int nodePort, const char* ip, const char* storageId) {
  ConduitDaemonInfo d;
  d.setIP(0, ip);
  d.setFrameIP(0, ip);
  d.setDisplayName("Quillstone");
  d.setDatabase("Quillstone");
  d.setNodePort(nodePort);
  d.setStorageId(storageId);
  return d;
}

void sendFrom(const char* localAddress, unsigned kind, const ConduitDaemonInfo& d) {
  Conduit::CoMulticast s(7555, "224.0.0.1", localAddress);
  s.setLoopback(true);
  s.bind(true);
  std::string m = Proto::writeMessage(kind, d.toAttrStream());
  s.send(m.data(), static_cast<unsigned>(m.size()), nullptr, 0);
}

template <class F>
bool waitUntil(F f, int ms = 10000) {
  auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
  while (std::chrono::steady_clock::now() < end) {
    if (f()) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  return f();
}

class DiscoveryCapture : public Conduit::CoMsg::Router {
 public:
  void post(const Conduit::CoMsg& msg) const override {
    std::lock_guard<std::mutex> l(mutex);
    texts.push_back(msg.getText());
  }
  bool has(const std::string& start) const {
    std::lock_guard<std::mutex> l(mutex);
    for (auto& t : texts)
      if (t.rfind(start, 0) == 0) return true;
    return false;
  }
  mutable std::mutex mutex;
  mutable std::vector<std::string> texts;
};

}  // namespace

TEST(Discovery, FindsAnAnnouncedServerAndConnectsByDatabase) {
  ENTER_PRIVATE_NETWORK();
  ScriptedServer server;
  ConduitDaemonInfo self = record(server.port(), "127.0.0.1", "S1");
  std::string list;
  Proto::writeServerList({self}, list);
  server.reply("GetDaemonList", list);
  server.reply("GetDaemonInfo", self.toAttrStream().getStreamStr());
  Announcer announcer(self);
  ASSERT_TRUE(ConduitClientInit());
  {
    ConduitServerList servers;
    int n = 0;
    ASSERT_TRUE(servers.getNumNodes(n)) << servers.lastError();
    ASSERT_EQ(1, n);
    ConduitServerInfo info;
    ASSERT_TRUE(servers.getNode(0, info));
    EXPECT_STREQ("S1", info.getStorageId());
    EXPECT_FALSE(servers.getNode(1, info));
    EXPECT_STREQ("Index 1 is out of the bounds 0,1.", servers.lastError());
    ConduitServerHandle handle("127.0.0.1:Quillstone");
    ASSERT_TRUE(handle.ping(5000)) << handle.lastError();
    ConduitServerId byStorage;
    ASSERT_TRUE(servers.resolveStorageId("S1", byStorage));
    EXPECT_EQ(server.port(), byStorage.getPort());
  }
  auto start = std::chrono::steady_clock::now();
  ConduitClientUninit();
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(3));
}

TEST(Discovery, RemovalsCountOnlyFromTheServersOwnAddress) {
  ENTER_PRIVATE_NETWORK();
  std::string why;
  ASSERT_TRUE(conduit_test::setLoopbackAddress("lo:5", "10.9.0.5", why)) << why;
  ConduitMulticastClient client(7555, "224.0.0.1", 1);
  client.start(false);
  ConduitDaemonInfo far = record(7549, "10.9.9.9", "S9");  // not an address of this machine
  sendFrom("10.9.0.5", Proto::DISCOVER_SERVERS, far);
  ASSERT_TRUE(waitUntil([&] { return client.servers().size() == 1; }));
  EXPECT_STREQ("10.9.0.5", client.servers()[0].getIP(1));  // the sender joins its addresses
  sendFrom("127.0.0.1", Proto::REMOVE_SERVER, far);
  sendFrom("127.0.0.1", Proto::DISCOVER_SERVERS, record(7549, "127.0.0.1", "S2"));  // a marker behind it
  ASSERT_TRUE(waitUntil([&] { return client.servers().size() == 2; }));
  sendFrom("10.9.0.5", Proto::REMOVE_SERVER, far);
  ASSERT_TRUE(waitUntil([&] { return client.servers().size() == 1; }));
  EXPECT_STREQ("S2", client.servers()[0].getStorageId());
}

// A server's list of made-up servers, twice the list's bound of each kind (half claiming one
// address, half an address each), fills only the bounds of the list: at most kServersPerSender
// records per address and kServersListed in all, the server itself first among them, and the
// servers of distinct addresses listed up to the whole bound.
TEST(Discovery, AFetchedListOfMadeUpServersStaysBounded) {
  ENTER_PRIVATE_NETWORK();
  ScriptedServer server;
  const ConduitDaemonInfo self = record(server.port(), "127.0.0.1", "S1");
  std::vector<ConduitDaemonInfo> madeUp{self};
  const int each = 2 * static_cast<int>(ConduitMulticastClient::kServersListed);
  for (int i = 0; i < each; ++i) madeUp.push_back(record(7549, "10.9.0.7", ("A" + std::to_string(i)).c_str()));
  for (int i = 0; i < each; ++i) {
    const std::string ip = "10.8." + std::to_string(i / 250) + "." + std::to_string(i % 250 + 1);
    madeUp.push_back(record(7549, ip.c_str(), ("B" + std::to_string(i)).c_str()));
  }
  std::string list;
  Proto::writeServerList(madeUp, list);
  server.reply("GetDaemonList", list);
  ConduitMulticastClient client(7555, "224.0.0.1", 1);
  client.fetchDaemonList(self, nullptr);
  const std::vector<ConduitDaemonInfo> listed = client.servers();
  EXPECT_EQ(listed.size(), ConduitMulticastClient::kServersListed);
  std::map<std::string, size_t> perAddress;
  bool selfListed = false;
  for (const auto& s : listed) {
    ++perAddress[s.getIP(0)];
    selfListed = selfListed || std::string(s.getStorageId()) == "S1";
  }
  EXPECT_TRUE(selfListed);
  EXPECT_EQ(perAddress["10.9.0.7"], ConduitMulticastClient::kServersPerSender);
  for (const auto& [address, count] : perAddress) EXPECT_LE(count, ConduitMulticastClient::kServersPerSender) << address;
}

// The resync period is read once per process (by the first client that needs it), and a
// client program's set-up (ConduitClientInit) quiets warnings for the rest of the process: the
// case runs in a process of its own, with a resync period of one second.
TEST(Discovery, UnheardServersAreDroppedAndBadPacketsReported) {
  ENTER_PRIVATE_NETWORK();
  EXPECT_EQ(conduit_test::runChildTest("DiscoveryAlone.UnheardServersAreDroppedAndBadPacketsReported",
                                       {"CONDUIT_CHILD_TEST=1", "CONDUIT_MULTICAST_RESYNC_TIME=1"}),
            0);
}

TEST(DiscoveryAlone, UnheardServersAreDroppedAndBadPacketsReported) {
  if (std::getenv("CONDUIT_CHILD_TEST") == nullptr) {
    GTEST_SKIP() << "runs as a child of Discovery.UnheardServersAreDroppedAndBadPacketsReported";
  }
  ENTER_PRIVATE_NETWORK();
  DiscoveryCapture capture;
  Conduit::CoMsg::setRouter(&capture);
  {
    ConduitMulticastClient client(7555, "224.0.0.1", 1);
    client.start(false);
    sendFrom("127.0.0.1", Proto::DISCOVER_SERVERS, record(7549, "127.0.0.1", "S3"));
    ASSERT_TRUE(waitUntil([&] { return client.servers().size() == 1; }));
    auto heard = std::chrono::steady_clock::now();
    ASSERT_TRUE(waitUntil([&] { return client.servers().empty(); }, 6000));
    EXPECT_GE(std::chrono::steady_clock::now() - heard, std::chrono::milliseconds(1500));
    Conduit::CoMulticast s(7555, "224.0.0.1", "127.0.0.1");
    s.bind(true);
    s.send("garbage", 7, nullptr, 0);
    EXPECT_TRUE(waitUntil([&] { return capture.has("Invalid/Corrupted packet received from '127.0.0.1:"); }));
  }
  Conduit::CoMsg::setRouter(nullptr);
}

// Without an interface to multicast on (loopback without its multicast flag) every wait of the
// discovery thread finds none: the warning is logged once, and the count of checks when the
// client ends. In a process of its own, for the warnings (see above).
TEST(Discovery, AMissingMulticastInterfaceIsSaidOnceWithItsCount) {
  ENTER_PRIVATE_NETWORK();
  EXPECT_EQ(conduit_test::runChildTest("DiscoveryAlone.AMissingMulticastInterfaceIsSaidOnceWithItsCount",
                                       {"CONDUIT_CHILD_TEST=1"}),
            0);
}

TEST(DiscoveryAlone, AMissingMulticastInterfaceIsSaidOnceWithItsCount) {
  if (std::getenv("CONDUIT_CHILD_TEST") == nullptr) {
    GTEST_SKIP() << "runs as a child of Discovery.AMissingMulticastInterfaceIsSaidOnceWithItsCount";
  }
  ENTER_PRIVATE_NETWORK();
  {
    const int fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    ifreq req{};
    std::strncpy(req.ifr_name, "lo", IFNAMSIZ - 1);
    ASSERT_EQ(::ioctl(fd, SIOCGIFFLAGS, &req), 0);
    req.ifr_flags &= ~IFF_MULTICAST;
    ASSERT_EQ(::ioctl(fd, SIOCSIFFLAGS, &req), 0);
    ::close(fd);
  }
  DiscoveryCapture capture;
  Conduit::CoMsg::setRouter(&capture);
  auto said = [&capture](const std::string& start) {
    std::lock_guard<std::mutex> l(capture.mutex);
    return std::count_if(capture.texts.begin(), capture.texts.end(),
                         [&](const std::string& t) { return t.rfind(start, 0) == 0; });
  };
  {
    ConduitMulticastClient client(7555, "224.0.0.1", 1);
    for (int i = 0; i < 5; ++i) client.processMessages(1000);
    EXPECT_EQ(said("No local multicast interface found."), 1);
    EXPECT_EQ(said("No local multicast interface was found at "), 0);
  }
  EXPECT_EQ(said("No local multicast interface found."), 1);
  EXPECT_EQ(said("No local multicast interface was found at "), 1);
  Conduit::CoMsg::setRouter(nullptr);
}
