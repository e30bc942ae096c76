// Which peers may reach the farm's listeners, and the address they listen on.
//
// The manager's text port has no login and the Conduit gateway takes user names as claims,
// so the network is what protects the farm: every listener (the manager's TCP and UDP port,
// the gateway's node and frame ports, a render server's command and UDP ports) serves only peers
// from the farm's networks and closes any other connection at once (a datagram is dropped).
// The farm's networks are loopback, the networks of this machine's own interfaces (address
// and netmask from the interface list, so the farm's LAN needs no setting) and the networks
// that QS_ALLOWED_NETWORKS names: CIDRs ("10.20.0.0/16", "fd00:1::/64", a bare address for
// one host), separated by commas or spaces. An IPv4 peer seen through an IPv6 socket
// (::ffff:a.b.c.d) is matched as the IPv4 address it is. A datagram from 0.0.0.0 (the source
// of this machine's own multicast when it has no other address) is admitted only when it
// arrived on a loopback interface, since a host on the link can send one by broadcast; a
// connection from 0.0.0.0 never is, whatever QS_ALLOWED_NETWORKS names.
//
// QS_LISTEN_ADDRESS names the one local address the TCP and UDP listeners bind instead of
// every address (a render server binds its own address already).
//
// The interface list is read when the scope is made, and again when a peer matches none of
// the networks and the last reading is at least kInterfaceRereadMs old, so an address that
// the machine takes later (DHCP) joins the farm without a restart.
//
// Refusals are for the caller to log, at most once a minute per address (RefusalToLog).
//
// Thread safety: a scope may be asked from any thread; it guards its state with its own
// mutex. gFarmPeerScope is made on first use.
#pragma once

#include <sys/socket.h>

#include <cstdint>
#include <functional>
#include <map>
#include <mutex>
#include <string>
#include <vector>

#include "transport/inetaddress.h"

inline constexpr const char* kAllowedNetworksEnv = "QS_ALLOWED_NETWORKS";
inline constexpr const char* kListenAddressEnv = "QS_LISTEN_ADDRESS";

// One network: the address bytes (IPv4 in the first 4) and the number of leading bits that
// count.
struct GNetwork {
  short family = GAF_UNSPEC;  // GAF_INET or GAF_INET6
  storage_addr address{};
  int prefix = 0;

  // Whether the address lies in this network; an IPv4-mapped IPv6 address is matched as
  // IPv4.
  bool Contains(const GInetAddress& address) const;
};

// Parses "a.b.c.d/n", "x:y::/n" or a bare address (all bits count). False for anything else:
// a prefix beyond the family's bits, text after the prefix, an empty text.
bool gParseNetwork(const std::wstring& text, GNetwork& out);
// Parses a list separated by commas, spaces or tabs; the entries that do not parse are
// appended to rejected (and left out).
std::vector<GNetwork> gParseNetworkList(const std::string& text, std::vector<std::string>* rejected);

class GPeerScope {
 public:
  // How long a refused address goes unlogged after it was logged.
  static constexpr uint64_t kRefusalLogPeriodMs = 60000;
  // The least time between two readings of the interface list for an unknown peer.
  static constexpr uint64_t kInterfaceRereadMs = 10000;
  // The most addresses whose last refusal is remembered; past it the oldest are forgotten.
  static constexpr size_t kRememberedRefusals = 4096;

  // extra: the further networks. ownNetworks: reads this machine's interface networks
  // (false when the list cannot be read: the last reading stays). clock: monotonic ms.
  // isLoopbackInterface: whether an interface index is a loopback interface (none: no
  // datagram from 0.0.0.0 is admitted).
  GPeerScope(std::vector<GNetwork> extra, std::function<bool(std::vector<GNetwork>&)> ownNetworks,
             std::function<uint64_t()> clock, std::function<bool(unsigned)> isLoopbackInterface = nullptr);
  GPeerScope(const GPeerScope&) = delete;
  GPeerScope& operator=(const GPeerScope&) = delete;

  // Whether a connection from the peer may be served: this machine (loopback), an own
  // network or a further one.
  bool Admits(const GInetAddress& peer);
  bool Admits(const sockaddr_storage& peer) { return Admits(GInetAddress(peer)); }
  // Whether a datagram from the peer that arrived on the interface with that index (0: not
  // known) may be read: as a connection, and from 0.0.0.0 when it arrived on loopback.
  bool AdmitsDatagram(const GInetAddress& peer, unsigned arrivalInterface);
  // Whether a refusal of this peer should be logged now: true at most once per
  // kRefusalLogPeriodMs for each address.
  bool RefusalToLog(const GInetAddress& peer);

 private:
  bool Matches(const GInetAddress& peer) const;  // mutex_ held

  std::mutex mutex_;
  const std::vector<GNetwork> extra_;
  std::vector<GNetwork> own_;  // guarded by mutex_
  std::function<bool(std::vector<GNetwork>&)> read_;
  std::function<uint64_t()> clock_;
  const std::function<bool(unsigned)> isLoopbackInterface_;
  uint64_t readAtMs_ = 0;                          // guarded by mutex_
  std::map<std::wstring, uint64_t> lastRefusal_;  // guarded by mutex_
};

// Whether the process's scope (gFarmPeerScope) admits the peer. A refusal that is due to be
// logged (RefusalToLog) is handed to log as one line: "A connection from <peer> refused on
// <where>: it is not from the farm's networks (QS_ALLOWED_NETWORKS names more)." ("A datagram
// from" for a datagram); where names the port ("the manager's TCP port"). A datagram's
// arrivalInterface is the index of the interface it arrived on (0: not known).
bool gAdmitFarmPeer(const GInetAddress& peer, bool datagram, const wchar_t* where,
                    const std::function<void(const std::wstring& line)>& log, unsigned arrivalInterface = 0);

// This machine's interface networks (address and netmask of every IPv4 and IPv6 address).
bool gReadOwnNetworks(std::vector<GNetwork>& out);

// The process's scope: QS_ALLOWED_NETWORKS read once (an entry that is not a network is
// logged and left out), the interface list, the monotonic clock.
GPeerScope& gFarmPeerScope();

// The address QS_LISTEN_ADDRESS names, read once. False when it is unset or empty (listen on
// every address). A text that is not an address is logged once and gives loopback, so that
// a mistyped setting never opens more than was asked.
bool gListenAddress(GInetAddress& out);
