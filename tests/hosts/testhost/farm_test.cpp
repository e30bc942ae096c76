// A whole farm on loopback: the manager's console host and the render server's console host
// with taskrunner as its adapter, each in its own temporary root on free ports. A command job
// of ten tasks submitted through the manager's text protocol runs to its end: every task's
// log holds the task's own output, the manager reports the job complete and saves its record
// so. (The demo script feeds the same farm through the drop box.)
//
// The other cases run the same kind of farm with short timers: a client of the client
// interface follows a job to its end through notifications; a failing task is reported and
// run again as the manager's retry and error-limit settings say; a render server killed in
// the middle of a task is declared down and its task goes to the other server; and a task's
// background child does not outlive the task.
#include <dirent.h>
#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <numeric>

#include "clientapi/managerapiimp.h"
#include "clientapi/monitor.h"
#include "datamodel/jobs/taskmanager.h"
#include "foundation/core/wformat.h"
#include "tests/hosts/quickfarm.h"

namespace {

using namespace farmkit;

// How long a farm case may take before it counts as hung. The cases also run under
// ThreadSanitizer on a machine that other test runs load, where a farm runs several times
// slower (the failing-task case took up to 40 s there): the deadline only ends a hang.
constexpr std::chrono::seconds kFarmDeadline{120};

TEST(Farm, ACommandJobOfTenTasksRunsToItsEndOnTheRenderServer) {
  constexpr int kTasks = 10;
  const std::string name = "Farm job";
  FarmFolder farm;
  const fs::path managerRoot = farm.Path() / "manager";
  const fs::path serverRoot = farm.Path() / "server";
  const fs::path taskLogs = farm.Path() / "tasklogs";
  fs::create_directories(taskLogs);
  const uint16_t managerPort = FreePort();
  uint16_t serverPort = FreePort();
  while (serverPort == managerPort) serverPort = FreePort();

  const std::string general =
      "<GeneralCfg><ManagerPort>" + std::to_string(managerPort) + "</ManagerPort><ServerPort>" +
      std::to_string(serverPort) +
      "</ServerPort><MaxBlockSize>128000</MaxBlockSize><NetworkMask>255.255.255.0</NetworkMask></GeneralCfg>"
      "<LogCfg><LogError>1</LogError><LogWarning>1</LogWarning><LogInfo>1</LogInfo><LogDebug>1</LogDebug>"
      "<LogDebugex>0</LogDebugex><LogMaxFileSize>0</LogMaxFileSize></LogCfg>";
  MakeRoot(managerRoot, general,
           "<ManagerSettings><ManagerMAC>02FA000000010000</ManagerMAC></ManagerSettings>");
  MakeRoot(serverRoot, general,
           "<ServerSettings><ManagerName>127.0.0.1</ManagerName><AutoSearch>0</AutoSearch>"
           "<ServerName>127.0.0.1</ServerName><ServerMAC>02FA000000020000</ServerMAC>"
           "<Description>farm test</Description></ServerSettings>");

  const char* source = std::getenv("FC_SOURCE_DIR");
  const std::string resources = "NW_RES_PATH=" + std::string(source != nullptr ? source : ".") + "/resources";
  auto environment = [&](const fs::path& root, const char* mac) {
    return std::vector<std::string>{resources, std::string("FC_HOST_MAC=") + mac,
                                    "FC_REGISTRY_MACHINE_ROOT=" + (root / "registry").string(),
                                    "FC_REGISTRY_USER_ROOT=" + (root / "registry-user").string()};
  };
  Program manager(MANAGERHOST_PATH, managerRoot.string(), environment(managerRoot, "02FA000000010000"));
  Program server(SERVERHOST_PATH, serverRoot.string(), environment(serverRoot, "02FA000000020000"));
  ASSERT_TRUE(manager.Started());
  ASSERT_TRUE(server.Started());
  const auto deadline = Clock::now() + kFarmDeadline;
  ASSERT_TRUE(manager.WaitFor("Manager listening on port " + std::to_string(managerPort), deadline, &server))
      << manager.Output();
  ASSERT_TRUE(manager.WaitFor(kManagerAccepts, deadline, &server)) << manager.Output();
  ASSERT_TRUE(server.WaitFor("TCP server started listening on port: " + std::to_string(serverPort), deadline, &manager))
      << server.Output();

  // The job goes in through the manager's text protocol and gets its handle.
  const std::string session = SubmitJob(managerPort, JobDocument(name, kTasks, taskLogs.string()), deadline);
  const size_t created = session.rfind("201 ");
  ASSERT_NE(created, std::string::npos) << session << "\nmanager:\n" << manager.Output();
  const uint32_t handle = static_cast<uint32_t>(std::stoul(session.substr(created + 4)));
  char folder[16];
  std::snprintf(folder, sizeof folder, "%08X ", handle);

  ASSERT_TRUE(manager.WaitFor("Job " + name + " is complete.", deadline, &server))
      << "manager:\n" << manager.Output() << "\nserver:\n" << server.Output();

  // Every task wrote its log with its own output.
  for (int i = 1; i <= kTasks; ++i) {
    const std::string log = ReadFile(taskLogs / ("Task " + std::to_string(i) + ".log"));
    EXPECT_NE(log.find("\noutput of task " + std::to_string(i) + "\n"), std::string::npos) << "task " << i << ":\n" << log;
  }

  // Every thread of both programs has a name that says what it does; the first one keeps the
  // program's name.
  const struct {
    const Program& program;
    std::vector<std::string> expected;
    std::vector<std::string> transient;
  } named[] = {
      {manager,
       {"managerhost", "mgr-accept", "mgr-main", "mgr-udp", "mgr-dropbox", "log-writer"},
       {"mgr-session", "mgr-srvlink", "mgr-mail"}},
      {server, {"serverhost", "srv-accept", "srv-main", "srv-udp", "log-writer"}, {"srv-session", "srv-job"}},
  };
  for (const auto& n : named) {
    const std::vector<std::string> names = ThreadNames(n.program.Pid());
    for (const std::string& want : n.expected) {
      EXPECT_NE(std::find(names.begin(), names.end(), want), names.end()) << want;
    }
    for (const std::string& name : names) {
      const bool known = std::find(n.expected.begin(), n.expected.end(), name) != n.expected.end() ||
                         std::find(n.transient.begin(), n.transient.end(), name) != n.transient.end();
      EXPECT_TRUE(known) << "a thread without its own name: " << name;
    }
  }

  // A full close saves the job: its record says complete, with all its tasks done.
  EXPECT_EQ(server.Stop(kMustComeMs, &manager), 0) << server.Output();
  EXPECT_EQ(manager.Stop(kMustComeMs), 0) << manager.Output();
  const fs::path record = managerRoot / "Network" / "Jobs" / (folder + name) / (name + ".xml");
  ASSERT_TRUE(fs::exists(record)) << record;
  const std::string xml = ReadFile(record);
  EXPECT_EQ(Element(xml, "Complete"), "Yes") << xml;
  EXPECT_EQ(Element(xml, "NumberTasks"), std::to_string(kTasks)) << xml;
  EXPECT_EQ(Element(xml, "TasksCompleted"), std::to_string(kTasks)) << xml;
}

// ---- A farm with short timers for the failure cases ----

int Count(const std::string& text, const std::string& part) {
  int n = 0;
  for (size_t at = text.find(part); at != std::string::npos; at = text.find(part, at + 1)) ++n;
  return n;
}

// A file of /proc as far as it can be read: the process may end while it is read, and the
// read then fails (ESRCH) where a stream would throw.
std::string ReadProcFile(const std::string& path) {
  std::string text;
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return text;
  char buffer[4096];
  for (ssize_t n; (n = ::read(fd, buffer, sizeof buffer)) > 0;) text.append(buffer, static_cast<size_t>(n));
  ::close(fd);
  return text;
}

// The processes that have an argument equal to argument (or, with part, holding it).
std::vector<pid_t> ProcessesWith(const std::string& argument, bool part = false) {
  std::vector<pid_t> found;
  DIR* proc = ::opendir("/proc");
  if (proc == nullptr) return found;
  while (const dirent* entry = ::readdir(proc)) {
    const pid_t pid = static_cast<pid_t>(std::atoi(entry->d_name));
    if (pid <= 0) continue;
    const std::string cmdline = ReadProcFile("/proc/" + std::string(entry->d_name) + "/cmdline");
    for (size_t at = 0; at < cmdline.size();) {
      const size_t end = cmdline.find('\0', at);
      const size_t length = (end == std::string::npos ? cmdline.size() : end) - at;
      if (part ? cmdline.substr(at, length).find(argument) != std::string::npos
               : cmdline.compare(at, length, argument) == 0) {
        found.push_back(pid);
        break;
      }
      if (end == std::string::npos) break;
      at = end + 1;
    }
  }
  ::closedir(proc);
  return found;
}

// The parent of a process (0 when it is gone).
pid_t ParentOf(pid_t pid) {
  const std::string stat = ReadProcFile("/proc/" + std::to_string(pid) + "/stat");
  const size_t close = stat.rfind(')');
  if (close == std::string::npos) return 0;
  int parent = 0;
  char state = 0;
  return std::sscanf(stat.c_str() + close + 1, " %c %d", &state, &parent) == 2 ? parent : 0;
}

// The state of a task in the last task status a job log holds ("STA TS:" lines: id, state, ...).
int TaskState(const std::string& log, int task) {
  char id[24];
  std::snprintf(id, sizeof id, "STA TS:%08X ", task);
  const size_t at = log.rfind(id);
  return at == std::string::npos ? -1 : static_cast<int>(std::stoul(log.substr(at + 16, 8), nullptr, 16));
}

// A command that succeeds when the file folder/m<task> exists and otherwise creates it and
// runs failure (a shell command list); output of the successful run: "output of task N".
std::string MarkerCommand(const fs::path& folder, const std::string& failure) {
  const std::string marker = (folder / "m").string() + "%tp1";
  return "{sh -c \"if [ -f " + marker + " ]; then echo output of task %tp1; else touch " + marker + "; " + failure +
         "; fi\"}";
}

// The watching client's program: keeps the updates it is told of.
class FarmWatcher : public doZadCallBack {
 public:
  void UpdateSpecific(uint32_t type, wchar_t* text) override {
    std::lock_guard<std::mutex> g(m_);
    updates_.push_back(fc::WideToUtf8(fc::WFormat(L"%u %s", type, text)));
  }
  bool Saw(const std::string& update) {
    std::lock_guard<std::mutex> g(m_);
    return std::find(updates_.begin(), updates_.end(), update) != updates_.end();
  }

 private:
  std::mutex m_;
  std::vector<std::string> updates_;
};

TEST(Farm, AClientSeesTheJobReachItsEndThroughNotifications) {
  QuickFarm farm(1);
  const auto deadline = Clock::now() + kFarmDeadline;
  ASSERT_TRUE(farm.Up(deadline)) << farm.Outputs();

  FarmWatcher program;
  std::unique_ptr<nrManagerApi2010, void (*)(nrManagerApi2010*)> api(nrCreateManagerApi2010(), nrDestroyManagerApi2010);
  ASSERT_NE(api, nullptr);
  auto cache = std::make_unique<nrCMonitorImp>(api.get(), nullptr, &program);
  // The listener ends before the cache it calls goes.
  struct Disconnect {
    nrManagerApi2010* api;
    ~Disconnect() { api->Disconnect(false); }
  } disconnect{api.get()};
  api->SetCallBack(cache.get());
  ASSERT_TRUE(api->Connect(farm.ManagerPort(), 0, 0, L"127.0.0.1", true)) << fc::WideToUtf8(api->GetResponseText());
  ASSERT_TRUE(cache->Refresh());
  EXPECT_EQ(cache->GetJobCount(), 0);

  const fs::path logs = farm.Path() / "tasklogs";
  fs::create_directories(logs);
  const uint32_t handle = farm.Submit(JobDocument("Watched job", 3, logs.string()), deadline);
  ASSERT_NE(handle, 0u) << farm.Outputs();
  auto cached = [&] {
    tag_XmlJob record{};
    cache->GetJobRecordByHandle(handle, &record);
    return record;
  };
  // The cache learns of the job and of its end only through the manager's notifications.
  EXPECT_TRUE(farm.WaitUntil([&] { return cache->FindJob(handle) >= 0; }, deadline)) << farm.Outputs();
  EXPECT_TRUE(farm.WaitUntil([&] { return program.Saw("11 " + std::to_string(handle)); }, deadline)) << farm.Outputs();
  EXPECT_TRUE(farm.WaitUntil([&] { return (cached().Flags & JOB_COMPLETE) != 0; }, deadline)) << farm.Outputs();
  EXPECT_EQ(cached().TasksCompleted, 3u);
  EXPECT_EQ(cached().NumberTasks, 3u);
  EXPECT_TRUE(farm.WaitFor(farm.Manager(), "Job Watched job is complete.", deadline)) << farm.Outputs();

  EXPECT_TRUE(farm.Stop()) << farm.Outputs();
}

TEST(Farm, AFailedTaskIsReportedAndRunAgainUntilTheErrorLimitExcludesIt) {
  QuickFarm farm(1);
  const auto deadline = Clock::now() + kFarmDeadline;
  ASSERT_TRUE(farm.Up(deadline)) << farm.Outputs();
  const fs::path logs = farm.Path() / "tasklogs";
  fs::create_directories(logs);

  // Task 2 exits with 3 the first time and succeeds the next: the job completes after one retry.
  const fs::path once = farm.Path() / "once";
  fs::create_directories(once);
  for (int task : {1, 3, 4}) WriteFile(once / ("m" + std::to_string(task)), "");
  const std::string retried = "Retry job";
  const uint32_t first = farm.Submit(JobDocument(retried, 4, logs.string(), MarkerCommand(once, "exit 3")), deadline);
  ASSERT_NE(first, 0u) << farm.Outputs();
  ASSERT_TRUE(farm.WaitFor(farm.Manager(), "Job " + retried + " is complete.", deadline)) << farm.Outputs();
  const std::string manager = farm.Manager().Output();
  EXPECT_NE(manager.find("The process exited abnormally with exit code 3."), std::string::npos) << manager;
  EXPECT_NE(manager.find("retries job " + retried + " (attempt 1)"), std::string::npos) << manager;
  // The job log is written by its own writer: its last line comes after the task lines.
  EXPECT_TRUE(farm.WaitUntil([&] { return farm.JobLog(first, retried).find("Job complete.") != std::string::npos; },
                             deadline))
      << farm.JobLog(first, retried);
  const std::string firstLog = farm.JobLog(first, retried);
  EXPECT_EQ(Count(firstLog, "TS:00000002 SR:"), 1) << firstLog;
  const size_t failure = firstLog.find("TS:00000002 SR:");
  EXPECT_NE(firstLog.find("The process exited abnormally", failure), std::string::npos) << firstLog;
  EXPECT_EQ(Count(firstLog, " SR:"), 5) << firstLog;  // the failure and the four completed tasks
  EXPECT_NE(ReadFile(logs / "Task 2.log").find("output of task 2"), std::string::npos);

  // Task 1 always fails (its marker is a folder): after two failures it is excluded and the
  // server goes on with task 2; the job does not count as complete.
  const fs::path always = farm.Path() / "always";
  fs::create_directories(always / "m1");
  WriteFile(always / "m2", "");
  const std::string failing = "Failing job";
  const uint32_t second =
      farm.Submit(JobDocument(failing, 2, logs.string(), MarkerCommand(always, "exit 4")), deadline);
  ASSERT_NE(second, 0u) << farm.Outputs();
  EXPECT_TRUE(farm.WaitUntil([&] { return farm.JobLog(second, failing).find("TS:00000002 TM:") != std::string::npos; },
                             deadline))
      << farm.Outputs() << "\njob log:\n" << farm.JobLog(second, failing);
  ASSERT_TRUE(farm.Stop()) << farm.Outputs();
  const std::string secondLog = farm.JobLog(second, failing);
  EXPECT_EQ(Count(secondLog, "TS:00000001 SR:"), 2) << secondLog;
  EXPECT_EQ(Count(secondLog, "exited abnormally with exit code 4."), 2) << secondLog;
  const std::string record = ReadFile(farm.JobFolder(second, failing) / (failing + ".xml"));
  EXPECT_EQ(Element(record, "Complete"), "No") << record;
  EXPECT_EQ(Element(record, "TasksCompleted"), "1") << record;
  EXPECT_EQ(TaskState(secondLog, 1), 3) << secondLog;  // excluded
}

TEST(Farm, AServerKilledDuringATaskIsDeclaredDownAndItsTaskGoesToTheOther) {
  QuickFarm farm(2);
  const auto deadline = Clock::now() + kFarmDeadline;
  ASSERT_TRUE(farm.Up(deadline)) << farm.Outputs();
  const fs::path logs = farm.Path() / "tasklogs";
  fs::create_directories(logs);

  // Task 1 sleeps on its first run (under a sleep argument of this test only); the others
  // and task 1's second run finish at once.
  const fs::path markers = farm.Path() / "markers";
  fs::create_directories(markers);
  for (int task = 2; task <= 4; ++task) WriteFile(markers / ("m" + std::to_string(task)), "");
  const std::string pause = "30." + std::to_string(::getpid());
  const std::string name = "Killed job";
  const uint32_t handle = farm.Submit(JobDocument(name, 4, logs.string(), MarkerCommand(markers, "sleep " + pause)), deadline);
  ASSERT_NE(handle, 0u) << farm.Outputs();

  // The server that runs the sleeping task dies without a word.
  std::vector<pid_t> sleepers;
  ASSERT_TRUE(farm.WaitUntil([&] { return !(sleepers = ProcessesWith(pause)).empty(); }, deadline)) << farm.Outputs();
  int victim = -1;
  for (pid_t p = sleepers[0]; p > 1 && victim < 0; p = ParentOf(p)) {
    for (int i = 0; i < 2; ++i) {
      if (farm.Server(i).Pid() == p) victim = i;
    }
  }
  ASSERT_GE(victim, 0) << farm.Outputs();
  ASSERT_TRUE(farm.KillServer(victim));

  const bool complete = farm.WaitFor(farm.Manager(), "Job " + name + " is complete.", deadline);
  for (pid_t p : ProcessesWith(pause)) ::kill(p, SIGKILL);  // the dead server's task
  ASSERT_TRUE(complete) << farm.Outputs();
  EXPECT_NE(farm.Manager().Output().find("does not answer."), std::string::npos) << farm.Manager().Output();
  EXPECT_NE(ReadFile(logs / "Task 1.log").find("output of task 1"), std::string::npos);
  // The server's log reaches its output through its log writer, maybe after the manager's
  // word that the job is complete.
  EXPECT_TRUE(farm.WaitFor(farm.Server(1 - victim), "output of task 1", deadline)) << farm.Outputs();
  EXPECT_TRUE(farm.Stop()) << farm.Outputs();
}

// A render server killed during a task and started again at once on its machine: the new
// process has the same TCP port and a new UDP port, and announces itself while the manager
// may still count the old one as up. The manager moves the server to the new port once the
// old one has stayed silent through its pings (or had gone silent before), and the job runs
// to its end there: every report of the new process is taken from its new port.
TEST(Farm, ARenderServerStartedAgainWithANewPortIsTakenThereAndEndsTheJob) {
  QuickFarm farm(1);
  const auto deadline = Clock::now() + kFarmDeadline;
  ASSERT_TRUE(farm.Up(deadline)) << farm.Outputs();
  const fs::path logs = farm.Path() / "tasklogs";
  const fs::path markers = farm.Path() / "markers";
  fs::create_directories(logs);
  fs::create_directories(markers);
  // Task 1 sleeps on its first run (under a sleep argument of this test only); the others
  // and task 1's second run finish at once.
  for (int task = 2; task <= 4; ++task) WriteFile(markers / ("m" + std::to_string(task)), "");
  const std::string pause = "31." + std::to_string(::getpid());
  const std::string name = "Restarted server job";
  const uint32_t handle = farm.Submit(JobDocument(name, 4, logs.string(), MarkerCommand(markers, "sleep " + pause)), deadline);
  ASSERT_NE(handle, 0u) << farm.Outputs();
  ASSERT_TRUE(farm.WaitUntil([&] { return !ProcessesWith(pause).empty(); }, deadline)) << farm.Outputs();

  farm.RestartServer(0, {"FC_START_PAUSE_MS=0"});
  const bool complete = farm.WaitFor(farm.Manager(), "Job " + name + " is complete.", deadline);
  for (pid_t p : ProcessesWith(pause)) ::kill(p, SIGKILL);  // the killed process's task, if left
  ASSERT_TRUE(complete) << farm.Outputs();
  const std::string& manager = farm.Manager().Output();
  EXPECT_TRUE(manager.find("did not answer at 127.0.0.1 port ") != std::string::npos ||
              manager.find("went silent at 127.0.0.1 port ") != std::string::npos)
      << manager;
  EXPECT_EQ(manager.find("was refused"), std::string::npos) << manager;
  EXPECT_NE(ReadFile(logs / "Task 1.log").find("output of task 1"), std::string::npos);
  EXPECT_TRUE(farm.Stop()) << farm.Outputs();
}

// A command job as a writer other than ours may send it: the task rows hold a tab between
// their two columns and the task table is written with real line feeds. Every task runs,
// and its first column is the task's number.
TEST(Farm, TabsAndLineFeedsWrittenAsThemselvesReachTheTasks) {
  constexpr int kTasks = 6;
  QuickFarm farm(1);
  const auto deadline = Clock::now() + kFarmDeadline;
  ASSERT_TRUE(farm.Up(deadline)) << farm.Outputs();
  const fs::path logs = farm.Path() / "tasklogs";
  const fs::path marks = farm.Path() / "marks";
  fs::create_directories(logs);
  fs::create_directories(marks);
  const std::string name = "Tab job";
  std::string document =
      JobDocument(name, kTasks, logs.string(), "{sh -c \"echo '%tp2' > '" + marks.string() + "/task-%tp1'\"}");
  for (int i = 1; i <= kTasks; ++i) {
    const std::string row = "<Params>{" + std::to_string(i) + "}</Params>";
    const size_t at = document.find(row);
    ASSERT_NE(at, std::string::npos);
    document.replace(at, row.size(), "<Params>{" + std::to_string(i) + "\tscene " + std::to_string(i) + "}</Params>");
  }
  for (size_t at = document.find("&#x0A;"); at != std::string::npos; at = document.find("&#x0A;", at)) {
    document.replace(at, 6, "\n");
  }
  const uint32_t handle = farm.Submit(document, deadline);
  ASSERT_NE(handle, 0u) << farm.Outputs();
  ASSERT_TRUE(farm.WaitFor(farm.Manager(), "Job " + name + " is complete.", deadline)) << farm.Outputs();
  for (int i = 1; i <= kTasks; ++i) {
    EXPECT_EQ(ReadFile(marks / ("task-" + std::to_string(i))), "scene " + std::to_string(i) + "\n") << i;
  }
  EXPECT_EQ(std::distance(fs::directory_iterator(marks), fs::directory_iterator()), kTasks);
  EXPECT_TRUE(farm.Stop()) << farm.Outputs();
  const std::string record = ReadFile(farm.JobFolder(handle, name) / (name + ".xml"));
  EXPECT_EQ(Element(record, "TasksCompleted"), std::to_string(kTasks)) << record;
}

// The tasks of the job and how often each ran: one file per task, one line per run.
std::vector<int> Runs(const fs::path& folder, int tasks) {
  std::vector<int> runs(static_cast<size_t>(tasks) + 1, 0);
  for (int i = 1; i <= tasks; ++i) {
    const std::string text = ReadFile(folder / ("r" + std::to_string(i)));
    runs[static_cast<size_t>(i)] = static_cast<int>(std::count(text.begin(), text.end(), '\n'));
  }
  return runs;
}

// How many lines of text hold both parts, in this order.
int LinesWith(const std::string& text, const std::string& first, const std::string& second) {
  int n = 0;
  for (size_t at = 0; at < text.size();) {
    const size_t end = std::min(text.find('\n', at), text.size());
    const size_t a = text.find(first, at);
    if (a < end && text.find(second, a + first.size()) < end) ++n;
    at = end + 1;
  }
  return n;
}

// The manager is killed (kill -9) in the middle of a job on two render servers and started
// again: it contacts the servers where they were registered, takes the results they held
// for it, and goes on at once: it records completed tasks before either server has given the
// manager up (without that contact a server finds the new manager only once its own wait for
// the manager has run out, and then announces itself).
// A task runs again only when no manager had acknowledged its completion: never when the
// killed manager had stored it as done, and only when the restarted manager gave a server
// work before that server reported the block it held or was running (the server then drops
// the block unfinished: one block at most, and only when its wait for the report ran out).
TEST(Farm, AManagerKilledInTheMiddleOfAJobGoesOnAtOnceAfterItsRestart) {
  constexpr int kTasks = 200;
  QuickFarm farm(2);
  auto deadline = Clock::now() + kFarmDeadline;
  ASSERT_TRUE(farm.Up(deadline)) << farm.Outputs();
  const fs::path logs = farm.Path() / "tasklogs";
  const fs::path runs = farm.Path() / "runs";
  fs::create_directories(logs);
  fs::create_directories(runs);
  const std::string name = "Restarted job";
  const uint32_t handle = farm.Submit(
      JobDocument(name, kTasks, logs.string(), "{sh -c \"echo run >> " + runs.string() + "/r%tp1; sleep 0.05\"}"),
      deadline);
  ASSERT_NE(handle, 0u) << farm.Outputs();
  auto total = [&] {
    const std::vector<int> r = Runs(runs, kTasks);
    return std::accumulate(r.begin(), r.end(), 0);
  };
  ASSERT_TRUE(farm.WaitUntil([&] { return total() >= 60; }, deadline)) << farm.Outputs();

  farm.RestartManager();
  const auto restarted = Clock::now();
  std::vector<size_t> serverOutputBefore;
  for (int i = 0; i < 2; ++i) serverOutputBefore.push_back(farm.Server(i).Output().size());
  // What the killed manager had stored as done: the completed-task lines of the job log.
  const std::string stored = farm.JobLog(handle, name);
  deadline = restarted + std::chrono::seconds(200);
  const bool resumed = farm.WaitUntil(
      [&] { return LinesWith(farm.Manager().Output(), "Render server ", " completed ") > 0; }, deadline);
  const double seconds = std::chrono::duration<double>(Clock::now() - restarted).count();
  // What each server had written by then since the restart: it never gave the manager up.
  std::string gaveUp;
  for (int i = 0; i < 2; ++i) {
    if (farm.Server(i).Output().find("assuming the manager is down", serverOutputBefore[i]) != std::string::npos) {
      gaveUp += " server " + std::to_string(i);
    }
  }
  const bool complete = farm.WaitFor(farm.Manager(), "Job " + name + " is complete.", deadline);
  const double end = std::chrono::duration<double>(Clock::now() - restarted).count();
  // The runs are counted once the servers have ended, with every task they were running.
  const bool stopped = farm.Stop();
  const std::string outputs = farm.Outputs();
  const std::vector<int> counted = Runs(runs, kTasks);
  int twice = 0;
  std::string again;
  std::string ranTwice;
  for (int i = 1; i <= kTasks; ++i) {
    EXPECT_GE(counted[static_cast<size_t>(i)], 1) << "task " << i;
    if (counted[static_cast<size_t>(i)] < 2) continue;
    ++twice;
    ranTwice += " " + std::to_string(i);
    char line[32];
    std::snprintf(line, sizeof line, "TS:%08d TM:", i);
    if (stored.find(line) != std::string::npos) again += " " + std::to_string(i);
  }
  // The servers whose wait for their held report ran out before they reported.
  const int waitsOver = Count(farm.Manager().Output(), "The render server may be offered work again.");
  std::printf("[ restart ] first task recorded %.1f s and job complete %.1f s after the restart; "
              "%d tasks ran twice; %d waits for a held report ran out\n",
              seconds, end, twice, waitsOver);
  ASSERT_TRUE(resumed) << outputs;
  EXPECT_EQ(gaveUp, "") << "gave the manager up before it recorded a completed task\n" << outputs;
  EXPECT_GE(Count(farm.Manager().Output(), "where it was last registered."), 2) << outputs;
  ASSERT_TRUE(complete) << outputs;
  EXPECT_TRUE(stopped) << outputs;
  EXPECT_EQ(again, "") << "tasks stored as done before the kill ran again";
  EXPECT_LE(twice, waitsOver * kMaxBlockTasks) << "ran twice:" << ranTwice << "\n" << outputs;
}

// A manager killed (kill -9) right after a job completed, once its render server was told
// and has let the job go, brings the job back complete with its start and end times and the
// server that worked on it: they were in memory only and are stored as the job completes.
TEST(Farm, AManagerKilledRightAfterAJobCompletedBringsItBackWithItsTimesAndServers) {
  QuickFarm farm(1);
  const auto deadline = Clock::now() + kFarmDeadline;
  ASSERT_TRUE(farm.Up(deadline)) << farm.Outputs();
  const fs::path logs = farm.Path() / "tasklogs";
  fs::create_directories(logs);
  const std::string name = "Finished job";
  const uint32_t handle = farm.Submit(JobDocument(name, 3, logs.string()), deadline);
  ASSERT_NE(handle, 0u) << farm.Outputs();
  ASSERT_TRUE(farm.WaitFor(farm.Manager(), "Job " + name + " is complete.", deadline)) << farm.Outputs();
  // The answer to the last block went out before the manager told the server to stop.
  ASSERT_TRUE(farm.WaitFor(farm.Server(0), "The application has closed.", deadline)) << farm.Outputs();
  farm.RestartManager();
  ASSERT_TRUE(farm.WaitFor(farm.Manager(), kManagerAccepts, deadline)) << farm.Outputs();

  std::unique_ptr<nrManagerApi2010, void (*)(nrManagerApi2010*)> api(nrCreateManagerApi2010(), nrDestroyManagerApi2010);
  ASSERT_NE(api, nullptr);
  ASSERT_TRUE(api->Connect(farm.ManagerPort(), 0, 0, L"127.0.0.1", false)) << fc::WideToUtf8(api->GetResponseText());
  nrCJob2010 job;
  ASSERT_TRUE(api->GetJob(handle, job)) << fc::WideToUtf8(api->GetResponseText());
  const tag_XmlJob* record = job.Job();
  EXPECT_NE(record->Flags & JOB_COMPLETE, 0u);
  EXPECT_EQ(record->TasksCompleted, 3u);
  EXPECT_NE(record->Started.year, 0) << "no start time";
  EXPECT_NE(record->Ended.year, 0) << "no end time";
  ASSERT_NE(job.Servers(), nullptr);
  EXPECT_EQ(job.Servers()->Count(), 1) << "no server entry";
  api->Disconnect(false);
  EXPECT_TRUE(farm.Stop()) << farm.Outputs();
}

// The manager is killed (kill -9) while each of two render servers renders a task, one of
// the servers dies with it, and the manager is started again. The server still rendering
// tells the new manager of its block: it keeps it (the manager sends it no job, which would
// stop the block), its task runs once and its completion is stored; the task of the server
// that is gone runs again, on the other server.
TEST(Farm, AServerStillRenderingWhenTheManagerComesBackKeepsItsBlock) {
  constexpr int kTasks = 3;
  QuickFarm farm(2);
  auto deadline = Clock::now() + kFarmDeadline;
  ASSERT_TRUE(farm.Up(deadline)) << farm.Outputs();
  const fs::path logs = farm.Path() / "tasklogs";
  const fs::path runs = farm.Path() / "runs";
  const fs::path gates = farm.Path() / "gates";
  for (const fs::path& folder : {logs, runs, gates}) fs::create_directories(folder);
  // Every task notes its run, then waits until its gate is opened.
  const std::string command = "{sh -c \"echo run >> " + runs.string() + "/r%tp1; while [ ! -f " + gates.string() +
                              "/g%tp1 ]; do sleep 0.05; done\"}";
  const std::string name = "Kept block";
  const uint32_t handle = farm.Submit(JobDocument(name, kTasks, logs.string(), command), deadline);
  ASSERT_NE(handle, 0u) << farm.Outputs();

  // Each server renders one task (a server's first block of a job holds one task).
  int taskOf[2] = {0, 0};
  ASSERT_TRUE(farm.WaitUntil(
      [&] {
        const std::vector<int> counted = Runs(runs, kTasks);
        for (int i = 0; i < 2; ++i) {
          for (int t = 1; t <= kTasks; ++t) {
            if (farm.Server(i).Output().find("Task " + std::to_string(t) + " received.") != std::string::npos &&
                counted[static_cast<size_t>(t)] == 1)
              taskOf[i] = t;
          }
        }
        return taskOf[0] != 0 && taskOf[1] != 0;
      },
      deadline))
      << farm.Outputs();
  ASSERT_NE(taskOf[0], taskOf[1]);
  const int kept = taskOf[0];
  const int orphaned = taskOf[1];

  ASSERT_TRUE(farm.KillServer(1));
  farm.RestartManager();
  // The new manager either leaves server 0 its block or sends it the job (which stops it).
  bool left = false;
  bool sent = false;
  farm.WaitUntil(
      [&] {
        left = farm.Manager().Output().find("is still rendering 1 tasks of job " + name) != std::string::npos;
        sent = farm.Manager().Output().find("Sending job ") != std::string::npos;
        return left || sent;
      },
      deadline);
  EXPECT_FALSE(sent) << "the restarted manager sent the job to the server rendering a block\n" << farm.Outputs();
  for (int t = 1; t <= kTasks; ++t) WriteFile(gates / ("g" + std::to_string(t)), "");
  ASSERT_TRUE(left) << farm.Outputs();

  const bool complete = farm.WaitFor(farm.Manager(), "Job " + name + " is complete.", deadline);
  const bool stopped = farm.Stop();
  const std::string outputs = farm.Outputs();
  ASSERT_TRUE(complete) << outputs;
  EXPECT_TRUE(stopped) << outputs;
  const std::vector<int> counted = Runs(runs, kTasks);
  for (int t = 1; t <= kTasks; ++t) {
    EXPECT_EQ(counted[static_cast<size_t>(t)], t == orphaned ? 2 : 1) << "task " << t << "\n" << outputs;
  }
  char line[32];
  std::snprintf(line, sizeof line, "TS:%08d TM:", kept);
  EXPECT_NE(farm.JobLog(handle, name).find(line), std::string::npos) << farm.JobLog(handle, name);
  const std::string record = ReadFile(farm.JobFolder(handle, name) / (name + ".xml"));
  EXPECT_EQ(Element(record, "TasksCompleted"), std::to_string(kTasks)) << record;
}

// The manager is killed (kill -9) while its render server renders the one task of a job, and
// started again. An operation on the job reaches the task the server carried over the
// restart, whether it comes once the new manager took the block back, or before the server
// could tell of it (the server is held still from before the manager's start until the
// operation is answered), or, for a restart, once the server finished the task while no
// manager heard it: the task stops, a deleted or suspended job's task never counts as
// complete, and a restarted job runs the task again and counts only that run. Each case is a
// test of its own: each starts its farm and its manager twice.
enum class Op { Delete, Suspend, Restart };
enum class When { TakenBack, BeforeReport, FinishedWhileDown };
struct CarriedCase {
  const char* name;  // the test's name
  Op op;
  When when;
};

class CarriedBlock : public ::testing::TestWithParam<CarriedCase> {};

TEST_P(CarriedBlock, AnOperationOnAJobReachesTheBlockAServerCarriedOverAManagerRestart) {
  const CarriedCase& c = GetParam();
  // The manager's first turn after a start comes soon: the case starts it twice.
  QuickFarm farm(1, "", gatewaycfg::TestConfig(), {"FC_START_PAUSE_MS=500"});
  const auto deadline = Clock::now() + kFarmDeadline;
  ASSERT_TRUE(farm.Up(deadline)) << farm.Outputs();
  const fs::path logs = farm.Path() / "tasklogs";
  const fs::path runs = farm.Path() / "runs";
  const fs::path marks = farm.Path() / "marks";
  const fs::path gate = farm.Path() / "gate";
  for (const fs::path& folder : {logs, runs, marks}) fs::create_directories(folder);
  // Whatever the case leaves waiting at the gate ends with it.
  struct GateCloser {
    std::string gate;
    ~GateCloser() {
      for (pid_t p : ProcessesWith(gate, true)) ::kill(p, SIGKILL);
    }
  } closer{gate.string()};
  // The task notes each run; its first run waits at the gate, a later one ends at once.
  const std::string mark = (marks / "m").string() + "%tp1";
  const std::string command = "{sh -c \"echo run >> " + runs.string() + "/r%tp1; if [ ! -f " + mark +
                              " ]; then touch " + mark + "; while [ ! -f " + gate.string() +
                              " ]; do sleep 0.05; done; fi; echo output of task %tp1\"}";
  const std::string name = "Carried job";
  const uint32_t handle = farm.Submit(JobDocument(name, 1, logs.string(), command), deadline);
  ASSERT_NE(handle, 0u) << farm.Outputs();
  std::vector<pid_t> firstRun;
  ASSERT_TRUE(farm.WaitUntil(
      [&] { return fs::exists(marks / "m1") && !(firstRun = ProcessesWith(gate.string(), true)).empty(); },
      deadline))
      << farm.Outputs();

  if (c.when == When::TakenBack) {
    farm.RestartManager();
    ASSERT_TRUE(
        farm.WaitFor(farm.Manager(), "is still rendering 1 tasks of job " + name + ": they stay with it.", deadline))
        << farm.Outputs();
  } else {
    if (c.when == When::FinishedWhileDown) {
      farm.KillManager();
      WriteFile(gate, "");
      // The server holds the result: no manager heard it.
      ASSERT_TRUE(farm.Server(0).WaitFor("1 tasks completed.", deadline)) << farm.Server(0).Output();
    }
    // Held still, the server tells the new manager nothing before the operation.
    farm.Server(0).Signal(SIGSTOP);
    if (c.when == When::BeforeReport) farm.KillManager();
    farm.StartManagerAgain();
    if (!farm.WaitFor(farm.Manager(), kManagerAccepts, deadline)) {
      farm.Server(0).Signal(SIGCONT);
      FAIL() << farm.Outputs();
    }
  }
  std::unique_ptr<nrManagerApi2010, void (*)(nrManagerApi2010*)> api(nrCreateManagerApi2010(), nrDestroyManagerApi2010);
  ASSERT_NE(api, nullptr);
  // A client changes the queue while it holds queue control.
  const bool connected =
      api->Connect(farm.ManagerPort(), 0, 0, L"127.0.0.1", false) && api->RequestQueueControl(false);
  bool answered = false;
  if (connected) {
    switch (c.op) {
      case Op::Delete:
        answered = api->DeleteJob(handle);
        break;
      case Op::Suspend:
        answered = api->SetJobState(handle, true);
        break;
      case Op::Restart:
        answered = api->RestartJob(handle);
        break;
    }
  }
  if (c.when != When::TakenBack) farm.Server(0).Signal(SIGCONT);
  ASSERT_TRUE(connected && answered) << fc::WideToUtf8(api->GetResponseText()) << "\n" << farm.Outputs();

  // The first run ends (it stopped at the manager's word or had already finished).
  ASSERT_TRUE(farm.WaitUntil(
      [&] {
        for (pid_t p : firstRun) {
          const std::string cmdline = ReadProcFile("/proc/" + std::to_string(p) + "/cmdline");
          if (cmdline.find(gate.string()) != std::string::npos) return false;
        }
        return true;
      },
      deadline))
      << "the task of the job still runs\n" << farm.Outputs();
  if (c.op == Op::Restart) {
    // The task runs again; only that run completes the job.
    ASSERT_TRUE(farm.WaitFor(farm.Manager(), "Job " + name + " is complete.", deadline)) << farm.Outputs();
    EXPECT_EQ(Runs(runs, 1)[1], 2) << farm.Outputs();
  } else {
    // The server let the job go; nothing of it ran again or counted as done.
    ASSERT_TRUE(farm.WaitFor(farm.Server(0), "The application has closed.", deadline)) << farm.Outputs();
    EXPECT_EQ(Runs(runs, 1)[1], 1) << farm.Outputs();
    short state = -1;
    if (c.op == Op::Delete) {
      EXPECT_FALSE(api->GetJobState(handle, &state)) << state;
    } else {
      ASSERT_TRUE(api->GetJobState(handle, &state)) << fc::WideToUtf8(api->GetResponseText());
      EXPECT_EQ(state, 3);
      nrCJob2010 job;
      ASSERT_TRUE(api->GetJob(handle, job)) << fc::WideToUtf8(api->GetResponseText());
      EXPECT_EQ(job.Job()->TasksCompleted, 0u);
    }
    EXPECT_EQ(farm.Manager().Output().find("Job " + name + " is complete."), std::string::npos) << farm.Outputs();
  }
  api->Disconnect(false);
  WriteFile(gate, "");
  EXPECT_TRUE(farm.Stop()) << farm.Outputs();
}

INSTANTIATE_TEST_SUITE_P(
    Farm, CarriedBlock,
    ::testing::Values(CarriedCase{"DelJobOnceTheBlockWasTakenBack", Op::Delete, When::TakenBack},
                      CarriedCase{"SuspendOnceTheBlockWasTakenBack", Op::Suspend, When::TakenBack},
                      CarriedCase{"NewJobstateOnceTheBlockWasTakenBack", Op::Restart, When::TakenBack},
                      CarriedCase{"DelJobBeforeTheServerToldOfItsBlock", Op::Delete, When::BeforeReport},
                      CarriedCase{"SuspendBeforeTheServerToldOfItsBlock", Op::Suspend, When::BeforeReport},
                      CarriedCase{"NewJobstateBeforeTheServerToldOfItsBlock", Op::Restart, When::BeforeReport},
                      CarriedCase{"NewJobstateBeforeTheServerToldOfTheTaskItFinished", Op::Restart,
                                  When::FinishedWhileDown}),
    [](const ::testing::TestParamInfo<CarriedCase>& info) { return std::string(info.param.name); });

TEST(Farm, ABackgroundChildOfATaskDoesNotOutliveIt) {
  QuickFarm farm(1);
  const auto deadline = Clock::now() + kFarmDeadline;
  ASSERT_TRUE(farm.Up(deadline)) << farm.Outputs();
  const fs::path logs = farm.Path() / "tasklogs";
  fs::create_directories(logs);
  const std::string pause = "987654." + std::to_string(::getpid());
  const std::string name = "Background job";
  const uint32_t handle = farm.Submit(
      JobDocument(name, 2, logs.string(), "{sh -c \"sleep " + pause + " &amp; echo started %tp1 child $!\"}"), deadline);
  ASSERT_NE(handle, 0u) << farm.Outputs();
  const bool complete = farm.WaitFor(farm.Manager(), "Job " + name + " is complete.", deadline);
  const std::vector<pid_t> left = ProcessesWith(pause);
  for (pid_t p : left) ::kill(p, SIGKILL);
  ASSERT_TRUE(complete) << farm.Outputs();
  for (int task = 1; task <= 2; ++task) {
    EXPECT_NE(ReadFile(logs / ("Task " + std::to_string(task) + ".log")).find("started " + std::to_string(task) + " child "),
              std::string::npos);
  }
  EXPECT_TRUE(left.empty()) << left.size() << " processes left, the first " << left[0];
  EXPECT_TRUE(farm.Stop()) << farm.Outputs();
}

}  // namespace
