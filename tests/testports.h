// A port for a test to hand to a program or a socket of its own later. A port the system
// gives for a bind to port 0 comes from the ephemeral range, where every outgoing connection
// on this machine takes its local port too: released and bound again a moment later (by a
// program the test starts), it can be taken meanwhile by a connection of a test running beside
// it. These ports are drawn at random from below that range (above it when too little lies
// below), and are free for TCP and UDP on every address when drawn.
#pragma once

#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdint>
#include <fstream>
#include <mutex>
#include <random>

namespace testports {

// Whether a socket of the type binds the port on every address just now.
inline bool Binds(uint16_t port, int type) {
  const int fd = ::socket(AF_INET, type | SOCK_CLOEXEC, 0);
  if (fd < 0) return false;
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(port);
  const bool ok = ::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
  ::close(fd);
  return ok;
}

// A port outside the ephemeral range, free for TCP and UDP now; 0 when none was found.
inline uint16_t FreePort() {
  int low = 32768;
  int high = 60999;
  std::ifstream("/proc/sys/net/ipv4/ip_local_port_range") >> low >> high;
  const bool below = low > 12000;
  std::uniform_int_distribution<int> draw(below ? 10000 : high + 1, below ? low - 1 : 65535);
  static std::mutex lock;
  static std::mt19937 random(std::random_device{}() ^ static_cast<unsigned>(::getpid()));
  for (int attempt = 0; attempt < 1000; ++attempt) {
    uint16_t port;
    {
      std::lock_guard<std::mutex> guard(lock);
      port = static_cast<uint16_t>(draw(random));
    }
    if (Binds(port, SOCK_STREAM) && Binds(port, SOCK_DGRAM)) return port;
  }
  return 0;
}

}  // namespace testports
