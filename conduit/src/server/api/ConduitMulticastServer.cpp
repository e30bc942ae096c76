// ConduitMulticastServer: the daemon's announcements and its answers to discovery searches.
#include "ConduitMulticastServer.h"

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <vector>

#include "ConduitMulticastProtocol.h"
#include "ConduitOS.h"
#include "ConduitServerAPI.h"
#include "loggerBase/CoMsg.h"
#include "network/CoNetworkConfig.h"
#include "osal/CoCheck.h"
#include "rcApi/rcAttrStream.h"

using Conduit::CoMsg;
using Conduit::CoMsgBuilder;
using Conduit::rcAttrStream;
namespace Proto = ConduitMulticastProtocol;

// Announces this daemon to discovery clients and answers their searches. setDaemonInfo stores the
// daemon's record and its serialised text under one lock; send transmits that text, and
// handleMessage compares incoming messages with the record to decide on a reply. Nothing goes out
// while the record has no storage id or broadcasting is off, though incoming records are still
// added to the server list. ConduitStartDiscoveryServer reads the configuration, creates the
// server and then merges an optional daemon list.
#define MS_DEBUG CoMsgBuilder<0>(__FILE__, __LINE__, CoMsg::postDebug)
#define MS_NOTICE CoMsgBuilder<0>(__FILE__, __LINE__, CoMsg::postNotice)
#define MS_WARN CoMsgBuilder<0>(__FILE__, __LINE__, CoMsg::postWarning)
#define MS_ERROR CoMsgBuilder<0>(__FILE__, __LINE__, CoMsg::postError)

namespace {

int multicastDebugLevel() {
  // Evaluated on the first call only, so later changes to the environment have no effect. An unset
  // or non-numeric value gives 0.
  static const int level = [] {
    const char* t = std::getenv("CONDUIT_MULTICAST_DEBUG");
    return t != nullptr ? std::atoi(t) : 0;
  }();
  return level;
}

std::atomic<ConduitMulticastServer*> multicastInstance{nullptr};
std::atomic<ConduitMulticastServer::PeerFilter> peerFilter{nullptr};

}  // namespace

ConduitMulticastServer::ConduitMulticastServer(unsigned port, const char* group, int ttl, bool broadcast)
    : ConduitMulticastClient(port, group, static_cast<unsigned>(ttl),
                             "Clients reach this server on its node port only; MulticastPort = 0 in the [Server] "
                             "section of its configuration file (conduit.cfg) turns discovery off."),
      broadcast_(broadcast) {
  // Recorded before start(), so existingServer() already finds this object when discovery begins.
  multicastInstance = this;
  start(false);
}

ConduitMulticastServer::~ConduitMulticastServer() {
  // Stopped here and not left to the base destructor, because by then this class's members and
  // overrides would be gone while the thread might still use them.
  stopThread();
  if (broadcast_) {
    // An exception leaving a destructor would terminate the process, so a failed farewell is
    // logged instead.
    try {
      send(Proto::REMOVE_SERVER, nullptr, 0);
    } catch (const std::exception& e) {
      MS_ERROR("Could not multicast shutdown: %s", e.what());
    }
  }
  if (multicastInstance.load() == this) multicastInstance = nullptr;
}

ConduitMulticastServer* ConduitMulticastServer::existingServer() { return multicastInstance.load(); }

void ConduitMulticastServer::setPeerFilter(PeerFilter filter) { peerFilter.store(filter); }

bool ConduitMulticastServer::admitsSender(const sockaddr_storage& sender, unsigned arrivalInterface) {
  // Loaded once, so the null test and the call use the same pointer even if setPeerFilter runs in
  // between. With no filter set, every sender is admitted.
  const PeerFilter admits = peerFilter.load();
  return admits == nullptr || admits(sender, arrivalInterface);
}

void ConduitMulticastServer::send(unsigned kind, const char* host, unsigned port) {
  // Held across the whole send, so setDaemonInfo cannot replace the text while it is being
  // transmitted.
  std::lock_guard<std::recursive_mutex> guard(lock_);
  if (*own_.getStorageId() == '\0') return;
  sendRequest(kind, rcAttrStream(ownStream_), host, port);
}

void ConduitMulticastServer::sendRequest(unsigned kind, const rcAttrStream& data, const char* host, unsigned port) {
  // The messages sent by this class pass through here, which makes this the one gate that keeps a
  // non-broadcasting server silent.
  if (!broadcast_) return;
  ConduitMulticastClient::sendRequest(kind, data, host, port);
}

void ConduitMulticastServer::setDaemonInfo(const ConduitDaemonInfo& info) {
  const std::string text = info.toAttrStream().getStreamStr();
  {
    std::lock_guard<std::recursive_mutex> guard(lock_);
    // An unchanged record ends here, so repeated calls with the same data cause no further
    // announcement. Text and record are replaced under the same lock, and readers that take it
    // never see one without the other.
    if (text == ownStream_) return;
    ownStream_ = text;
    own_ = info;
  }
  addServer(info);
  localMode_ = false;
  if (multicastDebugLevel() > 0) MS_DEBUG("Conduit Multicast: local mode %s", "off");
  // Announced at once; the periodic step (and its schedule) stays with the discovery thread.
  announce();
}

// Failures are logged and not passed on, so setDaemonInfo and resync carry on when the network
// refuses the message.
void ConduitMulticastServer::announce() {
  if (!broadcast_) return;
  try {
    send(Proto::DISCOVER_SERVERS, nullptr, 0);
  } catch (const std::exception& e) {
    MS_WARN("Could not broadcast presence: %s", e.what());
  }
}

void ConduitMulticastServer::resync() {
  announce();
  ConduitMulticastClient::resync();
}

// Returns false for the invalid kind and the two service markers, and true for the rest, including
// unknown kinds, which are otherwise ignored.
bool ConduitMulticastServer::handleMessage(unsigned kind, const rcAttrStream& data, const char* sender,
                                           unsigned senderPort) {
  bool reply = false;
  ConduitDaemonInfo own;
  {
    std::lock_guard<std::recursive_mutex> guard(lock_);
    // Works on a copy, so the lock is not held while records are parsed, added and compared.
    own = own_;
  }
  switch (kind) {
    case Proto::INVALID:
    case Proto::START_OF_SERVICES:
    case Proto::END_OF_SERVICES:
      return false;
    case Proto::DISCOVER_SERVERS: {
      ConduitDaemonInfo record = ConduitDaemonInfo::fromAttrStream(data);
      // A daemon can receive its own announcement and must not answer itself. The comparison uses
      // the record as it was sent, before normalizeDaemonInfo adjusts it with the sender's
      // address.
      reply = !record.isSameServer(own);
      // In local mode only senders on this machine get an answer; setDaemonInfo ends that mode.
      if (localMode_.load() && !ConduitOS::isLocalIP(sender)) reply = false;
      normalizeDaemonInfo(record, sender);
      addServer(record);
      break;
    }
    // Recorded but never answered; otherwise two daemons would keep replying to each other's
    // replies.
    case Proto::DISCOVER_SERVERS_REPLY: {
      ConduitDaemonInfo record = ConduitDaemonInfo::fromAttrStream(data);
      normalizeDaemonInfo(record, sender);
      addServer(record);
      break;
    }
    case Proto::REMOVE_SERVER: {
      ConduitDaemonInfo record = ConduitDaemonInfo::fromAttrStream(data);
      // A removal naming this daemon while it still runs is answered with its current record.
      reply = record.isSameServer(own);
      break;
    }
    case Proto::FIND_SERVERS: {
      std::string database, storage;
      data.getStringValue("Database", database);
      data.getStringValue("StorageId", storage);
      // Database takes precedence over StorageId. A search giving both, with a matching StorageId
      // but a different Database, gets no reply; a search giving neither is answered by every
      // broadcasting daemon that has a storage id.
      if (!database.empty()) {
        reply = database == own.getDatabase();
      } else if (!storage.empty()) {
        reply = storage == own.getStorageId();
      } else {
        reply = true;
      }
      break;
    }
    default:
      return true;
  }
  if (reply && broadcast_) {
    if (multicastDebugLevel() >= 1)
      MS_DEBUG("Conduit Multicast: Replying to '%s' from '%s:%u'", Proto::typeStr(kind), sender, senderPort);
    send(Proto::DISCOVER_SERVERS_REPLY, sender, senderPort);
  }
  return true;
}

// Returns false only when discovery is turned off; an unreadable daemon list is logged and still
// gives true. The caller's info may come back with a different node port.
bool ConduitStartDiscoveryServer(ConduitDaemonInfo& info, int childSocket, const char* daemonListFile) {
  unsigned port = 7555, ttl = 1;
  std::string group = "224.0.0.1";
  Conduit::CoNetworkConfig& config = Conduit::CoNetworkConfig::getInstance();
  config.getSelfDiscoveryPort(port);
  config.getSelfDiscoveryScope(group);
  config.getSelfDiscoveryTTL(ttl);
  int configured = 0;
  // The port settles in three steps: 7555, then the network configuration, then MulticastPort of
  // the Server section, which falls back to the value reached so far.
  if (ConduitServerAPI::getConfigValue("Server", "MulticastPort", configured, static_cast<int>(port)))
    port = static_cast<unsigned>(configured);
  if (port == 0) {
    MS_NOTICE("Conduit discovery is off (Server MulticastPort is 0): clients reach this daemon on its node port %d only",
              info.getNodePort());
    return false;
  }
  bool broadcast = true;
  ConduitServerAPI::getConfigValue("Server", "Broadcast", broadcast, true);
  MS_DEBUG("Starting Multicast Server [%u/%s ttl:%d broadcast:%s]", port, group.c_str(), static_cast<int>(ttl),
           broadcast ? "yes" : "no");
  // Not deleted here; the object outlives this call and is reached through existingServer().
  auto* server = new ConduitMulticastServer(port, group.c_str(), static_cast<int>(ttl), broadcast);
  server->setDaemonInfo(info);

  const std::string file = daemonListFile != nullptr ? daemonListFile : "";
  if (childSocket == 0 || file.empty() || file == "none") return true;
  MS_DEBUG("Setting daemon list for multicast client...");
  std::vector<ConduitDaemonInfo> list;
  try {
    std::ifstream in(file, std::ios::binary);
    if (!in) throw std::runtime_error("cannot open the file");
    std::stringstream text;
    text << in.rdbuf();
    in.close();
    // The list is consumed once. The file is removed before its text is parsed, so a malformed
    // list is gone as well.
    std::remove(file.c_str());
    Proto::readServerList(text.str(), list, nullptr);
  } catch (const std::exception& e) {
    MS_ERROR("Failed reading daemon list file %s: %s", file.c_str(), e.what());
  }
  // Also runs after a failed read, with whatever entries were parsed until then, possibly none.
  server->setServers(list);
  for (const auto& entry : list) {
    // Looks for this daemon's own entry by storage id. If info says node port 7000 and the entry
    // says 7001, info takes 7001 and the second setDaemonInfo announces the changed record; with
    // equal ports that call returns early.
    if (std::string(entry.getStorageId()) != info.getStorageId()) continue;
    info.setNodePort(entry.getNodePort());
    if (port > 0) {
      server->setDaemonInfo(info);
    } else {
      server->addServer(info);
    }
    break;
  }
  return true;
}
