// ConduitDaemonIdentity: how a Conduit daemon fills the record that describes it to clients
// and to discovery (ConduitDaemonInfo), and how it follows changes of the host's network.
//
// Everything is read from the running configuration (ConduitServerAPI::getConfigValue,
// section "Server") and the environment:
//   - names: DisplayName from "Name" (default the host's display name), HostName from the
//     system;
//   - metadata addresses: "NodeIP" when set (exactly that one), else the dispatcher's IPv4
//     metadata interfaces without loopback, falling back to loopback when there is no other;
//   - data addresses: IP0, IP1, ... up to the first missing or empty key, else the dispatcher's
//     IPv4 data interfaces without loopback (no fallback: a host with only loopback publishes
//     no data address and warns "No data interface found");
//   - ports: CONDUITD_TCP_NODE_PORT / CONDUITD_TCP_FRAME_PORT (when above 0) or the port texts
//     "NodePort" / "FramePort" ("first[:last]", -1 for any port from 49152 to 65535);
//   - second half, once the implementation is known: host UUID, the implementation's
//     description, the storage id ("<host uuid>-<database>" unless the implementation set one)
//     and the product version text.
//
// The process-wide interface dispatcher is made on first use, follows the network monitor and
// lives as long as the process. ConduitNetworkMonitor refreshes the names and addresses on the
// network monitor's thread and publishes the new record through the base server's lock and to
// the discovery server, so a request never reads a half-written record.
#pragma once

#include <string>
#include <vector>

#include "ConduitDaemonInfo.h"
#include "network/CoNetworkDispatcher.h"
#include "network/CoNetworkMonitor.h"

// One port or port range of the configuration. Port texts: one number, or "first:last"; each
// part read like atoi (so a text that is no number gives 0: the system chooses); a first
// number of -1 gives 49152..65535; an empty text keeps the default (one port, no last).
struct ConduitPortRange {
  int first = 0;
  int last = 0;
  bool hasLast = false;
};
ConduitPortRange ConduitParsePortText(const char* text, int defaultPort);

namespace ConduitDaemonIdentity {

// The interfaces of one dispatcher type (METADATA or DATA), IPv4 only, loopback left out
// unless no other exists and loopbackFallback is true. Throws CoException when the system's
// list cannot be read.
void getLocalInterfaces(Conduit::CoNetworkDispatcher::Type type, std::vector<Conduit::CoNetworkInterface>& list,
                        bool loopbackFallback);

void readDisplayName(ConduitDaemonInfo& info);
void readHostName(ConduitDaemonInfo& info);
void selectMetadataInterfaces(ConduitDaemonInfo& info);
void selectDataInterfaces(ConduitDaemonInfo& info);

// Node and frame ports, and the OS type. In single-connection mode the node port the daemon
// listens on is chosen by the system; configuredNodePort receives the configured first port.
// Re-reads the system's interface list (the daemon does so as it starts).
void refreshInterfaces();

void setPorts(ConduitDaemonInfo& info, bool singleConnection, int& configuredNodePort);

// The second half: host UUID, the implementation's description (through the node server),
// storage id and product version text. Throws CoException "Server has no storage id and no
// host uuid!" when neither the implementation nor the host supplies one.
void completeIdentity(ConduitDaemonInfo& info);

}  // namespace ConduitDaemonIdentity

// Refreshes names and addresses after each network change while it exists.
class ConduitNetworkMonitor : public Conduit::CoNetworkMonitor::Observer {
 public:
  ConduitNetworkMonitor();
  ConduitNetworkMonitor(const ConduitNetworkMonitor&) = delete;
  ConduitNetworkMonitor& operator=(const ConduitNetworkMonitor&) = delete;
  ~ConduitNetworkMonitor() override;
  void networkChanged() override;
};
