// The test programs as separate processes: conduit-fakeserver answers a raw ping, conduit-rc
// logs in and calls a method, and a request before login never runs its method.
#include <cstdio>
#include <csignal>
#include <memory>
#include <string>
#include <fcntl.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <vector>
#include <unistd.h>

#include <gtest/gtest.h>

#include "tests/common/base/rcApi/server_runner.h"
#include "tests/common/base/rcApi/test_server.h"

namespace {

// conduit-fakeserver on a system-chosen port, stopped with SIGTERM at the end; with an
// open-file limit of its own and its log in a file when those are given.
class FakeServerProcess {
 public:
  explicit FakeServerProcess(rlim_t openFiles = 0, const std::string& logFile = std::string()) {
    int out[2];
    if (::pipe2(out, O_CLOEXEC) != 0) {
      return;
    }
    pid_ = ::fork();
    if (pid_ == 0) {
      ::dup2(out[1], 1);
      if (!logFile.empty()) {
        const int log = ::open(logFile.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
        if (log >= 0) ::dup2(log, 2);
      }
      if (openFiles != 0) {
        rlimit files{};
        ::getrlimit(RLIMIT_NOFILE, &files);
        files.rlim_cur = openFiles;
        ::setrlimit(RLIMIT_NOFILE, &files);
      }
      ::execl(CONDUIT_FAKESERVER, "conduit-fakeserver", "--port", "-1", static_cast<char*>(nullptr));
      ::_exit(127);
    }
    ::close(out[1]);
    FILE* f = ::fdopen(out[0], "r");
    if (std::fscanf(f, "port %d", &port_) != 1) {
      port_ = -1;
    }
    std::fclose(f);
  }
  ~FakeServerProcess() {
    if (pid_ > 0) {
      ::kill(pid_, SIGTERM);
      int status = 0;
      ::waitpid(pid_, &status, 0);
    }
  }
  int port() const { return port_; }

 private:
  pid_t pid_ = -1;
  int port_ = -1;
};

// Runs conduit-rc with the arguments; returns its standard output.
std::string runClient(const std::vector<std::string>& args, int* exitCode = nullptr) {
  std::string command = CONDUIT_RC;
  for (const std::string& a : args) {
    command += " '" + a + "'";
  }
  FILE* p = ::popen(command.c_str(), "r");
  std::string out;
  char buf[256];
  while (std::fgets(buf, sizeof buf, p) != nullptr) {
    out += buf;
  }
  const int status = ::pclose(p);
  if (exitCode != nullptr) {
    *exitCode = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  }
  return out;
}

TEST(RcPrograms, FakeServerAndClient) {
  FakeServerProcess server;
  ASSERT_GT(server.port(), 0);
  const std::string port = std::to_string(server.port());
  {
    conduit_test::RawClient raw(server.port());
    raw.send("sync 0 _ping \n");
    EXPECT_EQ(raw.readLine(), "ok \n");
    EXPECT_TRUE(raw.closedByPeer());
  }
  {
    conduit_test::RawClient raw(server.port());
    raw.send("sync 0 count x\n");
    EXPECT_EQ(raw.readLine().rfind("error ", 0), 0u);
    EXPECT_TRUE(raw.closedByPeer());
  }
  int code = -1;
  EXPECT_EQ(runClient({"127.0.0.1", port, "echo", "a\tb"}, &code), "ok a\tb\n");
  EXPECT_EQ(code, 0);
  EXPECT_EQ(runClient({"127.0.0.1", port, "getcount"}), "ok 0\n");
  EXPECT_EQ(runClient({"127.0.0.1", port, "count"}), "ok 1\n");
  EXPECT_EQ(runClient({"127.0.0.1", port, "nosuch"}, &code), "error Unknown method: nosuch\n");
  EXPECT_EQ(code, 1);
}

// Far more idle connections than the server's open files: the server keeps its descriptors
// below the limit (the idle ones give way, each close logged), so a new client logs in and is
// served during the flood, and a one-call client works as well. (The server's messages go to
// a file, out of the test's output.)
TEST(RcPrograms, AFloodPastTheOpenFileLimitLeavesTheServerServing) {
  char logTemplate[] = "/tmp/rcflood-XXXXXX";
  const int logFd = ::mkstemp(logTemplate);
  ASSERT_GE(logFd, 0);
  ::close(logFd);
  {
    FakeServerProcess server(64, logTemplate);
    ASSERT_GT(server.port(), 0);
    std::vector<std::unique_ptr<conduit_test::RawClient>> flood;
    for (int i = 0; i < 300; ++i) flood.push_back(std::make_unique<conduit_test::RawClient>(server.port()));
    conduit_test::RawClient client(server.port());
    client.send(conduit_test::loginLine());
    EXPECT_EQ(client.readLine(), "ok \n");
    client.send("sync 0 echo served\n");
    EXPECT_EQ(client.readLine(), "ok served\n");
    EXPECT_EQ(runClient({"127.0.0.1", std::to_string(server.port()), "count"}), "ok 1\n");
  }
  ::unlink(logTemplate);
}

}  // namespace
