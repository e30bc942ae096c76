// CoIoTcpDescriptor: connecting, reading and writing a TCP connection, and the socket layer's
// name resolution and local address cache.
#include "tcp/CoIoTcpDescriptor.h"

#include <arpa/inet.h>
#include <atomic>
#include <cerrno>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <ifaddrs.h>
#include <mutex>
#include <net/if.h>
#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include "loggerBase/CoMsg.h"
#include "osal/CoCheck.h"
#include "osal/CoException.h"
#include "osal/CoTime.h"

namespace Conduit {

namespace {

// ZT_TCP_DEBUG: any value turns on the resolution and connection traces; read once.
bool tcpDebug() {
  static const bool on = std::getenv("ZT_TCP_DEBUG") != nullptr;
  return on;
}

std::atomic<bool> gStarted{false};

// The local address cache: the text and the monotonic second at which it was taken.
std::mutex gLocalIpMutex;
std::string gLocalIp;
bool gLocalIpValid = false;
uint64_t gLocalIpTakenAt = 0;
constexpr uint64_t kLocalIpLifetimeSeconds = 60;

bool isLoopbackV4Text(const char* text) { return std::strncmp(text, "127.", 4) == 0; }

// The first up, non-loopback IPv4 interface address, or "" when there is none.
std::string firstInterfaceAddress() {
  ifaddrs* list = nullptr;
  if (::getifaddrs(&list) != 0) {
    return std::string();
  }
  std::string found;
  for (ifaddrs* it = list; it != nullptr; it = it->ifa_next) {
    if (it->ifa_addr == nullptr || it->ifa_addr->sa_family != AF_INET) {
      continue;
    }
    if ((it->ifa_flags & IFF_UP) == 0 || (it->ifa_flags & IFF_LOOPBACK) != 0) {
      continue;
    }
    char text[INET_ADDRSTRLEN];
    const auto* in = reinterpret_cast<const sockaddr_in*>(it->ifa_addr);
    if (::inet_ntop(AF_INET, &in->sin_addr, text, sizeof text) != nullptr && !isLoopbackV4Text(text)) {
      found = text;
      break;
    }
  }
  ::freeifaddrs(list);
  return found;
}

struct AddrInfoList {
  addrinfo* head = nullptr;
  ~AddrInfoList() {
    if (head != nullptr) {
      ::freeaddrinfo(head);
    }
  }
};

}  // namespace

CoIoTcpDescriptor::CoIoTcpDescriptor() = default;

CoIoTcpDescriptor::CoIoTcpDescriptor(int fd) : CoIoDescriptor(fd) {}

CoIoTcpDescriptor::CoIoTcpDescriptor(const char* remoteHost, int port, int sendBufSize, int rcvBufSize,
                                     int connectionTimeout) {
  CO_CHECK(remoteHost);
  CO_CHECK(port >= 0);
  CO_CHECK(sendBufSize >= 0);
  CO_CHECK(rcvBufSize >= 0);
  CO_CHECK(connectionTimeout >= 0);
  init();
  const std::string portText = std::to_string(port);
  if (tcpDebug()) {
    CoMsgBuilder<0>(__FILE__, __LINE__, CoMsg::postDebug)("Calling getaddrinfo( %s, %s ).", remoteHost,
                                                          portText.c_str());
  }
  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = SOCK_STREAM;
  AddrInfoList list;
  if (::getaddrinfo(remoteHost, portText.c_str(), &hints, &list.head) != 0) {
    setLastError(IO_HOST_NOT_FOUND);
    return;
  }
  for (const addrinfo* a = list.head; a != nullptr; a = a->ai_next) {
    if (tryConnect(a, remoteHost, port, sendBufSize, rcvBufSize, connectionTimeout)) {
      return;
    }
  }
}

bool CoIoTcpDescriptor::tryConnect(const addrinfo* a, const char* remoteHost, int port, int sendBufSize,
                                   int rcvBufSize, int connectionTimeout) {
  setLastError("");
  if (tcpDebug()) {
    CoMsgBuilder<0>(__FILE__, __LINE__, CoMsg::postDebug)("Trying family %d with addr (len %d):", a->ai_family,
                                                          static_cast<int>(a->ai_addrlen));
    std::string bytes;
    const auto* raw = reinterpret_cast<const unsigned char*>(a->ai_addr);
    for (socklen_t i = 0; i < a->ai_addrlen; ++i) {
      char hex[4];
      std::snprintf(hex, sizeof hex, "%02x ", raw[i]);
      bytes += hex;
    }
    CoMsgBuilder<0>(__FILE__, __LINE__, CoMsg::postDebug)("%s", bytes.c_str());
  }
  const int fd = ::socket(a->ai_family, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) {
    setLastErrorFromErrno(errno);
    return false;
  }
  setId(fd);
  setNoDelaySocketOption(true);
  if (sendBufSize > 0) {
    setSendBufferSizeSocketOption(sendBufSize);
  }
  if (rcvBufSize > 0) {
    setReceiveBufferSizeSocketOption(rcvBufSize);
  }
  if (!setNonBlocking(true)) {
    CoMsgBuilder<0>(__FILE__, __LINE__, CoMsg::postDebug)("Couldn't set socket as nonblocking: %s",
                                                          lastError().c_str());
    close();
    return false;
  }
  bool connected = false;
  if (::connect(fd, a->ai_addr, a->ai_addrlen) == 0) {
    connected = true;
  } else if (errno != EINPROGRESS && errno != EWOULDBLOCK && errno != EINTR) {
    setLastErrorFromErrno(errno);
  } else {
    const int events = waitFor(POLLOUT, connectionTimeout * 1000, false);
    if (events == 0) {
      setLastError(IO_TIMED_OUT);
    } else if (events < 0) {
      setLastErrorFromErrno(errno);
    } else {
      int err = 0;
      socklen_t len = sizeof err;
      if (::getsockopt(fd, SOL_SOCKET, SO_ERROR, &err, &len) != 0) {
        err = errno;
      }
      if (err == 0) {
        connected = true;
      } else if (err == ECONNREFUSED) {
        setLastError(IO_CONNECTION_REFUSED);
      } else {
        setLastErrorFromErrno(err);
      }
    }
  }
  if (!connected) {
    close();
    return false;
  }
  // An option that could not be set is in the debug log; the connection itself is good.
  setLastError("");
  CoMsgBuilder<0>(__FILE__, __LINE__, CoMsg::postDebug)("Connected to %s:%d [fd:%d]", remoteHost, port, fd);
  return true;
}

CoIoTcpDescriptor::~CoIoTcpDescriptor() = default;

int CoIoTcpDescriptor::nonBlockingRead(void* buf, unsigned len) {
  if (len == 0) {
    return 0;
  }
  CO_CHECK(isValid());
  for (;;) {
    const ssize_t n = ::recv(id(), buf, len, MSG_DONTWAIT);
    if (n > 0) {
      return static_cast<int>(n);
    }
    if (n == 0) {
      setLastError(IO_CONNECTION_RESET);
      return 0;
    }
    if (errno == EINTR) {
      continue;
    }
    if (errno == EAGAIN || errno == EWOULDBLOCK) {
      // Called before the socket was ready: wait for it rather than spin.
      const int events = waitFor(POLLIN, IO_WAIT_RESOLUTION * 1000, true);
      if (events < 0) {
        setLastErrorFromErrno(errno);
        return 0;
      }
      if (events == 0 && ioStopped()) {
        setLastError(IO_CONNECTION_ABORTED);
        return 0;
      }
      continue;
    }
    setLastErrorFromErrno(errno);
    return 0;
  }
}

int CoIoTcpDescriptor::nonBlockingWrite(const void* data, unsigned len) {
  CO_CHECK(isValid());
  if (len == 0) {
    return 0;
  }
  for (;;) {
    const ssize_t n = ::send(id(), data, len, MSG_NOSIGNAL | MSG_DONTWAIT);
    if (n >= 0) {
      return static_cast<int>(n);
    }
    if (errno == EINTR) {
      continue;
    }
    if (errno == EAGAIN || errno == EWOULDBLOCK) {
      const int events = waitFor(POLLOUT, IO_WAIT_RESOLUTION * 1000, true);
      if (events < 0) {
        setLastErrorFromErrno(errno);
        return -1;
      }
      if (events == 0 && ioStopped()) {
        setLastError(IO_CONNECTION_ABORTED);
        return -1;
      }
      continue;
    }
    setLastErrorFromErrno(errno);
    return -1;
  }
}

int CoIoTcpDescriptor::writeSome(const void* data, unsigned len) {
  if (!isValid()) {
    setLastError(IO_NOT_CONNECTED);
    return -1;
  }
  if (len == 0) {
    return 0;
  }
  for (;;) {
    const ssize_t n = ::send(id(), data, len, MSG_NOSIGNAL | MSG_DONTWAIT);
    if (n >= 0) {
      return static_cast<int>(n);
    }
    if (errno == EINTR) {
      continue;
    }
    if (errno == EAGAIN || errno == EWOULDBLOCK) {
      return 0;
    }
    setLastErrorFromErrno(errno);
    return -1;
  }
}

void CoIoTcpDescriptor::getSocketIP(std::string& ip) const {
  sockaddr_storage addr{};
  socklen_t len = sizeof addr;
  if (::getsockname(id(), reinterpret_cast<sockaddr*>(&addr), &len) != 0) {
    CoMsgBuilder<0>(__FILE__, __LINE__, CoMsg::postError)("%s", getLastSocketErrorStr().c_str());
    return;
  }
  getSocketIP(reinterpret_cast<const sockaddr*>(&addr), static_cast<int>(len), ip);
}

void CoIoTcpDescriptor::getPeerIP(std::string& ip) const {
  sockaddr_storage addr{};
  socklen_t len = sizeof addr;
  if (::getpeername(id(), reinterpret_cast<sockaddr*>(&addr), &len) != 0) {
    CoMsgBuilder<0>(__FILE__, __LINE__, CoMsg::postError)("%s", getLastSocketErrorStr().c_str());
    return;
  }
  getSocketIP(reinterpret_cast<const sockaddr*>(&addr), static_cast<int>(len), ip);
}

void CoIoTcpDescriptor::getSocketIP(const sockaddr* addr, int len, std::string& ip) const {
  CO_CHECK(addr != nullptr);
  char host[256];
  const int rc = ::getnameinfo(addr, static_cast<socklen_t>(len), host, sizeof host, nullptr, 0, NI_NUMERICHOST);
  if (rc != 0) {
    CoMsgBuilder<0>(__FILE__, __LINE__, CoMsg::postError)("%s", gai_strerror(rc));
    return;
  }
  ip = host;
}

bool CoIoTcpDescriptor::setNoDelaySocketOption(bool on) {
  const int value = on ? 1 : 0;
  if (::setsockopt(id(), IPPROTO_TCP, TCP_NODELAY, &value, sizeof value) != 0) {
    setLastErrorFromErrno(errno);
    CoMsgBuilder<0>(__FILE__, __LINE__, CoMsg::postDebug)("Unable to set socket option: %s", lastError().c_str());
    return false;
  }
  return true;
}

bool CoIoTcpDescriptor::setReuseAddressSocketOption(bool on) {
  const int value = on ? 1 : 0;
  if (::setsockopt(id(), SOL_SOCKET, SO_REUSEADDR, &value, sizeof value) != 0) {
    setLastErrorFromErrno(errno);
    CoMsgBuilder<0>(__FILE__, __LINE__, CoMsg::postDebug)("Can't set socket option: '%s'.", lastError().c_str());
    return false;
  }
  return true;
}

bool CoIoTcpDescriptor::setNonBlocking(bool on) {
  const int flags = ::fcntl(id(), F_GETFL, 0);
  if (flags < 0 || ::fcntl(id(), F_SETFL, on ? (flags | O_NONBLOCK) : (flags & ~O_NONBLOCK)) != 0) {
    setLastErrorFromErrno(errno);
    return false;
  }
  return true;
}

void CoIoTcpDescriptor::init() {
  bool expected = false;
  if (!gStarted.compare_exchange_strong(expected, true)) {
    return;
  }
  // A write to a peer that closed must fail, not end the process. A handler the program
  // installed itself is left in place.
  struct sigaction current {};
  if (::sigaction(SIGPIPE, nullptr, &current) == 0 && current.sa_handler == SIG_DFL) {
    struct sigaction ignore {};
    ignore.sa_handler = SIG_IGN;
    sigemptyset(&ignore.sa_mask);
    ::sigaction(SIGPIPE, &ignore, nullptr);
  }
}

void CoIoTcpDescriptor::uninit() { gStarted.store(false); }

std::string CoIoTcpDescriptor::getLastSocketErrorStr() { return systemErrorText(errno); }

std::string CoIoTcpDescriptor::getHostName() {
  init();
  char name[128];
  if (::gethostname(name, sizeof name) != 0) {
    CoException(__LINE__, __FILE__).fire(getLastSocketErrorStr().c_str(), nullptr);
  }
  name[sizeof name - 1] = '\0';
  if (char* dot = std::strchr(name, '.')) {
    if (std::strncmp(dot, ".local", 6) != 0) {
      *dot = '\0';
    }
  }
  return name;
}

bool CoIoTcpDescriptor::getHostName(std::string& name) {
  try {
    name = getHostName();
    return true;
  } catch (const std::exception& e) {
    CoMsgBuilder<0>(__FILE__, __LINE__, CoMsg::postDebug)("Could not get host name: %s", e.what());
    return false;
  }
}

std::string CoIoTcpDescriptor::getIpAddrFromHostName(const char* host) {
  if (tcpDebug()) {
    CoMsgBuilder<0>(__FILE__, __LINE__, CoMsg::postDebug)("Calling getaddrinfo( %s ).", host);
  }
  AddrInfoList list;
  const int rc = ::getaddrinfo(host, nullptr, nullptr, &list.head);
  if (rc != 0) {
    CoException(__LINE__, __FILE__).fire(gai_strerror(rc), nullptr);
  }
  for (const addrinfo* a = list.head; a != nullptr; a = a->ai_next) {
    char text[65];
    if (::getnameinfo(a->ai_addr, a->ai_addrlen, text, sizeof text, nullptr, 0, NI_NUMERICHOST) != 0) {
      continue;
    }
    if (a->ai_family == AF_INET6) {
      if (std::strncmp(text, "fe80", 4) != 0 && std::strcmp(text, "::1") != 0) {
        return text;
      }
    } else if (a->ai_family == AF_INET && !isLoopbackV4Text(text)) {
      return text;
    }
  }
  CoException(__LINE__, __FILE__).fire(ioErrorText(IO_HOST_NOT_FOUND).c_str(), nullptr);
}

bool CoIoTcpDescriptor::getIpAddrFromHostName(const char* host, std::string& ip) {
  try {
    ip = getIpAddrFromHostName(host);
    return true;
  } catch (const std::exception& e) {
    CoMsgBuilder<0>(__FILE__, __LINE__, CoMsg::postDebug)("Could not resolve '%s': %s", host, e.what());
    return false;
  }
}

std::string CoIoTcpDescriptor::getHostNameFromIpAddr(const char* ip, bool nameRequired) {
  if (tcpDebug()) {
    CoMsgBuilder<0>(__FILE__, __LINE__, CoMsg::postDebug)("Calling getaddrinfo( %s ).", ip);
  }
  AddrInfoList list;
  const int rc = ::getaddrinfo(ip, nullptr, nullptr, &list.head);
  if (rc != 0) {
    CoException(__LINE__, __FILE__).fire(gai_strerror(rc), nullptr);
  }
  const int flags = NI_NOFQDN | (nameRequired ? NI_NAMEREQD : 0);
  for (const addrinfo* a = list.head; a != nullptr; a = a->ai_next) {
    char name[256];
    if (::getnameinfo(a->ai_addr, a->ai_addrlen, name, sizeof name, nullptr, 0, flags) == 0) {
      return name;
    }
  }
  CoException(__LINE__, __FILE__).fire(ioErrorText(IO_HOST_NOT_FOUND).c_str(), nullptr);
}

bool CoIoTcpDescriptor::getHostNameFromIpAddr(const char* ip, std::string& name, bool nameRequired) {
  try {
    name = getHostNameFromIpAddr(ip, nameRequired);
    return true;
  } catch (const std::exception& e) {
    CoMsgBuilder<0>(__FILE__, __LINE__, CoMsg::postDebug)("Could not get host name of '%s': %s", ip, e.what());
    return false;
  }
}

std::string CoIoTcpDescriptor::getLocalIP() {
  std::lock_guard<std::mutex> lock(gLocalIpMutex);
  const uint64_t now = CoTime::getMonotonicTime() / 1000000;
  if (!gLocalIpValid || now >= gLocalIpTakenAt + kLocalIpLifetimeSeconds) {
    std::string ip;
    try {
      ip = getIpAddrFromHostName(getHostName().c_str());
    } catch (const CoException&) {
      // Debian names the machine's own name 127.0.1.1: the interface list gives the address.
      ip = firstInterfaceAddress();
      if (ip.empty()) {
        ip = "127.0.0.1";
      }
    }
    gLocalIp = ip;
    gLocalIpValid = true;
    gLocalIpTakenAt = now;
  }
  return gLocalIp;
}

bool CoIoTcpDescriptor::getLocalIP(std::string& ip) {
  try {
    ip = getLocalIP();
    return true;
  } catch (const std::exception& e) {
    CoMsgBuilder<0>(__FILE__, __LINE__, CoMsg::postDebug)("Could not get host IP: %s", e.what());
    return false;
  }
}

void CoIoTcpDescriptor::resetCachedValues() {
  std::lock_guard<std::mutex> lock(gLocalIpMutex);
  gLocalIpValid = false;
}

void CoIoTcpDescriptor::makeDisplayableHostName(std::string& name) {
  const size_t dot = name.find('.');
  if (dot == std::string::npos) {
    return;
  }
  if (name.find_first_not_of("0123456789.") != std::string::npos) {
    name.resize(dot);
  }
}

}  // namespace Conduit
