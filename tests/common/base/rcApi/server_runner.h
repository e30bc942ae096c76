// Test fixtures for the remote-call tests: a server context served on a thread of its own,
// and a raw line-oriented client on a plain socket.
#pragma once

#include <atomic>
#include <chrono>
#include <functional>
#include <future>
#include <mutex>
#include <pthread.h>
#include <poll.h>
#include <linux/sockios.h>
#include <sys/ioctl.h>
#include <string>
#include <sys/socket.h>
#include <thread>
#include <unistd.h>
#include <vector>

#include "rcApi/rcServerContext.h"
#include "tests/common/base/tcp/socket_helpers.h"

namespace conduit_test {

// Runs callIOHandlers in passes of at most 20 ms on a thread named "rc test server"; work
// that must touch the server runs between two passes through runOnLoop.
class ServerRunner {
 public:
  explicit ServerRunner(Conduit::rcServerContext& server) : server_(server) {
    thread_ = std::thread([this] {
      while (!stop_.load()) {
        server_.callIOHandlers(false, timeval{0, 20000});
        runTasks();
      }
    });
    pthread_setname_np(thread_.native_handle(), "rc test server");
  }
  ~ServerRunner() {
    stop_.store(true);
    thread_.join();
  }

  void runOnLoop(const std::function<void()>& task) {
    std::promise<void> done;
    {
      std::lock_guard<std::mutex> lock(mutex_);
      tasks_.push_back([&] {
        task();
        done.set_value();
      });
    }
    done.get_future().wait();
  }

 private:
  void runTasks() {
    std::vector<std::function<void()>> tasks;
    {
      std::lock_guard<std::mutex> lock(mutex_);
      tasks.swap(tasks_);
    }
    for (auto& t : tasks) {
      t();
    }
  }

  Conduit::rcServerContext& server_;
  std::atomic<bool> stop_{false};
  std::mutex mutex_;
  std::vector<std::function<void()>> tasks_;
  std::thread thread_;
};

// How long a reply or a close that must come may take: far past the slowest honest run (a
// sanitizer build on a busy machine); only a server that never answers runs into it. Checks
// that nothing comes pass a short time of their own.
constexpr int kMustComeMs = 120000;

// A plain client socket that sends text and reads reply lines with a deadline.
class RawClient {
 public:
  explicit RawClient(int port, const char* from = nullptr) : fd_(connectLoopback(port, from)) {}
  ~RawClient() {
    if (fd_ >= 0) {
      ::close(fd_);
    }
  }
  bool ok() const { return fd_ >= 0; }
  int fd() const { return fd_; }
  // Bytes sent and not yet taken by the peer's end.
  int unsent() const {
    int n = -1;
    return ::ioctl(fd_, SIOCOUTQ, &n) == 0 ? n : -1;
  }
  // Closes the connection with a reset, as a client that dies or is cut off.
  void reset() {
    const linger now{1, 0};
    ::setsockopt(fd_, SOL_SOCKET, SO_LINGER, &now, sizeof now);
    ::close(fd_);
    fd_ = -1;
  }
  bool send(const std::string& text) {
    return ::send(fd_, text.data(), text.size(), MSG_NOSIGNAL) == static_cast<ssize_t>(text.size());
  }
  // The next line with its newline, or "" when none came within the time or the peer closed.
  std::string readLine(int timeoutMs = kMustComeMs) {
    const auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
    for (;;) {
      const size_t nl = pending_.find('\n');
      if (nl != std::string::npos) {
        std::string line = pending_.substr(0, nl + 1);
        pending_.erase(0, nl + 1);
        return line;
      }
      if (!fill(end)) {
        return std::string();
      }
    }
  }
  // True when bytes (or the peer's close) arrive within the time; nothing is read.
  bool readable(int timeoutMs) {
    if (!pending_.empty()) {
      return true;
    }
    pollfd p{fd_, POLLIN, 0};
    return ::poll(&p, 1, timeoutMs) > 0;
  }
  // True when the peer closed the connection within the time (any unread bytes are dropped).
  bool closedByPeer(int timeoutMs = kMustComeMs) {
    const auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
    while (fill(end)) {
    }
    return closed_;
  }

 private:
  bool fill(std::chrono::steady_clock::time_point end) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(end - std::chrono::steady_clock::now());
    if (left.count() <= 0 || closed_) {
      return false;
    }
    pollfd p{fd_, POLLIN, 0};
    if (::poll(&p, 1, static_cast<int>(left.count())) <= 0) {
      return false;
    }
    char buf[4096];
    const ssize_t n = ::recv(fd_, buf, sizeof buf, 0);
    if (n <= 0) {
      closed_ = true;
      return false;
    }
    pending_.append(buf, static_cast<size_t>(n));
    return true;
  }

  int fd_;
  std::string pending_;
  bool closed_ = false;
};

}  // namespace conduit_test
