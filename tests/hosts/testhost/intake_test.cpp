// The manager's console host as a real process on loopback, under the two conditions that
// used to lose jobs or end it: jobs acknowledged with 201 and then a kill -9 before the
// main loop's first turn (every job and its task table is there after the restart, a
// change acknowledged by `set` too, and a job folder without a job file is kept aside),
// and a flood of idle connections under a soft limit of 1024 open files (the manager
// stays up, serves a new client during the flood and after it, and gives its threads and
// descriptors back). Jobs deleted with 200 before a kill -9 stay deleted.
#include <dirent.h>
#include <fcntl.h>
#include <sys/resource.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <thread>

#include "tests/hosts/farmkit.h"

namespace {

using namespace farmkit;

// How long the flood's work may take (kMustComeMs for anything else; the times measured are
// printed): a thousand sessions started and given way one after the other, a second here,
// minutes under ThreadSanitizer on a machine loaded four times over.
constexpr int kFloodMs = 600000;
// The shortest idle time of the flood test where the manager ends the flood's connections
// itself. That idle time must let the flood reach the limit before it ends anything, so the
// test takes three times the longest the flood took to reach it in the earlier cases (same
// build, same machine): under a second here, half a minute under ThreadSanitizer on a machine
// loaded four times over.
constexpr int kLeastIdleSeconds = 10;
// The command time where the manager is not to end the idle connections: longer than the
// test, so that a new client served during the flood was served through a give-way.
constexpr int kLongerThanTheTestSeconds = 3600;

// A manager root with the given port and every log level on the console.
void MakeManagerRoot(const fs::path& root, uint16_t port) {
  fs::create_directories(root / "Network" / "Jobs");
  WriteFile(root / "Network" / "quillstone.xml",
            "<?xml version=\"1.0\" encoding=\"UTF-8\" ?>\n<SystemConfiguration>\n<GeneralCfg><ManagerPort>" +
                std::to_string(port) +
                "</ManagerPort><ServerPort>3233</ServerPort><MaxBlockSize>128000</MaxBlockSize>"
                "<NetworkMask>255.255.255.0</NetworkMask></GeneralCfg>\n"
                "<LogCfg><LogError>1</LogError><LogWarning>1</LogWarning><LogInfo>1</LogInfo><LogDebug>1</LogDebug>"
                "<LogDebugex>1</LogDebugex><LogMaxFileSize>0</LogMaxFileSize></LogCfg>\n"
                "<AppDetails><ManagerSettings><ManagerMAC>02FA000000310000</ManagerMAC></ManagerSettings>"
                "</AppDetails>\n</SystemConfiguration>\n");
}

std::vector<std::string> ManagerEnvironment(const fs::path& root, const std::vector<std::string>& more = {}) {
  const char* source = std::getenv("FC_SOURCE_DIR");
  std::vector<std::string> env{"NW_RES_PATH=" + std::string(source != nullptr ? source : ".") + "/resources",
                               "FC_HOST_MAC=02FA000000310000",
                               "FC_REGISTRY_MACHINE_ROOT=" + (root / "registry").string(),
                               "FC_REGISTRY_USER_ROOT=" + (root / "registry-user").string()};
  env.insert(env.end(), more.begin(), more.end());
  return env;
}

bool Accepting(Program& manager, uint16_t port, Clock::time_point deadline) {
  return manager.WaitFor("Manager listening on port " + std::to_string(port), deadline) &&
         manager.WaitFor(kManagerAccepts, deadline);
}

// A person's session at a terminal: the greeting, then one reply (and its data) per command.
class Terminal {
 public:
  explicit Terminal(uint16_t port) : fd_(ConnectLoopback(port)) {}
  ~Terminal() {
    if (fd_ >= 0) ::close(fd_);
  }
  Terminal(const Terminal&) = delete;
  Terminal& operator=(const Terminal&) = delete;

  // The greeting line, or empty when none came within ms.
  std::string Greeting(int ms) { return Line(In(ms)); }
  // The reply line of a command (without the prompt); empty when none came in time.
  std::string Ask(const std::string& command, int ms = kMustComeMs) {
    const std::string line = command + "\r";
    ::send(fd_, line.data(), line.size(), MSG_NOSIGNAL);
    return Line(In(ms));
  }
  // The data of a command answered by "251 n", or empty.
  std::string Data(const std::string& command) {
    const std::string reply = Ask(command);
    if (reply.rfind("251 ", 0) != 0) return std::string();
    const size_t n = std::stoul(reply.substr(4));
    const auto deadline = In(kMustComeMs);
    while (buffer_.size() < n && Fill(deadline)) {
    }
    std::string data = buffer_.substr(0, std::min(n, buffer_.size()));
    buffer_.erase(0, data.size());
    return data;
  }

 private:
  std::string Line(Clock::time_point deadline) {
    for (;;) {
      const size_t end = buffer_.find("\r\n");
      if (end != std::string::npos) {
        std::string line = buffer_.substr(0, end);
        buffer_.erase(0, end + 2);
        const size_t prompt = line.find('>');
        if (!line.empty() && !std::isdigit(static_cast<unsigned char>(line[0])) && prompt != std::string::npos) {
          line.erase(0, prompt + 1);
        }
        return line;
      }
      if (!Fill(deadline)) return std::string();
    }
  }
  bool Fill(Clock::time_point deadline) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
    pollfd p{fd_, POLLIN, 0};
    if (fd_ < 0 || left <= 0 || ::poll(&p, 1, static_cast<int>(left)) <= 0) return false;
    char piece[4096];
    const ssize_t n = ::recv(fd_, piece, sizeof piece, 0);
    if (n <= 0) return false;
    buffer_.append(piece, static_cast<size_t>(n));
    return true;
  }

  int fd_;
  std::string buffer_;
};

int CountOf(const std::string& text, const std::string& part) {
  int n = 0;
  for (size_t at = text.find(part); at != std::string::npos; at = text.find(part, at + 1)) ++n;
  return n;
}

TEST(ManagerIntake, JobsAcknowledgedRightAfterTheStartSurviveAKill) {
  constexpr int kJobs = 50;
  constexpr int kTasks = 10;
  FarmFolder folder;
  const fs::path root = folder.Path() / "manager";
  const uint16_t port = FreePort();
  MakeManagerRoot(root, port);
  // A folder left without its job file (as a crash while it was made would leave it).
  const fs::path lost = root / "Network" / "Jobs" / "0000ABCD Lost";
  fs::create_directories(lost);
  WriteFile(lost / "Lost.log", "what is left of it");

  std::vector<uint32_t> handles;
  {
    Program manager(MANAGERHOST_PATH, root.string(), ManagerEnvironment(root));
    const auto deadline = In(kMustComeMs);
    ASSERT_TRUE(Accepting(manager, port, deadline)) << manager.Output();
    // All at once, as a busy farm submits them right after a start: every one is answered
    // while the main loop still waits for its first turn.
    std::vector<std::string> sessions(kJobs);
    {
      std::vector<std::thread> submitters;
      for (int i = 0; i < kJobs; ++i) {
        submitters.emplace_back([&, i] {
          sessions[static_cast<size_t>(i)] = SubmitJob(
              port, JobDocument("Job " + std::to_string(i + 1), kTasks, (folder.Path() / "logs").string()), deadline);
        });
      }
      for (std::thread& t : submitters) t.join();
    }
    for (int i = 0; i < kJobs; ++i) {
      const std::string& session = sessions[static_cast<size_t>(i)];
      const size_t created = session.rfind("201 ");
      ASSERT_NE(created, std::string::npos) << "job " << i + 1 << ":\n" << session << "\n" << manager.Output();
      handles.push_back(static_cast<uint32_t>(std::stoul(session.substr(created + 4))));
    }
    // Changes that the job file holds are stored before they are acknowledged too.
    Terminal terminal(port);
    ASSERT_FALSE(terminal.Greeting(kMustComeMs).empty());
    EXPECT_EQ(terminal.Ask("set jobdescr " + std::to_string(handles[0]) + " kept through the kill"), "200 OK");
    EXPECT_EQ(terminal.Ask("set jobstate " + std::to_string(handles[1]) + " 1"), "200 OK");
    manager.Signal(SIGKILL);
    EXPECT_EQ(manager.Exit(kMustComeMs), 128 + SIGKILL);
    EXPECT_NE(manager.Output().find("kept aside as Orphaned 0000ABCD Lost"), std::string::npos) << manager.Output();
  }
  EXPECT_TRUE(fs::exists(root / "Network" / "Jobs" / "Orphaned 0000ABCD Lost" / "Lost.log"));
  EXPECT_FALSE(fs::exists(lost));

  Program manager(MANAGERHOST_PATH, root.string(), ManagerEnvironment(root));
  ASSERT_TRUE(Accepting(manager, port, In(kMustComeMs))) << manager.Output();
  Terminal terminal(port);
  ASSERT_FALSE(terminal.Greeting(kMustComeMs).empty()) << manager.Output();
  EXPECT_EQ(terminal.Ask("get jobcount"), "200 " + std::to_string(kJobs)) << manager.Output();
  for (int i = 0; i < kJobs; ++i) {
    const std::string xml = terminal.Data("get job " + std::to_string(handles[static_cast<size_t>(i)]));
    EXPECT_EQ(Element(xml, "Name"), "Job " + std::to_string(i + 1)) << xml;
    EXPECT_EQ(Element(xml, "NumberTasks"), std::to_string(kTasks)) << xml;
    // The task table: one line per task, every task waiting.
    const size_t table = xml.find("<Tasks>");
    ASSERT_NE(table, std::string::npos) << xml;
    const std::string rows = xml.substr(table, xml.find("</Tasks>", table) - table);
    EXPECT_EQ(CountOf(rows, " 00000000 00000000 0 "), kTasks) << rows;
    if (i == 0) {
      EXPECT_EQ(Element(xml, "Description"), "kept through the kill") << xml;
    }
    if (i == 1) {
      EXPECT_EQ(Element(xml, "Active"), "No") << xml;
    }
  }
  EXPECT_EQ(manager.Stop(kMustComeMs), 0) << manager.Output();
}

// ---- A document nested past the stack ----

// Job documents of 1.4 MB nesting 466,000 elements after markup that ends at its first '>'
// (an instruction, a declaration with a blank before its end, an instruction inside the
// root): each is answered 450 and leaves no job, and the manager serves on and stops
// cleanly. (A check before the parse that skipped "<?" up to "?>" let them through to a
// recursive parse, which ended the manager with SIGSEGV.) A stored job file nested as deep
// is refused at the start with a log line that names it, and left where it is.
TEST(ManagerIntake, ADocumentNestedPastTheStackIsRefusedAndTheManagerServesOn) {
  FarmFolder folder;
  const fs::path root = folder.Path() / "manager";
  const uint16_t port = FreePort();
  MakeManagerRoot(root, port);
  const fs::path stored = root / "Network" / "Jobs" / "0000ABCD Deep" / "Deep.xml";
  fs::create_directories(stored.parent_path());
  std::string deepJob = "<?xml version=\"1.0\" encoding=\"UTF-8\" ?>\n<?x>";
  for (int i = 0; i < 200000; ++i) deepJob += "<Job>";
  WriteFile(stored, deepJob);
  Program manager(MANAGERHOST_PATH, root.string(), ManagerEnvironment(root));
  const auto deadline = In(120000);
  ASSERT_TRUE(Accepting(manager, port, deadline)) << manager.Output();
  EXPECT_TRUE(manager.WaitFor("The file " + stored.string() + " was not read: its elements nest deeper than 256 levels.",
                              deadline))
      << manager.Output();
  for (const std::string before : {"<?x>", "<?xml version=\"1.0\" >", "<Job><?pi>"}) {
    std::string document = before;
    while (document.size() < 1400000) document += "<a>";
    const std::string session = SubmitJob(port, document, deadline);
    EXPECT_NE(session.find("\r\n450 "), std::string::npos) << before << ":\n" << session << "\n" << manager.Output();
  }
  Terminal terminal(port);
  ASSERT_FALSE(terminal.Greeting(10000).empty()) << manager.Output();
  EXPECT_EQ(terminal.Ask("get jobcount"), "200 0") << manager.Output();
  EXPECT_TRUE(manager.WaitFor("An XML document was not read: its elements nest deeper than 256 levels.", deadline))
      << manager.Output();
  EXPECT_EQ(manager.Stop(kMustComeMs), 0) << manager.Output();
  EXPECT_EQ(ReadFile(stored), deepJob);
}

// A deletion answered with 200 is on disk: a kill -9 right after the answer (here still in
// the main loop's start pause, before its first turn) does not bring the job back.
TEST(ManagerIntake, JobsDeletedBeforeAKillStayDeleted) {
  FarmFolder folder;
  const fs::path root = folder.Path() / "manager";
  const uint16_t port = FreePort();
  MakeManagerRoot(root, port);
  std::vector<uint32_t> handles;
  {
    Program manager(MANAGERHOST_PATH, root.string(), ManagerEnvironment(root));
    const auto deadline = In(kMustComeMs);
    ASSERT_TRUE(Accepting(manager, port, deadline)) << manager.Output();
    for (int i = 0; i < 3; ++i) {
      const std::string session =
          SubmitJob(port, JobDocument("Gone " + std::to_string(i + 1), 2, (folder.Path() / "logs").string()), deadline);
      const size_t created = session.rfind("201 ");
      ASSERT_NE(created, std::string::npos) << session << "\n" << manager.Output();
      handles.push_back(static_cast<uint32_t>(std::stoul(session.substr(created + 4))));
    }
    Terminal terminal(port);
    ASSERT_FALSE(terminal.Greeting(5000).empty());
    ASSERT_EQ(terminal.Ask("new controller yes"), "201 OK");
    // The answer waits for the main loop's first turn, five seconds after the start.
    EXPECT_EQ(terminal.Ask("del job " + std::to_string(handles[0]), 60000), "200 OK") << manager.Output();
    EXPECT_EQ(terminal.Ask("del job " + std::to_string(handles[1]), 60000), "200 OK") << manager.Output();
    // What the manager wrote until then, a sanitizer's report included.
    EXPECT_TRUE(manager.WaitFor("Job Gone 2 removed.", In(kMustComeMs))) << manager.Output();
    EXPECT_EQ(manager.Output().find("WARNING: ThreadSanitizer"), std::string::npos) << manager.Output();
    manager.Signal(SIGKILL);
    EXPECT_EQ(manager.Exit(kMustComeMs), 128 + SIGKILL);
  }
  for (int i = 0; i < 2; ++i) {
    char folderName[16];
    std::snprintf(folderName, sizeof folderName, "%08X", handles[static_cast<size_t>(i)]);
    EXPECT_FALSE(fs::exists(root / "Network" / "Jobs" / (std::string(folderName) + " Gone " + std::to_string(i + 1))));
  }

  Program manager(MANAGERHOST_PATH, root.string(), ManagerEnvironment(root));
  ASSERT_TRUE(Accepting(manager, port, In(kMustComeMs))) << manager.Output();
  Terminal terminal(port);
  ASSERT_FALSE(terminal.Greeting(5000).empty()) << manager.Output();
  EXPECT_EQ(terminal.Ask("get jobcount"), "200 1") << manager.Output();
  EXPECT_EQ(terminal.Ask("get jobstate " + std::to_string(handles[0])), "404 No such job.");
  EXPECT_EQ(terminal.Ask("get jobstate " + std::to_string(handles[1])), "404 No such job.");
  EXPECT_EQ(terminal.Ask("get jobstate " + std::to_string(handles[2])), "200 1");
  EXPECT_EQ(manager.Stop(kMustComeMs), 0) << manager.Output();
}

// ---- A flood of idle connections ----

// A figure of the process's /proc status ("Threads"), or -1.
long StatusFigure(pid_t pid, const std::string& name) {
  const std::string status = ReadFile("/proc/" + std::to_string(pid) + "/status");
  const size_t at = status.find("\n" + name + ":");
  return at == std::string::npos ? -1 : std::atol(status.c_str() + at + name.size() + 2);
}

long OpenDescriptors(pid_t pid) {
  long n = 0;
  std::error_code ec;
  for (fs::directory_iterator it("/proc/" + std::to_string(pid) + "/fd", ec), end; !ec && it != end; it.increment(ec)) ++n;
  return n;
}

// The last lines of a program's output, for failure messages; from the start of a sanitizer
// report when there is one (the lines before it are the connections' log).
std::string Tail(const std::string& output) {
  for (const char* mark : {"==ERROR: ", "runtime error: ", "WARNING: ThreadSanitizer"}) {
    const size_t at = output.find(mark);
    if (at == std::string::npos) continue;
    const size_t line = output.rfind('\n', at);
    return output.substr(line == std::string::npos ? 0 : line + 1, 12000);
  }
  return output.substr(output.size() > 4000 ? output.size() - 4000 : 0);
}

// Milliseconds from the connection to the answer of a program client's first command; -1
// when no answer came within ms.
long MsToServe(uint16_t port, int ms, const char* from = nullptr) {
  const auto start = Clock::now();
  const int fd = ConnectLoopback(port, from);
  if (fd < 0) return -1;
  const std::string command = "new login\r";
  ::send(fd, command.data(), command.size(), MSG_NOSIGNAL);
  std::string reply;
  const auto deadline = start + std::chrono::milliseconds(ms);
  while (reply.find("\r\n") == std::string::npos) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
    pollfd p{fd, POLLIN, 0};
    char piece[256];
    if (left <= 0 || ::poll(&p, 1, static_cast<int>(left)) <= 0) break;
    const ssize_t n = ::recv(fd, piece, sizeof piece, 0);
    if (n <= 0) break;
    reply.append(piece, static_cast<size_t>(n));
  }
  ::close(fd);
  if (reply.rfind("200 ", 0) != 0) return -1;
  return std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - start).count();
}

// The most descriptors a process holds, read from /proc every 10 ms until Stop.
class DescriptorPeak {
 public:
  explicit DescriptorPeak(pid_t pid)
      : thread_([this, pid] {
          while (!stop_.load()) {
            peak_.store(std::max(peak_.load(), OpenDescriptors(pid)));
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
          }
        }) {}
  ~DescriptorPeak() { Stop(); }
  long Stop() {
    stop_.store(true);
    if (thread_.joinable()) thread_.join();
    return peak_.load();
  }

 private:
  std::atomic<bool> stop_{false};
  std::atomic<long> peak_{0};
  std::thread thread_;
};

TEST(ManagerIntake, AFloodOfIdleConnectionsLeavesTheManagerServing) {
  constexpr int kIdle = 1030;
  // The manager's open-file limit below, and the descriptors it keeps for its own files and
  // links: connections (those that gave way and still close theirs included) never take
  // more than half of that reserve.
  constexpr long kManagerFiles = 1024;
  constexpr long kReserve = 128;
  rlimit own{};
  ASSERT_EQ(::getrlimit(RLIMIT_NOFILE, &own), 0);
  ASSERT_GE(own.rlim_max, static_cast<rlim_t>(kIdle + 200)) << "the test needs more descriptors than the manager";
  own.rlim_cur = std::max<rlim_t>(own.rlim_cur, std::min<rlim_t>(own.rlim_max, 4096));
  ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &own), 0);

  struct Case {
    const char* what;
    std::string limitSetting;  // empty: the default limit of 256 connections
    std::string expected;      // the manager's log line under the flood
    bool managerCloses;        // the idle time ends the flood's connections, not the client
    std::string sends;         // what each flooding connection sends: nothing, or half a line
  };
  // One host's flood takes at most its share (half the limit); a newcomer from that host
  // takes the place of one of the flood's connections, a newcomer from another address
  // finds a free place. A limit above the open-file limit is lowered so that the manager
  // keeps descriptors for its render-server links and files.
  const Case cases[] = {
      {"a limit above the open-file limit", "QS_CONNECTION_LIMIT=5000", "The connection limit 5000 is lowered to 896",
       false, ""},
      {"half-line connections", "", "takes its place (128 connections from 127.0.0.1, its share).", false, "get jo"},
      // Last: its idle time follows from the cases before it.
      {"the default connection limit", "", "takes its place (128 connections from 127.0.0.1, its share).", true, ""},
  };
  long slowestFloodMs = 0;  // from the flood's start until it reached the limit
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    FarmFolder folder;
    const fs::path root = folder.Path() / "manager";
    const uint16_t port = FreePort();
    MakeManagerRoot(root, port);
    // The idle time is short only where the manager is to end the flood's connections
    // itself; otherwise it is longer than the test.
    std::vector<std::string> settings{"QS_SAVE_JOB_STATE_TIMEOUT=1"};
    const int idleSeconds = std::max<int>(kLeastIdleSeconds, static_cast<int>((3 * slowestFloodMs + 999) / 1000));
    settings.push_back("QS_IDLE_TIMEOUT=" + std::to_string(c.managerCloses ? idleSeconds : kLongerThanTheTestSeconds));
    if (!c.limitSetting.empty()) settings.push_back(c.limitSetting);
    // The usual soft limit of a service: 1024 open files.
    auto manager = Program::Start("/usr/bin/prlimit", {"--nofile=" + std::to_string(kManagerFiles) + ":" + std::to_string(own.rlim_max), MANAGERHOST_PATH,
                                                       "--root", root.string()},
                                  ManagerEnvironment(root, settings));
    ASSERT_TRUE(Accepting(*manager, port, In(kMustComeMs))) << manager->Output();
    const pid_t pid = manager->Pid();
    ASSERT_GE(MsToServe(port, kMustComeMs), 0) << manager->Output();
    // The figures of a manager that serves nobody (the first client's session has ended):
    // taken once two readings in a row agree.
    long threads = -1;
    long descriptors = -1;
    for (const auto until = In(kMustComeMs); Clock::now() < until;) {
      Program::ReadAny({manager.get()}, 300);
      const long t = StatusFigure(pid, "Threads");
      const long d = OpenDescriptors(pid);
      if (t == threads && d == descriptors) break;
      threads = t;
      descriptors = d;
    }
    ASSERT_GT(threads, 0);

    DescriptorPeak peak(pid);  // from the flood on
    std::vector<int> idle;
    for (int i = 0; i < kIdle; ++i) idle.push_back(ConnectWithoutWaiting(port));
    ASSERT_EQ(std::count(idle.begin(), idle.end(), -1), 0);
    if (!c.sends.empty()) {
      // Sent once each is connected (the socket does not wait for that).
      for (int fd : idle) {
        pollfd p{fd, POLLOUT, 0};
        if (::poll(&p, 1, 10000) > 0) ::send(fd, c.sends.data(), c.sends.size(), MSG_NOSIGNAL);
      }
    }
    // A machine short of memory may refuse the sessions' threads before the descriptors run
    // out: the manager lives through that shortage as well.
    bool flooded = false;
    const auto floodBegan = Clock::now();
    for (const auto until = In(kFloodMs); !flooded && Clock::now() < until;) {
      Program::ReadAny({manager.get()}, 100);
      // The flood has reached the limit once a connection gave way (the lowered limit is
      // logged at start, before any connection).
      flooded = (manager->Output().find(c.expected) != std::string::npos &&
                 manager->Output().find("takes its place") != std::string::npos) ||
                manager->Output().find("Error starting client session.") != std::string::npos;
    }
    EXPECT_TRUE(flooded) << Tail(manager->Output());
    const long floodMs = std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - floodBegan).count();
    slowestFloodMs = std::max(slowestFloodMs, floodMs);
    std::printf("%s: the flood reached the limit after %ld ms\n", c.what, floodMs);
    EXPECT_EQ(::kill(pid, 0), 0);
    // While the flood's connections are held, a new client is served: from another address
    // in a free place, from the flooding host when one of the flood's connections gives way
    // to it (without a give-way it would wait for the idle time). The times are printed.
    for (const char* from : {"127.0.0.2", "127.0.0.1"}) {
      const long during = MsToServe(port, kFloodMs, from);
      std::printf("%s: a new client from %s was served after %ld ms while %d connections were held\n", c.what, from,
                  during, kIdle);
      EXPECT_GE(during, 0) << from << Tail(manager->Output());
    }
    bool gaveWay = false;
    for (const auto until = In(kFloodMs); !gaveWay && Clock::now() < until;) {
      Program::ReadAny({manager.get()}, 100);
      gaveWay = manager->Output().find("takes its place") != std::string::npos;
    }
    EXPECT_TRUE(gaveWay) << Tail(manager->Output());

    if (!c.managerCloses) {
      for (int fd : idle) ::close(fd);
    }
    // Once the idle connections are gone (closed by the client, or by the manager after
    // its idle time), a new client is served, and the manager's threads and descriptors
    // come back to what they were.
    const auto deadline = In(kFloodMs + idleSeconds * 1000);
    bool back = false;
    while (!back && Clock::now() < deadline) {
      Program::ReadAny({manager.get()}, 200);
      back = StatusFigure(pid, "Threads") <= threads && OpenDescriptors(pid) <= descriptors;
    }
    const long most = peak.Stop();
    std::printf("%s: the manager held at most %ld descriptors\n", c.what, most);
    EXPECT_LE(most, kManagerFiles - kReserve / 2);
    EXPECT_TRUE(back) << StatusFigure(pid, "Threads") << " threads (" << threads << " before), "
                      << OpenDescriptors(pid) << " descriptors (" << descriptors << " before)";
    const long ms = MsToServe(port, kMustComeMs);
    std::printf("%s: a new client was served after %ld ms once the idle connections were gone\n", c.what, ms);
    EXPECT_GE(ms, 0) << Tail(manager->Output());
    if (c.managerCloses) {
      EXPECT_NE(manager->Output().find("closed after " + std::to_string(idleSeconds) + " s without a command."),
                std::string::npos);
      for (int fd : idle) ::close(fd);
    }
    EXPECT_EQ(manager->Stop(kMustComeMs), 0) << Tail(manager->Output());
  }
}

}  // namespace
