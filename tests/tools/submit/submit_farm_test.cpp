// tasksubmit against a real farm on loopback: the manager service (queuewarden, as systemd
// starts it) with its Conduit gateway, and one render server running taskrunner. A followed
// three-task job runs to its end (the progress lines, exit 0, each task's log), an attached
// executable reaches the render server and runs there, and SIGINT during the follow deletes the
// job on the manager.
#include <gtest/gtest.h>

#include <cstdio>

#include <csignal>
#include <regex>
#include <string>
#include <vector>

#include "joblimits/joblimits.h"
#include "tests/hosts/quickfarm.h"

namespace {

// A handle as the manager names job folders by it: eight upper-case hexadecimal digits.
std::string HexHandle(uint32_t handle) {
  char text[9];
  std::snprintf(text, sizeof text, "%08X", handle);
  return text;
}

namespace fs = std::filesystem;
using farmkit::Clock;
using farmkit::Program;
using farmkit::QuickFarm;

constexpr auto kFarmDeadline = std::chrono::seconds(60);

// Runs tasksubmit against the farm's gateway with the given options and command; the farm's
// programs are read meanwhile so that none of them blocks on a full pipe.
class Submission {
 public:
  Submission(QuickFarm& farm, int gatewayPort, std::vector<std::string> args) : farm_(farm) {
    args.insert(args.begin(), {"-manager", "127.0.0.1", "-port", std::to_string(gatewayPort)});
    program_ = Program::Start(TASKSUBMIT_PATH, args);
  }
  Program& program() { return *program_; }
  const std::string& Output() const { return program_->Output(); }
  // Reads until the output holds the text (true) or the deadline passes.
  bool WaitFor(const std::string& text, Clock::time_point deadline) {
    return Read([&] { return Output().find(text) != std::string::npos; }, deadline);
  }
  // Reads until the output has a match of the pattern (true) or the deadline passes.
  bool WaitFor(const std::regex& pattern, Clock::time_point deadline) {
    return Read([&] { return std::regex_search(Output(), pattern); }, deadline);
  }
  // The program's exit code once it ended, -1 when it did not end before the deadline.
  int Exit(Clock::time_point deadline) {
    Read([] { return false; }, std::min(deadline, Clock::now() + std::chrono::milliseconds(200)));
    const auto left =
        std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
    return program_->Exit(static_cast<int>(std::max<int64_t>(left, 0)), &farm_.Manager());
  }
  // The job's handle from "Successfully submitted job <handle>", 0 when it is missing.
  uint32_t Handle() const {
    const std::string prefix = "Successfully submitted job ";
    const size_t at = Output().find(prefix);
    return at == std::string::npos ? 0
                                   : static_cast<uint32_t>(std::strtoul(
                                         Output().c_str() + at + prefix.size(), nullptr, 10));
  }

 private:
  bool Read(const std::function<bool()>& done, Clock::time_point deadline) {
    std::vector<Program*> all = farm_.All();
    all.push_back(program_.get());
    while (!done()) {
      const auto left =
          std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
      if (left <= 0) return false;
      Program::ReadAny(all, static_cast<int>(std::min<int64_t>(left, 100)));
    }
    return true;
  }

  QuickFarm& farm_;
  std::unique_ptr<Program> program_;
};

// Whether the manager's log holds the text.
bool ManagerLogged(QuickFarm& farm, const std::string& text, Clock::time_point deadline) {
  return farm.WaitUntil([&] { return farm.ManagerLog().find(text) != std::string::npos; },
                        deadline);
}

// Starts the farm and answers the gateway's node port once the render server has registered
// with the manager (the manager takes no job into its list before its first turn, a few
// seconds after its start); 0 when that did not happen before the deadline.
int StartFarm(QuickFarm& farm, Clock::time_point deadline) {
  if (!farm.Up(deadline) || !ManagerLogged(farm, "Render server registered: ", deadline)) return 0;
  return farm.GatewayPort(deadline);
}

// A farm started for each test, with a folder for the task logs.
class SubmitFarm : public ::testing::Test {
 protected:
  void SetUp() override {
    gatewayPort_ = StartFarm(farm_, deadline_);
    ASSERT_GT(gatewayPort_, 0) << farm_.Outputs();
    fs::create_directories(logs_);
  }
  // tasksubmit with the options and command given, against the farm's gateway.
  Submission Submit(std::vector<std::string> args) { return Submission(farm_, gatewayPort_, std::move(args)); }

  QuickFarm farm_{1, QUEUEWARDEN_PATH};
  const Clock::time_point deadline_ = Clock::now() + kFarmDeadline;
  int gatewayPort_ = 0;
  const fs::path logs_ = farm_.Path() / "tasklogs";
};

TEST_F(SubmitFarm, AFollowedThreeTaskJobRunsToItsEnd) {
  // A log folder that does not exist yet: the render server creates it, as it creates its
  // default one, and every task writes its log there.
  const fs::path logs = logs_ / "nightly";

  Submission run = Submit({"-jobName", "nightly", "-numTasks", "3", "-logPath", logs.string(), "-progress",
                           "/bin/sh", "-c", "echo output of task %tn \"a  b\" 100%"});
  ASSERT_TRUE(run.program().Started());
  const int code = run.Exit(deadline_);
  ASSERT_EQ(0, code) << run.Output() << farm_.Outputs();
  const std::string& out = run.Output();
  const uint32_t handle = run.Handle();
  ASSERT_NE(0u, handle) << out;
  EXPECT_NE(std::string::npos,
            out.find("Successfully submitted job " + std::to_string(handle) + " (folder \"" + HexHandle(handle) +
                     " nightly\")\nMonitoring job progress... (press Ctrl-C to cancel)\nTask progress: "))
      << out;
  EXPECT_NE(std::string::npos, out.find("Task progress: 3 of 3\n")) << out;
  EXPECT_EQ(std::string::npos, out.find("Error")) << out;

  // Every task ran its own command line on the render server, the words as typed: the shell
  // got the quotes (two blanks kept) and the "%" that starts no fill-in token.
  for (int task = 1; task <= 3; ++task) {
    const std::string log = farmkit::ReadFile(logs / ("Task " + std::to_string(task) + ".log"));
    EXPECT_NE(std::string::npos, log.find("output of task " + std::to_string(task) + " a  b 100%\n"))
        << task << ": " << log;
  }
  EXPECT_TRUE(ManagerLogged(farm_, "Job nightly is complete.", deadline_)) << farm_.Outputs();
  EXPECT_TRUE(farm_.Stop()) << farm_.Outputs();
}

TEST_F(SubmitFarm, AnAttachedExecutableRunsOnTheRenderServer) {
  const fs::path tool = farm_.Path() / "tools" / "report";
  fs::create_directories(tool.parent_path());
  farmkit::WriteFile(tool, "#!/bin/sh\necho attached tool ran task \"$1\"\n");
  fs::permissions(tool, fs::perms::owner_all);

  // The zip travels through the gateway's frame port into the job's folder on the manager,
  // then to the render server, which unpacks it into the task's folder.
  Submission run = Submit({"-jobName", "attached", "-numTasks", "2", "-logPath", logs_.string(), "-attach",
                           "-progress", tool.string(), "%tn"});
  ASSERT_TRUE(run.program().Started());
  ASSERT_EQ(0, run.Exit(deadline_)) << run.Output() << farm_.Outputs();
  EXPECT_NE(std::string::npos, run.Output().find("Task progress: 2 of 2\n")) << run.Output();
  for (int task = 1; task <= 2; ++task) {
    const std::string log = farmkit::ReadFile(logs_ / ("Task " + std::to_string(task) + ".log"));
    EXPECT_NE(std::string::npos, log.find("attached tool ran task " + std::to_string(task)))
        << task << ": " << log;
  }
  EXPECT_TRUE(farm_.Stop()) << farm_.Outputs();
}

// Task 5 of a block of six ends with exit code 3: the follow names the render server the task
// failed on, and that task's own log says that it failed and with which code.
TEST_F(SubmitFarm, AFailedTaskIsShownWithItsServerAndItsLogSaysSo) {
  Submission run = Submit({"-jobName", "fifth", "-numTasks", "6", "-logPath", logs_.string(), "-progress",
                           "/bin/sh", "-c", "echo task %tn; test %tn -ne 5 || exit 3"});
  ASSERT_TRUE(run.program().Started());
  // The block's other tasks are reported failed too, each on its own line, in any order.
  const std::regex failed("Task 5 failed on ([^ :]+): Tasksubmit adapter: The process exited abnormally with exit code 3\\.\n");
  ASSERT_TRUE(run.WaitFor(failed, deadline_)) << run.Output() << farm_.Outputs();
  std::smatch m;
  const std::string out = run.Output();
  ASSERT_TRUE(std::regex_search(out, m, failed)) << out;
  EXPECT_NE(std::string::npos, farm_.Outputs().find(m[1].str())) << "no server named " << m[1].str();

  const std::string failedLog = farmkit::ReadFile(logs_ / "Task 5.log");
  EXPECT_NE(std::string::npos, failedLog.find("task 5\nThe process exited abnormally with exit code 3.\n")) << failedLog;
  const std::string goodLog = farmkit::ReadFile(logs_ / "Task 4.log");
  EXPECT_EQ(std::string::npos, goodLog.find("abnormally")) << goodLog;

  run.program().Signal(SIGINT);
  run.Exit(deadline_);
  EXPECT_TRUE(farm_.Stop()) << farm_.Outputs();
}

// The largest job tasksubmit makes is taken whole, each of its exchanges answered within the
// client's wait; one task more is refused before anything reaches the gateway, and so is a
// million, which the gateway took before and the manager could not.
TEST_F(SubmitFarm, TheLargestJobIsQueuedAndALargerOneIsRefusedBeforeAnythingIsSent) {
  for (const uint32_t tasks : {1000000u, joblimits::kMaxJobTasks + 1}) {
    Submission refused = Submit({"-jobName", "toomany", "-numTasks", std::to_string(tasks), "/bin/true"});
    ASSERT_TRUE(refused.program().Started());
    EXPECT_EQ(2, refused.Exit(deadline_)) << refused.Output() << farm_.Outputs();
    EXPECT_NE(std::string::npos, refused.Output().find("Error: -numTasks " + std::to_string(tasks) + " is more than " +
                                                       std::to_string(joblimits::kMaxJobTasks) +
                                                       ", the most tasks of one job\n"))
        << refused.Output();
  }
  // Not even a connection: the gateway logs every client that connects.
  EXPECT_EQ(std::string::npos, farm_.ManagerLog().find("[tasksubmit/")) << farm_.ManagerLog();

#if defined(__SANITIZE_THREAD__) || defined(__SANITIZE_ADDRESS__)
  // Each exchange of the largest job must be answered within the client's 30 s, which a
  // sanitized debug manager, several times slower, does not promise: the plain build checks it.
  return;
#endif
  const std::string most = std::to_string(joblimits::kMaxJobTasks);
  Submission run = Submit({"-jobName", "largest", "-numTasks", most, "-suspended", "/bin/true"});
  ASSERT_TRUE(run.program().Started());
  // The client waits 30 s for each answer; the whole run is bounded only by the test's patience.
  ASSERT_EQ(0, run.Exit(Clock::now() + std::chrono::minutes(10))) << run.Output() << farm_.Outputs();
  const uint32_t handle = run.Handle();
  ASSERT_NE(0u, handle) << run.Output();
  // The stored job holds every task: the table's last line is that of the last task.
  const std::string stored = farmkit::ReadFile(farm_.JobFolder(handle, "largest") / "largest.xml");
  EXPECT_NE(std::string::npos, stored.find("&#x0A;" + HexHandle(joblimits::kMaxJobTasks) + " "));
  EXPECT_EQ(std::string::npos, stored.find("&#x0A;" + HexHandle(joblimits::kMaxJobTasks + 1) + " "));
  EXPECT_EQ(std::string::npos, farm_.ManagerLog().find("toomany")) << farm_.ManagerLog();
  EXPECT_TRUE(farm_.Stop()) << farm_.Outputs();
}

// A render server without the job type's adapter, named by the job, refuses the job when it is
// sent: the follow ends with that server's reason, the one the manager logged, not with the
// server's name alone.
TEST_F(SubmitFarm, AServerWithoutTheJobTypesAdapterIsNamedWithItsReason) {
  std::smatch name;
  const std::string log = farm_.ManagerLog();
  ASSERT_TRUE(std::regex_search(log, name, std::regex("Render server registered: ([^ ]+) \\("))) << log;
  const std::string server = name[1].str();
  const size_t registered = static_cast<size_t>(name.position(0));
  fs::remove(farm_.Path() / "server0" / "Adapters" / "taskrunner");
  farm_.RestartServer(0);
  ASSERT_TRUE(farm_.WaitFor(farm_.Server(0), "This render server has no adapter", deadline_)) << farm_.Outputs();
  ASSERT_TRUE(farm_.WaitUntil(
      [&] { return farm_.ManagerLog().find("Render server registered: ", registered + 1) != std::string::npos; },
      deadline_))
      << farm_.Outputs();

  Submission run = Submit({"-jobName", "typeless", "-numTasks", "2", "-logPath", logs_.string(), "-servers", server,
                           "-progress", "/bin/true"});
  ASSERT_TRUE(run.program().Started());
  ASSERT_EQ(7, run.Exit(deadline_)) << run.Output() << farm_.Outputs();
  const std::regex stuck("Error: Job 'typeless' can no longer progress: every server of the job has failed on it "
                         "\\(([^)]+)\\): ([^\n]+)\n");
  std::smatch m;
  const std::string out = run.Output();
  ASSERT_TRUE(std::regex_search(out, m, stuck)) << out;
  EXPECT_EQ(server, m[1].str());
  // The reason is the server's, as the manager logged it when the server refused the job.
  EXPECT_NE(std::string::npos, farm_.ManagerLog().find(m[2].str())) << m[2] << "\n" << farm_.Outputs();
  EXPECT_TRUE(farm_.Stop()) << farm_.Outputs();
}

// -port naming the manager's own command port, not its gateway: that port never answers the
// Conduit client's first line, and tasksubmit tells it from a slow gateway by its greeting of
// a silent client, ending the exchange on that sign rather than at the call's time-out.
TEST_F(SubmitFarm, TheManagersOwnPortIsNamedAsSuchOnItsGreeting) {
  Submission run(farm_, farm_.ManagerPort(), {"-jobName", "wrongport", "/bin/true"});
  ASSERT_TRUE(run.program().Started());
  ASSERT_EQ(6, run.Exit(deadline_)) << run.Output() << farm_.Outputs();
  const std::string& out = run.Output();
  const std::string port = std::to_string(farm_.ManagerPort());
  EXPECT_NE(std::string::npos, out.find("Cannot create job: The port's service spoke first, which a Conduit gateway "
                                        "never does.\n"))
      << out;
  EXPECT_NE(std::string::npos, out.find("Port " + port + " on 127.0.0.1 is the manager's own command port, not its "
                                        "Conduit gateway: it greeted a silent client with \"250 "))
      << out;
  EXPECT_TRUE(farm_.Stop()) << farm_.Outputs();
}

TEST_F(SubmitFarm, SigintDuringTheFollowDeletesTheJob) {
  Submission run = Submit({"-jobName", "slow", "-numTasks", "3", "-logPath", logs_.string(), "-progress",
                           "/bin/sh", "-c", "echo started task %tn; sleep 30"});
  ASSERT_TRUE(run.program().Started());
  // The job is followed, and its first task has started on the render server.
  ASSERT_TRUE(run.WaitFor("Task progress: 0 of 3\n", deadline_)) << run.Output() << farm_.Outputs();
  const uint32_t handle = run.Handle();
  ASSERT_NE(0u, handle) << run.Output();
  const fs::path folder = farm_.JobFolder(handle, "slow");
  ASSERT_TRUE(farm_.WaitUntil(
      [&] {
        return farmkit::ReadFile(logs_ / "Task 1.log").find("started task 1") != std::string::npos;
      },
      deadline_))
      << farm_.Outputs();
  ASSERT_TRUE(fs::is_directory(folder)) << folder;

  run.program().Signal(SIGINT);
  // Cancelled, the job was not done: exit code 7.
  ASSERT_EQ(7, run.Exit(deadline_)) << run.Output() << farm_.Outputs();
  EXPECT_NE(std::string::npos,
            run.Output().find("Cancelling job 'slow'...\nJob 'slow' successfully cancelled\n"))
      << run.Output();
  // The manager no longer holds the job.
  EXPECT_TRUE(farm_.WaitUntil([&] { return !fs::exists(folder); }, deadline_)) << farm_.Outputs();
  EXPECT_TRUE(farm_.Stop()) << farm_.Outputs();
}

}  // namespace
