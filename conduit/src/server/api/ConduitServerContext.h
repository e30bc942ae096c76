// ConduitServerContext: the node-port remote-call server of a Conduit daemon.
//
// On top of the library context it asks the node server whether a logging-in client is
// accepted (a refused login closes the connection, see rcServerContext), never serves one
// process per connection, and keeps the registry of client event listeners: a listener is a
// client's event monitor, keyed by (the client's address as this server sees it, the monitor's
// port), with the node ids it subscribed to and, per node, the client's connection numbers.
// notifyClients pushes a node event as the remote call "NodeEvent" (object id = connection
// number; value: attribute stream NodeId, Type, Details) to every listener of the event's node.
//
// Pushes never hold the registry lock across a remote call: the listeners and connection
// numbers are copied under the lock and the calls are made after it is released, each
// listener's connection guarded by its own lock. Connecting and calling are limited to a few
// seconds, and a listener whose pushes failed kMaxFailures times in a row is dropped, so a
// vanished or silent client monitor cannot freeze registrations or requests.
//
// Threads: requests (and so addEventListener / removeEventListener) run on the thread that
// runs the I/O loop; notifyClients may be called from any thread.
#pragma once

#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <utility>

#include "ConduitDictionary.h"
#include "ConduitStr.h"
#include "rcApi/rcServerContext.h"

class ConduitServerContext : public Conduit::rcServerContext {
 public:
  static constexpr unsigned kEventTimeoutMs = 3000;
  static constexpr int kMaxFailures = 3;

  ConduitServerContext(int firstPort, int lastPort);
  ~ConduitServerContext() override;

  bool login(const Conduit::rcConnectionInfo& info) override;
  bool handleSocket(int socket) override;
  bool forkOnConnection() override;
  void preForkOnConnection() override {}
  void postForkOnConnection(bool child) override { child_ = child; }

  // For the client whose request is being served; false outside a request, for a duplicate
  // registration (add) or an unknown one (remove). An empty node id removes the connection's
  // every subscription.
  bool addEventListener(int port, int connection, const ConduitNodeId& node);
  bool removeEventListener(int port, int connection, const ConduitNodeId& node);
  void notifyClients(const ConduitNodeEvent& event);

  // The peer address of the client whose request is being served ("" outside a request).
  std::string currentPeerIP() const;
  size_t listenerCount() const;

  class EventListener;

 private:
  using Key = std::pair<std::string, int>;

  mutable std::mutex registryMutex_;
  std::map<Key, std::shared_ptr<EventListener>> listeners_;
  bool child_;
};
