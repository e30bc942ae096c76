// The session of one connection to the manager port.
#include "manager/session.h"

#include "manager/protocol/managerhost.h"
#include "manager/themanager.h"
#include "platform/clock/clock.h"

ManagerTCPSession::ManagerTCPSession(int socket, TheNetworkManager* manager, const GInetAddress& peer)
    : TCPSession(socket), manager_(manager), peer_(peer), waitingSince_(fc::clock::MonotonicMs() + 1) {
  SetThreadName("mgr-session");
  if (manager_ != nullptr) manager_->AddSession(this);
}

ManagerTCPSession::~ManagerTCPSession() { Join(); }

void ManagerTCPSession::Run() {
  // The whole conversation of this connection: commands of program clients or a browser's
  // page requests.
  if (manager_ != nullptr) ServeManagerConnection(*this, *manager_, peer_, &waitingSince_);
  waitingSince_.store(0);
  EndSocket();
  if (manager_ != nullptr) manager_->ConnectionEnded();
}

bool ManagerTCPSession::GiveWay() {
  uint64_t since = waitingSince_.load();
  if (since == 0 || !waitingSince_.compare_exchange_strong(since, 0)) return false;
  Cancel();  // wakes the session's wait; it ends and gives its descriptor back
  return true;
}
