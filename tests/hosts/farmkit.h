// A farm on loopback for tests: free ports, a temporary folder, installation roots with
// taskrunner as the adapter, the farm's programs as child processes with their output
// collected, command job documents and their submission through the manager's text protocol.
// MakeRoot is there for tests that define TASKRUNNER_PATH (the adapter copied into each root).
#pragma once

#include <gtest/gtest.h>
#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <memory>
#include <string>
#include <vector>
#include "tests/testports.h"

extern char** environ;

namespace farmkit {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

inline std::string ReadFile(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

inline void WriteFile(const fs::path& path, const std::string& bytes) {
  std::ofstream(path, std::ios::binary | std::ios::trunc) << bytes;
}

// A port free for both TCP and UDP just now (testports.h).
inline uint16_t FreePort() { return testports::FreePort(); }

// The manager logs "Manager listening on port N" just before it opens its port; this line of
// its accept loop (an extended-debug line) follows the open port. Tests that connect wait for
// both.
inline constexpr const char* kManagerAccepts = "Accepting connections on port ";

// The names of a running process's threads, as ps -T shows them (/proc/<pid>/task/*/comm).
inline std::vector<std::string> ThreadNames(pid_t pid) {
  std::vector<std::string> names;
  std::error_code error;
  for (const auto& task : std::filesystem::directory_iterator("/proc/" + std::to_string(pid) + "/task", error)) {
    std::ifstream comm(task.path() / "comm");
    std::string name;
    if (std::getline(comm, name)) names.push_back(name);
  }
  return names;
}

// The deadline ms from now.
inline Clock::time_point In(int ms) { return Clock::now() + std::chrono::milliseconds(ms); }

// How long something that must happen may take (a program's start, its answer, its end): far
// past the slowest honest run (a sanitizer build on two busy cores), so that only a program
// that never gets there runs into it.
inline constexpr int kMustComeMs = 120000;

// A connection to 127.0.0.1:port begun without waiting for it to be accepted (a flood's
// idle connection); -1 when no socket was left.
inline int ConnectWithoutWaiting(uint16_t port) {
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
  if (fd < 0) return -1;
  sockaddr_in to{};
  to.sin_family = AF_INET;
  to.sin_port = htons(port);
  to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ::connect(fd, reinterpret_cast<sockaddr*>(&to), sizeof to);
  return fd;
}

// One of the farm's programs, its output (standard output and error) collected as it comes.
class Program {
 public:
  // Runs path with "--root root" and extra environment entries ("NAME=value").
  Program(const std::string& path, const std::string& root, const std::vector<std::string>& extraEnv) {
    Spawn(path, {"--root", root}, extraEnv);
  }
  // Runs path with any arguments (after the program's name).
  static std::unique_ptr<Program> Start(const std::string& path, const std::vector<std::string>& args,
                                        const std::vector<std::string>& extraEnv = {}) {
    std::unique_ptr<Program> program(new Program());
    program->Spawn(path, args, extraEnv);
    return program;
  }
  ~Program() {
    if (pid_ > 0) {
      ::kill(pid_, SIGKILL);
      ::waitpid(pid_, nullptr, 0);
    }
    if (fd_ >= 0) ::close(fd_);
  }
  Program(const Program&) = delete;
  Program& operator=(const Program&) = delete;

  bool Started() const { return pid_ > 0; }
  pid_t Pid() const { return pid_; }
  const std::string& Output() const { return output_; }

  // Reads what the programs have written, waiting at most ms for the first of them to write.
  static void ReadAny(const std::vector<Program*>& programs, int ms) {
    std::vector<pollfd> p;
    for (Program* program : programs) p.push_back({program->closed_ ? -1 : program->fd_, POLLIN, 0});
    if (::poll(p.data(), p.size(), ms) <= 0) return;
    for (size_t i = 0; i < p.size(); ++i) {
      if (p[i].revents != 0) programs[i]->ReadSome();
    }
  }

  // Reads output until it holds the text (true), the deadline passes or the output ends.
  // The other program's output is read meanwhile, so that neither blocks on a full pipe.
  bool WaitFor(const std::string& text, Clock::time_point deadline, Program* other = nullptr) {
    while (output_.find(text) == std::string::npos) {
      const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
      if (left <= 0 || closed_) return false;
      pollfd p[2] = {{fd_, POLLIN, 0}, {other != nullptr && !other->closed_ ? other->fd_ : -1, POLLIN, 0}};
      if (::poll(p, 2, static_cast<int>(left)) <= 0) continue;
      if (other != nullptr && p[1].revents != 0) other->ReadSome();
      if (p[0].revents != 0) ReadSome();
    }
    return true;
  }
  void Signal(int sig) { ::kill(pid_, sig); }
  // Waits for the program's end, reading its output until it closes; its exit code (128 +
  // the signal when a signal ended it), -1 when it did not end within ms.
  int Exit(int ms, Program* other = nullptr) {
    WaitFor("\x01 never printed", In(ms), other);
    int status = 0;
    if (!closed_ || ::waitpid(pid_, &status, 0) != pid_) return -1;
    pid_ = -1;
    return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
  }
  // Stops the program with SIGTERM; its exit code as Exit gives it.
  int Stop(int ms, Program* other = nullptr) {
    Signal(SIGTERM);
    return Exit(ms, other);
  }

 private:
  Program() = default;
  void Spawn(const std::string& path, const std::vector<std::string>& args, const std::vector<std::string>& extraEnv) {
    std::vector<std::string> env;
    for (char** e = environ; *e != nullptr; ++e) env.emplace_back(*e);
    env.insert(env.end(), extraEnv.begin(), extraEnv.end());
    // Reversed, so that the program's own settings come first: getenv takes the first match.
    std::vector<char*> envp;
    for (auto it = env.rbegin(); it != env.rend(); ++it) envp.push_back(it->data());
    envp.push_back(nullptr);
    std::vector<std::string> words{path};
    words.insert(words.end(), args.begin(), args.end());
    std::vector<char*> argv;
    for (std::string& w : words) argv.push_back(w.data());
    argv.push_back(nullptr);
    int out[2];
    if (::pipe2(out, O_CLOEXEC) != 0) return;
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, out[1], 1);
    posix_spawn_file_actions_adddup2(&actions, out[1], 2);
    if (posix_spawn(&pid_, path.c_str(), &actions, nullptr, argv.data(), envp.data()) != 0) pid_ = -1;
    posix_spawn_file_actions_destroy(&actions);
    ::close(out[1]);
    fd_ = out[0];
  }

  void ReadSome() {
    char buffer[4096];
    const ssize_t n = ::read(fd_, buffer, sizeof buffer);
    if (n <= 0) {
      closed_ = true;
      return;
    }
    output_.append(buffer, static_cast<size_t>(n));
  }

  pid_t pid_ = -1;
  int fd_ = -1;
  bool closed_ = false;
  std::string output_;
};

// The farm's temporary folder, removed with its content.
class FarmFolder {
 public:
  FarmFolder() {
    std::string pattern = (fs::temp_directory_path() / "fcfarm.XXXXXX").string();
    path_ = ::mkdtemp(pattern.data());
  }
  ~FarmFolder() {
    std::error_code ec;
    fs::remove_all(path_, ec);
  }
  const fs::path& Path() const { return path_; }

 private:
  fs::path path_;
};

#ifdef TASKRUNNER_PATH
// An installation root with its configuration and taskrunner in "Adapters".
inline void MakeRoot(const fs::path& root, const std::string& general, const std::string& settings) {
  fs::create_directories(root / "Network");
  fs::create_directories(root / "Adapters");
  fs::copy_file(TASKRUNNER_PATH, root / "Adapters" / "taskrunner");
  WriteFile(root / "Network" / "quillstone.xml",
            "<?xml version=\"1.0\" encoding=\"UTF-8\" ?>\n<SystemConfiguration>\n" + general +
                "\n<AppDetails>" + settings + "</AppDetails>\n</SystemConfiguration>\n");
}
#endif

// The parts of a job document that differ between the tests' jobs. The plug-in's details
// (inside cmdData) stand on either side of the task list.
struct JobDocumentParts {
  std::string description = "farm";
  std::string user = "tester";
  std::string plugin = "<PlugName>Command Line Tool</PlugName><PlugVersion>300</PlugVersion>";
  std::string beforeTaskList;
  std::string afterTaskList;
};

// A job document of tasks 1..tasks, each with its number as first parameter, all waiting.
inline std::string JobDocument(const std::string& name, int tasks, const JobDocumentParts& parts) {
  std::string list;
  std::string table = "&#x0A;";  // the task table: every task waiting
  for (int i = 1; i <= tasks; ++i) {
    list += "<Task><Params>{" + std::to_string(i) + "}</Params></Task>";
    char line[96];
    std::snprintf(line, sizeof line, "%08X 00000000 00000000 0 00000000 0000/00/00-00:00:00:0000-00 0000000000000000&#x0A;", i);
    table += line;
  }
  return "<?xml version=\"1.0\" encoding=\"UTF-8\" standalone=\"yes\" ?>\n<Job><JobInfo><Version>2010</Version>"
         "<JobHandle>0</JobHandle><Name>" + name + "</Name><Description>" + parts.description +
         "</Description><JobPriority>50</JobPriority><User>" + parts.user + "</User><Computer>localhost</Computer>"
         "<LastUpdated>0000/00/00-00:00:00:0000-00</LastUpdated><Submitted>0000/00/00-00:00:00:0000-00</Submitted>"
         "<Started>0000/00/00-00:00:00:0000-00</Started><Ended>0000/00/00-00:00:00:0000-00</Ended>"
         "<NumberTasks>" + std::to_string(tasks) + "</NumberTasks><TasksCompleted>0</TasksCompleted>"
         "<Encoding>utf-8</Encoding></JobInfo><JobFlags><Active>Yes</Active><Complete>No</Complete>"
         "<NonConcurrent>No</NonConcurrent><NonStoppable>No</NonStoppable><IgnoreJobShare>No</IgnoreJobShare>"
         "<JobHasDependencies>No</JobHasDependencies><ZipArchive>No</ZipArchive><LeaveInQueue>Yes</LeaveInQueue>"
         "<ArchiveWhenDone>No</ArchiveWhenDone><DeleteWhenDone>No</DeleteWhenDone>"
         "<OverrideBlockingTasks>No</OverrideBlockingTasks><EnableBlockingTasks>No</EnableBlockingTasks></JobFlags>"
         "<Archive /><Plugin>" + parts.plugin + "</Plugin>"
         "<Alerts><Enabled>0</Enabled><Failure>No</Failure><Progress>No</Progress><Completion>No</Completion>"
         "<NthTask>0</NthTask><SendEmail>No</SendEmail><IncludeSummary>No</IncludeSummary><EmailFrom></EmailFrom>"
         "<EmailTo></EmailTo><EmailServer></EmailServer></Alerts><Servers All=\"Yes\" />"
         "<JobDetails><cmdData>" + parts.beforeTaskList + "<TaskList>" + list + "</TaskList>" + parts.afterTaskList +
         "</cmdData></JobDetails><JobTasks><Tasks>" + table + "</Tasks></JobTasks></Job>\n";
}

// A command job for taskrunner: tasks 1..tasks with their number as first parameter (%tp1) and
// the argument template given (braces included), task logs into logFolder.
inline std::string JobDocument(const std::string& name, int tasks, const std::string& logFolder,
                               const std::string& arguments = "{sh -c \"echo output of task %tp1\"}") {
  JobDocumentParts parts;
  parts.beforeTaskList = "<Arguments>" + arguments + "</Arguments><WorkingFolder></WorkingFolder><LogFolder>" + logFolder +
                         "</LogFolder><Outputs></Outputs><TaskNameIdx>-1</TaskNameIdx><TaskTimeout>60</TaskTimeout>";
  parts.afterTaskList = "<JobParams></JobParams>";
  return JobDocument(name, tasks, parts);
}

// Counts the replies with that code in a session's text (replies follow a prompt or a line end).
inline int Replies(const std::string& text, const std::string& code) {
  int n = 0;
  for (size_t at = text.find(code + " "); at != std::string::npos; at = text.find(code + " ", at + 1)) {
    n += at == 0 || text[at - 1] == '\n' || text[at - 1] == '>';
  }
  return n;
}

// A TCP connection to the port on 127.0.0.1: its socket (to be closed by the caller), or -1.
// from: the loopback address the connection comes from (127.0.0.1 unless given).
inline int ConnectLoopback(uint16_t port, const char* from = nullptr) {
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd >= 0 && from != nullptr) {
    sockaddr_in local{};
    local.sin_family = AF_INET;
    ::inet_pton(AF_INET, from, &local.sin_addr);
    if (::bind(fd, reinterpret_cast<sockaddr*>(&local), sizeof local) != 0) {
      ::close(fd);
      return -1;
    }
  }
  sockaddr_in to{};
  to.sin_family = AF_INET;
  to.sin_port = htons(port);
  to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (fd >= 0 && ::connect(fd, reinterpret_cast<sockaddr*>(&to), sizeof to) == 0) return fd;
  if (fd >= 0) ::close(fd);
  return -1;
}

// Submits a job document as a person at a terminal would on the manager port: "new job" with
// the document's size, the document after the go-ahead. The session's whole text.
inline std::string SubmitJob(uint16_t port, const std::string& document, Clock::time_point deadline) {
  const int fd = ConnectLoopback(port);
  std::string text;
  // Reads until the text holds count replies of the code, or a refusal, or the deadline.
  auto readUntil = [&](const std::string& code, int count) {
    for (;;) {
      const size_t end = text.rfind("\r\n");
      if (end != std::string::npos && (Replies(text, code) >= count || Replies(text, "500") > 0 ||
                                       Replies(text, "450") > 0)) {
        return Replies(text, code) >= count;
      }
      const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
      pollfd p{fd, POLLIN, 0};
      if (left <= 0 || ::poll(&p, 1, static_cast<int>(left)) <= 0) return false;
      char buffer[1024];
      const ssize_t n = ::recv(fd, buffer, sizeof buffer, 0);
      if (n <= 0) return false;
      text.append(buffer, static_cast<size_t>(n));
    }
  };
  const std::string command = "new job " + std::to_string(document.size()) + "\r";
  if (fd >= 0 && ::send(fd, command.data(), command.size(), MSG_NOSIGNAL) == static_cast<ssize_t>(command.size()) &&
      readUntil("250", 2)) {  // the greeting, then the go-ahead
    ::send(fd, document.data(), document.size(), MSG_NOSIGNAL);
    readUntil("201", 1);
  }
  if (fd >= 0) ::close(fd);
  return text;
}

inline std::string Element(const std::string& xml, const std::string& name) {
  const size_t open = xml.find("<" + name + ">");
  if (open == std::string::npos) return std::string();
  const size_t start = open + name.size() + 2;
  return xml.substr(start, xml.find('<', start) - start);
}

}  // namespace farmkit
