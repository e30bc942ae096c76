// A port for a test to hand to a program or a socket of its own later. A port the system
// gives for a bind to port 0 comes from the ephemeral range, where every outgoing connection
// on this machine takes its local port too: released and bound again a moment later (by a
// program the test starts), it can be taken meanwhile by a connection of a test running beside
// it. These ports are drawn at random from below that range (above it when too little lies
// below), and are free for TCP and UDP on every address when drawn.
//
// A port drawn is also reserved against the other test processes of this machine until this
// process ends: a lock on a file named after it in a shared folder. Between the draw and the
// bind of the program a test starts (seconds under a sanitizer on a busy machine), another
// test could otherwise draw the same free port, and whichever program bound it second failed
// to start.
#pragma once

#include <fcntl.h>
#include <netinet/in.h>
#include <sys/file.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdint>
#include <deque>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <random>
#include <string>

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

// Reserves the port for this process (see above); false when another process holds it. The
// last 256 reservations are kept (a lock each): a test draws far fewer ports than that.
inline bool Reserve(uint16_t port) {
  static std::mutex lock;
  static std::deque<int> held;
  static const std::string folder = [] {
    std::error_code error;
    const std::filesystem::path path = std::filesystem::temp_directory_path(error) / "fc-test-ports";
    ::mkdir(path.c_str(), 0777);
    ::chmod(path.c_str(), 01777);  // shared by every user's tests
    return path.string();
  }();
  const int fd = ::open((folder + "/" + std::to_string(port)).c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0666);
  if (fd < 0) return true;  // no reservation to be had: the bind check alone decides
  if (::flock(fd, LOCK_EX | LOCK_NB) != 0) {
    ::close(fd);
    return false;
  }
  std::lock_guard<std::mutex> guard(lock);
  held.push_back(fd);
  if (held.size() > 256) {
    ::close(held.front());
    held.pop_front();
  }
  return true;
}

// A port outside the ephemeral range, free for TCP and UDP now and reserved for this process;
// 0 when none was found.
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
    if (Reserve(port) && Binds(port, SOCK_STREAM) && Binds(port, SOCK_DGRAM)) return port;
  }
  return 0;
}

}  // namespace testports
