// The built-in web pages served on a loopback port for the tests, the way the manager's
// session serves them: every accepted connection is wrapped in a socket object and handed
// to a WebRequestHandler on a thread of its own. A small host gives the handler an html
// folder, a manager name, a redirection address and the job queue of the test.
#pragma once

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "foundation/core/sync.h"
#include "manager/web/webhost.h"
#include "manager/web/webpages.h"
#include "tests/manager/jobfixture.h"
#include "transport/socket.h"

class TestWebHost : public WebPageHost {
 public:
  TestWebHost(FakeHost& queue, std::wstring folder) : queue_(queue), folder_(std::move(folder)) {}
  std::wstring RedirectAddress() override {
    std::lock_guard<std::mutex> lock(mutex_);
    return redirect_;
  }
  std::wstring HtmlFolder() override { return folder_; }
  std::wstring ManagerName() override { return L"farm<1>"; }
  nrSysLog* Log() override { return queue_.ManagerLog(); }
  SimpleLock& QueueLock() override { return lock_; }
  TheJobList& JobList() override { return queue_.jobs; }
  void SetRedirect(const std::wstring& address) {
    std::lock_guard<std::mutex> lock(mutex_);
    redirect_ = address;
  }

 private:
  FakeHost& queue_;
  std::wstring folder_;
  SimpleLock lock_;
  std::mutex mutex_;
  std::wstring redirect_;
};

class PageServer {
 public:
  explicit PageServer(WebPageHost& host) : host_(host) {
    listen_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ::bind(listen_, reinterpret_cast<sockaddr*>(&a), sizeof a);
    ::listen(listen_, 16);
    socklen_t len = sizeof a;
    ::getsockname(listen_, reinterpret_cast<sockaddr*>(&a), &len);
    port_ = ntohs(a.sin_port);
    if (::pipe2(stop_, O_CLOEXEC) != 0) stop_[0] = stop_[1] = -1;
    accept_ = std::thread([this] { AcceptLoop(); });
  }

  ~PageServer() {
    const char b = 1;
    if (::write(stop_[1], &b, 1) < 0) {
    }
    accept_.join();
    for (std::thread& t : sessions_) t.join();  // each ends when its client closes
    ::close(listen_);
    ::close(stop_[0]);
    ::close(stop_[1]);
  }

  PageServer(const PageServer&) = delete;
  PageServer& operator=(const PageServer&) = delete;

  uint16_t Port() const { return port_; }

 private:
  void AcceptLoop() {
    for (;;) {
      pollfd p[2] = {{listen_, POLLIN, 0}, {stop_[0], POLLIN, 0}};
      if (::poll(p, 2, -1) < 0) continue;
      if (p[1].revents != 0) return;
      const int fd = ::accept4(listen_, nullptr, nullptr, SOCK_CLOEXEC);
      if (fd < 0) continue;
      sessions_.emplace_back([this, fd] {
        GSocket connection(fd);
        WebRequestHandler(host_, connection, L"127.0.0.1").HandleHttpRequest();
      });
    }
  }

  WebPageHost& host_;
  int listen_ = -1;
  int stop_[2] = {-1, -1};
  uint16_t port_ = 0;
  std::thread accept_;
  std::vector<std::thread> sessions_;  // touched by the accept thread only, then joined
};

// A client connection of the tests.
class Browser {
 public:
  explicit Browser(uint16_t port) {
    fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    a.sin_port = htons(port);
    ::connect(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a);
  }
  ~Browser() { ::close(fd_); }
  Browser(const Browser&) = delete;
  Browser& operator=(const Browser&) = delete;

  void Send(const std::string& bytes) {
    if (::send(fd_, bytes.data(), bytes.size(), MSG_NOSIGNAL) < 0) {
    }
  }
  // Everything until the server closes (or ms pass without data); closed tells which.
  std::string ReadToClose(bool* closed = nullptr, int ms = 10000) {
    std::string all;
    for (;;) {
      pollfd p{fd_, POLLIN, 0};
      if (::poll(&p, 1, ms) <= 0) {
        if (closed != nullptr) *closed = false;
        return all;
      }
      char b[4096];
      const ssize_t n = ::recv(fd_, b, sizeof b, 0);
      if (n <= 0) {
        if (closed != nullptr) *closed = true;
        return all;
      }
      all.append(b, static_cast<size_t>(n));
    }
  }
  // One whole response (head and Content-Length bytes of body).
  std::string ReadResponse(int ms = 10000) {
    std::string all = std::move(buffered_);
    buffered_.clear();
    for (;;) {
      const size_t end = all.find("\r\n\r\n");
      if (end != std::string::npos) {
        const size_t at = all.find("Content-Length: ");
        const size_t length = at != std::string::npos && at < end ? std::stoul(all.substr(at + 16)) : 0;
        if (all.size() >= end + 4 + length) {
          const std::string one = all.substr(0, end + 4 + length);
          buffered_ = all.substr(one.size());
          return one;
        }
      }
      pollfd p{fd_, POLLIN, 0};
      if (::poll(&p, 1, ms) <= 0) return all;
      char b[4096];
      const ssize_t n = ::recv(fd_, b, sizeof b, 0);
      if (n <= 0) return all;
      all.append(b, static_cast<size_t>(n));
    }
  }
  int Fd() const { return fd_; }

 private:
  int fd_ = -1;
  std::string buffered_;  // bytes of the next response
};

// One request on a new connection; the whole answer until the server closes.
inline std::string Fetch(uint16_t port, const std::string& request) {
  Browser b(port);
  b.Send(request);
  return b.ReadToClose();
}

inline std::string Get(uint16_t port, const std::string& target) {
  return Fetch(port, "GET " + target + " HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n");
}

// The body of a response and one of its header values.
inline std::string BodyOf(const std::string& response) {
  const size_t end = response.find("\r\n\r\n");
  return end == std::string::npos ? std::string() : response.substr(end + 4);
}
inline std::string HeaderOf(const std::string& response, const std::string& name) {
  const size_t at = response.find("\r\n" + name + ": ");
  if (at == std::string::npos || at > response.find("\r\n\r\n")) return std::string();
  const size_t start = at + name.size() + 4;
  return response.substr(start, response.find("\r\n", start) - start);
}
