// The console host of the render-server core as a program: start on a temporary root that
// names a fake manager on 127.0.0.1, greet a TCP connection, announce itself after the
// start pause, and stop cleanly on SIGTERM; a bad command line and a failed initialisation
// end it with their exit codes.
#include <gtest/gtest.h>
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <string>
#include <thread>
#include <vector>

#include "tests/renderserver/core/serverkit.h"
#include "transport/bytes.h"

extern char** environ;

namespace {

// A running serverhost with its standard output read as it comes.
class HostProcess {
 public:
  explicit HostProcess(std::vector<std::string> args) {
    int out[2];
    if (::pipe2(out, O_CLOEXEC) != 0) return;
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, out[1], 1);
    posix_spawn_file_actions_adddup2(&actions, out[1], 2);
    args.insert(args.begin(), SERVERHOST_PATH);
    std::vector<char*> argv;
    for (std::string& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    if (posix_spawn(&pid_, SERVERHOST_PATH, &actions, nullptr, argv.data(), environ) != 0) pid_ = -1;
    posix_spawn_file_actions_destroy(&actions);
    ::close(out[1]);
    fd_ = out[0];
  }
  ~HostProcess() {
    if (pid_ > 0) {
      ::kill(pid_, SIGKILL);
      ::waitpid(pid_, nullptr, 0);
    }
    if (fd_ >= 0) ::close(fd_);
  }
  HostProcess(const HostProcess&) = delete;
  HostProcess& operator=(const HostProcess&) = delete;

  // Reads output until it holds the text (true) or ms pass or the output ends.
  bool WaitFor(const std::string& text, int ms) {
    const auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
    while (output_.find(text) == std::string::npos) {
      const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(end - std::chrono::steady_clock::now());
      if (left.count() <= 0) return false;
      pollfd p{fd_, POLLIN, 0};
      if (::poll(&p, 1, static_cast<int>(left.count())) <= 0) continue;
      char buffer[4096];
      const ssize_t n = ::read(fd_, buffer, sizeof buffer);
      if (n <= 0) {
        closed_ = true;
        return output_.find(text) != std::string::npos;
      }
      output_.append(buffer, static_cast<size_t>(n));
    }
    return true;
  }
  // The exit code once the program has ended (reading its output meanwhile); -1 when it
  // did not end within ms.
  int Exit(int ms) {
    WaitFor("\x01 never printed", ms);  // until the output ends (the program closed it) or ms pass
    if (!closed_) return -1;
    int status = 0;
    if (::waitpid(pid_, &status, 0) != pid_) return -1;
    pid_ = -1;
    return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
  }
  void Signal(int sig) { ::kill(pid_, sig); }
  bool Started() const { return pid_ > 0; }
  const std::string& Output() const { return output_; }

 private:
  pid_t pid_ = -1;
  int fd_ = -1;
  bool closed_ = false;
  std::string output_;
};

TEST(ServerHost, GreetsTheManagerAnnouncesItselfAndStopsOnSigterm) {
  serverkit::Installation install;
  serverkit::FakeManager manager;
  const uint16_t serverPort = serverkit::FreePort(SOCK_STREAM);
  install.WriteServerConfig(manager.Port(), serverPort);

  HostProcess host({"--root", install.Root()});
  ASSERT_TRUE(host.Started());
  ASSERT_TRUE(host.WaitFor("TCP server started listening on port: " + std::to_string(serverPort), 10000))
      << host.Output();
  EXPECT_NE(host.Output().find("INF Render server started."), std::string::npos) << host.Output();
  {
    serverkit::Link link(serverPort);
    EXPECT_EQ(link.Byte(), 1);  // the session's greeting
  }
  // The first announcement follows the main loop's pause of five seconds.
  serverkit::Received announce;
  ASSERT_TRUE(manager.WaitFor(GPacketCode::Announce, announce, 15000)) << host.Output();
  EXPECT_EQ(fcbytes::GetBE16(announce.packet.DataBytes() + 236), serverPort);

  host.Signal(SIGTERM);
  EXPECT_EQ(host.Exit(10000), 0) << host.Output();
  EXPECT_NE(host.Output().find("Render server stopped."), std::string::npos) << host.Output();
}

TEST(ServerHost, ABadCommandLineOrAFailedStartEndsTheProgram) {
  {
    HostProcess host({"--bogus"});
    EXPECT_EQ(host.Exit(10000), 1);
    EXPECT_NE(host.Output().find("usage: serverhost --root <folder>"), std::string::npos);
  }
  {
    serverkit::Installation install;
    install.WriteServerConfig(serverkit::FreePort(SOCK_DGRAM), serverkit::FreePort(SOCK_STREAM), "0000000000000000");
    HostProcess host({"--root", install.Root()});
    EXPECT_EQ(host.Exit(10000), 2) << host.Output();
    EXPECT_NE(host.Output().find("No MAC address was found for this machine."), std::string::npos) << host.Output();
  }
}

}  // namespace
