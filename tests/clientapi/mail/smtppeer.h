// A scripted SMTP peer on a loopback port: a thread that accepts one connection, greets,
// answers each command line with a reply (the usual success codes unless a reply is
// scripted for a command beginning with a given text) and records every byte it received.
// It shows exactly what a mail client sends and how it reacts to refusals and silence.
#pragma once

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cstdint>
#include <string>
#include <thread>
#include <utility>
#include <vector>

// What the peer says: its greeting, scripted replies and whether it answers at all.
struct SmtpPeerOptions {
  std::string greeting = "220 peer.test ready";
  // (command prefix, reply line): the first entry whose prefix begins the command line
  // gives the reply; "." stands for the end of the data.
  std::vector<std::pair<std::string, std::string>> replies;
  bool silent = false;  // never answers anything
};

class ScriptedSmtpPeer {
 public:
  using Options = SmtpPeerOptions;

  ScriptedSmtpPeer() : ScriptedSmtpPeer(Options()) {}
  explicit ScriptedSmtpPeer(Options options) : options_(std::move(options)) {
    listen_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ::bind(listen_, reinterpret_cast<sockaddr*>(&a), sizeof a);
    ::listen(listen_, 4);
    socklen_t len = sizeof a;
    ::getsockname(listen_, reinterpret_cast<sockaddr*>(&a), &len);
    port_ = ntohs(a.sin_port);
    if (::pipe2(stop_, O_CLOEXEC) != 0) stop_[0] = stop_[1] = -1;
    thread_ = std::thread([this] { Serve(); });
  }

  ~ScriptedSmtpPeer() {
    Stop();
    ::close(listen_);
    ::close(stop_[0]);
    ::close(stop_[1]);
  }

  ScriptedSmtpPeer(const ScriptedSmtpPeer&) = delete;
  ScriptedSmtpPeer& operator=(const ScriptedSmtpPeer&) = delete;

  uint16_t Port() const { return port_; }

  // Ends the peer (after the client closed, or at once when nobody connected) and returns
  // every byte received.
  std::string Transcript() {
    Stop();
    return received_;
  }
  int Connections() {
    Stop();
    return connections_;
  }

 private:
  void Stop() {
    if (!thread_.joinable()) return;
    const char b = 1;
    if (::write(stop_[1], &b, 1) < 0) {
    }
    thread_.join();
  }

  // Waits for the fd or the stop pipe; true when the fd is ready.
  bool WaitFor(int fd) {
    pollfd p[2] = {{fd, POLLIN, 0}, {stop_[0], POLLIN, 0}};
    while (::poll(p, 2, -1) < 0) {
    }
    return (p[0].revents & (POLLIN | POLLHUP | POLLERR)) != 0;
  }

  void Serve() {
    if (!WaitFor(listen_)) return;
    const int fd = ::accept4(listen_, nullptr, nullptr, SOCK_CLOEXEC);
    if (fd < 0) return;
    ++connections_;
    if (!options_.silent) Say(fd, options_.greeting);
    std::string pending;
    bool inData = false;
    for (;;) {
      size_t eol;
      while ((eol = pending.find("\r\n")) != std::string::npos) {
        const std::string line = pending.substr(0, eol);
        pending.erase(0, eol + 2);
        if (options_.silent) continue;
        if (inData) {
          if (line == ".") {
            inData = false;
            Say(fd, Reply(".", "250 queued"));
          }
          continue;
        }
        std::string reply;
        if (line.rfind("HELO", 0) == 0) {
          reply = Reply(line, "250 peer.test");
        } else if (line.rfind("data", 0) == 0) {
          reply = Reply(line, "354 go ahead");
          inData = reply.rfind("354", 0) == 0;
        } else if (line.rfind("quit", 0) == 0) {
          Say(fd, Reply(line, "221 bye"));
          ::close(fd);
          return;
        } else {
          reply = Reply(line, "250 ok");
        }
        Say(fd, reply);
      }
      // The client's wait for a reply is what ends a silent exchange; the stop pipe ends
      // a peer whose client is gone.
      if (!WaitFor(fd)) break;
      char buffer[512];
      const ssize_t n = ::recv(fd, buffer, sizeof buffer, 0);
      if (n <= 0) break;
      received_.append(buffer, static_cast<size_t>(n));
      pending.append(buffer, static_cast<size_t>(n));
    }
    ::close(fd);
  }

  std::string Reply(const std::string& line, const std::string& usual) const {
    for (const auto& r : options_.replies) {
      if (line.rfind(r.first, 0) == 0) return r.second;
    }
    return usual;
  }

  static void Say(int fd, const std::string& line) {
    const std::string text = line + "\r\n";
    if (::send(fd, text.data(), text.size(), MSG_NOSIGNAL) < 0) {
    }
  }

  Options options_;
  int listen_ = -1;
  int stop_[2] = {-1, -1};
  uint16_t port_ = 0;
  int connections_ = 0;
  std::string received_;
  std::thread thread_;
};
