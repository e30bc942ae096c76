// A whole farm on loopback: the manager's console host and the render server's console host
// with taskrunner as its adapter, each in its own temporary root on free ports. A command job
// of ten tasks submitted through the manager's text protocol runs to its end: every task's
// log holds the task's own output, the manager reports the job complete and saves its record
// so. (The demo script feeds the same farm through the drop box.)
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
#include <string>
#include <vector>

extern char** environ;

namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

std::string ReadFile(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

void WriteFile(const fs::path& path, const std::string& bytes) {
  std::ofstream(path, std::ios::binary | std::ios::trunc) << bytes;
}

// A port on 127.0.0.1 free for both TCP and UDP just now.
uint16_t FreePort() {
  for (;;) {
    const int tcp = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof a;
    ::bind(tcp, reinterpret_cast<sockaddr*>(&a), sizeof a);
    ::getsockname(tcp, reinterpret_cast<sockaddr*>(&a), &len);
    const int udp = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    const bool both = ::bind(udp, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
    ::close(udp);
    ::close(tcp);
    if (both) return ntohs(a.sin_port);
  }
}

// One of the farm's programs, its output collected as it comes.
class Program {
 public:
  Program(const std::string& path, const std::string& root, const std::vector<std::string>& extraEnv) {
    std::vector<std::string> env;
    for (char** e = environ; *e != nullptr; ++e) env.emplace_back(*e);
    env.insert(env.end(), extraEnv.begin(), extraEnv.end());
    // Reversed, so that the program's own settings come first: getenv takes the first match.
    std::vector<char*> envp;
    for (auto it = env.rbegin(); it != env.rend(); ++it) envp.push_back(it->data());
    envp.push_back(nullptr);
    int out[2];
    if (::pipe2(out, O_CLOEXEC) != 0) return;
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, out[1], 1);
    posix_spawn_file_actions_adddup2(&actions, out[1], 2);
    std::string program = path, flag = "--root", folder = root;
    char* argv[] = {program.data(), flag.data(), folder.data(), nullptr};
    if (posix_spawn(&pid_, program.c_str(), &actions, nullptr, argv, envp.data()) != 0) pid_ = -1;
    posix_spawn_file_actions_destroy(&actions);
    ::close(out[1]);
    fd_ = out[0];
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
  const std::string& Output() const { return output_; }

  // Reads output until it holds the text (true), the deadline passes or the output ends.
  // The other program's output is read meanwhile, so that neither blocks on a full pipe.
  bool WaitFor(const std::string& text, Clock::time_point deadline, Program* other = nullptr) {
    while (output_.find(text) == std::string::npos) {
      const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
      if (left <= 0 || closed_) return false;
      pollfd p[2] = {{fd_, POLLIN, 0}, {other != nullptr && !other->closed_ ? other->fd_ : -1, POLLIN, 0}};
      if (::poll(p, 2, static_cast<int>(left)) <= 0) continue;
      if (p[1].revents != 0) other->ReadSome();
      if (p[0].revents != 0) ReadSome();
    }
    return true;
  }
  // Stops the program with SIGTERM; its exit code (-1 when it did not end in time).
  int Stop(int ms, Program* other = nullptr) {
    ::kill(pid_, SIGTERM);
    WaitFor("\x01 never printed", Clock::now() + std::chrono::milliseconds(ms), other);
    int status = 0;
    if (!closed_ || ::waitpid(pid_, &status, 0) != pid_) return -1;
    pid_ = -1;
    return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
  }

 private:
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

// An installation root with its configuration and taskrunner in "Adapters".
void MakeRoot(const fs::path& root, const std::string& general, const std::string& settings) {
  fs::create_directories(root / "Network");
  fs::create_directories(root / "Adapters");
  fs::copy_file(TASKRUNNER_PATH, root / "Adapters" / "taskrunner");
  WriteFile(root / "Network" / "quillstone.xml",
            "<?xml version=\"1.0\" encoding=\"UTF-8\" ?>\n<SystemConfiguration>\n" + general +
                "\n<AppDetails>" + settings + "</AppDetails>\n</SystemConfiguration>\n");
}

std::string JobDocument(const std::string& name, int tasks, const std::string& logFolder) {
  std::string list;
  std::string table = "&#x0A;";  // the task table: every task waiting
  for (int i = 1; i <= tasks; ++i) {
    list += "<Task><Params>{" + std::to_string(i) + "}</Params></Task>";
    char line[96];
    std::snprintf(line, sizeof line, "%08X 00000000 00000000 0 00000000 0000/00/00-00:00:00:0000-00 0000000000000000&#x0A;", i);
    table += line;
  }
  return "<?xml version=\"1.0\" encoding=\"UTF-8\" standalone=\"yes\" ?>\n<Job><JobInfo><Version>2010</Version>"
         "<JobHandle>0</JobHandle><Name>" + name + "</Name><Description>farm</Description>"
         "<JobPriority>50</JobPriority><User>tester</User><Computer>localhost</Computer>"
         "<LastUpdated>0000/00/00-00:00:00:0000-00</LastUpdated><Submitted>0000/00/00-00:00:00:0000-00</Submitted>"
         "<Started>0000/00/00-00:00:00:0000-00</Started><Ended>0000/00/00-00:00:00:0000-00</Ended>"
         "<NumberTasks>" + std::to_string(tasks) + "</NumberTasks><TasksCompleted>0</TasksCompleted>"
         "<Encoding>utf-8</Encoding></JobInfo><JobFlags><Active>Yes</Active><Complete>No</Complete>"
         "<NonConcurrent>No</NonConcurrent><NonStoppable>No</NonStoppable><IgnoreJobShare>No</IgnoreJobShare>"
         "<JobHasDependencies>No</JobHasDependencies><ZipArchive>No</ZipArchive><LeaveInQueue>Yes</LeaveInQueue>"
         "<ArchiveWhenDone>No</ArchiveWhenDone><DeleteWhenDone>No</DeleteWhenDone>"
         "<OverrideBlockingTasks>No</OverrideBlockingTasks><EnableBlockingTasks>No</EnableBlockingTasks></JobFlags>"
         "<Archive /><Plugin><PlugName>Command Line Tool</PlugName><PlugVersion>300</PlugVersion></Plugin>"
         "<Alerts><Enabled>0</Enabled><Failure>No</Failure><Progress>No</Progress><Completion>No</Completion>"
         "<NthTask>0</NthTask><SendEmail>No</SendEmail><IncludeSummary>No</IncludeSummary><EmailFrom></EmailFrom>"
         "<EmailTo></EmailTo><EmailServer></EmailServer></Alerts><Servers All=\"Yes\" />"
         "<JobDetails><cmdData><Arguments>{sh -c \"echo output of task %tp1\"}</Arguments>"
         "<WorkingFolder></WorkingFolder><LogFolder>" + logFolder + "</LogFolder><Outputs></Outputs>"
         "<TaskNameIdx>-1</TaskNameIdx><TaskTimeout>60</TaskTimeout><TaskList>" + list + "</TaskList>"
         "<JobParams></JobParams></cmdData></JobDetails><JobTasks><Tasks>" + table + "</Tasks></JobTasks></Job>\n";
}

// Counts the replies with that code in a session's text (replies follow a prompt or a line end).
int Replies(const std::string& text, const std::string& code) {
  int n = 0;
  for (size_t at = text.find(code + " "); at != std::string::npos; at = text.find(code + " ", at + 1)) {
    n += at == 0 || text[at - 1] == '\n' || text[at - 1] == '>';
  }
  return n;
}

// Submits a job document as a person at a terminal would on the manager port: "new job" with
// the document's size, the document after the go-ahead. The session's whole text.
std::string SubmitJob(uint16_t port, const std::string& document, Clock::time_point deadline) {
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in to{};
  to.sin_family = AF_INET;
  to.sin_port = htons(port);
  to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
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
  if (::connect(fd, reinterpret_cast<sockaddr*>(&to), sizeof to) == 0 &&
      ::send(fd, command.data(), command.size(), MSG_NOSIGNAL) == static_cast<ssize_t>(command.size()) &&
      readUntil("250", 2)) {  // the greeting, then the go-ahead
    ::send(fd, document.data(), document.size(), MSG_NOSIGNAL);
    readUntil("201", 1);
  }
  ::close(fd);
  return text;
}

std::string Element(const std::string& xml, const std::string& name) {
  const size_t open = xml.find("<" + name + ">");
  if (open == std::string::npos) return std::string();
  const size_t start = open + name.size() + 2;
  return xml.substr(start, xml.find('<', start) - start);
}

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
  const auto deadline = Clock::now() + std::chrono::seconds(60);
  ASSERT_TRUE(manager.WaitFor("Manager listening on port " + std::to_string(managerPort), deadline, &server))
      << manager.Output();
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

  // A full close saves the job: its record says complete, with all its tasks done.
  EXPECT_EQ(server.Stop(10000, &manager), 0) << server.Output();
  EXPECT_EQ(manager.Stop(10000), 0) << manager.Output();
  const fs::path record = managerRoot / "Network" / "Jobs" / (folder + name) / (name + ".xml");
  ASSERT_TRUE(fs::exists(record)) << record;
  const std::string xml = ReadFile(record);
  EXPECT_EQ(Element(xml, "Complete"), "Yes") << xml;
  EXPECT_EQ(Element(xml, "NumberTasks"), std::to_string(kTasks)) << xml;
  EXPECT_EQ(Element(xml, "TasksCompleted"), std::to_string(kTasks)) << xml;
}

}  // namespace
