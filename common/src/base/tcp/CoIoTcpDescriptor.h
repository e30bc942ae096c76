// CoIoTcpDescriptor: a TCP connection of the Conduit socket layer, and the layer's
// process-wide utilities (socket layer start, host name, name and address resolution, the
// local address cache).
//
// Connecting: the host is resolved with getaddrinfo and every address is tried in the order
// the resolver gives, each with the connection time-out (seconds; 0 polls once). A connected
// socket is non-blocking, close-on-exec, with Nagle's algorithm off. The caller judges the
// result by lastError(): empty means connected. A failed buffer-size or no-delay option is
// logged at debug level but does not make a connection that succeeded look failed.
//
// Reads and writes use recv/send with MSG_NOSIGNAL: a write to a peer that closed returns -1
// with the system's text, never a signal. init() also sets SIGPIPE to ignored the first time
// (unless the program installed a handler of its own).
//
// The static utilities that return a text throw CoException on failure; each has a bool form
// that catches, logs at debug level and returns false. They, init() and uninit() may be called
// from any thread (the local address cache is locked).
#pragma once

#include <string>

#include "tcp/CoIoDescriptor.h"

struct sockaddr;
struct addrinfo;

namespace Conduit {

class CoIoTcpDescriptor : public CoIoDescriptor {
 public:
  static constexpr int MAX_NET_INTERFACES = 16;

  CoIoTcpDescriptor(const char* remoteHost, int port, int sendBufSize, int rcvBufSize, int connectionTimeout);
  // Wraps an accepted socket as it is.
  explicit CoIoTcpDescriptor(int fd);
  ~CoIoTcpDescriptor() override;

  int nonBlockingWrite(const void* data, unsigned len) override;
  int writeSome(const void* data, unsigned len) override;
  int nonBlockingRead(void* buf, unsigned len) override;
  void getSocketIP(std::string& ip) const override;
  void getPeerIP(std::string& ip) const override;
  // The numeric text of a socket address; ip is left unchanged on failure.
  virtual void getSocketIP(const sockaddr* addr, int len, std::string& ip) const;

  static void init();
  static void uninit();
  static std::string getLastSocketErrorStr();

  // This machine's name, cut at its first '.' unless the rest begins with ".local".
  static std::string getHostName();
  static bool getHostName(std::string& name);
  // The first address of host that is neither loopback (127.0.0.0/8, ::1) nor IPv6 link-local.
  static std::string getIpAddrFromHostName(const char* host);
  static bool getIpAddrFromHostName(const char* host, std::string& ip);
  static std::string getHostNameFromIpAddr(const char* ip, bool nameRequired);
  static bool getHostNameFromIpAddr(const char* ip, std::string& name, bool nameRequired);
  // This machine's address, cached for 60 seconds: the address of its host name, or, when
  // that resolves only to loopback, the first up, non-loopback IPv4 interface address
  // (127.0.0.1 when there is none).
  static std::string getLocalIP();
  static bool getLocalIP(std::string& ip);
  static void resetCachedValues();
  // Cuts a host name at its first '.'; numeric IPv4 texts stay whole.
  static void makeDisplayableHostName(std::string& name);

 protected:
  CoIoTcpDescriptor();

  bool setNoDelaySocketOption(bool on);
  bool setReuseAddressSocketOption(bool on);
  bool setNonBlocking(bool on);

 private:
  bool tryConnect(const ::addrinfo* address, const char* remoteHost, int port, int sendBufSize,
                  int rcvBufSize, int connectionTimeout);
};

}  // namespace Conduit
