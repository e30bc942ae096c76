// The session of one connection to the manager port.
#include "manager/session.h"

#include "manager/protocol/managerhost.h"
#include "manager/themanager.h"

ManagerTCPSession::ManagerTCPSession(int socket, TheNetworkManager* manager, const GInetAddress& peer)
    : TCPSession(socket), manager_(manager), peer_(peer) {
  SetThreadName("mgr-session");
  if (manager_ != nullptr) manager_->AddSession(this);
}

ManagerTCPSession::~ManagerTCPSession() { Join(); }

void ManagerTCPSession::Run() {
  // The whole conversation of this connection: commands of program clients or a browser's
  // page requests.
  if (manager_ != nullptr) ServeManagerConnection(*this, *manager_, peer_);
  EndSocket();
  if (manager_ != nullptr) manager_->ConnectionEnded();
}
