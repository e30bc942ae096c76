// CoIoTcpServerDescriptor: a listening TCP socket on a fixed port, on the first free port of a
// range, or on a port the system chooses; IPv4 first with an IPv6 fallback.
//
// Port requests:
//   (p)       p > 0: exactly p, with SO_REUSEADDR (which on Linux only allows rebinding past
//             TIME_WAIT: a second listener on the same port fails)
//   (-1)      a port chosen by the system, read back
//   (p)       p < -1: the first free port from -p to 65535
//   (0)       fails, port -1, last error unchanged
//   (f, l)    the first free port from f to l; -1 for f means 49152, -1 for l means 65535;
//             (-1, -1) lets the system choose, (f, f) is exactly f; f == 0 fails
// ZT_TCP_DISABLE_IPV4 / ZT_TCP_DISABLE_IPV6 (any value, read once) restrict the family; both
// give the last error "No protocol available". A scan stops at the first error other than
// "address in use". The socket is non-blocking, close-on-exec, with Nagle's algorithm off.
// Its backlog is the system's largest (SOMAXCONN, capped by net.core.somaxconn): a burst of
// clients connecting at once waits in the system's queue until the loop accepts it, where a
// short queue would drop their handshakes and have each client retry one, three, seven
// seconds later. A descriptor is listening when isValid() holds after construction.
// Listeners bind every address, unless the process named one (setListenAddress): they then
// bind that address alone, in its family only.
#pragma once

#include <sys/socket.h>

#include <string>

#include "tcp/CoIoTcpDescriptor.h"

namespace Conduit {

class CoIoTcpServerDescriptor : public CoIoTcpDescriptor {
 public:
  CoIoTcpServerDescriptor(int port, int sendBufSize, int rcvBufSize);
  CoIoTcpServerDescriptor(int firstPort, int lastPort, int sendBufSize, int rcvBufSize);
  ~CoIoTcpServerDescriptor() override;

  int getPort() const { return port_; }

  // The address that listeners made from now on bind (its port is ignored); a record of
  // family AF_UNSPEC brings back every address. Any thread.
  static void setListenAddress(const sockaddr_storage& address);
  // The host that reaches this process's listeners from the same machine: the named listen
  // address when it names one, else "localhost" (a loop's wake-up connects there).
  static std::string localHost();

 private:
  bool initPort(int port, int sendBufSize, int rcvBufSize, int firstPort, int lastPort);
  bool initPort(int port, int sendBufSize, int rcvBufSize, int firstPort, int lastPort, bool ipv6, bool fallback);

  int port_;
};

}  // namespace Conduit
