// CoMulticast: one UDP socket for IP multicast on a group address and port (IPv4 or IPv6),
// optionally tied to one local interface address.
//
// Usual uses: a listener on the group (constructor, setTTL, bind(false) to share the group
// port, join) and a sender on one interface that takes the replies on a port of its own
// (constructor with the interface address, setTTL, setLoopback(true), bind(true), which binds
// the first free port from 49152). Every failure throws CoException whose what() is the
// system's text of the error and whose expert data names the operation; the object stays
// usable afterwards. The socket is close-on-exec and sends without raising SIGPIPE.
// ZT_TCP_IPV6 (presence) makes texts with ':' resolve as IPv6 only.
// One thread at a time uses an object.
#pragma once

#include <sys/socket.h>

#include <string>

namespace Conduit {

class CoMulticast {
 public:
  CoMulticast(unsigned port, const char* scope, const char* iface);
  CoMulticast(const CoMulticast&) = delete;
  CoMulticast& operator=(const CoMulticast&) = delete;
  ~CoMulticast();

  void join();
  void drop();
  void setTTL(int ttl) const;
  int getTTL() const;
  void setLoopback(bool on) const;
  bool willLoopback() const;
  void bind(bool searchFreePort);
  void send(const char* data, unsigned size, const char* host, unsigned port);
  void send(const char* data, unsigned size, const sockaddr_storage& to);
  // One datagram (blocking); size holds the room on entry and the bytes received on return.
  // A refused earlier send (connection reset) gives size 0 without an exception.
  // arrivalInterface, when given, receives the index of the interface the datagram arrived
  // on (0 when the system did not tell).
  void receive(char* buf, unsigned& size, sockaddr_storage& from, unsigned* arrivalInterface = nullptr);

  static void addrToIPAndPort(const sockaddr_storage& addr, std::string& ip, unsigned& port);

  const char* getScope() const { return scope_.c_str(); }
  const char* getInterface() const { return iface_.c_str(); }
  int getSocket() const { return socket_; }
  unsigned getPort() const { return port_; }
  // The port the socket is bound to (0 before bind).
  unsigned getBoundPort() const;

 private:
  [[noreturn]] void fail(int err, const char* fmt, ...) const __attribute__((format(printf, 3, 4)));
  unsigned interfaceIndex() const;
  socklen_t addrLen() const;

  std::string scope_;
  sockaddr_storage group_;
  std::string iface_;
  int socket_ = -1;
  unsigned port_;
};

}  // namespace Conduit
