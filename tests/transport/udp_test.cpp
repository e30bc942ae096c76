// Datagram sockets and sessions on loopback: queueing, invalid and excess packets, the
// port search, the answer collector of the search for managers; and, inside a private
// network namespace, the multicast announce and the multicast search, and the farm scope's
// view of a datagram from 0.0.0.0 by the interface it came in on.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <linux/if_packet.h>
#include <net/ethernet.h>
#include <net/if.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>

#include <chrono>
#include <memory>
#include <string>
#include <thread>

#include "platform/clock/clock.h"
#include "tests/transport/testkit.h"
#include "transport/netif.h"
#include "transport/packetdata.h"
#include "transport/peerscope.h"
#include "transport/udp.h"

namespace {

using testkit::Loopback;

// Waits until the condition holds, at most far longer than a loaded machine needs; the
// session thread wakes nothing for dropped or invalid packets, so these are polled.
template <class F>
bool Eventually(F condition) {
  auto end = std::chrono::steady_clock::now() + std::chrono::minutes(2);
  while (std::chrono::steady_clock::now() < end) {
    if (condition()) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  return condition();
}

// A UDPSession3 on 127.0.0.1 and a client that sends to it.
class UdpSessionTest : public ::testing::Test {
 protected:
  void SetUp() override {
    port_ = testkit::FreePort(SOCK_DGRAM);
    session_ = std::make_unique<UDPSession3>(Loopback(port_), &event_);
    ASSERT_NE(session_->Start(), 0);
    ASSERT_TRUE(session_->WaitForSocket(5000));
    client_ = std::make_unique<UDPClient>(GAF_INET);
  }

  // Sends a valid packet and waits until the session queued it.
  void SendQueued(const GPacket& p) {
    event_.reset();
    ASSERT_EQ(client_->SendTo(Loopback(port_), p, LOG_ERROR), 256);
    ASSERT_TRUE(event_.timedWait(5000));
  }

  testkit::LogCapture log_;
  gEvent event_;
  uint16_t port_ = 0;
  std::unique_ptr<UDPSession3> session_;
  std::unique_ptr<UDPClient> client_;
};

TEST_F(UdpSessionTest, ValidPacketsAreQueuedWithTheirSender) {
  EXPECT_EQ(session_->ReadUDPQueue(), nullptr);
  tag_GMAC mac = {{2, 0, 0, 0, 0, 7, 0, 0}};
  SendQueued(gMakeAnnouncePacket(&mac, L"render01", 3233));
  std::unique_ptr<GInboundPacket> in(session_->ReadUDPQueue());
  ASSERT_NE(in, nullptr);
  std::wstring name;
  uint16_t port = 0;
  ASSERT_TRUE(gReadAnnounce(*in, name, port));
  EXPECT_EQ(name, L"render01");
  EXPECT_EQ(port, 3233);
  EXPECT_TRUE(*in->Mac() == mac);
  EXPECT_STREQ(in->From().Address(), L"127.0.0.1");
  EXPECT_EQ(in->From().Port(), client_->Port());
  EXPECT_EQ(session_->received.load(), 1);
  EXPECT_EQ(session_->ReadUDPQueue(), nullptr);
  EXPECT_TRUE(session_->Active());
  EXPECT_EQ(session_->Server()->Family(), GAF_INET);
  EXPECT_EQ(session_->getAddr().b[0], 127);
}

TEST_F(UdpSessionTest, BadChecksumAndWrongLengthsAreNotQueued) {
  GPacket bad = gMakeDigitPacket(nullptr, '0');
  bad.Packet()->bytes[4] ^= 1;
  client_->SendTo(Loopback(port_), bad, LOG_ERROR);
  ASSERT_TRUE(Eventually([&] { return session_->invalid.load() == 1; }));

  std::string shortOne(255, 'x');
  client_->SendTo(Loopback(port_), shortOne.data(), 255, LOG_ERROR);
  ASSERT_TRUE(Eventually([&] { return log_.Has(L"Unknown data packet received of length 255."); }));
  std::string longOne(300, 'x');
  client_->SendTo(Loopback(port_), longOne.data(), 300, LOG_ERROR);
  ASSERT_TRUE(Eventually([&] { return log_.Has(L"Error receiving information: "); }));

  SendQueued(gMakeDigitPacket(nullptr, '3'));  // the session goes on after all of these
  std::unique_ptr<GInboundPacket> in(session_->ReadUDPQueue());
  ASSERT_NE(in, nullptr);
  EXPECT_EQ(gReadDigit(*in), '3');
  EXPECT_EQ(session_->received.load(), 2);  // the 256-byte ones only
  EXPECT_EQ(session_->invalid.load(), 1);
  EXPECT_EQ(session_->dropped.load(), 0);
}

TEST_F(UdpSessionTest, QueueHoldsAtMost1025Packets) {
  for (int i = 0; i < 1025; ++i) SendQueued(gMakeDigitPacket(nullptr, '1'));
  client_->SendTo(Loopback(port_), gMakeDigitPacket(nullptr, '2'), LOG_ERROR);
  ASSERT_TRUE(Eventually([&] { return session_->dropped.load() == 1; }));
  delete session_->ReadUDPQueue();
  SendQueued(gMakeDigitPacket(nullptr, '4'));
  EXPECT_EQ(session_->dropped.load(), 1);
  EXPECT_EQ(session_->received.load(), 1027);
  // Destroying the session frees what is still queued.
  session_.reset();
}

TEST_F(UdpSessionTest, SecondListenerOnThePortFails) {
  int code = 0;
  try {
    UDPServer second(GAF_INET, Loopback(0).Storage(), port_);
  } catch (int c) {
    code = c;
  }
  EXPECT_EQ(code, WSAEADDRINUSE);
  EXPECT_TRUE(log_.Has(L"Unable to bind port "));
}

// A port the tests' helper drew for this process is not drawn by another test process while
// this one lives (the draw reserves it), however free it still is: the program this process
// starts on it later finds it unbound by anyone else's program.
TEST(TestPortTest, APortDrawnHereIsReservedAgainstOtherProcesses) {
  const uint16_t port = testkit::FreePort();
  ASSERT_NE(port, 0);
  const pid_t child = ::fork();
  ASSERT_GE(child, 0);
  if (child == 0) ::_exit(testports::Reserve(port) ? 1 : 0);
  int status = 0;
  ASSERT_EQ(::waitpid(child, &status, 0), child);
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 0) << "another process could take port " << port;
}

TEST(UdpSessionLifeTest, SessionWhoseSocketFailsEndsAndWakesItsOwner) {
  testkit::LogCapture log;
  uint16_t port = testkit::FreePort(SOCK_DGRAM);
  UDPServer holder(GAF_INET, port);
  gEvent event;
  UDPSession session(GAF_INET, port, &event);
  ASSERT_NE(session.Start(), 0);
  EXPECT_TRUE(event.timedWait(5000));
  EXPECT_FALSE(session.WaitForSocket(5000));
  EXPECT_FALSE(session.Active());
  EXPECT_EQ(session.udpError(), WSAEADDRINUSE);
}

TEST(UdpServerTest, PortSearchCountsDownFromTheDefault) {
  testkit::LogCapture log;
  uint16_t top = testkit::FreePortRun(3);
  ASSERT_NE(top, 0);
  gSetDefaultListenPort(top);
  {
    UDPServer a(GAF_INET, top);
    UDPServer b(GAF_INET, static_cast<uint16_t>(top - 1));
    UDPServer found(GAF_INET);
    EXPECT_EQ(found.Port(), top - 2);
    EXPECT_EQ(log.Count(L"was in use; trying"), 2);
    EXPECT_TRUE(log.Has(L"Port " + std::to_wstring(top) + L" was in use; trying " + std::to_wstring(top - 1) + L"."));
  }
  gSetDefaultListenPort(30000);
}

TEST(UdpServerTest, ReceiveTimesOutTooLongIsAnErrorAndOtherFamilyFails) {
  testkit::LogCapture log;
  UDPServer server(GAF_INET, Loopback(0).Storage(), 0);
  GInetAddress from;
  char buf[8];
  EXPECT_EQ(server.Receive(buf, 8, from, 0), -1);

  UDPClient client(GAF_INET);
  GInetAddress to = Loopback(server.Port());
  EXPECT_EQ(client.SendTo(to, "abc", 3, LOG_ERROR), 3);
  EXPECT_EQ(server.Receive(buf, 8, from, 5000), 3);
  EXPECT_EQ(from.Port(), client.Port());
  EXPECT_EQ(client.SendTo(to, "0123456789", 10, LOG_ERROR), 10);
  int code = 0;
  try {
    server.Receive(buf, 8, from, 5000);
  } catch (int c) {
    code = c;
  }
  EXPECT_EQ(code, WSAEMSGSIZE);
  EXPECT_TRUE(log.Has(L"Error reading data from UDP socket: "));

  GInetAddress six(L"fd00::9", 1);
  EXPECT_THROW(client.SendTo(six, "x", 1, LOG_ERROR), int);
  EXPECT_TRUE(log.Has(L"Error sending on UDP to fd00::9: "));

  // ReplyTo answers the sender of a received packet; its failures are results.
  GInboundPacket probe(*GPacket().Packet(), from);
  EXPECT_EQ(server.ReplyTo(probe, "ok", 2), 2);
  EXPECT_EQ(client.SetWait(true), true);
  char answer[4] = {};
  EXPECT_EQ(::recv(client.Socket(), answer, sizeof answer, 0), 2);
  GInboundPacket nowhere(*GPacket().Packet(), six);
  EXPECT_EQ(server.ReplyTo(nowhere, "x", 1), 0);
  for (int fd : {client.Socket(), server.Socket()}) EXPECT_TRUE(fcntl(fd, F_GETFD) & FD_CLOEXEC);
}

// A manager that answers FindManager probes with its bare address, as the manager core
// does, on a UDPSession3 of its own.
void AnswerProbes(UDPSession& manager, gEvent& event, const GInetAddress& own, int answers) {
  for (int n = 0; n < answers;) {
    if (!event.timedWait(5000)) return;
    event.reset();
    while (GInboundPacket* p = manager.ReadUDPQueue()) {
      if (p->Command() == gPacketCommand(GPacketCode::FindManager)) {
        std::vector<uint8_t> bytes = gMakeManagerAnswer(own);
        manager.Server()->ReplyTo(*p, bytes.data(), static_cast<uint32_t>(bytes.size()));
        ++n;
      }
      delete p;
    }
  }
}

TEST(ManagerSearchTest, CollectorListsEveryAnswer) {
  gEvent event;
  GInetAddress managerAddress = Loopback(testkit::FreePort(SOCK_DGRAM));
  UDPSession3 manager(managerAddress, &event);
  ASSERT_NE(manager.Start(), 0);
  UDPSession2010 search(GAF_INET, testkit::FreePort(SOCK_DGRAM));
  ASSERT_NE(search.Start(), 0);
  std::thread answerer([&] { AnswerProbes(manager, event, managerAddress, 2); });
  GPacket probe(gPacketCommand(GPacketCode::FindManager), nullptr, nullptr, 0);
  search.Server()->SendTo(managerAddress, probe, LOG_ERROR);
  search.Server()->SendTo(managerAddress, probe, LOG_ERROR);
  answerer.join();
  ASSERT_TRUE(Eventually([&] {
    SimpleLockGuard guard(search.answers);
    return search.answers.Count() == 2;
  }));
  SimpleLockGuard guard(search.answers);
  EXPECT_TRUE(search.answers[0] == managerAddress);
  EXPECT_TRUE(search.answers[1] == managerAddress);
  EXPECT_EQ(search.answers[1].Port(), managerAddress.Port());
  EXPECT_TRUE(search.Active());
}

TEST(ManagerSearchTest, OverlongAnswerEndsTheCollector) {
  testkit::LogCapture log;
  UDPSession2010 search(GAF_INET, testkit::FreePort(SOCK_DGRAM));
  ASSERT_NE(search.Start(), 0);
  UDPClient manager(GAF_INET);
  manager.SendTo(Loopback(search.Server()->Port()), "12345678901234567890", 20, LOG_ERROR);
  ASSERT_TRUE(Eventually([&] { return !search.Active(); }));
  EXPECT_EQ(search.udpError(), WSAEMSGSIZE);
  EXPECT_TRUE(log.Has(L"Error reading data from UDP socket: "));
}

// Inside a private network namespace: a render server's announce reaches a manager
// session by multicast, and a client's multicast search finds the manager.
TEST(MulticastTest, AnnounceAndSearchByMulticast) {
  FC_EXPECT_IN_PRIVATE_NETWORK([]() -> std::string {
    const uint16_t managerPort = 3234;
    gEvent event;
    UDPSession manager(GAF_INET, managerPort, &event);
    if (!manager.Start()) return "manager session did not start";
    if (!manager.WaitForSocket(5000)) return "manager session failed: " + std::to_string(manager.udpError());
    if (std::wstring(manager.Server()->GetScope()) != L"224.0.0.1") return "wrong group";

    std::unique_ptr<UDPClient> server;
    try {
      server = std::make_unique<UDPClient>(GAF_INET);
      server->SetTTL(1);
      server->SetLoopback(true);
    } catch (int code) {
      return "client socket failed: " + std::to_string(code);
    }
    GInetAddress group(L"224.0.0.1", managerPort);
    tag_GMAC mac = {{2, 1, 2, 3, 4, 5, 0, 0}};
    event.reset();
    try {
      server->SendTo(group, gMakeAnnouncePacket(&mac, L"render01", 3233), LOG_ERROR);
    } catch (int code) {
      return "announce send failed: " + std::to_string(code);
    }
    if (!event.timedWait(5000)) return "no announce arrived";
    std::unique_ptr<GInboundPacket> in(manager.ReadUDPQueue());
    std::wstring name;
    uint16_t port = 0;
    if (!in || !gReadAnnounce(*in, name, port) || name != L"render01" || port != 3233) return "announce garbled";
    if (in->From().Port() != server->Port()) return "wrong sender port";

    // The search: probe to the group from the collector's own port; the manager answers
    // the probe's source with its bare address.
    UDPSession2010 search(GAF_INET, 3235);
    search.Start();
    GInetAddress own(L"127.0.0.1");
    std::thread answerer([&] { AnswerProbes(manager, event, own, 1); });
    search.Server()->SetTTL(1);
    search.Server()->SetLoopback(true);
    search.Server()->SendTo(group, GPacket(gPacketCommand(GPacketCode::FindManager), nullptr, nullptr, 0), LOG_ERROR);
    answerer.join();
    bool found = Eventually([&] {
      SimpleLockGuard guard(search.answers);
      return search.answers.Count() == 1;
    });
    if (!found) return "no answer collected";
    SimpleLockGuard guard(search.answers);
    if (std::wstring(search.answers[0].Address()) != L"127.0.0.1" || search.answers[0].Port() != managerPort)
      return "wrong answer";
    return "";
  });
}

// Sends, on the interface, an Ethernet broadcast frame holding a UDP datagram from 0.0.0.0 to
// 255.255.255.255 on the port: what any host on a link can send. "" when it left.
std::string BroadcastFromZero(const char* ifName, uint16_t port, const GPacket& packet) {
  uint8_t frame[14 + 20 + 8 + kPacketLength] = {};
  std::memset(frame, 0xFF, 6);  // to every host
  const uint8_t source[6] = {0x02, 0, 0, 0, 0, 0x01};
  std::memcpy(frame + 6, source, 6);
  frame[12] = 0x08;  // IPv4
  uint8_t* ip = frame + 14;
  const uint16_t total = 20 + 8 + kPacketLength;
  ip[0] = 0x45;
  ip[2] = static_cast<uint8_t>(total >> 8);
  ip[3] = static_cast<uint8_t>(total);
  ip[8] = 64;  // time to live
  ip[9] = 17;  // UDP
  std::memset(ip + 16, 0xFF, 4);  // to 255.255.255.255, from 0.0.0.0
  uint32_t sum = 0;
  for (int i = 0; i < 20; i += 2) sum += static_cast<uint32_t>(ip[i] << 8 | ip[i + 1]);
  while (sum >> 16) sum = (sum & 0xFFFF) + (sum >> 16);
  ip[10] = static_cast<uint8_t>(~sum >> 8);
  ip[11] = static_cast<uint8_t>(~sum);
  uint8_t* udp = ip + 20;
  udp[0] = 0x9C;  // from port 40000; no checksum
  udp[1] = 0x40;
  udp[2] = static_cast<uint8_t>(port >> 8);
  udp[3] = static_cast<uint8_t>(port);
  udp[4] = static_cast<uint8_t>((8 + kPacketLength) >> 8);
  udp[5] = static_cast<uint8_t>(8 + kPacketLength);
  std::memcpy(udp + 8, packet.Packet()->bytes, kPacketLength);
  const int fd = ::socket(AF_PACKET, SOCK_RAW | SOCK_CLOEXEC, htons(ETH_P_IP));
  if (fd < 0) return std::string("packet socket: ") + std::strerror(errno);
  sockaddr_ll to{};
  to.sll_family = AF_PACKET;
  to.sll_protocol = htons(ETH_P_IP);
  to.sll_ifindex = static_cast<int>(::if_nametoindex(ifName));
  to.sll_halen = 6;
  std::memset(to.sll_addr, 0xFF, 6);
  const ssize_t sent = ::sendto(fd, frame, sizeof frame, 0, reinterpret_cast<sockaddr*>(&to), sizeof to);
  const int error = errno;
  ::close(fd);
  return sent == static_cast<ssize_t>(sizeof frame) ? "" : std::string("send: ") + std::strerror(error);
}

// Inside a private network namespace with a veth pair beside loopback: a datagram from
// 0.0.0.0 (this machine's own multicast with loopback alone) is taken when it came in on
// loopback, and the same source is refused on the veth link, where another host put it.
TEST(FarmScopeTest, AZeroSourceDatagramIsTakenOnlyFromLoopback) {
  FC_EXPECT_IN_PRIVATE_NETWORK([]() -> std::string {
    GPeerScope scope({}, gReadOwnNetworks, [] { return fc::clock::MonotonicMs(); }, gIsLoopbackInterface);
    const uint16_t port = 3234;
    gEvent event;
    UDPSession manager(GAF_INET, port, &event);
    manager.SetPeerFilter(
        [&scope](const GInetAddress& peer, unsigned arrival) { return scope.AdmitsDatagram(peer, arrival); });
    if (!manager.Start()) return "session did not start";
    if (!manager.WaitForSocket(5000)) return "session failed: " + std::to_string(manager.udpError());
    tag_GMAC mac = {{2, 1, 2, 3, 4, 5, 0, 0}};
    const GPacket announce = gMakeAnnouncePacket(&mac, L"render01", 3233);

    // This machine's own multicast, over loopback.
    std::unique_ptr<UDPClient> own;
    try {
      own = std::make_unique<UDPClient>(GAF_INET);
      own->SetTTL(1);
      own->SetLoopback(true);
      event.reset();
      // A namespace's loopback takes a moment to join the all-hosts group once it is up, and
      // a datagram sent before that is lost: sent again until one arrives.
      bool taken = false;
      for (int i = 0; i < 50 && !taken && manager.refused.load() == 0; ++i) {
        own->SendTo(GInetAddress(L"224.0.0.1", port), announce, LOG_ERROR);
        taken = event.timedWait(100);
      }
      if (!taken) return manager.refused.load() != 0 ? "the datagram over loopback was refused" : "the datagram over loopback was not taken";
    } catch (int code) {
      return "multicast send failed: " + std::to_string(code);
    }
    std::unique_ptr<GInboundPacket> in(manager.ReadUDPQueue());
    if (!in || std::wstring(in->From().Address()) != L"0.0.0.0") return "the datagram over loopback is not from 0.0.0.0";
    while (std::unique_ptr<GInboundPacket>(manager.ReadUDPQueue())) {
    }  // a copy sent again while the first was on its way

    // The same source from the link. The link is made only now: while a new link comes up,
    // the multicast above may leave by it and come back on it instead of on loopback.
    if (std::system("ip link add fcz0 type veth peer name fcz1 && ip link set fcz0 up && ip link set fcz1 up") != 0) {
      return "skip: cannot make a veth pair in the namespace (ip link add ... type veth)";
    }
    const std::string sent = BroadcastFromZero("fcz1", port, announce);
    if (!sent.empty()) return "skip: cannot send a raw frame in the namespace (" + sent + ")";
    if (!Eventually([&] { return manager.refused.load() == 1; })) return "the datagram from the link was not refused";
    in.reset(manager.ReadUDPQueue());
    return in ? "the datagram from the link was queued" : "";
  });
}

}  // namespace
