// ConduitMulticastClient: the process's list of the Conduit servers on the local networks.
//
// It listens on the discovery group (default 224.0.0.1, port 7555) for servers announcing
// themselves and shutting down, sends discovery requests (FIND_SERVERS) through one private
// socket per multicast interface (following interface changes), fetches whole server lists
// with GetDaemonList, and forgets servers not heard of for twice the resync period
// (CONDUIT_MULTICAST_RESYNC_TIME seconds, default 300). One thread, "Conduit Multicast".
//
// A removal message is taken only from an address of the server it names (or for a record of
// this machine); a datagram from any other sender cannot delete a server. A known server's
// record that comes back with other addresses is replaced and the change logged as a warning.
// Datagrams up to 64 KiB are read whole.
//
// Locks, in order: the private-socket mutex, then a socket's mutex, then the list mutex. The
// mutexes are re-entrant, so a handled message may send. stop wakes the thread and joins it.
// The client is created on first use by getInstance(); a connection to a server named with a
// port uses it only when it already exists, so plain connections never start discovery.
#pragma once

#include <atomic>
#include <list>
#include <memory>
#include <string>
#include <vector>

#include "ConduitClientConnection.h"
#include "ConduitDaemonInfo.h"
#include "ipc/CoMutex.h"
#include "network/CoMulticast.h"
#include "network/CoNetworkDispatcher.h"

namespace Conduit {
class rcAttrStream;
class CoThread;
}  // namespace Conduit

class ConduitMulticastClient {
 public:
  static ConduitMulticastClient& getInstance();
  static ConduitMulticastClient* existingInstance();
  static void destroyInstance();

  // whenOff: the sentence that tells how discovery is turned off in this program, said when the
  // multicast socket cannot be had (a host without a multicast route); null: the client's.
  ConduitMulticastClient(unsigned port, const char* scope, unsigned ttl, const char* whenOff = nullptr);
  ConduitMulticastClient(const ConduitMulticastClient&) = delete;
  ConduitMulticastClient& operator=(const ConduitMulticastClient&) = delete;
  virtual ~ConduitMulticastClient();

  virtual bool handleMessage(unsigned kind, const Conduit::rcAttrStream& data, const char* senderAddress,
                             unsigned senderPort);
  virtual void resync();
  virtual void sendRequest(unsigned kind, const Conduit::rcAttrStream& data, const char* host, unsigned port);
  virtual bool processMessages(uint64_t timeoutUs);

  void start(bool fetchFirst);
  int findServers(std::vector<ConduitDaemonInfo>* out, const char* database, const char* host, unsigned port);
  bool resolve(const ConduitServerId& id, ConduitDaemonInfo& out);
  void refreshServer(const ConduitServerId& id);
  void removeServer(const ConduitServerId& id);
  void findStorageId(const char* storageId);
  void discover(const char* database);
  // Adds the record, or updates the one of the same server. A new record heard from an
  // address that brought kServersPerSender records already is dropped, and so is any new
  // record once kServersListed are listed: made-up records from one machine cannot fill the
  // list (they leave it with the resync like any unheard one).
  void addServer(const ConduitDaemonInfo& record);
  static constexpr size_t kServersPerSender = 16;
  static constexpr size_t kServersListed = 256;
  void setServers(const std::vector<ConduitDaemonInfo>& list);
  // Adds the records of the server's GetDaemonList. Each counts as heard from its own first
  // address (a list names the servers its sender heard of), so a list of made-up records
  // meets the same bounds as made-up announcements.
  void fetchDaemonList(const ConduitDaemonInfo& from, const char* database);
  static void normalizeDaemonInfo(ConduitDaemonInfo& record, const char* senderAddress);
  bool receiveMessage(Conduit::CoMulticast& socket);
  void stopThread();
  std::vector<ConduitDaemonInfo> servers();
  unsigned getPort() const { return port_; }

 protected:
  // Whether a datagram from the sender, arrived on the interface with that index (0: not
  // known), is read at all; one that is not is dropped unread and unanswered. Every sender
  // is, unless a subclass says otherwise.
  virtual bool admitsSender(const sockaddr_storage& /*sender*/, unsigned /*arrivalInterface*/) { return true; }

 private:
  struct PrivateSocket {
    PrivateSocket(const Conduit::CoNetworkInterface& iface, unsigned port, const char* scope, unsigned ttl);
    Conduit::CoNetworkInterface iface;
    Conduit::CoMulticast socket;
    Conduit::CoMutex mutex;
    bool dropped = false;
    bool usable = false;
  };
  class Observer : public Conduit::CoNetworkDispatcher::Observer {
   public:
    explicit Observer(ConduitMulticastClient* client) : client_(client) {}
    void interfaceChanged(int event, const Conduit::CoNetworkInterface* iface) override;

   private:
    ConduitMulticastClient* client_;
  };
  class Link;
  class Loop;
  void run();

  unsigned port_;
  std::string scope_;
  unsigned ttl_;
  std::vector<ConduitDaemonInfo> known_;
  Conduit::CoMutex listMutex_;
  uint64_t crowdedWarnedUs_ = 0;  // guarded by listMutex_: when a dropped record was last logged
  std::unique_ptr<Conduit::CoThread> thread_;
  std::unique_ptr<Conduit::CoMulticast> public_;
  bool publicUsable_ = false;
  std::atomic<uint64_t> nextResync_{0};  // written by resync on the discovery thread and on a caller of setDaemonInfo
  std::atomic<bool> stop_{false};
  std::atomic<bool> started_{false};  // start() was called: interface additions send a search
  std::list<std::unique_ptr<PrivateSocket>> private_;
  Conduit::CoMutex privateMutex_;
  // Guarded by privateMutex_: the checks in a row that found no interface to multicast on, and
  // since when (µs). The first is logged, the count once the interfaces come back or the client
  // ends: on a machine without any the check repeats at every wait, every two seconds.
  uint64_t checksWithoutInterface_ = 0;
  uint64_t withoutInterfaceSinceUs_ = 0;
  void noteInterfaces(uint64_t nowUs);
  void sayChecksWithoutInterface(uint64_t nowUs);
  std::unique_ptr<Observer> observer_;
  std::unique_ptr<Conduit::CoNetworkDispatcher> dispatcher_;
  int wake_[2] = {-1, -1};
};
