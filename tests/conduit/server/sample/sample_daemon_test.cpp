// conduitd-sample as a real process on loopback: usage, the reserved option letter, the
// life of a daemon (log files, GetDaemonInfo, a file through the frame port, -s twice), a
// node port range whose first port is taken, and a frame port that is taken.
#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <regex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "ConduitBaseClientAPI.h"
#include "ConduitClient.h"
#include "ConduitClientConnection.h"
#include "ConduitFrameClient.h"

namespace {

// Starts the sample daemon's binary as child processes and checks exit codes, captured output, the
// log file and traffic on the daemon's ports. The fixture gives each test a folder for
// configuration, log and uploads. A Process stays in the background while run() takes a program to
// its end, so a typical test starts a daemon, waits for the log line about remote connections,
// works with it, stops it by a second run with -s and then collects its exit code. HeldPort and
// freeRange supply ports that are taken or free.
const char* const kDaemon = SAMPLE_DAEMON;

// A file that cannot be opened gives an empty string, which lets log() be polled before the daemon
// has created its log. Binary mode keeps the upload comparison exact.
std::string readFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

// A TCP port bound on all addresses (not listening) for as long as the object lives.
class HeldPort {
 public:
  explicit HeldPort(int port = 0) {
    // Close-on-exec keeps a daemon started later from inheriting the descriptor, which would hold
    // the port even after release().
    fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(static_cast<uint16_t>(port));
    // A failed bind is recorded and not reported, since freeRange uses it as the answer to whether
    // a port is taken.
    bound_ = ::bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
    socklen_t len = sizeof a;
    ::getsockname(fd_, reinterpret_cast<sockaddr*>(&a), &len);
    port_ = ntohs(a.sin_port);
  }
  ~HeldPort() { release(); }
  void release() {
    if (fd_ >= 0) ::close(fd_);
    // Marks the descriptor as gone, so the destructor does not close a number that may since
    // belong to something else.
    fd_ = -1;
  }
  int port() const { return port_; }
  bool bound() const { return bound_; }

 private:
  int fd_ = -1;
  int port_ = 0;
  bool bound_ = false;
};

// A free port: bound and released at once.
int freePort() { return HeldPort().port(); }

// A port p (and p + 1 ... p + span) that nothing listens on right now.
int freeRange(int span) {
  for (int attempt = 0; attempt < 50; ++attempt) {
    // Gives 20000 to 39999, so with a span of 10 the highest port is 40009, well below the 49152
    // where daemons with port -1 begin.
    const int p = 20000 + (std::rand() % 20000);
    bool ok = true;
    // Each port is released again right after its probe, so the range is not reserved. A span of
    // 10 probes eleven ports and stops at the first one taken.
    for (int i = 0; i <= span && ok; ++i) ok = HeldPort(p + i).bound();
    if (ok) return p;
  }
  return 0;
}

class Process {
 public:
  Process(const std::vector<std::string>& args, const std::map<std::string, std::string>& env,
          const std::string& output) {
    pid_ = ::fork();
    // The child leaves this branch through execv or _exit(127) and so does not run on into the
    // test code. _exit also skips the exit handlers inherited from the test process.
    if (pid_ == 0) {
      for (const auto& [k, v] : env) ::setenv(k.c_str(), v.c_str(), 1);
      const int fd = ::open(output.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
      ::dup2(fd, 1);
      ::dup2(fd, 2);
      std::vector<char*> argv;
      // The daemon prints this word in its usage text, which the usage test compares with kDaemon.
      argv.push_back(const_cast<char*>(kDaemon));
      for (const auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
      argv.push_back(nullptr);
      ::execv(kDaemon, argv.data());
      ::_exit(127);
    }
  }
  ~Process() {
    // A child that was already collected must not be signalled, because its process id may have
    // been given to another process.
    if (pid_ > 0 && !done_) {
      ::kill(pid_, SIGKILL);
      wait(std::chrono::milliseconds(5000));
    }
  }
  // The exit code, or -1 when the process did not end in time.
  int wait(std::chrono::milliseconds limit = std::chrono::milliseconds(20000)) {
    const auto deadline = std::chrono::steady_clock::now() + limit;
    while (!done_) {
      int status = 0;
      // WNOHANG returns 0 while the child runs, which leaves room for the deadline. Once
      // collected, the child cannot be waited for again, so done_ and code_ keep the answer for
      // later calls.
      if (::waitpid(pid_, &status, WNOHANG) == pid_) {
        done_ = true;
        // Death by a signal is reported as the shell does it: SIGKILL, number 9, gives 137.
        code_ = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
        break;
      }
      if (std::chrono::steady_clock::now() > deadline) return -1;
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return code_;
  }

 private:
  pid_t pid_ = -1;
  bool done_ = false;
  int code_ = -1;
};

class SampleDaemonTest : public ::testing::Test {
 protected:
  void SetUp() override {
    char name[] = "/tmp/conduitd-sample-XXXXXX";
    dir_ = ::mkdtemp(name);
    std::filesystem::create_directories(dir_ + "/files");
  }
  void TearDown() override {
    // The error_code form keeps a failed removal from throwing out of TearDown.
    std::error_code e;
    std::filesystem::remove_all(dir_, e);
  }
  // Writes the same path each time, so a second call in one test replaces the first configuration.
  std::string config(const std::string& nodePort, const std::string& framePort, const std::string& extra = "") {
    const std::string path = dir_ + "/conduitd.cfg";
    std::ofstream(path) << "[Server]\nNodePort = " << nodePort << "\nFramePort = " << framePort
                        << "\nBroadcast = false\nMulticastPort = " << freePort() << "\n[Logger]\nLevel = debug\n"
                        << "[Sample]\nFileDir = " << dir_ << "/files\n[PathTranslation]\nFilePath =\n"
                        << extra;
    return path;
  }
  std::map<std::string, std::string> env() const { return {{"CONDUITD_LOG", dir_ + "/log"}}; }
  std::string log() const { return readFile(dir_ + "/log/conduitd-sample.log"); }
  // Searches the whole log on each round, so text written before the call counts too.
  bool waitForLog(const std::string& text, std::chrono::milliseconds limit = std::chrono::milliseconds(15000)) {
    const auto deadline = std::chrono::steady_clock::now() + limit;
    while (std::chrono::steady_clock::now() < deadline) {
      if (log().find(text) != std::string::npos) return true;
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    return false;
  }
  // Runs the program to its end; its output in out.
  int run(const std::vector<std::string>& args, std::string& out,
          std::map<std::string, std::string> extraEnv = {}) {
    auto e = env();
    // Entries given by the test win over the fixture's own.
    for (const auto& kv : extraEnv) e[kv.first] = kv.second;
    const std::string file = dir_ + "/out-" + std::to_string(++runs_);
    int code = 0;
    {
      Process p(args, e, file);
      code = p.wait();
    }
    // The Process is gone by now, so a program that overran its limit has been killed before its
    // output is read; code is then -1.
    out = readFile(file);
    return code;
  }
  std::string dir_;
  int runs_ = 0;
};

TEST_F(SampleDaemonTest, UsageAndReservedSwitch) {
  std::string out;
  EXPECT_EQ(run({"-h"}, out), 1);
  EXPECT_EQ(out, std::string("Usage: ") + kDaemon +
                     "\n  [-s] (shutdown server)\n  [-c <config file>]\n  [-R <resource strings file>]\n  [-D "
                     "<resource strings dump file>]\n  [-L <language (*ENG, FRA, DEU, CHS, JPN)>]\n  [-d] (daemonize)\n");
  // The variable makes the sample declare "x:s" as its options, and 's' collides with the daemon's
  // own shutdown switch.
  EXPECT_EQ(run({"-x", "name"}, out, {{"CONDUITD_SAMPLE_OPTIONS", "x:s"}}), 1);
  EXPECT_NE(out.find("Server implementation used reserved command line switch 's'."), std::string::npos);
}

TEST_F(SampleDaemonTest, ServesLogsAndShutsDownWithS) {
  const std::string cfg = config("-1", "-1");
  Process daemon({"-c", cfg, "-x", "sample-root"}, env(), dir_ + "/daemon-out");
  ASSERT_TRUE(waitForLog("Waiting for remote connections on"));
  std::smatch m;
  // Kept in a named string because the match results point into it; a temporary would be gone
  // before m[1] is read.
  const std::string text = log();
  ASSERT_TRUE(std::regex_search(text, m, std::regex("Listening for IPv4 traffic on (\\d+)")));
  const int nodePort = std::stoi(m[1]);
  EXPECT_GE(nodePort, 49152);
  EXPECT_NE(text.find("[debug]"), std::string::npos);

  ConduitClientInit();
  {
    ConduitClientConnection connection(ConduitServerId(nodePort, "127.0.0.1"));
    ConduitBaseClientAPI client(&connection);
    ConduitDaemonInfo* info = nullptr;
    ASSERT_TRUE(client.getDaemonInfo(info)) << client.lastError();
    EXPECT_EQ(info->getNodePort(), nodePort);
    EXPECT_GE(info->getFramePort(), 49152);
    EXPECT_STREQ(info->getStorageId(), "sample-storage");
    EXPECT_STREQ(info->getProductVersionStr(), "1.2.3");

    // A file through the frame port, to the folder the sample names.
    class Fixed : public ConduitDaemonInfoMgr {
     public:
      // Takes a copy of the info and sets its first frame address to loopback, so the upload goes
      // to this machine whatever address the daemon published.
      explicit Fixed(ConduitDaemonInfo d) : d_(d) { d_.setFrameIP(0, "127.0.0.1"); }
      void invalidate() override {}
      ConduitDaemonInfo* getDaemonInfo() override { return &d_; }
      const char* lastError() override { return ""; }

     private:
      ConduitDaemonInfo d_;
    } source(*info);
    ConduitFrameConnection frames(&source, 0, 0);
    ConduitFrameClientAPI frameClient(&frames, *info);
    const std::string bytes(1500000, 'z');
    std::ofstream(dir_ + "/up", std::ios::binary) << bytes;
    frameClient.pushFile("file:job.zip", (dir_ + "/up").c_str());
    EXPECT_EQ(readFile(dir_ + "/files/job.zip"), bytes);
    // Taken literally, this name would lead out of the files folder to dir_/escape, which is why
    // that path is checked next.
    EXPECT_THROW(frameClient.pushFile("file:../escape", (dir_ + "/up").c_str()), std::exception);
    EXPECT_FALSE(std::filesystem::exists(dir_ + "/escape"));
  }
  ConduitClientUninit();

  // -s asks the configured first node port: name the one the daemon took.
  std::string out;
  const std::string stopCfg = dir_ + "/stop.cfg";
  std::ofstream(stopCfg) << "[Server]\nNodePort = " << nodePort << "\n";
  EXPECT_EQ(run({"-c", stopCfg, "-s"}, out), 0);
  EXPECT_NE(out.find("Server has been shut down."), std::string::npos) << out;
  // Collecting the daemon first means its last log lines are written before the log is read.
  EXPECT_EQ(daemon.wait(), 0);
  EXPECT_NE(log().find("Server shutdown successfully"), std::string::npos);
  // Daemons started elsewhere take the first free port from 49152 up, so the port just freed
  // is held (bound, not listening) to keep the second -s from asking another daemon; when
  // one took it already, the second -s asks a port of the test's own where nothing listens.
  HeldPort freed(nodePort);
  HeldPort idle;
  ASSERT_TRUE(freed.bound() || idle.bound());
  std::ofstream(stopCfg, std::ios::trunc) << "[Server]\nNodePort = " << (freed.bound() ? nodePort : idle.port())
                                          << "\n";
  // The exit code is 0 whether a server was stopped or none was running, so the message has to
  // tell the two apart.
  EXPECT_EQ(run({"-c", stopCfg, "-s"}, out), 0);
  EXPECT_NE(out.find("Server is not running."), std::string::npos) << out;
}

TEST_F(SampleDaemonTest, ARangeSkipsATakenFirstPortAndShutdownAsksTheFirst) {
  const int first = freeRange(10);
  ASSERT_GT(first, 0);
  HeldPort taken(first);
  // The range was probed and let go, so another process may have taken its first port in between.
  ASSERT_TRUE(taken.bound());
  const std::string cfg = config(std::to_string(first) + ":" + std::to_string(first + 10), "-1");
  Process daemon({"-c", cfg}, env(), dir_ + "/daemon-out");
  ASSERT_TRUE(waitForLog("Waiting for remote connections on"));
  // With a range of 20000:20010 and 20000 held, the daemon must report 20001.
  EXPECT_NE(log().find("Listening for IPv4 traffic on " + std::to_string(first + 1)), std::string::npos);
  std::string out;
  // The range names its first port for -s, and that one is bound by this test without listening,
  // so the connection fails and the daemon is left alone.
  EXPECT_EQ(run({"-c", cfg, "-s"}, out), 0);
  EXPECT_NE(out.find("Server is not running."), std::string::npos) << out;
  // The daemon still runs; stop it on its real port.
  const std::string stopCfg = dir_ + "/stop.cfg";
  std::ofstream(stopCfg) << "[Server]\nNodePort = " << first + 1 << "\n";
  EXPECT_EQ(run({"-c", stopCfg, "-s"}, out), 0);
  EXPECT_NE(out.find("Server has been shut down."), std::string::npos) << out;
  EXPECT_EQ(daemon.wait(), 0);
}

TEST_F(SampleDaemonTest, ATakenFramePortEndsTheDaemonWithoutDiscovery) {
  HeldPort taken;
  const std::string cfg = config("-1", std::to_string(taken.port()));
  std::string out;
  // run() waits for the daemon to end by itself; one that carried on without its frame port would
  // give -1 after the time limit.
  EXPECT_EQ(run({"-c", cfg}, out), 1);
  const std::string text = log();
  EXPECT_NE(text.find("Failed running frame server"), std::string::npos) << text;
  // Discovery must not be started for a daemon whose frame server failed, although the
  // configuration names a multicast port.
  EXPECT_EQ(text.find("Starting Multicast Server"), std::string::npos);
  EXPECT_NE(text.find("Server shutdown with error '1'"), std::string::npos);
}

}  // namespace
