// Job reception and the job state machine of the render server, with a job type of the
// test's own (a scripted job server) and a fake manager on loopback: the answers to jobs,
// the archive, the task flow with its digits, the duplicate-block rule, repeated reports,
// the time-outs on an injected clock and the results held while the manager is lost.
#include <gtest/gtest.h>

#include <filesystem>
#include <mutex>
#include <string>
#include <vector>

#include "datamodel/jobs/appinfo.h"
#include "foundation/archive/scenearchive.h"
#include "tests/renderserver/core/serverrig.h"
#include "transport/bytes.h"

namespace {

using serverkit::JobDocument;
using serverkit::JobFile;
using serverkit::Link;
using serverkit::Received;

// What the scripted job type does, set by each test.
struct Script {
  std::mutex lock;
  bool accept = true;
  bool rejected = false;
  bool readyOnLaunch = true;
  bool downOnEnd = true;
  uint32_t up = 180000;
  uint32_t down = 60000;
  uint32_t busy = 1000;
  std::vector<std::string> calls;

  void Call(const std::string& what) {
    std::lock_guard<std::mutex> hold(lock);
    calls.push_back(what);
  }
  int Count(const std::string& what) {
    std::lock_guard<std::mutex> hold(lock);
    int n = 0;
    for (const std::string& c : calls) n += c == what;
    return n;
  }
};
Script* g_script = nullptr;

class ScriptedAppInfo : public nrAppInfo3 {
 public:
  bool Valid() override { return true; }
  const wchar_t* AppDisplayNameShort() override { return L"scripted"; }
  uint32_t AppUpTimeout() override { return g_script->up; }
  uint32_t AppDownTimeout() override { return g_script->down; }
  uint32_t AppBusyTimeout() override { return g_script->busy; }
};

class ScriptedJob : public nrCJob2010 {
 public:
  explicit ScriptedJob(nrXml& xml) : nrCJob2010(xml) {}
  void InitPluginData() override {
    if (m_tasks == nullptr) m_tasks = new nrTaskManager();
    delete m_appInfo;
    m_appInfo = new ScriptedAppInfo();
  }
};

class ScriptedJobServer : public nrCJobServer {
 public:
  ScriptedJobServer(NetworkServer* server, nrCJob* job) : nrCJobServer(server, job) {}
  bool EvaluateJob(tag_NEWJOBRESPONSE& answer) override {
    g_script->Call("evaluate");
    if (!g_script->accept) answer.SetReason(L"not for this server");
    return g_script->accept;
  }
  void LaunchApp() override {
    g_script->Call("launch");
    if (g_script->readyOnLaunch) m_Server->AppReady();
  }
  void NewTask(tagTASKBLOCK* block) override { g_script->Call("task " + std::to_string(block->hTask[0])); }
  void EndJob() override {
    g_script->Call("end");
    if (g_script->downOnEnd) m_Server->AppDown();
  }
  void ShutDown() override { g_script->Call("shutdown"); }
  bool IsRejected() override { return g_script->rejected; }
};

class ScriptedPlugin : public nrPlugin {
 public:
  nrCJobServer* JobServer(nrXml& job, NetworkServer* server) override {
    auto* object = new ScriptedJob(job);
    object->InitPluginData();
    if (!object->Load()) {
      delete object;
      return nullptr;
    }
    return new ScriptedJobServer(server, object);
  }
};

class ScriptedRegistry : public nrPluginManager {
 public:
  bool Init(nrSystemPath*) override { return true; }
  int Enum(int index, FARMCORE_DESCRIPTOR* out) override {
    if (index != 0) return -1;
    out->SetName(L"Scripted");
    out->SetDescription(L"scripted job type");
    out->Version = -1;
    return 1;
  }
  int Count() override { return 1; }
  void SetServerType(int) override {}
  nrPlugin* CreateInstance(FARMCORE_DESCRIPTOR* d) override {
    if (d == nullptr || std::wcscmp(d->Name, L"Scripted") != 0) return nullptr;
    return new ScriptedPlugin();
  }
  void DestroyInstance(nrPlugin* plugin) override { delete plugin; }
};

nrPluginManager* MakeScriptedRegistry() { return new ScriptedRegistry(); }

struct Answer {
  int32_t flags = -1;
  std::string reason;
};

class JobFlow : public serverkit::ServerRig {
 protected:
  JobFlow() {
    g_script = &script_;
    nrSetPluginManagerFactory(&MakeScriptedRegistry);
    manager_.SetKeepAlive(true);
  }
  ~JobFlow() override {
    Stop();
    nrSetPluginManagerFactory(nullptr);
    g_script = nullptr;
  }

  // The job transfer of the manager: 0x0C, the job file, the answer, the archive when asked.
  Answer SendJob(const JobFile& spec, const std::string& archive = std::string()) {
    const int ended = log_.Count(L"Manager connection ended.");
    Answer answer = Transfer(spec, archive);
    // The manager closes the connection; UDP packets that cross the end of the session
    // would find the link busy.
    EXPECT_TRUE(log_.WaitFor(L"Manager connection ended.", ended + 1));
    // The session's line comes just before the link is up again.
    const auto end = serverkit::Clock::now() + std::chrono::seconds(10);
    while (server_->Handler()->LinkState() == ConnectionHandler::kLinkSession && serverkit::Clock::now() < end) {
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    return answer;
  }
  Answer Transfer(const JobFile& spec, const std::string& archive) {
    Answer answer;
    Link link(serverPort_);
    if (link.Byte() != 1) return answer;
    link.Packet(GPacketCode::SendJob);
    if (link.Byte() != 1) return answer;
    if (!link.SendFile(JobDocument(spec))) return answer;
    const std::string bytes = link.Read(kJobResponseBytes);
    if (bytes.size() != kJobResponseBytes) return answer;
    answer.flags = static_cast<int32_t>(fcbytes::GetLE32(reinterpret_cast<const uint8_t*>(bytes.data())));
    answer.reason = std::string(bytes.c_str() + 8);
    if ((answer.flags & JOBRESPONSE_REFUSED) == 0 && (answer.flags & JOBRESPONSE_SEND_ARCHIVE) != 0) {
      link.SendFile(archive);
    }
    return answer;  // the manager closes the connection
  }
  // Start, registration, and an accepted job whose application is ready ('3').
  void ReadyJob() {
    Start();
    Register();
    const Answer answer = SendJob(JobFile());
    ASSERT_EQ(answer.flags, 0) << answer.reason;
    ASSERT_TRUE(manager_.WaitDigit('3'));
    ASSERT_EQ(server_->JobState(), TheNetworkServer::kJobReady);
  }
  // Moves the clock step by step, each step once the server has run its timers at the time
  // of the step before (FakeManager::Step), until a packet of the code arrives or limitMs of
  // clock time have passed; the clock time that took. A report due at a deadline thus comes
  // within two steps of it, whatever the machine's speed.
  uint64_t PumpFor(GPacketCode code, Received& out, uint64_t step = 1000, uint64_t limitMs = 600000) {
    const uint64_t start = clock_.MonotonicMs();
    bool found = manager_.TakeKept(code, out);
    while (!found && clock_.MonotonicMs() - start < limitMs && manager_.Step(clock_, step)) {
      found = manager_.TakeKept(code, out);
    }
    EXPECT_TRUE(found);
    return clock_.MonotonicMs() - start;
  }
  // As PumpFor, until the log holds the text. Log lines reach the log through its writer
  // thread, so a line may show a step or more after its deadline.
  uint64_t PumpForLog(const std::wstring& text, uint64_t step, uint64_t limitMs = 600000) {
    const uint64_t start = clock_.MonotonicMs();
    while (!log_.WaitFor(text, 1, 1) && clock_.MonotonicMs() - start < limitMs && manager_.Step(clock_, step)) {
    }
    EXPECT_TRUE(log_.WaitFor(text)) << fc::WideToUtf8(text);
    return clock_.MonotonicMs() - start;
  }

  Script script_;
};

TEST_F(JobFlow, AnswersToJobs) {
  struct Case {
    JobFile spec;
    bool accept;
    bool rejected;
    int32_t flags;
    std::string reason;
  } cases[] = {
      {{"Shot 12", "Scripted", 0, ""}, true, false, 0x00, ""},
      {{"Shot 12", "Nothing", 0, ""}, true, false, 0x09, ""},
      {{"../evil", "Scripted", 0, ""}, true, false, 0x11, "The job file could not be loaded."},
      {{"Shot 12", "Scripted", 0, ""}, false, true, 0x81, "not for this server"},
      {{"Shot 12", "Scripted", 0, ""}, false, false, 0x01, "not for this server"},
      {{"Shot 12", "Scripted", 20, ""}, true, false, 0x02, ""},
      {{"Shot 12", "Scripted", 4000000000u, ""}, true, false, 0x05, ""},  // about 4 TB of archive
  };
  Start();
  Register();
  for (const Case& c : cases) {
    SCOPED_TRACE(c.spec.name + " / " + c.spec.plugin + " / " + std::to_string(c.flags));
    script_.accept = c.accept;
    script_.rejected = c.rejected;
    script_.readyOnLaunch = false;
    const Answer answer = SendJob(c.spec, "not an archive");
    EXPECT_EQ(answer.flags, c.flags);
    EXPECT_EQ(answer.reason, c.reason);
  }
  EXPECT_TRUE(log_.WaitFor(L"The job type Nothing is not installed on this render server."));
  EXPECT_TRUE(log_.WaitFor(L"The job name \"../evil\" cannot be used as a file name"));
  EXPECT_FALSE(std::filesystem::exists(install_.Net("evil.xml")));
  EXPECT_TRUE(log_.WaitFor(L"The job type Scripted rejected this render server."));
  EXPECT_TRUE(log_.WaitFor(L"Not enough disk space"));
}

TEST_F(JobFlow, AJobFileThatDoesNotArriveEndsTheConnection) {
  Start();
  Register();
  Link link(serverPort_);
  ASSERT_EQ(link.Byte(), 1);
  link.Packet(GPacketCode::SendJob);
  ASSERT_EQ(link.Byte(), 1);
  link.Write(std::string(4, '\0'));  // a job file of size 0
  EXPECT_EQ(link.Byte(), 0);         // refused
  // No answer follows and the manager is not left waiting for one: the server hangs up.
  EXPECT_TRUE(link.ClosedByPeer(5000));
  EXPECT_TRUE(log_.WaitFor(L"The job file could not be received"));
  EXPECT_FALSE(server_->HasJobServer());
}

TEST_F(JobFlow, AnAcceptedArchiveIsUnpackedIntoTheWorkFolderBeforeTheLaunch) {
  serverkit::Scratch files;
  serverkit::WriteFile(files.File("scene.txt"), "frame data");
  const std::wstring list = fc::Utf8ToWide(files.File("scene.txt")) + std::wstring(1, L'\0') + L'\0';
  ASSERT_TRUE(nrPrz(fc::Utf8ToWide(files.File("job.prz")).c_str(), list.c_str(), nullptr));
  Start();
  Register();
  JobFile spec;
  spec.archiveKb = 4;
  const Answer answer = SendJob(spec, serverkit::ReadFile(files.File("job.prz")));
  EXPECT_EQ(answer.flags, JOBRESPONSE_SEND_ARCHIVE);
  ASSERT_TRUE(manager_.WaitDigit('3'));
  EXPECT_EQ(serverkit::ReadFile(install_.Work("scene.txt")), "frame data");
  EXPECT_TRUE(std::filesystem::exists(install_.Work("Shot 12.xml")));
  EXPECT_EQ(fc::WideToUtf8(server_->JobFile()), install_.Work("Shot 12.xml"));
  EXPECT_EQ(fc::WideToUtf8(server_->ArchiveFile()), install_.Work("Shot 12.prz"));
}

TEST_F(JobFlow, AnArchiveOnTheJobShareIsCopiedInsteadOfSent) {
  serverkit::Scratch share;
  const std::string folder = share.File("0000004D Shot 12");  // the handle 77 and the name
  std::filesystem::create_directories(folder);
  serverkit::WriteFile(folder + "/scene.txt", "from the share");
  const std::wstring list = fc::Utf8ToWide(folder + "/scene.txt") + std::wstring(1, L'\0') + L'\0';
  ASSERT_TRUE(nrPrz(fc::Utf8ToWide(folder + "/Shot 12.prz").c_str(), list.c_str(), nullptr));
  std::filesystem::remove(folder + "/scene.txt");
  Start();
  Register();
  JobFile spec;
  spec.archiveKb = 4;
  spec.jobShare = share.Path();
  EXPECT_EQ(SendJob(spec).flags, 0);  // nothing to send: the server reads the share
  ASSERT_TRUE(manager_.WaitDigit('3'));
  EXPECT_EQ(serverkit::ReadFile(install_.Work("scene.txt")), "from the share");
  EXPECT_TRUE(log_.Has(L"Using the archive " + fc::Utf8ToWide(folder) + L"/Shot 12.prz."));

  // A share that does not hold the archive: it is sent over the connection.
  spec.jobShare = share.File("elsewhere");
  EXPECT_EQ(SendJob(spec, "not an archive").flags, JOBRESPONSE_SEND_ARCHIVE);
  EXPECT_TRUE(log_.WaitFor(L"cannot be read; the archive is transferred."));
}

TEST_F(JobFlow, ABlockIsTakenDoneAcknowledgedAndTheJobStopped) {
  ReadyJob();
  manager_.SendBlock({5, 6, 7, 9});
  ASSERT_TRUE(manager_.WaitDigit('1'));
  EXPECT_EQ(server_->JobState(), TheNetworkServer::kJobBusy);
  EXPECT_EQ(script_.Count("task 5"), 1);

  server_->AppTaskCompleted();  // the job server reports the block done
  Received done;
  ASSERT_TRUE(manager_.WaitFor(GPacketCode::TaskComplete, done));
  int32_t count = 0;
  uint32_t ids[59];
  gReadTaskBlock(done.packet.DataBytes(), count, ids);
  EXPECT_EQ(count, 4);
  EXPECT_EQ(std::vector<uint32_t>(ids, ids + 4), (std::vector<uint32_t>{5, 6, 7, 9}));
  EXPECT_EQ(server_->JobState(), TheNetworkServer::kJobBlockDone);

  manager_.SendDigit('5');
  ASSERT_TRUE(log_.WaitFor(L"Task block acknowledged."));
  EXPECT_EQ(server_->JobState(), TheNetworkServer::kJobReady);

  manager_.Send(GPacketCode::StopJob);
  ASSERT_TRUE(manager_.WaitDigit('4'));
  ASSERT_TRUE(log_.WaitFor(L"Dropping the job.", 2));  // once at the reception, once now
  EXPECT_EQ(server_->JobState(), TheNetworkServer::kJobNone);
  EXPECT_FALSE(server_->HasJobServer());
  EXPECT_EQ(script_.Count("end"), 1);
  EXPECT_EQ(script_.Count("shutdown"), 1);
  EXPECT_STREQ(server_->JobFile(), L"");
}

TEST_F(JobFlow, OnlyABlockInHandIsTakenAsADuplicate) {
  ReadyJob();
  manager_.SendBlock({5, 6});
  ASSERT_TRUE(manager_.WaitDigit('1'));
  // Busy with it: the same block again is acknowledged, not started twice.
  manager_.SendBlock({5, 6});
  ASSERT_TRUE(manager_.WaitDigit('1'));
  server_->AppTaskCompleted();
  Received done;
  ASSERT_TRUE(manager_.WaitFor(GPacketCode::TaskComplete, done));
  // Done but not yet acknowledged: still the same block.
  manager_.SendBlock({5});
  ASSERT_TRUE(manager_.WaitDigit('1'));
  EXPECT_EQ(script_.Count("task 5"), 1);
  manager_.SendDigit('5');
  ASSERT_TRUE(log_.WaitFor(L"Task block acknowledged."));
  // Ready again: a block that starts with the same task is new work (a reset task) and runs.
  manager_.SendBlock({5});
  ASSERT_TRUE(manager_.WaitDigit('1'));
  EXPECT_EQ(script_.Count("task 5"), 2);
  EXPECT_EQ(server_->JobState(), TheNetworkServer::kJobBusy);
}

TEST_F(JobFlow, ABlockWithNoTasksOrMoreThanABlockHoldsIsRefusedAndTheJobStaysReady) {
  ReadyJob();
  const std::vector<uint32_t> ids(59, 5);
  for (const int32_t count : {0, -1, 60}) {
    SCOPED_TRACE(count);
    manager_.SendUdp(gMakeTaskBlockPacket(GPacketCode::TaskBlock, &manager_.Mac(), count, ids.data()));
    ASSERT_TRUE(manager_.WaitDigit('2'));
    EXPECT_TRUE(log_.WaitFor(L"A task block of " + std::to_wstring(count) + L" tasks was refused"));
    EXPECT_EQ(server_->JobState(), TheNetworkServer::kJobReady);
  }
  EXPECT_EQ(script_.Count("task 0"), 0);  // nothing was started
  // The next proper block is taken at once.
  manager_.SendBlock({5});
  ASSERT_TRUE(manager_.WaitDigit('1'));
  EXPECT_EQ(script_.Count("task 5"), 1);
}

TEST_F(JobFlow, BlocksWithoutAReadyJobAreRefusedOrLeftToTheStateMachine) {
  Start();
  Register();
  manager_.SendBlock({1});  // no job at all
  ASSERT_TRUE(manager_.WaitDigit('2'));
  script_.readyOnLaunch = false;
  ASSERT_EQ(SendJob(JobFile()).flags, 0);
  manager_.SendBlock({1});  // launching: not ready for tasks
  ASSERT_TRUE(manager_.WaitDigit('2'));
  EXPECT_TRUE(log_.WaitFor(L"The task block cannot be taken now."));
  server_->AppTaskError(L"broken");  // error reported, not acknowledged yet
  Received error;
  ASSERT_TRUE(manager_.WaitFor(GPacketCode::TaskError, error));
  manager_.SendBlock({1});  // no answer in state 5
  EXPECT_FALSE(manager_.WaitDigit('1', 300));
  EXPECT_EQ(script_.Count("task 1"), 0);
}

TEST_F(JobFlow, AnErrorIsRepeatedUntilAcknowledgedThenTheJobEnds) {
  ReadyJob();
  manager_.SendBlock({3});
  ASSERT_TRUE(manager_.WaitDigit('1'));
  server_->AppTaskError(L"render failed");
  Received error;
  ASSERT_TRUE(manager_.WaitFor(GPacketCode::TaskError, error));
  EXPECT_EQ(gReadPacketText(error.packet), L"render failed");
  // Not acknowledged within AckTimeout: sent again.
  const uint64_t took = PumpFor(GPacketCode::TaskError, error);
  EXPECT_EQ(gReadPacketText(error.packet), L"render failed");
  EXPECT_GE(took, 20000u);
  manager_.SendDigit('6');
  ASSERT_TRUE(manager_.WaitDigit('4'));
  EXPECT_EQ(script_.Count("end"), 1);
}

// A block done is reported until the manager answers, however long that takes (the
// manager answers once it has stored the completion): the report is never given up, a new
// block meanwhile is not taken (it would put the report aside; the report goes again
// instead), and a manager that registers the server again gets the report at once in the
// held form, with its job, as are its repeats. An error report still ends the job after
// its repeats.
TEST_F(JobFlow, AReportOfABlockDoneIsKeptUntilAnsweredAndAnErrorIsGivenUp) {
  ReadyJob();
  manager_.SendBlock({3});
  ASSERT_TRUE(manager_.WaitDigit('1'));
  server_->AppTaskCompleted();
  Received r;
  ASSERT_TRUE(manager_.WaitFor(GPacketCode::TaskComplete, r));
  for (int repeat = 0; repeat < 4; ++repeat) PumpFor(GPacketCode::TaskComplete, r);  // AckRetries is 2
  EXPECT_EQ(server_->JobState(), TheNetworkServer::kJobBlockDone);
  EXPECT_EQ(script_.Count("end"), 0);
  manager_.SendBlock({4});
  ASSERT_TRUE(manager_.WaitFor(GPacketCode::TaskComplete, r));
  EXPECT_FALSE(manager_.WaitDigit('1', 300));
  EXPECT_EQ(script_.Count("task 4"), 0);

  const int downs = log_.Count(L"The manager has shut down.");
  manager_.Send(GPacketCode::ManagerDown);
  ASSERT_TRUE(log_.WaitFor(L"The manager has shut down.", downs + 1));
  manager_.Forget();
  Register();
  for (int report = 0; report < 2; ++report) {
    SCOPED_TRACE(report == 0 ? "at the registration" : "repeated");
    if (report == 0) {
      ASSERT_TRUE(manager_.WaitFor(GPacketCode::DeferredTaskComplete, r));
    } else {
      PumpFor(GPacketCode::DeferredTaskComplete, r);
    }
    GDeferredReport held;
    ASSERT_TRUE(gReadDeferredReport(r.packet, held));
    EXPECT_EQ(held.jobHandle, 77u);
    EXPECT_EQ(held.tasks, std::vector<uint32_t>{3});
  }
  manager_.SendDigit('5');
  ASSERT_TRUE(log_.WaitFor(L"Task block acknowledged."));
  manager_.SendBlock({4});
  ASSERT_TRUE(manager_.WaitDigit('1'));
  EXPECT_EQ(script_.Count("task 4"), 1);

  server_->AppTaskError(L"render failed");
  ASSERT_TRUE(PumpLog(L"The manager did not acknowledge the error.", 2000));
  ASSERT_TRUE(manager_.WaitDigit('4'));
  EXPECT_EQ(script_.Count("end"), 1);
}

TEST_F(JobFlow, TimeOutsOfLaunchTasksAndEnd) {
  struct Case {
    const char* what;
    std::wstring text;
    uint64_t after;
  } cases[] = {
      {"launch", L"The application did not start within 3 minutes.", 180000},
      {"busy", L"The job did not end in time.", 120000},  // 1000 ms is raised to two minutes
      {"end", L"The job did not end within 1 minutes.", 60000},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    script_.readyOnLaunch = std::string(c.what) != "launch";
    script_.downOnEnd = false;
    Start();
    Register();
    ASSERT_EQ(SendJob(JobFile()).flags, 0);
    if (std::string(c.what) != "launch") {
      ASSERT_TRUE(manager_.WaitDigit('3'));
      manager_.SendBlock({8});
      ASSERT_TRUE(manager_.WaitDigit('1'));
    }
    if (std::string(c.what) == "end") {
      manager_.Send(GPacketCode::StopJob);
      ASSERT_TRUE(log_.WaitFor(L"The manager asked to stop the job."));
      EXPECT_GE(PumpForLog(c.text, 3000), c.after);
    } else {
      Received error;
      const uint64_t took = PumpFor(GPacketCode::TaskError, error, 3000);
      EXPECT_EQ(gReadPacketText(error.packet), c.text);
      EXPECT_GE(took, c.after);
      EXPECT_LE(took, c.after + 2 * 3000);
    }
    ASSERT_TRUE(manager_.WaitDigit('4'));
    Stop();
    manager_.Forget();
  }
}

TEST_F(JobFlow, ResultsHeldWhileTheManagerIsLostGoOutAfterItsNextSession) {
  struct Case {
    bool error;
  } cases[] = {{false}, {true}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.error ? "error" : "block");
    ReadyJob();
    manager_.SendBlock({5, 6, 7, 9});
    ASSERT_TRUE(manager_.WaitDigit('1'));
    const int downs = log_.Count(L"The manager has shut down.");
    manager_.Send(GPacketCode::ManagerDown);
    ASSERT_TRUE(log_.WaitFor(L"The manager has shut down.", downs + 1));
    if (c.error) {
      server_->AppTaskError(L"lost frame");
    } else {
      server_->AppTaskCompleted();
    }
    EXPECT_EQ(server_->HeldKind(), c.error ? TheNetworkServer::kHeldTaskError : TheNetworkServer::kHeldBlock);
    EXPECT_EQ(server_->JobState(), TheNetworkServer::kJobBusy);
    Register();  // the manager is back
    Received held;
    ASSERT_TRUE(manager_.WaitFor(c.error ? GPacketCode::DeferredTaskError : GPacketCode::DeferredTaskComplete, held));
    const uint8_t* data = held.packet.DataBytes();
    EXPECT_EQ(fcbytes::GetLE32(data), 77u);  // the job's handle
    EXPECT_EQ(fcbytes::GetLE32(data + 4), 4u);
    EXPECT_EQ(fcbytes::GetLE32(data + 8), 5u);
    EXPECT_EQ(fcbytes::GetLE32(data + 20), 9u);
    GDeferredReport report;
    ASSERT_TRUE(gReadDeferredReport(held.packet, report));
    if (c.error) {
      EXPECT_EQ(report.error, L"lost frame");
    }
    EXPECT_EQ(server_->HeldKind(), TheNetworkServer::kHeldNone);
    EXPECT_FALSE(server_->ManagerLost());
    EXPECT_EQ(server_->JobState(), c.error ? TheNetworkServer::kJobError : TheNetworkServer::kJobBlockDone);
    Stop();
    manager_.Forget();
  }
}

TEST_F(JobFlow, AnArchiveThatCannotBeUnpackedIsReportedAsALoadErrorAfterFiveSeconds) {
  Start();
  Register();
  JobFile spec;
  spec.archiveKb = 4;
  const Answer answer = SendJob(spec, "not an archive");
  ASSERT_EQ(answer.flags, JOBRESPONSE_SEND_ARCHIVE);
  ASSERT_TRUE(log_.WaitFor(L"could not be unpacked"));
  EXPECT_EQ(server_->JobState(), TheNetworkServer::kJobLoadError);
  EXPECT_EQ(script_.Count("launch"), 0);
  Received error;
  const uint64_t took = PumpFor(GPacketCode::TaskError, error, 500);
  EXPECT_EQ(gReadPacketText(error.packet), L"The job could not be loaded.");
  EXPECT_GE(took, 5000u);
  ASSERT_TRUE(log_.WaitFor(L"Dropping the job.", 2));
  EXPECT_FALSE(server_->HasJobServer());
}

}  // namespace
