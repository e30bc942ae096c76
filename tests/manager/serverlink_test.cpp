// The manager against render-server stand-ins on loopback: announce and registration,
// pings and the declaration of a silent server as down, dropped packets, the limit of
// concurrent exchanges, a restart's contact, and the locks a registration takes. The work
// on a server is in serverblocks_test.cpp. Time-outs pass on an injected clock.
#include <gtest/gtest.h>

#include "tests/manager/logcapture.h"
#include "tests/manager/serverlinkfixture.h"

namespace {

using namespace serverlink_test;

TEST_F(ServerLinkTest, AnnounceRegistersThenASilentServerIsDeclaredDown) {
  FakeServer fake(1);
  Configure(fake.TcpPort(), 4);
  StartManager();
  LevelLines info(LOG_INFO);
  manager_->Log()->AddCallBack(&info);
  Register(fake, L"Render One", true);  // port 0: the configured server port is used
  // The log names the server that registered and its address.
  bool named = false;
  for (int i = 0; i < kWaitMs / 10 && !named; ++i) {
    named = info.Has(L"Render server registered: Render One (127.0.0.1).");
    if (!named) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  manager_->Log()->RemoveCallBack(&info);
  EXPECT_TRUE(named);

  const std::string hex = Hex16(fake.Mac());
  const std::string servers = fc::WideToUtf8(manager_->SystemPath()->Regdir());
  EXPECT_TRUE(gIsFile(fc::Utf8ToWide(servers + hex + ".xml").c_str()));
  std::ifstream minfo(servers + hex + ".minfo");
  std::string line;
  std::getline(minfo, line);
  EXPECT_EQ(line, "<ModuleIDList/>");
  {
    SimpleLockGuard guard(manager_->ServerLock());
    ASSERT_EQ(manager_->Servers().Count(), 1);
    TheServerManager* s = manager_->Servers()[0];
    EXPECT_STREQ(s->Name(), L"Render One");
    EXPECT_EQ(s->Server()->PerfIndex, 0.0f);  // the manager's own, not the document's
    EXPECT_EQ(s->Handle(), fake.Mac());
    EXPECT_EQ(s->ListState(), 1u);
  }
  EXPECT_EQ(LinkState(fake.Mac()), kLinkUp);

  // A ping is answered: the link stays up and the next ping comes only after the
  // acknowledgement time-out again.
  Advance(1001);
  auto ping = fake.ReceiveCode(0x03, kWaitMs);
  ASSERT_TRUE(ping.has_value());
  EXPECT_EQ(std::memcmp(ping->data() + 8, "\x02\xAB\x00\x00\x00\x01\x00\x00", 8), 0);
  fake.SendDigit(port_, '0');
  // A ping of the server is answered with digit '0'; it also shows the '0' above was handled.
  fake.Send(port_, GPacketCode::Ping);
  auto zero = fake.ReceiveCode(0x00, kWaitMs);
  ASSERT_TRUE(zero.has_value());
  EXPECT_EQ((*zero)[16], '0');
  EXPECT_EQ(LinkState(fake.Mac()), kLinkUp);

  // Silent from now on: one ping at the acknowledgement time-out, six more at the fast
  // time-out, and the seventh fast time-out declares the server down.
  int pings = 0;
  Advance(1001);
  if (fake.ReceiveCode(0x03, kWaitMs)) ++pings;
  for (int i = 0; i < 6; ++i) {
    Advance(201);
    if (fake.ReceiveCode(0x03, kWaitMs)) ++pings;
  }
  EXPECT_EQ(pings, 7);
  EXPECT_EQ(LinkState(fake.Mac()), kLinkPinging);
  Advance(201);
  EXPECT_TRUE(WaitUpdate(24, hex));
  EXPECT_EQ(LinkState(fake.Mac()), kLinkDown);
  {
    SimpleLockGuard guard(manager_->ServerLock());
    EXPECT_EQ(manager_->Servers()[0]->ListState(), 0u);
  }
}

// Announcements alone make no lasting records. A flood from one address, each with another
// identity and a TCP port where nothing listens, leaves records whose registration fails:
// they are never saved, however they changed, and they are dropped once they stayed
// unregistered for the keep time (on the injected clock). A real server registers meanwhile
// and its record is saved as before.
TEST_F(ServerLinkTest, AnnouncementsThatNeverRegisterAreNeitherSavedNorKept) {
  constexpr int kAnnounced = 100;
  FakeServer fake(1);
  const uint16_t closed = testports::FreePort();
  Configure(fake.TcpPort(), 4);
  ::setenv("QS_SAVE_SERVER_STATE_TIMEOUT", "1", 1);  // read as the manager is made
  StartManager();
  ::unsetenv("QS_SAVE_SERVER_STATE_TIMEOUT");
  for (int i = 0; i < kAnnounced; ++i) {
    tag_GMAC mac{};
    mac.b[0] = 0x02;
    mac.b[1] = 0xEE;
    mac.b[5] = static_cast<uint8_t>(i + 1);
    fake.SendTo(port_, gMakeAnnouncePacket(&mac, L"flood", closed));
  }
  // One address holds a bounded number of unregistered records: each of those tries its
  // registration (four exchanges at a time) and fails.
  const int kept = std::min(kAnnounced, TheServerCollection::kUnregisteredPerAddress);
  ASSERT_TRUE(WaitForServers([&](TheServerCollection& all) {
    if (all.Count() != kept || !all.SlotWaiters().empty()) return false;
    for (int i = 0; i < all.Count(); ++i) {
      if (all[i]->Link().TcpOperation() != kTcpNone || all[i]->Link().LinkState() != kLinkDown) return false;
    }
    return true;
  }));
  // The rest of the flood may still wait to be read: each of those announcements takes the
  // place of a record whose registration failed, and a newcomer that finds every record
  // being registered is dropped. It announces again, as a render server does, and gets in
  // once the flood has run out.
  // A dropped announcement gets no contact: the stand-in announces again every few seconds.
  constexpr int kAnnounceAgainMs = 3000;
  bool contacted = false;
  for (int tries = 0; tries < 20 && !contacted; ++tries) {
    fake.SendTo(port_, gMakeAnnouncePacket(&fake.Mac(), L"Render One", fake.TcpPort()));
    contacted = fake.Pending(kAnnounceAgainMs);
  }
  ASSERT_TRUE(contacted) << "the real server was never contacted";
  AnswerRegistration(fake, L"Render One");
  const std::string servers = fc::WideToUtf8(manager_->SystemPath()->Regdir());
  EXPECT_TRUE(gIsFile(fc::Utf8ToWide(servers + Hex16(fake.Mac()) + ".xml").c_str()));

  // The save pass: every record counts as changed, as a change of its state would make it;
  // the real server's record saved again shows that the pass ran.
  {
    SimpleLockGuard guard(manager_->ServerLock());
    for (int i = 0; i < manager_->Servers().Count(); ++i) manager_->Servers()[i]->SetChanged(true);
  }
  Advance(1001);
  ASSERT_TRUE(WaitForServers([&](TheServerCollection& all) {
    TheServerManager* real = all.FindServer(fake.Mac());
    return real != nullptr && !real->Changed();
  }));
  int files = 0;
  for (const auto& entry : std::filesystem::directory_iterator(servers)) files += entry.path().extension() == ".xml";
  EXPECT_EQ(files, 1);

  // Past the keep time only the real server is left; its file stays.
  Advance(20001);
  EXPECT_TRUE(WaitForServers([&](TheServerCollection& all) { return all.Count() == 1; }));
  {
    SimpleLockGuard guard(manager_->ServerLock());
    ASSERT_EQ(manager_->Servers().Count(), 1);
    EXPECT_EQ(manager_->Servers()[0]->Handle(), fake.Mac());
  }
  EXPECT_NE(LinkState(fake.Mac()), kLinkDown);
  EXPECT_TRUE(gIsFile(fc::Utf8ToWide(servers + Hex16(fake.Mac()) + ".xml").c_str()));
}

// A farm machine announces thousands of made-up MACs, and the render server at its address
// answers every registration opened to it with its own document. None of them registers: an
// exchange whose answer names another MAC is closed (without the failure packet, so the real
// server keeps its manager), the address holds a bounded number of unregistered records, and
// past the keep time only the real server is left, still up.
TEST_F(ServerLinkTest, MadeUpAnnouncementsAtARealServersAddressLeaveOnlyTheRealServer) {
  constexpr int kAnnounced = 5000;
  FakeServer fake(2);
  Configure(fake.TcpPort(), 4);
  StartManager();
  Register(fake, L"Render Real", false);
  const std::string doc = ServerDocument(fake.Mac(), L"Render Real", dir_.Path());

  // The real server's side of every later exchange: true when the manager completed it.
  auto answer = [&](int fd) {
    uint8_t b[256];
    uint8_t ack = 0;
    if (!FsWriteByte(fd, 1) || !FsReadExact(fd, b, 256, kWaitMs) || FsLE32(b) != kPacketCommandBase + 0x0D) return false;
    if (!FsWriteByte(fd, 1) || !FsWriteSize(fd, static_cast<uint32_t>(doc.size()))) return false;
    if (!FsReadExact(fd, &ack, 1, kWaitMs) || ack != 1 || !FsWrite(fd, doc.data(), doc.size())) return false;
    if (!FsReadExact(fd, &ack, 1, kWaitMs) || !FsReadExact(fd, b, 256, kWaitMs)) return false;
    if (FsLE32(b) != kPacketCommandBase + 0x16 || !FsWriteByte(fd, 1) || !FsWriteSize(fd, 2) || !FsWrite(fd, "<>", 2)) {
      return false;
    }
    return FsReadExact(fd, b, 256, kWaitMs) && FsLE32(b) == kPacketCommandBase + 0x0A && FsWriteByte(fd, 1);
  };
  std::atomic<bool> stop{false};
  std::atomic<int> completed{0};
  std::thread real([&] {
    while (!stop.load()) {
      const int fd = fake.Accept(20);
      if (fd < 0) continue;
      if (answer(fd)) ++completed;
      ::close(fd);
    }
  });
  struct Join {
    std::atomic<bool>& stop;
    std::thread& thread;
    ~Join() {
      stop.store(true);
      thread.join();
    }
  } join{stop, real};
  for (int i = 0; i < kAnnounced; ++i) {
    tag_GMAC mac{};
    mac.b[0] = 0x02;
    mac.b[1] = 0xDD;
    mac.b[4] = static_cast<uint8_t>(i >> 8);
    mac.b[5] = static_cast<uint8_t>(i);
    fake.SendTo(port_, gMakeAnnouncePacket(&mac, L"Render Real", fake.TcpPort()));
    // A ping of the manager is answered once the main loop took the datagrams before it,
    // so the flood never overruns the socket's receive buffer. The main loop also opens a
    // registration for each, which a loaded machine (or a sanitizer) may take seconds over:
    // the answer is waited for as long as a lost one would take to show.
    if (i % 25 == 24) {
      fake.Send(port_, GPacketCode::Ping);
      ASSERT_TRUE(fake.ReceiveCode(0x00, kSettleMs, port_).has_value()) << i;
    }
  }
  auto settled = [&] {
    const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    for (;;) {
      {
        // The waiting list is the main loop's, read under the queue lock.
        QueueAccess queue(*manager_);
        SimpleLockGuard guard(manager_->ServerLock());
        TheServerCollection& all = manager_->Servers();
        bool busy = !all.SlotWaiters().empty();
        for (int i = 0; i < all.Count() && !busy; ++i) busy = all[i]->Link().TcpOperation() != kTcpNone;
        if (!busy) return true;
      }
      if (std::chrono::steady_clock::now() > end) return false;
      manager_->WakeEvent().set();
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
  };
  ASSERT_TRUE(settled());
  EXPECT_LE(manager_->ServerCount(), 1 + TheServerCollection::kUnregisteredPerAddress);

  // Past the keep time the records that never came up are gone.
  Advance(20001);
  for (int i = 0; i < 6000 && manager_->ServerCount() != 1; ++i) {
    manager_->WakeEvent().set();
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  EXPECT_EQ(completed.load(), 0);
  {
    SimpleLockGuard guard(manager_->ServerLock());
    ASSERT_EQ(manager_->Servers().Count(), 1);
    EXPECT_EQ(manager_->Servers()[0]->Handle(), fake.Mac());
  }
  EXPECT_NE(LinkState(fake.Mac()), kLinkDown);
}

// A server registered while it renders a block tells the manager which tasks it runs: those
// still waiting become its own and it counts as busy (no job is sent to it); a task given to
// another server meanwhile stays with that one, and the block's completion, reported in the
// held form, is recorded for the server's own tasks only.
TEST_F(ServerLinkTest, ABlockInHandToldAtRegistrationStaysWithTheServer) {
  FakeServer fake(12);
  Configure(fake.TcpPort(), 4);
  StartManager();
  const tag_GMAC other = {{0x02, 0xCD, 0, 0, 0, 0x09, 0, 0}};
  TheJobManager* job = nullptr;
  {
    QueueAccess guard(*manager_);
    JobDesc desc;
    desc.tasks = 4;
    desc.flags = 0;  // no server of its own: the manager hands out nothing itself
    std::unique_ptr<nrCJob2010> doc = MakeJobDocument(desc);
    job = manager_->Jobs().CreateJob(*doc);
    ASSERT_NE(job, nullptr);
    ASSERT_TRUE(manager_->AddJob(job, true));
    tagTASKBLOCK given{};
    ASSERT_EQ(job->Tasks()->AssignBlock(other, given, 1, false), 1);  // task 1
  }
  Register(fake, L"Busy One", false);
  const uint32_t ids[] = {1, 2, 3};
  for (const GPacket& p : gMakeBlockInHandPackets(&fake.Mac(), job->Handle(), ids, 3)) fake.SendTo(port_, p);
  // The answer to a ping shows the packets before it were handled.
  fake.Send(port_, GPacketCode::Ping);
  ASSERT_TRUE(fake.ReceiveCode(0x00, kWaitMs).has_value());
  EXPECT_EQ(WorkState(fake.Mac()), 1);
  {
    QueueAccess guard(*manager_);
    // The server works for the job now; the job is held from here on so that its last task
    // stays where it is (the server's completion would otherwise be followed by a block).
    job->Job()->SetFlag(JOB_SUSPENDED);
    nrTaskManager& tasks = *job->Tasks();
    EXPECT_EQ(tasks[0].Server, other);
    for (int i = 1; i <= 2; ++i) {
      EXPECT_EQ(tasks[i].State, TASK_ASSIGNED) << i;
      EXPECT_EQ(tasks[i].Server, fake.Mac()) << i;
    }
    EXPECT_EQ(tasks[3].State, TASK_WAITING);
  }
  for (const GPacket& p : gMakeDeferredCompletePackets(&fake.Mac(), job->Handle(), ids, 3)) fake.SendTo(port_, p);
  auto answer = fake.ReceiveCode(0x00, kWaitMs, port_);
  ASSERT_TRUE(answer.has_value());
  EXPECT_EQ((*answer)[16], '5');
  QueueAccess guard(*manager_);
  nrTaskManager& tasks = *job->Tasks();
  EXPECT_EQ(tasks[0].State, TASK_ASSIGNED);
  EXPECT_EQ(tasks[0].Server, other);
  EXPECT_EQ(tasks[1].State, TASK_COMPLETE);
  EXPECT_EQ(tasks[2].State, TASK_COMPLETE);
  EXPECT_EQ(tasks[3].State, TASK_WAITING);
}

// A block too long for one packet is reported done in two. When the first part is stored
// and answered before the rest arrives, the rest of the block is still the server's: it is
// neither handed out again nor given back, and the server gets new work only once the rest
// is in. (Handed to the server again, the tasks of the rest would be rendered twice.)
TEST_F(ServerLinkTest, TheRestOfABlockReportedInTwoPartsIsNotHandedOutBetweenThem) {
  FakeServer fake(14);
  Configure(fake.TcpPort(), 4);
  StartManager();
  constexpr int kBlock = kDeferredCompleteMaxTasks + 1;
  TheJobManager* job = nullptr;
  {
    QueueAccess guard(*manager_);
    JobDesc desc;
    desc.tasks = kBlock + 2;
    desc.flags = 0;  // no server of its own: nothing handed out until the block is the server's
    std::unique_ptr<nrCJob2010> doc = MakeJobDocument(desc);
    job = manager_->Jobs().CreateJob(*doc);
    ASSERT_NE(job, nullptr);
    ASSERT_TRUE(manager_->AddJob(job, true));
  }
  Register(fake, L"Two Parts", false);
  std::vector<uint32_t> ids;
  for (uint32_t id = 1; id <= static_cast<uint32_t>(kBlock); ++id) ids.push_back(id);
  for (const GPacket& p : gMakeBlockInHandPackets(&fake.Mac(), job->Handle(), ids.data(), kBlock)) fake.SendTo(port_, p);
  fake.Send(port_, GPacketCode::Ping);
  ASSERT_TRUE(fake.ReceiveCode(0x00, kWaitMs).has_value());
  manager_->WakeEvent().set();

  const std::vector<GPacket> parts = gMakeDeferredCompletePackets(&fake.Mac(), job->Handle(), ids.data(), kBlock);
  ASSERT_EQ(parts.size(), 2u);
  fake.SendTo(port_, parts[0]);
  auto first = fake.ReceiveCode(0x00, kWaitMs, port_);
  ASSERT_TRUE(first.has_value());
  EXPECT_EQ((*first)[16], '5');
  fake.SendTo(port_, parts[1]);
  const std::vector<uint32_t> next = NextBlock(fake);
  ASSERT_FALSE(next.empty());
  EXPECT_GT(next.front(), static_cast<uint32_t>(kBlock)) << "a task of the block reported done was handed out again";
  for (int i = 0; i < kBlock; ++i) EXPECT_EQ(TaskState(job, i), TASK_COMPLETE) << "task " << i + 1;
}

// A block in hand is the job's like a block the manager handed out: its server joins the
// job's list of servers, so that deleting, suspending or restarting the job stops it (packet
// 08). A block in hand told only after such an operation is not taken, and the server is told
// to stop it; a result held from a run that began before a restart does not count for the
// restarted job.
TEST_F(ServerLinkTest, EveryOperationThatStopsAJobStopsItsBlockInHand) {
  enum class Op { Delete, Suspend, Restart };
  struct Case {
    const char* what;
    Op op;
    bool beforeReport;
  };
  const Case cases[] = {
      {"deleted once taken", Op::Delete, false},   {"suspended once taken", Op::Suspend, false},
      {"restarted once taken", Op::Restart, false}, {"deleted before the report", Op::Delete, true},
      {"suspended before the report", Op::Suspend, true}, {"restarted before the report", Op::Restart, true},
  };
  Configure(3233, 4);
  StartManager();
  uint8_t id = 30;
  auto makeJob = [&] {
    QueueAccess guard(*manager_);
    JobDesc desc;
    desc.tasks = 2;
    desc.flags = 0;  // no server of its own: the manager hands out nothing itself
    std::unique_ptr<nrCJob2010> doc = MakeJobDocument(desc);
    TheJobManager* job = manager_->Jobs().CreateJob(*doc);
    EXPECT_NE(job, nullptr);
    if (job != nullptr) {
      EXPECT_TRUE(manager_->AddJob(job, true));
    }
    return job;
  };
  auto restart = [&](TheJobManager* job) {
    QueueAccess guard(*manager_);
    bool restarted = false;
    bool logWritten = false;
    EXPECT_TRUE(job->RestartStored(restarted, logWritten));
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    FakeServer fake(id++);
    TheJobManager* job = makeJob();
    ASSERT_NE(job, nullptr);
    const uint32_t handle = job->Handle();
    auto operate = [&] {
      if (c.op == Op::Restart) return restart(job);
      auto* change = new GChanges();
      change->Kind = c.op == Op::Delete ? kChangeRemoveJob : kChangeJobState;
      change->JobHandle = static_cast<int32_t>(handle);
      change->Data[0] = 1;
      manager_->PushChange(change);
    };
    Register(fake, L"Carrier", false);
    if (c.beforeReport) {
      operate();
      if (c.op != Op::Restart) {
        ASSERT_TRUE(WaitUpdate(c.op == Op::Delete ? 8 : 14, std::to_string(handle), true));
      }
    }
    const uint32_t ids[] = {1};
    for (const GPacket& p : gMakeBlockInHandPackets(&fake.Mac(), handle, ids, 1)) fake.SendTo(port_, p);
    if (!c.beforeReport) {
      fake.Send(port_, GPacketCode::Ping);
      ASSERT_TRUE(fake.ReceiveCode(0x00, kWaitMs).has_value());
      {
        QueueAccess guard(*manager_);
        // As `get job` lists it.
        EXPECT_NE(job->Job()->GetServer(fake.Mac()), nullptr);
        EXPECT_EQ((*job->Tasks())[0].State, TASK_ASSIGNED);
      }
      operate();
    }
    // The stop goes out with the change it follows (the server then waits for its answer,
    // which never comes: the injected clock stands still).
    const bool stopped = fake.ReceiveCode(0x08, kWaitMs, port_).has_value();
    EXPECT_TRUE(stopped) << "no stop for the block in hand";
    if (stopped && c.op != Op::Delete) {
      EXPECT_EQ(TaskState(job, 0), TASK_WAITING);
    }
  }

  // The server finished its block while the manager could not hear it; the job was restarted
  // before it reported: the restarted job takes nothing of that run, and hands the task out.
  FakeServer fake(id++);
  TheJobManager* job = makeJob();
  ASSERT_NE(job, nullptr);
  Register(fake, L"Holder", false);
  restart(job);
  const uint32_t done[] = {1};
  for (const GPacket& p : gMakeDeferredCompletePackets(&fake.Mac(), job->Handle(), done, 1)) fake.SendTo(port_, p);
  auto ack = fake.ReceiveCode(0x00, kWaitMs, port_);
  ASSERT_TRUE(ack.has_value());
  EXPECT_EQ((*ack)[16], '5');
  EXPECT_EQ(TaskState(job, 0), TASK_WAITING);
  QueueAccess guard(*manager_);
  EXPECT_EQ(job->Tasks()->CompletedCount(), 0);
}

// A server tells its block in hand as soon as its registration ends, and the manager may
// take it before it has read the server's last answer of that exchange. A deletion, a
// suspension or a restart of the job then stops the block at once, as after the exchange
// (the server was left to render the block to its end).
TEST_F(ServerLinkTest, AStopReachesABlockInHandTakenBeforeTheRegistrationEnded) {
  enum class Op { Delete, Suspend, Restart };
  const std::pair<Op, const char*> ops[] = {
      {Op::Delete, "deleted"}, {Op::Suspend, "suspended"}, {Op::Restart, "restarted"}};
  Configure(3233, 4);
  StartManager();
  uint8_t id = 50;
  for (const auto& [op, what] : ops) {
    SCOPED_TRACE(what);
    FakeServer fake(id++);
    TheJobManager* job = QueueJob(2, 0);
    ASSERT_NE(job, nullptr);
    const uint32_t handle = job->Handle();
    fake.SendTo(port_, gMakeAnnouncePacket(&fake.Mac(), L"Teller", fake.TcpPort()));
    int fd = -1;
    ASSERT_NO_FATAL_FAILURE(fd = OpenRegistration(fake));
    ASSERT_NO_FATAL_FAILURE(FinishRegistration(fake, fd, L"Teller", nullptr, true));
    const uint32_t ids[] = {1};
    for (const GPacket& p : gMakeBlockInHandPackets(&fake.Mac(), handle, ids, 1)) fake.SendTo(port_, p);
    fake.Send(port_, GPacketCode::Ping);
    ASSERT_TRUE(fake.ReceiveCode(0x00, kWaitMs).has_value());
    EXPECT_EQ(LinkState(fake.Mac()), kLinkExchange);
    EXPECT_EQ(TaskState(job, 0), TASK_ASSIGNED);
    if (op == Op::Restart) {
      QueueAccess guard(*manager_);
      bool restarted = false;
      bool logWritten = false;
      EXPECT_TRUE(job->RestartStored(restarted, logWritten));
    } else {
      auto* change = new GChanges();
      change->Kind = op == Op::Delete ? kChangeRemoveJob : kChangeJobState;
      change->JobHandle = static_cast<int32_t>(handle);
      change->Data[0] = 1;
      manager_->PushChange(change);
    }
    const bool stopped = fake.ReceiveCode(0x08, kWaitMs, port_).has_value();
    EXPECT_TRUE(stopped) << "no stop for the block in hand";
    if (stopped && op != Op::Delete) {
      EXPECT_EQ(TaskState(job, 0), TASK_WAITING);
    }
    ASSERT_NO_FATAL_FAILURE(EndRegistration(fake, fd));
  }
}

// A manager started again may be asked to suspend a job before the server that carries a
// block of it over the restart has registered: nothing can reach that server yet, and the
// block is stopped when the server tells it. A resumption that comes before that report
// makes the block the job's again: the server renders it to its end and its result counts
// (stopped, its finished work would be thrown away and run a second time).
TEST_F(ServerLinkTest, ABlockToldAfterASuspensionIsStoppedUnlessTheJobWasResumedFirst) {
  struct Case {
    const char* what;
    bool resumed;
  };
  const Case cases[] = {{"suspended", false}, {"suspended, then resumed", true}};
  Configure(3233, 4);
  StartManager();
  uint8_t id = 60;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    FakeServer fake(id++);
    uint32_t handle = 0;
    // The server is not registered while the job's state changes.
    const int fd = CarryingOverARestart(fake, L"Carrier", 2, handle);
    ASSERT_GE(fd, 0);
    auto setState = [&](uint8_t suspend) {
      auto* change = new GChanges();
      change->Kind = kChangeJobState;
      change->JobHandle = static_cast<int32_t>(handle);
      change->Data[0] = suspend;
      manager_->PushChange(change);
      ASSERT_TRUE(WaitUpdate(14, std::to_string(handle), true));
    };
    ASSERT_NO_FATAL_FAILURE(setState(1));
    if (c.resumed) {
      ASSERT_NO_FATAL_FAILURE(setState(0));
    }
    ASSERT_TRUE(FsWriteByte(fd, 1));
    ExpectPacket(fd, 0x0D, true);
    ASSERT_NO_FATAL_FAILURE(FinishRegistration(fake, fd, L"Carrier"));
    TheJobManager* job = QueuedJob(handle);
    ASSERT_NE(job, nullptr);
    const uint32_t one[] = {1};
    for (const GPacket& p : gMakeBlockInHandPackets(&fake.Mac(), handle, one, 1)) fake.SendTo(port_, p);
    // Whatever the manager sends for the report comes before its answer to a ping after it.
    fake.Send(port_, GPacketCode::Ping);
    bool stopped = false;
    for (;;) {
      auto p = fake.Receive(kWaitMs);
      ASSERT_TRUE(p.has_value()) << "the ping was not answered";
      ASSERT_EQ(p->size(), 256u);
      const uint32_t code = FsLE32(p->data()) - kPacketCommandBase;
      if (code == 0x08) stopped = true;
      if (code == 0x00 && (*p)[16] == '0') break;
    }
    EXPECT_EQ(stopped, !c.resumed);
    EXPECT_EQ(AnswerToHeldReport(fake, handle, one, 1), '5');
    EXPECT_EQ(TaskState(job, 0), c.resumed ? TASK_COMPLETE : TASK_WAITING);
  }
}

// A restart answered while a server, held still, renders a block handed out before it
// stands at every later start. The server's first manager goes while the block runs; the
// next one restarts the job and is killed right after its answer (the next start finds the
// root as the disk held it then); the one after it hears of the block only now. That run
// began before the restart: the server is told to stop it, and its result counts for nothing.
TEST_F(ServerLinkTest, ARestartAnsweredRightBeforeAKillStandsForTheNextManager) {
  FakeServer fake(40);
  Configure(3233, 4);
  StartManager();
  uint32_t handle = 0;
  // The server is held still: the new manager's contact is taken by its socket, never answered.
  const int held = CarryingOverARestart(fake, L"Stalled", 2, handle);
  ASSERT_GE(held, 0);
  TempDir disk;
  TheJobManager* job = nullptr;
  {
    QueueAccess guard(*manager_);
    job = manager_->Jobs().FindJob(handle);
    ASSERT_NE(job, nullptr);
    bool restarted = false;
    bool logWritten = false;
    ASSERT_TRUE(job->RestartStored(restarted, logWritten));
    ASSERT_TRUE(restarted);
    CopyRoot(disk);
  }
  StartAgainFrom(disk);
  ::close(held);
  AnswerRegistration(fake, L"Stalled");
  {
    QueueAccess guard(*manager_);
    job = manager_->Jobs().FindJob(handle);
    ASSERT_NE(job, nullptr);
  }
  const uint32_t one[] = {1};
  for (const GPacket& p : gMakeBlockInHandPackets(&fake.Mac(), handle, one, 1)) fake.SendTo(port_, p);
  EXPECT_TRUE(fake.ReceiveCode(0x08, kWaitMs, port_).has_value()) << "the run of before the restart was not stopped";
  for (const GPacket& p : gMakeDeferredCompletePackets(&fake.Mac(), handle, one, 1)) fake.SendTo(port_, p);
  auto ack = fake.ReceiveCode(0x00, kWaitMs, port_);
  ASSERT_TRUE(ack.has_value());
  EXPECT_EQ((*ack)[16], '5');
  QueueAccess guard(*manager_);
  // The task is to be rendered again (it may be handed out by now).
  EXPECT_EQ(job->Tasks()->CompletedCount(), 0);
  EXPECT_NE((*job->Tasks())[0].State, TASK_COMPLETE);
  EXPECT_EQ(job->Record()->Flags & JOB_COMPLETE, 0u);
}

// The block handed out after a restart is the restarted job's at every later start: the
// manager that hands it out is killed as soon as it went (the next start finds the root as
// the disk held it then), and the next manager takes the block in hand and its result.
TEST_F(ServerLinkTest, ABlockHandedOutAfterARestartIsTheJobsAfterAKill) {
  FakeServer fake(41);
  Configure(3233, 4);
  StartManager();
  TheJobManager* job = RenderingFirstTask(fake, L"Again", 2);
  ASSERT_NE(job, nullptr);
  const uint32_t handle = job->Handle();
  {
    QueueAccess guard(*manager_);
    bool restarted = false;
    bool logWritten = false;
    ASSERT_TRUE(job->RestartStored(restarted, logWritten));
  }
  ASSERT_TRUE(fake.ReceiveCode(0x08, kWaitMs, port_).has_value());
  fake.SendDigit(port_, '4');  // the stopped run ended
  std::string archive;
  Transfer(fake, 0x02, "", &archive);
  fake.SendDigit(port_, '3');
  EXPECT_EQ(NextBlock(fake), std::vector<uint32_t>{1});
  TempDir disk;
  {
    QueueAccess guard(*manager_);
    CopyRoot(disk);
  }
  StartAgainFrom(disk);
  AnswerRegistration(fake, L"Again");
  job = QueuedJob(handle);
  ASSERT_NE(job, nullptr);
  const uint32_t one[] = {1};
  for (const GPacket& p : gMakeBlockInHandPackets(&fake.Mac(), handle, one, 1)) fake.SendTo(port_, p);
  fake.Send(port_, GPacketCode::Ping);
  ASSERT_TRUE(fake.ReceiveCode(0x00, kWaitMs).has_value());
  EXPECT_EQ(TaskState(job, 0), TASK_ASSIGNED);
  for (const GPacket& p : gMakeDeferredCompletePackets(&fake.Mac(), handle, one, 1)) fake.SendTo(port_, p);
  auto ack = fake.ReceiveCode(0x00, kWaitMs, port_);
  ASSERT_TRUE(ack.has_value());
  EXPECT_EQ((*ack)[16], '5');
  EXPECT_EQ(TaskState(job, 0), TASK_COMPLETE);
}

// A render server that finished its block while its manager was down repeats its report
// of it, which names no job, until it is answered. The manager started again contacts it:
// neither a repeat read while that registration is under way nor one read after it, before
// the server was given work, is answered (the server would take the answer for its block
// taken and tell the new manager that it holds nothing, and the block would run again).
// The report with its job that the server sends once registered is taken and answered.
TEST_F(ServerLinkTest, ARepeatedReportOfABlockFromBeforeARestartWaitsForTheReportWithItsJob) {
  FakeServer fake(42);
  Configure(3233, 4);
  StartManager();
  TheJobManager* job = RenderingFirstTask(fake, L"Finished", 2);
  ASSERT_NE(job, nullptr);
  const uint32_t handle = job->Handle();
  StopManager();
  StartManager();
  const uint32_t one[] = {1};
  const GPacket repeat = gMakeTaskBlockPacket(GPacketCode::TaskComplete, &fake.Mac(), 1, one);
  // The answers to the repeat: those sent before the answer to a ping that follows it (the
  // repeat has been read by then), those the manager holds to send then, and those it has
  // just sent (loopback hands a datagram over as it is sent).
  auto answersToRepeat = [&] {
    int answers = 0;
    auto count = [&](const std::vector<uint8_t>& p) {
      if (p.size() != 256 || FsLE32(p.data()) != kPacketCommandBase) return 0;
      if (p[16] == '5') ++answers;
      return static_cast<int>(p[16]);
    };
    fake.SendTo(port_, repeat);
    fake.Send(port_, GPacketCode::Ping);
    for (;;) {
      auto p = fake.Receive(kWaitMs);
      if (!p) {
        ADD_FAILURE() << "the ping was not answered";
        return answers;
      }
      if (count(*p) == '0') break;
    }
    {
      QueueAccess guard(*manager_);
      answers += static_cast<int>(manager_->HeldAnswers());
    }
    while (auto p = fake.Receive(0)) count(*p);
    return answers;
  };
  // The contact is greeted and held at the request for the server's document.
  int fd = -1;
  ASSERT_NO_FATAL_FAILURE(fd = OpenRegistration(fake));
  EXPECT_EQ(answersToRepeat(), 0) << "answered during the registration";
  ASSERT_NO_FATAL_FAILURE(FinishRegistration(fake, fd, L"Finished"));
  EXPECT_EQ(answersToRepeat(), 0) << "answered after the registration";
  EXPECT_EQ(WorkState(fake.Mac()), 6) << "the wait for the server's report ended";
  EXPECT_EQ(AnswerToHeldReport(fake, handle, one, 1), '5');
  QueueAccess guard(*manager_);
  job = manager_->Jobs().FindJob(handle);
  ASSERT_NE(job, nullptr);
  EXPECT_EQ((*job->Tasks())[0].State, TASK_COMPLETE);
}

// A manager started again contacts the servers where they were last registered and
// leaves each a moment to report what it held from the manager before. A server that says
// it holds nothing (a block-in-hand report of no tasks) ends its moment at once: a job
// queued then reaches it although the manager's clock, and so that moment, stands still.
// A server that says nothing (as servers did before) gets the job once the moment is over.
TEST_F(ServerLinkTest, AfterARestartAnIdleServerThatSaysItHoldsNothingGetsWorkAtOnce) {
  FakeServer fake(16);
  Configure(3233, 4);
  StartManager();
  Register(fake, L"Idle One", false);
  // The report of no tasks: the job handle 0 and the count 0, nothing after them.
  const GPacket none = gMakeBlockInHandPackets(&fake.Mac(), 0, nullptr, 0).front();
  const uint8_t* bytes = none.Packet()->bytes;
  EXPECT_EQ(FsLE32(bytes), kPacketCommandBase + 0x07);
  for (int i = 16; i < 256; ++i) ASSERT_EQ(bytes[i], 0) << i;
  for (const bool saysNone : {true, false}) {
    SCOPED_TRACE(saysNone ? "says it holds nothing" : "says nothing");
    manager_->CloseManager(true);
    run_.wait();
    manager_.reset();
    StartManager();
    AnswerRegistration(fake, L"Idle One");
    if (saysNone) fake.SendTo(port_, none);
    // The answer to a ping shows the packets before it were handled.
    fake.Send(port_, GPacketCode::Ping);
    ASSERT_TRUE(fake.ReceiveCode(0x00, kWaitMs).has_value());
    EXPECT_EQ(WorkState(fake.Mac()), saysNone ? 0 : 6);
    ASSERT_NE(QueueJob(1), nullptr);
    if (!saysNone) {
      EXPECT_FALSE(fake.Pending(300));
      // The clock passes the moment in steps (the server's pings keep its link from falling
      // silent meanwhile) until the server's wait for the report is seen to end: not before
      // the moment is over. The answer to a ping comes before the main loop's pass over the
      // servers, and a ping that arrives first puts that pass off, so the wait may be seen
      // to end a few steps late, never early.
      uint64_t waited = 0;
      while (waited < 20000 && WorkState(fake.Mac()) == 6 && !fake.Pending(0)) {
        Advance(900);
        waited += 900;
        fake.Send(port_, GPacketCode::Ping);
        ASSERT_TRUE(fake.ReceiveCode(0x00, kWaitMs).has_value());
      }
      EXPECT_GE(waited, 5000u);
      // With the clock standing still the main loop turns only when woken: the pass that
      // ended the wait is followed by the one that hands out the job once it is woken again.
      EXPECT_TRUE(WaitForServers([&](TheServerCollection&) { return fake.Pending(0); }));
    }
    std::string archive;
    Transfer(fake, 0x02, "", &archive);
    EXPECT_EQ(archive, "ARCHIVE-BYTES");
  }
}

TEST_F(ServerLinkTest, ForeignAndSpoofedPacketsAreDropped) {
  FakeServer fake(2);
  FakeServer spoof(2, "127.0.0.2");  // the same MAC from another address
  FakeServer stranger(3);
  Configure(3233, 4);
  StartManager();
  Register(fake, L"Render Two", false);

  // A ping from the spoofing address is not answered anywhere, nor is an unknown server's.
  spoof.Send(port_, GPacketCode::Ping);
  stranger.Send(port_, GPacketCode::Ping);
  stranger.SendDigit(port_, '0');
  const tag_GMAC zeroMac{};
  fake.SendTo(port_, gMakeAnnouncePacket(&zeroMac, L"Nobody", fake.TcpPort()));
  fake.Send(port_, GPacketCode::Ping);
  auto answer = fake.ReceiveCode(0x00, kWaitMs);
  ASSERT_TRUE(answer.has_value());  // the genuine ping, sent last, is answered
  EXPECT_FALSE(spoof.Receive(50).has_value());
  EXPECT_FALSE(stranger.Receive(50).has_value());
  EXPECT_EQ(manager_->ServerCount(), 1);
  EXPECT_EQ(LinkState(fake.Mac()), kLinkUp);
}

TEST_F(ServerLinkTest, AnAnnounceBeyondTheExchangeLimitIsRegisteredWhenTheSlotFrees) {
  FakeServer first(4);
  FakeServer second(5);
  Configure(3233, 1);
  StartManager();
  // The first server's exchange is held open: the limit of one is reached.
  first.SendTo(port_, gMakeAnnouncePacket(&first.Mac(), L"First", first.TcpPort()));
  const int held = first.Accept(kWaitMs);
  ASSERT_GE(held, 0);
  second.SendTo(port_, gMakeAnnouncePacket(&second.Mac(), L"Second", second.TcpPort()));
  // The second server is known but left down, and no connection reaches it. (Its announce
  // is taken in two steps: the server joins the list, then its registration is decided.)
  auto settled = [&] {
    const uint16_t state = LinkState(second.Mac());
    return manager_->ServerCount() >= 2 && state != 0xFFFF && state != kLinkAnnounced;
  };
  for (int i = 0; i < 100 && !settled(); ++i) {
    first.Send(port_, GPacketCode::Ping);  // a turn of the main loop per datagram
    first.Receive(20);
  }
  ASSERT_EQ(manager_->ServerCount(), 2);
  EXPECT_EQ(LinkState(second.Mac()), kLinkDown);
  EXPECT_EQ(second.Accept(100), -1);
  EXPECT_EQ(Running(), 1);  // the limit holds
  {
    SimpleLockGuard guard(manager_->ServerLock());
    ASSERT_EQ(manager_->Servers().SlotWaiters().size(), 1u);
    EXPECT_EQ(manager_->Servers().SlotWaiters().front(), second.Mac());
  }
  // The held exchange fails (no ACK, closed): the first server is down, the slot free, and
  // the second server is registered without announcing again.
  ::close(held);
  for (int i = 0; i < 200 && LinkState(first.Mac()) != kLinkDown; ++i) {
    first.Send(port_, GPacketCode::Ping);
    first.Receive(10);
  }
  EXPECT_EQ(LinkState(first.Mac()), kLinkDown);
  AnswerRegistration(second, L"Second");
  EXPECT_EQ(LinkState(second.Mac()), kLinkUp);
}

// A third machine announces made-up servers whose TCP port listens but never takes a
// connection. Their registrations hold every registration slot and queue for more, yet a
// registered server is sent a job at once (transfers have slots of their own), and once the
// made-up peers' short wait for a greeting is over the freed slots go to a real server that
// was restarted meanwhile (known: it goes first) and to a new server from a fourth machine
// (its address holds no slot), before the flood's next.
TEST_F(ServerLinkTest, MadeUpServersThatNeverAcceptHoldUpNeitherWorkNorRealRegistrations) {
  constexpr int kLimit = 4;
  FakeServer idle(21, "127.0.0.4");
  FakeServer newcomer(23, "127.0.0.5");
  FakeServer flood(24, "127.0.0.3");  // never accepts
  Configure(3233, kLimit);
  StartManager();
  Register(idle, L"Render Idle", false);
  tag_GMAC realMac{};
  {
    FakeServer real(22, "127.0.0.2");
    realMac = real.Mac();
    Register(real, L"Render Real", false);
    real.Send(port_, GPacketCode::ServerDown);  // the real server is restarted
  }
  ASSERT_TRUE(WaitForServers([&](TheServerCollection& all) {
    TheServerManager* r = all.FindServer(realMac);
    return r != nullptr && r->Link().LinkState() == kLinkDown;
  }));
  for (int i = 0; i < 2 * TheServerCollection::kUnregisteredPerAddress; ++i) {
    tag_GMAC mac{};
    mac.b[0] = 0x02;
    mac.b[1] = 0xCC;
    mac.b[5] = static_cast<uint8_t>(i + 1);
    flood.SendTo(port_, gMakeAnnouncePacket(&mac, L"made up", flood.TcpPort()));
  }
  // Every registration slot is held by the flood, and more of it waits.
  ASSERT_TRUE(WaitForServers([&](TheServerCollection& all) {
    return all.RunningExchanges(kTcpRegister) == kLimit && all.SlotWaiters().size() >= 2;
  }));

  // Work for the idle server: its job is sent at once, with the clock standing still.
  TheJobManager* job = QueueJob(2);
  ASSERT_NE(job, nullptr);
  std::string archive;
  EXPECT_FALSE(Transfer(idle, 0x02, "", &archive).empty());
  EXPECT_EQ(archive, "ARCHIVE-BYTES");

  // The real server is back (a new process) and a new server announces from a fourth
  // machine; both wait, as no slot is free.
  FakeServer real(22, "127.0.0.2");
  real.SendTo(port_, gMakeAnnouncePacket(&realMac, L"Render Real", real.TcpPort()));
  newcomer.SendTo(port_, gMakeAnnouncePacket(&newcomer.Mac(), L"Render New", newcomer.TcpPort()));
  ASSERT_TRUE(WaitForServers([&](TheServerCollection& all) {
    TheServerManager* r = all.FindServer(realMac);
    TheServerManager* n = all.FindServer(newcomer.Mac());
    return r != nullptr && n != nullptr && r->Link().RegistrationWaiting() && n->Link().RegistrationWaiting();
  }));
  EXPECT_EQ(real.Accept(0), -1);

  // The made-up peers never greeted: past the short wait their slots free, and the real
  // server and the newcomer are registered next, the clock moving no further. Each may be
  // sent the queued job, which still has a task for it, as soon as it is registered.
  Advance(ServerConnection::kAcceptWaitMs + 1);
  AnswerRegistration(real, L"Render Real");
  EXPECT_TRUE(Registered(realMac)) << LinkState(realMac);
  AnswerRegistration(newcomer, L"Render New");
  EXPECT_TRUE(Registered(newcomer.Mac())) << LinkState(newcomer.Mac());
}

// A render server's name comes from the network, in its announce and in the record it sends
// at registration. It is kept with each character that breaks lines or reorders the text
// around it shown as '?', so that lists, the gateway's nodes and the log show one plain line.
TEST_F(ServerLinkTest, AServersNameIsKeptWithoutControlOrReorderingCharacters) {
  FakeServer fake(25);
  Configure(3233, 4);
  StartManager();
  LevelLines info(LOG_INFO);
  manager_->Log()->AddCallBack(&info);
  const std::wstring given = L"srv\x1b[2J\r\u202Egpj.exe\u2028x";
  const std::wstring kept = L"srv?[2J??gpj.exe?x";
  auto name = [&] {
    SimpleLockGuard guard(manager_->ServerLock());
    TheServerManager* s = manager_->Servers().FindServer(fake.Mac());
    return s != nullptr ? std::wstring(s->Name()) : std::wstring();
  };
  fake.SendTo(port_, gMakeAnnouncePacket(&fake.Mac(), given.c_str(), fake.TcpPort()));
  // The registration opened to the announce shows the record made of it.
  ASSERT_TRUE(fake.Pending(kWaitMs));
  EXPECT_EQ(name(), kept);
  AnswerRegistration(fake, given.c_str());
  EXPECT_EQ(LinkState(fake.Mac()), kLinkUp);
  EXPECT_EQ(name(), kept);
  manager_->Log()->FlushForTests();
  manager_->Log()->RemoveCallBack(&info);
  EXPECT_TRUE(info.Has(L"Render server registered: " + kept + L" (127.0.0.1).")) << info.Text();
}

TEST_F(ServerLinkTest, ServerListsReadUnderTheServerLockWhileServersRegister) {
  Configure(3233, 4);
  StartManager();
  std::atomic<bool> done{false};
  std::atomic<int> reads{0};
  std::thread reader([&] {
    while (!done) {
      SimpleLockGuard guard(manager_->ServerLock());
      for (int i = 0; i < manager_->Servers().Count(); ++i) {
        TheServerManager* s = manager_->Servers()[i];
        if (std::wcslen(s->Name()) > 0 && s->ListState() <= 4u) ++reads;
      }
      for (TheServerManager* s : manager_->Servers().Order()) (void)s->HandleStr();
    }
  });
  FakeServer a(17);
  FakeServer b(18);
  FakeServer c(19);
  Register(a, L"Alpha", false);
  Register(b, L"Beta", false);
  Register(c, L"Gamma", false);
  done = true;
  reader.join();
  EXPECT_EQ(manager_->ServerCount(), 3);
  EXPECT_GT(reads.load(), 0);
}


// The main loop finds servers and reads their records under the queue lock alone. A
// registration rewrites the record (the server's document) on its worker: it must do so
// under the queue lock too. Here a stand-in for the main loop holds the queue lock while
// the registration reaches the point where the record is written, then reads every
// record as the main loop does. Without the queue lock on the worker's side the write and
// the read are unordered, which ThreadSanitizer reports every time; with it the worker
// waits for the reader, and the registration still ends.
TEST_F(ServerLinkTest, ARegistrationWritesTheRecordUnderTheQueueLockTheMainLoopReadsItUnder) {
  FakeServer fake(20);
  Configure(3233, 4);
  StartManager();
  const GPacket announce = gMakeAnnouncePacket(&fake.Mac(), L"Delta", fake.TcpPort());
  fake.SendTo(port_, announce);
  const int fd = fake.Accept(kWaitMs);
  ASSERT_GE(fd, 0);

  // Relaxed on purpose: the flag tells the reader that the record is written without
  // ordering the write before its reads (only a lock may do that).
  std::atomic<bool> written{false};
  std::promise<void> holding;
  std::atomic<int> found{0};
  std::thread reader([&] {
    QueueAccess guard(*manager_);
    holding.set_value();
    const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(1);
    while (!written.load(std::memory_order_relaxed) && std::chrono::steady_clock::now() < end) {
      std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
    tag_GMAC nobody{};
    nobody.b[0] = 0x02;
    nobody.b[7] = 0xEE;
    EXPECT_EQ(manager_->Servers().FindServer(nobody), nullptr);
    if (manager_->Servers().FindServer(fake.Mac()) != nullptr) ++found;
    float index = 0.0f;
    for (int i = 0; i < manager_->Servers().Count(); ++i) index += manager_->Servers()[i]->Server()->PerfIndex;
    EXPECT_GE(index, 0.0f);
  });
  holding.get_future().wait();

  ASSERT_TRUE(FsWriteByte(fd, 1));
  ExpectPacket(fd, 0x0D, true);
  ASSERT_TRUE(FsWriteByte(fd, 1));
  const std::string doc = ServerDocument(fake.Mac(), L"Delta", dir_.Path());
  ASSERT_TRUE(FsWriteSize(fd, static_cast<uint32_t>(doc.size())));
  uint8_t ack = 0;
  ASSERT_TRUE(FsReadExact(fd, &ack, 1, kWaitMs));
  ASSERT_TRUE(FsWrite(fd, doc.data(), doc.size()));
  ASSERT_TRUE(FsReadExact(fd, &ack, 1, kWaitMs));
  // The machine-information request follows the record's write; with the queue lock on
  // the worker's side it comes once the reader has let go (at its deadline, which a
  // loaded machine may stretch: the wait here is longer than the usual one).
  uint8_t request[256];
  const bool requested = FsReadExact(fd, request, sizeof request, 4 * kWaitMs);
  written.store(true, std::memory_order_relaxed);
  reader.join();
  ASSERT_TRUE(requested);
  EXPECT_EQ(FsLE32(request), kPacketCommandBase + 0x16);
  EXPECT_EQ(found.load(), 1);
  ASSERT_NO_FATAL_FAILURE(AnswerMachineInformation(fd));
  EXPECT_TRUE(WaitUpdate(4, Hex16(fake.Mac())));
  EXPECT_EQ(LinkState(fake.Mac()), kLinkUp);
}

}  // namespace
