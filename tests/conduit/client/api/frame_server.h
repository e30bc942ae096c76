// A fake frame server for the client tests: it serves the frame protocol on a loopback port,
// records every request ("<command> <id> <number>") and the first request's raw bytes.
#pragma once

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cstdlib>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "ConduitFrameClient.h"

namespace conduit_test {

// Serves the frame protocol for the tests. Frames hold their id repeated; files live in a map.
class FakeFrameServer {
 public:
  // With port 0 the kernel picks a free port, which is read back below. The socket listens before
  // the constructor returns, so a client may connect at once, even before run() first polls.
  explicit FakeFrameServer(const char* address = "127.0.0.1", int port = 0) {
    listener_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    int one = 1;
    ::setsockopt(listener_, SOL_SOCKET, SO_REUSEADDR, &one, sizeof(one));
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(static_cast<uint16_t>(port));
    ::inet_pton(AF_INET, address, &a.sin_addr);
    // A taken port does not throw: the result is kept for bound(), which a caller that asks for a
    // fixed port must check.
    bound_ = ::bind(listener_, reinterpret_cast<sockaddr*>(&a), sizeof(a)) == 0;
    ::listen(listener_, 4);
    socklen_t len = sizeof(a);
    ::getsockname(listener_, reinterpret_cast<sockaddr*>(&a), &len);
    port_ = ntohs(a.sin_port);
    name_ = address;
    thread_ = std::thread([this] { run(); });
  }
  // run() joins the workers before it returns, so this join waits for them too. A worker blocked
  // in recv sees stop_ only after its peer sends or closes, so clients must disconnect first;
  // declaring the server ahead of its connection gives that order.
  ~FakeFrameServer() {
    stop_ = true;
    thread_.join();
    ::close(listener_);
  }
  bool bound() const { return bound_; }
  int port() const { return port_; }
  std::vector<std::string> requests() {
    std::lock_guard<std::mutex> l(mutex_);
    return requests_;
  }
  std::string rawHeader() {
    std::lock_guard<std::mutex> l(mutex_);
    return firstRaw_;
  }
  int connections() const { return accepted_.load(); }
  std::string files(const std::string& name) {
    std::lock_guard<std::mutex> l(mutex_);
    return files_[name];
  }
  void putFile(const std::string& name, const std::string& data) {
    std::lock_guard<std::mutex> l(mutex_);
    files_[name] = data;
  }
  std::string redirectTo;  // daemon-info stream answered to ReadAheadRedirect (empty: n = 0)

 private:
  bool readAll(int fd, void* buf, size_t n) {
    auto* p = static_cast<char*>(buf);
    while (n > 0) {
      ssize_t got = ::recv(fd, p, n, 0);
      if (got <= 0) return false;
      p += got;
      n -= static_cast<size_t>(got);
    }
    return true;
  }
  // Reads one byte at a time up to the NUL, so that no byte of a payload behind it is swallowed.
  bool token(int fd, std::string& out) {
    out.clear();
    for (;;) {
      char c;
      if (!readAll(fd, &c, 1)) return false;
      raw_ += c;
      if (c == '\0') return true;
      out += c;
    }
  }
  void sendAll(int fd, const std::string& s) {
    // MSG_NOSIGNAL turns a send to a closed peer into an error instead of a SIGPIPE that would end
    // the test process.
    if (::send(fd, s.data(), s.size(), MSG_NOSIGNAL) < 0) {
    }
  }
  // As a status, a lone NUL is the acknowledgement and text before the NUL is an error message.
  static std::string z(const std::string& s) { return s + '\0'; }

  void serve(int fd) {
    std::string cmd, id, num;
    while (!stop_ && token(fd, cmd)) {
      if (cmd == "NoOp" || cmd == "InvalidateCache") {
        id.clear(), num.clear();
      } else if (!token(fd, id) || !token(fd, num)) {
        break;
      }
      long n = std::atol(num.c_str());
      {
        // Recorded before any reply goes out, so a client that has its answer finds the request in
        // requests().
        std::lock_guard<std::mutex> l(mutex_);
        requests_.push_back(cmd + " " + id + " " + num);
        if (firstRaw_.empty()) firstRaw_ = raw_;
      }
      raw_.clear();
      // Sizes from 1 to 16777215 are honoured; others give an empty buffer. Id f1 with number 5
      // fills it with f1f1f.
      std::string data(static_cast<size_t>(n > 0 && n < (1 << 24) ? n : 0), '\0');
      for (size_t i = 0; i < data.size(); ++i) data[i] = id.empty() ? 'x' : id[i % id.size()];
      if (cmd == "ReadFrame" || cmd == "ReadFrameParams") {
        if (cmd == "ReadFrameParams") {
          // The parameters follow as a length token and that many bytes. They are unused but must
          // be read, or they would be taken for the next command.
          std::string ps;
          token(fd, ps);
          std::string params(static_cast<size_t>(std::atol(ps.c_str())), '\0');
          readAll(fd, &params[0], params.size());
        }
        if (id == "missing") {
          // As the real frame server does: the refusal, then size filler bytes.
          sendAll(fd, z("No such frame") + std::string(data.size(), '\0'));
          continue;
        }
        sendAll(fd, z("") + data);
      } else if (cmd == "ReadFrameNoAck") {
        if (id == "missing") {
          // This form has no acknowledgement, so the error travels inside the frame behind the
          // prefix, padded or cut to the frame's size because the client expects exactly that many
          // bytes.
          std::string err = std::string(ConduitFrameErrorPrefix) + "No such frame";
          err.resize(data.size(), '\0');
          sendAll(fd, err);
        } else {
          sendAll(fd, data);
        }
      } else if (cmd == "ReadAheadRedirect") {
        std::string ps;
        token(fd, ps);
        sendAll(fd, z(std::to_string(redirectTo.size())) + redirectTo);
      } else if (cmd == "ReadAheadParams") {
        std::string ps;
        token(fd, ps);
        std::string params(static_cast<size_t>(std::atol(ps.c_str())), '\0');
        if (!params.empty()) readAll(fd, &params[0], params.size());
      } else if (cmd == "ReadStream") {
        std::string off, item, count;
        token(fd, off), token(fd, item), token(fd, count);
        long items = std::atol(count.c_str()), size = std::atol(item.c_str());
        // Acknowledgement, item count, then the items: size 4 and count 2 give eight bytes of 's'.
        // The offset is ignored.
        sendAll(fd, z("") + z(std::to_string(items)) + std::string(static_cast<size_t>(items * size), 's'));
      } else if (cmd == "WriteFrame") {
        readAll(fd, &data[0], data.size());
        sendAll(fd, z(""));
      } else if (cmd == "PushFile") {
        // Two acknowledgements: one lets the body come, one confirms it is stored. putFile() takes
        // mutex_ itself, so it must not be held here.
        sendAll(fd, z(""));
        std::string body(data.size(), '\0');
        if (!body.empty()) readAll(fd, &body[0], body.size());
        putFile(id, body);
        sendAll(fd, z(""));
      } else if (cmd == "PullFile") {
        std::string body;
        bool present;
        {
          std::lock_guard<std::mutex> l(mutex_);
          present = files_.count(id) != 0;
          body = files_[id];
        }
        if (!present) {
          // Same order as a successful pull (size, bytes, status), with no bytes and the error as
          // the status.
          sendAll(fd, z("0") + z("No such file"));
        } else {
          sendAll(fd, z(std::to_string(body.size())) + body + z(""));
        }
      } else if (cmd == "InvalidateCache") {
        sendAll(fd, z(""));
      }
    }
    ::close(fd);
  }
  void run() {
    while (!stop_) {
      // The 50 ms limit lets the loop notice stop_ when nobody connects.
      pollfd p{listener_, POLLIN, 0};
      if (::poll(&p, 1, 50) <= 0) continue;
      int fd = ::accept4(listener_, nullptr, nullptr, SOCK_CLOEXEC);
      if (fd < 0) continue;
      ++accepted_;
      workers_.emplace_back([this, fd] { serve(fd); });
    }
    for (auto& w : workers_) w.join();
  }

  int listener_ = -1;
  int port_ = 0;
  bool bound_ = false;
  std::string name_;
  std::atomic<bool> stop_{false};
  std::atomic<int> accepted_{0};
  std::thread thread_;
  std::vector<std::thread> workers_;
  std::mutex mutex_;
  std::vector<std::string> requests_;
  std::string raw_;
  std::string firstRaw_;
  std::map<std::string, std::string> files_;
};

}  // namespace conduit_test
