// The test programs as separate processes: conduit-fakeserver answers a raw ping, conduit-rc
// logs in and calls a method, and a request before login never runs its method.
#include <cstdio>
#include <csignal>
#include <string>
#include <fcntl.h>
#include <sys/wait.h>
#include <vector>
#include <unistd.h>

#include <gtest/gtest.h>

#include "tests/common/base/rcApi/server_runner.h"

namespace {

// conduit-fakeserver on a system-chosen port, stopped with SIGTERM at the end.
class FakeServerProcess {
 public:
  FakeServerProcess() {
    int out[2];
    if (::pipe2(out, O_CLOEXEC) != 0) {
      return;
    }
    pid_ = ::fork();
    if (pid_ == 0) {
      ::dup2(out[1], 1);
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

}  // namespace
