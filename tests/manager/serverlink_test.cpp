// The manager against render-server stand-ins on loopback: announce and registration,
// pings and the declaration of a silent server as down, dropped packets, the limit of
// concurrent exchanges, and the work on one server (job transfer, task blocks, block done,
// errors, time-outs). Time-outs pass on an injected clock.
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
#include "tests/manager/udpprobe.h"
#include "tests/testports.h"

namespace {

constexpr int kWaitMs = 3000;

uint16_t FreeUdpPort() {
  UdpReceiver probe;
  return probe.Port();
}

std::string Hex16(const tag_GMAC& mac) {
  char text[17];
  for (int i = 0; i < 8; ++i) std::snprintf(text + 2 * i, 3, "%02X", mac.b[i]);
  return text;
}

// The server document a stand-in sends: its name and the job type it runs.
std::string ServerDocument(const tag_GMAC& mac, const wchar_t* name, const std::string& folder) {
  nrCServer s(nullptr);
  s.SetHandle(mac);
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
    port_ = FreeUdpPort();
    ASSERT_NE(port_, 0);
  }
  void TearDown() override {
    if (manager_) {
      manager_->CloseManager(true);
      if (run_.valid()) run_.wait();
      manager_.reset();
    }
    ::unsetenv("NW_ROOT_PATH");
    ::unsetenv("NW_RES_PATH");
    nrReadPathEnvironment();
  }

  void Configure(int serverPort, int maxAssignments, int coolOff = 30000) {
    const std::string net = dir_.Path() + "/Network";
    ::mkdir(net.c_str(), 0755);
    std::ofstream cfg(net + "/quillstone.xml");
    cfg << "<?xml version=\"1.0\" encoding=\"UTF-8\" ?>\n<SystemConfiguration>\n"
        << "<GeneralCfg><ManagerPort>" << port_ << "</ManagerPort><ServerPort>" << serverPort << "</ServerPort>"
        << "<MaxBlockSize>1000</MaxBlockSize><NetworkMask>255.255.255.0</NetworkMask></GeneralCfg>\n"
        << "<TimerCfg><AckTimeout>1000</AckTimeout><AckRetries>6</AckRetries><FastTimeout>200</FastTimeout></TimerCfg>\n"
        << "<AppDetails><ManagerSettings><MaxConcurrentAssignments>" << maxAssignments
        << "</MaxConcurrentAssignments><ServerCoolOffTime>" << coolOff << "</ServerCoolOffTime>"
        << "<TaskErrorLimit>2</TaskErrorLimit><UseTaskErrorLimit>1</UseTaskErrorLimit>"
        << "<ManagerMAC>02AB000000010000</ManagerMAC></ManagerSettings></AppDetails>\n"
        << "</SystemConfiguration>\n";
    cfg.close();
    ::setenv("NW_ROOT_PATH", dir_.Path().c_str(), 1);
    const char* src = std::getenv("FC_SOURCE_DIR");
    ::setenv("NW_RES_PATH", (std::string(src != nullptr ? src : ".") + "/resources").c_str(), 1);
    nrReadPathEnvironment();
  }

  void StartManager() {
    manager_ = std::make_unique<TheNetworkManager>();
    ASSERT_TRUE(manager_->Init(dir_.WPath().c_str(), nullptr, nullptr));
    tagClients entry;
    entry.Address = GInetAddress(L"127.0.0.1", client_.Port());
    entry.Info.Version = 300;
    entry.Info.UdpPort = client_.Port();
    manager_->Clients().AddClient(entry);
    manager_->SetStartDelay(0);
    TheNetworkManager* m = manager_.get();
    run_ = std::async(std::launch::async, [m] { return m->StartManager(); });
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

  // A queued job of the stand-in's job type with its archive; returns its controller.
  TheJobManager* QueueJob(int tasks) {
    TheJobManager* job = nullptr;
    {
      QueueAccess guard(*manager_);
      JobDesc desc;
      desc.tasks = tasks;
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
  TheJobManager* RenderingFirstTask(FakeServer& fake, const wchar_t* name, int tasks) {
    TheJobManager* job = QueueJob(tasks);
    if (job == nullptr) return nullptr;
    Register(fake, name, false);
    std::string archive;
    Transfer(fake, 0x02, "", &archive);
    fake.SendDigit(port_, '3');
    EXPECT_EQ(NextBlock(fake), std::vector<uint32_t>{1});
    fake.SendDigit(port_, '1');
    return job;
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

  // The stand-in answers the whole registration exchange the manager opens to it.
  void AnswerRegistration(FakeServer& fake, const wchar_t* name) {
    const int fd = fake.Accept(kWaitMs);
    ASSERT_GE(fd, 0);
    ASSERT_TRUE(FsWriteByte(fd, 1));
    ExpectPacket(fd, 0x0D, true);
    ASSERT_TRUE(FsWriteByte(fd, 1));
    const std::string doc = ServerDocument(fake.Mac(), name, dir_.Path());
    ASSERT_TRUE(FsWriteSize(fd, static_cast<uint32_t>(doc.size())));
    uint8_t ack = 0;
    ASSERT_TRUE(FsReadExact(fd, &ack, 1, kWaitMs));
    EXPECT_EQ(ack, 1);
    ASSERT_TRUE(FsWrite(fd, doc.data(), doc.size()));
    ASSERT_TRUE(FsReadExact(fd, &ack, 1, kWaitMs));
    EXPECT_EQ(ack, 1);
    ExpectPacket(fd, 0x16, true);
    ASSERT_TRUE(FsWriteByte(fd, 1));
    const std::string minfo = "<ModuleIDList/>";
    ASSERT_TRUE(FsWriteSize(fd, static_cast<uint32_t>(minfo.size())));
    ASSERT_TRUE(FsWrite(fd, minfo.data(), minfo.size()));
    ExpectPacket(fd, 0x0A, true);
    ASSERT_TRUE(FsWriteByte(fd, 1));
    ::close(fd);
    ASSERT_TRUE(WaitUpdate(4, Hex16(fake.Mac())));
    ASSERT_TRUE(WaitUpdate(25, Hex16(fake.Mac())));
  }

  int Running() {
    SimpleLockGuard guard(manager_->ServerLock());
    return manager_->Servers().RunningExchanges();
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

  fc::clock::ManualClock clock_;
  fc::clock::ScopedClockSource scoped_{clock_};
  TempDir dir_;
  uint16_t port_ = 0;
  UdpReceiver client_;
  std::unique_ptr<TheNetworkManager> manager_;
  std::future<bool> run_;
};

TEST_F(ServerLinkTest, AnnounceRegistersThenASilentServerIsDeclaredDown) {
  FakeServer fake(1);
  Configure(fake.TcpPort(), 4);
  StartManager();
  Register(fake, L"Render One", true);  // port 0: the configured server port is used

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
  // Polls a condition on the collection (server lock held) until it holds or 60 s pass.
  auto waitFor = [&](const std::function<bool(TheServerCollection&)>& done) {
    const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    for (;;) {
      {
        SimpleLockGuard guard(manager_->ServerLock());
        if (done(manager_->Servers())) return true;
      }
      if (std::chrono::steady_clock::now() > end) return false;
      manager_->WakeEvent().set();
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
  };
  // One address holds a bounded number of unregistered records: each of those tries its
  // registration (four exchanges at a time) and fails.
  const int kept = std::min(kAnnounced, TheServerCollection::kUnregisteredPerAddress);
  ASSERT_TRUE(waitFor([&](TheServerCollection& all) {
    if (all.Count() != kept || !all.SlotWaiters().empty()) return false;
    for (int i = 0; i < all.Count(); ++i) {
      if (all[i]->Link().TcpOperation() != kTcpNone || all[i]->Link().LinkState() != kLinkDown) return false;
    }
    return true;
  }));
  Register(fake, L"Render One", false);
  const std::string servers = fc::WideToUtf8(manager_->SystemPath()->Regdir());
  EXPECT_TRUE(gIsFile(fc::Utf8ToWide(servers + Hex16(fake.Mac()) + ".xml").c_str()));

  // The save pass: every record counts as changed, as a change of its state would make it;
  // the real server's record saved again shows that the pass ran.
  {
    SimpleLockGuard guard(manager_->ServerLock());
    for (int i = 0; i < manager_->Servers().Count(); ++i) manager_->Servers()[i]->SetChanged(true);
  }
  Advance(1001);
  ASSERT_TRUE(waitFor([&](TheServerCollection& all) {
    TheServerManager* real = all.FindServer(fake.Mac());
    return real != nullptr && !real->Changed();
  }));
  int files = 0;
  for (const auto& entry : std::filesystem::directory_iterator(servers)) files += entry.path().extension() == ".xml";
  EXPECT_EQ(files, 1);

  // Past the keep time only the real server is left; its file stays.
  Advance(20001);
  EXPECT_TRUE(waitFor([&](TheServerCollection& all) { return all.Count() == 1; }));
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
    // so the flood never overruns the socket's receive buffer.
    if (i % 25 == 24) {
      fake.Send(port_, GPacketCode::Ping);
      ASSERT_TRUE(fake.ReceiveCode(0x00, kWaitMs, port_).has_value()) << i;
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
    desc.flags = JOB_ALLSERVERS | JOB_SUSPENDED;  // the manager hands out nothing itself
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
      // The clock passes the moment in steps, each followed by a turn of the main loop
      // (the server's pings keep its link from falling silent meanwhile), until the job
      // comes: not before the moment is over.
      uint64_t waited = 0;
      while (waited < 20000 && !fake.Pending(0)) {
        Advance(900);
        waited += 900;
        fake.Send(port_, GPacketCode::Ping);
        ASSERT_TRUE(fake.ReceiveCode(0x00, kWaitMs).has_value());
      }
      EXPECT_GE(waited, 5000u);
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
  TheJobManager* job = QueueJob(1);
  ASSERT_NE(job, nullptr);
  Register(fake, L"Crasher", false);
  std::string archive;
  Transfer(fake, 0x02, "", &archive);
  fake.SendDigit(port_, '3');
  EXPECT_EQ(NextBlock(fake), std::vector<uint32_t>{1});
  fake.SendDigit(port_, '1');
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
  TheJobManager* job = QueueJob(1);
  ASSERT_NE(job, nullptr);
  Register(fake, L"Deaf", false);
  std::string archive;
  Transfer(fake, 0x02, "", &archive);
  fake.SendDigit(port_, '3');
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
  // Each ping gives the main loop a turn; it applies the transfer's result in one of them.
  for (int i = 0; i < 100 && WorkState(fake.Mac()) != 2; ++i) {
    fake.Send(port_, GPacketCode::Ping);
    fake.ReceiveCode(0x00, kWaitMs);
  }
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
  TheJobManager* job = QueueJob(1);
  ASSERT_NE(job, nullptr);
  const std::string handle = fc::WideToUtf8(job->HandleText());
  Register(fake, L"Quitter", false);
  std::string archive;
  Transfer(fake, 0x02, "", &archive);
  fake.SendDigit(port_, '3');
  EXPECT_EQ(NextBlock(fake), std::vector<uint32_t>{1});
  fake.SendDigit(port_, '1');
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
  TheJobManager* job = QueueJob(2);
  ASSERT_NE(job, nullptr);
  Register(fake, L"Leaving", false);
  std::string archive;
  Transfer(fake, 0x02, "", &archive);
  fake.SendDigit(port_, '3');
  EXPECT_EQ(NextBlock(fake), std::vector<uint32_t>{1});
  fake.SendDigit(port_, '1');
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
  for (int i = 0; i < 100 && WorkState(fake.Mac()) != 2; ++i) {
    fake.Send(port_, GPacketCode::Ping);
    fake.ReceiveCode(0x00, kWaitMs);
  }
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
  ASSERT_TRUE(FsWriteByte(fd, 1));
  const std::string minfo = "<ModuleIDList/>";
  ASSERT_TRUE(FsWriteSize(fd, static_cast<uint32_t>(minfo.size())));
  ASSERT_TRUE(FsWrite(fd, minfo.data(), minfo.size()));
  ExpectPacket(fd, 0x0A, true);
  ASSERT_TRUE(FsWriteByte(fd, 1));
  ::close(fd);
  EXPECT_TRUE(WaitUpdate(4, Hex16(fake.Mac())));
  EXPECT_EQ(LinkState(fake.Mac()), kLinkUp);
}

}  // namespace
