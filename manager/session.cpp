// The session of one connection to the manager port.
#include "manager/session.h"

#include "foundation/xml/parsestop.h"
#include "manager/protocol/managerhost.h"
#include "manager/themanager.h"
#include "platform/clock/clock.h"

namespace {

// Serves one accepted connection and keeps the mark by which another thread can end it while it
// waits. Run hands the connection to ServeManagerConnection, passing the mark along. CommandBegins
// and GiveWay take the same mutex, so whichever comes first decides whether the command runs or
// the connection closes.
std::atomic<SessionMark::CommandHook> gCommandHook{nullptr};

}  // namespace

// ---- SessionMark ----

SessionMark::SessionMark() : waitingSince_(fc::clock::MonotonicMs()) {}

void SessionMark::SetCommandHook(CommandHook hook) { gCommandHook.store(hook); }

void SessionMark::Waiting(uint32_t clientId) {
  std::lock_guard<std::mutex> guard(mutex_);
  waiting_ = true;
  waitingSince_ = fc::clock::MonotonicMs();
  lineSince_ = 0;
  clientId_ = clientId;
}

void SessionMark::LineBegun() {
  std::lock_guard<std::mutex> guard(mutex_);
  // The added 1 keeps a clock reading of 0 apart from "no line yet"; Look takes it off again.
  // Later bytes do not move the time.
  if (lineSince_ == 0) lineSince_ = fc::clock::MonotonicMs() + 1;
}

bool SessionMark::CommandBegins() {
  // Called without the lock, since the hook receives the mark and may use its locking methods.
  if (CommandHook hook = gCommandHook.load()) hook(*this, false);
  {
    std::lock_guard<std::mutex> guard(mutex_);
    if (gone_) return false;
    waiting_ = false;
    commanded_ = true;
    lineSince_ = 0;
  }
  if (CommandHook hook = gCommandHook.load()) hook(*this, true);
  return true;
}

void SessionMark::Ended() {
  std::lock_guard<std::mutex> guard(mutex_);
  waiting_ = false;
  gone_ = true;
}

SessionMark::State SessionMark::Look() const {
  std::lock_guard<std::mutex> guard(mutex_);
  State s;
  s.clientId = clientId_;
  // The default rank is kBusy, so a working or ended session is not chosen.
  if (!waiting_ || gone_) return s;
  if (!commanded_) {
    s.rank = Rank::kNeverCommanded;
    s.since = waitingSince_;
  } else if (lineSince_ != 0) {
    s.rank = Rank::kHalfLine;
    s.since = lineSince_ - 1;
  } else {
    s.rank = Rank::kIdle;
    s.since = waitingSince_;
  }
  return s;
}

bool SessionMark::GiveWay() {
  std::lock_guard<std::mutex> guard(mutex_);
  if (!waiting_ || gone_) return false;
  gone_ = true;
  return true;
}

bool SessionMark::Gone() const {
  std::lock_guard<std::mutex> guard(mutex_);
  return gone_;
}

// ---- ManagerTCPSession ----

ManagerTCPSession::ManagerTCPSession(int socket, TheNetworkManager* manager, const GInetAddress& peer)
    : TCPSession(socket), manager_(manager), peer_(peer) {
  SetThreadName("mgr-session");
  if (manager_ != nullptr) manager_->AddSession(this);
}

// The thread uses the members, so it must end before they are destroyed.
ManagerTCPSession::~ManagerTCPSession() { Join(); }

void ManagerTCPSession::Run() {
  // The whole conversation of this connection: commands of program clients or a browser's
  // page requests. A document the client sent is read no further once the manager stops.
  nrXmlStopScope stopParses([this] { return manager_ != nullptr && manager_->Stopping(); });
  if (manager_ != nullptr) ServeManagerConnection(*this, *manager_, peer_, &mark_);
  // Comes before EndSocket, so that a later GiveWay returns false and does not cancel a closed
  // socket.
  mark_.Ended();
  EndSocket();
  if (manager_ != nullptr) manager_->ConnectionEnded();
}

bool ManagerTCPSession::GiveWay() {
  if (!mark_.GiveWay()) return false;
  Cancel();  // wakes the session's wait; it ends and gives its descriptor back
  return true;
}
