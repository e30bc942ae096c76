// Submission and progress against a stand-in gateway on loopback (real Conduit client, real
// node server, real sockets): the documents and the attachment reach the job node, one job per
// server, failures that delete the half-made job, and the progress follow: done, ended
// prematurely, lost (the job is kept) and cancelled (the job is deleted). The last test runs
// the program itself and stops its follow with SIGINT.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <csignal>
#include <cstdio>
#include <filesystem>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "ConduitClient.h"
#include "rcApi/rcCommand.h"
#include "rcApi/rcConnectionInfo.h"
#include "fake_gateway.h"
#include "tests/hosts/services/hostrun.h"
#include "tools/submit/job_documents.h"
#include "tools/submit/task_submitter.h"

namespace {

namespace fs = std::filesystem;
using submit_test::FakeGateway;
using tasksubmit::JobXmlWriter;
using tasksubmit::TaskSubmitter;

// How long a test waits for what must happen: far past what a loaded machine needs.
constexpr std::chrono::minutes kMustCome{2};

bool Eventually(const std::function<bool()>& cond, std::chrono::milliseconds limit) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  while (!cond()) {
    if (std::chrono::steady_clock::now() > deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return true;
}

class SubmitGateway : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(ConduitClientInit());
    gateway_ = std::make_unique<FakeGateway>();
    char pattern[] = "/tmp/tasksubmit_sub_XXXXXX";
    ASSERT_NE(nullptr, ::mkdtemp(pattern));
    dir_ = pattern;
    out_ = std::tmpfile();
    err_ = std::tmpfile();
  }
  void TearDown() override {
    submitter_.reset();
    gateway_.reset();
    ConduitClientUninit();
    std::fclose(out_);
    std::fclose(err_);
    fs::remove_all(dir_);
  }
  // Parses and prepares a run against the gateway (or another port); the caller goes on with
  // Submit.
  TaskSubmitter& Prepare(std::vector<std::string> args, int port = 0) {
    args.insert(args.begin(),
                {"tasksubmit", "-manager", "127.0.0.1", "-port", std::to_string(port != 0 ? port : gateway_->port())});
    std::vector<const char*> argv;
    for (const std::string& a : args) argv.push_back(a.c_str());
    submitter_ = std::make_unique<TaskSubmitter>();
    TaskSubmitter& s = *submitter_;
    s.setStreams(out_, err_);
    s.setProgressTiming(std::chrono::milliseconds(20), std::chrono::minutes(1));
    EXPECT_TRUE(s.ParseCommandLine(static_cast<int>(argv.size()), argv.data()));
    EXPECT_TRUE(s.Validate());
    EXPECT_TRUE(s.LoadTaskList());
    EXPECT_TRUE(s.LoadJobParameters());
    EXPECT_TRUE(s.PackAttachment());
    Clear();
    return s;
  }
  static std::string Read(FILE* f) {
    std::fflush(f);
    std::rewind(f);
    std::string text;
    char buf[4096];
    size_t n;
    while ((n = std::fread(buf, 1, sizeof buf, f)) > 0) text.append(buf, n);
    return text;
  }
  std::string Out() { return Read(out_); }
  std::string Err() { return Read(err_); }
  void Clear() {
    std::fclose(out_);
    std::fclose(err_);
    out_ = std::tmpfile();
    err_ = std::tmpfile();
    submitter_->setStreams(out_, err_);
  }
  std::string Info(const std::string& server = std::string()) {
    JobXmlWriter w(0);
    submitter_->BuildJobInfo(w, server);
    return w.text();
  }
  std::string CmdData() {
    JobXmlWriter w(0);
    submitter_->BuildCmdData(w);
    return w.text();
  }

  std::unique_ptr<FakeGateway> gateway_;
  std::unique_ptr<TaskSubmitter> submitter_;
  fs::path dir_;
  FILE* out_ = nullptr;
  FILE* err_ = nullptr;
};

TEST_F(SubmitGateway, TheJobGetsItsDocumentsAttachmentAndState) {
  hostrun::WriteFile(dir_ / "tool", "#!/bin/sh\necho %tn\n");
  ::setenv("TMPDIR", dir_.c_str(), 1);
  TaskSubmitter& s = Prepare({"-jobName", "nightly", "-numTasks", "3", "-attach", (dir_ / "tool").string(), "-v"});
  ::unsetenv("TMPDIR");
  ASSERT_TRUE(s.Submit());
  EXPECT_EQ("Successfully submitted job 101 (folder \"00000065 nightly\")\n", Out());
  auto jobs = gateway_->jobs();
  ASSERT_EQ(1u, jobs.size());
  const submit_test::FakeJob& job = jobs["101"];
  EXPECT_EQ("nightly", job.name);
  EXPECT_EQ(Info(), job.info);
  EXPECT_EQ(CmdData(), job.details);
  EXPECT_NE(std::string::npos, job.details.find("<Arguments>{tool  -v}</Arguments>"));
  EXPECT_EQ("waiting", job.state);
  EXPECT_EQ(hostrun::ReadFile(s.attachmentPath()), gateway_->pushed("101"));
  EXPECT_FALSE(gateway_->pushed("101").empty());
}

TEST_F(SubmitGateway, SuspendedJobsStaySuspended) {
  TaskSubmitter& s = Prepare({"-suspended", "/bin/true"});
  ASSERT_TRUE(s.Submit());
  EXPECT_EQ("suspended", gateway_->jobs()["101"].state);
  EXPECT_TRUE(gateway_->pushed("101").empty());  // no attachment asked for
}

TEST_F(SubmitGateway, OneJobPerServerFromTheListTheGroupOrTheManager) {
  struct Case {
    std::vector<std::string> args;
    std::vector<std::string> names;
  };
  gateway_->groups["night"] = "<info>\n<name>night</name>\n<servers>gamma,,delta</servers>\n</info>\n";
  gateway_->groups["empty"] = "<info>\n<servers></servers>\n</info>\n";
  const std::vector<Case> cases = {
      {{"-servers", "a,b"}, {"nightly_a", "nightly_b"}},
      {{"-group", "night", "-servers", "ignored"}, {"nightly_gamma", "nightly_delta"}},
      {{"-group", "empty"}, {"nightly_alpha", "nightly_beta"}},
      {{}, {"nightly_alpha", "nightly_beta"}},
  };
  for (const Case& c : cases) {
    std::vector<std::string> args = {"-jobName", "nightly", "-perServer"};
    args.insert(args.end(), c.args.begin(), c.args.end());
    args.push_back("/bin/true");
    const auto before = gateway_->jobs();
    TaskSubmitter& s = Prepare(args);
    ASSERT_TRUE(s.Submit()) << Out();
    std::vector<std::string> names;
    for (const auto& [id, job] : gateway_->jobs()) {
      if (before.count(id) != 0) continue;
      names.push_back(job.name);
      const std::string server = job.name.substr(8);
      EXPECT_NE(std::string::npos, job.info.find("<servers>" + server + "</servers>\n")) << job.info;
      EXPECT_EQ("waiting", job.state);
    }
    EXPECT_EQ(c.names, names);
    EXPECT_NE(std::string::npos, Out().find(" for Server "));
  }
}

TEST_F(SubmitGateway, PerServerFailuresAndNoServerAtAll) {
  {
    TaskSubmitter& s = Prepare({"-jobName", "nightly", "-perServer", "-group", "missing", "/bin/true"});
    EXPECT_FALSE(s.Submit());
    EXPECT_EQ("Cannot get Server group /servergroups/missing: No such group\n", Out());
  }
  {
    // A server name that would make an unsafe job name is refused before anything is made.
    TaskSubmitter& s = Prepare({"-jobName", "nightly", "-perServer", "-servers", "../x", "/bin/true"});
    EXPECT_FALSE(s.Submit());
    EXPECT_EQ("Error: Job name 'nightly_../x' contains invalid characters (/)\n", Err());
    EXPECT_TRUE(gateway_->jobs().empty());
  }
  {
    gateway_->servers.clear();
    TaskSubmitter& s = Prepare({"-perServer", "-progress", "/bin/true"});
    EXPECT_TRUE(s.Submit());
    EXPECT_TRUE(s.MonitorProgress());
    EXPECT_EQ("No job was created: no server to submit to\n", Out());
    EXPECT_TRUE(gateway_->jobs().empty());
  }
}

TEST_F(SubmitGateway, AFailedStepDeletesTheJobItWasMaking) {
  struct Case {
    const char* stream;
    std::string expected;
  };
  for (const Case& c : std::vector<Case>{{"info", "Cannot set job info: Refused by the test\n"},
                                         {"state", "Cannot set job state: Refused by the test\n"}}) {
    gateway_->refuseWrites(c.stream);
    TaskSubmitter& s = Prepare({"/bin/true"});
    EXPECT_FALSE(s.Submit());
    EXPECT_EQ(c.expected, Out());
    EXPECT_TRUE(gateway_->jobs().empty());
  }
  gateway_->refuseWrites("xmlDetails");
  TaskSubmitter& s = Prepare({"-jobName", "nightly", "/bin/true"});
  EXPECT_FALSE(s.Submit());
  EXPECT_EQ("Cannot set job details: Refused by the test\n" + CmdData(), Out());
  EXPECT_TRUE(gateway_->jobs().empty());
  EXPECT_FALSE(gateway_->deleted().empty());
}

// A half-made job that cannot be deleted either stays in the queue (after a restart it shows
// suspended): the user is told which one it is.
TEST_F(SubmitGateway, AHalfMadeJobThatCannotBeDeletedIsNamedWithItsHandle) {
  gateway_->refuseWrites("state");
  gateway_->refuseDeletes("Disk full");
  TaskSubmitter& s = Prepare({"-jobName", "nightly", "/bin/true"});
  EXPECT_FALSE(s.Submit());
  ASSERT_EQ(1u, gateway_->jobs().size());
  const std::string handle = gateway_->jobs().begin()->first;
  EXPECT_EQ("Cannot set job state: Refused by the test\n", Out());
  EXPECT_EQ("Error: Job 'nightly' was left half made in the queue, handle " + handle +
                ": removing it failed: Disk full\n",
            Err());
}

// A gateway whose places are all taken refuses the connection with a line that says so:
// tasksubmit says the gateway is full, not that its port is no gateway. The gateway has two
// places, one for an address, and a client of this machine's address holds one.
TEST_F(SubmitGateway, AFullGatewayIsNamedAsSuch) {
  gateway_.reset();
  gateway_ = std::make_unique<FakeGateway>(2);
  const int holder = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  a.sin_port = htons(static_cast<uint16_t>(gateway_->port()));
  ASSERT_EQ(::connect(holder, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
  Conduit::rcConnectionInfo me;
  me.fillInfo(nullptr);
  Conduit::rcCommand login;
  login.setMode(Conduit::rcCommand::SYNC);
  login.setObjectId("0");
  login.setMethod("_login");
  login.setValue(me.toAttrStream());
  const std::string line = login.toString();
  ASSERT_EQ(::send(holder, line.data(), line.size(), MSG_NOSIGNAL), static_cast<ssize_t>(line.size()));
  char reply[4] = {};
  ASSERT_EQ(::recv(holder, reply, 3, MSG_WAITALL), 3);
  ASSERT_EQ(std::string(reply), "ok ");

  TaskSubmitter& s = Prepare({"/bin/true"});
  EXPECT_FALSE(s.Submit());
  const std::string port = std::to_string(gateway_->port());
  EXPECT_NE(Out().find("The gateway on 127.0.0.1 port " + port + " is full"), std::string::npos) << Out();
  EXPECT_EQ(Out().find("did not answer as a Conduit gateway"), std::string::npos) << Out();
  EXPECT_TRUE(gateway_->jobs().empty());
  ::close(holder);
}

// A slow gateway: a relay on loopback in front of the stand-in gateway that holds back the
// gateway's answers on the first connection until a second connection to it has come and been
// relayed for a moment: the submitter's watch of a port whose first exchange waits. Every
// connection is relayed both ways on threads of its own.
class SlowRelay {
 public:
  explicit SlowRelay(int gatewayPort) : gatewayPort_(gatewayPort) {
    listener_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a = Loopback(0);
    socklen_t length = sizeof a;
    if (::bind(listener_, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 ||
        ::getsockname(listener_, reinterpret_cast<sockaddr*>(&a), &length) != 0 || ::listen(listener_, 8) != 0)
      return;
    port_ = ntohs(a.sin_port);
    accepting_ = std::thread([this] { Accept(); });
  }
  ~SlowRelay() {
    ::shutdown(listener_, SHUT_RDWR);
    if (accepting_.joinable()) accepting_.join();
    {
      std::lock_guard<std::mutex> l(mutex_);
      for (int fd : sockets_) ::shutdown(fd, SHUT_RDWR);
    }
    changed_.notify_all();
    for (std::thread& t : pumps_) t.join();
    for (int fd : sockets_) ::close(fd);
    ::close(listener_);
  }
  int port() const { return port_; }
  int connections() {
    std::lock_guard<std::mutex> l(mutex_);
    return connections_;
  }

 private:
  static sockaddr_in Loopback(int port) {
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    a.sin_port = htons(static_cast<uint16_t>(port));
    return a;
  }
  void Accept() {
    for (;;) {
      const int client = ::accept4(listener_, nullptr, nullptr, SOCK_CLOEXEC);
      if (client < 0) return;
      const int gateway = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
      sockaddr_in a = Loopback(gatewayPort_);
      if (::connect(gateway, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
        ::close(client);
        ::close(gateway);
        continue;
      }
      std::lock_guard<std::mutex> l(mutex_);
      const bool first = connections_++ == 0;
      sockets_.push_back(client);
      sockets_.push_back(gateway);
      pumps_.emplace_back([this, client, gateway] { Pump(client, gateway, false); });
      pumps_.emplace_back([this, gateway, client, first] { Pump(gateway, client, first); });
      changed_.notify_all();
    }
  }
  // Copies from one socket to the other until either ends; held: the first bytes wait until
  // a second connection has come.
  void Pump(int from, int to, bool held) {
    char piece[4096];
    for (;;) {
      const ssize_t n = ::recv(from, piece, sizeof piece, 0);
      if (n <= 0) break;
      if (held) {
        std::unique_lock<std::mutex> l(mutex_);
        changed_.wait(l, [&] { return connections_ >= 2; });
        l.unlock();
        // The second connection is relayed for a moment first: its silence is what is watched.
        std::this_thread::sleep_for(std::chrono::milliseconds(200));
        held = false;
      }
      if (::send(to, piece, static_cast<size_t>(n), MSG_NOSIGNAL) != n) break;
    }
    ::shutdown(to, SHUT_WR);
  }

  const int gatewayPort_;
  int listener_ = -1;
  int port_ = 0;
  std::thread accepting_;
  std::mutex mutex_;
  std::condition_variable changed_;
  int connections_ = 0;
  std::vector<int> sockets_;
  std::vector<std::thread> pumps_;
};

// A gateway whose first answer comes late is watched meanwhile by a second connection, which
// finds it silent as a gateway is: the exchange goes on to its answer and the job is made.
TEST_F(SubmitGateway, ASlowGatewayIsWaitedForWhileItsPortIsWatched) {
  SlowRelay relay(gateway_->port());
  ASSERT_GT(relay.port(), 0);
  TaskSubmitter& s = Prepare({"-jobName", "slow", "/bin/true"}, relay.port());
  ASSERT_TRUE(s.Submit()) << Out();
  EXPECT_EQ(0u, Out().find("Successfully submitted job 101")) << Out();
  EXPECT_GE(relay.connections(), 2);
  auto jobs = gateway_->jobs();
  ASSERT_EQ(1u, jobs.size());
  EXPECT_EQ("waiting", jobs["101"].state);
}

// A port that serves as the manager's command port does: the client's first line is read and
// never answered (no carriage return ends it), and a later connection that stays silent is
// greeted (the first is never greeted, however late its line comes on a loaded machine). The
// first exchange with it ends on the watch's sign, in the submitter's own process.
TEST_F(SubmitGateway, APortThatGreetsASilentClientEndsTheFirstExchangeAsNoGateway) {
  const int listener = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t length = sizeof a;
  ASSERT_EQ(0, ::bind(listener, reinterpret_cast<sockaddr*>(&a), sizeof a));
  ASSERT_EQ(0, ::getsockname(listener, reinterpret_cast<sockaddr*>(&a), &length));
  ASSERT_EQ(0, ::listen(listener, 8));
  std::vector<std::thread> sessions;
  std::thread accepting([&] {
    for (;;) {
      const int c = ::accept4(listener, nullptr, nullptr, SOCK_CLOEXEC);
      if (c < 0) return;
      const bool first = sessions.empty();
      sessions.emplace_back([c, first] {
        pollfd p{c, POLLIN, 0};
        if (!first && ::poll(&p, 1, 300) == 0) {
          const char greeting[] = "250 Manager ready\r\nmanager>";
          (void)::send(c, greeting, sizeof greeting - 1, MSG_NOSIGNAL);
        }
        char piece[512];
        while (::recv(c, piece, sizeof piece, 0) > 0) {
        }
        ::close(c);
      });
    }
  });
  const std::string port = std::to_string(ntohs(a.sin_port));
  TaskSubmitter& s = Prepare({"/bin/true"}, ntohs(a.sin_port));
  EXPECT_FALSE(s.Submit());
  submitter_.reset();  // its connections close
  ::shutdown(listener, SHUT_RDWR);
  accepting.join();
  for (std::thread& t : sessions) t.join();
  ::close(listener);
  EXPECT_NE(Out().find("Cannot create job: The port's service spoke first"), std::string::npos) << Out();
  EXPECT_NE(Out().find("Port " + port + " on 127.0.0.1 is the manager's own command port, not its Conduit gateway: "
                       "it greeted a silent client with \"250 Manager ready\"."),
            std::string::npos)
      << Out();
}

class SubmitProgress : public SubmitGateway {
 protected:
  TaskSubmitter& Submitted() {
    TaskSubmitter& s = Prepare({"-jobName", "nightly", "-numTasks", "3", "-progress", "/bin/true"});
    EXPECT_TRUE(s.Submit());
    Clear();
    return s;
  }
};

TEST_F(SubmitProgress, FollowsTheJobToItsEnd) {
  TaskSubmitter& s = Submitted();
  std::thread farm([this] {
    for (int done = 0; done <= 3; ++done) {
      Eventually([&] { return gateway_->infoReads() >= 2 * done + 1; }, kMustCome);
      gateway_->setProgress("101", done, done == 3 ? "complete" : "active");
    }
  });
  EXPECT_TRUE(s.MonitorProgress());
  farm.join();
  const std::string out = Out();
  EXPECT_EQ(0u, out.find("Monitoring job progress... (press Ctrl-C to cancel)\nTask progress: 0 of 3\n")) << out;
  EXPECT_NE(std::string::npos, out.find("Task progress: 3 of 3\n"));
  EXPECT_EQ(std::string::npos, out.find("cancelled"));
  EXPECT_EQ(1u, gateway_->jobs().size());
}

TEST_F(SubmitProgress, AJobThatCompletesWithTasksLeftEndedPrematurely) {
  TaskSubmitter& s = Submitted();
  gateway_->setProgress("101", 2, "complete");
  EXPECT_FALSE(s.MonitorProgress());
  EXPECT_EQ("Error: Job 'nightly' ended prematurely\n", Err());
  EXPECT_EQ(1u, gateway_->jobs().size());
}

// The "tasks" document of the gateway for three tasks: state and last error of each. As the
// gateway writes it: a task that waits again names no server, and each error is headed by the
// server it happened on ("alpha"), a later error on a line of its own.
std::string Tasks(const std::vector<std::pair<std::string, std::string>>& tasks) {
  std::string doc = "<tasks>\n";
  for (size_t i = 0; i < tasks.size(); ++i) {
    std::string errors;
    const std::string& text = tasks[i].second;
    for (size_t start = 0; start < text.size();) {
      size_t end = text.find('\n', start);
      if (end == std::string::npos) end = text.size();
      errors += (errors.empty() ? "alpha " : "\nalpha ") + text.substr(start, end - start);
      start = end + 1;
    }
    doc += "<task>\n<number>" + std::to_string(i + 1) + "</number>\n<name></name>\n<server></server>\n<state>" +
           tasks[i].first + "</state>\n<lastError>" + errors + "</lastError>\n</task>\n";
  }
  return doc + "</tasks>\n";
}

TEST_F(SubmitProgress, EachTaskErrorIsShownOnceAndAJobWhoseTasksAllFailedEndsTheFollow) {
  TaskSubmitter& s = Submitted();
  gateway_->setProgress("101", 1, "active");
  std::thread farm([this] {
    // A task fails and is tried again; later both tasks left have failed for good, the first
    // of them a second time.
    Eventually([&] { return gateway_->infoReads() >= 1; }, kMustCome);
    gateway_->setFailures("101", "Cannot open the log &amp; stop", "alpha", "",
                          Tasks({{"complete", ""}, {"waiting", "Cannot open the log &amp; stop"}, {"waiting", ""}}));
    Eventually([&] { return gateway_->infoReads() >= 4; }, kMustCome);
    gateway_->setFailures("101", "No such program", "alpha", "",
                          Tasks({{"complete", ""}, {"error", "Cannot open the log &amp; stop\nStill no log"}, {"error", "No such\x1b]0;x\aprogram"}}));
  });
  EXPECT_FALSE(s.MonitorProgress());
  farm.join();
  EXPECT_EQ(
      "Monitoring job progress... (press Ctrl-C to cancel)\nTask progress: 1 of 3\n"
      "Task 2 failed on alpha: Cannot open the log & stop\nTask 2 failed on alpha: Still no log\n"
      "Task 3 failed on alpha: No such ]0;x program\n",
      Out());
  EXPECT_EQ("Error: Job 'nightly' can no longer progress: every task left has failed\n", Err());
  EXPECT_EQ(1u, gateway_->jobs().size());  // left as it is
  EXPECT_TRUE(gateway_->deleted().empty());
}

TEST_F(SubmitProgress, AJobWhoseEveryServerFailedEndsTheFollow) {
  TaskSubmitter& s = Submitted();
  gateway_->setProgress("101", 0, "waiting");
  gateway_->setFailures("101", "alpha Failed to create log file", "alpha,beta", "alpha,beta",
                        Tasks({{"waiting", "Failed to create log file"}, {"waiting", ""}, {"waiting", ""}}));
  EXPECT_FALSE(s.MonitorProgress());
  EXPECT_NE(std::string::npos, Out().find("Task 1 failed on alpha: Failed to create log file\n")) << Out();
  EXPECT_EQ(
      "Error: Job 'nightly' can no longer progress: every server of the job has failed on it (alpha, beta): "
      "Failed to create log file (on alpha)\n",
      Err());
  EXPECT_TRUE(gateway_->deleted().empty());
}

// A job ends the follow for its servers only when every server that may take it has failed on
// it: the servers it names, the servers of its group, or (naming none) every server the manager
// knows. Here beta took the job and failed; alpha, known to the manager, has not taken it yet.
TEST_F(SubmitProgress, OnlyEveryServerThatMayTakeTheJobFailingEndsTheFollow) {
  gateway_->groups["night"] = "<info>\n<servers>beta</servers>\n</info>\n";
  const struct {
    std::vector<std::string> args;
    bool stuck;
  } cases[] = {{{}, false}, {{"-servers", "beta"}, true}, {{"-group", "night"}, true}};
  for (const auto& c : cases) {
    std::vector<std::string> args{"-jobName", "nightly", "-numTasks", "3", "-progress"};
    args.insert(args.end(), c.args.begin(), c.args.end());
    args.push_back("/bin/true");
    TaskSubmitter& s = Prepare(args);
    ASSERT_TRUE(s.Submit());
    const std::string id = std::to_string(100 + gateway_->jobs().size());
    gateway_->setFailures(id, "beta No such program", "beta", "beta",
                          Tasks({{"waiting", ""}, {"waiting", ""}, {"waiting", ""}}));
    Clear();
    const int readsBefore = gateway_->infoReads();
    std::thread farm;
    if (!c.stuck) {
      farm = std::thread([&] {
        // The other server takes the job a few reads later and completes it.
        Eventually([&] { return gateway_->infoReads() >= readsBefore + 5; }, kMustCome);
        gateway_->setProgress(id, 3, "complete");
      });
    }
    EXPECT_EQ(s.MonitorProgress(), !c.stuck) << c.args.size();
    if (farm.joinable()) farm.join();
    if (c.stuck) {
      EXPECT_EQ("Error: Job 'nightly' can no longer progress: every server of the job has failed on it (beta): "
                "No such program\n",
                Err());
    } else {
      EXPECT_EQ("", Err());
      EXPECT_NE(std::string::npos, Out().find("Task progress: 3 of 3\n")) << Out();
    }
  }
}

TEST_F(SubmitProgress, OneFailedServerOfTwoLeavesTheFollowGoing) {
  TaskSubmitter& s = Submitted();
  gateway_->setFailures("101", "", "alpha,beta", "alpha", Tasks({{"waiting", ""}, {"waiting", ""}, {"waiting", ""}}));
  std::thread farm([this] {
    Eventually([&] { return gateway_->infoReads() >= 3; }, kMustCome);
    gateway_->setProgress("101", 3, "complete");
  });
  EXPECT_TRUE(s.MonitorProgress());  // one server of two failed: the job still progresses
  farm.join();
  EXPECT_EQ("", Err());
}

// Reads that keep failing past the outage limit end the follow; the failure and the wait are
// said once, not at every read.
TEST_F(SubmitProgress, LosingTheFollowNeverDeletesTheJob) {
  TaskSubmitter& s = Submitted();
  s.setProgressTiming(std::chrono::milliseconds(20), std::chrono::seconds(1));
  gateway_->failInfoReads(true);
  EXPECT_FALSE(s.MonitorProgress());
  EXPECT_EQ("Error: Lost the progress of job 'nightly': the manager did not answer for 1 s; the job was left as "
            "it is\n",
            Err());
  EXPECT_EQ("Monitoring job progress... (press Ctrl-C to cancel)\nCannot get job info metadata: Gateway restarting\n"
            "Waiting up to 1 s for the manager to answer again (it may be restarting)\n",
            Out());
  EXPECT_EQ(1u, gateway_->jobs().size());
  EXPECT_TRUE(gateway_->deleted().empty());
}

// Failing reads (a manager restart) within the outage limit: the follow waits, says so, and
// goes on to the job's end once the reads succeed again.
TEST_F(SubmitProgress, TheFollowWaitsThroughAnOutage) {
  TaskSubmitter& s = Submitted();
  gateway_->failInfoReads(true);
  std::thread farm([this] {
    Eventually([&] { return gateway_->infoReads() >= 20; }, kMustCome);
    gateway_->setProgress("101", 3, "complete");
    gateway_->failInfoReads(false);
  });
  EXPECT_TRUE(s.MonitorProgress());
  farm.join();
  EXPECT_NE(std::string::npos, Out().find("Cannot get job info metadata: Gateway restarting\n"
                                          "Waiting up to 60 s for the manager to answer again (it may be restarting)\n"
                                          "The manager answers again; following job 'nightly'\n"
                                          "Task progress: 3 of 3\n"))
      << Out();
  EXPECT_TRUE(gateway_->deleted().empty());
}

TEST_F(SubmitProgress, AJobArchivedBetweenTwoReadsEndsTheFollowAsFinished) {
  TaskSubmitter& s = Submitted();
  gateway_->setProgress("101", 1, "active");
  std::thread farm([this] {
    Eventually([&] { return gateway_->infoReads() >= 1; }, kMustCome);
    gateway_->archive("101");
  });
  EXPECT_TRUE(s.MonitorProgress());
  farm.join();
  EXPECT_NE(std::string::npos, Out().find("Task progress: 1 of 3\n"));
  EXPECT_NE(std::string::npos, Out().find("Job 'nightly' was archived\n")) << Out();
  EXPECT_EQ("", Err());
  EXPECT_TRUE(gateway_->deleted().empty());
}

// A deletion the gateway refuses because another client holds queue control: the reason,
// the job's handle and that it is still queued.
TEST_F(SubmitProgress, ACancelRefusedForQueueControlSaysTheJobIsStillQueued) {
  TaskSubmitter& s = Submitted();
  gateway_->refuseDeletes("Control pending. Requesting control, please try again in a minute");
  gateway_->afterInfoRead([](int) { TaskSubmitter::RequestCancel(); });
  EXPECT_FALSE(s.MonitorProgress());
  gateway_->afterInfoRead(nullptr);
  EXPECT_EQ("Error: Job 'nightly' could not be cancelled: Control pending. Requesting control, please try again in "
            "a minute\nThe job is still in the queue, handle 101.\nAnother client holds queue control (an open "
            "desktop monitor, for one): delete the job there.\n",
            Err());
  EXPECT_EQ(1u, gateway_->jobs().size());
}

TEST_F(SubmitProgress, CancelDeletesTheJob) {
  TaskSubmitter& s = Submitted();
  std::thread user([this] {
    Eventually([&] { return gateway_->infoReads() >= 1; }, kMustCome);
    TaskSubmitter::RequestCancel();
  });
  // The job was not done: the follow fails (exit code 7) though the cancel succeeded.
  EXPECT_FALSE(s.MonitorProgress());
  user.join();
  EXPECT_NE(std::string::npos, Out().find("Cancelling job 'nightly'...\nJob 'nightly' successfully cancelled\n"));
  EXPECT_TRUE(gateway_->jobs().empty());
}

// A cancel deletes the job only when it ends the wait for a job still running: one that
// comes with the read that finds the job complete, or while the job completes after the
// last read, leaves the job as it is.
TEST_F(SubmitProgress, ACancelAfterTheJobCompletedKeepsTheJob) {
  struct Case {
    const char* what;
    int completedBefore;  // the job's progress when the follow begins
    bool completesWithTheCancel;
  };
  const Case cases[] = {{"the read finds the job complete", 3, false},
                        {"the job completes after the read", 1, true}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    TaskSubmitter& s = Submitted();
    ASSERT_EQ(1u, gateway_->jobs().size());
    const std::string id = gateway_->jobs().begin()->first;
    gateway_->setProgress(id, c.completedBefore, c.completedBefore == 3 ? "complete" : "active");
    const int first = gateway_->infoReads() + 1;
    gateway_->afterInfoRead([this, c, id, first](int reads) {
      if (reads != first) return;
      if (c.completesWithTheCancel) gateway_->setProgress(id, 3, "complete");
      TaskSubmitter::RequestCancel();
    });
    EXPECT_TRUE(s.MonitorProgress());
    gateway_->afterInfoRead(nullptr);
    EXPECT_NE(std::string::npos, Out().find("Task progress: 3 of 3\n")) << Out();
    EXPECT_EQ(std::string::npos, Out().find("Cancelling")) << Out();
    EXPECT_EQ(1u, gateway_->jobs().size());
    EXPECT_TRUE(gateway_->deleted().empty());
    gateway_->archive(id);  // the next case makes a job of its own
  }
}

TEST_F(SubmitProgress, TheProgramStopsItsFollowOnSigint) {
  hostrun::Child run(TASKSUBMIT_PATH,
                     {"-manager", "127.0.0.1", "-port", std::to_string(gateway_->port()), "-jobName", "nightly",
                      "-numTasks", "3", "-progress", "/bin/sh", "-c", "echo %tn"},
                     {}, dir_, "tasksubmit");
  ASSERT_TRUE(run.Started());
  ASSERT_TRUE(Eventually([&] { return gateway_->infoReads() >= 2; }, kMustCome));
  run.Signal(SIGINT);
  ASSERT_TRUE(run.Wait(20000));
  EXPECT_EQ(7, run.Code()) << run.Err();
  const std::string out = run.Out();
  EXPECT_NE(std::string::npos, out.find("Successfully submitted job 101 (folder \"00000065 nightly\")\n"));
  EXPECT_NE(std::string::npos, out.find("Monitoring job progress... (press Ctrl-C to cancel)\nTask progress: 0 of 3\n"));
  EXPECT_NE(std::string::npos, out.find("Job 'nightly' successfully cancelled\n")) << out;
  EXPECT_TRUE(gateway_->jobs().empty());
}

}  // namespace
