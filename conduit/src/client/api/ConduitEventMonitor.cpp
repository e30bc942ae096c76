// ConduitEventMonitor: the process's event server, the registration of node-event handlers with
// the servers, and the delivery of each event to its handlers.
#include "ConduitEventMonitor.h"

#include <fcntl.h>
#include <poll.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

#include "ConduitBaseClientAPI.h"
#include "ConduitClientInternal.h"
#include "ConduitWireNames.h"
#include "loggerBase/CoMsg.h"
#include "rcApi/rcAttrStream.h"
#include "rcApi/rcParam.h"
#include "threads/CoThread.h"
#include "threads/CoThreadMgr.h"

using Conduit::CoMsg;
using Conduit::CoMsgBuilder;

namespace {
// Ids start at 1 and rise by one per connection. 0 is not handed out, so a call on object 0
// addresses no connection.
std::atomic<int> nextConnectionId{1};
const Conduit::rcParam::Info kStreamParam[] = {{&Conduit::rcParamString::TYPE, "stream"}, {nullptr, nullptr}};
}  // namespace

// The monitor thread's task. Each pass takes the mutex afresh and the stop flag is read only
// between passes, so a stop takes effect once the current pass, with the handlers it runs, has
// returned.
class ConduitEventMonitor::Loop : public Conduit::CoTask {
 public:
  explicit Loop(ConduitEventMonitor& m) : monitor_(m) {}
  void run(Conduit::CoThread*) override {
    while (!monitor_.stop_.load()) {
      // The pass runs under the mutex; waitForEvents releases it while nothing is ready.
      Conduit::CoMutexGuard guard(monitor_.mutex_);
      monitor_.callIOHandlers(true, timeval{0, 0});
    }
  }
  void stop(Conduit::CoThread*) override {
    // The flag is set before the wake-up byte is written. In the opposite order the loop could
    // wake, still read false and go back to waiting.
    monitor_.stop_ = true;
    monitor_.wake();
  }

 private:
  ConduitEventMonitor& monitor_;
};

ConduitEventMonitor& ConduitEventMonitor::getInstance() {
  static ConduitEventMonitor* monitor = new ConduitEventMonitor;  // lives until the process ends
  return *monitor;
}

ConduitEventMonitor::ConduitEventMonitor() : rcServerContext(-1) {
  // Both ends are non-blocking: the drain loop in waitForEvents relies on read failing once the
  // pipe is empty, and wake() must not hang on a full pipe.
  if (::pipe2(wake_, O_CLOEXEC | O_NONBLOCK) != 0) {
    wake_[0] = wake_[1] = -1;
    CoMsgBuilder<0>(__FILE__, __LINE__, CoMsg::postWarning)("No wake-up pipe for the event monitor: %s",
                                                            std::strerror(errno));
  }
  registerMethod(Conduit::rcMethod(*this, ConduitMethod::NodeEvent, nodeEvent, Conduit::rcParamString::TYPE, kStreamParam));
}

ConduitEventMonitor::~ConduitEventMonitor() {
  // The thread has to end before the descriptors are closed, because its wait polls the read end.
  stop();
  for (int fd : wake_)
    if (fd >= 0) ::close(fd);
}

void ConduitEventMonitor::wake() {
  if (wake_[1] < 0) return;
  const char byte = 1;
  // A full pipe already holds a wake-up.
  [[maybe_unused]] const ssize_t written = ::write(wake_[1], &byte, 1);
}

int ConduitEventMonitor::waitForEvents(struct pollfd* fds, size_t count, int timeoutMs) {
  // Called by the loop's pass, which holds the mutex once: released for the wait alone, so
  // that registrations, the login check and the connections' destructors never wait for
  // input to arrive. Without a wake-up pipe the wait is cut into 100 ms slices for stop().
  waitSet_.assign(fds, fds + count);
  // The pipe goes behind the caller's entries, so index i means the same in both arrays. poll
  // skips an entry with a negative descriptor and reports nothing for it, so a missing pipe needs
  // no special case here.
  waitSet_.push_back(pollfd{wake_[0], POLLIN, 0});
  // Without a pipe, -1 (no limit) and 5000 both become 100, while 40 stays 40.
  if (wake_[0] < 0 && (timeoutMs < 0 || timeoutMs > 100)) timeoutMs = 100;
  mutex_.unlock();
  int ready = ::poll(waitSet_.data(), waitSet_.size(), timeoutMs);
  mutex_.lock();
  if (ready > 0 && waitSet_.back().revents != 0) {
    char drain[64];
    // Several wake-ups may have piled up. Bytes left in the pipe would make the next wait return
    // at once.
    while (::read(wake_[0], drain, sizeof drain) > 0) {
    }
    // The caller does not know about the pipe, so it is not counted: with the pipe and one socket
    // ready, poll gives 2 and the caller gets 1.
    --ready;
  }
  for (size_t i = 0; i < count; ++i) fds[i].revents = waitSet_[i].revents;
  return ready;
}

void ConduitEventMonitor::start() {
  if (thread_) return;
  // stop() leaves the flag set. It is cleared before the new thread exists, otherwise a restarted
  // loop would end without a single pass.
  stop_ = false;
  Conduit::CoThread* t = Conduit::CoThreadMgr::getInstance().createThread(
      std::make_unique<Loop>(*this), "Conduit Event Monitor", Conduit::CoThread::NEW_THREAD, false);
  thread_.reset(t);
  t->start();
}

// Waits for the thread to end, so it must not be called from a handler, which runs on that thread,
// nor with the mutex held, which the loop needs to finish its pass. Without a thread it does
// nothing.
void ConduitEventMonitor::stop() {
  if (!thread_) return;
  thread_->stop();
  thread_->join();
  thread_.reset();
}

void ConduitEventMonitor::registerConnection(Connection* c) {
  Conduit::CoMutexGuard guard(mutex_);
  connections_.push_back(c);
  // The pointer is handed over as a Connection*, and nodeEvent casts the void* back to exactly
  // that type; both sides must agree. A failure is only logged, and the connection still counts in
  // knownPeer.
  if (!registerObject(c->id(), c))
    CoMsgBuilder<0>(__FILE__, __LINE__, CoMsg::postWarning)("Could not register connection '%d'", c->id());
}

void ConduitEventMonitor::unregisterConnection(Connection* c) {
  Conduit::CoMutexGuard guard(mutex_);
  auto it = std::find(connections_.begin(), connections_.end(), c);
  // A connection that is not in the list is left alone, so a second call does nothing.
  if (it == connections_.end()) return;
  connections_.erase(it);
  if (!unregisterObject(c->id()))
    CoMsgBuilder<0>(__FILE__, __LINE__, CoMsg::postWarning)("Could not unregister connection '%d'", c->id());
}

bool ConduitEventMonitor::knownPeer(const std::string& address) {
  Conduit::CoMutexGuard guard(mutex_);
  for (Connection* c : connections_)
    if (c->isServerAddress(address)) return true;
  return false;
}

bool ConduitEventMonitor::login(const Conduit::rcConnectionInfo& info) {
  if (knownPeer(info.getIpAddr())) return true;
  CoMsgBuilder<0>(__FILE__, __LINE__, CoMsg::postWarning)("Refused node events from '%s': not a connected server",
                                                          info.getIpAddr().c_str());
  return false;
}

bool ConduitEventMonitor::nodeEvent(void* object, const Conduit::rcMethod& method,
                                    const Conduit::rcParam::Array& params, Conduit::rcParam& result) {
  auto* connection = static_cast<Connection*>(object);
  if (connection == nullptr) {
    method.setLastError("Invalid Object: 0");
    return false;
  }
  auto& self = static_cast<ConduitEventMonitor&>(method.getServerContext());
  const Conduit::rcConnectionInfo* peer = self.getCurrentConnectionInfo();
  // Narrower than login, which admits the address of any connected server. With connection 1 on
  // server A and connection 2 on server B, B can log in but cannot deliver to object 1.
  if (peer == nullptr || !connection->isServerAddress(peer->getIpAddr())) {
    method.setLastError("Event refused: not from the registered server");
    return false;
  }
  // The one text parameter arrives whole; a quoted text is unescaped.
  std::string text = params.size() == 0 ? std::string() : params[0]->stringValue();
  if (!text.empty() && text[0] == '"') text = Conduit::rcParamEscapedStringToString(text.c_str()).getString();
  Conduit::rcAttrStream stream(text);
  std::string node, type, details;
  const char* missing = !stream.getStringValue("NodeId", node)      ? "NodeId"
                        : !stream.getStringValue("Type", type)      ? "Type"
                        : !stream.getStringValue("Details", details) ? "Details"
                                                                     : nullptr;
  if (missing != nullptr) {
    method.setLastError(std::string("Missing '") + missing + "' parameter");
    return false;
  }
  // The handlers run inside this call, so the result is set only after the last of them has
  // returned.
  connection->dispatch(ConduitNodeEvent(ConduitNodeId(node.c_str()), type.c_str(), ConduitDictionary(details.c_str())));
  result.setStringValue("");
  return true;
}

// ---- Connection ----

ConduitEventMonitor::Connection::Connection(ConduitBaseClientAPI* base)
    : id_(nextConnectionId.fetch_add(1)), base_(base), callback_(std::make_unique<Callback>(this)) {
  base_->addConnectCallback(callback_.get());
  ConduitEventMonitor::getInstance().registerConnection(this);
}

// The order matters: the server is told first, without the mutex, so the monitor can go on serving
// meanwhile. Taking the mutex to clear the handlers then waits for a running pass, and an event
// that still arrives finds no handler. Only after that does the object leave the table.
ConduitEventMonitor::Connection::~Connection() {
  ConduitEventMonitor& monitor = getInstance();
  // Unregistering is a round trip to the server, which connects anew when the link is down (and
  // then waits on a port that never answers): a connection that never asked for events has
  // nothing to take back and leaves without a word.
  if (asked_.load() && !base_->unregisterEvents(monitor.getPort(), id_, ConduitNodeId()))
    CoMsgBuilder<0>(__FILE__, __LINE__, CoMsg::postDebug)("%s", base_->lastError().c_str());
  {
    Conduit::CoMutexGuard guard(monitor.mutex_);
    handlers_.clear();
  }
  monitor.unregisterConnection(this);
  base_->removeConnectCallback(callback_.get());
}

bool ConduitEventMonitor::Connection::isServerAddress(const std::string& address) const {
  ConduitClientConnection* c = base_->connection();
  // Without a connection no address matches, so events are refused while the handle is not
  // connected.
  return c != nullptr && c->hasServerAddress(address);
}

// Only the first handler of a node costs a round trip; later ones just join the list. The mutex is
// not held during the request. The handler is added after the server agrees, so an event arriving
// in between is dropped by dispatch. The pointer is not owned.
bool ConduitEventMonitor::Connection::registerHandler(const ConduitNodeId& node, ConduitNodeEvent::Handler* handler) {
  ConduitEventMonitor& monitor = getInstance();
  bool known;
  {
    Conduit::CoMutexGuard guard(monitor.mutex_);
    known = handlers_.count(node) != 0;
  }
  if (!known) {
    // Set before the request, because a request that fails here may still have reached the server,
    // and the destructor must then take it back.
    asked_.store(true);
    if (!base_->registerEvents(monitor.getPort(), id_, node)) {
      setModule(__FILE__, __LINE__).postError("%s", base_->lastError().c_str());
      return false;
    }
  }
  Conduit::CoMutexGuard guard(monitor.mutex_);
  handlers_[node].push_back(handler);
  return true;
}

bool ConduitEventMonitor::Connection::unregisterHandler(const ConduitNodeId& node, ConduitNodeEvent::Handler* handler) {
  ConduitEventMonitor& monitor = getInstance();
  {
    Conduit::CoMutexGuard guard(monitor.mutex_);
    auto it = handlers_.find(node);
    if (it == handlers_.end()) return false;
    auto& list = it->second;
    auto h = std::find(list.begin(), list.end(), handler);
    if (h != list.end()) list.erase(h);
    // While other handlers remain, the server keeps sending. This also returns true when the given
    // handler was not in the list.
    if (!list.empty()) return true;
  }
  // On failure the empty list stays in the map, so a repeated call finds the node and asks the
  // server again.
  if (!base_->unregisterEvents(monitor.getPort(), id_, node)) {
    setModule(__FILE__, __LINE__).postError("%s", base_->lastError().c_str());
    return false;
  }
  Conduit::CoMutexGuard guard(monitor.mutex_);
  auto it = handlers_.find(node);
  // The mutex was free during the request, so the entry is looked up again and removed only if no
  // handler has joined since.
  if (it != handlers_.end() && it->second.empty()) handlers_.erase(it);
  return true;
}

void ConduitEventMonitor::Connection::dispatch(const ConduitNodeEvent& event) {
  // Runs on the monitor thread, which holds the monitor's mutex while it serves a request.
  auto it = handlers_.find(event.getNodeId());
  if (it == handlers_.end()) return;
  // The copy keeps the walk valid if a handler changes the list. A handler removed during the walk
  // is still called for this event, so it must stay alive until dispatch returns.
  std::vector<ConduitNodeEvent::Handler*> list = it->second;
  for (ConduitNodeEvent::Handler* h : list) h->handleEvent(event);
}

void ConduitEventMonitor::Connection::reRegister() {
  ConduitEventMonitor& monitor = getInstance();
  // An empty node id withdraws the connection as a whole, as in the destructor. The result is
  // ignored, since the nodes are registered anew below either way.
  base_->unregisterEvents(monitor.getPort(), id_, ConduitNodeId());
  std::vector<ConduitNodeId> nodes;
  {
    Conduit::CoMutexGuard guard(monitor.mutex_);
    // The nodes are copied so that no round trip below runs with the mutex held.
    for (auto& entry : handlers_) nodes.push_back(entry.first);
  }
  for (const ConduitNodeId& node : nodes) {
    // Once the link drops again the rest is left to the next connected() callback, which starts
    // over with the full list. A refusal of one node, in contrast, is posted and the next node is
    // tried.
    if (!base_->isConnected()) break;
    if (!base_->registerEvents(monitor.getPort(), id_, node))
      setModule(__FILE__, __LINE__).postError("%s", base_->lastError().c_str());
  }
}
