// The session of one connection to the manager port.
#include "manager/session.h"

#include "manager/themanager.h"

ManagerTCPSession::ManagerTCPSession(int socket, TheNetworkManager* manager, const GInetAddress& peer)
    : TCPSession(socket), manager_(manager), peer_(peer) {
  if (manager_ != nullptr) manager_->AddSession(this);
}

ManagerTCPSession::~ManagerTCPSession() { Join(); }

void ManagerTCPSession::Run() { EndSocket(); }
