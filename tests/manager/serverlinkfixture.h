// The fixture of the server-link tests: the manager on a temporary root with an injected
// clock, render-server stand-ins (FakeServer) on loopback, and the steps of registration and
// job transfer that the tests share. Included by one test file per program.
#pragma once

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <atomic>
#include <chrono>
#include <filesystem>
#include <functional>
#include <fstream>
#include <future>
#include <memory>
#include <sstream>
#include <string>
#include <thread>
#include "datamodel/servers/server.h"
#include "foundation/core/textcodec.h"
#include "foundation/system/files.h"
#include "foundation/system/syspath.h"
#include "manager/serverlink.h"
#include "manager/themanager.h"
#include "platform/clock/clock.h"
#include "tests/foundation/logs/file_size_limit.h"
#include "tests/manager/fakeserver.h"
#include "transport/packetdata.h"
#include "tests/manager/jobfixture.h"
#include "tests/manager/logcapture.h"
#include "tests/manager/managerroot.h"
#include "tests/manager/udpprobe.h"
#include "tests/testports.h"

namespace serverlink_test {

// How long a packet, connection or answer the manager must send may take to come: far past
// the slowest turn of a loaded machine (a sanitizer build on two busy cores took over three
// seconds to contact a server that announced itself); only a manager that never sends it
// runs into it.
constexpr int kWaitMs = 30000;
// For an answer that a flood of work before it may hold up: long enough for a loaded machine.
constexpr int kSettleMs = 30000;


inline std::string Hex16(const tag_GMAC& mac) {
  char text[17];
  for (int i = 0; i < 8; ++i) std::snprintf(text + 2 * i, 3, "%02X", mac.b[i]);
  return text;
}

// The server document a stand-in sends: its name and the job type it runs, and the time its
// process started when given.
inline std::string ServerDocument(const tag_GMAC& mac, const wchar_t* name, const std::string& folder,
                                  const tag_GTIME* started = nullptr) {
  nrCServer s(nullptr);
  s.SetHandle(mac);
  if (started != nullptr) s.Server()->NetStatus.BootTime = *started;
  wcsncpy(s.Server()->SysInfo.ComputerName, name, 255);
  s.Server()->PerfIndex = 9.5f;  // the manager keeps its own index
  FARMCORE_DESCRIPTOR d;
  d.SetName(L"CmdJob");
  d.Version = -1;
  s.AddPlugin(d);
  const std::string file = folder + "/doc.xml";
  EXPECT_TRUE(s.Save());
  EXPECT_TRUE(s.OpenWrite(fc::Utf8ToWide(file).c_str()));
  EXPECT_TRUE(s.Write());
  EXPECT_TRUE(s.Close());
  std::ifstream in(file, std::ios::binary);
  std::stringstream all;
  all << in.rdbuf();
  return all.str();
}

// The queue lock for a test's look at the queue. The main loop's pass only tries that
// lock, so on release the loop is woken for the pass it may have skipped meanwhile.
class QueueAccess {
 public:
  explicit QueueAccess(TheNetworkManager& m) : m_(m) { m_.QueueLock().Lock(); }
  ~QueueAccess() {
    m_.QueueLock().Unlock();
    m_.WakeEvent().set();
  }
  QueueAccess(const QueueAccess&) = delete;
  QueueAccess& operator=(const QueueAccess&) = delete;

 private:
  TheNetworkManager& m_;
};

class ServerLinkTest : public ::testing::Test {
 protected:
  void SetUp() override {
    LoadResourceStrings();
    // Not a port of the ephemeral range: released and bound again by the manager a moment
    // later, such a port can be taken meanwhile by any socket of a test running beside this one.
    port_ = testports::FreePort();
    ASSERT_NE(port_, 0);
  }
  void TearDown() override {
    if (manager_) {
      manager_->CloseManager(true);
      if (run_.valid()) run_.wait();
      manager_.reset();
    }
    ClearManagerRoot();
  }

  void Configure(int serverPort, int maxAssignments, int coolOff = 30000) {
    ManagerRootSettings root(port_);
    root.serverPort = serverPort;
    root.maxBlockSize = 1000;
    root.timerCfg = "<AckTimeout>1000</AckTimeout><AckRetries>6</AckRetries><FastTimeout>200</FastTimeout>";
    root.managerSettings = "<MaxConcurrentAssignments>" + std::to_string(maxAssignments) +
                           "</MaxConcurrentAssignments><ServerCoolOffTime>" + std::to_string(coolOff) +
                           "</ServerCoolOffTime><TaskErrorLimit>2</TaskErrorLimit><UseTaskErrorLimit>1</UseTaskErrorLimit>";
    UseManagerRoot(dir_.Path(), root);
  }

  void StartManager() {
    manager_ = std::make_unique<TheNetworkManager>();
    // A failed Init says why in the manager's log: its errors go into the failure message.
    const bool initialised = manager_->Init(dir_.WPath().c_str(), nullptr, &initErrors_);
    if (!initialised && manager_->Log() != nullptr) manager_->Log()->Flush();
    ASSERT_TRUE(initialised) << initErrors_.Text();
    tagClients entry;
    entry.Address = GInetAddress(L"127.0.0.1", client_.Port());
    entry.Info.Version = 300;
    entry.Info.UdpPort = client_.Port();
    manager_->Clients().AddClient(entry);
    manager_->SetStartDelay(0);
    TheNetworkManager* m = manager_.get();
    run_ = std::async(std::launch::async, [m] { return m->StartManager(); });
  }

  void StopManager() {
    manager_->CloseManager(true);
    run_.wait();
    manager_.reset();
  }

  // The manager root as the disk holds it now, copied into `disk`: what a start after a kill
  // at this moment finds. Called with the queue lock held where the manager must not write
  // meanwhile.
  void CopyRoot(const TempDir& disk) {
    std::filesystem::copy(dir_.Path(), disk.Path(), std::filesystem::copy_options::recursive);
  }

  // Stops the manager and starts a new one on the root as `disk` holds it (see CopyRoot).
  void StartAgainFrom(const TempDir& disk) {
    StopManager();
    std::filesystem::remove_all(dir_.Path());
    std::filesystem::copy(disk.Path(), dir_.Path(), std::filesystem::copy_options::recursive);
    StartManager();
  }

  // Moves the clock and lets the main loop take a turn.
  void Advance(uint64_t ms) {
    clock_.AdvanceMs(ms);
    manager_->WakeEvent().set();
  }

  // Waits for an update of the type with the text (or beginning with it), skipping others.
  bool WaitUpdate(uint8_t type, const std::string& text, bool prefix = false) {
    for (int i = 0; i < 200; ++i) {
      auto p = client_.Receive(kWaitMs);
      if (!p) return false;
      const std::vector<uint8_t>& b = *p;
      if (b.size() < 84 || ReadLE32(b, 0) != 0x47757311u || b[19] != type) continue;
      const std::string got(reinterpret_cast<const char*>(b.data() + 20));
      if (prefix ? got.rfind(text, 0) == 0 : got == text) return true;
    }
    return false;
  }

  // A queued job of the stand-in's job type with its archive; returns its controller. With
  // flags 0 the job has no server of its own: the manager hands out nothing of it itself.
  TheJobManager* QueueJob(int tasks, uint32_t flags = JOB_ALLSERVERS) {
    TheJobManager* job = nullptr;
    {
      QueueAccess guard(*manager_);
      JobDesc desc;
      desc.tasks = tasks;
      desc.flags = flags;
      std::unique_ptr<nrCJob2010> doc = MakeJobDocument(desc);
      job = manager_->Jobs().CreateJob(*doc);
      EXPECT_NE(job, nullptr);
      if (job == nullptr) return nullptr;
      std::ofstream(fc::WideToUtf8(job->ArchivePath()), std::ios::binary) << "ARCHIVE-BYTES";
      EXPECT_TRUE(manager_->AddJob(job, true));
    }
    return job;
  }

  // The stand-in's side of a job transfer: the job file arrives, the answer goes back,
  // and with bit 1 the archive follows. Returns the job file's bytes.
  std::string Transfer(FakeServer& fake, uint32_t flags, const std::string& reason, std::string* archive = nullptr) {
    const int fd = fake.Accept(kWaitMs);
    EXPECT_GE(fd, 0);
    if (fd < 0) return std::string();
    EXPECT_TRUE(FsWriteByte(fd, 1));
    ExpectPacket(fd, 0x0C, false);
    EXPECT_TRUE(FsWriteByte(fd, 1));
    auto receiveFile = [&](std::string& out) {
      uint8_t size[4];
      EXPECT_TRUE(FsReadExact(fd, size, 4, kWaitMs));
      out.resize(FsLE32(size));
      EXPECT_TRUE(FsWriteByte(fd, 1));
      EXPECT_TRUE(FsReadExact(fd, out.data(), out.size(), kWaitMs));
      EXPECT_TRUE(FsWriteByte(fd, 1));
    };
    std::string job;
    receiveFile(job);
    uint8_t answer[264] = {};
    answer[0] = static_cast<uint8_t>(flags);
    std::memcpy(answer + 8, reason.data(), std::min<size_t>(reason.size(), 255));
    EXPECT_TRUE(FsWrite(fd, answer, sizeof answer));
    if (archive != nullptr) receiveFile(*archive);
    ::close(fd);
    return job;
  }

  // A queued job of `tasks` tasks, sent to the stand-in registered under that name, which
  // is ready for it and has taken its first block (task 1); null when the job was not made.
  // A queued job of `tasks` tasks, sent to the stand-in registered under that name, which
  // has said that it is ready for it; null when the job was not made.
  TheJobManager* ReadyForJob(FakeServer& fake, const wchar_t* name, int tasks) {
    TheJobManager* job = QueueJob(tasks);
    if (job == nullptr) return nullptr;
    Register(fake, name, false);
    std::string archive;
    Transfer(fake, 0x02, "", &archive);
    fake.SendDigit(port_, '3');
    return job;
  }

  TheJobManager* RenderingFirstTask(FakeServer& fake, const wchar_t* name, int tasks) {
    TheJobManager* job = ReadyForJob(fake, name, tasks);
    if (job == nullptr) return nullptr;
    EXPECT_EQ(NextBlock(fake), std::vector<uint32_t>{1});
    fake.SendDigit(port_, '1');
    return job;
  }

  // The stand-in renders task 1 of a new job of `tasks` tasks when its manager goes and a
  // new one starts; the new manager's contact is taken and held (the server is not
  // registered yet). Returns the contact (-1 when it did not come) and the job's handle.
  int CarryingOverARestart(FakeServer& fake, const wchar_t* name, int tasks, uint32_t& handle) {
    TheJobManager* job = RenderingFirstTask(fake, name, tasks);
    EXPECT_NE(job, nullptr);
    if (job == nullptr) return -1;
    handle = job->Handle();
    StopManager();
    StartManager();
    const int fd = fake.Accept(kWaitMs);
    EXPECT_GE(fd, 0);
    return fd;
  }

  // The next task block the manager sends: its ids.
  std::vector<uint32_t> NextBlock(FakeServer& fake) {
    std::vector<uint32_t> ids;
    auto p = fake.ReceiveCode(0x07, kWaitMs, port_);
    EXPECT_TRUE(p.has_value());
    if (!p) return ids;
    const uint32_t count = FsLE32(p->data() + 16);
    for (uint32_t i = 0; i < count && i < 59; ++i) ids.push_back(FsLE32(p->data() + 20 + 4 * i));
    return ids;
  }

  // The stand-in reports the tasks done in the held form (naming the job): the manager's
  // answer, or 0 when none came.
  char AnswerToHeldReport(FakeServer& fake, uint32_t handle, const uint32_t* ids, uint32_t count) {
    for (const GPacket& p : gMakeDeferredCompletePackets(&fake.Mac(), handle, ids, count)) fake.SendTo(port_, p);
    auto answer = fake.ReceiveCode(0x00, kWaitMs, port_);
    return answer.has_value() ? static_cast<char>((*answer)[16]) : 0;
  }

  // The queued job of that handle (null when the queue does not hold it), as the manager
  // running now has it.
  TheJobManager* QueuedJob(uint32_t handle) {
    QueueAccess guard(*manager_);
    return manager_->Jobs().FindJob(handle);
  }

  int32_t TaskState(TheJobManager* job, int index) {
    QueueAccess guard(*manager_);
    return (*job->Tasks())[index].State;
  }

  // Reads one manager packet from the connection and checks its code and sender.
  void ExpectPacket(int fd, uint32_t code, bool withMac) {
    uint8_t b[256];
    ASSERT_TRUE(FsReadExact(fd, b, 256, kWaitMs));
    EXPECT_EQ(FsLE32(b), kPacketCommandBase + code);
    std::vector<uint8_t> v(b, b + 256);
    EXPECT_EQ(FsLE32(b + 4), PacketChecksum(v));
    const uint8_t managerMac[8] = {0x02, 0xAB, 0, 0, 0, 0x01, 0, 0};
    const uint8_t zero[8] = {};
    EXPECT_EQ(std::memcmp(b + 8, withMac ? managerMac : zero, 8), 0);
  }

  // The stand-in announces (port 0 or its own) and answers the whole registration.
  void Register(FakeServer& fake, const wchar_t* name, bool portZero) {
    const GPacket announce = gMakeAnnouncePacket(&fake.Mac(), name, portZero ? 0 : fake.TcpPort());
    fake.SendTo(port_, announce);
    AnswerRegistration(fake, name);
  }

  // The stand-in answers the whole registration exchange the manager opens to it (as a
  // process started at `started`, when given).
  void AnswerRegistration(FakeServer& fake, const wchar_t* name, const tag_GTIME* started = nullptr) {
    int fd = -1;
    ASSERT_NO_FATAL_FAILURE(fd = OpenRegistration(fake));
    ASSERT_NO_FATAL_FAILURE(FinishRegistration(fake, fd, name, started));
  }

  // The registration's start: the manager's connection taken and greeted, and its request
  // for the server's document read. Returns the connection (-1 when it did not come).
  int OpenRegistration(FakeServer& fake) {
    const int fd = fake.Accept(kWaitMs);
    EXPECT_GE(fd, 0);
    if (fd < 0) return -1;
    EXPECT_TRUE(FsWriteByte(fd, 1));
    ExpectPacket(fd, 0x0D, true);
    return fd;
  }

  // The rest of the registration on that connection, from the request for the document on.
  // With `endHeld`, the stand-in reads the manager's end of registration and leaves it
  // unacknowledged: the manager's exchange goes on until EndRegistration.
  void FinishRegistration(FakeServer& fake, int fd, const wchar_t* name, const tag_GTIME* started = nullptr,
                          bool endHeld = false) {
    ASSERT_GE(fd, 0);
    ASSERT_TRUE(FsWriteByte(fd, 1));
    const std::string doc = ServerDocument(fake.Mac(), name, dir_.Path(), started);
    ASSERT_TRUE(FsWriteSize(fd, static_cast<uint32_t>(doc.size())));
    uint8_t ack = 0;
    ASSERT_TRUE(FsReadExact(fd, &ack, 1, kWaitMs));
    EXPECT_EQ(ack, 1);
    ASSERT_TRUE(FsWrite(fd, doc.data(), doc.size()));
    ASSERT_TRUE(FsReadExact(fd, &ack, 1, kWaitMs));
    EXPECT_EQ(ack, 1);
    ExpectPacket(fd, 0x16, true);
    ASSERT_NO_FATAL_FAILURE(AnswerMachineInformation(fd, endHeld));
    if (!endHeld) {
      ASSERT_NO_FATAL_FAILURE(EndRegistration(fake, -1));
    }
  }

  // A held end of registration acknowledged (fd -1: it was already), and the clients told.
  void EndRegistration(FakeServer& fake, int fd) {
    if (fd >= 0) {
      ASSERT_TRUE(FsWriteByte(fd, 1));
      ::close(fd);
    }
    ASSERT_TRUE(WaitUpdate(4, Hex16(fake.Mac())));
    ASSERT_TRUE(WaitUpdate(25, Hex16(fake.Mac())));
  }

  // The registration's end, once the manager has asked for the machine information: the
  // stand-in's module list, the last request acknowledged, the connection closed (with
  // `endHeld`, the last request is read and left unacknowledged, the connection open).
  void AnswerMachineInformation(int fd, bool endHeld = false) {
    ASSERT_TRUE(FsWriteByte(fd, 1));
    const std::string minfo = "<ModuleIDList/>";
    ASSERT_TRUE(FsWriteSize(fd, static_cast<uint32_t>(minfo.size())));
    ASSERT_TRUE(FsWrite(fd, minfo.data(), minfo.size()));
    ExpectPacket(fd, 0x0A, true);
    if (endHeld) return;
    ASSERT_TRUE(FsWriteByte(fd, 1));
    ::close(fd);
  }

  int Running() {
    SimpleLockGuard guard(manager_->ServerLock());
    return manager_->Servers().RunningExchanges();
  }

  // Pings the manager as the stand-in (each ping gives the main loop a turn) until `done`
  // holds, for up to kSettleMs: a worker's end may take a loaded machine a while to apply.
  bool TurnUntil(FakeServer& fake, const std::function<bool()>& done) {
    const auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(kSettleMs);
    while (!done()) {
      if (std::chrono::steady_clock::now() > end) return false;
      fake.Send(port_, GPacketCode::Ping);
      fake.ReceiveCode(0x00, kWaitMs);
    }
    return true;
  }

  // Polls a condition on the collection (queue lock and server lock held: the list of
  // servers waiting for a slot is the main loop's) until it holds or 60 s pass.
  bool WaitForServers(const std::function<bool(TheServerCollection&)>& done) {
    const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    for (;;) {
      {
        QueueAccess queue(*manager_);
        SimpleLockGuard guard(manager_->ServerLock());
        if (done(manager_->Servers())) return true;
      }
      if (std::chrono::steady_clock::now() > end) return false;
      manager_->WakeEvent().set();
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
  }

  int WorkState(const tag_GMAC& mac) {
    SimpleLockGuard guard(manager_->ServerLock());
    TheServerManager* s = manager_->Servers().FindServer(mac);
    return s != nullptr ? s->WorkState() : -1;
  }

  uint16_t LinkState(const tag_GMAC& mac) {
    SimpleLockGuard guard(manager_->ServerLock());
    TheServerManager* s = manager_->Servers().FindServer(mac);
    return s != nullptr ? s->Link().LinkState() : 0xFFFF;
  }

  // Whether the server is registered: its link is up (or it is being pinged), or the
  // manager is already sending it a job, which it starts only on a link that is up. A
  // registered server that work waits for may be in either state when a test looks.
  bool Registered(const tag_GMAC& mac) {
    SimpleLockGuard guard(manager_->ServerLock());
    TheServerManager* s = manager_->Servers().FindServer(mac);
    if (s == nullptr) return false;
    const uint16_t link = s->Link().LinkState();
    return link == kLinkUp || link == kLinkPinging ||
           (link == kLinkExchange && s->Link().TcpOperation() == kTcpSendJob);
  }

  fc::clock::ManualClock clock_;
  fc::clock::ScopedClockSource scoped_{clock_};
  TempDir dir_;
  uint16_t port_ = 0;
  UdpReceiver client_;
  LevelLines initErrors_{LOG_ERROR};  // the manager's log calls it until the manager is gone
  std::unique_ptr<TheNetworkManager> manager_;
  std::future<bool> run_;
};

}  // namespace serverlink_test
