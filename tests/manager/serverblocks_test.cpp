// The manager against a render-server stand-in on loopback, at work: the job transfer,
// task blocks and their answers, completions that cannot be stored, errors and refusals,
// resends, time-outs, a withdrawn server, held reports, the transfer limit's order and the
// stop of a deleted job. Time-outs pass on an injected clock.
#include <gtest/gtest.h>

#include "tests/manager/serverlinkfixture.h"

namespace {

using namespace serverlink_test;

TEST_F(ServerLinkTest, AJobIsSentAndItsBlocksAreRenderedAndAcknowledged) {
  FakeServer fake(6);
  Configure(3233, 4);
  StartManager();
  TheJobManager* job = QueueJob(2);
  ASSERT_NE(job, nullptr);
  const std::string handle = fc::WideToUtf8(job->HandleText());
  std::string jobFileBytes;
  {
    std::ifstream in(fc::WideToUtf8(job->JobFilePath()), std::ios::binary);
    std::stringstream all;
    all << in.rdbuf();
    jobFileBytes = all.str();
  }
  Register(fake, L"Worker", false);
  std::string archive;
  EXPECT_EQ(Transfer(fake, 0x02, "", &archive), jobFileBytes);
  EXPECT_EQ(archive, "ARCHIVE-BYTES");

  // '3': the application is up, the first block (one task) follows; '1' accepts it.
  fake.SendDigit(port_, '3');
  EXPECT_EQ(NextBlock(fake), std::vector<uint32_t>{1});
  fake.SendDigit(port_, '1');
  const uint32_t one[] = {1};
  fake.SendTo(port_, gMakeTaskBlockPacket(GPacketCode::TaskComplete, &fake.Mac(), 1, one));
  auto ack = fake.ReceiveCode(0x00, kWaitMs, port_);
  ASSERT_TRUE(ack.has_value());
  EXPECT_EQ((*ack)[16], '5');
  // Acknowledged means stored: the completion is in the job log (what a manager started
  // again recovers from) by the time the '5' arrives.
  EXPECT_NE(ReadJobLog(job->LogPath()).find(L" PRG TS:00000001 TM:"), std::wstring::npos);
  EXPECT_TRUE(WaitUpdate(22, handle + " ", true));

  // The next block; its report also names a task the server never held (ignored).
  EXPECT_EQ(NextBlock(fake), std::vector<uint32_t>{2});
  fake.SendDigit(port_, '1');
  const uint32_t two[] = {2, 1};
  fake.SendTo(port_, gMakeTaskBlockPacket(GPacketCode::TaskComplete, &fake.Mac(), 2, two));
  EXPECT_TRUE(WaitUpdate(11, handle));
  EXPECT_EQ(TaskState(job, 0), TASK_COMPLETE);
  EXPECT_EQ(TaskState(job, 1), TASK_COMPLETE);

  // No work left: the server unloads the job and becomes idle at its '4'.
  auto stop = fake.ReceiveCode(0x08, kWaitMs, port_);
  ASSERT_TRUE(stop.has_value());
  fake.SendDigit(port_, '4');
  EXPECT_TRUE(WaitUpdate(26, Hex16(fake.Mac())));
}

// A completion the manager could not store (a full disk: here the file-size limit cuts the
// job log's write off) is not acknowledged; nothing of it is left in the file. Once the
// disk takes it again, the lines kept in memory are stored whole and the server gets its
// answer.
TEST_F(ServerLinkTest, ACompletionThatCannotBeStoredIsAcknowledgedOnlyOnceStored) {
  FakeServer fake(12);
  Configure(3233, 4);
  StartManager();
  TheJobManager* job = RenderingFirstTask(fake, L"Worker", 3);
  ASSERT_NE(job, nullptr);
  const std::string log = fc::WideToUtf8(job->LogPath());
  struct stat before {};
  {
    QueueAccess guard(*manager_);
    ASSERT_TRUE(job->FlushJobLog());
    ASSERT_EQ(::stat(log.c_str(), &before), 0);
  }
  auto withheld = [&] {
    QueueAccess guard(*manager_);
    return manager_->WithheldAnswers();
  };
  {
    FileSizeLimit full(static_cast<uint64_t>(before.st_size) + 31);  // a line cut off after 15 characters
    const uint32_t one[] = {1};
    fake.SendTo(port_, gMakeTaskBlockPacket(GPacketCode::TaskComplete, &fake.Mac(), 1, one));
    const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    while (withheld() == 0 && std::chrono::steady_clock::now() < until) {
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    ASSERT_EQ(withheld(), 1u);
    // The answer would have gone out before it was held back: none is on its way.
    EXPECT_FALSE(fake.ReceiveCode(0x00, 0).has_value());
    struct stat now {};
    ASSERT_EQ(::stat(log.c_str(), &now), 0);
    EXPECT_EQ(now.st_size, before.st_size);
    // Tried again when due, still without room: still no answer.
    Advance(2001);
    EXPECT_FALSE(fake.ReceiveCode(0x00, 200).has_value());
    EXPECT_EQ(withheld(), 1u);
  }
  Advance(2001);
  auto ack = fake.ReceiveCode(0x00, kWaitMs, port_);
  ASSERT_TRUE(ack.has_value());
  EXPECT_EQ((*ack)[16], '5');
  EXPECT_EQ(withheld(), 0u);
  // The kept line follows the lines before it whole, on a line of its own.
  const std::wstring text = ReadJobLog(job->LogPath());
  const size_t at = text.find(L" PRG TS:00000001 TM:");
  ASSERT_NE(at, std::wstring::npos) << fc::WideToUtf8(text);
  ASSERT_GE(at, 21u);
  EXPECT_EQ(text.substr(at - 21, 2), L"\r\n");
  EXPECT_EQ(at - 21 + 2, static_cast<size_t>(before.st_size - 2) / 2);
}

// While a completion cannot be stored, nothing of it shows and its server waits with it:
// the task stays the server's (not done for clients), the server gets no new block and no
// stop however long it waits, its repeats of the report are not answered, and going down
// it does not give the task back to be handed out again. A manager that stops then
// (nothing more is stored, as when it is killed) and starts again with room on the disk
// takes the report the server sends again at its registration: the task is done and the
// next block holds the next task, so nothing is rendered twice.
TEST_F(ServerLinkTest, AnUnstoredCompletionIsNotShownNorFollowedByWorkAndIsTakenAgainAfterARestart) {
  FakeServer fake(18);
  Configure(3233, 4);
  StartManager();
  TheJobManager* job = RenderingFirstTask(fake, L"Keeper", 3);
  ASSERT_NE(job, nullptr);
  const uint32_t handle = job->Handle();
  struct stat before {};
  {
    QueueAccess guard(*manager_);
    ASSERT_TRUE(job->FlushJobLog());
    ASSERT_EQ(::stat(fc::WideToUtf8(job->LogPath()).c_str(), &before), 0);
  }
  // Nothing but pings (answered) comes from the manager for ms.
  auto quiet = [&](int ms) {
    const auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
    while (std::chrono::steady_clock::now() < until) {
      auto p = fake.Receive(20);
      if (!p) continue;
      if (p->size() != 256 || FsLE32(p->data()) - kPacketCommandBase != 0x03) return false;
      fake.SendDigit(port_, '0');
    }
    return true;
  };
  const uint32_t one[] = {1};
  const GPacket report = gMakeTaskBlockPacket(GPacketCode::TaskComplete, &fake.Mac(), 1, one);
  {
    FileSizeLimit full(static_cast<uint64_t>(before.st_size) + 31);
    fake.SendTo(port_, report);
    const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    for (;;) {
      {
        QueueAccess guard(*manager_);
        if (manager_->WithheldAnswers() != 0 || std::chrono::steady_clock::now() > until) break;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    EXPECT_TRUE(quiet(300));
    EXPECT_EQ(TaskState(job, 0), TASK_ASSIGNED);
    for (int wait = 0; wait < 3; ++wait) {
      Advance(2001);  // the retry of the store, the busy time-out of a rendering server
      fake.SendTo(port_, report);
      EXPECT_TRUE(quiet(300)) << wait;
    }
    EXPECT_EQ(TaskState(job, 0), TASK_ASSIGNED);
    EXPECT_EQ(TaskState(job, 1), TASK_WAITING);
    // The server going down does not put the task back to be handed out again.
    fake.Send(port_, GPacketCode::ServerDown);
    EXPECT_TRUE(WaitUpdate(24, Hex16(fake.Mac())));
    auto taken = fake.ReceiveCode(0x00, kWaitMs, port_);
    ASSERT_TRUE(taken.has_value());
    EXPECT_EQ((*taken)[16], '6');
    EXPECT_EQ(TaskState(job, 0), TASK_ASSIGNED);
    manager_->CloseManager(true);
    run_.wait();
    manager_.reset();
  }
  StartManager();
  AnswerRegistration(fake, L"Keeper");
  for (const GPacket& p : gMakeDeferredCompletePackets(&fake.Mac(), handle, one, 1)) fake.SendTo(port_, p);
  auto ack = fake.ReceiveCode(0x00, kWaitMs, port_);
  ASSERT_TRUE(ack.has_value());
  EXPECT_EQ((*ack)[16], '5');
  {
    QueueAccess guard(*manager_);
    job = manager_->Jobs().FindJob(handle);
    ASSERT_NE(job, nullptr);
  }
  EXPECT_EQ(TaskState(job, 0), TASK_COMPLETE);
  EXPECT_EQ(NextBlock(fake), std::vector<uint32_t>{2});
}

// The answer to a job's last block is the moment its completion counts as done: a manager
// killed right after it (here: the job's folder as the disk holds it then, loaded as a
// manager starting again loads it) has the job complete with its start and end times and
// the server that worked on it, which until then were in memory only.
TEST_F(ServerLinkTest, AJobsLastAnswerFindsItsTimesAndServersOnDisk) {
  FakeServer fake(13);
  Configure(3233, 4);
  StartManager();
  TheJobManager* job = QueueJob(1);
  ASSERT_NE(job, nullptr);
  const std::string folder = fc::WideToUtf8(job->JobFilePath()).substr(0, fc::WideToUtf8(job->JobFilePath()).rfind('/'));
  Register(fake, L"Worker", false);
  std::string archive;
  Transfer(fake, 0x02, "", &archive);
  fake.SendDigit(port_, '3');
  EXPECT_EQ(NextBlock(fake), std::vector<uint32_t>{1});
  fake.SendDigit(port_, '1');
  clock_.AdvanceMs(1500);
  const uint32_t one[] = {1};
  fake.SendTo(port_, gMakeTaskBlockPacket(GPacketCode::TaskComplete, &fake.Mac(), 1, one));
  auto ack = fake.ReceiveCode(0x00, kWaitMs, port_);
  ASSERT_TRUE(ack.has_value());
  EXPECT_EQ((*ack)[16], '5');
  TempDir after;
  const std::string name = folder.substr(folder.rfind('/') + 1);
  std::filesystem::create_directories(after.Path() + "/Jobs");
  std::filesystem::copy(folder, after.Path() + "/Jobs/" + name);

  FakeHost restarted(after);
  TheJobManager* loaded = restarted.jobs.LoadJob(fc::Utf8ToWide(after.Path() + "/Jobs/" + name + "/" + name.substr(9) + ".xml").c_str());
  ASSERT_NE(loaded, nullptr);
  EXPECT_NE(loaded->Record()->Flags & JOB_COMPLETE, 0u);
  EXPECT_EQ(loaded->Record()->TasksCompleted, 1);
  EXPECT_NE(loaded->Record()->Started.year, 0);
  EXPECT_NE(loaded->Record()->Ended.year, 0);
  ASSERT_NE(loaded->ServerList(), nullptr);
  ASSERT_EQ(loaded->ServerList()->Count(), 1);
  EXPECT_EQ(std::memcmp((*loaded->ServerList())[0].SrvHandle.b, fake.Mac().b, 8), 0);
  EXPECT_EQ((*loaded->ServerList())[0].SrvTaskTotal, 1);
  delete loaded;
}

// The server's record ('get server') names the job of every block the server works on;
// a server that registers again has lost its work (its tasks went back) and names none.
TEST_F(ServerLinkTest, AWorkingServerNamesItsJob) {
  FakeServer fake(6);
  Configure(3233, 4);
  StartManager();
  TheJobManager* job = QueueJob(2);
  ASSERT_NE(job, nullptr);
  Register(fake, L"Worker", false);
  std::string archive;
  EXPECT_FALSE(Transfer(fake, 0x02, "", &archive).empty());
  fake.SendDigit(port_, '3');
  EXPECT_EQ(NextBlock(fake), std::vector<uint32_t>{1});
  fake.SendDigit(port_, '1');
  auto currentJob = [&] {
    QueueAccess queue(*manager_);
    SimpleLockGuard guard(manager_->ServerLock());
    TheServerManager* s = manager_->Servers().FindServer(fake.Mac());
    return s != nullptr ? s->Server()->CurrentJob : 0u;
  };
  EXPECT_EQ(currentJob(), job->Handle());
  // (What a registration anew shows is not checked here: the main loop may hand the job's
  // next block to the idle server at once, so the record names the job again.)
}

TEST_F(ServerLinkTest, ATaskErrorIsLoggedOnOneLineAndTheServerRests) {
  FakeServer fake(7);
  Configure(3233, 4);
  StartManager();
  TheJobManager* job = RenderingFirstTask(fake, L"Crasher", 1);
  ASSERT_NE(job, nullptr);
  // A text with line breaks must not become lines of their own in the job log.
  fake.SendTo(port_, gMakeTaskErrorPacket(&fake.Mac(), L"bad frame\nINF STA BEGIN\r\nEND"));
  auto ack = fake.ReceiveCode(0x00, kWaitMs, port_);
  ASSERT_TRUE(ack.has_value());
  EXPECT_EQ((*ack)[16], '6');
  EXPECT_TRUE(WaitUpdate(27, Hex16(fake.Mac())));
  {
    QueueAccess guard(*manager_);
    EXPECT_EQ((*job->Tasks())[0].State, TASK_WAITING);
    EXPECT_EQ((*job->Tasks())[0].Elapsed, 1u);  // one failure counted
    TheServerManager* s = manager_->Servers().FindServer(fake.Mac());
    ASSERT_NE(s, nullptr);
    ASSERT_NE(s->LastError(job->Handle()), nullptr);
    EXPECT_STREQ(s->LastError(job->Handle()), L"bad frame INF STA BEGIN  END");
    EXPECT_EQ(s->ListState(), 3u);  // resting
  }
  // A second server fails on the task too: with a limit of two the task is excluded.
  FakeServer other(10);
  Register(other, L"Second", false);
  std::string archive;
  Transfer(other, 0x02, "", &archive);
  other.SendDigit(port_, '3');
  EXPECT_EQ(NextBlock(other), std::vector<uint32_t>{1});
  other.SendTo(port_, gMakeTaskErrorPacket(&other.Mac(), L"again"));
  ASSERT_TRUE(other.ReceiveCode(0x00, kWaitMs, port_).has_value());
  EXPECT_TRUE(WaitUpdate(27, Hex16(other.Mac())));
  EXPECT_EQ(TaskState(job, 0), TASK_EXCLUDED);
  manager_->CloseManager(true);
  run_.wait();
  std::string log;
  {
    std::ifstream in(fc::WideToUtf8(job->LogPath()), std::ios::binary);
    std::stringstream all;
    all << in.rdbuf();
    log = all.str();
  }
  std::wstring text;
  for (size_t i = 2; i + 1 < log.size(); i += 2) text += static_cast<wchar_t>(static_cast<uint8_t>(log[i]) | (log[i + 1] << 8));
  EXPECT_NE(text.find(L"TS:00000001 SR:Crasher ER:bad frame INF STA BEGIN  END"), std::wstring::npos);
  EXPECT_EQ(text.find(L"\nINF STA BEGIN"), std::wstring::npos);
}

TEST_F(ServerLinkTest, ARefusedJobStoresTheServersReasonAndRests) {
  FakeServer fake(8);
  Configure(3233, 4);
  StartManager();
  TheJobManager* job = QueueJob(1);
  ASSERT_NE(job, nullptr);
  const std::string handle = fc::WideToUtf8(job->HandleText());
  Register(fake, L"Full Disk", false);
  Transfer(fake, 0x01 | 0x04, "");
  EXPECT_TRUE(WaitUpdate(13, handle + " " + Hex16(fake.Mac())));
  QueueAccess guard(*manager_);
  TheServerManager* s = manager_->Servers().FindServer(fake.Mac());
  ASSERT_NE(s, nullptr);
  ASSERT_NE(s->LastError(job->Handle()), nullptr);
  EXPECT_EQ(std::wstring(s->LastError(job->Handle())), FormatRes(1156, {}));
  EXPECT_EQ(s->ListState(), 3u);
  EXPECT_EQ((*job->Tasks())[0].State, TASK_WAITING);
}

TEST_F(ServerLinkTest, AnUnacknowledgedBlockIsSentFourTimesThenRecorded) {
  FakeServer fake(9);
  Configure(3233, 4);
  StartManager();
  TheJobManager* job = ReadyForJob(fake, L"Deaf", 1);
  ASSERT_NE(job, nullptr);
  int blocks = NextBlock(fake).size() == 1 ? 1 : 0;
  for (int i = 0; i < 3; ++i) {
    Advance(201);
    if (NextBlock(fake).size() == 1) ++blocks;
    fake.SendDigit(port_, '0');  // keeps the link alive, not the block
  }
  EXPECT_EQ(blocks, 4);
  Advance(201);
  EXPECT_TRUE(WaitUpdate(27, Hex16(fake.Mac())));
  QueueAccess guard(*manager_);
  TheServerManager* s = manager_->Servers().FindServer(fake.Mac());
  ASSERT_NE(s, nullptr);
  ASSERT_NE(s->LastError(job->Handle()), nullptr);
  EXPECT_EQ(std::wstring(s->LastError(job->Handle())), FormatRes(1174, {}));
  EXPECT_EQ((*job->Tasks())[0].State, TASK_WAITING);
}

TEST_F(ServerLinkTest, AnApplicationThatNeverComesUpIsStoppedAndTheServerRests) {
  FakeServer fake(11);
  Configure(3233, 4, 30000);
  StartManager();
  TheJobManager* job = QueueJob(1);
  ASSERT_NE(job, nullptr);
  uint32_t upTimeout = 0;
  {
    QueueAccess guard(*manager_);
    upTimeout = job->AppUpTimeout();
  }
  Register(fake, L"Slow Starter", false);
  std::string archive;
  Transfer(fake, 0x02, "", &archive);
  // The main loop applies the transfer's result at one of its turns.
  TurnUntil(fake, [&] { return WorkState(fake.Mac()) == 2; });
  ASSERT_EQ(WorkState(fake.Mac()), 2);  // waiting for the application
  Advance(upTimeout + 1);
  ASSERT_TRUE(fake.ReceiveCode(0x08, kWaitMs, port_).has_value());
  EXPECT_TRUE(WaitUpdate(27, Hex16(fake.Mac())));
  {
    QueueAccess guard(*manager_);
    TheServerManager* s = manager_->Servers().FindServer(fake.Mac());
    ASSERT_NE(s, nullptr);
    ASSERT_NE(s->LastError(job->Handle()), nullptr);
    EXPECT_EQ(std::wstring(s->LastError(job->Handle())), FormatRes(1173, {static_cast<int>(upTimeout / 60000)}));
    EXPECT_EQ(s->ListState(), 3u);
    EXPECT_EQ((*job->Tasks())[0].State, TASK_WAITING);
  }
  // After the cool-off the server is idle again (the long silence costs a ping first).
  Advance(30001);
  ASSERT_TRUE(fake.ReceiveCode(0x03, kWaitMs).has_value());
  fake.SendDigit(port_, '0');
  EXPECT_TRUE(WaitUpdate(26, Hex16(fake.Mac())));
}

TEST_F(ServerLinkTest, AServerThatDropsItsJobIsWithdrawn) {
  FakeServer fake(12);
  Configure(3233, 4);
  StartManager();
  TheJobManager* job = RenderingFirstTask(fake, L"Quitter", 1);
  ASSERT_NE(job, nullptr);
  const std::string handle = fc::WideToUtf8(job->HandleText());
  fake.SendDigit(port_, '7');
  ASSERT_TRUE(fake.ReceiveCode(0x08, kWaitMs, port_).has_value());
  EXPECT_TRUE(WaitUpdate(16, handle));
  fake.SendDigit(port_, '4');
  EXPECT_TRUE(WaitUpdate(26, Hex16(fake.Mac())));
  QueueAccess guard(*manager_);
  TheServerManager* s = manager_->Servers().FindServer(fake.Mac());
  ASSERT_NE(s, nullptr);
  EXPECT_TRUE(s->Withdrawn());
  EXPECT_EQ(s->ListState(), 4u);  // idle but not available
  EXPECT_EQ((*job->Tasks())[0].State, TASK_WAITING);
}

TEST_F(ServerLinkTest, AHeldReportCountsOnlyHeldTasksAndAServerGoingDownLetsGo) {
  FakeServer fake(13);
  Configure(3233, 4);
  StartManager();
  TheJobManager* job = RenderingFirstTask(fake, L"Leaving", 2);
  ASSERT_NE(job, nullptr);
  // The held report also names task 2, which this server never held.
  const uint32_t ids[] = {1, 2};
  for (const GPacket& p : gMakeDeferredCompletePackets(&fake.Mac(), job->Handle(), ids, 2)) fake.SendTo(port_, p);
  auto ack = fake.ReceiveCode(0x00, kWaitMs, port_);
  ASSERT_TRUE(ack.has_value());
  EXPECT_EQ((*ack)[16], '5');
  EXPECT_NE(ReadJobLog(job->LogPath()).find(L" PRG TS:00000001 TM:"), std::wstring::npos);
  EXPECT_EQ(NextBlock(fake), std::vector<uint32_t>{2});
  EXPECT_EQ(TaskState(job, 0), TASK_COMPLETE);
  EXPECT_EQ(TaskState(job, 1), TASK_ASSIGNED);
  // The server shuts down: the task goes back and the server is down.
  fake.Send(port_, GPacketCode::ServerDown);
  EXPECT_TRUE(WaitUpdate(24, Hex16(fake.Mac())));
  EXPECT_EQ(LinkState(fake.Mac()), kLinkDown);
  EXPECT_EQ(TaskState(job, 1), TASK_WAITING);
}

TEST_F(ServerLinkTest, ServersBeyondTheTransferLimitGetTheFreedSlotsInTheOrderTheyAsked) {
  FakeServer a(14);
  FakeServer b(15);
  FakeServer c(17);
  std::vector<FakeServer*> fakes = {&a, &b, &c};
  Configure(3233, 1);
  StartManager();
  Register(a, L"First", false);
  Register(b, L"Second", false);
  Register(c, L"Third", false);
  // Each ping of a stand-in gives the main loop a turn (and answers keep the link up).
  auto turn = [&](FakeServer& f) {
    f.Send(port_, GPacketCode::Ping);
    f.ReceiveCode(0x00, 50, port_);
  };
  for (int i = 0; i < 100 && Running() > 0; ++i) turn(c);  // the registrations' workers end
  TheJobManager* job = QueueJob(300);
  ASSERT_NE(job, nullptr);
  // One server's transfer is held open; the other two find no free slot and back off.
  auto acceptAny = [&](FakeServer*& who) {
    for (int i = 0; i < 100; ++i) {
      for (FakeServer* f : fakes) {
        const int fd = f->Accept(10);
        if (fd >= 0) {
          who = f;
          return fd;
        }
      }
    }
    return -1;
  };
  FakeServer* holder = nullptr;
  int held = acceptAny(holder);
  ASSERT_GE(held, 0);
  std::vector<FakeServer*> waiters;
  for (FakeServer* f : fakes) {
    if (f != holder) waiters.push_back(f);
  }
  for (int i = 0; i < 100 && (WorkState(waiters[0]->Mac()) != 6 || WorkState(waiters[1]->Mac()) != 6); ++i) {
    turn(*waiters[0]);
  }
  ASSERT_EQ(WorkState(waiters[0]->Mac()), 6);
  ASSERT_EQ(WorkState(waiters[1]->Mac()), 6);
  tag_GMAC first{};
  {
    QueueAccess guard(*manager_);
    ASSERT_EQ(manager_->Servers().SlotWaiters().size(), 2u);
    first = manager_->Servers().SlotWaiters().front();
  }
  FakeServer* next = waiters[0]->Mac() == first ? waiters[0] : waiters[1];
  FakeServer* last = next == waiters[0] ? waiters[1] : waiters[0];

  // The held transfer fails: the first waiter gets the slot at once, long before its
  // back-off (at least 5 s, on a clock that does not move here) would have ended; the
  // other keeps waiting for the slot after it.
  ::close(held);
  int fd = -1;
  for (int i = 0; i < 100 && fd < 0; ++i) {
    turn(*next);
    fd = next->Accept(10);
  }
  ASSERT_GE(fd, 0);
  EXPECT_EQ(last->Accept(50), -1);
  ::close(fd);
  fd = -1;
  for (int i = 0; i < 100 && fd < 0; ++i) {
    turn(*last);
    fd = last->Accept(10);
  }
  ASSERT_GE(fd, 0);
  ::close(fd);
}

TEST_F(ServerLinkTest, ADeletedJobIsStoppedOnItsServerAndTheStopIsNotRepeatedForever) {
  FakeServer fake(16);
  Configure(3233, 4);
  StartManager();
  TheJobManager* job = QueueJob(1);
  ASSERT_NE(job, nullptr);
  const uint32_t handle = job->Handle();
  Register(fake, L"Mute", false);
  std::string archive;
  Transfer(fake, 0x02, "", &archive);
  TurnUntil(fake, [&] { return WorkState(fake.Mac()) == 2; });
  ASSERT_EQ(WorkState(fake.Mac()), 2);
  {
    QueueAccess guard(*manager_);
    manager_->Jobs().RemoveJob(handle);
  }
  // The stop is sent at once and three more times; then the server is idle for good.
  int stops = 0;
  for (int i = 0; i < 7; ++i) {
    if (fake.ReceiveCode(0x08, 300, port_)) ++stops;
    fake.SendDigit(port_, '0');  // the link stays up
    Advance(30001);              // past the stop time-out (the job type's default)
  }
  EXPECT_EQ(stops, 4);
  EXPECT_EQ(WorkState(fake.Mac()), 0);
}

}  // namespace
