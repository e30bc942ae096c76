// The job commands over a fake cache: enabling rules, the exact sequence of manager calls
// of each command (brackets included), the dependents warnings, the suspension bracket,
// and the job report file's bytes.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <sstream>

#include "monitor/heldjob.h"
#include "monitor/jobcommands.h"
#include "tests/monitor/fakecache.h"

using namespace monitor;
using namespace monitor_test;
using Calls = std::vector<std::string>;

namespace {

// Runs each job command against fakes and compares three records: the manager calls in api.calls,
// the questions and messages in ui.shown, and the hold counters, which must return to zero.
// Answers are scripted before Run, because the command asks its questions while it runs. The fakes
// keep logging across commands, so a test that runs several clears the log before the next
// comparison. The report tests also read back the file that the command wrote.
class ScriptedUi : public JobCommandUi {
 public:
  // The defaults let a command run to its end; a test turns off just the answer it wants refused.
  bool yes = true, warningOk = true, priorityOk = true, dependenciesOk = true;
  int priority = 50;
  std::vector<uint32_t> newDependencies;
  std::vector<int> retryAnswers;  // popped front; empty: Cancel
  // Consumed front first, one entry for each time the dialog opens. Once the list is empty the
  // dialog counts as cancelled, which also ends a retry loop.
  std::vector<ReportOptions> reports;
  std::vector<std::string> shown;
  // Stays -1 until AskPriority is called, so a priority of 0 can be told from no question at all.
  int priorityStart = -1;

  bool Confirm(int id) override { shown.push_back("confirm " + std::to_string(id)); return yes; }
  // A nonzero answer means Retry. The question is logged before the script is looked at, so a
  // Cancel from an empty script still shows up in shown.
  bool RetryOrCancel(int id) override {
    shown.push_back("retry " + std::to_string(id));
    if (retryAnswers.empty()) return false;
    const bool r = retryAnswers.front() != 0;
    retryAnswers.erase(retryAnswers.begin());
    return r;
  }
  void Error(int id) override { shown.push_back("error " + std::to_string(id)); }
  void ErrorText(const std::wstring& text) override { shown.push_back("error text " + std::string(text.begin(), text.end())); }
  bool DependentsWarning(int id) override { shown.push_back("dependents " + std::to_string(id)); return warningOk; }
  // Hands out the scripted priority even when it returns false; the caller has to look at the
  // result before using chosen.
  bool AskPriority(int start, int& chosen) override {
    priorityStart = start;
    chosen = priority;
    return priorityOk;
  }
  bool ReportDialog(ReportOptions& options) override {
    if (reports.empty()) return false;
    options = reports.front();
    reports.erase(reports.begin());
    return true;
  }
  void JobSettings(nrCJob& job) override { shown.push_back("settings " + std::to_string(job.Handle())); }
  // Edits the job's own list in place, as the real dialog's caller expects. A cancelled dialog
  // returns before the list is touched. Otherwise the first entry is removed until none is left,
  // then the scripted handles are added.
  bool Dependencies(nrCJobInfo& job) override {
    if (!dependenciesOk) return false;
    while (job.Dependencies()->Count() > 0) job.DelDependency((*job.Dependencies())[0]);
    for (uint32_t h : newDependencies) job.AddDependency(h);
    return true;
  }
};

// The fakes are declared before commands because members are built in declaration order and
// commands is constructed from them.
class JobCommandsTest : public ::testing::Test {
 protected:
  // The state goes to the cache separately from the flags, so a suspended job needs both its state
  // and JOB_SUSPENDED. Flags are added to those MakeRecord sets. Jobs keep the order of these
  // calls, which is what cache.Object counts from 0.
  void AddJob(uint32_t handle, short state, uint32_t flags = 0, int priority = 50) {
    tag_XmlJob r = MakeRecord(handle, (L"job" + std::to_wstring(handle)).c_str());
    r.Flags |= flags;
    r.JobPriority = priority;
    cache.Add(r, state);
  }
  // Both counters at zero mean that every hold was given back, on the manager and on the cache.
  void Idle() {
    EXPECT_EQ(api.holds, 0);
    EXPECT_EQ(cache.holds, 0);
  }
  FakeCache cache;
  FakeApi api;
  ScriptedUi ui;
  JobCommands commands{cache, api, ui, IdText};
};

// The guards release exactly what they took, once, on every path.
TEST_F(JobCommandsTest, GuardsReleaseOnce) {
  AddJob(1, 1);
  {
    // A handle without a record gives a false guard that holds nothing, so its destructor has
    // nothing to give back.
    monitor::HeldJob missing(cache, 99);
    EXPECT_FALSE(missing);
    EXPECT_EQ(cache.holds, 0);
    monitor::HeldJob job(cache, 1);
    ASSERT_TRUE(job);
    EXPECT_EQ(job->Handle(), 1u);
    EXPECT_EQ(cache.holds, 1);
    // An early release also clears the pointer. The destructor then runs on an empty guard; a
    // second release would take the count below zero at the check after the block.
    job.Release();
    EXPECT_EQ(cache.holds, 0);
    EXPECT_EQ(job.get(), nullptr);
  }
  EXPECT_EQ(cache.holds, 0);
  {
    monitor::UpdateHold hold(api);
    monitor::QueueLock lock(api);
    // After Unlock the lock's destructor must stay silent. The locals die in reverse order, so the
    // log ends with the one "release" of the update hold.
    lock.Unlock();
  }
  EXPECT_EQ(api.calls, Calls({"hold", "lock 1", "lock 0", "release"}));
  Idle();
}

TEST_F(JobCommandsTest, Enabling) {
  AddJob(1, 3, JOB_SUSPENDED);
  AddJob(2, 2);
  AddJob(3, 1);
  AddJob(4, 0, JOB_COMPLETE);
  // Activate needs every selected job suspended, so {1, 2} fails. Suspend is refused by one
  // suspended or completed job. Restart is satisfied by one fitting job: {3} fails but {3, 2}
  // passes. Job settings take exactly one job.
  struct Case {
    int command;
    std::vector<uint32_t> selected;
    bool enabled;
  } cases[] = {
      {kCmdActivate, {1}, true},       {kCmdActivate, {1, 2}, false}, {kCmdActivate, {}, false},
      {kCmdSuspend, {2, 3}, true},     {kCmdSuspend, {2, 1}, false},  {kCmdSuspend, {4}, false},
      {kCmdSuspend, {77}, true},       // no record: nothing forbids it
      {kCmdRestart, {3}, false},       {kCmdRestart, {3, 2}, true},   {kCmdPriority, {1, 2}, true},
      {kCmdDelete, {}, false},         {kCmdJobSettings, {1, 2}, false}, {kCmdJobSettings, {1}, true},
      {kCmdJobReport, {1}, true},      {kCmdClone, {2}, true},        {kCmdDependencies, {2}, true},
      {kCmdArchive, {2}, true},
  };
  for (const Case& c : cases) EXPECT_EQ(commands.Enabled(c.command, c.selected), c.enabled) << c.command;
  // Without control the commands that change jobs are off even for a selection that passed above,
  // while the report stays available.
  api.control = false;
  EXPECT_FALSE(commands.Enabled(kCmdActivate, {1}));
  EXPECT_FALSE(commands.Enabled(kCmdDelete, {1}));
  EXPECT_TRUE(commands.Enabled(kCmdJobReport, {1}));
  // The handlers that check control do nothing without it.
  commands.Run(kCmdActivate, {1});
  // Run was called directly, without asking Enabled first, so the handler's own check is what
  // keeps the log empty.
  EXPECT_TRUE(api.calls.empty());
}

TEST_F(JobCommandsTest, CallSequences) {
  AddJob(1, 3, JOB_SUSPENDED, 50);
  AddJob(2, 2, 0, 50);
  AddJob(3, 1, 0, 20);
  // Jobs that need no change are skipped: priority 50 is sent only to job 3, which has 20, and
  // suspend passes over job 1 and the unknown 9. The order of "hold" and "lock 1" differs between
  // commands and is part of the expectation. All cases share one cache, and the lists rely on its
  // records staying as added.
  struct Case {
    int command;
    std::vector<uint32_t> selected;
    Calls calls;
  } cases[] = {
      {kCmdActivate, {1, 2}, {"hold", "lock 1", "state 1 0", "lock 0", "release"}},
      {kCmdSuspend, {1, 2, 9}, {"hold", "lock 1", "state 2 1", "lock 0", "release"}},
      {kCmdRestart, {1, 3}, {"lock 1", "hold", "restart 1", "lock 0", "release"}},
      {kCmdPriority, {1, 2, 3}, {"hold", "lock 1", "priority 3 50", "lock 0", "release"}},
      {kCmdDelete, {2, 3}, {"lock 1", "hold", "delete 2", "delete 3", "release", "lock 0"}},
      {kCmdArchive, {2}, {"lock 1", "hold", "archive 2", "release", "lock 0"}},
      {kCmdClone, {2, 3}, {"hold", "clone 2", "release"}},
      {kCmdJobSettings, {3}, {"lock 1", "lock 0"}},
  };
  for (const Case& c : cases) {
    api.calls.clear();
    commands.Run(c.command, c.selected);
    EXPECT_EQ(api.calls, c.calls) << c.command;
    // Checked after each case, so a leaked hold is caught at the command that caused it.
    Idle();
  }
  EXPECT_EQ(ui.shown.back(), "settings 3");
  // Restart and delete ask first; No sends nothing.
  ui.yes = false;
  api.calls.clear();
  commands.Run(kCmdRestart, {2});
  commands.Run(kCmdDelete, {2});
  // Not even "lock 1" appears, so the question comes before the queue is locked.
  EXPECT_TRUE(api.calls.empty());
}

TEST_F(JobCommandsTest, PriorityStartsFromTheOneJob) {
  // Priority 0 is a real value here and must not be taken for a missing one.
  AddJob(1, 1, 0, 0);
  ui.priority = 0;
  commands.Run(kCmdPriority, {1});
  EXPECT_EQ(ui.priorityStart, 0);
  EXPECT_EQ(api.calls, Calls({"hold", "lock 1", "lock 0", "release"}));  // already 0
  // With more than one job selected the dialog starts from 50, not from job 1's 0.
  commands.Run(kCmdPriority, {1, 2});
  EXPECT_EQ(ui.priorityStart, 50);
}

TEST_F(JobCommandsTest, DeleteWarnsOnceAboutDependents) {
  AddJob(1, 1);
  AddJob(2, 1);
  AddJob(3, 1);
  // Object counts from 0 in the order of adding, so index 1 is job 2, while AddDependency takes a
  // handle.
  cache.Object(1).AddDependency(1);  // job 2 depends on 1
  cache.Object(2).AddDependency(1);  // and so does 3
  cache.Object(2).AddDependency(2);
  ui.warningOk = false;
  // Three dependency links point at the selected jobs, yet one warning is shown. It comes while
  // the queue is locked but before the update hold, so Cancel leaves just the lock pair in the
  // log.
  commands.Run(kCmdDelete, {1, 2});
  EXPECT_EQ(ui.shown, (std::vector<std::string>{"confirm 61211", "dependents 139"}));
  EXPECT_EQ(api.calls, Calls({"lock 1", "lock 0"}));  // Cancel: nothing deleted, unlocked
  ui.shown.clear();
  ui.warningOk = true;
  api.calls.clear();
  commands.Run(kCmdDelete, {1, 2});
  EXPECT_EQ(ui.shown, (std::vector<std::string>{"confirm 61211", "dependents 139"}));
  EXPECT_EQ(api.calls, Calls({"lock 1", "hold", "delete 1", "delete 2", "release", "lock 0"}));
  Idle();
}

TEST_F(JobCommandsTest, ArchiveWarnsOnlyForDependentsLeftBehind) {
  AddJob(1, 1);
  AddJob(2, 1);
  cache.Object(1).AddDependency(1);  // 2 depends on 1
  // Job 2 depends on job 1 but is archived along with it, so no warning is due. Archiving job 1
  // alone leaves job 2 behind and brings message 140.
  commands.Run(kCmdArchive, {1, 2});
  EXPECT_EQ(ui.shown, (std::vector<std::string>{"confirm 61379"}));
  ui.shown.clear();
  commands.Run(kCmdArchive, {1});
  EXPECT_EQ(ui.shown, (std::vector<std::string>{"confirm 61379", "dependents 140"}));
}

TEST_F(JobCommandsTest, DependenciesKeepASuspendedJobSuspended) {
  AddJob(1, 3, JOB_SUSPENDED);
  AddJob(2, 2);
  AddJob(5, 1);
  ui.newDependencies = {5};
  // Job 1 is already suspended, so no state call is sent; a closing "state 1 0" would wake it. Job
  // 2 is running and gets suspended before the update and resumed after it.
  commands.Run(kCmdDependencies, {1});
  EXPECT_EQ(api.calls, Calls({"hold", "lock 1", "depends 1 1", "update 0", "lock 0", "release"}));
  api.calls.clear();
  commands.Run(kCmdDependencies, {2});
  EXPECT_EQ(api.calls,
            Calls({"hold", "lock 1", "depends 2 1", "state 2 1", "update 0", "state 2 0", "lock 0", "release"}));
  // An emptied list sends no dependency list; a refused update is reported.
  ui.newDependencies.clear();
  api.updateOk = false;
  api.calls.clear();
  // "state 2 0" follows even though the update is refused, so a failure doesn't leave the job
  // suspended.
  commands.Run(kCmdDependencies, {2});
  EXPECT_EQ(api.calls, Calls({"hold", "lock 1", "state 2 1", "update 0", "state 2 0", "lock 0", "release"}));
  EXPECT_EQ(ui.shown.back(), "error text refused by the manager");
  ui.dependenciesOk = false;
  api.calls.clear();
  // A cancelled dialog sends no change, but the brackets are still opened and closed.
  commands.Run(kCmdDependencies, {2});
  EXPECT_EQ(api.calls, Calls({"hold", "lock 1", "lock 0", "release"}));
  Idle();
}

class ReportTest : public JobCommandsTest {
 protected:
  void SetUp() override {
    // The test name is part of the path, so the tests of this fixture don't write into each
    // other's directory.
    dir = std::filesystem::temp_directory_path() /
          ("jobreport_" + std::to_string(::testing::UnitTest::GetInstance()->random_seed()) + "_" +
           ::testing::UnitTest::GetInstance()->current_test_info()->name());
    std::filesystem::create_directories(dir);
  }
  void TearDown() override { std::filesystem::remove_all(dir); }
  std::string Read(const std::filesystem::path& p) {
    // Binary mode keeps the "\r\n" pairs as written. A file that can't be opened reads as an empty
    // string.
    std::ifstream in(p, std::ios::binary);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
  }
  std::filesystem::path dir;
};

TEST_F(ReportTest, TaskTableQuotedWithCommas) {
  tag_XmlJob r = MakeRecord(7, L"Shot");
  cache.Add(r, 2);
  nrCJob3& job = cache.Object(0);
  tagJOBTASKS t{};
  t.hTask = 3;
  t.State = TASK_COMPLETE;
  t.Elapsed = 1500;
  t.Server.b[0] = 0xAA;
  // The day is the fourth value, not the third: 14 appears as 12/14/26, and 9, 5, 7 become
  // 09:05:07.
  t.Assigned = tag_GTIME{2026, 12, 1, 14, 9, 5, 7, 0};
  job.Tasks()->AddTask(t);
  t.hTask = 4;
  // Task 4 is only assigned, so the report must leave it out. It reuses the other fields of t,
  // which makes the state the only reason.
  t.State = TASK_ASSIGNED;
  job.Tasks()->AddTask(t);
  t.hTask = 12;
  t.State = TASK_COMPLETE;
  t.Elapsed = 250;
  // With the server bytes zero no node name is found, and the row shows text 61250 instead.
  t.Server.b[0] = 0;
  job.Tasks()->AddTask(t);
  const auto path = dir / "report.csv";
  // These options give quoted fields, commas and the task table without the summary.
  ui.reports.push_back(ReportOptions{path.wstring(), 1, true, 1});
  commands.Run(kCmdJobReport, {7});
  // The C locale's date and time forms.
  EXPECT_EQ(Read(path),
            "\"#61358\",\"#61359\",\"#61360\",\"#61361\",\"#61362\"\r\n"
            "\"12/14/26\",\"09:05:07\",\"00003\",\"1.500\",\"node-a\"\r\n"
            "\"12/14/26\",\"09:05:07\",\"00012\",\"0.250\",\"#61250\"\r\n");
  // The report locks the queue but takes no update hold.
  EXPECT_EQ(api.calls, Calls({"lock 1", "lock 0"}));
  Idle();
}

TEST_F(ReportTest, SummaryAndRetries) {
  tag_XmlJob r = MakeRecord(7, L"Shot");
  CopyJobTextCut(r.User, kJobTextSize, L"anna");
  cache.Add(r, 2);
  const auto path = dir / "report.txt";
  // A text with %s receives the job's value. One without it is written unchanged, so "Started: %d"
  // must reach the file literally and its value is dropped.
  const StringLookup strings = [](int id) -> std::wstring {
    if (id == 61346) return L"Job: %s";
    if (id == 61347) return L"User: %s";
    if (id == 61350) return L"Started: %d";  // a format that does not take a text
    return L"<" + std::to_wstring(id) + L">";
  };
  JobCommands withTexts(cache, api, ui, strings);
  // An empty path asks Retry/Cancel; an unwritable path too; then the report is written.
  ui.reports = {ReportOptions{L"", 0, false, 0}, ReportOptions{(dir / "no/such/dir/x").wstring(), 0, false, 0},
                ReportOptions{path.wstring(), 0, false, 2}};
  // Two Retry answers lead to the third dialog, whose path can be written.
  ui.retryAnswers = {1, 1};
  withTexts.Run(kCmdJobReport, {7});
  EXPECT_EQ(ui.shown, (std::vector<std::string>{"retry 61343", "retry 61344"}));
  // The job has no tasks, so the table ends after its heading line.
  EXPECT_EQ(Read(path),
            // (a new job object records its computer and submission time)
            "<61345>\r\nJob: Shot\r\nUser: anna\r\n<61348>\r\n<61349>\r\nStarted: %d\r\n<61351>\r\n\r\n"
            "<61358> <61359> <61360> <61361> <61362>\r\n");
  Idle();
  // Without a job object: message 61367.
  ui.shown.clear();
  ui.reports = {ReportOptions{path.wstring(), 0, false, 0}};
  withTexts.Run(kCmdJobReport, {99});
  EXPECT_EQ(ui.shown, (std::vector<std::string>{"error 61367"}));
  Idle();
}

}  // namespace
