// An X server of its own for the tests of the windowed programs (Xvfb on a free display,
// its screen kept in a file), and waiting for a condition with a deadline.
#pragma once

#include <signal.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <thread>

#include "tests/hosts/services/hostrun.h"

namespace virtualdisplay {

namespace fs = std::filesystem;
using hostrun::Child;

// Polls cond every 20 ms until it holds (true) or ms have passed.
template <class F>
bool WaitUntil(F cond, int ms) {
  const auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
  while (!cond()) {
    if (std::chrono::steady_clock::now() > end) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  return true;
}

// An X server of its own on a free display, its screen kept in a file.
class VirtualDisplay {
 public:
  explicit VirtualDisplay(const fs::path& dir) : fbdir_(dir / "fb") {
    fs::create_directories(fbdir_);
    for (int n = 100 + ::getpid() % 300; n < 1000; ++n) {
      // A lock whose server is gone does not hold the display: Xvfb takes such a lock over.
      if (HeldByALiveServer("/tmp/.X" + std::to_string(n) + "-lock")) continue;
      display_ = ":" + std::to_string(n);
      server_ = std::make_unique<Child>("/usr/bin/Xvfb",
                                        std::vector<std::string>{display_, "-screen", "0", "1280x800x24", "-fbdir",
                                                                 fbdir_.string(), "-nolisten", "tcp"},
                                        std::map<std::string, std::string>{}, dir, "xvfb");
      // Two tests may pick the same free display at once: the one whose Xvfb lost the race sees
      // the winner's socket, so the display counts as ours only when its lock names our server.
      // Xvfb takes the lock before it makes its socket, and a server killed earlier leaves its
      // socket file behind: the display is ready only once the socket takes a connection.
      const std::string lock = "/tmp/.X" + std::to_string(n) + "-lock";
      const std::string socket = "/tmp/.X11-unix/X" + std::to_string(n);
      if (WaitUntil([&] { return (OwnsLock(lock) && Accepts(socket)) || server_->Wait(0); }, 10000) &&
          !server_->Wait(0)) {
        return;
      }
      server_.reset();
    }
    display_.clear();
  }
  // The server is asked to end, so that it removes its lock and socket; a server killed
  // outright leaves them behind, and every display would in time look taken.
  ~VirtualDisplay() {
    if (server_ != nullptr) {
      server_->Signal(SIGTERM);
      server_->Wait(5000);
    }
  }
  VirtualDisplay(const VirtualDisplay&) = delete;
  VirtualDisplay& operator=(const VirtualDisplay&) = delete;

  bool Running() const { return server_ != nullptr; }
  const std::string& Name() const { return display_; }
  fs::path Screen() const { return fbdir_ / "Xvfb_screen0"; }
  // The top-level windows' list as xwininfo prints it.
  std::string Windows() const {
    const fs::path out = fbdir_.parent_path() / "xwininfo.txt";
    Child info("/usr/bin/xwininfo", {"-root", "-tree"}, {{"DISPLAY", display_}}, fbdir_.parent_path(), "xwininfo");
    info.Wait(10000);
    return info.Out();
  }

 private:
  // True when a client can connect to the display's socket (it is bound and listening).
  static bool Accepts(const std::string& socket) {
    const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) return false;
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    std::snprintf(address.sun_path, sizeof address.sun_path, "%s", socket.c_str());
    const bool connected = ::connect(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address) == 0;
    ::close(fd);
    return connected;
  }

  // True when the lock file exists and names a process that still runs (or cannot be told
  // apart from one: a lock that cannot be read counts as held).
  static bool HeldByALiveServer(const std::string& lock) {
    if (!fs::exists(lock)) return false;
    std::ifstream in(lock);
    long pid = 0;
    if (!(in >> pid) || pid <= 0) return true;
    return ::kill(static_cast<pid_t>(pid), 0) == 0 || errno == EPERM;
  }

  // True when the display's lock file holds our server's process id.
  bool OwnsLock(const std::string& lock) const {
    std::ifstream in(lock);
    long pid = 0;
    return in >> pid && pid == static_cast<long>(server_->Pid());
  }

  fs::path fbdir_;
  std::string display_;
  std::unique_ptr<Child> server_;
};

}  // namespace virtualdisplay
