// CoMulticast: opening, joining, sending on and receiving from a multicast group socket.
#include "network/CoMulticast.h"

#include <arpa/inet.h>
#include <ifaddrs.h>
#include <net/if.h>
#include <netdb.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "osal/CoCheck.h"
#include "osal/CoException.h"
#include "tcp/CoIoDescriptor.h"
#include "tcp/CoIoTcpDescriptor.h"

namespace Conduit {

namespace {

// The environment is read once, at the first call. The variable counts as set whatever its value,
// even empty, and later changes to it have no effect.
bool ipv6Switch() {
  static const bool on = std::getenv("ZT_TCP_IPV6") != nullptr;
  return on;
}

// Resolves text into addr as the group address rules say; never fails.
void resolve(const std::string& text, sockaddr_storage& addr) {
  // Clearing the whole storage leaves the port and the IPv6 scope fields at zero until something
  // sets them.
  std::memset(&addr, 0, sizeof(addr));
  addrinfo hints{};
  hints.ai_socktype = SOCK_DGRAM;
  // A colon can occur in an IPv6 literal but not in a host name or dotted IPv4 text, so it alone
  // picks the family. Plain names are therefore looked up as IPv4 only.
  bool colon = text.find(':') != std::string::npos;
  hints.ai_family = !colon ? AF_INET : (ipv6Switch() ? AF_INET6 : AF_UNSPEC);
  addrinfo* result = nullptr;
  if (::getaddrinfo(text.c_str(), nullptr, &hints, &result) == 0 && result != nullptr) {
    // Only the first result is used. The port is zero because no service was passed, so callers
    // follow up with setPort() where they need one.
    std::memcpy(&addr, result->ai_addr, result->ai_addrlen);
    ::freeaddrinfo(result);
    return;
  }
  // Even when the lookup fails, a family is set, because setPort() and the address-length choices
  // branch on it.
  if (colon) {
    auto* a6 = reinterpret_cast<sockaddr_in6*>(&addr);
    a6->sin6_family = AF_INET6;
    ::inet_pton(AF_INET6, text.c_str(), &a6->sin6_addr);  // a bad text leaves ::
  } else {
    auto* a4 = reinterpret_cast<sockaddr_in*>(&addr);
    a4->sin_family = AF_INET;
    a4->sin_addr.s_addr = ::inet_addr(text.c_str());
  }
}

// Changes only the port, converted to network byte order. It relies on resolve() or bind() having
// set the family, since anything but AF_INET is treated as IPv6.
void setPort(sockaddr_storage& addr, unsigned port) {
  if (addr.ss_family == AF_INET)
    reinterpret_cast<sockaddr_in*>(&addr)->sin_port = htons(static_cast<uint16_t>(port));
  else
    reinterpret_cast<sockaddr_in6*>(&addr)->sin6_port = htons(static_cast<uint16_t>(port));
}

}  // namespace

// The error number comes in as an argument because errno may be overwritten by the calls made
// here. Callers do not return after fail(), so they depend on fire() leaving by an exception.
void CoMulticast::fail(int err, const char* fmt, ...) const {
  char expert[1024];
  va_list args;
  va_start(args, fmt);
  std::vsnprintf(expert, sizeof(expert), fmt, args);
  va_end(args);
  std::string what = systemErrorText(err);
  // The finished text goes through "%s" so that a percent sign in a scope or interface name is not
  // read as a format.
  CoException(__LINE__, __FILE__).fire(what.c_str(), "%s", expert);
}

// The resolved group fixes the address family of the socket, and nearly every other method
// branches on that same family to choose the IPv4 or IPv6 option. A null scope becomes empty and
// is refused before anything is opened; a null interface means that the system chooses.
CoMulticast::CoMulticast(unsigned port, const char* scope, const char* iface)
    : scope_(scope != nullptr ? scope : ""), iface_(iface != nullptr ? iface : ""), port_(port) {
  std::memset(&group_, 0, sizeof(group_));
  if (scope_.empty()) fail(EINVAL, "Empty scope");
  resolve(scope_, group_);
  CoIoTcpDescriptor::init();
  // SOCK_CLOEXEC keeps the descriptor from leaking into programs started with exec.
  socket_ = ::socket(group_.ss_family, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  if (socket_ < 0) {
    int err = errno;
    fail(err, "Unable to create a datagram socket%s",
         group_.ss_family == AF_INET ? " for IPv4" : group_.ss_family == AF_INET6 ? " for IPv6" : "");
  }
  // Each datagram tells the interface it arrived on (receive); a socket that cannot tell
  // reports none.
  const int on = 1;
  ::setsockopt(socket_, IPPROTO_IP, IP_PKTINFO, &on, sizeof(on));
  ::setsockopt(socket_, IPPROTO_IPV6, IPV6_RECVPKTINFO, &on, sizeof(on));
}

// Closing the socket also ends its group memberships in the kernel, so drop() need not be called
// first.
CoMulticast::~CoMulticast() {
  if (socket_ >= 0) ::close(socket_);
}

socklen_t CoMulticast::addrLen() const {
  return group_.ss_family == AF_INET ? sizeof(sockaddr_in) : sizeof(sockaddr_in6);
}

// IPv6 multicast options take an interface index, while iface_ holds an address. The interface
// list is searched for the entry carrying that address, and its name is turned into an index. An
// interface name such as "eth0" fails the parse and is reported as EINVAL.
unsigned CoMulticast::interfaceIndex() const {
  in6_addr wanted{};
  if (::inet_pton(AF_INET6, iface_.c_str(), &wanted) != 1)
    fail(EINVAL, "Unable to acquire network interface list");
  ifaddrs* list = nullptr;
  if (::getifaddrs(&list) != 0) fail(errno, "Unable to acquire network interface list");
  unsigned index = 0;
  for (ifaddrs* a = list; a != nullptr && index == 0; a = a->ifa_next) {
    // An interface may be listed without an address, so the null test must come before the family
    // is read.
    if (a->ifa_addr == nullptr || a->ifa_addr->sa_family != AF_INET6) continue;
    auto* a6 = reinterpret_cast<sockaddr_in6*>(a->ifa_addr);
    if (std::memcmp(&a6->sin6_addr, &wanted, sizeof(wanted)) == 0) index = ::if_nametoindex(a->ifa_name);
  }
  ::freeifaddrs(list);
  return index;
}

// Membership is asked for on the interface given, or, with none, on the one the kernel picks
// (INADDR_ANY for IPv4, index 0 for IPv6).
void CoMulticast::join() {
  int rc;
  if (group_.ss_family == AF_INET) {
    ip_mreq m{};
    m.imr_multiaddr = reinterpret_cast<sockaddr_in*>(&group_)->sin_addr;
    m.imr_interface.s_addr = iface_.empty() ? htonl(INADDR_ANY) : ::inet_addr(iface_.c_str());
    rc = ::setsockopt(socket_, IPPROTO_IP, IP_ADD_MEMBERSHIP, &m, sizeof(m));
  } else {
    ipv6_mreq m{};
    m.ipv6mr_multiaddr = reinterpret_cast<sockaddr_in6*>(&group_)->sin6_addr;
    m.ipv6mr_interface = iface_.empty() ? 0 : interfaceIndex();
    rc = ::setsockopt(socket_, IPPROTO_IPV6, IPV6_ADD_MEMBERSHIP, &m, sizeof(m));
  }
  if (rc != 0) {
    int err = errno;
    // No interface can reach the group: usually a missing multicast or default route.
    const char* hint = err == ENODEV ? "  Check the default/multicast/gateway route entry" : "";
    fail(err, "Unable to join multicast group %s.%s", scope_.c_str(), hint);
  }
}

// The request is built from the same fields as in join(), since the kernel must find a membership
// with the same group and interface. Leaving a group that was not joined ends in fail().
void CoMulticast::drop() {
  int rc;
  if (group_.ss_family == AF_INET) {
    ip_mreq m{};
    m.imr_multiaddr = reinterpret_cast<sockaddr_in*>(&group_)->sin_addr;
    m.imr_interface.s_addr = iface_.empty() ? htonl(INADDR_ANY) : ::inet_addr(iface_.c_str());
    rc = ::setsockopt(socket_, IPPROTO_IP, IP_DROP_MEMBERSHIP, &m, sizeof(m));
  } else {
    ipv6_mreq m{};
    m.ipv6mr_multiaddr = reinterpret_cast<sockaddr_in6*>(&group_)->sin6_addr;
    m.ipv6mr_interface = iface_.empty() ? 0 : interfaceIndex();
    rc = ::setsockopt(socket_, IPPROTO_IPV6, IPV6_DROP_MEMBERSHIP, &m, sizeof(m));
  }
  if (rc != 0) fail(errno, "Unable to leave multicast group %s", scope_.c_str());
}

// The IPv4 option is sent as one byte, so only the low eight bits count and 300 becomes 44. The
// IPv6 option gets the whole int, and the kernel judges its range.
void CoMulticast::setTTL(int ttl) const {
  unsigned char byte = static_cast<unsigned char>(ttl & 0xFF);
  int rc;
  if (group_.ss_family == AF_INET) {
    rc = ::setsockopt(socket_, IPPROTO_IP, IP_MULTICAST_TTL, &byte, sizeof(byte));
  } else {
    int hops = ttl;
    rc = ::setsockopt(socket_, IPPROTO_IPV6, IPV6_MULTICAST_HOPS, &hops, sizeof(hops));
  }
  if (rc != 0) fail(errno, "Unable to set the time-to-live to %u", static_cast<unsigned>(byte));
}

int CoMulticast::getTTL() const {
  int rc;
  int value = 0;
  // Mirrors setTTL(): IPv4 is read into a byte and widened, while IPv6 fills the int directly. The
  // length must state the size of the variable really passed.
  if (group_.ss_family == AF_INET) {
    unsigned char byte = 0;
    socklen_t len = sizeof(byte);
    rc = ::getsockopt(socket_, IPPROTO_IP, IP_MULTICAST_TTL, &byte, &len);
    value = byte;
  } else {
    socklen_t len = sizeof(value);
    rc = ::getsockopt(socket_, IPPROTO_IPV6, IPV6_MULTICAST_HOPS, &value, &len);
  }
  if (rc != 0) fail(errno, "Unable to get the time-to-live");
  return value;
}

// On Linux this is a setting of the sending socket: it decides whether groups joined on this host
// also get the datagrams sent from here.
void CoMulticast::setLoopback(bool on) const {
  int rc;
  if (group_.ss_family == AF_INET) {
    unsigned char byte = on ? 1 : 0;
    rc = ::setsockopt(socket_, IPPROTO_IP, IP_MULTICAST_LOOP, &byte, sizeof(byte));
  } else {
    int value = on ? 1 : 0;
    rc = ::setsockopt(socket_, IPPROTO_IPV6, IPV6_MULTICAST_LOOP, &value, sizeof(value));
  }
  if (rc != 0) fail(errno, "Unable to set loopback to %u", on ? 1u : 0u);
}

bool CoMulticast::willLoopback() const {
  int rc;
  bool on;
  if (group_.ss_family == AF_INET) {
    unsigned char byte = 0;
    socklen_t len = sizeof(byte);
    rc = ::getsockopt(socket_, IPPROTO_IP, IP_MULTICAST_LOOP, &byte, &len);
    on = byte != 0;
  } else {
    int value = 0;  // the IPv6 option is an int on Linux
    socklen_t len = sizeof(value);
    rc = ::getsockopt(socket_, IPPROTO_IPV6, IPV6_MULTICAST_LOOP, &value, &len);
    on = value != 0;
  }
  if (rc != 0) fail(errno, "Unable to get the loopback");
  return on;
}

// With searchFreePort the ports from 49152 (0xC000) upwards are tried until one is free. The port
// found is not stored in port_, so getBoundPort() is the way to learn it, and send() still
// defaults to port_.
void CoMulticast::bind(bool searchFreePort) {
  unsigned port = searchFreePort ? 0xC000u : port_;
  sockaddr_storage local{};
  if (group_.ss_family == AF_INET6) {
    auto* a6 = reinterpret_cast<sockaddr_in6*>(&local);
    a6->sin6_family = AF_INET6;
    a6->sin6_addr = in6addr_any;
  } else {
    auto* a4 = reinterpret_cast<sockaddr_in*>(&local);
    a4->sin_family = AF_INET;
    a4->sin_addr.s_addr = iface_.empty() ? htonl(INADDR_ANY) : ::inet_addr(iface_.c_str());
  }
  // Reuse lets several sockets share the fixed port. It is left off during a search, where it
  // could make a port already in use look free.
  if (!searchFreePort) {
    int one = 1;
    if (::setsockopt(socket_, SOL_SOCKET, SO_REUSEADDR, &one, sizeof(one)) != 0)
      fail(errno, "Unable to set SO_REUSEADDR option");
  }
  for (;;) {
    setPort(local, port);
    if (::bind(socket_, reinterpret_cast<sockaddr*>(&local), addrLen()) == 0) break;
    int err = errno;
    // Only a port in use moves the search on: with 49152 and 49153 taken, 49154 is bound. Any
    // other error, or 65535 being taken too, ends in fail().
    if (searchFreePort && err == EADDRINUSE && port < 65535) {
      ++port;
      continue;
    }
    fail(err, "Unable to bind to %s%s%d", iface_.c_str(), iface_.empty() ? "port " : ",",
         static_cast<int>(port));
  }
  // Binding does not by itself settle where multicast leaves, so a given interface is also set as
  // the outgoing one. IPv4 names it by address, IPv6 by index.
  if (iface_.empty()) return;
  int rc;
  if (group_.ss_family == AF_INET) {
    in_addr a{};
    a.s_addr = ::inet_addr(iface_.c_str());
    rc = ::setsockopt(socket_, IPPROTO_IP, IP_MULTICAST_IF, &a, sizeof(a));
  } else {
    unsigned index = interfaceIndex();
    rc = ::setsockopt(socket_, IPPROTO_IPV6, IPV6_MULTICAST_IF, &index, sizeof(index));
  }
  if (rc != 0) fail(errno, "Unable to set multicast i/f to %s", iface_.c_str());
}

// Asks the kernel rather than port_, so it also reports a port found by search. The result is 0
// when the query fails or the socket has no port yet.
unsigned CoMulticast::getBoundPort() const {
  sockaddr_storage local{};
  socklen_t len = sizeof(local);
  if (::getsockname(socket_, reinterpret_cast<sockaddr*>(&local), &len) != 0) return 0;
  std::string ip;
  unsigned port = 0;
  addrToIPAndPort(local, ip, port);
  return port;
}

// A null host means the group itself, and port 0 means port_. The target is resolved on each call,
// which can cost a name lookup; the overload taking a ready address avoids that.
void CoMulticast::send(const char* data, unsigned size, const char* host, unsigned port) {
  std::string target = host != nullptr ? host : scope_;
  if (host != nullptr && std::strcmp(host, "localhost") == 0) {
    // "localhost" is replaced by this machine's own address, with the loopback address as the
    // substitute when none is found.
    if (!CoIoTcpDescriptor::getLocalIP(target)) target = "127.0.0.1";
  }
  unsigned usedPort = port != 0 ? port : port_;
  sockaddr_storage to;
  resolve(target, to);
  setPort(to, usedPort);
  socklen_t len = to.ss_family == AF_INET ? sizeof(sockaddr_in) : sizeof(sockaddr_in6);
  // A datagram is sent whole or not at all, so a negative result is the only failure to test for.
  if (::sendto(socket_, data, size, MSG_NOSIGNAL, reinterpret_cast<sockaddr*>(&to), len) < 0)
    fail(errno, "Unable to send %d bytes to %s:%u", static_cast<int>(size), target.c_str(), usedPort);
}

// Suits answering a sender, as receive() fills in an address of this form, port included.
void CoMulticast::send(const char* data, unsigned size, const sockaddr_storage& to) {
  socklen_t len = to.ss_family == AF_INET ? sizeof(sockaddr_in) : sizeof(sockaddr_in6);
  if (::sendto(socket_, data, size, MSG_NOSIGNAL, reinterpret_cast<const sockaddr*>(&to), len) < 0) {
    // Saved first, because formatting the address for the message may change errno.
    int err = errno;
    std::string ip;
    unsigned port = 0;
    addrToIPAndPort(to, ip, port);
    fail(err, "Unable to send %d bytes to %s:%u", static_cast<int>(size), ip.c_str(), port);
  }
}

// On entry size is the capacity of buf, on return the number of bytes received. The call blocks if
// the socket is in blocking mode and nothing is waiting.
void CoMulticast::receive(char* buf, unsigned& size, sockaddr_storage& from, unsigned* arrivalInterface) {
  std::memset(&from, 0, sizeof(from));
  iovec io{buf, size};
  // Room for one IPv4 and one IPv6 packet-info record, aligned because the CMSG macros read
  // headers straight from this array.
  alignas(cmsghdr) char control[CMSG_SPACE(sizeof(in_pktinfo)) + CMSG_SPACE(sizeof(in6_pktinfo))];
  msghdr message{};
  ssize_t got;
  do {
    // The header is rebuilt for each attempt, since recvmsg writes its results, such as the name
    // and control lengths, into it. A signal merely restarts the wait.
    message = msghdr{};
    message.msg_name = &from;
    message.msg_namelen = sizeof(from);
    message.msg_iov = &io;
    message.msg_iovlen = 1;
    message.msg_control = control;
    message.msg_controllen = sizeof(control);
    got = ::recvmsg(socket_, &message, 0);
  } while (got < 0 && errno == EINTR);
  if (arrivalInterface != nullptr) {
    *arrivalInterface = 0;
    // After a failed receive the control array holds nothing valid, so the walk starts at null.
    // That path makes no call either, which keeps errno intact for the test below.
    for (cmsghdr* c = got < 0 ? nullptr : CMSG_FIRSTHDR(&message); c != nullptr; c = CMSG_NXTHDR(&message, c)) {
      if (c->cmsg_level == IPPROTO_IP && c->cmsg_type == IP_PKTINFO) {
        in_pktinfo info{};
        // Copied out because the data of a control record need not be aligned for the structure.
        std::memcpy(&info, CMSG_DATA(c), sizeof(info));
        *arrivalInterface = static_cast<unsigned>(info.ipi_ifindex);
      } else if (c->cmsg_level == IPPROTO_IPV6 && c->cmsg_type == IPV6_PKTINFO) {
        in6_pktinfo info{};
        std::memcpy(&info, CMSG_DATA(c), sizeof(info));
        *arrivalInterface = info.ipi6_ifindex;
      }
    }
  }
  if (got < 0) {
    int err = errno;
    // These errors concern a peer, typically one that refused an earlier datagram, and the socket
    // stays usable. They are reported as size 0 without an exception; an empty datagram gives 0
    // too.
    if (err == ECONNREFUSED || err == ECONNRESET) {
      size = 0;
      return;
    }
    fail(err, "Unable to receive %d bytes", static_cast<int>(size));
  }
  size = static_cast<unsigned>(got);
}

// Gives the port in host byte order. The family must be IPv4 or IPv6; a storage that is still all
// zero, as receive() leaves it when nothing arrived, runs into the check.
void CoMulticast::addrToIPAndPort(const sockaddr_storage& addr, std::string& ip, unsigned& port) {
  char text[65] = {0};
  if (addr.ss_family == AF_INET) {
    const auto* a4 = reinterpret_cast<const sockaddr_in*>(&addr);
    port = ntohs(a4->sin_port);
    ::inet_ntop(AF_INET, &a4->sin_addr, text, sizeof(text));
  } else if (addr.ss_family == AF_INET6) {
    const auto* a6 = reinterpret_cast<const sockaddr_in6*>(&addr);
    port = ntohs(a6->sin6_port);
    ::inet_ntop(AF_INET6, &a6->sin6_addr, text, sizeof(text));
  } else {
    CO_CHECK(false);
  }
  ip = text;
}

}  // namespace Conduit
