// The render server under a storm of connections and packets from its manager's address:
// sessions that end at once while the main loop deletes the ended ones (the accept loop
// must start each session before the main loop can see it), and a short fuzz run of
// mutated 256-byte packets over TCP and UDP from a fixed seed. Run under AddressSanitizer
// in the farm stage; afterwards the server still registers and answers pings.
#include <gtest/gtest.h>

#include <sys/socket.h>

#include <atomic>
#include <cstdio>
#include <cstring>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "renderserver/core/serversession.h"
#include "tests/renderserver/core/serverrig.h"
#include "transport/bytes.h"

namespace {

using serverkit::Link;

class StormTest : public serverkit::ServerRig {};

// Connects from the manager's address and ends at once: with the end-of-registration
// packet (the session ends and wakes the main loop, which deletes ended sessions), or
// without a word.
void ShortSession(uint16_t port, const tag_GMAC& mac, bool withPacket) {
  Link link(port);
  if (!link.Connected()) return;
  if (withPacket) {
    link.Byte(2000);
    link.Packet(GPacketCode::Connected, &mac);
    link.ClosedByPeer(2000);
  }
}

TEST_F(StormTest, AConnectStormFromTheManagerLeavesTheServerServing) {
  Start();
  constexpr int kThreads = 8;
  constexpr int kPerThread = 150;
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t] {
      for (int i = 0; i < kPerThread; ++i) ShortSession(serverPort_, manager_.Mac(), (i + t) % 2 == 0);
    });
  }
  for (auto& t : threads) t.join();
  Register();
  EXPECT_TRUE(Ping());
}

// The accept loop's hand-over raced against the main loop's deletion of ended sessions,
// run without pause on another thread: a session listed before its start would be deleted
// before the start ran on it (AddressSanitizer reports the use after free).
TEST_F(StormTest, ASessionRunsBeforeTheMainLoopCanDeleteIt) {
  Start();
  // The sessions below are handed over as the accept loop hands them, so they need what the
  // loop makes before it takes its first connection (the connection handler): the log line
  // of one connection taken through the loop says it is there.
  ShortSession(serverPort_, manager_.Mac(), false);
  ASSERT_TRUE(log_.WaitFor(L"Connection from the manager.")) << fc::WideToUtf8(log_.All());
  std::atomic<bool> done{false};
  std::thread reaper([&] {
    while (!done.load()) server_->ReapSessions(false);
  });
  const sockaddr_in manager = serverkit::LoopbackAddress(0);
  sockaddr_storage from{};
  std::memcpy(&from, &manager, sizeof manager);
  const GInetAddress peer(from);
  int adopted = 0;
  for (int i = 0; i < 3000; ++i) {
    int pair[2];
    ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, pair), 0);
    ::close(pair[1]);  // the peer is gone: the session ends at once
    if (server_->AdoptSession(new ServerTCPSession(pair[0], server_, peer))) ++adopted;
  }
  done.store(true);
  reaper.join();
  EXPECT_EQ(adopted, 3000);
  Register();
  EXPECT_TRUE(Ping());
}

// One packet as the fuzz run sends it: a valid packet of a random command (a known code
// most of the time), then a few bytes changed at random places; now and then the sum is
// made right again so that the packet reaches the code's handler.
std::string MutatedPacket(std::mt19937& rng, const tag_GMAC& mac) {
  std::uniform_int_distribution<int> byte(0, 255);
  std::uniform_int_distribution<int> code(0, 0x1F);
  std::uniform_int_distribution<int> place(0, static_cast<int>(kPacketLength) - 1);
  std::uniform_int_distribution<int> count(0, 8);
  uint8_t data[kPacketLength] = {};
  for (uint8_t& b : data) b = static_cast<uint8_t>(byte(rng));
  const uint32_t command = rng() % 8 == 0 ? static_cast<uint32_t>(rng()) : gPacketCommand(static_cast<GPacketCode>(code(rng)));
  const GPacket packet(command, &mac, data, byte(rng));
  std::string bytes(reinterpret_cast<const char*>(packet.Packet()->bytes), kPacketLength);
  const int changes = count(rng);
  for (int i = 0; i < changes; ++i) bytes[static_cast<size_t>(place(rng))] = static_cast<char>(byte(rng));
  if (rng() % 2 == 0) {
    GPacket fixed;
    tagPACKET raw;
    std::memcpy(raw.bytes, bytes.data(), kPacketLength);
    fixed = raw;
    fixed.UpdateChecksum();
    bytes.assign(reinterpret_cast<const char*>(fixed.Packet()->bytes), kPacketLength);
  }
  return bytes;
}

TEST_F(StormTest, FuzzedPacketsFromTheManagerNeitherCrashNorStopTheServer) {
  Start();
  Register();
  std::mt19937 rng(46);
  const sockaddr_in udpTo = manager_.Server();
  ASSERT_NE(udpTo.sin_port, 0);
  const int udp = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  // A fixed number of packets, whatever the machine's speed: a busy machine takes longer
  // for the same run.
  constexpr int kTcpPackets = 300;
  int tcpPackets = 0;
  int udpPackets = 0;
  int sessions = 0;
  while (tcpPackets < kTcpPackets) {
    // A session of a few packets, some cut short.
    {
      Link link(serverPort_);
      ASSERT_TRUE(link.Connected()) << "after " << tcpPackets << " packets";
      ++sessions;
      link.Byte(200);
      const int packets = static_cast<int>(rng() % 4) + 1;
      for (int i = 0; i < packets; ++i) {
        std::string bytes = MutatedPacket(rng, manager_.Mac());
        if (rng() % 6 == 0) bytes.resize(rng() % kPacketLength);
        link.Write(bytes);
        ++tcpPackets;
        link.Read(1, 5);  // an answer byte, when one comes at once
      }
    }
    for (int i = 0; i < 4; ++i) {
      const std::string bytes = MutatedPacket(rng, manager_.Mac());
      // Answers of the server to a fuzzed request go to the fake manager's port and are
      // dropped there.
      ::sendto(udp, bytes.data(), rng() % 8 == 0 ? rng() % kPacketLength : kPacketLength, 0,
               reinterpret_cast<const sockaddr*>(&udpTo), sizeof udpTo);
      ++udpPackets;
    }
  }
  ::close(udp);
  std::printf("fuzz: %d TCP sessions with %d packets, %d UDP packets (seed 46)\n", sessions, tcpPackets, udpPackets);
  manager_.Forget();
  // The server is still the manager's: registered again, it answers pings.
  Register();
  EXPECT_TRUE(Ping());
}

}  // namespace
