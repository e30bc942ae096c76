// CoIoTcpServerDescriptor: binding and listening on a fixed port, a port range or a system port.
#include "tcp/CoIoTcpServerDescriptor.h"

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <exception>
#include <arpa/inet.h>
#include <mutex>
#include <netinet/in.h>
#include <sys/socket.h>

#include "loggerBase/CoMsg.h"

namespace Conduit {

namespace {

constexpr int kFirstDynamicPort = 0xC000;  // 49152
constexpr int kLastPort = 0xFFFF;
// A queue too short for a burst of connections drops the handshakes past it, and their
// clients retry only after a second and more.
constexpr int kBacklog = SOMAXCONN;

bool ipv4Disabled() {
  // Read at the first call and kept for the life of the process, so the variable has to be set
  // before the first listener is made. An empty value counts as set, because only its presence is
  // tested.
  static const bool off = std::getenv("ZT_TCP_DISABLE_IPV4") != nullptr;
  return off;
}

bool ipv6Disabled() {
  static const bool off = std::getenv("ZT_TCP_DISABLE_IPV6") != nullptr;
  return off;
}

std::mutex& listenAddressLock() {
  static std::mutex lock;
  return lock;
}

sockaddr_storage& listenAddressRecord() {
  static sockaddr_storage record{};  // guarded by listenAddressLock(); AF_UNSPEC: every address
  return record;
}

// The address the process named for its listeners; false when none (every address).
bool namedListenAddress(sockaddr_storage& out) {
  std::lock_guard<std::mutex> guard(listenAddressLock());
  out = listenAddressRecord();
  return out.ss_family == AF_INET || out.ss_family == AF_INET6;
}

}  // namespace

void CoIoTcpServerDescriptor::setListenAddress(const sockaddr_storage& address) {
  std::lock_guard<std::mutex> guard(listenAddressLock());
  listenAddressRecord() = address;
}

std::string CoIoTcpServerDescriptor::localHost() {
  sockaddr_storage named{};
  if (!namedListenAddress(named)) return "localhost";
  char text[INET6_ADDRSTRLEN] = {};
  const bool v6 = named.ss_family == AF_INET6;
  const void* bytes = v6 ? static_cast<const void*>(&reinterpret_cast<const sockaddr_in6*>(&named)->sin6_addr)
                         : static_cast<const void*>(&reinterpret_cast<const sockaddr_in*>(&named)->sin_addr);
  static const unsigned char kZero[16] = {};
  // An unspecified address binds every address: loopback reaches it.
  if (std::memcmp(bytes, kZero, v6 ? 16 : 4) == 0) return "localhost";
  if (::inet_ntop(named.ss_family, bytes, text, sizeof text) == nullptr) return "localhost";
  return text;
}

CoIoTcpServerDescriptor::CoIoTcpServerDescriptor(int port, int sendBufSize, int rcvBufSize) : port_(port) {
  initPort(port, sendBufSize, rcvBufSize, -1, -1);
}

CoIoTcpServerDescriptor::CoIoTcpServerDescriptor(int firstPort, int lastPort, int sendBufSize, int rcvBufSize)
    : port_(-1) {
  // A first port of 0 is passed on as port 0, the request that fails; otherwise -1 tells initPort
  // to go by the range.
  initPort(firstPort == 0 ? 0 : -1, sendBufSize, rcvBufSize, firstPort, lastPort);
}

CoIoTcpServerDescriptor::~CoIoTcpServerDescriptor() = default;

// Settles the address family, then leaves the socket work to the longer overload. Only the last
// call allows a second family: with a named address or a disabled protocol just one family may be
// used, and a fallback would break that restriction.
bool CoIoTcpServerDescriptor::initPort(int port, int sendBufSize, int rcvBufSize, int firstPort, int lastPort) {
  const bool no4 = ipv4Disabled();
  const bool no6 = ipv6Disabled();
  if (no4 && no6) {
    setLastError("No protocol available");
    return false;
  }
  sockaddr_storage named{};
  if (namedListenAddress(named)) {
    const bool v6 = named.ss_family == AF_INET6;
    if (v6 ? no6 : no4) {
      setLastError("No protocol available");
      return false;
    }
    return initPort(port, sendBufSize, rcvBufSize, firstPort, lastPort, v6, false);
  }
  if (no4) {
    return initPort(port, sendBufSize, rcvBufSize, firstPort, lastPort, true, false);
  }
  if (no6) {
    return initPort(port, sendBufSize, rcvBufSize, firstPort, lastPort, false, false);
  }
  return initPort(port, sendBufSize, rcvBufSize, firstPort, lastPort, false, true);
}

bool CoIoTcpServerDescriptor::initPort(int port, int sendBufSize, int rcvBufSize, int firstPort, int lastPort,
                                       bool ipv6, bool fallback) {
  if (port == 0) {
    port_ = -1;
    return false;
  }
  // Must be worked out before the -1 defaults are filled in below, since afterwards a request for
  // any port looks the same as a scan from 49152 to 65535.
  const bool anyPort = port == -1 && firstPort == -1 && lastPort == -1;
  if (firstPort == -1) {
    firstPort = kFirstDynamicPort;
  }
  if (lastPort == -1) {
    lastPort = kLastPort;
  }
  // A negative port with an open range means a scan: -8080 starts at 8080 and may go up to 65535,
  // and the range (5000, 5002) arrives as port -1 and starts at 5000. (6000, 6000) has equal ends,
  // so it counts as a fixed port.
  const bool scanning = port < 0 && firstPort != lastPort;
  int current = port < -1 ? -port : port == -1 ? firstPort : port;

  try {
    init();
  } catch (const std::exception&) {
    return false;
  }

  const int family = ipv6 ? AF_INET6 : AF_INET;
  const int fd = ::socket(family, SOCK_STREAM | SOCK_CLOEXEC, IPPROTO_TCP);
  if (fd < 0) {
    // errno is saved first because posting the message may change it; the other failure paths
    // below do the same.
    const int err = errno;
    CoMsgBuilder<0>(__FILE__, __LINE__, CoMsg::postDebug)("Could not create IPv%c socket on port '%d'",
                                                          ipv6 ? '6' : '4', current);
    if (fallback) {
      setLastError("");
      return initPort(current, sendBufSize, rcvBufSize, firstPort, lastPort, !ipv6, false);
    }
    setLastErrorFromErrno(err);
    return false;
  }
  // From here the object holds the socket, so the failure paths below end with close(); those
  // above had nothing to release.
  setId(fd);
  // A scan leaves the option off because its test for a free port is bind itself. On Linux two
  // sockets that both set SO_REUSEADDR can be bound to one port as long as neither listens, and
  // the clash would show only at listen(), after the scan has ended.
  if (!scanning) {
    setReuseAddressSocketOption(true);
  }
  setNoDelaySocketOption(true);
  if (!setNonBlocking(true)) {
    CoMsgBuilder<0>(__FILE__, __LINE__, CoMsg::postDebug)("Couldn't set socket as nonblocking: %s",
                                                          lastError().c_str());
    close();
    return false;
  }
  // Sizes of 0 or less keep the system's defaults. The sizes are set before listen() because
  // accepted sockets inherit them and TCP settles its window scale during the handshake.
  if (sendBufSize > 0) {
    setSendBufferSizeSocketOption(sendBufSize);
  }
  if (rcvBufSize > 0) {
    setReceiveBufferSizeSocketOption(rcvBufSize);
  }

  sockaddr_storage named{};
  const bool bindNamed = namedListenAddress(named) && named.ss_family == (ipv6 ? AF_INET6 : AF_INET);
  for (;;) {
    sockaddr_storage storage{};
    socklen_t length;
    const uint16_t wire = htons(static_cast<uint16_t>(anyPort ? 0 : current));
    if (ipv6) {
      auto* a6 = reinterpret_cast<sockaddr_in6*>(&storage);
      // The whole record is copied to keep the scope id, which a link-local address needs; the
      // family and port are then overwritten.
      if (bindNamed) *a6 = *reinterpret_cast<const sockaddr_in6*>(&named);
      a6->sin6_family = AF_INET6;
      if (!bindNamed) a6->sin6_addr = in6addr_any;
      a6->sin6_port = wire;
      length = sizeof(sockaddr_in6);
    } else {
      auto* a4 = reinterpret_cast<sockaddr_in*>(&storage);
      a4->sin_family = AF_INET;
      a4->sin_addr.s_addr =
          bindNamed ? reinterpret_cast<const sockaddr_in*>(&named)->sin_addr.s_addr : htonl(INADDR_ANY);
      a4->sin_port = wire;
      length = sizeof(sockaddr_in);
    }
    if (::bind(fd, reinterpret_cast<sockaddr*>(&storage), length) == 0) {
      break;
    }
    const int err = errno;
    // A failed bind leaves the socket unbound, so the same one is tried on the next port with its
    // options intact. For 5000 to 5002 with the first two busy, the third pass binds 5002; if that
    // is busy too, current is no longer below lastPort and EADDRINUSE becomes the last error.
    if (scanning && !anyPort && err == EADDRINUSE && current < lastPort) {
      ++current;
      continue;
    }
    if (fallback && err == EADDRNOTAVAIL) {
      close();
      setLastError("");
      return initPort(current, sendBufSize, rcvBufSize, firstPort, lastPort, !ipv6, false);
    }
    setLastErrorFromErrno(err);
    CoMsgBuilder<0>(__FILE__, __LINE__, CoMsg::postDebug)("Could not bind to port '%d' [fd:%d]", current, fd);
    close();
    return false;
  }

  // The socket was bound to port 0, so the number the system gave has to be read back before port_
  // can be set.
  if (anyPort) {
    sockaddr_storage bound{};
    socklen_t length = sizeof bound;
    if (::getsockname(fd, reinterpret_cast<sockaddr*>(&bound), &length) != 0) {
      const int err = errno;
      CoMsgBuilder<0>(__FILE__, __LINE__, CoMsg::postDebug)("Could not retrieve bound socket name");
      setLastErrorFromErrno(err);
      close();
      return false;
    }
    current = ntohs(ipv6 ? reinterpret_cast<sockaddr_in6*>(&bound)->sin6_port
                         : reinterpret_cast<sockaddr_in*>(&bound)->sin_port);
  }
  port_ = current;

  if (::listen(fd, kBacklog) != 0) {
    const int err = errno;
    CoMsgBuilder<0>(__FILE__, __LINE__, CoMsg::postDebug)("Could not listen on port '%d' [fd:%d]", current, fd);
    setLastErrorFromErrno(err);
    close();
    return false;
  }
  const bool v4Allowed = !ipv4Disabled();
  CoMsgBuilder<0>(__FILE__, __LINE__, CoMsg::postDebug)("Listening for%s%s%straffic on %d [fd:%d]",
                                                        v4Allowed ? " IPv4" : " ", (v4Allowed && ipv6) ? "/" : "",
                                                        ipv6 ? "IPv6 " : " ", current, fd);
  return true;
}

}  // namespace Conduit
