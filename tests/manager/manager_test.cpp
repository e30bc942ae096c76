// The manager object on a temporary installation root: initialisation from the
// configuration file, the discovery probe, the port rule, the close, the two failures the
// host must learn of (lost UDP session, failing accept loop) and jobs across a restart.
#include <gtest/gtest.h>
#include <sys/socket.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <fstream>
#include <future>
#include <iterator>
#include <string>
#include <thread>

#include "foundation/system/files.h"
#include "foundation/system/syspath.h"
#include "manager/protocol/worklists.h"
#include "manager/session.h"
#include "manager/themanager.h"
#include "tests/manager/jobfixture.h"
#include "tests/manager/logcapture.h"
#include "tests/manager/managerroot.h"
#include "tests/manager/udpprobe.h"
#include "tests/testports.h"

namespace {

constexpr int kManagerWaitMs = 3000;

// A port free for both UDP and TCP on this machine (testports.h).
uint16_t FreePort() { return testports::FreePort(); }

// An installation root whose configuration names the port and the manager's MAC.
class ManagerObjectTest : public ::testing::Test {
 protected:
  void SetUp() override {
    port_ = FreePort();
    ASSERT_NE(port_, 0);
    ManagerRootSettings root(port_);
    root.managerSettings = "<DropBoxInterval>200</DropBoxInterval>";
    UseManagerRoot(dir_.Path(), root);
  }
  void TearDown() override {
    ClearManagerRoot();
  }

  // Runs StartManager on a thread; the future holds its result.
  std::future<bool> Start(TheNetworkManager& m) {
    m.SetStartDelay(0);
    return std::async(std::launch::async, [&m] { return m.StartManager(); });
  }

  TempDir dir_;
  uint16_t port_ = 0;
};

TEST_F(ManagerObjectTest, InitReadsTheConfiguration) {
  TheNetworkManager m;
  ASSERT_TRUE(m.Init(dir_.WPath().c_str(), nullptr, nullptr));
  EXPECT_TRUE(m.Initialised());
  EXPECT_EQ(m.m_MgrSettings.DropBoxInterval, 500u);  // 200 is raised to 500
  const tag_GMAC mac = m.m_MgrSettings.ManagerMAC;
  EXPECT_EQ(mac.b[0], 0x02);
  EXPECT_EQ(mac.b[1], 0xAB);
  EXPECT_EQ(m.m_ManagerInfo.SysInfo.Mac, mac);
  EXPECT_EQ(m.m_ManagerInfo.Version, 300u);
  EXPECT_NE(m.m_ManagerInfo.NetStatus.BootTime.year, 0);
  EXPECT_EQ(m.GetServer(-1), nullptr);
  EXPECT_EQ(m.GetServer(0), nullptr);
  EXPECT_EQ(m.JobCount(), 0);
  EXPECT_EQ(m.PurgePeriodMs(), gSaveJobStateTimeoutSeconds() * 1000);
  EXPECT_EQ(m.OwnAddress().Family(), GAF_INET);
}

TEST(ManagerPurgeTimeout, SaveJobStateTimeout) {
  EXPECT_EQ(ParseSaveJobStateTimeout(nullptr), 30u);
  EXPECT_EQ(ParseSaveJobStateTimeout("2"), 2u);
  EXPECT_EQ(ParseSaveJobStateTimeout("0"), 0u);
  EXPECT_EQ(ParseSaveJobStateTimeout("-5"), 30u);
  EXPECT_EQ(ParseSaveJobStateTimeout("x"), 0u);
}

// A manager that cannot take the root's lock (here its lock file is a folder, which no
// account can open for writing) does not start, and says which file and why.
TEST_F(ManagerObjectTest, ARootWhoseLockCannotBeTakenIsRefused) {
  const std::string lock = dir_.Path() + "/Network/manager.lock";
  ASSERT_EQ(::mkdir(lock.c_str(), 0755), 0);
  LogCapture lines;
  {
    TheNetworkManager m;
    EXPECT_FALSE(m.Init(dir_.WPath().c_str(), nullptr, nullptr));
  }
  EXPECT_TRUE(lines.Has(L"The lock file " + fc::Utf8ToWide(lock.c_str()) + L" of the root " + dir_.WPath()));
  EXPECT_TRUE(lines.Has(L"(Is a directory); this manager does not start."));
  ::rmdir(lock.c_str());
}

// A lock file renamed or removed under a running manager is taken again at its periodic
// pass, so that a second manager on the root is still refused; one that cannot be taken
// again is logged.
TEST_F(ManagerObjectTest, ALockFileRemovedUnderTheManagerIsTakenAgain) {
  const std::string lock = dir_.Path() + "/Network/manager.lock";
  LevelLines errors(LOG_ERROR);
  LevelLines warnings(LOG_WARNING);
  TheNetworkManager m;
  ASSERT_TRUE(m.Init(dir_.WPath().c_str(), nullptr, &errors));
  m.Log()->AddCallBack(&warnings);
  EXPECT_TRUE(m.KeepRootClaim());
  // A second manager's configuration names another port: only the lock refuses it.
  const uint16_t otherPort = FreePort();
  ASSERT_NE(otherPort, 0);
  UseManagerRoot(dir_.Path(), ManagerRootSettings(otherPort));
  for (const bool renamed : {true, false}) {
    SCOPED_TRACE(renamed ? "renamed" : "removed");
    if (renamed) {
      ASSERT_EQ(::rename(lock.c_str(), (lock + ".old").c_str()), 0);
    } else {
      ASSERT_EQ(::unlink(lock.c_str()), 0);
    }
    EXPECT_TRUE(m.KeepRootClaim());
    TheNetworkManager second;
    EXPECT_FALSE(second.Init(dir_.WPath().c_str(), nullptr, nullptr));
  }
  m.Log()->Flush();
  EXPECT_TRUE(warnings.Has(L"The lock file " + fc::Utf8ToWide(lock.c_str()) + L" was removed or replaced; it is taken again."))
      << warnings.Text();
  // A lock file that cannot be taken again.
  ASSERT_EQ(::unlink(lock.c_str()), 0);
  ASSERT_EQ(::mkdir(lock.c_str(), 0755), 0);
  EXPECT_FALSE(m.KeepRootClaim());
  m.Log()->Flush();
  EXPECT_TRUE(errors.Has(L"The lock file " + fc::Utf8ToWide(lock.c_str()) +
                         L" was removed or replaced and cannot be taken again (Is a directory): a second manager on the root " +
                         std::wstring(m.SystemPath()->RootDir()) + L" is not refused."))
      << errors.Text();
  ::rmdir(lock.c_str());
  m.Log()->RemoveCallBack(&warnings);
  UseManagerRoot(dir_.Path(), ManagerRootSettings(port_));
}

TEST_F(ManagerObjectTest, StartWithoutInitReturnsAtOnce) {
  TheNetworkManager m;
  EXPECT_FALSE(m.StartManager());
  EXPECT_FALSE(m.Running());
  m.CloseManager(true);  // nothing to close
}

TEST_F(ManagerObjectTest, ProbeIsAnsweredAndClientsHearTheManagerGoDown) {
  TheNetworkManager m;
  ASSERT_TRUE(m.Init(dir_.WPath().c_str(), nullptr, nullptr));
  std::future<bool> run = Start(m);

  UdpReceiver client;
  const GPacket probe(0x4775730Fu, nullptr, nullptr, 0);
  std::optional<std::vector<uint8_t>> answer;
  for (int i = 0; i < 30 && !answer; ++i) {
    ASSERT_TRUE(client.SendTo(port_, probe.Packet()->bytes, 256));
    answer = client.Receive(200);
  }
  ASSERT_TRUE(answer.has_value());
  ASSERT_EQ(answer->size(), 4u);
  EXPECT_EQ(std::memcmp(answer->data(), m.OwnAddress().Storage().b, 4), 0);
  EXPECT_GE(m.UdpRequests(), 1u);

  // A second manager fails, on the same root by the root's lock (its configuration names
  // another port, so that only the lock refuses it), on another root with the same port by
  // the port; the first goes on answering.
  {
    const uint16_t otherPort = FreePort();
    ASSERT_NE(otherPort, 0);
    UseManagerRoot(dir_.Path(), ManagerRootSettings(otherPort));
    {
      TheNetworkManager second;
      EXPECT_FALSE(second.Init(dir_.WPath().c_str(), nullptr, nullptr));
    }
    UseManagerRoot(dir_.Path(), ManagerRootSettings(port_));
  }
  {
    TempDir other;
    UseManagerRoot(other.Path(), ManagerRootSettings(port_));
    LogCapture lines;
    {
      TheNetworkManager second;
      EXPECT_FALSE(second.Init(other.WPath().c_str(), nullptr, &lines));
    }  // its log hands its lines over as it goes
    EXPECT_TRUE(lines.Has(L"The UDP session could not be created."));
    ::setenv("NW_ROOT_PATH", dir_.Path().c_str(), 1);
    nrReadPathEnvironment();
  }
  ASSERT_TRUE(client.SendTo(port_, probe.Packet()->bytes, 256));
  ASSERT_TRUE(client.Receive(kManagerWaitMs).has_value());

  UdpReceiver listener;
  tagClients entry;
  entry.Address = GInetAddress(L"127.0.0.1", listener.Port());
  entry.Info.Version = 300;
  entry.Info.UdpPort = listener.Port();
  m.Clients().AddClient(entry);
  m.CloseManager(true);
  auto down = listener.Receive(kManagerWaitMs);
  ASSERT_TRUE(down.has_value());
  EXPECT_EQ(ReadLE32(*down, 0), 0x47757309u);
  ASSERT_EQ(run.wait_for(std::chrono::seconds(10)), std::future_status::ready);
  EXPECT_FALSE(run.get());  // a normal stop
  EXPECT_TRUE(gIsFile((dir_.WPath() + L"/Network/quillstone.xml").c_str()));
}

TEST_F(ManagerObjectTest, LostUdpSessionEndsTheManagerAsAFailure) {
  TheNetworkManager m;
  ASSERT_TRUE(m.Init(dir_.WPath().c_str(), nullptr, nullptr));
  std::future<bool> run = Start(m);
  UdpReceiver client;
  const GPacket probe(0x4775730Fu, nullptr, nullptr, 0);
  bool answered = false;
  for (int i = 0; i < 30 && !answered; ++i) {
    client.SendTo(port_, probe.Packet()->bytes, 256);
    answered = client.Receive(200).has_value();
  }
  ASSERT_TRUE(answered);
  m.AbortUdpSession();
  ASSERT_EQ(run.wait_for(std::chrono::seconds(10)), std::future_status::ready);
  EXPECT_TRUE(run.get());  // the host restarts a manager that ended like this
  EXPECT_TRUE(m.FatalError());
  EXPECT_FALSE(m.Running());
}

// Accept results played from a script: -1 for a failure, 0 for a connection (a socket
// pair stands in for an accepted socket).
class ScriptedAccept : public TheNetworkManager {
 public:
  explicit ScriptedAccept(std::vector<int> script) : script_(std::move(script)) {}
  std::atomic<int> calls{0};

 protected:
  int AcceptConnection(TCPServer&, sockaddr_storage* from) override {
    const int i = calls++;
    if (i >= static_cast<int>(script_.size())) return -1;
    if (script_[i] < 0) return -1;
    int pair[2];
    ::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, pair);
    ::close(pair[1]);
    // A peer on loopback, which the farm's networks always hold.
    *from = GInetAddress(L"127.0.0.1", 4000).ToSockaddr();
    return pair[0];
  }

 private:
  std::vector<int> script_;
};

TEST_F(ManagerObjectTest, AcceptLoopToleratesThreeFailuresInARow) {
  ScriptedAccept m({-1, -1, -1, 0, -1, -1, -1, -1});
  ASSERT_TRUE(m.Init(dir_.WPath().c_str(), nullptr, nullptr));
  std::future<bool> run = Start(m);
  ASSERT_EQ(run.wait_for(std::chrono::seconds(10)), std::future_status::ready);
  EXPECT_TRUE(run.get());  // the loop ended on its own: a failure for the host
  EXPECT_EQ(m.calls.load(), 8);
  m.CloseManager(true);
  // The accepted connection's session sees its peer gone and ends; purging collects it.
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  for (m.PurgeSessions(); m.SessionCount() != 0 && std::chrono::steady_clock::now() < deadline;
       m.PurgeSessions()) {
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  EXPECT_EQ(m.SessionCount(), 0);
}

TEST_F(ManagerObjectTest, CloseWithoutFullStopEndsTheStartCall) {
  TheNetworkManager m;
  ASSERT_TRUE(m.Init(dir_.WPath().c_str(), nullptr, nullptr));
  std::future<bool> run = Start(m);
  while (!m.ThreadActive()) std::this_thread::yield();
  m.CloseManager(false);
  m.CloseManager(false);
  ASSERT_EQ(run.wait_for(std::chrono::seconds(10)), std::future_status::ready);
  EXPECT_FALSE(run.get());
  EXPECT_TRUE(m.Running());  // only the full close clears it
  m.CloseManager(true);
  EXPECT_FALSE(m.Running());
}

// A host's stop can come while it still prepares the run (the service starts its gateway
// first): the close must not be lost, or the start call runs on with nobody left to end it.
TEST_F(ManagerObjectTest, ACloseBeforeOrWhileTheRunStartsEndsTheStartCall) {
  {
    TheNetworkManager m;
    ASSERT_TRUE(m.Init(dir_.WPath().c_str(), nullptr, nullptr));
    m.CloseManager(true);
    std::future<bool> run = Start(m);
    ASSERT_EQ(run.wait_for(std::chrono::seconds(10)), std::future_status::ready);
    EXPECT_FALSE(run.get());  // a stop, not a failure
    EXPECT_FALSE(m.Running());
  }
  // The close and the start race: whichever comes first, the start call ends, and the
  // host's close after it leaves nothing running.
  for (int i = 0; i < 20; ++i) {
    SCOPED_TRACE(i);
    TheNetworkManager m;
    ASSERT_TRUE(m.Init(dir_.WPath().c_str(), nullptr, nullptr));
    std::future<bool> run = Start(m);
    m.CloseManager(true);
    ASSERT_EQ(run.wait_for(std::chrono::seconds(10)), std::future_status::ready);
    EXPECT_FALSE(run.get());
    m.CloseManager(true);
    EXPECT_FALSE(m.Running());
  }
}

TEST_F(ManagerObjectTest, AFullCloseSavesTheChangedServerRecords) {
  TheNetworkManager m;
  ASSERT_TRUE(m.Init(dir_.WPath().c_str(), nullptr, nullptr));
  std::future<bool> run = Start(m);
  while (!m.ThreadActive()) std::this_thread::yield();
  std::wstring file;
  {
    SimpleLockGuard queue(m.QueueLock());
    auto* s = new TheServerManager(m.PluginManager());
    s->SetHandle(MakeMac(9));
    ASSERT_TRUE(m.Servers().Insert(s));
    s->SetChanged(true);
    file = s->ServerFile();
  }
  ASSERT_FALSE(file.empty());
  EXPECT_FALSE(gIsFile(file.c_str()));
  m.CloseManager(true);
  EXPECT_FALSE(run.get());
  // Saved by the close, while everything it needs is whole (not by a server's destructor).
  EXPECT_TRUE(gIsFile(file.c_str()));
}

TEST_F(ManagerObjectTest, MainLoopRemovesAFinishedJobAndTellsTheClients) {
  TheNetworkManager m;
  ASSERT_TRUE(m.Init(dir_.WPath().c_str(), nullptr, nullptr));
  m.m_MgrSettings.DefJobHandling = 1;  // delete finished jobs at once
  UdpReceiver listener;
  tagClients entry;
  entry.Address = GInetAddress(L"127.0.0.1", listener.Port());
  entry.Info.Version = 300;
  entry.Info.UdpPort = listener.Port();
  m.Clients().AddClient(entry);
  std::wstring folder;
  std::wstring handleText;
  {
    SimpleLockGuard guard(m.QueueLock());
    JobDesc desc;
    desc.table = {MakeTask(1, TASK_COMPLETE, 1000)};
    std::unique_ptr<nrCJob2010> doc = MakeJobDocument(desc);
    TheJobManager* job = m.Jobs().CreateJob(*doc);
    ASSERT_NE(job, nullptr);
    ASSERT_TRUE(m.AddJob(job, true));
    folder = job->Folder();
    handleText = job->HandleText();
  }
  std::future<bool> run = Start(m);
  // The retention pass queues the removal; the next turn applies it and says so.
  bool left = false;
  while (!left) {
    auto p = listener.Receive(kManagerWaitMs);
    if (!p.has_value()) break;
    const std::vector<uint8_t>& b = *p;
    left = ReadLE32(b, 0) == 0x47757311u && b[19] == 8 &&
           std::string(reinterpret_cast<const char*>(b.data() + 20)) == fc::WideToUtf8(handleText);
  }
  EXPECT_TRUE(left);
  EXPECT_EQ(m.JobCount(), 0);
  EXPECT_FALSE(gIsFile(folder.c_str()));
  m.CloseManager(true);
  EXPECT_FALSE(run.get());
}

TEST_F(ManagerObjectTest, StoredJobsComeBackWithTheirTaskStates) {
  uint32_t handle = 0;
  {
    TheNetworkManager m;
    ASSERT_TRUE(m.Init(dir_.WPath().c_str(), nullptr, nullptr));
    SimpleLockGuard guard(m.QueueLock());
    JobDesc desc;
    desc.table = {MakeTask(1, TASK_COMPLETE, 1500, MakeMac(7)), MakeTask(2, TASK_WAITING)};
    std::unique_ptr<nrCJob2010> doc = MakeJobDocument(desc);
    TheJobManager* job = m.Jobs().CreateJob(*doc);
    ASSERT_NE(job, nullptr);
    ASSERT_TRUE(m.AddJob(job, true));
    (*job->Tasks())[1].State = TASK_COMPLETE;  // completed while the manager ran
    (*job->Tasks())[1].Elapsed = 900;
    job->WriteTaskStatus();
    handle = job->Handle();
    // An empty job folder and a folder of a name that is too short are cleaned or ignored;
    // a folder with files but no job file is kept aside under another name.
    ::mkdir((dir_.Path() + "/Network/Jobs/0000ABCD Empty").c_str(), 0755);
    ::mkdir((dir_.Path() + "/Network/Jobs/0000ABCD").c_str(), 0755);
    ::mkdir((dir_.Path() + "/Network/Jobs/0000ABCE Lost").c_str(), 0755);
    std::ofstream(dir_.Path() + "/Network/Jobs/0000ABCE Lost/Lost.log") << "left";
  }
  TheNetworkManager again;
  ASSERT_TRUE(again.Init(dir_.WPath().c_str(), nullptr, nullptr));
  ASSERT_EQ(again.JobCount(), 1);
  TheJobManager* job = again.Jobs().FindJob(handle);
  ASSERT_NE(job, nullptr);
  EXPECT_EQ((*job->Tasks())[0].State, TASK_COMPLETE);
  EXPECT_EQ((*job->Tasks())[1].State, TASK_COMPLETE);
  EXPECT_EQ((*job->Tasks())[1].Elapsed, 900u);
  EXPECT_FALSE(gIsFile((dir_.WPath() + L"/Network/Jobs/0000ABCD Empty").c_str()));
  EXPECT_TRUE(gIsFile((dir_.WPath() + L"/Network/Jobs/0000ABCD").c_str()));
  EXPECT_TRUE(gIsFile((dir_.WPath() + L"/Network/Jobs/Orphaned 0000ABCE Lost/Lost.log").c_str()));
  EXPECT_FALSE(gIsFile((dir_.WPath() + L"/Network/Jobs/0000ABCE Lost").c_str()));
}

// Once it has loaded its stored jobs the manager fills the work list that the gateway's first
// job listing is filled into in place: made anew under that listing, its memory was touched
// for the first time there, which took it several times as long as the later listings.
TEST_F(ManagerObjectTest, ARestartFillsTheWorkListOfTheFirstJobListingAhead) {
  {
    TheNetworkManager m;
    ASSERT_TRUE(m.Init(dir_.WPath().c_str(), nullptr, nullptr));
    SimpleLockGuard guard(m.QueueLock());
    for (int i = 0; i < 5; ++i) {
      JobDesc desc;
      desc.name = L"a job whose name is longer than a short text " + std::to_wstring(i);
      desc.priority = 60 - 10 * i;
      desc.tasks = 1 + i;
      std::unique_ptr<nrCJob2010> doc = MakeJobDocument(desc);
      TheJobManager* job = m.Jobs().CreateJob(*doc);
      ASSERT_NE(job, nullptr);
      ASSERT_TRUE(m.AddJob(job, true));
    }
  }
  // A list that another manager of this process left.
  (void)WorkListTable::Instance().TakeSpareJobs();
  TheNetworkManager again;
  ASSERT_TRUE(again.Init(dir_.WPath().c_str(), nullptr, nullptr));
  ASSERT_EQ(again.JobCount(), 5);
  JobWorkList ahead = WorkListTable::Instance().TakeSpareJobs();
  ASSERT_NE(ahead, nullptr);
  nrCJobWList fresh;
  {
    SimpleLockGuard guard(again.QueueLock());
    again.Jobs().FillJobWorkList(fresh);
  }
  ASSERT_EQ(ahead->size(), fresh.size());
  for (size_t i = 0; i < fresh.size(); ++i) {
    const tag_QstJobWList &a = (*ahead)[i], &b = fresh[i];
    EXPECT_EQ(a.Handle, b.Handle);
    EXPECT_EQ(a.State, b.State);
    EXPECT_EQ(a.Name, b.Name);
    EXPECT_EQ(a.PlugName, b.PlugName);
    EXPECT_EQ(a.User, b.User);
    EXPECT_EQ(a.Priority, b.Priority);
    EXPECT_EQ(a.NumberTasks, b.NumberTasks);
  }
}

// A restart loads the job files on worker threads; the jobs still enter the queue in the
// order of the folder listing, so jobs of equal place keep that order, exactly as one file
// after the other did. A job folder whose job file is broken is left as it is, and the
// folders around it load.
TEST_F(ManagerObjectTest, ARestartQueuesEveryJobInFolderOrderAndLeavesABrokenJobFolderAsItIs) {
  std::vector<std::wstring> before;
  {
    TheNetworkManager m;
    ASSERT_TRUE(m.Init(dir_.WPath().c_str(), nullptr, nullptr));
    SimpleLockGuard guard(m.QueueLock());
    for (int i = 0; i < 60; ++i) {
      JobDesc desc;
      desc.name = L"job " + std::to_wstring(i);
      desc.priority = 10 + 20 * (i % 3);
      desc.submitted = MakeTime(2014, 3, 4, 9 + (i % 2), 30);
      desc.tasks = 2;
      std::unique_ptr<nrCJob2010> doc = MakeJobDocument(desc);
      TheJobManager* job = m.Jobs().CreateJob(*doc);
      ASSERT_NE(job, nullptr);
      ASSERT_TRUE(m.AddJob(job, true));
    }
    for (TheJobManager* job : m.Jobs().Queue()) before.push_back(job->Name());
    // A queued job holds its document as compact text, stored or loaded.
    for (TheJobManager* job : m.Jobs().Jobs()) EXPECT_TRUE(job->Job()->IsCompact()) << fc::WideToUtf8(job->Name());
  }
  const std::string broken = dir_.Path() + "/Network/Jobs/0000BEEF Broken";
  ::mkdir(broken.c_str(), 0755);
  std::ofstream(broken + "/Broken.xml") << "<?xml version=\"1.0\" ?>\n<Job><JobInfo><Name>Broken</Na";

  TheNetworkManager again;
  ASSERT_TRUE(again.Init(dir_.WPath().c_str(), nullptr, nullptr));
  ASSERT_EQ(again.JobCount(), 60);
  // Put in listing order before the manager listens: the first listing after a start takes
  // no job's key, which had cost it as much again as a listing.
  EXPECT_TRUE(again.Jobs().OrderedForListing());
  // The order a stable sort of the jobs in folder-listing order gives.
  std::vector<TheJobManager*> listed;
  g_FindFile find;
  const std::wstring jobs = dir_.WPath() + L"/Network/Jobs/";
  for (bool more = find.FindFirst((jobs + L"*").c_str()); more; more = find.FindNext()) {
    if (!find.IsDir() || find.IsDot()) continue;
    const uint32_t handle = static_cast<uint32_t>(std::wcstoul(std::wstring(find.FileName()).substr(0, 8).c_str(), nullptr, 16));
    if (TheJobManager* job = again.Jobs().FindJob(handle)) listed.push_back(job);
  }
  ASSERT_EQ(listed.size(), 60u);
  for (TheJobManager* job : listed) EXPECT_TRUE(job->Job()->IsCompact()) << fc::WideToUtf8(job->Name());
  std::stable_sort(listed.begin(), listed.end(), TheJobList::CompareJobs);
  EXPECT_EQ(again.Jobs().Queue(), listed);
  // Jobs of different places come back in the order they had.
  std::vector<std::wstring> after;
  for (TheJobManager* job : again.Jobs().Queue()) after.push_back(job->Name());
  for (size_t i = 0; i + 1 < after.size(); ++i) {
    for (size_t k = i + 1; k < after.size(); ++k) {
      if (TheJobList::CompareJobs(again.Jobs().Queue()[i], again.Jobs().Queue()[k])) {
        const auto a = std::find(before.begin(), before.end(), after[i]);
        const auto b = std::find(before.begin(), before.end(), after[k]);
        EXPECT_LT(a, b) << fc::WideToUtf8(after[i]) << " before " << fc::WideToUtf8(after[k]);
      }
    }
  }
  EXPECT_FALSE(again.Jobs().HasJobNamed(L"Broken"));
  std::ifstream kept(broken + "/Broken.xml");
  std::string text((std::istreambuf_iterator<char>(kept)), std::istreambuf_iterator<char>());
  EXPECT_EQ(text, "<?xml version=\"1.0\" ?>\n<Job><JobInfo><Name>Broken</Na");
}
}  // namespace
