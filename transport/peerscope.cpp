// The farm's networks: parsing the settings, matching peers, pacing the refusal log.
#include "transport/peerscope.h"

#include <cstdlib>
#include <cstring>
#include <iterator>
#include <utility>

#include "foundation/core/globallog.h"
#include "foundation/core/textcodec.h"
#include "foundation/core/wformat.h"
#include "platform/clock/clock.h"
#include "transport/netif.h"

namespace {

// An IPv4 address written as ::ffff:a.b.c.d becomes that IPv4 address; others stay.
GInetAddress Unmapped(const GInetAddress& address) {
  // Applied to peers and to configured networks alike, so that both sides of a comparison are in
  // the same form.
  if (address.Family() != GAF_INET6) return address;
  static const uint8_t kMappedPrefix[12] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xFF, 0xFF};
  const uint8_t* b = address.Storage().b;
  if (std::memcmp(b, kMappedPrefix, sizeof kMappedPrefix) != 0) return address;
  storage_addr v4{};
  std::memcpy(v4.b, b + 12, 4);
  return GInetAddress(v4, GAF_INET);
}

// This machine: loopback.
bool IsLoopback(const GInetAddress& address) {
  const uint8_t* b = address.Storage().b;
  if (address.Family() == GAF_INET) return b[0] == 127;  // 127.0.0.0/8
  if (address.Family() == GAF_INET6) {
    static const uint8_t kLoopback[16] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1};
    return std::memcmp(b, kLoopback, 16) == 0;
  }
  return false;
}

// The IPv4 address 0.0.0.0: the source of a datagram that this machine sends to a multicast
// group over loopback while no other interface has an address (a search in a machine of its
// own). A host on the link can send it too, in a broadcast to 255.255.255.255 (which Linux
// takes from the network with that source): only the arrival on loopback tells them apart.
bool IsUnspecifiedV4(const GInetAddress& address) {
  const uint8_t* b = address.Storage().b;
  return address.Family() == GAF_INET && b[0] == 0 && b[1] == 0 && b[2] == 0 && b[3] == 0;
}

int FamilyBits(short family) { return family == GAF_INET ? 32 : 128; }

}  // namespace

bool GNetwork::Contains(const GInetAddress& candidate) const {
  const GInetAddress peer = Unmapped(candidate);
  // The second test keeps a default-constructed network from matching a peer that has no family
  // either.
  if (peer.Family() != family || family == GAF_UNSPEC) return false;
  const uint8_t* mine = address.b;
  const uint8_t* theirs = peer.Storage().b;
  int bits = prefix;
  for (int i = 0; bits > 0; ++i, bits -= 8) {
    const uint8_t mask = bits >= 8 ? 0xFF : static_cast<uint8_t>(0xFF << (8 - bits));
    if ((mine[i] & mask) != (theirs[i] & mask)) return false;
  }
  return true;
}

// Works on a local network and assigns out only at the end, so out keeps its value on failure.
bool gParseNetwork(const std::wstring& text, GNetwork& out) {
  const size_t slash = text.find(L'/');
  const std::wstring host = text.substr(0, slash);
  if (host.empty()) return false;
  GNetwork network;
  storage_addr bytes{};
  if (host.find(L':') == std::wstring::npos) {
    // This inet_pton returns 0 for success, unlike the POSIX function of that name, which returns
    // 1.
    if (fcnet::inet_pton(GAF_INET, host.c_str(), bytes.b) != 0) return false;
    network.family = GAF_INET;
  } else {
    // A scope suffix names an interface, not a network.
    if (host.find(L'%') != std::wstring::npos) return false;
    if (fcnet::inet_pton(GAF_INET6, host.c_str(), bytes.b) != 0) return false;
    network.family = GAF_INET6;
  }
  network.prefix = FamilyBits(network.family);
  if (slash != std::wstring::npos) {
    const std::wstring bits = text.substr(slash + 1);
    // Three digits are enough for 128 and keep value from overflowing. The loop below also refuses
    // a sign, a space or a second slash, because everything after the first slash lands here.
    if (bits.empty() || bits.size() > 3) return false;
    int value = 0;
    for (wchar_t c : bits) {
      if (c < L'0' || c > L'9') return false;
      value = value * 10 + (c - L'0');
    }
    if (value > network.prefix) return false;
    network.prefix = value;
  }
  // A mapped IPv4 network is kept as the IPv4 network it names, as peers are matched.
  const GInetAddress unmapped = Unmapped(GInetAddress(bytes, network.family));
  if (unmapped.Family() == GAF_INET && network.family == GAF_INET6) {
    if (network.prefix < 96) return false;
    network.family = GAF_INET;
    network.prefix -= 96;
  }
  network.address = unmapped.Storage();
  out = network;
  return true;
}

std::vector<GNetwork> gParseNetworkList(const std::string& text, std::vector<std::string>* rejected) {
  std::vector<GNetwork> out;
  size_t at = 0;
  while (at < text.size()) {
    const size_t end = text.find_first_of(", \t", at);
    const std::string item = text.substr(at, end == std::string::npos ? std::string::npos : end - at);
    at = end == std::string::npos ? text.size() : end + 1;
    if (item.empty()) continue;
    GNetwork network;
    if (gParseNetwork(fc::Utf8ToWide(item), network)) {
      out.push_back(network);
    } else if (rejected != nullptr) {
      rejected->push_back(item);
    }
  }
  return out;
}

// Appends to out, and leaves it alone when the list cannot be read. The interface's full address
// is stored, host bits included, since Contains masks them.
bool gReadOwnNetworks(std::vector<GNetwork>& out) {
  std::vector<GInterfaceAddress> all;
  if (!gListInterfaceAddresses(all)) return false;
  for (const GInterfaceAddress& a : all) {
    GNetwork network;
    network.family = a.address.Family();
    network.address = a.address.Storage();
    // An address without a netmask stands for itself alone.
    network.prefix = a.prefix >= 0 ? a.prefix : FamilyBits(network.family);
    out.push_back(network);
  }
  return true;
}

GPeerScope::GPeerScope(std::vector<GNetwork> extra, std::function<bool(std::vector<GNetwork>&)> ownNetworks,
                       std::function<uint64_t()> clock, std::function<bool(unsigned)> isLoopbackInterface)
    : extra_(std::move(extra)),
      read_(std::move(ownNetworks)),
      clock_(std::move(clock)),
      isLoopbackInterface_(std::move(isLoopbackInterface)) {
  // The result of this first reading is not checked: loopback and the extra networks match without
  // it, and Admits reads again once the interval has passed.
  readAtMs_ = clock_();
  read_(own_);
}

bool GPeerScope::Matches(const GInetAddress& peer) const {
  if (IsLoopback(Unmapped(peer))) return true;
  for (const GNetwork& n : own_) {
    if (n.Contains(peer)) return true;
  }
  for (const GNetwork& n : extra_) {
    if (n.Contains(peer)) return true;
  }
  return false;
}

// The clock and the reader are called with mutex_ held, so neither may call back into this scope:
// the mutex is not recursive and the call would deadlock.
bool GPeerScope::Admits(const GInetAddress& peer) {
  if (IsUnspecifiedV4(Unmapped(peer))) return false;  // whatever the settings name
  std::lock_guard<std::mutex> guard(mutex_);
  if (Matches(peer)) return true;
  const uint64_t now = clock_();
  if (now - readAtMs_ < kInterfaceRereadMs) return false;
  // Set before the reading, so a failed one also waits the full interval, and a stream of unknown
  // peers costs one reading per 10 seconds. After a reading at 5000, a peer at 12000 is refused
  // outright and one at 15000 causes a new reading.
  readAtMs_ = now;
  // Reading into a separate list keeps the previous networks in use when the reading fails.
  std::vector<GNetwork> fresh;
  if (read_(fresh)) own_ = std::move(fresh);
  return Matches(peer);
}

bool GPeerScope::AdmitsDatagram(const GInetAddress& peer, unsigned arrivalInterface) {
  if (IsUnspecifiedV4(Unmapped(peer))) return isLoopbackInterface_ && isLoopbackInterface_(arrivalInterface);
  return Admits(peer);
}

// A true answer also records the time, so ask once per refusal and log when told to.
bool GPeerScope::RefusalToLog(const GInetAddress& peer) {
  const std::wstring address = peer.Address();
  std::lock_guard<std::mutex> guard(mutex_);
  const uint64_t now = clock_();
  auto found = lastRefusal_.find(address);
  if (found != lastRefusal_.end()) {
    // A silent refusal does not move the stored time. After a line at 1000, a refusal at 30000 is
    // silent and one at 61000 is logged, however many came between.
    if (now - found->second < kRefusalLogPeriodMs) return false;
    found->second = now;
    return true;
  }
  if (lastRefusal_.size() >= kRememberedRefusals) {
    // A flood from many addresses: forget those whose minute is over, else everything, so
    // the table stays bounded (at worst a forgotten address is logged once more).
    for (auto it = lastRefusal_.begin(); it != lastRefusal_.end();) {
      it = now - it->second >= kRefusalLogPeriodMs ? lastRefusal_.erase(it) : std::next(it);
    }
    if (lastRefusal_.size() >= kRememberedRefusals) lastRefusal_.clear();
  }
  lastRefusal_.emplace(address, now);
  return true;
}

GPeerScope& gFarmPeerScope() {
  // A local static is initialised once even when several threads arrive together, so the variable
  // is read and its bad entries are logged a single time. Later changes to the environment have no
  // effect.
  static GPeerScope scope(
      [] {
        const char* text = std::getenv(kAllowedNetworksEnv);
        std::vector<std::string> rejected;
        std::vector<GNetwork> extra = gParseNetworkList(text != nullptr ? text : "", &rejected);
        for (const std::string& item : rejected) {
          nrSysLogBase::GlobalLog(LOG_ERROR, L"%S: \"%S\" is not a network (address/bits); it is left out.",
                                  kAllowedNetworksEnv, item.c_str());
        }
        return extra;
      }(),
      gReadOwnNetworks, [] { return fc::clock::MonotonicMs(); }, gIsLoopbackInterface);
  return scope;
}

bool gAdmitFarmPeer(const GInetAddress& peer, bool datagram, const wchar_t* where,
                    const std::function<void(const std::wstring& line)>& log, unsigned arrivalInterface) {
  GPeerScope& scope = gFarmPeerScope();
  if (datagram ? scope.AdmitsDatagram(peer, arrivalInterface) : scope.Admits(peer)) return true;
  // RefusalToLog is asked first, so a refusal uses up the address's minute even when log is empty.
  if (scope.RefusalToLog(peer) && log) {
    log(fc::WFormat(L"%s %s refused on %s: it is not from the farm's networks (%S names more).",
                    datagram ? L"A datagram from" : L"A connection from", peer.Address(), where, kAllowedNetworksEnv));
  }
  return false;
}

// Leaves out untouched when it returns false, so the caller can preset the address to use when
// nothing is set.
bool gListenAddress(GInetAddress& out) {
  // The bool tells whether the setting holds any text, not whether it parsed: a mistyped address
  // gives true together with 127.0.0.1.
  static const std::pair<bool, GInetAddress> setting = [] {
    const char* text = std::getenv(kListenAddressEnv);
    if (text == nullptr || *text == '\0') return std::make_pair(false, GInetAddress());
    const std::wstring wide = fc::Utf8ToWide(text);
    storage_addr bytes{};
    if (fcnet::inet_pton(GAF_INET, wide.c_str(), bytes.b) == 0) return std::make_pair(true, GInetAddress(bytes, GAF_INET));
    if (fcnet::inet_pton(GAF_INET6, wide.c_str(), bytes.b) == 0) {
      return std::make_pair(true, GInetAddress(bytes, GAF_INET6));
    }
    nrSysLogBase::GlobalLog(LOG_ERROR, L"%S: \"%S\" is not an address; listening on loopback (127.0.0.1) only.",
                            kListenAddressEnv, text);
    return std::make_pair(true, GInetAddress(L"127.0.0.1"));
  }();
  if (setting.first) out = setting.second;
  return setting.first;
}
