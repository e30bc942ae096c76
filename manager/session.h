// ManagerTCPSession: one accepted connection on the manager port, served by a thread of
// its own.
//
// The session registers itself with the manager when it is made (the manager's purge
// deletes it once its thread has ended). It serves the text command protocol; until a
// connection has a protocol to speak, the session ends it at once.
//
// It counts as waiting from its acceptance until its first command line is whole and
// again whenever it waits for the next command (WaitingSince); the manager's accept loop
// may then close it from its own thread (GiveWay) to make room for a new client.
#pragma once

#include <atomic>
#include <cstdint>

#include "transport/inetaddress.h"
#include "transport/socket.h"

class TheNetworkManager;

class ManagerTCPSession : public TCPSession {
 public:
  ManagerTCPSession(int socket, TheNetworkManager* manager, const GInetAddress& peer);
  ~ManagerTCPSession() override;

  void Run() override;

  const GInetAddress& Peer() const { return peer_; }
  // Since when the session waits for a command (monotonic ms + 1); 0 while it works on
  // one or once it has been told to give way.
  uint64_t WaitingSince() const { return waitingSince_.load(); }
  // Closes the connection when the session still waits for a command (true); a session
  // that has just begun to work on one is left alone (false).
  bool GiveWay();

 protected:
  TheNetworkManager* manager_;
  GInetAddress peer_;
  std::atomic<uint64_t> waitingSince_;
};
