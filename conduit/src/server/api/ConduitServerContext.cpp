// ConduitServerContext: the node-port server's login check, single-socket serving, peer address
// and node-event listeners.
#include "ConduitServerContext.h"

#include <cstdlib>
#include <vector>

#include "ConduitNodeServerAPI.h"
#include "ConduitWireNames.h"
#include "loggerBase/CoMsg.h"
#include "osal/CoCheck.h"
#include "rcApi/rcAPI.h"
#include "rcApi/rcAttrStream.h"
#include "tcp/CoIoDescriptor.h"

using Conduit::CoMsg;
using Conduit::CoMsgBuilder;

// One client monitor: its subscriptions per node and the remote-call link to it. Two locks divide
// the state: the subscriptions and the failure count belong to the context's registry lock, while
// the link has its own send lock, so a slow push leaves registrations free to proceed.
class ConduitServerContext::EventListener {
 public:
  EventListener(const std::string& host, int port) : host_(host), port_(port) {}

  // Registry operations: called with the registry lock held.
  bool registerConnection(int connection, const ConduitNodeId& node) {
    // Indexing creates the set for a node seen for the first time, and inserting into a new set
    // cannot fail, so the duplicate branch never leaves an empty set behind.
    auto& set = subscriptions_[node];
    if (!set.insert(connection).second) {
      CoMsgBuilder<0>(__FILE__, __LINE__, CoMsg::postError)("Connection '%d' already registered for '%s'",
                                                            connection, node.id());
      return false;
    }
    return true;
  }

  // An empty node id stands for every node and succeeds even when the connection has no
  // subscription, whereas a named node must hold the connection or the answer is false.
  bool unregisterConnection(int connection, const ConduitNodeId& node) {
    if (node.id()[0] == '\0') {
      // The loop walks a copy because the nested call may erase the node's entry, which would
      // invalidate an iterator into the live map.
      const auto copy = subscriptions_;
      for (const auto& entry : copy) {
        if (entry.second.count(connection) != 0 && !unregisterConnection(connection, entry.first)) return false;
      }
      return true;
    }
    auto found = subscriptions_.find(node);
    if (found == subscriptions_.end() || found->second.erase(connection) == 0) {
      CoMsgBuilder<0>(__FILE__, __LINE__, CoMsg::postError)("Connection '%d' not registered for '%s'", connection,
                                                            node.id());
      return false;
    }
    // Nodes without connections are not kept, so empty() is true exactly when no subscription is
    // left; removeEventListener relies on that to drop the listener.
    if (found->second.empty()) subscriptions_.erase(found);
    return true;
  }

  bool empty() const { return subscriptions_.empty(); }
  // Returns a copy, so the caller can go on using the numbers after releasing the registry lock.
  std::set<int> connectionsOf(const ConduitNodeId& node) const {
    auto found = subscriptions_.find(node);
    return found == subscriptions_.end() ? std::set<int>() : found->second;
  }

  // Sends the event to the given connection numbers; called without the registry lock.
  // Returns false when nothing could be delivered.
  bool send(const ConduitNodeEvent& event, const std::set<int>& connections) {
    // Events raised on several threads take turns here, since the link and its last error text are
    // shared by all sends to this monitor.
    std::lock_guard<std::mutex> guard(sendMutex_);
    Conduit::rcAttrStream stream;
    stream.addStringValue("NodeId", event.getNodeId().id());
    stream.addStringValue("Type", event.getType().c_str());
    stream.addStringValue("Details", event.getDetails().getStream());
    // The link is opened by the first event, not by registration, and is kept for later events. A
    // failed connect counts as one failed push, however many connections were to be told.
    if (!api_.isConnected() && !api_.connect(host_.c_str(), port_, kEventTimeoutMs)) {
      CoMsgBuilder<0>(__FILE__, __LINE__, CoMsg::postWarning)("Could not connect to %s:%u: %s", host_.c_str(),
                                                              static_cast<unsigned>(port_),
                                                              api_.lastError().c_str());
      return false;
    }
    // The environment is read once per process, so setting the variable after the first send that
    // gets this far has no effect.
    static const bool debugEvents = std::getenv("ZT_DEBUG_CONDUIT_EVENTS") != nullptr;
    bool delivered = false;
    for (int connection : connections) {
      if (debugEvents) {
        CoMsgBuilder<0>(__FILE__, __LINE__, CoMsg::postDebug)(
            "Sending node event %s/%s [%s] to %d %s:%u", event.getNodeId().id(), event.getType().c_str(),
            event.getDetails().getStream(), connection, host_.c_str(), static_cast<unsigned>(port_));
      }
      std::string reply;
      // The timeout applies to each connection number separately. One success is enough: with
      // connections 3 and 5, a failure for 3 and a reply for 5 still count as delivered.
      if (api_.call(connection, ConduitMethod::NodeEvent, stream.getStream(), true, reply, kEventTimeoutMs)) {
        delivered = true;
      } else {
        CoMsgBuilder<0>(__FILE__, __LINE__, CoMsg::postWarning)("Could not send node event to %d %s:%u: %s",
                                                                connection, host_.c_str(),
                                                                static_cast<unsigned>(port_), api_.lastError().c_str());
        // A failure with the link still up concerns this number only, so the others are tried;
        // once the link is lost the rest are skipped and the next event reconnects.
        if (!api_.isConnected()) break;
      }
    }
    return delivered;
  }

  int failures = 0;  // consecutive failed pushes; guarded by the registry lock

 private:
  std::string host_;
  int port_;
  std::map<ConduitNodeId, std::set<int>> subscriptions_;
  std::mutex sendMutex_;
  Conduit::rcAPI api_;
};

ConduitServerContext::ConduitServerContext(int firstPort, int lastPort)
    : rcServerContext(firstPort, lastPort), child_(false) {}

ConduitServerContext::~ConduitServerContext() {
  // The node operation in progress ends before the registry and this object go.
  stopWorker();
  // Taken only after the worker has stopped, because an operation still running may itself need
  // this lock to finish.
  std::lock_guard<std::mutex> guard(registryMutex_);
  listeners_.clear();
}

// Without a node server there is nobody to ask and the login is accepted; otherwise the
// implementation's answer decides.
bool ConduitServerContext::login(const Conduit::rcConnectionInfo& info) {
  ConduitNodeServerAPI* server = ConduitNodeServerAPI::instance();
  if (server == nullptr) return true;
  ConduitClientInfo client;
  client.userName = info.getUserName().c_str();
  client.groupName = info.getGroupName().c_str();
  client.processName = info.getProcessName().c_str();
  client.processId = info.getProcessId();
  client.hostName = info.getHostName().c_str();
  client.ipAddr = info.getIpAddr().c_str();
  return server->login(client);
}

bool ConduitServerContext::handleSocket(int socket) {
  // One process per connection is not supported: the daemon process serves every client.
  CO_CHECK(!(forkOnConnection() && child_) && "Fork on connection not supported on this platform");
  return rcServerContext::handleSocket(socket);
}

bool ConduitServerContext::forkOnConnection() {
  ConduitNodeServerAPI* server = ConduitNodeServerAPI::instance();
  return server != nullptr && server->forkOnConnection();
}

// The address in the login record is preferred, with the socket's peer address as the fallback.
// The result is half of the listener key, so adding and removing must both obtain it here.
std::string ConduitServerContext::currentPeerIP() const {
  const Conduit::rcConnectionInfo* info = getCurrentConnectionInfo();
  if (info != nullptr && !info->getIpAddr().empty()) return info->getIpAddr();
  std::string ip;
  if (Client* client = getCurrentClient()) client->descriptor()->getPeerIP(ip);
  return ip;
}

size_t ConduitServerContext::listenerCount() const {
  std::lock_guard<std::mutex> guard(registryMutex_);
  return listeners_.size();
}

// Clients with the same address and monitor port share one listener: connections 3 and 5
// registering with port 7000 from one host give one entry holding both numbers.
bool ConduitServerContext::addEventListener(int port, int connection, const ConduitNodeId& node) {
  if (getCurrentClient() == nullptr) return false;
  const Key key(currentPeerIP(), port);
  std::lock_guard<std::mutex> guard(registryMutex_);
  auto found = listeners_.find(key);
  if (found == listeners_.end()) {
    CoMsgBuilder<0>(__FILE__, __LINE__, CoMsg::postDebug)("Adding Event listener for '%s:%u'", key.first.c_str(),
                                                          static_cast<unsigned>(port));
    found = listeners_.emplace(key, std::make_shared<EventListener>(key.first, port)).first;
  }
  return found->second->registerConnection(connection, node);
}

bool ConduitServerContext::removeEventListener(int port, int connection, const ConduitNodeId& node) {
  if (getCurrentClient() == nullptr) return false;
  const Key key(currentPeerIP(), port);
  std::lock_guard<std::mutex> guard(registryMutex_);
  auto found = listeners_.find(key);
  if (found == listeners_.end()) {
    // Removing everything from an unknown monitor succeeds, as there is nothing left to remove;
    // this also covers a monitor that notifyClients has already dropped.
    if (node.id()[0] == '\0') return true;
    CoMsgBuilder<0>(__FILE__, __LINE__, CoMsg::postWarning)("Event listener for '%s:%u' not found.",
                                                            key.first.c_str(), static_cast<unsigned>(port));
    return false;
  }
  if (!found->second->unregisterConnection(connection, node)) return false;
  if (found->second->empty()) {
    CoMsgBuilder<0>(__FILE__, __LINE__, CoMsg::postDebug)("Removing Event listener for '%s:%u'", key.first.c_str(),
                                                          static_cast<unsigned>(port));
    listeners_.erase(found);
  }
  return true;
}

void ConduitServerContext::notifyClients(const ConduitNodeEvent& event) {
  // A snapshot of one delivery. The shared pointer keeps the listener alive if it is unregistered
  // during the push, and the key finds its registry entry again afterwards.
  struct Target {
    Key key;
    std::shared_ptr<EventListener> listener;
    std::set<int> connections;
  };
  std::vector<Target> targets;
  {
    std::lock_guard<std::mutex> guard(registryMutex_);
    for (const auto& entry : listeners_) {
      std::set<int> connections = entry.second->connectionsOf(event.getNodeId());
      if (!connections.empty()) targets.push_back({entry.first, entry.second, std::move(connections)});
    }
  }
  for (auto& target : targets) {
    // Targets are served one after another, so a silent monitor delays the later ones of this
    // event, but not the registry.
    const bool delivered = target.listener->send(event, target.connections);
    std::lock_guard<std::mutex> guard(registryMutex_);
    auto found = listeners_.find(target.key);
    // The monitor may have been removed, or removed and registered anew, during the push.
    // Comparing pointers keeps the old listener's result from being charged to its successor.
    if (found == listeners_.end() || found->second != target.listener) continue;
    // Only consecutive failures count: fail, fail, success, fail leaves the count at 1, while a
    // third failure in a row drops the listener with all its subscriptions.
    if (delivered) {
      found->second->failures = 0;
    } else if (++found->second->failures >= kMaxFailures) {
      CoMsgBuilder<0>(__FILE__, __LINE__, CoMsg::postWarning)(
          "Dropping event listener '%s:%u' after %d failed deliveries", target.key.first.c_str(),
          static_cast<unsigned>(target.key.second), kMaxFailures);
      listeners_.erase(found);
    }
  }
}
