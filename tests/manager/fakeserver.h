// Test helper: a render server stand-in on loopback with its own MAC, a UDP socket and a
// TCP listener, that speaks the manager-server link byte by byte (so the tests see the
// manager's bytes, not a round trip through the library's own peer).
#pragma once

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdint>
#include <cstring>
#include <mutex>
#include <optional>
#include <random>
#include <string>
#include <vector>

#include "foundation/core/timetext.h"
#include "transport/packet.h"

inline bool FsReadExact(int fd, void* out, size_t n, int ms) {
  auto* p = static_cast<uint8_t*>(out);
  size_t got = 0;
  while (got < n) {
    pollfd pf{fd, POLLIN, 0};
    if (::poll(&pf, 1, ms) <= 0) return false;
    const ssize_t r = ::recv(fd, p + got, n - got, 0);
    if (r <= 0) return false;
    got += static_cast<size_t>(r);
  }
  return true;
}

inline bool FsWrite(int fd, const void* data, size_t n) {
  return ::send(fd, data, n, MSG_NOSIGNAL) == static_cast<ssize_t>(n);
}

inline bool FsWriteByte(int fd, uint8_t b) { return FsWrite(fd, &b, 1); }

inline bool FsWriteSize(int fd, uint32_t n) {
  const uint8_t b[4] = {static_cast<uint8_t>(n), static_cast<uint8_t>(n >> 8), static_cast<uint8_t>(n >> 16),
                        static_cast<uint8_t>(n >> 24)};
  return FsWrite(fd, b, 4);
}

inline uint32_t FsLE32(const uint8_t* b) {
  return static_cast<uint32_t>(b[0]) | (static_cast<uint32_t>(b[1]) << 8) | (static_cast<uint32_t>(b[2]) << 16) |
         (static_cast<uint32_t>(b[3]) << 24);
}

class FakeServer {
 public:
  explicit FakeServer(uint8_t id, const char* ip = "127.0.0.1") {
    mac_.b[0] = 0x02;
    mac_.b[1] = 0xFE;
    mac_.b[7] = id;
    sockaddr_in a{};
    a.sin_family = AF_INET;
    ::inet_pton(AF_INET, ip, &a.sin_addr);
    udp_ = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    ::bind(udp_, reinterpret_cast<sockaddr*>(&a), sizeof a);
    tcp_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    const int on = 1;
    ::setsockopt(tcp_, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
    // A TCP port below 32768, so that it also fits the configuration's signed field. A stand-in
    // made again with the same id (the server's new process) is given the same port while it
    // is free. The port of an id is drawn at random in each test process: a manager of a test
    // running beside this one may still connect to the port of a stand-in of its own that has
    // gone, and with ports that followed from the process id and the stand-in's id (those of
    // processes started one after another overlap) it would often reach this one, which took
    // that manager's exchange for its own manager's.
    static std::mutex lock;
    static std::mt19937 random(std::random_device{}() ^ static_cast<unsigned>(::getpid()));
    static uint16_t portOf[256] = {};
    std::lock_guard<std::mutex> guard(lock);
    std::uniform_int_distribution<int> draw(20000, 32000);
    uint16_t port = portOf[id];
    for (int attempt = 0; attempt < 1000 && tcpPort_ == 0; ++attempt) {
      if (port == 0) port = static_cast<uint16_t>(draw(random));
      a.sin_port = htons(port);
      if (::bind(tcp_, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0) {
        tcpPort_ = port;
        if (portOf[id] == 0) portOf[id] = port;
      }
      port = 0;
    }
    ::listen(tcp_, 8);
  }
  ~FakeServer() {
    ::close(udp_);
    ::close(tcp_);
  }
  FakeServer(const FakeServer&) = delete;
  FakeServer& operator=(const FakeServer&) = delete;

  const tag_GMAC& Mac() const { return mac_; }
  uint16_t TcpPort() const { return tcpPort_; }
  int Udp() const { return udp_; }
  int Tcp() const { return tcp_; }

  void SendTo(uint16_t managerPort, const GPacket& packet) {
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    a.sin_port = htons(managerPort);
    ::sendto(udp_, packet.Packet()->bytes, kPacketLength, 0, reinterpret_cast<sockaddr*>(&a), sizeof a);
  }
  void Send(uint16_t managerPort, GPacketCode code, const void* data = nullptr, int length = 0) {
    SendTo(managerPort, GPacket(gPacketCommand(code), &mac_, data, length));
  }
  void SendDigit(uint16_t managerPort, char digit) { Send(managerPort, GPacketCode::Digit, &digit, 1); }

  // The next datagram within ms (the 256 bytes), or nothing.
  std::optional<std::vector<uint8_t>> Receive(int ms) {
    pollfd p{udp_, POLLIN, 0};
    if (::poll(&p, 1, ms) <= 0) return std::nullopt;
    std::vector<uint8_t> b(512);
    const ssize_t n = ::recv(udp_, b.data(), b.size(), 0);
    if (n < 0) return std::nullopt;
    b.resize(static_cast<size_t>(n));
    return b;
  }
  // The next datagram with that code, skipping others (pings are answered).
  std::optional<std::vector<uint8_t>> ReceiveCode(uint32_t code, int ms, uint16_t managerPort = 0) {
    for (int i = 0; i < 50; ++i) {
      auto p = Receive(ms);
      if (!p || p->size() != 256) return std::nullopt;
      const uint32_t c = FsLE32(p->data()) - kPacketCommandBase;
      if (c == code) return p;
      if (c == 0x03 && managerPort != 0) SendDigit(managerPort, '0');
    }
    return std::nullopt;
  }

  // Whether a connection waits to be accepted within ms.
  bool Pending(int ms) {
    pollfd p{tcp_, POLLIN, 0};
    return ::poll(&p, 1, ms) == 1;
  }
  // One accepted connection within ms, or -1.
  int Accept(int ms) {
    pollfd p{tcp_, POLLIN, 0};
    if (::poll(&p, 1, ms) <= 0) return -1;
    return ::accept4(tcp_, nullptr, nullptr, SOCK_CLOEXEC);
  }

 private:
  tag_GMAC mac_{};
  int udp_ = -1;
  int tcp_ = -1;
  uint16_t tcpPort_ = 0;
};
