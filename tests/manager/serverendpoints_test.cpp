// Whose datagrams speak for a registered render server: only those from the address and UDP
// port it registered with. An announcement with its MAC from anywhere else moves its record
// only once the registered endpoint has stayed silent through the pings that would declare
// the server down; while the server answers there, it keeps its link, its block and its
// reports. A manager started again takes a server whose process ended meanwhile where it
// announces itself. Stand-ins on loopback, 127.0.0.2 standing for another machine; time-outs
// pass on the injected clock.
#include <gtest/gtest.h>

#include "tests/manager/serverlinkfixture.h"

namespace {

using namespace serverlink_test;

class ServerEndpointTest : public ServerLinkTest {
 protected:
  // A discovery probe from the stand-in's socket, answered to that socket: every datagram
  // it sent before has been handled by the main loop.
  static void Handled(FakeServer& fake, uint16_t managerPort) {
    fake.Send(managerPort, GPacketCode::FindManager);
    ASSERT_TRUE(fake.Receive(kWaitMs).has_value());
  }

  // A whole turn of the main loop has passed since the call: the turn that answers the
  // first probe ends before the second is answered.
  static void Turned(FakeServer& fake, uint16_t managerPort) {
    Handled(fake, managerPort);
    Handled(fake, managerPort);
  }

  std::wstring LogText() {
    manager_->Log()->FlushForTests();
    std::deque<nrLogMessage> messages;
    manager_->Log()->GetMessages(messages);
    std::wstring text;
    for (const auto& m : messages) text += std::wstring(m.getMessage()) + L"\n";
    return text;
  }

  bool Withdrawn(const tag_GMAC& mac) {
    QueueAccess guard(*manager_);
    TheServerManager* s = manager_->Servers().FindServer(mac);
    return s != nullptr && s->Withdrawn();
  }

  // The server renders task 1 of the job as before: its link up, the task its own, not
  // withdrawn; its completion is taken and it gets the next block.
  void StillAtWork(FakeServer& real, TheJobManager* job) {
    EXPECT_EQ(LinkState(real.Mac()), kLinkUp);
    EXPECT_EQ(WorkState(real.Mac()), 1);
    EXPECT_EQ(TaskState(job, 0), TASK_ASSIGNED);
    EXPECT_FALSE(Withdrawn(real.Mac()));
    const uint32_t one[] = {1};
    real.SendTo(port_, gMakeTaskBlockPacket(GPacketCode::TaskComplete, &real.Mac(), 1, one));
    auto ack = real.ReceiveCode(0x00, kWaitMs, port_);
    ASSERT_TRUE(ack.has_value());
    EXPECT_EQ((*ack)[16], '5');
    EXPECT_EQ(NextBlock(real), std::vector<uint32_t>{2});
    EXPECT_EQ(TaskState(job, 0), TASK_COMPLETE);
  }

  // The server registered as `old` renders task 1 of a job when it comes back as `moved`
  // (the same MAC at another endpoint) while `old` falls silent. It is registered at the
  // new endpoint only after the pings of the old one have all gone unanswered, and then
  // works there: the task it held is rendered again, its reports are taken.
  void ComesBackElsewhere(FakeServer& old, FakeServer& moved) {
    TheJobManager* job = RenderingFirstTask(old, L"Mover", 3);
    ASSERT_NE(job, nullptr);
    moved.SendTo(port_, gMakeAnnouncePacket(&moved.Mac(), L"Mover", moved.TcpPort()));
    ASSERT_NO_FATAL_FAILURE(Handled(moved, port_));
    EXPECT_FALSE(moved.Pending(0)) << "registered at the new endpoint while the old one may still answer";
    EXPECT_EQ(LinkState(old.Mac()), kLinkUp);
    EXPECT_EQ(WorkState(old.Mac()), 1);

    // The old endpoint is pinged and stays silent. Each turn moves the clock past one fast
    // time-out: the server is taken off the old endpoint after the ping at the announce and
    // six more (AckRetries), at the seventh time-out. That is sooner than the link's own
    // pings would declare it down (1000 ms, then seven times 200).
    int turns = 0;
    auto moving = [&] {
      const uint16_t state = LinkState(old.Mac());
      return state != kLinkUp && state != kLinkPinging;
    };
    while (!moving() && turns < 40) {
      Advance(201);
      ++turns;
      ASSERT_NO_FATAL_FAILURE(Turned(moved, port_));
    }
    EXPECT_EQ(turns, 7);
    int pings = 0;
    while (old.ReceiveCode(0x03, 0).has_value()) ++pings;
    EXPECT_GE(pings, 7);
    ASSERT_NO_FATAL_FAILURE(AnswerRegistration(moved, L"Mover"));

    // At work at the new endpoint: the job, the task it lost, its completion.
    std::string archive;
    Transfer(moved, 0x02, "", &archive);
    EXPECT_EQ(archive, "ARCHIVE-BYTES");
    moved.SendDigit(port_, '3');
    EXPECT_EQ(NextBlock(moved), std::vector<uint32_t>{1});
    moved.SendDigit(port_, '1');
    const uint32_t one[] = {1};
    moved.SendTo(port_, gMakeTaskBlockPacket(GPacketCode::TaskComplete, &moved.Mac(), 1, one));
    auto ack = moved.ReceiveCode(0x00, kWaitMs, port_);
    ASSERT_TRUE(ack.has_value());
    EXPECT_EQ((*ack)[16], '5');
    EXPECT_EQ(TaskState(job, 0), TASK_COMPLETE);
  }
};

// One datagram from a third machine with the server's MAC took the server off the farm. Now
// the registered endpoint is asked first; it answers, so the newcomer is refused (logged once
// for a flood of them), nothing connects to it, and the server goes on with its block.
TEST_F(ServerEndpointTest, AnAnnounceWithARegisteredServersMacFromAnotherAddressLeavesItAtItsWork) {
  FakeServer real(30);
  FakeServer forger(30, "127.0.0.2");  // the same MAC, with a listener that would answer
  Configure(3233, 4);
  StartManager();
  TheJobManager* job = RenderingFirstTask(real, L"Render Real", 3);
  ASSERT_NE(job, nullptr);

  for (int i = 0; i < 50; ++i) forger.SendTo(port_, gMakeAnnouncePacket(&real.Mac(), L"Render Real", forger.TcpPort()));
  // The registered endpoint is pinged at once and answers.
  ASSERT_TRUE(real.ReceiveCode(0x03, kWaitMs).has_value());
  real.SendDigit(port_, '0');
  // The forger's reports from its address change nothing either.
  const uint32_t one[] = {1};
  forger.SendTo(port_, gMakeTaskBlockPacket(GPacketCode::TaskComplete, &real.Mac(), 1, one));
  forger.SendDigit(port_, '7');
  ASSERT_NO_FATAL_FAILURE(Handled(forger, port_));
  ASSERT_NO_FATAL_FAILURE(StillAtWork(real, job));
  EXPECT_FALSE(forger.Pending(0)) << "the forger was contacted";

  const std::wstring log = LogText();
  const size_t refused = log.find(L"was refused: the server answers where it is registered");
  EXPECT_NE(refused, std::wstring::npos) << fc::WideToUtf8(log);
  EXPECT_EQ(log.find(L"was refused: the server answers where it is registered", refused + 1), std::wstring::npos);

  // The server's own announce (as after a silence of its manager) is taken at once, and the
  // job comes back to it.
  real.SendTo(port_, gMakeAnnouncePacket(&real.Mac(), L"Render Real", real.TcpPort()));
  ASSERT_NO_FATAL_FAILURE(AnswerRegistration(real, L"Render Real"));
  std::string archive;
  Transfer(real, 0x02, "", &archive);
  EXPECT_EQ(archive, "ARCHIVE-BYTES");
}

// Any process on the server's machine can send from another port: a job-withdrawn digit, a
// completion, an error or a going-down packet from there changes nothing, and nothing is
// answered to that port.
TEST_F(ServerEndpointTest, DatagramsFromAnotherPortOfTheServersAddressLeaveItAtItsWork) {
  FakeServer real(31);
  FakeServer intruder(31);  // the same MAC and address, another UDP port
  Configure(3233, 4);
  StartManager();
  TheJobManager* job = RenderingFirstTask(real, L"Render Real", 3);
  ASSERT_NE(job, nullptr);

  const uint32_t one[] = {1};
  intruder.SendDigit(port_, '7');
  intruder.SendTo(port_, gMakeTaskBlockPacket(GPacketCode::TaskComplete, &real.Mac(), 1, one));
  intruder.SendTo(port_, gMakeTaskErrorPacket(&real.Mac(), L"forged error"));
  intruder.SendDigit(port_, '4');
  intruder.Send(port_, GPacketCode::Ping);
  intruder.Send(port_, GPacketCode::ServerDown);
  ASSERT_NO_FATAL_FAILURE(Handled(intruder, port_));
  EXPECT_FALSE(intruder.Receive(0).has_value()) << "an answer went to the other port";
  ASSERT_NO_FATAL_FAILURE(StillAtWork(real, job));
}

// A server started again on its machine has a new UDP port; the old process is gone. It
// stays on its machine: no warning.
TEST_F(ServerEndpointTest, ARestartedServerOnANewPortIsTakenOnceItsOldPortIsSilent) {
  FakeServer old(32);
  FakeServer restarted(32);  // made while the old socket is open: another port for certain
  Configure(3233, 4);
  StartManager();
  ComesBackElsewhere(old, restarted);
  EXPECT_EQ(LogText().find(L") moved from "), std::wstring::npos);
}

// A server whose machine got a new address. Whoever answers with a server's MAC is taken as
// it, so the move is a warning for the administrator.
TEST_F(ServerEndpointTest, AServerAtANewAddressIsTakenOnceItsOldAddressIsSilent) {
  FakeServer old(33);
  FakeServer moved(33, "127.0.0.2");
  Configure(3233, 4);
  StartManager();
  LevelLines warnings(LOG_WARNING);
  manager_->Log()->AddCallBack(&warnings);
  ComesBackElsewhere(old, moved);
  manager_->Log()->FlushForTests();
  manager_->Log()->RemoveCallBack(&warnings);
  const std::wstring line = L"Render server Mover (" + fc::Utf8ToWide(Hex16(old.Mac())) +
                            L") moved from 127.0.0.1 to 127.0.0.2.";
  EXPECT_TRUE(warnings.Has(line)) << warnings.Text();
}

// After a flood of refused announces and dropped datagrams, the counts held back by the
// once-a-minute pacing are written when the minute ends, though nothing more follows.
TEST_F(ServerEndpointTest, RefusalsHeldBackAreCountedOnceTheirMinuteEnds) {
  FakeServer real(35);
  FakeServer forger(35, "127.0.0.2");
  Configure(3233, 4);
  StartManager();
  Register(real, L"Render Real", false);
  // An announce during the registration's exchange is refused without a check.
  ASSERT_TRUE(TurnUntil(real, [&] { return Running() == 0; }));
  auto announce = [&] { forger.SendTo(port_, gMakeAnnouncePacket(&real.Mac(), L"Render Real", forger.TcpPort())); };
  announce();
  ASSERT_NO_FATAL_FAILURE(Handled(forger, port_));
  // The registered server answers the check: the newcomer is refused, in a line of its own.
  ASSERT_TRUE(real.ReceiveCode(0x03, kWaitMs).has_value());
  real.SendDigit(port_, '0');
  ASSERT_NO_FATAL_FAILURE(Handled(real, port_));
  // More refusals, and datagrams with the server's MAC from the other address, which are
  // dropped (the first in a line of its own): the rest are held back by the pacing.
  constexpr int kHeld = 20;
  constexpr int kStrays = 5;
  for (int i = 0; i < kHeld; ++i) announce();
  for (int i = 0; i < kStrays; ++i) forger.Send(port_, GPacketCode::Ping);
  ASSERT_NO_FATAL_FAILURE(Handled(forger, port_));
  const std::wstring who = L" render server Render Real (" + fc::Utf8ToWide(Hex16(real.Mac())) + L") from elsewhere ";
  const std::wstring counted[] = {
      std::to_wstring(kHeld) + L" more announcements of" + who + L"were refused since the last such line",
      std::to_wstring(kStrays - 1) + L" more datagrams for" + who + L"were dropped since the last such line",
  };
  EXPECT_EQ(Occurrences(LogText(), L"was refused: the server answers where it is registered"), 1u);
  EXPECT_EQ(Occurrences(LogText(), L"was dropped: the server is registered at"), 1u);
  for (const std::wstring& line : counted) EXPECT_EQ(LogText().find(line), std::wstring::npos);

  // Silence for a minute: the counts are written at the main loop's next turn, once.
  Advance(ServerConnection::kEndpointLogPeriodMs + 1);
  auto written = [&] {
    const std::wstring log = LogText();
    return log.find(counted[0]) != std::wstring::npos && log.find(counted[1]) != std::wstring::npos;
  };
  for (int i = 0; i < 50 && !written(); ++i) ASSERT_NO_FATAL_FAILURE(Turned(forger, port_));
  EXPECT_TRUE(written()) << fc::WideToUtf8(LogText());
  Advance(ServerConnection::kEndpointLogPeriodMs + 1);
  ASSERT_NO_FATAL_FAILURE(Turned(forger, port_));
  for (const std::wstring& line : counted) EXPECT_EQ(Occurrences(LogText(), line), 1u);
}

// A manager started again contacts each server where it was last registered. A server whose
// process ended meanwhile is not at that UDP port any more: when nobody answers the contact,
// or a new process of the server does (another start time in its record; its UDP port is a
// new one), the contact registers nothing and the server's own announce from its new port is
// taken at once.
TEST_F(ServerEndpointTest, AfterAManagerRestartAServerWhoseProcessEndedIsTakenWhereItAnnounces) {
  const tag_GTIME started[3] = {{2026, 1, 0, 4, 8, 0, 0, 0}, {2026, 1, 0, 4, 9, 0, 0, 0}, {2026, 1, 0, 4, 10, 0, 0, 0}};
  auto server = std::make_unique<FakeServer>(34);
  const tag_GMAC mac = server->Mac();
  const uint16_t tcpPort = server->TcpPort();
  Configure(3233, 4);
  StartManager();
  server->SendTo(port_, gMakeAnnouncePacket(&mac, L"Phoenix", tcpPort));
  ASSERT_NO_FATAL_FAILURE(AnswerRegistration(*server, L"Phoenix", &started[0]));
  auto restart = [&] {
    manager_->CloseManager(true);
    run_.wait();
    manager_.reset();
    StartManager();
  };
  auto workerEnded = [&] {
    SimpleLockGuard guard(manager_->ServerLock());
    TheServerManager* s = manager_->Servers().FindServer(mac);
    return s != nullptr && s->Link().TcpOperation() == kTcpNone;
  };
  // Polls until the contact's worker has ended (after its error is logged, when `failed`).
  auto contactOver = [&](bool failed) {
    const auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(kSettleMs);
    while (std::chrono::steady_clock::now() < end) {
      if ((!failed || LogText().find(L"Connection error") != std::wstring::npos) && workerEnded()) return true;
      manager_->WakeEvent().set();
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    return false;
  };
  auto announcedAndTaken = [&](FakeServer& at, const tag_GTIME& when) {
    at.SendTo(port_, gMakeAnnouncePacket(&mac, L"Phoenix", tcpPort));
    ASSERT_NO_FATAL_FAILURE(AnswerRegistration(at, L"Phoenix", &when));
    at.Send(port_, GPacketCode::Ping);
    auto zero = at.ReceiveCode(0x00, kWaitMs);
    ASSERT_TRUE(zero.has_value());
    EXPECT_EQ((*zero)[16], '0');
  };

  // Nobody answers the contact: the server comes back later, with a new process.
  server.reset();
  restart();
  ASSERT_TRUE(contactOver(true));
  server = std::make_unique<FakeServer>(34);
  ASSERT_EQ(server->TcpPort(), tcpPort);
  ASSERT_NO_FATAL_FAILURE(announcedAndTaken(*server, started[1]));

  // A new process answers the contact: its record is read, and the exchange ends there.
  server.reset();
  server = std::make_unique<FakeServer>(34);
  ASSERT_EQ(server->TcpPort(), tcpPort);
  restart();
  const int fd = server->Accept(kWaitMs);
  ASSERT_GE(fd, 0);
  ASSERT_TRUE(FsWriteByte(fd, 1));
  ExpectPacket(fd, 0x0D, true);
  ASSERT_TRUE(FsWriteByte(fd, 1));
  const std::string doc = ServerDocument(mac, L"Phoenix", dir_.Path(), &started[2]);
  ASSERT_TRUE(FsWriteSize(fd, static_cast<uint32_t>(doc.size())));
  uint8_t ack = 0;
  ASSERT_TRUE(FsReadExact(fd, &ack, 1, kWaitMs));
  ASSERT_TRUE(FsWrite(fd, doc.data(), doc.size()));
  ASSERT_TRUE(FsReadExact(fd, &ack, 1, kWaitMs));
  uint8_t next[256];
  EXPECT_FALSE(FsReadExact(fd, next, sizeof next, kSettleMs)) << "the contact went on with the new process";
  ::close(fd);
  ASSERT_TRUE(contactOver(false));
  ASSERT_NO_FATAL_FAILURE(announcedAndTaken(*server, started[2]));
}

}  // namespace
