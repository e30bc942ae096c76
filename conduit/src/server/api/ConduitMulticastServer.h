// ConduitMulticastServer: the daemon's side of discovery. It is the process's discovery
// client (so no other may exist while it runs), announces the daemon on the group, answers
// searches (FIND_SERVERS) and other servers' announcements (DISCOVER_SERVERS) by unicast
// with its own daemon info, keeps the list of servers it hears of (GetDaemonList answers from
// it), and announces its removal (REMOVE_SERVER) when destroyed.
//
// Until the first setDaemonInfo it is in local mode: announcements from other machines get
// no answer. A server without a storage id sends nothing; with broadcast off it only listens.
// Searches are matched exactly: by database when one is named, else by storage id, else every
// server answers.
//
// A peer filter (setPeerFilter; the program that runs the daemon sets it) decides which
// senders are heard at all: a datagram from a sender it refuses is dropped before it is read,
// so it is neither answered nor recorded. Without a filter every sender is heard.
//
// Threads: handleMessage and resync run on the discovery thread "Conduit Multicast";
// setDaemonInfo runs on the daemon's and the network monitor's threads. The lock guards the
// own record and its stream text and is held around every send.
#pragma once

#include <sys/socket.h>

#include <atomic>
#include <mutex>
#include <string>

#include "ConduitDaemonInfo.h"
#include "ConduitMulticastClient.h"

class ConduitMulticastServer : public ConduitMulticastClient {
 public:
  ConduitMulticastServer(unsigned port, const char* group, int ttl, bool broadcast);
  ~ConduitMulticastServer() override;

  // Decides, for the process's discovery server, whether a datagram's sender is heard, given
  // the index of the interface the datagram arrived on (0: not known); it is asked on the
  // discovery thread and must not block. Null (the default) hears every sender.
  using PeerFilter = bool (*)(const sockaddr_storage& sender, unsigned arrivalInterface);
  static void setPeerFilter(PeerFilter filter);

  // The running discovery server of the process, or null.
  static ConduitMulticastServer* existingServer();

  bool handleMessage(unsigned kind, const Conduit::rcAttrStream& data, const char* senderAddress,
                     unsigned senderPort) override;
  void resync() override;
  // With broadcast off nothing at all is sent (the discovery client's own searches neither).
  void sendRequest(unsigned kind, const Conduit::rcAttrStream& data, const char* host, unsigned port) override;

  // Stores the record and announces it at once when it differs from the stored one.
  void setDaemonInfo(const ConduitDaemonInfo& info);
  bool localMode() const { return localMode_.load(); }

 protected:
  bool admitsSender(const sockaddr_storage& sender, unsigned arrivalInterface) override;

 private:
  // The presence announcement (DISCOVER_SERVERS to the group), when broadcast is on.
  void announce();
  // Sends one message with the own record; nothing without a storage id.
  void send(unsigned kind, const char* host, unsigned port);

  std::recursive_mutex lock_;
  ConduitDaemonInfo own_;        // guarded by lock_
  std::string ownStream_;        // guarded by lock_
  const bool broadcast_;
  std::atomic<bool> localMode_{true};
};

// Starts the process's discovery server with the daemon's settings ("MulticastPort",
// "Broadcast" of section Server, the network configuration's group and time-to-live) and the
// daemon info. In single-connection mode a daemon-list file (not "none" or empty) seeds the
// known servers and is deleted. The caller destroys it with ConduitMulticastClient::destroyInstance.
// A discovery port of 0 turns discovery off: nothing is started, a notice says so, and the
// answer is false (clients then reach the daemon only by its node port).
bool ConduitStartDiscoveryServer(ConduitDaemonInfo& info, int childSocket, const char* daemonListFile);
