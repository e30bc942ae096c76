// Puts the calling process into a private network namespace of its own, with the loopback
// interface up and multicast-capable and a route for 224.0.0.0/4 on it, so that multicast
// tests never reach the machine's real network. Call it before any thread starts: only the
// calling thread moves, and threads made afterwards follow it.
// Returns false with a reason where the system does not allow it (not root, no namespaces).
// ENTER_PRIVATE_NETWORK() does that in a test body or SetUp, and skips the test where it fails.
#pragma once

#include <arpa/inet.h>
#include <net/if.h>
#include <net/route.h>
#include <netinet/in.h>
#include <sched.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cerrno>
#include <cstring>
#include <string>

namespace conduit_test {

inline bool setLoopbackAddress(const char* label, const char* address, std::string& why) {
  int fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  if (fd < 0) {
    why = std::strerror(errno);
    return false;
  }
  ifreq req{};
  std::strncpy(req.ifr_name, label, IFNAMSIZ - 1);
  auto* a = reinterpret_cast<sockaddr_in*>(&req.ifr_addr);
  a->sin_family = AF_INET;
  ::inet_pton(AF_INET, address, &a->sin_addr);
  bool ok = ::ioctl(fd, SIOCSIFADDR, &req) == 0;
  if (!ok) why = std::string("SIOCSIFADDR: ") + std::strerror(errno);
  ::close(fd);
  return ok;
}

// Adds (SIOCADDRT) or takes away (SIOCDELRT) the route for 224.0.0.0/4 on loopback, through the
// socket fd; false when the system refuses.
inline bool changeMulticastRoute(int fd, unsigned long request) {
  rtentry route{};
  auto* dst = reinterpret_cast<sockaddr_in*>(&route.rt_dst);
  dst->sin_family = AF_INET;
  ::inet_pton(AF_INET, "224.0.0.0", &dst->sin_addr);
  auto* mask = reinterpret_cast<sockaddr_in*>(&route.rt_genmask);
  mask->sin_family = AF_INET;
  ::inet_pton(AF_INET, "240.0.0.0", &mask->sin_addr);
  route.rt_flags = RTF_UP;
  char dev[] = "lo";
  route.rt_dev = dev;
  return ::ioctl(fd, request, &route) == 0;
}

inline bool enterPrivateNetwork(std::string& why) {
  static bool entered = false;
  if (entered) return true;
  if (::unshare(CLONE_NEWNET) != 0) {
    why = std::string("cannot make a private network namespace: ") + std::strerror(errno);
    return false;
  }
  int fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  if (fd < 0) {
    why = std::strerror(errno);
    return false;
  }
  ifreq req{};
  std::strncpy(req.ifr_name, "lo", IFNAMSIZ - 1);
  bool ok = ::ioctl(fd, SIOCGIFFLAGS, &req) == 0;
  req.ifr_flags |= IFF_UP | IFF_MULTICAST;
  ok = ok && ::ioctl(fd, SIOCSIFFLAGS, &req) == 0;
  if (ok) ok = changeMulticastRoute(fd, SIOCADDRT);
  if (!ok) why = std::string("cannot set up loopback: ") + std::strerror(errno);
  ::close(fd);
  entered = ok;
  return ok;
}

}  // namespace conduit_test

#define ENTER_PRIVATE_NETWORK()                                       \
  do {                                                                \
    std::string why;                                                  \
    if (!conduit_test::enterPrivateNetwork(why)) GTEST_SKIP() << why; \
  } while (0)
