// A scripted stand-in for the manager's command port, for the client interface's tests.
//
// It listens on 127.0.0.1 (a port the system picks) and serves one connection at a time
// on its own thread. Every connection starts with the log-in a program client performs:
// "new login  " answered 200, then the "set clientinfo <n>" upload answered 250 and, after
// the body, 200 (the body is kept, so tests can read the announced UDP port). The script
// can refuse the log-in instead (LoginReply).
//
// After the log-in the connection runs one of two modes:
//   script     the test pushes actions (read a line, read n bytes, send bytes, receive a
//              file, expect the client to close, accept the next connection, ...) and
//              waits until they have run; everything the actions read is kept in order,
//              so a test compares the exact bytes the client sent;
//   responder  a handler answers every line the client sends (the monitor cache's tests).
// Reads wait at most 5 s; a read that runs out or meets a closed connection is recorded
// as an error and the rest of that script is skipped, so a wrong client never hangs a test.
#pragma once

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <cstring>
#include <deque>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace fake {

constexpr int kReadLimitMs = 5000;

class Conn {
 public:
  explicit Conn(int fd) : fd_(fd) {}
  ~Conn() { Close(); }
  Conn(const Conn&) = delete;
  Conn& operator=(const Conn&) = delete;

  void Close() {
    if (fd_ >= 0) ::close(fd_);
    fd_ = -1;
  }
  bool Open() const { return fd_ >= 0; }

  // One byte: 1, 0 when the connection is closed, -1 when nothing came within the limit.
  int Get(char& c, int limitMs) {
    if (fd_ < 0) return 0;
    pollfd p{fd_, POLLIN, 0};
    if (::poll(&p, 1, limitMs) <= 0) return -1;
    return ::recv(fd_, &c, 1, 0) == 1 ? 1 : 0;
  }
  bool ReadByte(char& c, int limitMs = kReadLimitMs) { return Get(c, limitMs) == 1; }
  // A line with its line end; false (partial line in out) on close or time-out.
  bool ReadLine(std::string& out) {
    out.clear();
    char c;
    while (ReadByte(c)) {
      out.push_back(c);
      if (c == '\n') return true;
    }
    return false;
  }
  bool ReadBytes(std::string& out, size_t n) {
    out.clear();
    char c;
    while (out.size() < n && ReadByte(c)) out.push_back(c);
    return out.size() == n;
  }
  bool Send(const std::string& bytes) {
    size_t done = 0;
    while (fd_ >= 0 && done < bytes.size()) {
      ssize_t n = ::send(fd_, bytes.data() + done, bytes.size() - done, MSG_NOSIGNAL);
      if (n <= 0) return false;
      done += static_cast<size_t>(n);
    }
    return done == bytes.size();
  }
  // Bytes the client sent that nobody read (waits briefly for them).
  std::string Pending(int limitMs) {
    std::string out;
    char c;
    while (ReadByte(c, limitMs)) out.push_back(c);
    return out;
  }

 private:
  int fd_;
};

class FakeManager {
 public:
  using Action = std::function<bool(FakeManager&, Conn&)>;
  using Handler = std::function<std::string(const std::string& line)>;

  FakeManager() {
    listen_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ::bind(listen_, reinterpret_cast<sockaddr*>(&a), sizeof a);
    ::listen(listen_, 8);
    socklen_t len = sizeof a;
    ::getsockname(listen_, reinterpret_cast<sockaddr*>(&a), &len);
    port_ = ntohs(a.sin_port);
    thread_ = std::thread([this] { Serve(); });
  }
  ~FakeManager() {
    stop_.store(true);
    ::shutdown(listen_, SHUT_RDWR);
    {
      std::lock_guard<std::mutex> g(m_);
      cv_.notify_all();
    }
    thread_.join();
    ::close(listen_);
  }
  FakeManager(const FakeManager&) = delete;
  FakeManager& operator=(const FakeManager&) = delete;

  uint16_t Port() const { return port_; }

  // ---- Script mode ----
  void Push(std::vector<Action> actions) {
    std::lock_guard<std::mutex> g(m_);
    for (auto& a : actions) queue_.push_back(std::move(a));
    cv_.notify_all();
  }
  // Waits until every pushed action has run (true) or 10 s passed.
  bool WaitIdle() {
    std::unique_lock<std::mutex> g(m_);
    return cv_.wait_for(g, std::chrono::seconds(10), [this] { return queue_.empty() && !busy_; });
  }
  std::string TakeReceived() {
    std::lock_guard<std::mutex> g(m_);
    std::string out;
    out.swap(received_);
    return out;
  }
  std::vector<std::string> TakeErrors() {
    std::lock_guard<std::mutex> g(m_);
    std::vector<std::string> out;
    out.swap(errors_);
    return out;
  }
  // Unread bytes on the current connection (run through the script thread).
  std::string Pending() {
    std::string out;
    Push({[&out](FakeManager&, Conn& c) {
      out = c.Pending(20);
      return true;
    }});
    WaitIdle();
    return out;
  }

  // ---- Log-in ----
  // The next log-ins are answered with this line instead of the 200 greeting (empty: 200).
  void LoginReply(const std::string& line) {
    std::lock_guard<std::mutex> g(m_);
    loginReply_ = line;
  }
  // Connections that log in without announcing a client (a probe) go straight to the
  // script after the greeting.
  void ExpectProbe(bool probe) {
    std::lock_guard<std::mutex> g(m_);
    probe_ = probe;
  }
  // The ClientInfo documents of the log-ins so far, and how many there were.
  std::vector<std::string> ClientInfos() {
    std::lock_guard<std::mutex> g(m_);
    return clientInfos_;
  }
  int Logins() {
    std::lock_guard<std::mutex> g(m_);
    return logins_;
  }
  // Waits until count log-ins have completed.
  bool WaitLogins(int count) {
    std::unique_lock<std::mutex> g(m_);
    return cv_.wait_for(g, std::chrono::seconds(10), [&] { return logins_ >= count; });
  }

  // ---- Responder mode ----
  void Respond(Handler handler) {
    std::lock_guard<std::mutex> g(m_);
    handler_ = std::move(handler);
    cv_.notify_all();
  }
  // Lines the responder has seen, in order.
  std::vector<std::string> Lines() {
    std::lock_guard<std::mutex> g(m_);
    return lines_;
  }
  // Waits until the responder has seen this line.
  bool WaitLine(const std::string& line) {
    std::unique_lock<std::mutex> g(m_);
    return cv_.wait_for(g, std::chrono::seconds(10), [&] {
      for (const std::string& l : lines_) {
        if (l == line) return true;
      }
      return false;
    });
  }
  void ClearLines() {
    std::lock_guard<std::mutex> g(m_);
    lines_.clear();
  }

  // ---- Actions ----
  static Action Line() {
    return [](FakeManager& f, Conn& c) {
      std::string line;
      bool ok = c.ReadLine(line);
      f.Record(line);
      if (!ok) f.Error("expected a line, got \"" + line + "\"");
      return ok;
    };
  }
  static Action Bytes(size_t n) {
    return [n](FakeManager& f, Conn& c) {
      std::string bytes;
      bool ok = c.ReadBytes(bytes, n);
      f.Record(bytes);
      if (!ok) f.Error("expected " + std::to_string(n) + " bytes, got " + std::to_string(bytes.size()));
      return ok;
    };
  }
  // Reads an upload body whose size is the first number after verb and noun of the last
  // line read.
  static Action UploadBody() {
    return [](FakeManager& f, Conn& c) {
      std::string last = f.LastLine();
      size_t a = last.find(' ');
      size_t b = a == std::string::npos ? a : last.find(' ', a + 1);
      size_t n = b == std::string::npos ? 0 : std::strtoul(last.c_str() + b + 1, nullptr, 10);
      std::string bytes;
      bool ok = c.ReadBytes(bytes, n);
      f.SetBody(bytes);
      if (!ok) f.Error("short upload body");
      return ok;
    };
  }
  // For a refused upload: keeps the size the last line announced as the body's size.
  static Action Announced() {
    return [](FakeManager& f, Conn&) {
      std::string last = f.LastLine();
      size_t a = last.find(' ');
      size_t b = a == std::string::npos ? a : last.find(' ', a + 1);
      size_t n = b == std::string::npos ? 0 : std::strtoul(last.c_str() + b + 1, nullptr, 10);
      f.SetBody(std::string(n, '?'));
      return true;
    };
  }
  static Action Send(std::string bytes) {
    return [bytes](FakeManager&, Conn& c) { return c.Send(bytes); };
  }
  // The receiving side of a file transfer: size (4 bytes, little-endian), ready byte, the
  // file, final byte. The file's bytes are kept as the body.
  static Action ReceiveFile() {
    return [](FakeManager& f, Conn& c) {
      std::string head;
      if (!c.ReadBytes(head, 4)) {
        f.Error("no file size");
        return false;
      }
      f.Record(head);
      uint32_t n = static_cast<uint8_t>(head[0]) | static_cast<uint8_t>(head[1]) << 8 |
                   static_cast<uint8_t>(head[2]) << 16 | static_cast<uint32_t>(static_cast<uint8_t>(head[3])) << 24;
      c.Send(std::string(1, '\x01'));
      std::string bytes;
      bool ok = c.ReadBytes(bytes, n);
      f.SetBody(bytes);
      c.Send(std::string(1, ok ? '\x01' : '\x00'));
      if (!ok) f.Error("short file");
      return ok;
    };
  }
  // The client must close the connection (anything it sends first is recorded).
  static Action ExpectClosed() {
    return [](FakeManager& f, Conn& c) {
      std::string rest;
      char ch;
      while (c.ReadByte(ch)) rest.push_back(ch);
      f.Record(rest);
      c.Close();
      return true;
    };
  }
  // The manager closes the connection.
  static Action Close() {
    return [](FakeManager&, Conn& c) {
      c.Close();
      return true;
    };
  }
  // Ends the current connection and serves the next one (after its log-in).
  static Action Accept() {
    return [](FakeManager& f, Conn&) {
      f.acceptNext_ = true;
      return true;
    };
  }

  std::string Body() const {
    std::lock_guard<std::mutex> g(m_);
    return body_;
  }

 private:
  void Record(const std::string& bytes) {
    std::lock_guard<std::mutex> g(m_);
    received_ += bytes;
    if (!bytes.empty() && bytes.back() == '\n') lastLine_ = bytes;
  }
  void Error(const std::string& text) {
    std::lock_guard<std::mutex> g(m_);
    errors_.push_back(text);
  }
  void SetBody(const std::string& bytes) {
    std::lock_guard<std::mutex> g(m_);
    body_ = bytes;
  }
  std::string LastLine() {
    std::lock_guard<std::mutex> g(m_);
    return lastLine_;
  }

  int AcceptOne() {
    for (;;) {
      if (stop_.load()) return -1;
      pollfd p{listen_, POLLIN, 0};
      int r = ::poll(&p, 1, 200);
      if (stop_.load()) return -1;
      if (r > 0) return ::accept4(listen_, nullptr, nullptr, SOCK_CLOEXEC);
    }
  }

  bool Login(Conn& c) {
    std::string line;
    if (!c.ReadLine(line)) return false;
    std::string reply;
    {
      std::lock_guard<std::mutex> g(m_);
      reply = loginReply_;
    }
    if (line != "new login  \r\n") {
      Error("unexpected log-in line \"" + line + "\"");
      return false;
    }
    if (!reply.empty()) {
      c.Send(reply);
      // A refused client closes; nothing more is read from it.
      std::string rest = c.Pending(kReadLimitMs);
      if (!rest.empty()) Error("the refused client sent \"" + rest + "\"");
      return false;
    }
    // A log-in counts before its last reply goes out: a client that has seen the reply
    // finds it counted.
    bool probe = false;
    {
      std::lock_guard<std::mutex> g(m_);
      probe = probe_;
      if (probe) {
        ++logins_;
        cv_.notify_all();
      }
    }
    c.Send("200 Quillstone manager 3.00\r\n");
    if (probe) return true;
    if (!c.ReadLine(line) || line.rfind("set clientinfo ", 0) != 0) {
      Error("expected the client announcement, got \"" + line + "\"");
      return false;
    }
    size_t n = std::strtoul(line.c_str() + 15, nullptr, 10);
    c.Send("250 Go ahead\r\n");
    std::string body;
    if (!c.ReadBytes(body, n)) return false;
    {
      std::lock_guard<std::mutex> g(m_);
      clientInfos_.push_back(body);
      ++logins_;
      cv_.notify_all();
    }
    c.Send("200 Done\r\n");
    return true;
  }

  void Serve() {
    while (!stop_.load()) {
      int fd = AcceptOne();
      if (fd < 0) return;
      Conn c(fd);
      acceptNext_ = false;
      if (!Login(c)) continue;
      while (!stop_.load() && !acceptNext_) {
        Handler handler;
        Action action;
        {
          std::unique_lock<std::mutex> g(m_);
          cv_.wait_for(g, std::chrono::milliseconds(50), [this] { return stop_.load() || !queue_.empty() || handler_; });
          if (stop_.load()) return;
          if (handler_) {
            handler = handler_;
          } else if (!queue_.empty()) {
            action = std::move(queue_.front());
            queue_.pop_front();
            busy_ = true;
          } else {
            continue;
          }
        }
        if (handler) {
          if (!ServeOneLine(c, handler)) break;
          continue;
        }
        bool ok = action(*this, c);
        std::lock_guard<std::mutex> g(m_);
        busy_ = false;
        if (!ok) queue_.clear();  // the rest of the script cannot apply
        cv_.notify_all();
        if (!c.Open() && !acceptNext_ && queue_.empty()) break;
      }
    }
  }

  // Reads one line and sends the handler's answer; false when the client closed or said
  // "exit".
  bool ServeOneLine(Conn& c, const Handler& handler) {
    std::string line;
    for (;;) {
      if (stop_.load()) return false;
      char ch;
      const int r = c.Get(ch, 100);
      if (r == 0) return false;
      if (r < 0) continue;
      line.push_back(ch);
      if (ch == '\n') break;
    }
    {
      std::lock_guard<std::mutex> g(m_);
      lines_.push_back(line);
      cv_.notify_all();
    }
    if (line == "exit\r\n") return false;
    c.Send(handler(line));
    return true;
  }

  int listen_ = -1;
  uint16_t port_ = 0;
  std::thread thread_;
  std::atomic<bool> stop_{false};
  mutable std::mutex m_;
  std::condition_variable cv_;
  std::deque<Action> queue_;
  bool busy_ = false;
  bool acceptNext_ = false;  // the serving thread's own
  std::string received_;
  std::string lastLine_;
  std::string body_;
  std::vector<std::string> errors_;
  std::string loginReply_;
  bool probe_ = false;
  std::vector<std::string> clientInfos_;
  int logins_ = 0;
  Handler handler_;
  std::vector<std::string> lines_;
};

}  // namespace fake
