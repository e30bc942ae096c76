// The adapter job server against fake adapters (small sh scripts that log their arguments):
// evaluation answers by the exit-code rule, the operations' argument vectors, task blocks in
// runs of consecutive tasks, failures reported through the callbacks, stopping a running
// task with everything it started, and the end of the job thread before the object goes.
#include <gtest/gtest.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "foundation/core/textcodec.h"
#include "renderserver/core/adapterjobserver.h"
#include "renderserver/core/networkserver.h"
#include "renderserver/plugins/adapter.h"
#include "tests/renderserver/core/serverkit.h"

// Every fsync of this program is counted and then carried out.
std::atomic<int> gFlushes{0};
extern "C" int fsync(int fd) {
  gFlushes.fetch_add(1);
  return static_cast<int>(syscall(SYS_fsync, fd));
}

namespace {

using serverkit::ReadFile;
using serverkit::Scratch;
using serverkit::WriteScript;

// The render server as the job server sees it: two paths and the callbacks, recorded.
class RecordingServer : public NetworkServerImp {
 public:
  bool Init(const wchar_t*, nrXmlCfgCB*, nrSysLogCB*) override { return false; }
  void* LoadResourceDll(bool) override { return nullptr; }
  const wchar_t* JobFile() override { return jobFile_.c_str(); }
  const wchar_t* ArchiveFile() override { return archive_.c_str(); }
  void AppReady() override { Record("ready"); }
  void AppLoadError(const wchar_t* text) override { Record("load-error:" + fc::WideToUtf8(text)); }
  void AppTaskCompleted() override { Record("completed"); }
  void AppTaskError(const wchar_t* text) override { Record("task-error:" + fc::WideToUtf8(text)); }
  void AppDown() override { Record("down"); }

  void SetPaths(const std::string& jobFile, const std::string& archive) {
    jobFile_ = fc::Utf8ToWide(jobFile);
    archive_ = fc::Utf8ToWide(archive);
  }
  bool WaitFor(const std::string& event, int ms = 10000) {
    std::unique_lock<std::mutex> hold(lock_);
    return changed_.wait_for(hold, std::chrono::milliseconds(ms), [&] {
      for (const std::string& e : events_) {
        if (e == event) return true;
      }
      return false;
    });
  }
  std::vector<std::string> Events() {
    std::lock_guard<std::mutex> hold(lock_);
    return events_;
  }

 private:
  void Record(const std::string& event) {
    std::lock_guard<std::mutex> hold(lock_);
    events_.push_back(event);
    changed_.notify_all();
  }
  std::wstring jobFile_;
  std::wstring archive_;
  std::mutex lock_;
  std::condition_variable changed_;
  std::vector<std::string> events_;
};

class LogCapture : public nrSysLogCB {
 public:
  LogCapture() { QS_SetDefaultLoggerCB(this); }
  ~LogCapture() override { QS_SetDefaultLoggerCB(nullptr); }
  void Log(uint32_t, const wchar_t* text) override {
    std::lock_guard<std::mutex> hold(lock_);
    all_ += fc::WideToUtf8(text) + "\n";
  }
  void LogComplete() override {}
  bool Has(const std::string& part) {
    std::lock_guard<std::mutex> hold(lock_);
    return all_.find(part) != std::string::npos;
  }

 private:
  std::mutex lock_;
  std::string all_;
};

// The job of the fake adapter's tests: "Render 7", naming no encoding, one argument a task.
serverkit::JobFile RenderJob() {
  serverkit::JobFile job;
  job.name = "Render 7";
  job.plugin = "fake";
  job.encoding = "";
  job.details = "<cmdData><Arguments>{echo %tp1}</Arguments></cmdData>";
  return job;
}

// A job server for a fake adapter whose operations are given as sh case branches.
class AdapterRig : public ::testing::Test {
 protected:
  void MakeAdapter(const std::string& branches) {
    adapter_ = scratch_.File("fake.adp");
    WriteScript(adapter_, "echo \"$@\" >> " + scratch_.File("argv.log") + "\ncase \"$2\" in\n" + branches +
                              "\n*) exit 0 ;;\nesac\n");
  }
  AdapterJobServer& Make(const serverkit::JobFile& values = RenderJob()) {
    server_.SetPaths(scratch_.File("Render 7.xml"), scratch_.File("Render 7.prz"));
    job_ = new AdapterJob();
    EXPECT_TRUE(job_->Parse(serverkit::JobDocument(values).c_str()));
    job_->InitPluginData();
    EXPECT_TRUE(job_->Load());
    job_->InitPluginData();
    part_ = std::make_unique<AdapterJobServer>(&server_, job_, fc::Utf8ToWide(adapter_));
    return *part_;
  }
  void TearDown() override {
    part_.reset();  // ends the job thread first
    delete job_;
  }
  std::vector<std::string> ArgvLines() {
    std::vector<std::string> lines;
    std::string all = ReadFile(scratch_.File("argv.log"));
    for (size_t at = 0; at < all.size();) {
      const size_t end = all.find('\n', at);
      lines.push_back(all.substr(at, end - at));
      at = end == std::string::npos ? all.size() : end + 1;
    }
    return lines;
  }
  std::string Details() const { return scratch_.File("Render 7.xml.details"); }
  // The job server made, its application launched and ready.
  AdapterJobServer& Ready(const serverkit::JobFile& values = RenderJob()) {
    AdapterJobServer& part = Make(values);
    part.LaunchApp();
    EXPECT_TRUE(server_.WaitFor("ready"));
    return part;
  }
  static tagTASKBLOCK Block(std::vector<uint32_t> tasks) {
    tagTASKBLOCK block{};
    block.count = static_cast<int32_t>(tasks.size());
    for (size_t i = 0; i < tasks.size(); ++i) block.hTask[i] = tasks[i];
    return block;
  }

  LogCapture log_;
  Scratch scratch_;
  std::string adapter_;
  RecordingServer server_;
  AdapterJob* job_ = nullptr;
  std::unique_ptr<AdapterJobServer> part_;
};

TEST_F(AdapterRig, EvaluationAnswersFollowTheExitCodeRule) {
  struct Case {
    std::string script;
    bool accepted;
    bool rejected;
    std::string reason;
  } cases[] = {
      {"exit 0", true, false, ""},
      {"exit 255", true, false, ""},  // -1 arrives as 255
      {"echo nope >&2; exit 1", false, true, "Adapter rejected job Render 7: nope"},
      {"echo bad input >&2; exit 0", false, false, "bad input"},
      {"echo gone >&2; exit 255", false, false, "gone"},
      {"exit 3", false, false, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.script);
    MakeAdapter("EvaluateJob) " + c.script + " ;;");
    AdapterJobServer& part = Make();
    tag_NEWJOBRESPONSE answer;
    EXPECT_EQ(part.EvaluateJob(answer), c.accepted);
    EXPECT_EQ(part.IsRejected(), c.rejected);
    if (!c.reason.empty()) {
      EXPECT_EQ(fc::WideToUtf8(answer.Reason), c.reason);
    }
    part_.reset();
    delete job_;
    job_ = nullptr;
  }
  EXPECT_TRUE(log_.Has("Adapter returned unexpected code 3"));
  EXPECT_TRUE(log_.Has("Server cannot handle the job Render 7: bad input"));
  EXPECT_EQ(ArgvLines().front(), "-o EvaluateJob -l  -j " + Details());
}

// The details are the job's input to the adapter only (the work folder is emptied for every
// job received): their file is written without forcing it to disk, which would hold up the
// job's start.
TEST_F(AdapterRig, TheDetailsFileHoldsTheJobDetailsAndIsNotFlushed) {
  MakeAdapter("");
  const int flushes = gFlushes.load();
  Make();
  EXPECT_EQ(gFlushes.load(), flushes);
  EXPECT_EQ(ReadFile(Details()),
            "<?xml version=\"1.0\" encoding=\"UTF-8\" standalone=\"yes\" ?>\r\n<details>\r\n    <cmdData>\r\n"
            "        <Arguments>{echo %tp1}</Arguments>\r\n    </cmdData>\r\n</details>\r\n");
}

TEST_F(AdapterRig, ABlockRunsAsRunsOfConsecutiveTasksWithTheJobsOptions) {
  MakeAdapter("");
  serverkit::JobFile values = RenderJob();
  values.archiveKb = 10;
  values.plugVersion = 400;
  values.encoding = "latin1";
  AdapterJobServer& part = Ready(values);
  tagTASKBLOCK block = Block({5, 6, 7, 9});
  part.NewTask(&block);
  ASSERT_TRUE(server_.WaitFor("completed"));
  part.EndJob();
  ASSERT_TRUE(server_.WaitFor("down"));
  part.ShutDown();

  const std::string d = Details();
  const std::string archive = scratch_.File("Render 7.prz");
  const std::vector<std::string> expected = {
      "-o LaunchApp -l  -j " + d + " -a " + archive + " -u anna",
      "-o NewTask -l  -j " + d + " -s 5 -n 3 -a " + archive + " -u anna -d latin1",
      "-o NewTask -l  -j " + d + " -s 9 -n 1 -a " + archive + " -u anna -d latin1",
      "-o ShutDown -l ",
  };
  EXPECT_EQ(ArgvLines(), expected);
  EXPECT_EQ(server_.Events(), (std::vector<std::string>{"ready", "completed", "down"}));
}

TEST_F(AdapterRig, AnErrorTextFailsTheBlockAndTheRestOfItIsNotRun) {
  MakeAdapter("NewTask) echo disk full >&2; exit 0 ;;");
  AdapterJobServer& part = Ready();
  tagTASKBLOCK block = Block({1, 3});
  part.NewTask(&block);
  ASSERT_TRUE(server_.WaitFor("task-error:disk full"));
  part.EndJob();
  ASSERT_TRUE(server_.WaitFor("down"));
  int newTasks = 0;
  for (const std::string& line : ArgvLines()) newTasks += line.find("NewTask") != std::string::npos;
  EXPECT_EQ(newTasks, 1);
  for (const std::string& e : server_.Events()) EXPECT_NE(e, "completed");
}

// A run record that cannot be put in place (a folder holds its name, so the rename of the
// new record fails) is logged with the failed step: a restarted server would not find the
// runs to end.
TEST_F(AdapterRig, ARunRecordThatCannotBeWrittenIsLogged) {
  const std::string record = scratch_.File("work.runs");
  std::filesystem::create_directories(record + "/taken");
  EXPECT_EQ(gTakeOverAdapterRunRecord(fc::Utf8ToWide(record)), 0);
  MakeAdapter("");
  Ready();
  gTakeOverAdapterRunRecord(L"");  // no record kept from here on
  EXPECT_TRUE(log_.Has("The adapter run record " + record + " could not be written (rename: Is a directory)"));
  EXPECT_FALSE(std::filesystem::exists(record + ".new"));
}

TEST_F(AdapterRig, AFailedLaunchIsALoadError) {
  MakeAdapter("LaunchApp) echo no application >&2; exit 2 ;;");
  AdapterJobServer& part = Make();
  part.LaunchApp();
  ASSERT_TRUE(server_.WaitFor("load-error:no application"));
  part.StopThread();
  EXPECT_EQ(server_.Events(), std::vector<std::string>{"load-error:no application"});
}

TEST_F(AdapterRig, EndingTheJobStopsTheRunningTaskWithWhatItStarted) {
  const std::string pidFile = scratch_.File("child.pid");
  MakeAdapter("NewTask) sleep 1000 & echo $! > " + pidFile + "; wait ;;");
  AdapterJobServer& part = Ready();
  tagTASKBLOCK block = Block({4});
  part.NewTask(&block);
  pid_t child = 0;
  for (int i = 0; i < 500 && child == 0; ++i) {
    child = static_cast<pid_t>(std::atoi(ReadFile(pidFile).c_str()));
    if (child == 0) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  ASSERT_NE(child, 0);
  part.EndJob();
  ASSERT_TRUE(server_.WaitFor("down"));
  EXPECT_TRUE(log_.Has("Tasks interrupted"));
  EXPECT_TRUE(serverkit::WaitGone(child));
  for (const std::string& e : server_.Events()) EXPECT_NE(e, "completed");
}

TEST_F(AdapterRig, WaitIdleWaitsForTheRunUnderWayAndItsReport) {
  const std::string started = scratch_.File("started");
  const std::string go = scratch_.File("go");
  MakeAdapter("NewTask) touch " + started + "; while [ ! -e " + go + " ]; do sleep 0.01; done ;;");
  AdapterJobServer& part = Make();
  EXPECT_TRUE(part.WaitIdle(0));  // no thread yet
  part.LaunchApp();
  ASSERT_TRUE(server_.WaitFor("ready"));
  EXPECT_TRUE(part.WaitIdle(60000));  // waiting for a block
  tagTASKBLOCK block = Block({2});
  part.NewTask(&block);
  for (int i = 0; i < 500 && !std::filesystem::exists(started); ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  ASSERT_TRUE(std::filesystem::exists(started));
  EXPECT_FALSE(part.WaitIdle(20));  // the task runs
  std::thread release([&] { std::ofstream{go}; });
  EXPECT_TRUE(part.WaitIdle(60000));
  // Idle means reported: the block's completion went out before.
  EXPECT_EQ(server_.Events(), (std::vector<std::string>{"ready", "completed"}));
  release.join();
  part.ShutDown();
  EXPECT_TRUE(part.WaitIdle(0));
}

TEST_F(AdapterRig, ShutDownEndsAThreadThatWaitsForTasks) {
  MakeAdapter("");
  AdapterJobServer& part = Ready();
  part.ShutDown();  // returns only once the thread has ended
  EXPECT_FALSE(part.ThreadActive());
  EXPECT_EQ(server_.Events(), (std::vector<std::string>{"ready", "down"}));
}

TEST_F(AdapterRig, EveryReportedProcessEndsWithTheJob) {
  // Each task leaves a process behind in a session of its own and names it.
  MakeAdapter(
      "NewTask) setsid sleep 1000 </dev/null >/dev/null 2>&1 & echo \"[ServerMessage]ProcessStarted processId=$!\"; "
      "echo $! >> " + scratch_.File("pids") + "; exit 0 ;;");
  AdapterJobServer& part = Ready();
  tagTASKBLOCK block = Block({1, 5});  // two runs, one process each
  part.NewTask(&block);
  ASSERT_TRUE(server_.WaitFor("completed"));
  EXPECT_EQ(part.HeldProcessCount(), 2u);
  std::vector<pid_t> pids;
  const std::string text = ReadFile(scratch_.File("pids"));
  for (size_t at = 0; at < text.size();) {
    pids.push_back(static_cast<pid_t>(std::atoi(text.c_str() + at)));
    at = text.find('\n', at) + 1;
    if (at == 0) break;
  }
  ASSERT_EQ(pids.size(), 2u);
  for (pid_t p : pids) EXPECT_TRUE(serverkit::ProcessAlive(p));
  part.ShutDown();
  EXPECT_EQ(part.HeldProcessCount(), 0u);
  for (pid_t p : pids) EXPECT_TRUE(serverkit::WaitGone(p)) << p;
}

}  // namespace
