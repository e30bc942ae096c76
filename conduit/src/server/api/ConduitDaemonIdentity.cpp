// ConduitDaemonIdentity: filling the daemon's description (names, interfaces, ports) and
// refreshing it when the host's network changes.
#include "ConduitDaemonIdentity.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "ConduitBaseServerAPI.h"
#include "ConduitMulticastServer.h"
#include "ConduitNodeServerAPI.h"
#include "ConduitOS.h"
#include "ConduitServerAPI.h"
#include "loggerBase/CoMsg.h"
#include "network/CoNetworkInterface.h"
#include "osal/CoCheck.h"
#include "osal/CoException.h"
#include "tcp/CoIoTcpDescriptor.h"

using Conduit::CoException;
using Conduit::CoMsg;
using Conduit::CoMsgBuilder;
using Conduit::CoNetworkDispatcher;
using Conduit::CoNetworkInterface;

// These are macros and not functions so that __FILE__ and __LINE__ name the place that logs.
#define ID_DEBUG CoMsgBuilder<0>(__FILE__, __LINE__, CoMsg::postDebug)
#define ID_WARN CoMsgBuilder<0>(__FILE__, __LINE__, CoMsg::postWarning)
#define ID_NOTICE CoMsgBuilder<0>(__FILE__, __LINE__, CoMsg::postNotice)
#define ID_ERROR CoMsgBuilder<0>(__FILE__, __LINE__, CoMsg::postError)

namespace {

// The dynamic port range, used when a configured port is -1 and for the frame port of a
// single-connection server.
constexpr int kAnyPortFirst = 49152;
constexpr int kAnyPortLast = 65535;

// Made on first use and kept for the life of the process: it follows the network monitor.
CoNetworkDispatcher& dispatcher() {
  // Allocated and never deleted, so no static destructor takes it away at exit while another
  // thread may still use it.
  static CoNetworkDispatcher* d = new CoNetworkDispatcher(CoNetworkDispatcher::MONITOR);
  return *d;
}

// The flag defined passes on getConfigValue's own answer, so callers can tell a missing key from
// one with an empty value.
std::string configText(const char* section, const char* key, bool& defined) {
  ConduitStr value;
  defined = ConduitServerAPI::getConfigValue(section, key, value, "");
  return value.c_str();
}

// A positive port number from the environment, else 0.
int environmentPort(const char* name) {
  // atoi gives 0 for text that is not a number and lets a negative value through, so callers must
  // test for a result above 0.
  const char* text = std::getenv(name);
  return text != nullptr ? std::atoi(text) : 0;
}

}  // namespace

// Accepts "first" or "first:last". "7000" gives 7000 to 7000, "7000:7010" gives that range with
// hasLast set, and null or empty text gives the default port for both ends.
ConduitPortRange ConduitParsePortText(const char* text, int defaultPort) {
  ConduitPortRange range;
  range.first = range.last = defaultPort;
  if (text == nullptr || *text == '\0') return range;
  const std::string whole(text);
  const size_t colon = whole.find(':');
  // Without a colon, find returns npos and substr takes the whole text.
  range.first = std::atoi(whole.substr(0, colon).c_str());
  range.last = range.first;
  if (colon != std::string::npos) {
    std::string rest = whole.substr(colon + 1);
    const size_t second = rest.find(':');  // a third part is ignored
    if (second != std::string::npos) rest.resize(second);
    range.last = std::atoi(rest.c_str());
    range.hasLast = true;
  }
  // A first port of -1 means any port and overrides a given last one: "-1:8000" also gives 49152
  // to 65535.
  if (range.first == -1) {
    range.first = kAnyPortFirst;
    range.last = kAnyPortLast;
    range.hasLast = true;
  }
  return range;
}

namespace ConduitDaemonIdentity {

// Asks for IPv4 interfaces without loopback, then once more with loopback if none were found and
// the caller allows it. A failed query throws, while an empty list is a normal result that the
// caller must handle.
void getLocalInterfaces(CoNetworkDispatcher::Type type, std::vector<CoNetworkInterface>& list, bool loopbackFallback) {
  auto ask = [&](bool allowLoopback) {
    auto filter = [allowLoopback](const CoNetworkInterface& i) {
      const unsigned a = i.getAttributes();
      return (a & CoNetworkInterface::IPV4) != 0 && (allowLoopback || (a & CoNetworkInterface::LOOPBACK) == 0);
    };
    if (!dispatcher().getInterfaces(list, type, filter)) {
      const std::string text = std::string("Unable to retrieve local ") + CoNetworkDispatcher::getTypeStr(type) +
                               " network interfaces: " + dispatcher().lastError();
      CoException(__LINE__, __FILE__).fire(text.c_str(), nullptr);
    }
  };
  ask(false);
  if (list.empty() && loopbackFallback) ask(true);
}

void refreshInterfaces() { dispatcher().refresh(true); }

// The host's own display name serves as the default, so a configured Name wins.
void readDisplayName(ConduitDaemonInfo& info) {
  std::string host;
  Conduit::CoNetworkLocal::getDisplayName(host);
  ConduitStr name;
  ConduitServerAPI::getConfigValue("Server", "Name", name, host.c_str());
  info.setDisplayName(name.c_str());
}

void readHostName(ConduitDaemonInfo& info) {
  std::string host;
  if (!Conduit::CoNetworkLocal::getHostName(host)) host = "localhost";
  info.setHostName(host.c_str());
}

// A configured NodeIP replaces detection altogether and fills slot 0 only. Slots that are not
// written keep their old contents, so a caller that refreshes a record must clear it first.
void selectMetadataInterfaces(ConduitDaemonInfo& info) {
  bool defined = false;
  const std::string nodeIp = configText("Server", "NodeIP", defined);
  if (defined && !nodeIp.empty()) {
    info.setIP(0, nodeIp.c_str());
    ID_DEBUG("Using '%s' as metadata interface [conduit.cfg]", nodeIp.c_str());
    return;
  }
  std::vector<CoNetworkInterface> list;
  getLocalInterfaces(CoNetworkDispatcher::METADATA, list, true);
  if (list.empty()) {
    ID_WARN("No metadata interface found");
    return;
  }
  for (unsigned i = 0; i < list.size(); ++i) {
    ID_DEBUG("Using '%s/%s' as metadata interface %u", list[i].getName(), list[i].getIP(), i);
    info.setIP(i, list[i].getIP());
  }
}

// Reads IP0, IP1 and so on up to the first key that is missing or empty: with IP0 and IP2 set,
// only IP0 is used. Detection runs only if not even IP0 is configured.
void selectDataInterfaces(ConduitDaemonInfo& info) {
  int found = 0;
  for (;; ++found) {
    char key[16];
    std::snprintf(key, sizeof key, "IP%d", found);
    bool defined = false;
    const std::string value = configText("Server", key, defined);
    if (!defined || value.empty()) break;
    ID_DEBUG("Using '%s' as frame interface %d [conduit.cfg]", value.c_str(), found);
    info.setFrameIP(static_cast<unsigned>(found), value.c_str());
  }
  if (found > 0) return;
  std::vector<CoNetworkInterface> list;
  // No loopback fallback here, unlike the metadata interfaces: a host with only loopback gets a
  // warning and no data address.
  getLocalInterfaces(CoNetworkDispatcher::DATA, list, false);
  if (list.empty()) {
    ID_WARN("No data interface found");
    return;
  }
  for (unsigned j = 0; j < list.size(); ++j) {
    ID_DEBUG("Using '%s/%s' as data interface %u", list[j].getName(), list[j].getIP(), j);
    info.setFrameIP(j, list[j].getIP());
  }
}

// For each port the environment wins over the configuration, and that over the default.
void setPorts(ConduitDaemonInfo& info, bool singleConnection, int& configuredNodePort) {
  ConduitPortRange node;
  const int envNode = environmentPort("CONDUITD_TCP_NODE_PORT");
  if (envNode > 0) {
    node.first = node.last = envNode;
  } else {
    bool defined = false;
    node = ConduitParsePortText(configText("Server", "NodePort", defined).c_str(), 7549);
  }
  // Saved before the single-connection case below overwrites the port with 0, so the caller still
  // learns which port was configured.
  configuredNodePort = node.first;
  info.setNodePort(node.first);
  info.setNodePortLast(node.last);
  if (singleConnection) {
    info.setNodePort(0);
    info.setNodePortLast(0);
  }
  info.setOSType(ConduitOS::getOSType());

  ConduitPortRange frame;
  const int envFrame = environmentPort("CONDUITD_TCP_FRAME_PORT");
  if (envFrame > 0) {
    frame.first = frame.last = envFrame;
  } else {
    bool defined = false;
    frame = ConduitParsePortText(configText("Server", "FramePort", defined).c_str(), 7550);
  }
  // Only a lone positive port is widened: 7550 becomes 49152 to 65535, while an explicit range
  // such as "7550:7560" is kept.
  if (singleConnection && frame.first > 0 && !frame.hasLast) {
    frame.first = kAnyPortFirst;
    frame.last = kAnyPortLast;
  }
  info.setFramePort(frame.first);
  info.setFramePortLast(frame.last);
}

// The order matters. The UUID is set first so that the node server sees it in the description; the
// node server's version then replaces info, and only what it left empty is filled in below. The
// node server must already exist.
void completeIdentity(ConduitDaemonInfo& info) {
  std::string uuid;
  if (Conduit::CoNetworkLocal::getUUID(uuid)) {
    info.setHostUUID(uuid.c_str());
  } else {
    uuid.clear();
  }
  ID_NOTICE("Host UUID: %s", uuid.c_str());

  ConduitServerInfo description(info);
  ConduitNodeServerAPI* nodeServer = ConduitNodeServerAPI::instance();
  CO_CHECK(nodeServer != nullptr && "nodeServer");
  nodeServer->getServerInfo(description);
  info = description.getDaemonInfo();

  // A storage id from the node server is kept. Otherwise it is made from the UUID and the root
  // id's database part, so "abc" and "x" give "abc-x"; without a UUID there is nothing to build it
  // from.
  if (*info.getStorageId() == '\0') {
    if (uuid.empty()) CoException(__LINE__, __FILE__).fire("Server has no storage id and no host uuid!", nullptr);
    const std::string storage = uuid + "-" + description.getId().getDB();
    info.setStorageId(storage.c_str());
  }
  if (*info.getProductVersionStr() == '\0') {
    char text[128];
    std::snprintf(text, sizeof text, "%d.%d.%d", info.getProductVersionMajor(), info.getProductVersionMinor(),
                  info.getProductVersionMaint());
    info.setProductVersionStr(text);
  }
}

}  // namespace ConduitDaemonIdentity

ConduitNetworkMonitor::ConduitNetworkMonitor() { enable(); }

ConduitNetworkMonitor::~ConduitNetworkMonitor() { disable(); }

// Rebuilds the network part of the daemon's description, publishes it, then tells discovery and
// the node server. Nothing is published until every lookup has succeeded, so an exception on the
// way is logged and leaves the old record in place.
void ConduitNetworkMonitor::networkChanged() {
  CO_CHECK(ConduitNodeServerAPI::instance() != nullptr && "nodeServer");
  Conduit::CoIoTcpDescriptor::resetCachedValues();
  try {
    ConduitBaseServerAPI* base = ConduitBaseServerAPI::instance();
    if (base == nullptr) return;
    dispatcher().refresh(true);
    // Work on a copy and publish it whole, so that a request never sees a half-built record.
    ConduitDaemonInfo fresh = base->daemonInfo();
    // The select functions only write the slots they find, so without this a host that went from
    // three interfaces to one would keep two stale addresses.
    fresh.clearIPs();
    ConduitDaemonIdentity::readDisplayName(fresh);
    ConduitDaemonIdentity::readHostName(fresh);
    ConduitDaemonIdentity::selectMetadataInterfaces(fresh);
    ConduitDaemonIdentity::selectDataInterfaces(fresh);
    // Copies only the network fields and not the whole record, so a change made to another field
    // since the copy was taken is not undone.
    base->updateDaemonInfo([&fresh](ConduitDaemonInfo& info) {
      info.clearIPs();
      for (unsigned i = 0; i < ConduitDaemonInfo::MAX_IPS; ++i) {
        if (*fresh.getIP(i) != '\0') info.setIP(i, fresh.getIP(i));
        if (*fresh.getFrameIP(i) != '\0') info.setFrameIP(i, fresh.getFrameIP(i));
      }
      info.setDisplayName(fresh.getDisplayName());
      info.setHostName(fresh.getHostName());
    });
    // Comes after the update, so that discovery announces the new record.
    if (ConduitMulticastServer* discovery = ConduitMulticastServer::existingServer())
      discovery->setDaemonInfo(base->daemonInfo());
    ConduitNodeServerAPI::instance()->networkEvent();
  } catch (const std::exception& e) {
    ID_ERROR("%s", e.what());
  }
}
