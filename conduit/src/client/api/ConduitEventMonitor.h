// ConduitEventMonitor: receives the node events that servers push to this process.
//
// One remote-call server per process on a port the system chooses, served by the thread
// "Conduit Event Monitor" while the client library is started. Each connected server handle
// has a Connection, registered as a remote-call object under a small id (1, 2, ...). A handler
// registered for a node makes the connection ask its server ("RegisterEvents") to call
// "NodeEvent" on that object for the node's events; the monitor decodes the event and calls
// every handler of the node, in registration order, on the monitor thread.
//
// Only servers this process talks to may deliver: a login is admitted, and an event is taken,
// only from an address of a server that a registered connection is connected to (its daemon
// information's addresses or the address the connection reached). An event on object 0 or
// an unknown object is refused. After a reconnection the connection registers its nodes again.
// Locks: the monitor's mutex guards the object table, the connection list and every handler
// map. The loop holds it while it serves what arrived (so handlers run with it held and must
// not register or unregister handlers from inside handleEvent on another thread and wait for
// it), never while it waits for input: a registration or a login check takes it at once.
// stop() wakes the waiting loop through a pipe.
#pragma once

#include <atomic>
#include <list>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include <poll.h>

#include "ConduitClientConnection.h"
#include "ConduitDictionary.h"
#include "ipc/CoMutex.h"
#include "loggerBase/CoLastErrLogger.h"
#include "rcApi/rcServerContext.h"

namespace Conduit {
class CoThread;
}
class ConduitBaseClientAPI;

class ConduitEventMonitor : public Conduit::rcServerContext {
 public:
  class Connection : public Conduit::CoLastErrLogger {
   public:
    explicit Connection(ConduitBaseClientAPI* base);
    Connection(const Connection&) = delete;
    Connection& operator=(const Connection&) = delete;
    ~Connection() override;
    bool registerHandler(const ConduitNodeId& node, ConduitNodeEvent::Handler* handler);
    bool unregisterHandler(const ConduitNodeId& node, ConduitNodeEvent::Handler* handler);
    void dispatch(const ConduitNodeEvent& event);
    void reRegister();
    int id() const { return id_; }
    // Whether address belongs to this connection's server.
    bool isServerAddress(const std::string& address) const;

   private:
    class Callback : public ConduitClientConnection::ConnectCallback {
     public:
      explicit Callback(Connection* c) : connection_(c) {}
      void connected() override { connection_->reRegister(); }

     private:
      Connection* connection_;
    };
    int id_;
    ConduitBaseClientAPI* base_;
    std::map<ConduitNodeId, std::vector<ConduitNodeEvent::Handler*>> handlers_;
    std::unique_ptr<Callback> callback_;
    // Whether the server was ever asked for events of this connection: one that never was has
    // nothing to take back when it goes.
    std::atomic<bool> asked_{false};
  };

  static ConduitEventMonitor& getInstance();
  ~ConduitEventMonitor() override;
  void start();
  void stop();
  bool isRunning() const { return thread_ != nullptr; }
  void registerConnection(Connection* connection);
  void unregisterConnection(Connection* connection);
  bool login(const Conduit::rcConnectionInfo& info) override;

 private:
  class Loop;
  ConduitEventMonitor();
  static bool nodeEvent(void* object, const Conduit::rcMethod& method, const Conduit::rcParam::Array& params,
                        Conduit::rcParam& result);
  bool knownPeer(const std::string& address);
  // The loop's wait, with the mutex released and the wake-up pipe watched.
  int waitForEvents(struct pollfd* fds, size_t count, int timeoutMs) override;
  void wake();

  std::list<Connection*> connections_;
  Conduit::CoMutex mutex_;
  std::atomic<bool> stop_{false};
  std::unique_ptr<Conduit::CoThread> thread_;
  int wake_[2] = {-1, -1};       // wake-up pipe of the loop's wait: read end, write end
  std::vector<pollfd> waitSet_;   // the loop's wait set; used on the monitor thread only
};
