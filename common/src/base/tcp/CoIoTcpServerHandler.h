// CoIoTcpServerHandler: the I/O-loop participant that owns a listening descriptor, accepts
// connections and hands each one, as a new CoIoTcpDescriptor (non-blocking, close-on-exec),
// to handleConnection, which takes ownership of it.
//
// One readable event accepts every connection waiting, up to kMaxAcceptsPerPass: a burst of
// clients is taken in within a few passes of the loop rather than one pass per client (each
// pass also serves every ready client, so a pass can be long).
//
// An accept that fails for a passing reason (no connection waiting any more, a client that
// reset before it was accepted, out of descriptors or memory) is logged and the handler stays
// in the loop; only other failures make it leave. Fork on connection is not supported:
// forkOnConnection must answer false. Runs on the loop's thread.
//
// Peers: a process may name, once, a rule that every listener of the process applies to
// each accepted connection before anything is read from it (setPeerFilter; the program that
// runs the servers knows which networks may reach them). A peer the rule refuses is closed
// at once; the rule does its own logging. Without a rule every peer is served.
#pragma once

#include <sys/socket.h>

#include "tcp/CoIoHandler.h"
#include "tcp/CoIoTcpServerDescriptor.h"

namespace Conduit {

class CoIoTcpServerHandler : public CoIoHandler {
 public:
  static constexpr int kMaxAcceptsPerPass = 128;

  CoIoDescriptor* descriptor() override { return &listener_; }
  const CoIoDescriptor* descriptor() const override { return &listener_; }
  bool handleRead() override;
  ~CoIoTcpServerHandler() override;

  // Whether the connection from this peer may be served; called on the loop's thread of
  // each listener, so it must be safe on several threads at once.
  using PeerFilter = bool (*)(const sockaddr_storage& peer);
  // Sets (or, with null, clears) the process's rule; any thread, before or while serving.
  static void setPeerFilter(PeerFilter filter);

  virtual bool handleSocket(int fd);
  virtual bool handleConnection(CoIoTcpDescriptor* connection) = 0;
  virtual bool forkOnConnection() { return false; }
  virtual void preForkOnConnection() {}
  virtual void postForkOnConnection(bool) {}

 protected:
  CoIoTcpServerHandler(int port, int sendBufSize, int rcvBufSize);
  CoIoTcpServerHandler(int firstPort, int lastPort, int sendBufSize, int rcvBufSize);

  int getPort() const { return listener_.getPort(); }
  const CoIoTcpServerDescriptor& listener() const { return listener_; }

 private:
  CoIoTcpServerDescriptor listener_;
};

}  // namespace Conduit
