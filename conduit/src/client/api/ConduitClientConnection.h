// ConduitClientConnection: one shared, logged-in connection to one Conduit server, the road
// of every remote call a client makes. Handles of the process that name the same server share
// one connection, kept in the library's connection cache (see ConduitClient.h).
//
// call() connects (and logs in) when the link is down, then writes one request and reads one
// reply under the call mutex; a failure throws CoException with the error text. A timed-out
// call drops the link; a call that leaves the link down runs the disconnect callback with the
// server id. After a new connection the connect callbacks run, without the call mutex (they
// make calls of their own), under the callback mutex. stop() ends a call waiting on another
// thread; forcedDisconnect() closes the link, and the next call connects again.
//
// Connecting: when a discovery client is installed and knows the server, its metadata
// addresses are tried in turn; otherwise the id's address and port are used directly (an id
// without address or port fails with the refused-connection text). An id with neither port
// nor database gets the database "NEVRA"; a host name is resolved when the connection is made.
// ZT_CONDUIT_TRACE traces every call at debug level.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "ConduitDaemonInfo.h"
#include "ConduitServerId.h"
#include "ipc/CoMutex.h"

namespace Conduit {
class rcAPI;
}

class ConduitClientConnection {
 public:
  class ConnectCallback {
   public:
    virtual ~ConnectCallback() = default;
    virtual void connected() = 0;
  };

  // The link between the connection layer and the discovery client; installed by the
  // discovery client when it starts.
  class Discovery {
   public:
    virtual ~Discovery() = default;
    virtual bool resolve(const ConduitServerId& id, ConduitDaemonInfo& out) = 0;
    virtual void refreshServer(const ConduitServerId& id) = 0;
    virtual void removeServer(const ConduitServerId& id) = 0;
    virtual void findStorageId(const char* storageId) = 0;
  };
  static void setDiscovery(Discovery* discovery);

  // A handle's hold on the shared connection of its server.
  class Shared {
   public:
    Shared();
    Shared(const Shared&) = delete;
    Shared& operator=(const Shared&) = delete;
    ~Shared();
    // Releases the held connection and, for a non-null id, takes the one of that server.
    // Throws CoException when the library is not started or every cache slot is in use.
    void connect(const ConduitServerId* id);
    ConduitClientConnection* get() const;
    bool isSame(const ConduitClientConnection* connection) const { return get() == connection; }

   private:
    class Imp;
    std::unique_ptr<Imp> imp_;
  };

  explicit ConduitClientConnection(const ConduitServerId& id);
  ConduitClientConnection(const ConduitClientConnection&) = delete;
  ConduitClientConnection& operator=(const ConduitClientConnection&) = delete;
  ~ConduitClientConnection();

  void connect(unsigned timeoutMs);
  void call(const char* method, const char* value, bool sync, std::string& result, unsigned timeoutMs);
  ConduitDaemonInfo* getDaemonInfo(bool cachedOnly);
  bool isConnected();
  void stop(const char* reason);
  void forcedDisconnect();
  void addConnectCallback(ConnectCallback* callback);
  void removeConnectCallback(ConnectCallback* callback);
  const ConduitServerId& getServerId() const { return id_; }
  // Whether address is the one this connection reached or one of the server's known
  // metadata or frame addresses. Never waits for a call in progress.
  bool hasServerAddress(const std::string& address);
  // Whether the server known to this connection is the one id names (the cache's match).
  bool serves(const ConduitServerId& id);

 private:
  void setConnectedAddress(const char* address);
  std::vector<ConnectCallback*> callbacks_;
  Conduit::CoMutex callbackMutex_;
  std::unique_ptr<Conduit::rcAPI> api_;
  ConduitServerId id_;
  Conduit::CoMutex callMutex_;
  Conduit::CoMutex infoMutex_;  // guards info_, so that cache lookups never wait for a call
  ConduitDaemonInfo info_;
  bool infoStale_ = true;
  std::string connectedAddress_;
};
