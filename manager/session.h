// ManagerTCPSession: one accepted connection on the manager port, served by a thread of
// its own.
//
// The session registers itself with the manager when it is made (the manager's purge
// deletes it once its thread has ended). It serves the text command protocol; until a
// connection has a protocol to speak, the session ends it at once.
#pragma once

#include "transport/inetaddress.h"
#include "transport/socket.h"

class TheNetworkManager;

class ManagerTCPSession : public TCPSession {
 public:
  ManagerTCPSession(int socket, TheNetworkManager* manager, const GInetAddress& peer);
  ~ManagerTCPSession() override;

  void Run() override;

  const GInetAddress& Peer() const { return peer_; }

 protected:
  TheNetworkManager* manager_;
  GInetAddress peer_;
};
