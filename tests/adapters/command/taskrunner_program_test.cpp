// taskrunner run as the render server runs it: one process per operation, judged by its
// exit code, stdout, stderr and the task logs it leaves.
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include "foundation/archive/scenearchive.h"

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <optional>
#include <regex>
#include <sstream>
#include <string>
#include <thread>
#include <utility>
#include <vector>

// Handed to posix_spawn below so that the started program inherits the test's own environment,
// PATH included.
extern char** environ;

namespace {

namespace fs = std::filesystem;

// What one finished process left behind. The code stays -1 when the process could not be started
// or was ended by a signal; a real exit status lies in 0 to 255, so the two cannot be mixed up.
struct RunResult {
  int code = -1;
  std::string out;
  std::string err;
};

// Reads until the stream ends instead of asking for the size first, so it also works for /proc
// entries, which report size 0. A missing or unreadable file gives an empty string, so a check
// that some text is absent needs a separate check that the file is there.
std::string ReadFile(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream text;
  text << in.rdbuf();
  return text.str();
}

// Replaces an existing file. The folder must already exist, and the stream is closed on return, so
// a process started next sees the full text.
void WriteFile(const fs::path& path, const std::string& text) {
  std::ofstream out(path, std::ios::binary);
  out << text;
}

// The pointers refer into the strings of args, so args must outlive the spawn call and must not be
// changed after this. The closing null pointer is how posix_spawn finds the end of the list.
std::vector<char*> Argv(std::vector<std::string>& args) {
  std::vector<char*> argv;
  for (std::string& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);
  return argv;
}

// Escapes what matters in element text; quotes pass through because nothing here goes into an
// attribute. For example "err-c >&2" becomes "err-c &gt;&amp;2".
std::string Escape(const std::string& text) {
  std::string out;
  for (char c : text) {
    if (c == '&') out += "&amp;";
    else if (c == '<') out += "&lt;";
    else if (c == '>') out += "&gt;";
    else out += c;
  }
  return out;
}

// A command job as the details file carries it; texts in braces are given without them.
struct Job {
  // The default command exits with 0 and prints nothing, so a test that sets a single other field
  // sees the effect of that field alone.
  std::string arguments = "true";
  // Left empty, the tasks run in the details file's own folder, which the expected "Calling ...
  // from" log lines show as "srv".
  std::string workingFolder;
  std::string logFolder;
  // Picks the tab-separated task parameter that names the log file, counted from 1. With -1 the
  // logs are called "Task <number>.log".
  std::string taskNameIdx = "-1";
  // In minutes, and kept as text so that a test can also write an empty element.
  std::string taskTimeout = "60";
  // One string per task, its parameters separated by tabs: "shot-a\tx" gives "shot-a" for %tp1 and
  // "x" for %tp2.
  std::vector<std::optional<std::string>> tasks = {std::string("1")};  // nullopt: no Params
  std::vector<std::pair<std::string, std::string>> params;

  // Builds the document in the form the program accepts. The braces are added around the escaped
  // text for arguments, task parameters and job parameters, while the folders go in without them;
  // BrokenDetailsFailTheOperation shows that missing or empty braces are refused.
  std::string Xml() const {
    std::string xml = "<?xml version=\"1.0\" encoding=\"UTF-8\" ?>\n<details><cmdData>";
    xml += "<Arguments>{" + Escape(arguments) + "}</Arguments>";
    xml += "<WorkingFolder>" + Escape(workingFolder) + "</WorkingFolder>";
    xml += "<LogFolder>" + Escape(logFolder) + "</LogFolder><Outputs></Outputs>";
    xml += "<TaskNameIdx>" + taskNameIdx + "</TaskNameIdx>";
    xml += "<TaskTimeout>" + taskTimeout + "</TaskTimeout><TaskList>";
    for (const auto& task : tasks) {
      // A task without Params still gets an element, because tasks are addressed by their position
      // in the list.
      xml += task ? "<Task><Params>{" + Escape(*task) + "}</Params></Task>" : "<Task/>";
    }
    xml += "</TaskList><JobParams>";
    for (const auto& [name, value] : params) {
      xml += "<Param><Name>{" + Escape(name) + "}</Name><Value>{" + Escape(value) +
             "}</Value></Param>";
    }
    return xml + "</JobParams></cmdData></details>\n";
  }
};

// Gives each test its own temporary folder and the means to run the program in it. Tests write a
// details file, call Start or NewTask, which block until the process has ended, and then look at
// the RunResult and at the files below root_.
class TaskrunnerProgram : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string pattern = (fs::temp_directory_path() / "taskrunner-XXXXXX").string();
    // mkdtemp replaces the X characters in place, so the real folder name is in pattern only after
    // this call.
    ASSERT_NE(mkdtemp(pattern.data()), nullptr);
    root_ = pattern;
    // The program puts its default "Jobs" folder beside the details file's folder. Keeping the
    // details one level down makes "Jobs" land inside root_, where TearDown removes it with the
    // rest.
    fs::create_directory(root_ / "srv");
    details_ = root_ / "srv" / "job.xml.details";
  }
  void TearDown() override { fs::remove_all(root_); }

  // Runs the program once to its end. Output goes to files, not pipes, so a chatty process cannot
  // block on a full pipe while the test waits for it. The files are truncated at each start, so a
  // result holds the text of its own run.
  RunResult Start(std::vector<std::string> args) {
    args.insert(args.begin(), TASKRUNNER_PATH);
    const fs::path out = root_ / "stdout.txt";
    const fs::path err = root_ / "stderr.txt";
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
    posix_spawn_file_actions_addopen(&actions, 1, out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    posix_spawn_file_actions_addopen(&actions, 2, err.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    // Has to follow the insertion of the program path above, which may move the strings the
    // pointers refer to.
    std::vector<char*> argv = Argv(args);
    pid_t pid = -1;
    RunResult run;
    const int rc = posix_spawn(&pid, argv[0], &actions, nullptr, argv.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    EXPECT_EQ(rc, 0);
    if (rc != 0) return run;
    int status = 0;
    waitpid(pid, &status, 0);
    // An exit status keeps 8 bits, so a program returning -1 shows up as the 255 that the failure
    // tests expect.
    run.code = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    run.out = ReadFile(out);
    run.err = ReadFile(err);
    return run;
  }

  // Writes the job over the previous details file and runs count tasks beginning with number
  // first, where 1 is the first task of the list. The extra arguments go at the end, for instance
  // "-a" with an archive path.
  RunResult NewTask(const Job& job, int first, int count, std::vector<std::string> extra = {}) {
    WriteFile(details_, job.Xml());
    std::vector<std::string> args = {"-o", "NewTask", "-l", "Info", "-j", details_.string(),
                                     "-s", std::to_string(first), "-n", std::to_string(count)};
    args.insert(args.end(), extra.begin(), extra.end());
    return Start(args);
  }

  fs::path root_;
  fs::path details_;
};

// A final newline adds no empty last line, and empty text gives no lines, so the sizes checked in
// the tests count real output lines.
std::vector<std::string> Lines(const std::string& text) {
  std::vector<std::string> lines;
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);) lines.push_back(line);
  return lines;
}

// Used with regex_match, so the whole line must fit. The first digit excludes a process id of 0.
const std::regex kStarted(R"(\[ServerMessage\]ProcessStarted processId=[1-9][0-9]*)");

// Counts the tasks that really got a process, which tells a run that stopped early from one that
// went through.
int StartedCount(const std::string& out) {
  int count = 0;
  for (const std::string& line : Lines(out)) count += std::regex_match(line, kStarted) ? 1 : 0;
  return count;
}

TEST_F(TaskrunnerProgram, OperationsWithoutTasks) {
  const std::string info =
      "<AdapterInfo>\n\t<Name>Command Line Tool</Name>\n\t<Version>300</Version>\n"
      "\t<Description>Command Job Adapter v2016</Description>\n</AdapterInfo>\n";
  const std::string noOpcode =
      "Tasksubmit adapter: No opcode at all.\nTasksubmit adapter: Parse arguments failed.\n";
  const std::string missing = (root_ / "missing.details").string();
  struct Case {
    std::vector<std::string> args;
    int code;
    std::string out;
    std::string err;
  };
  // The path in missing does not exist, so the rows with exit code 0 that pass it show that those
  // operations do not need the details file. Without an operation the complaint is about the
  // opcode, even though the file is missing too.
  const Case cases[] = {
      {{"-o", "GetInfo", "-l", "Info"}, 0, info, ""},
      {{"/oGetInfo"}, 0, info, ""},
      {{}, 255, "", noOpcode},
      {{"-l", "Info", "-j", missing}, 255, "", noOpcode},
      {{"-o", "EvaluateJob", "-l", "Info", "-j", missing}, 0, "", ""},
      {{"-o", "LaunchApp", "-l", "Info", "-j", missing}, 0, "", ""},
      {{"-o", "PingLaunch", "-l", "Info", "-j", missing, "-e", "5000"}, 0, "", ""},
      {{"-o", "ShutDown", "-l", "Info"}, 0, "", ""},
      {{"-o", "Render"}, 255, "", "Tasksubmit adapter: Unknown operation 'Render'.\n"},
  };
  for (const Case& c : cases) {
    const RunResult run = Start(c.args);
    const std::string name = c.args.empty() ? "(none)" : c.args.front() + " " + c.args.back();
    EXPECT_EQ(run.code, c.code) << name;
    EXPECT_EQ(run.out, c.out) << name;
    EXPECT_EQ(run.err, c.err) << name;
  }
}

TEST_F(TaskrunnerProgram, BrokenDetailsFailTheOperation) {
  const std::string invalid = "Tasksubmit adapter: Invalid XML job syntax.\n";
  const std::string braces = "Tasksubmit adapter: Strip brace failed.\n";
  const std::string tail = "<TaskList><Task><Params>{1}</Params></Task></TaskList>";
  // Nested far past the stack after an instruction that ends at its first '>'.
  std::string deep = "<?x>";
  // None of these tags is closed, yet the expected error is the depth and not a missing end tag.
  // The limit of 256 levels therefore has to be applied while elements are being opened, not after
  // the document has been read.
  for (int i = 0; i < 200000; ++i) deep += "<a>";
  struct Case {
    std::optional<std::string> xml;  // nullopt: no file
    // The beginning of the expected stderr, not necessarily its whole text: the row with the
    // unclosed document leaves the parser's own wording open after "Error='".
    std::string err;
  };
  const Case cases[] = {
      {std::nullopt, "Tasksubmit adapter: Could not load parameter file " + details_.string() +
                         ". Error='Failed to open file'.Exiting.\n"},
      {"<details><cmdData>", "Tasksubmit adapter: Could not load parameter file " +
                                 details_.string() + ". Error='"},
      {deep, "Tasksubmit adapter: Could not load parameter file " + details_.string() +
                 ". Error='Elements nested deeper than 256 levels.'.Exiting.\n"},
      {"<details><other/></details>", invalid},
      {"<cmdData>" + tail + "<JobParams/></cmdData>", invalid},
      {"<details><cmdData>" + tail + "</cmdData></details>", invalid},
      {"<details><cmdData><JobParams/></cmdData></details>", invalid},
      {"<details><cmdData><Arguments>{true}</Arguments><TaskList><Task><Params>{}</Params>"
       "</Task></TaskList><JobParams/></cmdData></details>",
       braces},
      {"<details><cmdData><Arguments>true</Arguments>" + tail + "<JobParams/></cmdData></details>",
       braces},
      {"<details><cmdData><Arguments>{true}</Arguments>" + tail +
           "<JobParams><Param><Name>{n}</Name><Value>{}</Value></Param></JobParams>"
           "</cmdData></details>",
       braces},
  };
  for (const Case& c : cases) {
    // The row without a document needs the file left by the previous row to be gone.
    fs::remove(details_);
    if (c.xml) WriteFile(details_, *c.xml);
    // Both operations read the details and must refuse them alike. The elapsed time of 0 keeps a
    // time-out from being the reason why PingTask fails.
    for (const char* operation : {"NewTask", "PingTask"}) {
      const RunResult run = Start({"-o", operation, "-l", "Info", "-j", details_.string(), "-s", "1",
                             "-n", "1", "-e", "0"});
      // Cut to 80 characters, since the deeply nested document alone is 600,000 characters of
      // tags.
      const std::string name = std::string(operation) + " " + c.xml.value_or("(no file)").substr(0, 80);
      EXPECT_EQ(run.code, 255) << name;
      EXPECT_EQ(run.out, "") << name;
      EXPECT_EQ(run.err.substr(0, c.err.size()), c.err) << name;
      EXPECT_EQ(run.err.back(), '\n') << name;
    }
  }
  // Refused details must not leave a log folder behind.
  EXPECT_FALSE(fs::exists(root_ / "Jobs"));

  const RunResult noFile = Start({"-o", "NewTask", "-s", "1", "-n", "1"});
  EXPECT_EQ(noFile.code, 255);
  EXPECT_EQ(noFile.err, "Tasksubmit adapter: No parameter file given.\n");
}

TEST_F(TaskrunnerProgram, PingTaskTimeOut) {
  struct Case {
    std::string taskTimeout;
    std::string elapsed;
    int code;
  };
  // The limit is in minutes and the elapsed time in milliseconds: 2 minutes are 120000 ms, which
  // still passes, and 120001 is the first value over it. For 100000 minutes the product is
  // 6000000000; cut to 32 bits it would be 1705032704, below the elapsed 2147483647, and the ping
  // would wrongly time out.
  const Case cases[] = {
      {"2", "120000", 0},
      {"2", "120001", 255},
      {"0", "2147483647", 0},      // 0 minutes: no time-out
      {"", "2147483647", 0},       // none given: no time-out
      {"100000", "2147483647", 0},  // 6000000000 ms does not wrap
      {"1", "-5", 0},
  };
  for (const Case& c : cases) {
    Job job;
    job.taskTimeout = c.taskTimeout;
    WriteFile(details_, job.Xml());
    const RunResult run = Start({"-o", "PingTask", "-l", "Info", "-j", details_.string(), "-e",
                           c.elapsed, "-s", "1", "-n", "1"});
    const std::string name = c.taskTimeout + "/" + c.elapsed;
    EXPECT_EQ(run.code, c.code) << name;
    EXPECT_EQ(run.out, "") << name;
    EXPECT_EQ(run.err, c.code == 0 ? "" : "Tasksubmit adapter: Ping task time out.\n") << name;
  }
}

TEST_F(TaskrunnerProgram, NewTaskRunsItsTasksAndWritesTheirLogs) {
  fs::copy_file(fs::path(TASKRUNNER_FIXTURES) / "tasks.details", details_);
  const RunResult run = Start({"-o", "NewTask", "-l", "Info", "-j", details_.string(), "-s", "2",
                         "-n", "2"});
  // Task 3 ends with exit code 3: the block fails through stderr, the program exits 0.
  EXPECT_EQ(run.code, 0);
  EXPECT_EQ(run.err, "Tasksubmit adapter: The process exited abnormally with exit code 3.\n");
  const std::vector<std::string> lines = Lines(run.out);
  // Each of the two tasks gives a start line and two output lines. This must be an ASSERT because
  // the lines are indexed below.
  ASSERT_EQ(lines.size(), 6u) << run.out;
  EXPECT_TRUE(std::regex_match(lines[0], kStarted)) << lines[0];
  EXPECT_EQ(lines[1], "Tasksubmit adapter: out-b-v2");
  // What a task writes to its stderr is relayed on the program's stdout; the program's own stderr
  // is kept for its own failures.
  EXPECT_EQ(lines[2], "Tasksubmit adapter: err-b");
  EXPECT_TRUE(std::regex_match(lines[3], kStarted)) << lines[3];
  // Different process ids show that the tasks ran as separate processes.
  EXPECT_NE(lines[0], lines[3]);
  EXPECT_EQ(lines[4], "Tasksubmit adapter: out-c-v2");
  EXPECT_EQ(lines[5], "Tasksubmit adapter: err-c");

  // No log folder given: the logs go to the job's own folder in "Jobs" beside the details
  // file's folder (named after the job, "job.xml.details").
  std::vector<std::string> logs;
  for (const auto& entry : fs::directory_iterator(root_ / "Jobs" / "job")) {
    logs.push_back(entry.path().filename().string());
  }
  // A directory is listed in no particular order, so the names are sorted before they are
  // compared.
  std::sort(logs.begin(), logs.end());
  EXPECT_EQ(logs, (std::vector<std::string>{"Task 2.log", "Task 3.log"}));
  // The failed task's own log says that it failed, and with which code; the other's does not.
  EXPECT_EQ(ReadFile(root_ / "Jobs" / "job" / "Task 3.log"),
            "Calling 'sh -c \"echo out-c-v2; echo err-c >&2; exit 3\"' from '" +
                (root_ / "srv").string() +
                "'\nout-c-v2\nerr-c\nThe process exited abnormally with exit code 3.\nJob exit successful\n");
  EXPECT_EQ(ReadFile(root_ / "Jobs" / "job" / "Task 2.log").find("abnormally"), std::string::npos);
}

TEST_F(TaskrunnerProgram, TaskLogNamesAndFolders) {
  fs::create_directory(root_ / "logs-x");
  fs::create_directory(root_ / "logs-Undefined");
  Job job;
  job.arguments = "echo task %tn";
  // The folder is filled in per task from the second parameter. Tasks 1 to 3 carry "x" there and
  // log to "logs-x"; task 4 has no parameters, so its value becomes "Undefined" and it logs to
  // "logs-Undefined".
  job.logFolder = (root_ / "logs-%tp2").string();
  job.taskNameIdx = "1";
  // Task 2's name would leave the log folder; task 3 has no name; task 4 has no Params
  // at all and still keeps its place in the list.
  job.tasks = {std::string("shot-a\tx"), std::string("../escape\tx"), std::string("\tx"),
               std::nullopt};
  const RunResult run = NewTask(job, 1, 4);
  EXPECT_EQ(run.code, 0) << run.err;
  EXPECT_EQ(run.err, "");
  EXPECT_EQ(StartedCount(run.out), 4);
  EXPECT_NE(run.out.find("Tasksubmit adapter: task 4\n"), std::string::npos);

  EXPECT_EQ(ReadFile(root_ / "logs-x" / "shot-a.log"),
            "Calling 'echo task 1' from '" + (root_ / "srv").string() +
                "'\ntask 1\nJob exit successful\n");
  EXPECT_EQ(Lines(ReadFile(root_ / "logs-x" / "Task 2.log")).front(),
            "Task name '../escape' is not a plain file name; log written as 'Task 2.log'");
  EXPECT_TRUE(fs::exists(root_ / "logs-x" / "Task 3.log"));
  EXPECT_TRUE(fs::exists(root_ / "logs-Undefined" / "Task 4.log"));
  // This is where "../escape.log" would have landed, seen from "logs-x".
  EXPECT_FALSE(fs::exists(root_ / "escape.log"));
  EXPECT_FALSE(fs::exists(root_ / "Jobs"));
}

// A log folder the job names that does not exist yet is made (with the folders above it), as
// the default folder is: the tasks run and write their logs there.
TEST_F(TaskrunnerProgram, AMissingLogFolderIsCreated) {
  Job job;
  job.arguments = "echo task %tn";
  // Neither "new" nor the folder below it exists, and the name differs per task, so the second
  // task needs a folder that the first one did not make.
  job.logFolder = (root_ / "new" / "logs-%tp1").string();
  job.tasks = {std::string("a"), std::string("b")};
  const RunResult run = NewTask(job, 1, 2);
  EXPECT_EQ(run.code, 0) << run.err;
  EXPECT_EQ(run.err, "");
  EXPECT_EQ(StartedCount(run.out), 2);
  EXPECT_NE(ReadFile(root_ / "new" / "logs-a" / "Task 1.log").find("task 1\n"), std::string::npos);
  EXPECT_NE(ReadFile(root_ / "new" / "logs-b" / "Task 2.log").find("task 2\n"), std::string::npos);
}

// Two jobs on one server, each with its document beside its details as the render server
// writes them, keep their task logs apart: "Jobs/<handle as 8 hex digits> <job name>/".
TEST_F(TaskrunnerProgram, TwoJobsKeepTheirOwnTaskLogsInTheDefaultFolder) {
  struct Run {
    std::string name, handle, word, folder;
  };
  // 42 is 2A in hexadecimal, padded to eight digits as 0000002A. 4294967295 is the largest
  // unsigned 32-bit number, FFFFFFFF, which a signed 32-bit reading could not hold.
  const Run runs[] = {{"shot", "42", "first", "0000002A shot"}, {"shot two", "4294967295", "second", "FFFFFFFF shot two"}};
  for (const Run& r : runs) {
    Job job;
    job.arguments = "echo " + r.word;
    // Each job needs a details file under its own name, so this goes through Start and not through
    // NewTask, which writes to details_.
    WriteFile(root_ / "srv" / (r.name + ".xml.details"), job.Xml());
    WriteFile(root_ / "srv" / (r.name + ".xml"),
              "<?xml version=\"1.0\" ?>\n<Job><JobInfo><Version>1</Version><JobHandle>" + r.handle +
                  "</JobHandle></JobInfo></Job>\n");
    const RunResult run = Start({"-o", "NewTask", "-l", "Info", "-j", (root_ / "srv" / (r.name + ".xml.details")).string(),
                                 "-s", "1", "-n", "1"});
    EXPECT_EQ(run.code, 0) << run.err;
  }
  // Checked after both runs, so that a second job overwriting the first one's log would be
  // noticed.
  for (const Run& r : runs) {
    EXPECT_NE(ReadFile(root_ / "Jobs" / r.folder / "Task 1.log").find(r.word + "\n"), std::string::npos) << r.folder;
  }
  EXPECT_FALSE(fs::exists(root_ / "Jobs" / "Task 1.log"));
}

TEST_F(TaskrunnerProgram, TaskThatCannotStartStopsTheRun) {
  // Needed by the "second task" case, whose first task must find a usable log folder.
  fs::create_directory(root_ / "logs-ok");
  const std::string missing = (root_ / "missing").string();
  struct Case {
    std::string name;
    Job job;
    int first;
    int count;
    std::string err;
    // How many tasks got a process before the run stopped.
    int started;
    std::string logHas = {};  // text the first task's log must hold
  };
  // Each job has more tasks than the one that fails: the run stops at the failure.
  std::vector<Case> cases;
  Job two;
  two.tasks = {std::string("1"), std::string("2")};
  {
    Job job = two;
    job.workingFolder = missing;
    cases.push_back({"working folder", job, 1, 2,
                     "Tasksubmit adapter: Could not set working folder : '" + missing +
                         "': No such file or directory\n",
                     0});
  }
  {
    Job job = two;
    job.arguments = "no-such-program-for-taskrunner %tn";
    // The log is written although no process came to life, so the reason can be found there as
    // well as on stderr.
    cases.push_back({"program", job, 1, 2,
                     "Tasksubmit adapter: Create Tasksubmit process error: 2: cannot run "
                     "'no-such-program-for-taskrunner': No such file or directory\n",
                     0,
                     "Can not start no-such-program-for-taskrunner 1\nMake sure the batch file"});
  }
  {
    Job job = two;
    // An unknown placeholder fails the task; it is not passed on to the command as plain text.
    job.arguments = "echo %tq";
    cases.push_back({"argument fill-in", job, 1, 2,
                     "Tasksubmit adapter: Process fill-in for arguments failed.\n", 0});
  }
  {
    // A log folder that cannot be made (a file stands in its way).
    WriteFile(root_ / "plain", "");
    const std::string blocked = (root_ / "plain" / "logs").string();
    Job job = two;
    job.logFolder = blocked;
    cases.push_back({"log folder", job, 1, 2,
                     "Tasksubmit adapter: Create log folder failed: '" + blocked + "': Not a directory\n", 0});
  }
  {
    Job job = two;
    job.logFolder = "%jx";
    cases.push_back({"log fill-in", job, 1, 2,
                     "Tasksubmit adapter: Process fill-in for log folder failed.\n", 0});
  }
  {
    // The folder name follows the task: "ok" leads to the folder made above, "no" to this plain
    // file. Task 1 runs, task 2 fails on its log folder, and task 3 would work but must not be
    // started, hence one start.
    WriteFile(root_ / "logs-no", "");
    Job job;
    job.logFolder = (root_ / "logs-%tp1").string();
    job.tasks = {std::string("ok"), std::string("no"), std::string("ok")};
    cases.push_back({"second task", job, 1, 3,
                     "Tasksubmit adapter: Create log folder failed: '" + (root_ / "logs-no").string() +
                         "': Not a directory\n",
                     1});
  }
  {
    Job job;
    job.tasks = {std::string("a"), std::string("b"), std::string("c")};
    // Tasks 2, 3 and 4 are asked for and the list ends at 3. No start is expected although 2 and 3
    // exist, so the range is checked before anything runs, and the message names the first number
    // outside the list.
    cases.push_back({"beyond the list", job, 2, 3,
                     "Tasksubmit adapter: Task 4 is not in the task list.\n", 0});
    cases.push_back({"before the list", job, 0, 3,
                     "Tasksubmit adapter: Task 0 is not in the task list.\n", 0});
    cases.push_back({"past the end of the list", job, 5, 2,
                     "Tasksubmit adapter: Task 5 is not in the task list.\n", 0});
  }
  for (const Case& c : cases) {
    const RunResult run = NewTask(c.job, c.first, c.count);
    EXPECT_EQ(run.code, 255) << c.name;
    EXPECT_EQ(run.err, c.err) << c.name;
    EXPECT_EQ(StartedCount(run.out), c.started) << c.name;
    // Read right after the case's own run, since the cases without a log folder share the same
    // default one.
    if (!c.logHas.empty()) {
      EXPECT_NE(ReadFile(root_ / "Jobs" / "job" / "Task 1.log").find(c.logHas), std::string::npos)
          << c.name;
    }
  }
}

TEST_F(TaskrunnerProgram, LongLineIsRelayedInPieces) {
  Job job;
  // Prints 2500 times "x" with no newline, so the last piece has to be passed on when the output
  // ends, not when a line does.
  job.arguments = "sh -c \"head -c 2500 /dev/zero | tr '\\000' x\"";
  const RunResult run = NewTask(job, 1, 1);
  EXPECT_EQ(run.code, 0);
  EXPECT_EQ(run.err, "");
  const std::vector<std::string> lines = Lines(run.out);
  // The start line and three pieces: 999 + 999 + 502 = 2500.
  ASSERT_EQ(lines.size(), 4u);
  EXPECT_EQ(lines[1], "Tasksubmit adapter: " + std::string(999, 'x'));
  EXPECT_EQ(lines[2], "Tasksubmit adapter: " + std::string(999, 'x'));
  EXPECT_EQ(lines[3], "Tasksubmit adapter: " + std::string(502, 'x'));
  const std::vector<std::string> log = Lines(ReadFile(root_ / "Jobs" / "job" / "Task 1.log"));
  // The log is cut the same way: the "Calling" line, the three pieces and the closing line, which
  // puts the 502 characters at index 3.
  ASSERT_EQ(log.size(), 5u);
  EXPECT_EQ(log[3], std::string(502, 'x'));
}

TEST_F(TaskrunnerProgram, ArchiveFolderHoldsTheCommand) {
  const fs::path archive = root_ / "arch dir";
  fs::create_directory(archive);
  // Prints its two arguments and its current folder, so one line shows whether the quoting
  // survived and where the tool ran.
  WriteFile(archive / "my tool", "#!/bin/sh\necho \"tool:$1:$2:$(pwd)\"\n");
  fs::permissions(archive / "my tool", fs::perms::owner_all);
  Job job;
  job.arguments = "\"my tool\" \"a b\" c";
  // Differs from the archive folder on purpose: the command is looked up beside the archive, but
  // it must run in the working folder.
  job.workingFolder = root_.string();
  // No "job.zip" exists here; the folder part of the path is what counts.
  const RunResult run = NewTask(job, 1, 1, {"-a", (archive / "job.zip").string()});
  EXPECT_EQ(run.code, 0) << run.err;
  EXPECT_EQ(run.err, "");
  EXPECT_NE(run.out.find("Tasksubmit adapter: tool:a b:c:" + root_.string() + "\n"),
            std::string::npos)
      << run.out;
}

// An archive made where files keep no modes (Python's zipfile with the creating system set
// to MS-DOS) unpacks the job's program without its execute bit: the program named by the
// first word is made executable for its owner and runs; the archive's other files stay as
// they are.
TEST_F(TaskrunnerProgram, AProgramFromAnArchiveWithoutModesIsMadeExecutable) {
  if (std::system("command -v python3 >/dev/null 2>&1") != 0) GTEST_SKIP() << "python3 makes the archive";
  const fs::path folder = root_ / "work";
  fs::create_directory(folder);
  const fs::path archive = folder / "job.zip";
  WriteFile(root_ / "make.py",
            "import sys, zipfile\n"
            "with zipfile.ZipFile(sys.argv[1], 'w') as z:\n"
            "    for name, text in (('tool.sh', '#!/bin/sh\\necho tool ran with $1\\n'), ('data.sh', 'data')):\n"
            "        i = zipfile.ZipInfo(name)\n"
            "        i.create_system = 0\n"
            "        z.writestr(i, text)\n");
  ASSERT_EQ(std::system(("python3 '" + (root_ / "make.py").string() + "' '" + archive.string() + "'").c_str()), 0);
  // Unpacks with the library in the test itself, so the files lie there as unpacked before the
  // program runs.
  ASSERT_TRUE(nrUnPrz(fs::absolute(archive).wstring().c_str(), fs::absolute(folder).wstring().c_str()));
  struct stat st {};
  ASSERT_EQ(stat((folder / "tool.sh").c_str(), &st), 0);
  // If unpacking already set the bit, the check after the run would prove nothing.
  ASSERT_EQ(st.st_mode & S_IXUSR, 0u);  // as unpacked: not a program yet

  Job job;
  job.arguments = "tool.sh %tp1";
  job.tasks = {std::string("seven")};
  const RunResult run = NewTask(job, 1, 1, {"-a", archive.string()});
  EXPECT_EQ(run.code, 0) << run.err;
  EXPECT_NE(run.out.find("Tasksubmit adapter: tool ran with seven\n"), std::string::npos) << run.out << run.err;
  ASSERT_EQ(stat((folder / "tool.sh").c_str(), &st), 0);
  EXPECT_NE(st.st_mode & S_IXUSR, 0u);
  // Other files of the archive must not become executable, whatever their ending: "data.sh" keeps
  // no execute bit for owner, group or others.
  ASSERT_EQ(stat((folder / "data.sh").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & (S_IXUSR | S_IXGRP | S_IXOTH), 0u);
}

// Processes whose command line is exactly `sleep <token>`.
std::vector<pid_t> SleepersWith(const std::string& token) {
  std::vector<pid_t> found;
  const std::string wanted = std::string("sleep") + '\0' + token + '\0';
  for (const auto& entry : fs::directory_iterator("/proc")) {
    const std::string name = entry.path().filename().string();
    // Process folders have numeric names; this also skips "self", which would list the test
    // process a second time.
    if (name.empty() || name[0] < '0' || name[0] > '9') continue;
    // A process that ends between the listing and this read gives an empty text and does not
    // match. The same holds for one that has ended but was not yet collected by its parent.
    if (ReadFile(entry.path() / "cmdline") == wanted) found.push_back(std::atoi(name.c_str()));
  }
  return found;
}

class TaskrunnerCleanup : public TaskrunnerProgram {
 protected:
  void SetUp() override {
    TaskrunnerProgram::SetUp();
    // Leaves three sleepers behind, each holding the output pipe: one in the task's
    // process group, one in a session of its own and one whose parent has already gone.
    // It says "started" once the last two are in place (they write their pids first),
    // then ends, or with "wait" sleeps on itself.
    WriteFile(root_ / "leave-behind.sh",
              "token=$1\n"
              "sleep \"$token\" &\n"
              "setsid sh -c 'echo $$ > session.pid; exec sleep '\"$token\" &\n"
              "(sh -c 'echo $$ > orphan.pid; exec sleep '\"$token\" &)\n"
              "while [ ! -s session.pid ] || [ ! -s orphan.pid ]; do sleep 0.01; done\n"
              "echo started\n"
              "if [ \"$2\" = wait ]; then exec sleep \"$token\"; fi\n");
    job_.arguments = "sh leave-behind.sh %tp1 %tp2";
    // The script is found here, and its pid files land where the test reads them.
    job_.workingFolder = root_.string();
  }
  void TearDown() override {
    // Also runs when an assertion ended the test early; otherwise the sleepers would stay for over
    // 1000 seconds.
    for (pid_t pid : SleepersWith(token_)) kill(pid, SIGKILL);  // never leave them behind
    TaskrunnerProgram::TearDown();
  }
  // Looks twice because the checks see different things. The command line search covers all three
  // sleepers, while the probe by process id also notices one that has ended but was not collected,
  // whose command line reads as empty.
  void ExpectNoSleeperLeft() {
    EXPECT_EQ(SleepersWith(token_), std::vector<pid_t>{});
    for (const char* file : {"session.pid", "orphan.pid"}) {
      const pid_t pid = std::atoi(ReadFile(root_ / file).c_str());
      // A missing pid file turns into 0, and kill with 0 addresses the test's own process group
      // and succeeds, which would read as a surviving sleeper.
      ASSERT_GT(pid, 0) << file;
      EXPECT_NE(kill(pid, 0), 0) << file;
    }
  }

  // Both a valid duration for sleep, a little over 1000 seconds, and a mark unique to this test
  // process, so sleepers of other test processes running at the same time are not mistaken for
  // ours.
  const std::string token_ = "1000." + std::to_string(getpid());
  Job job_;
};

TEST_F(TaskrunnerCleanup, NothingATaskStartsSurvivesIt) {
  job_.tasks = {token_ + "\tend"};
  const auto begin = std::chrono::steady_clock::now();
  const RunResult run = NewTask(job_, 1, 1);
  // The sleepers hold the output pipe, so a program that waited for the pipe to close would sit
  // here for over 1000 seconds. Twenty seconds tells the two apart even on a slow machine.
  EXPECT_LT(std::chrono::steady_clock::now() - begin, std::chrono::seconds(20));
  EXPECT_EQ(run.code, 0);
  EXPECT_EQ(run.err, "");
  EXPECT_NE(run.out.find("Tasksubmit adapter: started\n"), std::string::npos);
  ExpectNoSleeperLeft();
  EXPECT_NE(ReadFile(root_ / "Jobs" / "job" / "Task 1.log").find("Job exit successful\n"),
            std::string::npos);
}

TEST_F(TaskrunnerCleanup, StopSignalEndsTheRunningTask) {
  job_.tasks = {token_ + "\twait", token_ + "\twait"};
  WriteFile(details_, job_.Xml());

  int out[2];
  // A pipe and not a file, since the test has to react while the program is still running. With
  // O_CLOEXEC the program inherits neither end, apart from the copy made for its stdout.
  ASSERT_EQ(pipe2(out, O_CLOEXEC), 0);
  const fs::path err = root_ / "stderr.txt";
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, out[1], 1);
  posix_spawn_file_actions_addopen(&actions, 2, err.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
  std::vector<std::string> args = {TASKRUNNER_PATH, "-o", "NewTask", "-j", details_.string(),
                                   "-s", "1", "-n", "2"};
  std::vector<char*> argv = Argv(args);
  pid_t pid = -1;
  ASSERT_EQ(posix_spawn(&pid, argv[0], &actions, nullptr, argv.data(), environ), 0);
  posix_spawn_file_actions_destroy(&actions);
  // With this end still open in the test, the reading loop after the signal would not see the end
  // of the stream.
  close(out[1]);

  // Wait for the first task to be under way, then stop the run.
  std::string seen;
  char buffer[256];
  // The text may arrive split over several reads, so the search runs over what has been collected
  // so far. Once "started" is there, both pid files have been written.
  while (seen.find("Tasksubmit adapter: started\n") == std::string::npos) {
    const ssize_t got = read(out[0], buffer, sizeof buffer);
    ASSERT_GT(got, 0) << seen;
    seen.append(buffer, static_cast<size_t>(got));
  }
  kill(pid, SIGTERM);
  // Reads on until the last holder of the pipe has closed it, so the program cannot block on a
  // full pipe while it stops its task.
  for (ssize_t got; (got = read(out[0], buffer, sizeof buffer)) > 0;) {
    seen.append(buffer, static_cast<size_t>(got));
  }
  close(out[0]);
  int status = 0;
  waitpid(pid, &status, 0);
  // The program must catch the signal and exit by itself with 255, after stopping the task; dying
  // from SIGTERM would fail here.
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 255);
  EXPECT_EQ(ReadFile(err), "Tasksubmit adapter: Task stopped by signal 15.\n");
  EXPECT_EQ(StartedCount(seen), 1) << seen;
  ExpectNoSleeperLeft();
  EXPECT_FALSE(fs::exists(root_ / "Jobs" / "job" / "Task 2.log"));
}

// The render server that started a block is killed (SIGKILL) while the block runs: the
// adapter stops the running task and starts no further one. Each task notes when it starts
// and takes 0.3 s, so that a run that went on would start a task after the kill for the
// next 3 s; none may start later than one second after it.
TEST_F(TaskrunnerProgram, AKilledStarterEndsTheBlockAndNoTaskStartsAfterIt) {
  Job job;
  // The doubled percent signs come out of the fill-in as single ones, so date gets +%s%N and
  // writes the wall-clock time in nanoseconds, one line per started task.
  job.arguments = "sh -c \"date +%%s%%N >> started.txt; exec sleep 0.3\"";
  job.workingFolder = root_.string();
  // Twelve tasks of 0.3 s take at least 3.6 s, enough for a run that went on to be noticed after
  // the kill.
  job.tasks.assign(12, std::string("x"));
  WriteFile(details_, job.Xml());
  std::vector<std::string> args = {TASKRUNNER_PATH, "-o", "NewTask", "-j", details_.string(), "-s", "1", "-n", "12"};
  std::vector<char*> argv = Argv(args);
  const fs::path out = root_ / "stdout.txt";
  int report[2];
  ASSERT_EQ(pipe2(report, O_CLOEXEC), 0);
  // The server's stand-in: starts the adapter for the block and waits to be killed.
  const pid_t starter = fork();
  ASSERT_GE(starter, 0);
  if (starter == 0) {
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 1, out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    pid_t runner = -1;
    if (posix_spawn(&runner, argv[0], &actions, nullptr, argv.data(), environ) != 0) runner = -1;
    // A failed start is reported too, as -1, so the test is not left waiting for an answer.
    if (write(report[1], &runner, sizeof runner) != static_cast<ssize_t>(sizeof runner)) _exit(1);
    for (;;) pause();
  }
  // Leaves the starter as the holder of the writing end: if it dies before reporting, the read
  // below ends instead of blocking.
  close(report[1]);
  pid_t runner = -1;
  const bool told = read(report[0], &runner, sizeof runner) == static_cast<ssize_t>(sizeof runner);
  close(report[0]);
  // The program is a grandchild, so waitpid cannot be used for it. The descriptor is taken while
  // the starter still lives and stays tied to this process even if its number is used again.
  const int runnerFd = told && runner > 0 ? static_cast<int>(syscall(SYS_pidfd_open, runner, 0)) : -1;
  auto startedCount = [&] {
    const std::string text = ReadFile(root_ / "started.txt");
    return static_cast<int>(std::count(text.begin(), text.end(), '\n'));
  };
  const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(20);
  // Two starts show that the block is moving from task to task. The time limit keeps a program
  // that never gets there from hanging the test.
  while (startedCount() < 2 && std::chrono::steady_clock::now() < until) {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  // Comes before the assertions so that a failing one does not leave the starter behind in its
  // endless pause.
  kill(starter, SIGKILL);
  // Wall-clock time, because it is compared with the stamps written by date; the steady clock has
  // no common starting point with them.
  const auto killedAt = std::chrono::system_clock::now();
  int status = 0;
  waitpid(starter, &status, 0);
  ASSERT_GE(runnerFd, 0);
  ASSERT_GE(startedCount(), 2);
  // The adapter ends (at the latest once a run that went on had run all its tasks).
  pollfd p = {runnerFd, POLLIN, 0};
  // The descriptor becomes readable when the process ends; after 30 seconds poll gives 0 and the
  // program is killed before the assertion reports it.
  const bool ended = poll(&p, 1, 30000) == 1;
  close(runnerFd);
  if (!ended) kill(runner, SIGKILL);
  ASSERT_TRUE(ended);
  const int64_t limit = std::chrono::duration_cast<std::chrono::nanoseconds>(
                            (killedAt + std::chrono::seconds(1)).time_since_epoch()).count();
  std::istringstream stamps(ReadFile(root_ / "started.txt"));
  int count = 0;
  // With starts about 0.3 s apart and the kill near the second one, a run that went on would make
  // its sixth start roughly 1.2 s after the kill, past the limit of one second.
  for (int64_t stamp = 0; stamps >> stamp; ++count) EXPECT_LE(stamp, limit) << "task " << count + 1;
  EXPECT_LT(count, 12);
}

}  // namespace
