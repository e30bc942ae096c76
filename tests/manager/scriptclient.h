// Test helper: a client's end of a connection to the manager's text protocol over a real
// TCP connection on loopback, made from a chosen loopback address where a test plays
// several client machines: lines, raw bytes, replies, data replies, log-in and
// registration.
#pragma once

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cstdint>
#include <cwchar>
#include <optional>
#include <string>

#include "datamodel/records/inforecords.h"
#include "foundation/core/textcodec.h"

// How long a client waits for what the manager sends before it takes it as never coming:
// far past the slowest honest reply (a large document read under ThreadSanitizer on two
// loaded cores takes seconds), so only a manager that does not answer runs into it. A test
// that checks for silence says how long with Silent.
inline constexpr int kScriptClientWaitMs = 120000;

class ScriptClient {
 public:
  // Connects to the port on 127.0.0.1, from the loopback address from (127.0.0.x) where
  // one is given.
  explicit ScriptClient(uint16_t port, const char* from = nullptr) {
    fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (from != nullptr) {
      sockaddr_in local{};
      local.sin_family = AF_INET;
      ::inet_pton(AF_INET, from, &local.sin_addr);
      ::bind(fd_, reinterpret_cast<sockaddr*>(&local), sizeof local);
    }
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    a.sin_port = htons(port);
    connected_ = ::connect(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
  }
  ~ScriptClient() { ::close(fd_); }
  ScriptClient(const ScriptClient&) = delete;
  ScriptClient& operator=(const ScriptClient&) = delete;

  bool Connected() const { return connected_; }

  void Send(const std::string& bytes) {
    size_t done = 0;
    while (done < bytes.size()) {
      const ssize_t n = ::send(fd_, bytes.data() + done, bytes.size() - done, MSG_NOSIGNAL);
      if (n <= 0) return;
      done += static_cast<size_t>(n);
    }
  }
  // Sends "line\r\n".
  void Line(const std::string& line) { Send(line + "\r\n"); }

  // Exactly n bytes, or what arrived before the connection ended or ms passed.
  std::string Bytes(size_t n, int ms = kScriptClientWaitMs) {
    while (buffer_.size() < n && Fill(ms)) {
    }
    const size_t k = std::min(n, buffer_.size());
    std::string out = buffer_.substr(0, k);
    buffer_.erase(0, k);
    return out;
  }
  // One line up to CR LF (without it); nothing when none arrives.
  std::optional<std::string> ReadLine(int ms = kScriptClientWaitMs) {
    for (;;) {
      const size_t at = buffer_.find("\r\n");
      if (at != std::string::npos) {
        std::string line = buffer_.substr(0, at);
        buffer_.erase(0, at + 2);
        return line;
      }
      if (!Fill(ms)) return std::nullopt;
    }
  }
  // Sends a command and returns its reply line.
  std::string Command(const std::string& line) {
    Line(line);
    return ReadLine().value_or("<no reply>");
  }
  // Whether the manager closed (or reset) the connection after what it sent was read;
  // waits at most ms for it.
  bool Closed(int ms = kScriptClientWaitMs) {
    if (!buffer_.empty()) return false;
    pollfd p{fd_, POLLIN, 0};
    if (::poll(&p, 1, ms) <= 0) return false;
    char c;
    return ::recv(fd_, &c, 1, MSG_PEEK) <= 0;
  }
  // Whether the manager has shut the connection, whatever it sent before (does not wait).
  bool Shut() {
    pollfd p{fd_, POLLRDHUP, 0};
    return ::poll(&p, 1, 0) > 0 && (p.revents & (POLLRDHUP | POLLHUP | POLLERR)) != 0;
  }
  // Whether nothing arrives within ms.
  bool Silent(int ms) { return buffer_.empty() && !Fill(ms); }
  // Logs in as program clients do.
  void Login() { EXPECT_EQ(Command("new login"), "200 Render queue manager, protocol 3.00"); }
  // Sends an upload: the command, the go-ahead, the body; returns the final reply line.
  std::string Upload(const std::string& command, const std::string& body) {
    const std::string goAhead = Command(command);
    if (goAhead.rfind("250 ", 0) != 0) return goAhead;
    Send(body);
    return ReadLine().value_or("<no reply>");
  }
  // A data reply "251 n" and its n bytes; nothing when the reply is another.
  std::optional<std::string> Data(const std::string& command, std::string* replyLine = nullptr) {
    const std::string reply = Command(command);
    if (replyLine != nullptr) *replyLine = reply;
    if (reply.rfind("251 ", 0) != 0 && reply.rfind("252 ", 0) != 0) return std::nullopt;
    return Bytes(std::stoul(reply.substr(4)));
  }
  // Names a UDP port for the manager's notifications: a registered client.
  void Register(uint16_t udpPort, uint32_t version = 300, int32_t controler = 0) {
    tag_QstClientInfo info{};
    info.Version = version;
    info.UdpPort = udpPort;
    info.Controler = controler;
    std::wcscpy(info.SysInfo.ComputerName, L"client");
    nrCClientInfo record(&info);
    ASSERT_TRUE(record.Save());
    CSimpleStream stream;
    stream.Init(4096);
    record.WriteBuffer(stream);
    const std::string body = fc::WideToUtf8(std::wstring(stream.Buffer(), stream.Length()));
    EXPECT_EQ(Upload("set clientinfo " + std::to_string(body.size()), body), "200 OK");
  }
  int Fd() const { return fd_; }

 private:
  bool Fill(int ms) {
    pollfd p{fd_, POLLIN, 0};
    if (::poll(&p, 1, ms) <= 0) return false;
    char piece[4096];
    const ssize_t n = ::recv(fd_, piece, sizeof piece, 0);
    if (n <= 0) return false;
    buffer_.append(piece, static_cast<size_t>(n));
    return true;
  }

  int fd_ = -1;
  bool connected_ = false;
  std::string buffer_;
};
