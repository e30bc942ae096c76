// Small socket helpers for the Conduit socket-layer tests: plain listeners and peers on
// 127.0.0.1, child runs of the current test program, and waits on conditions with a deadline.
#pragma once

#include <arpa/inet.h>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <netinet/in.h>
#include <string>
#include <sys/socket.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>
#include <vector>

namespace conduit_test {

// The clock of the tests' time bounds.
using Clock = std::chrono::steady_clock;

// The milliseconds since start on the steady clock.
inline long long msSince(Clock::time_point start) {
  return std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - start).count();
}

// A listening IPv4 socket on 127.0.0.1 with a system-chosen port (or the given one).
struct PlainListener {
  int fd = -1;
  int port = 0;
  explicit PlainListener(int wantedPort = 0, int backlog = 16) {
    fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_ANY);
    a.sin_port = htons(static_cast<uint16_t>(wantedPort));
    if (::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 || ::listen(fd, backlog) != 0) {
      ::close(fd);
      fd = -1;
      return;
    }
    socklen_t len = sizeof a;
    ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
    port = ntohs(a.sin_port);
  }
  ~PlainListener() {
    if (fd >= 0) {
      ::close(fd);
    }
  }
  int acceptOne() const { return ::accept4(fd, nullptr, nullptr, SOCK_CLOEXEC); }
};

// A blocking client socket connected to 127.0.0.1:port, or -1; from (a loopback address
// such as "127.0.0.2") names the address it connects from.
inline int connectLoopback(int port, const char* from = nullptr) {
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (from != nullptr) {
    sockaddr_in own{};
    own.sin_family = AF_INET;
    if (::inet_pton(AF_INET, from, &own.sin_addr) != 1 ||
        ::bind(fd, reinterpret_cast<sockaddr*>(&own), sizeof own) != 0) {
      ::close(fd);
      return -1;
    }
  }
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  a.sin_port = htons(static_cast<uint16_t>(port));
  if (::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
    ::close(fd);
    return -1;
  }
  return fd;
}

// A port that nothing listens on right now.
inline int closedPort() {
  PlainListener l;
  return l.port;
}

// Polls cond every 5 ms until it holds or the deadline passes. The default is far past the
// slowest honest run (a sanitizer build on a busy machine): only a condition that never
// comes runs into it.
inline bool waitUntil(const std::function<bool()>& cond, int timeoutMs = 120000) {
  const auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
  while (std::chrono::steady_clock::now() < end) {
    if (cond()) {
      return true;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  return cond();
}

// Runs the current test program again with one test filter and extra environment entries;
// returns its exit status, 0 only when the child ran exactly one test and it passed (or
// skipped). A filter that matches no test, a child's name that drifted, exits 0 in gtest: such
// a run, or one of several tests, gives -1 with a line saying so. The child's output is passed
// on to this program's.
inline int runChildTest(const std::string& filter, const std::vector<std::string>& env) {
  std::FILE* output = std::tmpfile();
  if (output == nullptr) {
    std::fprintf(stderr, "runChildTest %s: no temporary file for the child's output\n", filter.c_str());
    return -1;
  }
  std::fflush(stdout);
  const pid_t pid = ::fork();
  if (pid == 0) {
    ::dup2(::fileno(output), STDOUT_FILENO);
    for (const std::string& e : env) {
      ::putenv(const_cast<char*>(e.c_str()));
    }
    const std::string arg = "--gtest_filter=" + filter;
    ::execl("/proc/self/exe", "child", arg.c_str(), "--gtest_color=no", static_cast<char*>(nullptr));
    ::_exit(127);
  }
  int status = 0;
  while (pid > 0 && ::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
  std::string text;
  std::rewind(output);
  char buffer[4096];
  for (size_t n; (n = std::fread(buffer, 1, sizeof buffer, output)) > 0;) text.append(buffer, n);
  std::fclose(output);
  // ctest takes a test whose output holds gtest's skip mark for skipped, whatever its end: a
  // child's skip is passed on in other letters, so that its parent still passes or fails.
  std::string shown = text;
  const std::string skipMark = "[  SKIPPED ]";
  for (size_t at = 0; (at = shown.find(skipMark, at)) != std::string::npos; at += skipMark.size()) {
    shown.replace(at, skipMark.size(), "[  skipped ]");
  }
  std::fwrite(shown.data(), 1, shown.size(), stdout);
  std::fflush(stdout);
  if (pid < 0) return -1;
  const int code = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
  if (code != 0) return code;
  // gtest's closing line: "[==========] 1 test from 1 test suite ran. (5 ms total)".
  const std::string closing = "[==========] ";
  const size_t at = text.rfind(closing);
  if (at == std::string::npos || text.compare(at + closing.size(), 12, "1 test from ") != 0) {
    std::fprintf(stderr, "runChildTest %s: the child did not run exactly one test\n", filter.c_str());
    return -1;
  }
  return 0;
}

}  // namespace conduit_test
