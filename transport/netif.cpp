// The interface list and the choice of this machine's address.
#include "transport/netif.h"

#include <ifaddrs.h>
#include <net/if.h>
#include <netinet/in.h>
#include <netpacket/packet.h>

#include <cstdlib>
#include <cstring>
#include <mutex>

#include "foundation/core/textcodec.h"

namespace {

// Reads the system's interface list and picks the address that stands for this machine.
// gThisMachineAddress() first asks NamedAddress() for a configured address, then walks the entries
// of gListInterfaceAddresses() and takes the first that passes its filters. The link list is
// separate and carries hardware addresses and flags. Both lists are read afresh on each call, so
// the address setting is the only state kept here, and its lock guards it.
std::mutex gSettingLock;
std::wstring gAddressSetting;

// The leading one bits of a netmask record of the family; -1 when the mask is missing.
int PrefixOf(const sockaddr* mask, int family) {
  if (mask == nullptr || mask->sa_family != family) return -1;
  const uint8_t* bytes = family == AF_INET
                             ? reinterpret_cast<const uint8_t*>(&reinterpret_cast<const sockaddr_in*>(mask)->sin_addr)
                             : reinterpret_cast<const uint8_t*>(&reinterpret_cast<const sockaddr_in6*>(mask)->sin6_addr);
  const int length = family == AF_INET ? 4 : 16;
  int bits = 0;
  for (int i = 0; i < length; ++i) {
    for (int bit = 7; bit >= 0; --bit) {
      if ((bytes[i] & (1 << bit)) == 0) return bits;
      ++bits;
    }
  }
  return bits;
}

// Parses an address text of either family.
bool ParseAnyFamily(const std::wstring& text, GInetAddress& out) {
  storage_addr bytes{};
  // This inet_pton reports success as 0, unlike the POSIX function of that name. When neither
  // family parses, out is left as it was.
  if (fcnet::inet_pton(GAF_INET, text.c_str(), bytes.b) == 0) {
    out.Init(bytes, GAF_INET);
    return true;
  }
  if (fcnet::inet_pton(GAF_INET6, text.c_str(), bytes.b) == 0) {
    out.Init(bytes, GAF_INET6);
    return true;
  }
  return false;
}

// The address named by the setting or the environment, when any.
bool NamedAddress(GInetAddress& out) {
  std::wstring text;
  {
    // The text is copied under the lock and parsed after its release. The environment is read only
    // when the setting is empty; a setting that does not parse makes this return false, and the
    // interface list then decides.
    std::lock_guard<std::mutex> guard(gSettingLock);
    text = gAddressSetting;
  }
  if (text.empty()) {
    const char* env = std::getenv(kHostAddressEnv);
    if (env && *env) text = fc::Utf8ToWide(env);
  }
  return !text.empty() && ParseAnyFamily(text, out);
}

}  // namespace

bool gListInterfaceAddresses(std::vector<GInterfaceAddress>& out) {
  ifaddrs* list = nullptr;
  if (getifaddrs(&list) != 0) return false;
  for (ifaddrs* it = list; it; it = it->ifa_next) {
    // An interface without an address still has an entry, with a null ifa_addr.
    if (!it->ifa_addr) continue;
    int family = it->ifa_addr->sa_family;
    if (family != AF_INET && family != AF_INET6) continue;
    sockaddr_storage record{};
    // Copies only the size that belongs to the family, as an IPv4 record is shorter than
    // sockaddr_storage and reading more would run past it.
    std::memcpy(&record, it->ifa_addr,
                family == AF_INET ? sizeof(sockaddr_in) : sizeof(sockaddr_in6));
    GInterfaceAddress entry;
    entry.name = it->ifa_name ? it->ifa_name : "";
    entry.index = it->ifa_name ? if_nametoindex(it->ifa_name) : 0;
    entry.flags = it->ifa_flags;
    entry.address = GInetAddress(record);
    entry.address.SetPort(0);
    entry.prefix = PrefixOf(it->ifa_netmask, family);
    out.push_back(entry);
  }
  freeifaddrs(list);
  return true;
}

bool gListInterfaceLinks(std::vector<GInterfaceLink>& out) {
  ifaddrs* list = nullptr;
  if (getifaddrs(&list) != 0) return false;
  for (ifaddrs* it = list; it; it = it->ifa_next) {
    if (!it->ifa_addr || it->ifa_addr->sa_family != AF_PACKET) continue;
    const auto* ll = reinterpret_cast<const sockaddr_ll*>(it->ifa_addr);
    GInterfaceLink link;
    link.name = it->ifa_name ? it->ifa_name : "";
    link.index = static_cast<unsigned>(ll->sll_ifindex);
    link.flags = it->ifa_flags;
    link.hardwareType = ll->sll_hatype;
    // Both hardware and sll_addr hold 8 bytes, while sll_halen can be larger: a 20-byte InfiniBand
    // address is cut to its first 8.
    link.hardwareLength = ll->sll_halen > 8 ? 8 : ll->sll_halen;
    std::memcpy(link.hardware, ll->sll_addr, static_cast<size_t>(link.hardwareLength));
    out.push_back(link);
  }
  freeifaddrs(list);
  return true;
}

bool gIsLoopbackInterface(unsigned index) {
  if (index == 0) return false;
  std::vector<GInterfaceLink> links;
  if (!gListInterfaceLinks(links)) return false;
  for (const GInterfaceLink& link : links) {
    if (link.index == index) return (link.flags & IFF_LOOPBACK) != 0;
  }
  return false;
}

bool gIsQualifyingAddress(const GInetAddress& address) {
  const uint8_t* b = address.Storage().b;
  if (address.Family() == GAF_INET) {
    return !(b[0] == 127 && b[1] == 0 && b[2] == 0 && b[3] == 1);
  }
  if (address.Family() == GAF_INET6) {
    static const uint8_t kLoopback[16] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1};
    if (std::memcmp(b, kLoopback, 16) == 0) return false;
    // The mask keeps the top two bits of the second byte, so fe80 to febf match and fec0 does not.
    if (b[0] == 0xFE && (b[1] & 0xC0) == 0x80) return false;  // link-local fe80::/10
    return true;
  }
  return false;
}

bool gThisMachineAddress(short family, GInetAddress& out, std::string* ifName) {
  GInetAddress named;
  // A named address of the wrong family is passed over and the search goes on in the list. One
  // that fits is taken as it stands, without the up, loopback or qualifying tests.
  if (NamedAddress(named) && (family == GAF_UNSPEC || named.Family() == family)) {
    out = named;
    if (ifName) {
      ifName->clear();
      std::vector<GInterfaceAddress> all;
      // If the list cannot be read, all stays empty and so does the name, but the named address
      // still counts as found.
      gListInterfaceAddresses(all);
      for (const GInterfaceAddress& a : all) {
        if (a.address == named) {
          *ifName = a.name;
          break;
        }
      }
    }
    return true;
  }
  std::vector<GInterfaceAddress> all;
  if (!gListInterfaceAddresses(all)) return false;
  for (const GInterfaceAddress& a : all) {
    if (!(a.flags & IFF_UP) || (a.flags & IFF_LOOPBACK)) continue;
    if (family != GAF_UNSPEC && a.address.Family() != family) continue;
    if (!gIsQualifyingAddress(a.address)) continue;
    out = a.address;
    if (ifName) *ifName = a.name;
    return true;
  }
  return false;
}

void gSetHostAddressSetting(const wchar_t* text) {
  std::lock_guard<std::mutex> guard(gSettingLock);
  gAddressSetting = text ? text : L"";
}
