// The render server's side of the manager link, against a fake manager on loopback:
// announcements, registration over TCP, pings, the watchdog, the manager going down, the
// status packet, log forwarding, the peers it serves, and its start-up failures.
#include <gtest/gtest.h>

#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>

#include <atomic>
#include <string>
#include <thread>

#include "foundation/launcher/launcher.h"
#include "tests/renderserver/core/serverrig.h"
#include "tests/transport/testkit.h"
#include "transport/bytes.h"

namespace {

using serverkit::FakeManager;
using serverkit::Link;
using serverkit::Received;
using serverkit::ProcessAlive;
using serverkit::WaitGone;
using serverkit::WriteFile;

class LinkTest : public serverkit::ServerRig {};

TEST_F(LinkTest, RegistersWithItsManagerAndAnswersPingsOnlyAfterwards) {
  Start();
  Received announce;
  ASSERT_TRUE(manager_.WaitFor(GPacketCode::Announce, announce, 20000, &clock_, 1000));
  // The 256 bytes: command 0x47757301 little-endian, a valid sum, the MAC, the name with
  // its zero byte and the TCP port big-endian at data bytes 236-237.
  const uint8_t* bytes = announce.packet.Packet()->bytes;
  EXPECT_EQ(fcbytes::GetLE32(bytes), 0x47757301u);
  EXPECT_TRUE(announce.packet.Valid());
  const uint8_t mac[8] = {0x00, 0x1A, 0x2B, 0x3C, 0x4D, 0x5E, 0x00, 0x00};
  EXPECT_EQ(std::memcmp(bytes + 8, mac, 8), 0);
  const std::string name = fc::WideToUtf8(server_->ServerName());
  ASSERT_FALSE(name.empty());
  EXPECT_EQ(std::string(reinterpret_cast<const char*>(bytes + 16)), name);
  EXPECT_EQ(fcbytes::GetBE16(bytes + 16 + 236), serverPort_);

  // Before any session of the manager, a ping gets no answer.
  manager_.Send(GPacketCode::Ping);
  EXPECT_FALSE(manager_.WaitDigit('0', 300));

  Register();
  EXPECT_NE(document_.find("<Server>"), std::string::npos) << document_;
  EXPECT_NE(document_.find("<Name>" + name + "</Name>"), std::string::npos) << document_;
  EXPECT_NE(document_.find("encoding=\"UTF-8\""), std::string::npos) << document_;
  EXPECT_NE(modules_.find("<ModuleIDList>"), std::string::npos) << modules_;
  const size_t first = modules_.find("<Module>");
  ASSERT_NE(first, std::string::npos) << modules_;
  const std::string own = modules_.substr(first, modules_.find("</Module>") - first);
  for (const char* part : {"<Type>2</Type>", "<VersionMajor>2016</VersionMajor>", "<VersionBuild>1727</VersionBuild>",
                           "<Platform>Linux</Platform>", "<Description>test rig</Description>"}) {
    EXPECT_NE(own.find(part), std::string::npos) << part << "\n" << own;
  }
  EXPECT_NE(modules_.find("<Type>1</Type>"), std::string::npos) << modules_;
  // Registered without a job, the server says that it holds no block: a TaskBlock packet of
  // job 0 and no tasks, so that a manager that has just started need not wait for a report.
  Received none;
  ASSERT_TRUE(manager_.WaitFor(GPacketCode::TaskBlock, none));
  EXPECT_TRUE(none.packet.Valid());
  EXPECT_EQ(std::memcmp(none.packet.Packet()->bytes + 8, mac, 8), 0);
  for (int i = 16; i < 256; ++i) ASSERT_EQ(none.packet.Packet()->bytes[i], 0) << i;

  EXPECT_TRUE(Ping());
  ASSERT_TRUE(log_.WaitFor(L"Ping from 127.0.0.1"));
  EXPECT_TRUE(log_.Has(LOG_DEBUGEX, L"Ping from 127.0.0.1"));
}

TEST_F(LinkTest, AfterSilenceTheServerTakesTheManagerAsGoneAndAnnouncesAgainAfterThirtySeconds) {
  Start();
  Register();
  ASSERT_TRUE(Ping());
  ASSERT_TRUE(PumpLog(L"Server has not received an update from the Manager and has timed out", 5000));
  EXPECT_TRUE(log_.WaitFor(L"The manager does not answer."));
  const uint64_t lost = clock_.MonotonicMs();
  Received announce;
  ASSERT_TRUE(manager_.WaitFor(GPacketCode::Announce, announce, 20000, &clock_, 1000));
  EXPECT_GE(clock_.MonotonicMs() - lost, 30000u);
  EXPECT_LE(clock_.MonotonicMs() - lost, 45000u);
  // The link is down: pings go unanswered until the manager registers the server again.
  manager_.Send(GPacketCode::Ping);
  EXPECT_FALSE(manager_.WaitDigit('0', 300));
}

// A manager that never answers: once the fast announcements are spent, the warning names where
// they went (the manager's address and port) and the settings that name them.
TEST_F(LinkTest, NoAnswerNamesTheAddressPortAndSettingsAnnouncedTo) {
  Start();
  const std::wstring text = L"No manager answered the announcements to 127.0.0.1 port " +
                            std::to_wstring(manager_.Port()) +
                            L" (ManagerName and ManagerPort in quillstone.xml); announcing less often.";
  ASSERT_TRUE(PumpLog(text, 1000));
  EXPECT_TRUE(log_.Has(LOG_WARNING, text));
}

// Unanswered, the first announcements go out 3 s apart on the server's clock, though nothing
// but its own timer wakes its main loop (whose idle wait is longer), and the warning follows the
// tenth: the ~35 s after a start that the README promises.
TEST_F(LinkTest, UnansweredAnnouncementsGoOutThreeSecondsApart) {
  Start();
  constexpr uint64_t kFastMs = 3000;
  constexpr uint64_t kStepMs = 100;
  std::vector<uint64_t> sent;
  for (int i = 0; i < 10; ++i) {
    Received announce;
    ASSERT_TRUE(manager_.WaitFor(GPacketCode::Announce, announce, serverkit::kMustComeMs, &clock_, kStepMs)) << i;
    sent.push_back(clock_.MonotonicMs());
  }
  for (size_t i = 1; i < sent.size(); ++i) {
    const uint64_t gap = sent[i] - sent[i - 1];
    EXPECT_GE(gap, kFastMs) << i;
    // Well below the loop's 10 s idle wait, which alone set the pace before.
    EXPECT_LT(gap, 2 * kFastMs) << i;
  }
  ASSERT_TRUE(PumpLog(L"No manager answered the announcements", kStepMs));
}

TEST_F(LinkTest, AManagerGoingDownIsFollowedBySlowAnnouncements) {
  Start();
  Register();
  manager_.Send(GPacketCode::ManagerDown);
  ASSERT_TRUE(log_.WaitFor(L"The manager has shut down."));
  EXPECT_TRUE(server_->ManagerLost());
  manager_.Send(GPacketCode::Ping);
  EXPECT_FALSE(manager_.WaitDigit('0', 300));
  const uint64_t down = clock_.MonotonicMs();
  Received announce;
  ASSERT_TRUE(manager_.WaitFor(GPacketCode::Announce, announce, 20000, &clock_, 1000));
  EXPECT_GE(clock_.MonotonicMs() - down, 30000u);
}

TEST_F(LinkTest, TheStatusPacketCarriesTheNetworkCountersEveryTenMinutes) {
  Start();
  Register();
  // Keep the link alive with pings while ten minutes pass.
  for (int i = 0; i < 10; ++i) {
    clock_.AdvanceMs(60001);
    ASSERT_TRUE(Ping()) << i;
  }
  server_->WakeMainLoop();
  Received status;
  ASSERT_TRUE(manager_.WaitFor(GPacketCode::NetworkStatus, status, 10000, &clock_, 100));
  GNetworkStatusBlock block;
  gReadNetworkStatus(status.packet, block);
  const uint8_t* data = status.packet.DataBytes();
  EXPECT_EQ(fcbytes::GetLE32(data + 16 + 8), 1u);      // one TCP session: the registration
  EXPECT_GE(fcbytes::GetLE32(data + 16 + 12), 5u);     // the pings so far
  EXPECT_EQ(block.tcpRequests, 1u);
  EXPECT_NE(block.bootTime.year, 0);
  for (int i = 0; i < 16; ++i) EXPECT_EQ(data[i], 0) << i;
}

TEST_F(LinkTest, LogForwardingStreamsTheLogUntilASecondRequest) {
  Start();
  Register();
  Link link(serverPort_);
  ASSERT_EQ(link.Byte(), 1);
  link.Packet(GPacketCode::LogStream, &manager_.Mac());
  // The cached lines come first, each "%08d %s\n".
  const std::string started = "00000004 Render server started.\n";
  std::string stream;
  while (stream.find(started) == std::string::npos) {
    const std::string more = link.Read(1, 5000);
    ASSERT_FALSE(more.empty()) << stream;
    stream += more;
  }
  // A new line of the log follows as it is written.
  manager_.Send(GPacketCode::Ping);
  const std::string ping = "00000016 Ping from 127.0.0.1.\n";
  while (stream.find(ping) == std::string::npos) {
    const std::string more = link.Read(1, 5000);
    ASSERT_FALSE(more.empty()) << stream;
    stream += more;
  }
  link.Packet(GPacketCode::LogStream, &manager_.Mac());
  const std::string refusal = "00000001 The log is sent to 127.0.0.1 already.\n";
  while (stream.find(refusal) == std::string::npos) {
    const std::string more = link.Read(1, 5000);
    ASSERT_FALSE(more.empty()) << stream;
    stream += more;
  }
  EXPECT_TRUE(link.ClosedByPeer());
}

TEST_F(LinkTest, OnlyTheManagerIsServed) {
  Start();
  // Another host of this machine's loopback net is not the configured manager.
  Link stranger(serverPort_, "127.0.0.2");
  ASSERT_TRUE(stranger.Connected());
  EXPECT_TRUE(stranger.ClosedByPeer());
  EXPECT_TRUE(log_.WaitFor(L"A connection from 127.0.0.2 was refused"));

  Register();
  FakeManager other("127.0.0.2");
  Received announce;
  // The stranger learns the server's UDP address and pings it: no answer, and the
  // manager's link is not touched.
  const sockaddr_in server = manager_.Server();
  ASSERT_NE(server.sin_port, 0);
  GPacket ping(gPacketCommand(GPacketCode::Ping), &other.Mac(), nullptr, 0);
  const int fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  sockaddr_in from = serverkit::LoopbackAddress(0, "127.0.0.2");
  ::bind(fd, reinterpret_cast<sockaddr*>(&from), sizeof from);
  ::sendto(fd, ping.Packet()->bytes, kPacketLength, 0, reinterpret_cast<const sockaddr*>(&server), sizeof server);
  ASSERT_TRUE(log_.WaitFor(L"A packet from 127.0.0.2 was dropped"));
  pollfd p{fd, POLLIN, 0};
  EXPECT_EQ(::poll(&p, 1, 300), 0);
  ::close(fd);
  EXPECT_TRUE(Ping());
}

// A server that searches for its manager announces by multicast: the test runs in a
// network namespace of its own. The manager that is registering the server refuses the
// registration with 0x0E before the server knows it as its manager: the server takes the
// refusal, forgets the manager and announces again only 30 s later.
TEST(SearchingServer, TakesTheRefusalOfTheRegistrationItIsIn) {
  FC_EXPECT_IN_PRIVATE_NETWORK([]() -> std::string {
    using serverkit::Clock;
    fc::clock::ManualClock clock;
    fc::clock::ScopedClockSource clockScope(clock);
    serverkit::Installation install;
    FakeManager manager;
    serverkit::LogLines log;
    const uint16_t serverPort = serverkit::FreePort(SOCK_STREAM);
    install.WriteServerConfig(manager.Port(), serverPort, "001A2B3C4D5E0000", 20000, 2, true);
    auto* server = static_cast<TheNetworkServer*>(nrCreateNetworkServer());
    std::string failure;
    std::thread thread;
    const std::wstring announcing = L"Announcing to 224.0.0.1";
    // Moves the clock in steps until the log holds the text count times.
    auto pump = [&](const std::wstring& text, int count, uint64_t step) {
      const auto end = Clock::now() + std::chrono::seconds(20);
      while (Clock::now() < end) {
        if (log.WaitFor(text, count, 20)) return true;
        clock.AdvanceMs(step);
      }
      return false;
    };
    [&] {
      if (!server->Init(install.Program().c_str(), nullptr, &log)) {
        failure = "Init failed";
        return;
      }
      thread = std::thread([server] { server->StartServer(); });
      if (!log.WaitFor(L"TCP server started listening") || !pump(announcing, 1, 1000)) {
        failure = "no announcement";
        return;
      }
      Link link(serverPort);
      if (!link.Connected() || link.Byte() != 1) {
        failure = "no session";
        return;
      }
      link.Packet(GPacketCode::ConnectionInfo, &manager.Mac());
      const uint32_t size = link.Byte() == 1 ? link.LE32() : 0;
      if (size == 0 || size >= 0xA00000u) {
        failure = "no server document";
        return;
      }
      link.Ack();
      if (link.Read(size).size() != size) {
        failure = "short server document";
        return;
      }
      link.Ack();
      link.Packet(GPacketCode::ConnectFailed, &manager.Mac());
      if (!link.ClosedByPeer()) failure += "the session stayed open; ";
      if (!log.WaitFor(L"The manager at 127.0.0.1 refused the registration.")) failure += "no 1457; ";
      if (log.Has(L"Request 0x0E")) failure += "the refusal was refused; ";
      if (server->Handler()->RegistrationState() != ConnectionHandler::kRegWaiting) failure += "not waiting; ";
      if (server->Handler()->ManagerAddress().Family() != GAF_UNSPEC) failure += "a manager is kept; ";
      if (server->Handler()->LinkState() != ConnectionHandler::kLinkDown) failure += "the link is not down; ";
      // No announcement for 30 s of the clock, then the next one.
      const int announced = log.Count(announcing);
      const uint64_t refused = clock.MonotonicMs();
      if (!pump(announcing, announced + 1, 1000)) {
        failure += "no announcement after the wait; ";
      } else if (clock.MonotonicMs() - refused < 30000) {
        failure += "announced again after " + std::to_string(clock.MonotonicMs() - refused) + " ms; ";
      }
    }();
    server->CloseServer(true);
    if (thread.joinable()) thread.join();
    nrDestroyNetworkServer(server);
    return failure.empty() ? failure : failure + "\n" + fc::WideToUtf8(log.All());
  });
}

// A server that starts ends the adapter runs its previous run (killed, it could not end
// them) left working: the processes its run record names, each in a group of its own, that
// are still the processes recorded (the same start time). A number the record names that
// now belongs to another process (another start time) is left alone.
TEST_F(LinkTest, AStartEndsTheAdapterRunsItsPreviousRunLeftAndNothingElse) {
  auto sleeper = [] {
    posix_spawnattr_t attributes;
    posix_spawnattr_init(&attributes);
    posix_spawnattr_setpgroup(&attributes, 0);
    posix_spawnattr_setflags(&attributes, POSIX_SPAWN_SETPGROUP);
    char program[] = "/bin/sleep";
    char seconds[] = "600";  // outlives every wait of the test
    char* argv[] = {program, seconds, nullptr};
    pid_t pid = -1;
    EXPECT_EQ(posix_spawn(&pid, program, nullptr, &attributes, argv, environ), 0);
    posix_spawnattr_destroy(&attributes);
    return pid;
  };
  const pid_t left = sleeper();
  const pid_t other = sleeper();
  ASSERT_GT(left, 0);
  ASSERT_GT(other, 0);
  std::string work = install_.Work("");
  work.pop_back();
  std::filesystem::create_directories(install_.Net(""));
  WriteFile(work + ".runs", std::to_string(left) + " " + std::to_string(gProcessStartTicks(left)) + "\n" +
                                std::to_string(other) + " " + std::to_string(gProcessStartTicks(other) + 5) + "\n");
  ASSERT_TRUE(Make());
  int status = 0;
  EXPECT_TRUE(WaitGone(left));
  EXPECT_TRUE(ProcessAlive(other));
  EXPECT_TRUE(log_.WaitFor(L"1 adapter processes left working by this server's previous run were ended."));
  kill(left, SIGKILL);
  kill(other, SIGKILL);
  waitpid(left, &status, 0);
  waitpid(other, &status, 0);
}

TEST_F(LinkTest, ANullMacStopsInit) {
  EXPECT_FALSE(Make("0000000000000000"));
  EXPECT_TRUE(log_.WaitFor(L"No MAC address was found for this machine."));
  server_->StartServer();  // returns at once: not initialised
  EXPECT_FALSE(server_->Running());
}

TEST_F(LinkTest, ATakenServerPortEndsTheStart) {
  ASSERT_TRUE(Make());
  const int holder = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in a = serverkit::LoopbackAddress(serverPort_);
  ASSERT_EQ(::bind(holder, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
  ASSERT_EQ(::listen(holder, 1), 0);
  server_->StartServer();  // returns: the listener cannot be made
  EXPECT_TRUE(log_.WaitFor(L"The TCP server could not be created."));
  ::close(holder);
}

// A server address (ServerName) that does not resolve is not taken for loopback, where no
// manager on another machine would reach the server: it listens on this machine's address and
// the log names the name.
TEST_F(LinkTest, AServerNameThatDoesNotResolveListensOnThisMachinesAddress) {
  ASSERT_TRUE(Make());
  std::wcscpy(server_->m_SrvSettings.ServerName, L"no-such-host.invalid");
  Run();
  const std::wstring own = GInetAddress(static_cast<const wchar_t*>(nullptr)).Address();
  ASSERT_TRUE(log_.WaitFor(L"The server address no-such-host.invalid (ServerName) does not resolve: "))
      << fc::WideToUtf8(log_.All());
  EXPECT_TRUE(log_.Has(L"The render server listens on this machine's address " + own + L"."))
      << fc::WideToUtf8(log_.All());
  EXPECT_TRUE(log_.WaitFor(L"TCP server started listening")) << fc::WideToUtf8(log_.All());
}

TEST_F(LinkTest, ClosingTellsTheManagerAndEndsTheStart) {
  Start();
  Register();
  server_->CloseServer(true);
  Received down;
  EXPECT_TRUE(manager_.WaitFor(GPacketCode::ServerDown, down, 5000));
  thread_.join();  // StartServer has returned
  EXPECT_TRUE(log_.WaitFor(L"Render server stopped."));
}

// A close that comes while the server is still starting (a service's stop right after its
// start): the host closes again until the run has returned, as the service host's stop
// control does. The run ends, and the start and the close share nothing unguarded (the
// threads stage runs this under ThreadSanitizer). The closes begin at once, or once the
// start has logged its listener (just before it makes the manager link), and keep coming.
TEST_F(LinkTest, ACloseDuringTheStartEndsTheRun) {
  const wchar_t* const moments[] = {nullptr, L"TCP server started listening", nullptr,
                                    L"TCP server started listening"};
  for (const wchar_t* moment : moments) {
    SCOPED_TRACE(moment != nullptr ? fc::WideToUtf8(moment) : "at once");
    const int seen = moment != nullptr ? log_.Count(moment) : 0;
    ASSERT_TRUE(Make()) << fc::WideToUtf8(log_.All());
    std::atomic<bool> returned{false};
    std::thread run([&] {
      server_->StartServer();
      returned.store(true);
    });
    if (moment != nullptr) {
      EXPECT_TRUE(log_.WaitFor(moment, seen + 1));
    }
    while (!returned.load()) {
      server_->CloseServer(true);
      std::this_thread::yield();
    }
    run.join();
    EXPECT_FALSE(server_->Running());
    nrDestroyNetworkServer(server_);
    server_ = nullptr;
  }
}

}  // namespace
