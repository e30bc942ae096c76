// CoIoTcpServerHandler: accepting connections in the I/O loop and handing each one on.
#include "tcp/CoIoTcpServerHandler.h"

#include <atomic>
#include <cerrno>
#include <netinet/in.h>
#include <unistd.h>
#include <sys/socket.h>

#include "loggerBase/CoMsg.h"
#include "loggerBase/EnvVar.h"
#include "osal/CoCheck.h"

namespace Conduit {

namespace {

// Registered for the settings list; nothing on this platform reads it (no fork on connection).
EnvVar<int> forkOnConnDelayVar = {"ZT_TCP_FORK_ON_CONN_DELAY", false, nullptr, 0, 0, 0, false};
RegEnvVar<int> forkOnConnDelayReg(__FILE__, forkOnConnDelayVar);

// Accept failures after which the listener keeps listening: the waiting connection went away,
// or the process is short of descriptors or memory for the moment.
bool isPassingAcceptError(int err) {
  switch (err) {
    case EAGAIN:
#if EWOULDBLOCK != EAGAIN
    case EWOULDBLOCK:
#endif
    case EINTR:
    case ECONNABORTED:
    case EPROTO:
    case EMFILE:
    case ENFILE:
    case ENOBUFS:
    case ENOMEM:
    case EPERM:
      return true;
    default:
      return false;
  }
}

std::atomic<CoIoTcpServerHandler::PeerFilter>& peerFilter() {
  static std::atomic<CoIoTcpServerHandler::PeerFilter> filter{nullptr};
  return filter;
}

}  // namespace

void CoIoTcpServerHandler::setPeerFilter(PeerFilter filter) { peerFilter().store(filter); }

CoIoTcpServerHandler::CoIoTcpServerHandler(int port, int sendBufSize, int rcvBufSize)
    : CoIoHandler(READ | EXCEPTION), listener_(port, sendBufSize, rcvBufSize) {}

CoIoTcpServerHandler::CoIoTcpServerHandler(int firstPort, int lastPort, int sendBufSize, int rcvBufSize)
    : CoIoHandler(READ | EXCEPTION), listener_(firstPort, lastPort, sendBufSize, rcvBufSize) {}

CoIoTcpServerHandler::~CoIoTcpServerHandler() = default;

bool CoIoTcpServerHandler::handleRead() {
  for (int accepted = 0; accepted < kMaxAcceptsPerPass; ++accepted) {
    sockaddr_storage peer{};
    socklen_t length = sizeof peer;
    const int fd =
        ::accept4(listener_.id(), reinterpret_cast<sockaddr*>(&peer), &length, SOCK_NONBLOCK | SOCK_CLOEXEC);
    if (fd < 0) {
      const int err = errno;
      // The queue emptied after at least one connection: the normal end of a burst.
      if (accepted > 0 && (err == EAGAIN || err == EWOULDBLOCK)) return true;
      CoMsgBuilder<0>(__FILE__, __LINE__, CoMsg::postDebug)("Can't accept client connection: %s.",
                                                            systemErrorText(err).c_str());
      return isPassingAcceptError(err);
    }
    const PeerFilter admits = peerFilter().load();
    if (admits != nullptr && !admits(peer)) {
      ::close(fd);
      continue;
    }
    CoMsgBuilder<0>(__FILE__, __LINE__, CoMsg::postDebug)("Connection successful.");
    CO_CHECK(!forkOnConnection() && "Fork on connection not supported");
    if (!handleSocket(fd)) return false;
  }
  return true;
}

bool CoIoTcpServerHandler::handleSocket(int fd) { return handleConnection(new CoIoTcpDescriptor(fd)); }

}  // namespace Conduit
