// The client interface as a tool written against its public headers uses it, against a farm
// on loopback (the manager's and the render server's console hosts, taskrunner as the
// adapter): what a client reads back about a finished job and about a server is true, a
// submission reads the job's name and leaves the caller's job alone when it fails, a silent
// manager is reported as a time-out, a program without the client facade gets the library's
// texts and keeps its standard output to itself, and the README's example program follows a
// job to its end.
#include <signal.h>

#include <atomic>
#include <cstdlib>
#include <cwchar>
#include <memory>
#include <mutex>
#include <thread>

#include "clientapi/callback.h"
#include "clientapi/apifactory.h"
#include "clientapi/monitor.h"
#include "datamodel/jobs/job.h"
#include "datamodel/servers/server.h"
#include "foundation/core/textcodec.h"
#include "foundation/core/timetext.h"
#include "foundation/core/wformat.h"
#include "platform/clock/clock.h"
#include "tests/hosts/quickfarm.h"

namespace {

using namespace farmkit;

// The program's callback: the updates it is told of and its progress texts.
class Watcher : public doZadCallBack {
 public:
  void UpdateSpecific(uint32_t type, wchar_t* text) override {
    std::lock_guard<std::mutex> g(m_);
    updates_.push_back(fc::WideToUtf8(fc::WFormat(L"%u %s", type, text)));
  }
  void ProgressMsg(const wchar_t* text) override {
    std::lock_guard<std::mutex> g(m_);
    progress_.push_back(text != nullptr ? text : L"(null)");
  }
  bool Saw(const std::string& update) {
    std::lock_guard<std::mutex> g(m_);
    return std::find(updates_.begin(), updates_.end(), update) != updates_.end();
  }
  std::vector<std::wstring> Progress() {
    std::lock_guard<std::mutex> g(m_);
    return progress_;
  }

 private:
  std::mutex m_;
  std::vector<std::string> updates_;
  std::vector<std::wstring> progress_;
};

using Api = std::unique_ptr<nrManagerApi2010, void (*)(nrManagerApi2010*)>;
Api NewApi() { return Api(nrCreateManagerApi2010(), nrDestroyManagerApi2010); }

std::string Text(nrManagerApi& api) {
  const wchar_t* text = api.GetResponseText();
  return text != nullptr ? fc::WideToUtf8(text) : "(none)";
}

// A command job for taskrunner with its task table, filled the way a tool fills one; the
// record's name is set as given (SetName is not used). Each task waits until the file
// marker exists.
void CommandJob(nrCJob2010& job, const wchar_t* name, int tasks, const fs::path& marker, const fs::path& logs) {
  job.InitPluginData();
  std::wcsncpy(job.Job()->Name, name, 255);
  ASSERT_TRUE(job.SetPlugin(L"Command Line Tool", 300));
  job.SetFlag(JOB_ALLSERVERS | JOB_LEAVEINQUEUE);
  ASSERT_TRUE(job.Save());
  const std::wstring wait = L"{sh -c \"while [ ! -f " + fc::Utf8ToWide(marker.string()) +
                            L" ]; do sleep 0.05; done; echo task %tp1\"}";
  TiXmlNode* command = job.AddItem(job.FindPath(L"/Job/JobDetails"), L"cmdData");
  job.AddItem(command, L"Arguments", wait.c_str());
  job.AddItem(command, L"LogFolder", fc::Utf8ToWide(logs.string()).c_str());
  job.AddValue(command, L"TaskNameIdx", -1);
  job.AddValue(command, L"TaskTimeout", 60);
  TiXmlNode* list = job.AddItem(command, L"TaskList");
  job.AddItem(command, L"JobParams");
  for (int i = 1; i <= tasks; ++i) {
    job.AddItem(job.AddItem(list, L"Task"), L"Params", fc::WFormat(L"{%d}", i).c_str());
    tagJOBTASKS task{};
    task.hTask = static_cast<uint32_t>(i);
    ASSERT_TRUE(job.Tasks()->AddTask(task));
  }
  ASSERT_TRUE(job.Tasks()->SaveTaskState(job.ResetPath(L"/Job/JobTasks"), job));
}

// The server's state as the manager's server document (get server) says it.
uint32_t ServerStatus(nrManagerApi& api, const tag_GMAC& mac) {
  nrCServer server(nullptr);
  return api.GetServer(mac, server) ? server.Server()->CurStatus : 99u;
}

TEST(ClientFarm, WhatAClientReadsBackAboutAJobAndAServerIsTrue) {
  QuickFarm farm(1);
  const auto deadline = Clock::now() + std::chrono::seconds(60);
  ASSERT_TRUE(farm.Up(deadline)) << farm.Outputs();
  tag_GMAC mac{};
  gStringCondensed2Mac(L"02FA000000100000", &mac);

  // One interface for this thread's commands, one that a cache keeps current through the
  // notifications (its commands run on its listener thread).
  Api api = NewApi();
  ASSERT_NE(api, nullptr);
  ASSERT_TRUE(api->Connect(farm.ManagerPort(), 0, 0, L"127.0.0.1", false)) << Text(*api);
  Watcher program;
  Api watcher = NewApi();
  ASSERT_NE(watcher, nullptr);
  auto cache = std::make_unique<nrCMonitorImp>(watcher.get(), nullptr, &program);
  struct Disconnect {  // the listener ends before the cache it calls goes
    nrManagerApi2010* api;
    ~Disconnect() { api->Disconnect(false); }
  } disconnect{watcher.get()};
  watcher->SetCallBack(cache.get());
  ASSERT_TRUE(watcher->Connect(farm.ManagerPort(), 0, 0, L"127.0.0.1", true)) << Text(*watcher);

  // A registered, idle server is 1 in its document, in its file and in the cache.
  ASSERT_TRUE(farm.WaitUntil([&] { return ServerStatus(*api, mac) == 1; }, deadline))
      << ServerStatus(*api, mac) << "\n" << farm.Outputs();
  const fs::path serverFile = farm.ManagerRoot() / "Network" / "Servers" / "02FA000000100000.xml";
  EXPECT_TRUE(farm.WaitUntil([&] { return Element(ReadFile(serverFile), "CurStatus") == "1"; }, deadline))
      << ReadFile(serverFile);
  ASSERT_TRUE(cache->Refresh());
  ASSERT_EQ(cache->GetServerCount(), 1);
  EXPECT_EQ(cache->GetServerStateByMac(mac), 1);

  const fs::path logs = farm.Path() / "tasklogs";
  const fs::path marker = farm.Path() / "go";
  fs::create_directories(logs);

  // A job that cannot be written (no plug-in) fails with its own error and is left as it was.
  {
    nrCJob2010 unwritable;
    std::wcscpy(unwritable.Job()->Name, L"  No plug-in  ");
    EXPECT_EQ(api->SubmitJob(unwritable, nullptr), -1);
    EXPECT_EQ(api->GetError(), FC_ERR_INVALID_ARGUMENT) << Text(*api);
    EXPECT_STREQ(unwritable.Job()->Name, L"  No plug-in  ");
    EXPECT_STREQ(unwritable.UnicodeName(), L"");
    EXPECT_EQ(unwritable.FindPath(L"/Job"), nullptr);  // its document is still empty
  }

  // A job whose record holds only Name goes in under that name, its blanks cut.
  nrCJob2010 job;
  CommandJob(job, L"  Held job  ", 2, marker, logs);
  if (HasFatalFailure()) return;
  const int submitted = api->SubmitJob(job, nullptr);
  ASSERT_GE(submitted, 0) << Text(*api) << " error " << api->GetError();
  const auto handle = static_cast<uint32_t>(submitted);
  const std::string id = std::to_string(handle);
  EXPECT_STREQ(job.UnicodeName(), L"Held job");

  // At work, the server is 2 in its document.
  EXPECT_TRUE(farm.WaitUntil([&] { return ServerStatus(*api, mac) == 2; }, deadline)) << farm.Outputs();

  WriteFile(marker, "");
  ASSERT_TRUE(farm.WaitUntil([&] { return program.Saw("11 " + id); }, deadline)) << farm.Outputs();

  // The finished job reads back complete, with its task table as it is now.
  nrCJob2010 back;
  back.InitPluginData();
  ASSERT_TRUE(api->GetJob(handle, back)) << Text(*api);
  EXPECT_STREQ(back.UnicodeName(), L"Held job");
  EXPECT_TRUE(back.Complete());
  EXPECT_EQ(back.Tasks()->TaskCount(), 2);
  EXPECT_EQ(back.Tasks()->CompletedCount(), 2);

  // The cache's full job object agrees with its own record.
  tag_XmlJob record{};
  ASSERT_TRUE(farm.WaitUntil([&] { return cache->GetJobRecordByHandle(handle, &record) && (record.Flags & JOB_COMPLETE); },
                             deadline));
  auto* full = dynamic_cast<nrCJob*>(cache->GetJobObjectByHandle(handle));
  ASSERT_NE(full, nullptr);
  EXPECT_TRUE(full->Complete());
  cache->ReleaseUpdates();

  // Loading the real task table leaves flags and counts that agree with it.
  back.SetApi(nullptr);
  back.ResetFlag(JOB_COMPLETE);
  back.Job()->TasksCompleted = 0;
  ASSERT_TRUE(api->GetTaskMetadata(back)) << Text(*api);
  EXPECT_TRUE(back.Complete());
  EXPECT_EQ(back.Job()->TasksCompleted, 2);

  // Idle again, then lost: 1, then 0 in its document and, once the manager has stopped, in
  // its file.
  EXPECT_TRUE(farm.WaitUntil([&] { return ServerStatus(*api, mac) == 1; }, deadline)) << farm.Outputs();
  ASSERT_TRUE(farm.KillServer(0));
  EXPECT_TRUE(farm.WaitUntil([&] { return ServerStatus(*api, mac) == 0; }, deadline)) << farm.Outputs();
  api->Disconnect(false);
  watcher->Disconnect(false);
  EXPECT_TRUE(farm.Stop()) << farm.Outputs();
  EXPECT_EQ(Element(ReadFile(serverFile), "CurStatus"), "0") << ReadFile(serverFile);
}

// Runs call on a thread while the test's clock moves forward, until it returns.
template <typename Call>
bool RunWhileTimePasses(fc::clock::ManualClock& clock, Call call) {
  std::atomic<bool> done{false};
  bool result = true;
  std::thread worker([&] {
    result = call();
    done = true;
  });
  const auto limit = Clock::now() + std::chrono::seconds(30);
  while (!done && Clock::now() < limit) {
    clock.AdvanceMs(2000);
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  worker.join();
  return result;
}

TEST(ClientFarm, AManagerThatAcceptsButNeverAnswersIsReportedAsATimeOut) {
  QuickFarm farm(0);
  const auto deadline = Clock::now() + std::chrono::seconds(30);
  ASSERT_TRUE(farm.Up(deadline)) << farm.Outputs();
  const uint16_t port = farm.ManagerPort();
  Api api = NewApi();
  ASSERT_NE(api, nullptr);

  // Stopped, the manager's connections are still accepted (by the system), but nothing answers.
  farm.Manager().Signal(SIGSTOP);
  {
    fc::clock::ManualClock clock;
    fc::clock::ScopedClockSource use(clock);
    EXPECT_FALSE(RunWhileTimePasses(clock, [&] { return api->Connect(port, 0, 0, L"127.0.0.1", false); }));
    EXPECT_EQ(api->GetError(), FC_ERR_TIMED_OUT) << Text(*api);
    EXPECT_FALSE(api->IsConnected());
    tag_QstManagerInfo info{};
    EXPECT_FALSE(RunWhileTimePasses(clock, [&] { return api->ProbeManager(L"127.0.0.1", port, &info); }));
    EXPECT_EQ(api->GetError(), FC_ERR_TIMED_OUT) << Text(*api);
  }
  farm.Manager().Signal(SIGCONT);

  // Answering again, it is told apart: a wrong answer is no time-out.
  ASSERT_TRUE(api->Connect(port, 0, 0, L"127.0.0.1", false)) << Text(*api);
  nrCJob2010 back;
  EXPECT_FALSE(api->GetJob(12345, back));
  EXPECT_EQ(api->GetError(), FC_ERR_NONE);
  api->Disconnect(false);
  EXPECT_TRUE(farm.Stop()) << farm.Outputs();
}

TEST(ClientFarm, AProgramWithoutTheFacadeGetsTheLibrarysTextsAndKeepsItsStandardOutput) {
  // This program loads the library from the build folder, which holds the language files
  // the way an installation does; no path object is made and no resource folder is named.
  ASSERT_EQ(std::getenv("NW_RES_PATH"), nullptr);
  ASSERT_EQ(std::getenv("ZT_MSG_ECHO_TO_SHELL"), nullptr);
  QuickFarm farm(0);
  const auto deadline = Clock::now() + std::chrono::seconds(30);
  ASSERT_TRUE(farm.Up(deadline)) << farm.Outputs();

  // With the first port of the notification listener taken, the library has something to
  // say while connecting.
  const int taken = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  sockaddr_in first{};
  first.sin_family = AF_INET;
  first.sin_port = htons(30000);
  first.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  const bool holding = ::bind(taken, reinterpret_cast<sockaddr*>(&first), sizeof first) == 0;

  Watcher program;
  Api api = NewApi();
  ASSERT_NE(api, nullptr);
  api->SetCallBack(&program);
  testing::internal::CaptureStdout();
  testing::internal::CaptureStderr();
  const bool connected = api->Connect(farm.ManagerPort(), 0, 0, L"127.0.0.1", true);
  api->Disconnect(false);
  // A port where nothing listens: the refusal in words.
  const bool refused = !api->Connect(FreePort(), 0, 0, L"127.0.0.1", false);
  const std::string out = testing::internal::GetCapturedStdout();
  const std::string err = testing::internal::GetCapturedStderr();
  ::close(taken);
  EXPECT_TRUE(connected);
  EXPECT_EQ(out, "");
  if (holding) {
    EXPECT_NE(err.find("WRN: Port 30000 was in use"), std::string::npos) << err;
  }
  EXPECT_EQ(err.find("DBG:"), std::string::npos) << err;
  ASSERT_TRUE(refused);
  EXPECT_EQ(api->GetError(), FC_ERR_REFUSED);
  const std::string text = Text(*api);
  EXPECT_EQ(text.find("Resources Not Loaded"), std::string::npos) << text;
  EXPECT_EQ(text.find("missing message"), std::string::npos) << text;
  const std::vector<std::wstring> progress = program.Progress();
  ASSERT_FALSE(progress.empty());
  for (const std::wstring& line : progress) {
    EXPECT_EQ(line.find(L"missing message"), std::wstring::npos) << fc::WideToUtf8(line);
    EXPECT_FALSE(line.empty());
  }
  api->SetCallBack(nullptr);
  EXPECT_TRUE(farm.Stop()) << farm.Outputs();
}

TEST(ClientFarm, TheReadmeExampleFollowsAJobToItsEnd) {
  // The README shows the example program as it is built.
  const char* source = std::getenv("FC_SOURCE_DIR");
  ASSERT_NE(source, nullptr);
  const std::string example = ReadFile(fs::path(source) / "examples" / "client" / "followjob.cpp");
  ASSERT_FALSE(example.empty());
  EXPECT_NE(ReadFile(fs::path(source) / "README.md").find(example), std::string::npos)
      << "README.md does not hold examples/client/followjob.cpp as it is";

  QuickFarm farm(1);
  const auto deadline = Clock::now() + std::chrono::seconds(60);
  ASSERT_TRUE(farm.Up(deadline)) << farm.Outputs();
  const fs::path logs = farm.Path() / "tasklogs";
  fs::create_directories(logs);
  std::unique_ptr<Program> follow =
      Program::Start(FOLLOWJOB_PATH, {"127.0.0.1", std::to_string(farm.ManagerPort()), logs.string()});
  ASSERT_TRUE(follow->Started());
  std::vector<Program*> all = farm.All();
  all.push_back(follow.get());
  const bool ended = farm.WaitUntil([&] {
    Program::ReadAny(all, 50);
    return follow->Output().find(" is complete: ") != std::string::npos;
  }, deadline);
  EXPECT_EQ(follow->Exit(kMustComeMs), 0) << follow->Output();
  EXPECT_TRUE(ended) << follow->Output() << "\n" << farm.Outputs();
  const std::string out = follow->Output();
  EXPECT_NE(out.find("submitted job "), std::string::npos) << out;
  EXPECT_NE(out.find("5 of 5 tasks done\n"), std::string::npos) << out;
  EXPECT_NE(out.find(" is complete: yes, 5 of 5 tasks done\n"), std::string::npos) << out;
  EXPECT_EQ(out.find("DBG:"), std::string::npos) << out;
  for (int task = 1; task <= 5; ++task) {
    EXPECT_NE(ReadFile(logs / ("Task " + std::to_string(task) + ".log")).find("task " + std::to_string(task)),
              std::string::npos);
  }
  EXPECT_TRUE(farm.Stop()) << farm.Outputs();
}

}  // namespace
