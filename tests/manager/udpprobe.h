// Test helpers: a UDP receiver on 127.0.0.1 with a time-limited read, and the bytes of a
// packet.
#pragma once

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdint>
#include <cstring>
#include <optional>
#include <vector>

// Binds a UDP socket to a free loopback port, so a test can pass Port() to the code it exercises
// and wait a bounded time for each datagram. The object owns the descriptor and cannot be copied,
// and SendTo uses the same socket, so a peer sees Port() as the sender. Two free functions read
// and add up bytes of a received packet.
class UdpReceiver {
 public:
  UdpReceiver() {
    fd_ = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ::bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a);
    // The port was left zero, so bind chose one; getsockname brings it back.
    socklen_t len = sizeof a;
    ::getsockname(fd_, reinterpret_cast<sockaddr*>(&a), &len);
    port_ = ntohs(a.sin_port);
  }
  ~UdpReceiver() { ::close(fd_); }
  UdpReceiver(const UdpReceiver&) = delete;
  UdpReceiver& operator=(const UdpReceiver&) = delete;

  uint16_t Port() const { return port_; }
  int Fd() const { return fd_; }

  // One datagram, or nothing within ms.
  std::optional<std::vector<uint8_t>> Receive(int ms) {
    pollfd p{fd_, POLLIN, 0};
    if (::poll(&p, 1, ms) <= 0) return std::nullopt;
    // A longer datagram is cut to this size; an empty one gives an empty vector, not nullopt.
    std::vector<uint8_t> buffer(2048);
    const ssize_t n = ::recv(fd_, buffer.data(), buffer.size(), 0);
    if (n < 0) return std::nullopt;
    buffer.resize(static_cast<size_t>(n));
    return buffer;
  }

  // Sends bytes to 127.0.0.1:port.
  bool SendTo(uint16_t port, const void* data, size_t n) {
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    a.sin_port = htons(port);
    return ::sendto(fd_, data, n, 0, reinterpret_cast<sockaddr*>(&a), sizeof a) == static_cast<ssize_t>(n);
  }

 private:
  int fd_ = -1;
  uint16_t port_ = 0;
};

// Needs at + 3 < b.size(); the bytes 2A 00 00 00 give 42.
inline uint32_t ReadLE32(const std::vector<uint8_t>& b, size_t at) {
  return static_cast<uint32_t>(b[at]) | (static_cast<uint32_t>(b[at + 1]) << 8) |
         (static_cast<uint32_t>(b[at + 2]) << 16) | (static_cast<uint32_t>(b[at + 3]) << 24);
}

// The sum of the 256 bytes taken with the checksum field zero.
inline uint32_t PacketChecksum(const std::vector<uint8_t>& b) {
  uint32_t sum = 0;
  for (size_t i = 0; i < b.size(); ++i) {
    if (i >= 4 && i < 8) continue;
    sum += b[i];
  }
  return sum;
}
