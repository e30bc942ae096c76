// Helpers for the transport tests: capturing log lines, free loopback ports, and running a
// check inside a private network namespace.
#pragma once

#include <arpa/inet.h>
#include <fcntl.h>
#include <net/if.h>
#include <net/route.h>
#include <netinet/in.h>
#include <sched.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <functional>
#include <mutex>
#include <string>
#include <vector>

#include "foundation/core/globallog.h"
#include "transport/inetaddress.h"
#include "tests/testports.h"

namespace testkit {

// Collects the messages that reach the default log callback while it is installed.
class LogCapture : public nrSysLogCB {
 public:
  LogCapture() { QS_SetDefaultLoggerCB(this); }
  ~LogCapture() override { QS_SetDefaultLoggerCB(nullptr); }
  void Log(uint32_t level, const wchar_t* text) override {
    std::lock_guard<std::mutex> guard(lock_);
    lines_.emplace_back(level, text);
  }
  void LogComplete() override {}
  // Lines that contain the text.
  int Count(const std::wstring& part) {
    std::lock_guard<std::mutex> guard(lock_);
    int n = 0;
    for (auto& l : lines_) n += l.second.find(part) != std::wstring::npos;
    return n;
  }
  bool Has(const std::wstring& part) { return Count(part) > 0; }
  std::vector<std::pair<uint32_t, std::wstring>> Lines() {
    std::lock_guard<std::mutex> guard(lock_);
    return lines_;
  }

 private:
  std::mutex lock_;
  std::vector<std::pair<uint32_t, std::wstring>> lines_;
};

// 127.0.0.1 with a port.
inline GInetAddress Loopback(uint16_t port) {
  storage_addr a{};
  a.b[0] = 127;
  a.b[3] = 1;
  GInetAddress address(a, GAF_INET);
  address.SetPort(port);
  return address;
}

// A port free for the type (and the other) just now (testports.h).
inline uint16_t FreePort(int /*type*/ = SOCK_STREAM) { return testports::FreePort(); }

// A listening socket on loopback that takes connections (backlog) but never answers a line;
// closing it resets the connections it took.
class SilentPort {
 public:
  SilentPort() {
    fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (fd_ < 0 || ::bind(fd_, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 || ::listen(fd_, 4) != 0) return;
    socklen_t length = sizeof address;
    if (::getsockname(fd_, reinterpret_cast<sockaddr*>(&address), &length) == 0) port_ = ntohs(address.sin_port);
  }
  ~SilentPort() { Close(); }
  SilentPort(const SilentPort&) = delete;
  SilentPort& operator=(const SilentPort&) = delete;
  uint16_t Port() const { return port_; }
  void Close() {
    if (fd_ >= 0) ::close(fd_);
    fd_ = -1;
  }

 private:
  int fd_ = -1;
  uint16_t port_ = 0;
};

// A port p such that p, p-1, ..., p-(count-1) are all free for both UDP and TCP now.
inline uint16_t FreePortRun(int count) {
  for (int tries = 0; tries < 200; ++tries) {
    uint16_t p = FreePort(SOCK_DGRAM);
    if (p < 2000) continue;
    bool ok = true;
    for (int i = 0; i < count && ok; ++i) {
      for (int type : {SOCK_DGRAM, SOCK_STREAM}) {
        int fd = ::socket(AF_INET, type | SOCK_CLOEXEC, 0);
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_port = htons(static_cast<uint16_t>(p - i));
        ok = ok && ::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
        ::close(fd);
      }
    }
    if (ok) return p;
  }
  return 0;
}

// Brings up loopback with multicast and routes 224.0.0.0/4 over it, inside the current
// (private) network namespace.
inline bool SetUpLoopbackMulticast(std::string& why) {
  int fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  ifreq ifr{};
  std::strncpy(ifr.ifr_name, "lo", IFNAMSIZ - 1);
  if (::ioctl(fd, SIOCGIFFLAGS, &ifr) != 0) {
    why = std::string("SIOCGIFFLAGS: ") + std::strerror(errno);
    ::close(fd);
    return false;
  }
  ifr.ifr_flags |= IFF_UP | IFF_RUNNING | IFF_MULTICAST;
  if (::ioctl(fd, SIOCSIFFLAGS, &ifr) != 0) {
    why = std::string("SIOCSIFFLAGS: ") + std::strerror(errno);
    ::close(fd);
    return false;
  }
  rtentry route{};
  auto* dst = reinterpret_cast<sockaddr_in*>(&route.rt_dst);
  auto* mask = reinterpret_cast<sockaddr_in*>(&route.rt_genmask);
  dst->sin_family = AF_INET;
  dst->sin_addr.s_addr = inet_addr("224.0.0.0");
  mask->sin_family = AF_INET;
  mask->sin_addr.s_addr = inet_addr("240.0.0.0");
  route.rt_flags = RTF_UP;
  char dev[] = "lo";
  route.rt_dev = dev;
  if (::ioctl(fd, SIOCADDRT, &route) != 0 && errno != EEXIST) {
    why = std::string("SIOCADDRT: ") + std::strerror(errno);
    ::close(fd);
    return false;
  }
  ::close(fd);
  return true;
}

// Runs check in a child process inside a new network namespace that has only loopback
// (up, with multicast). Returns "" when the check passed, "skip: <reason>" when no
// namespace could be made here, or the failure text the child wrote.
inline std::string RunInPrivateNetwork(const std::function<std::string()>& check) {
  int pipeFds[2];
  if (::pipe2(pipeFds, O_CLOEXEC) != 0) return "pipe failed";
  pid_t pid = ::fork();
  if (pid < 0) return "fork failed";
  if (pid == 0) {
    ::close(pipeFds[0]);
    std::string result;
    if (::unshare(CLONE_NEWNET) != 0) {
      result = std::string("skip: cannot make a private network namespace here (unshare: ") +
               std::strerror(errno) + ")";
    } else {
      std::string why;
      if (!SetUpLoopbackMulticast(why)) {
        result = "skip: cannot set up loopback multicast in the namespace (" + why + ")";
      } else {
        result = check();
      }
    }
    ssize_t n = ::write(pipeFds[1], result.data(), result.size());
    (void)n;
    ::close(pipeFds[1]);
    ::_exit(0);
  }
  ::close(pipeFds[1]);
  std::string out;
  char buf[512];
  ssize_t n;
  while ((n = ::read(pipeFds[0], buf, sizeof buf)) > 0) out.append(buf, static_cast<size_t>(n));
  ::close(pipeFds[0]);
  int status = 0;
  ::waitpid(pid, &status, 0);
  if (!WIFEXITED(status)) return "the namespace child died (status " + std::to_string(status) + ")";
  return out;
}

}  // namespace testkit

// Runs a namespace check and reports it as a gtest result.
#define FC_EXPECT_IN_PRIVATE_NETWORK(...)                          \
  do {                                                              \
    std::string fcResult = testkit::RunInPrivateNetwork(__VA_ARGS__); \
    if (fcResult.rfind("skip: ", 0) == 0) GTEST_SKIP() << fcResult; \
    EXPECT_EQ(fcResult, "");                                        \
  } while (0)
