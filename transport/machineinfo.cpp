// This machine's MAC and description, from the interface list, sysinfo and uname.
#include "transport/machineinfo.h"

#include <net/if.h>
#include <net/if_arp.h>
#include <pwd.h>
#include <sys/sysinfo.h>
#include <sys/utsname.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <cwctype>
#include <fstream>
#include <mutex>
#include <vector>

#include "foundation/core/globallog.h"
#include "foundation/core/textcodec.h"
#include "foundation/core/wformat.h"
#include "foundation/system/files.h"
#include "transport/inetaddress.h"
#include "transport/netif.h"

namespace {

// Works out a MAC that identifies this machine and fills in a description of the machine around
// it. gGetMacAddress() tries NamedMac(), then the interface links, then gDerivedMac(), and stops
// at the first that yields an address. gCMac holds a copy of the result, and gSysInfo() joins it
// with memory, user, platform and disk figures. The setting and its flag are shared between calls
// under one lock; changing them affects later lookups, not a gCMac already filled.
std::mutex gMacSettingLock;
bool gHasMacSetting = false;
tag_GMAC gMacSetting{};

// ARPHRD_IEEE80211 and its variants report Wi-Fi in monitor modes; ordinary Wi-Fi
// interfaces report Ethernet.
bool IsEthernetType(unsigned short type) {
  return type == ARPHRD_ETHER || type == ARPHRD_IEEE80211;
}

// Tests only the first 6 hardware bytes, the same ones TakeLink() hands on, so a link accepted
// here cannot yield a null MAC. A shorter hardware address is padded with zeros.
bool IsUsableLink(const GInterfaceLink& link) {
  tag_GMAC mac{};
  std::memcpy(mac.b, link.hardware, static_cast<size_t>(link.hardwareLength < 6 ? link.hardwareLength : 6));
  return IsEthernetType(link.hardwareType) && (link.flags & IFF_UP) && !(link.flags & IFF_LOOPBACK) &&
         !gIsMacNull(&mac);
}

void TakeLink(const GInterfaceLink& link, tag_GMAC* mac) {
  std::memset(mac->b, 0, sizeof mac->b);
  std::memcpy(mac->b, link.hardware, static_cast<size_t>(link.hardwareLength < 6 ? link.hardwareLength : 6));
}

// The MAC named by the setting or the environment.
bool NamedMac(tag_GMAC* mac) {
  {
    // The lock covers the flag and the copy together, so a concurrent gSetMacSetting() is never
    // seen half done.
    std::lock_guard<std::mutex> guard(gMacSettingLock);
    if (gHasMacSetting) {
      *mac = gMacSetting;
      return true;
    }
  }
  const char* env = std::getenv(kHostMacEnv);
  if (env && *env) {
    std::wstring text = fc::Utf8ToWide(env);
    tag_GMAC parsed{};
    gString2Mac(text.c_str(), &parsed);
    if (!gIsMacNull(&parsed)) {
      *mac = parsed;
      return true;
    }
    // A variable that is set but unusable is reported and then treated as absent, so the caller
    // goes on to the interfaces.
    nrSysLogBase::GlobalLog(LOG_WARNING, L"Ignoring %hs=%s: not a usable MAC address.", kHostMacEnv,
                            text.c_str());
  }
  return false;
}

// A file that cannot be opened gives an empty string, which tells MachineIdText() to try its next
// source. Line ends and trailing spaces are cut so that they do not change the derived MAC.
std::string ReadFirstLine(const char* path) {
  std::ifstream in(path);
  std::string line;
  if (in) std::getline(in, line);
  while (!line.empty() && (line.back() == '\r' || line.back() == ' ' || line.back() == '\n')) line.pop_back();
  return line;
}

std::string MachineIdText() {
  std::string id = ReadFirstLine("/etc/machine-id");
  if (id.empty()) id = ReadFirstLine("/var/lib/dbus/machine-id");
  if (id.empty()) {
    char host[256] = {};
    // One byte is held back so that the zeroed buffer still ends in a terminator when the host
    // name is cut.
    if (gethostname(host, sizeof host - 1) == 0) id = host;
  }
  return id;
}

// The room counts the terminator and must be at least 1, or room - 1 wraps round. With room 32, at
// most 31 characters are copied.
void CopyWide(wchar_t* out, size_t room, const std::wstring& text) {
  size_t n = text.size() < room - 1 ? text.size() : room - 1;
  std::wmemcpy(out, text.data(), n);
  out[n] = 0;
}

}  // namespace

tag_GMAC gDerivedMac(const std::string& machineId) {
  // FNV-1a over a fixed prefix and the id: the id itself never appears in the address.
  uint64_t hash = 0xcbf29ce484222325ull;
  const std::string text = "farmcore-mac:" + machineId;
  for (unsigned char c : text) {
    hash ^= c;
    hash *= 0x100000001b3ull;
  }
  tag_GMAC mac{};
  // Takes the low 48 bits of the hash, lowest byte first. The bit forced on in byte 0 afterwards
  // also rules out a null result.
  for (int i = 0; i < 6; ++i) mac.b[i] = static_cast<uint8_t>(hash >> (8 * i));
  mac.b[0] = static_cast<uint8_t>((mac.b[0] & 0xFC) | 0x02);  // locally administered, unicast
  return mac;
}

void gSetMacSetting(const tag_GMAC* mac) {
  std::lock_guard<std::mutex> guard(gMacSettingLock);
  gHasMacSetting = mac != nullptr && !gIsMacNull(mac);
  gMacSetting = gHasMacSetting ? *mac : tag_GMAC{};
}

bool gGetMacAddress(tag_GMAC* mac, short family) {
  if (NamedMac(mac)) return true;

  std::vector<GInterfaceLink> links;
  if (gListInterfaceLinks(links)) {
    for (const GInterfaceLink& link : links) {
      tag_GMAC found{};
      TakeLink(link, &found);
      wchar_t text[24];
      gMac2String(&found, text);
      std::wstring name = fc::Utf8ToWide(link.name);
      nrSysLogBase::GlobalLog(LOG_DEBUGEX, L"Found adapter:'%s' MAC:'%s' type:%d status:%d", name.c_str(), text,
                              static_cast<int>(link.hardwareType), (link.flags & IFF_UP) ? 1 : 2);
    }
    // The interface of this machine's address first, then any usable one.
    std::string preferred;
    GInetAddress own;
    // An empty name makes the first search below match nothing, which leaves the choice to the
    // second.
    if (!gThisMachineAddress(family, own, &preferred)) preferred.clear();
    const GInterfaceLink* chosen = nullptr;
    for (const GInterfaceLink& link : links) {
      if (!preferred.empty() && link.name == preferred && IsUsableLink(link)) chosen = &link;
    }
    // Runs only when the preferred interface gave no usable link, and stops at the first hit, so
    // the order of the list decides.
    for (size_t i = 0; !chosen && i < links.size(); ++i) {
      if (IsUsableLink(links[i])) chosen = &links[i];
    }
    if (chosen) {
      TakeLink(*chosen, mac);
      wchar_t text[24];
      gMac2String(mac, text);
      std::wstring name = fc::Utf8ToWide(chosen->name);
      nrSysLogBase::GlobalLog(LOG_DEBUGEX, L"Using Adapter '%s' MAC: %s.", name.c_str(), text);
      return true;
    }
    nrSysLogBase::GlobalLog(LOG_DEBUG, L"No usable adapters found.");
  } else {
    nrSysLogBase::GlobalLog(LOG_DEBUG, L"Cannot get adapter info.");
  }

  *mac = gDerivedMac(MachineIdText());
  wchar_t text[24];
  gMac2String(mac, text);
  nrSysLogBase::GlobalLog(LOG_DEBUG, L"Using the machine's own identity as MAC: %s.", text);
  return true;
}

// ---- gCMac ----

gCMac::gCMac() : mac_{} {}

bool gCMac::Init() {
  GInetAddress self(static_cast<const wchar_t*>(nullptr));
  return gGetMacAddress(&mac_, self.Family());
}

bool gCMac::Valid() const { return gIsMacNull(&mac_); }

int gCMac::operator==(const gCMac& other) const { return gMatchMacAddress(&mac_, &other.mac_) ? 1 : 0; }

int gCMac::operator!=(const gCMac& other) const { return gMatchMacAddress(&mac_, &other.mac_) ? 0 : 1; }

wchar_t* gCMac::ToStr(wchar_t* out) const {
  gMac2String(&mac_, out);
  return out;
}

wchar_t* gCMac::ToStrCondensed(wchar_t* out) const {
  gMac2StringCondensed(&mac_, out);
  return out;
}

void gCMac::FromStr(const wchar_t* text) {
  // The tests run left to right, so a text of one or two characters is never read past its
  // terminator.
  if (text && text[0] && text[1] && text[2] == L':') {
    gString2Mac(text, &mac_);
  } else {
    gStringCondensed2Mac(text ? text : L"", &mac_);
  }
}

// ---- Machine description ----

void gGetMachineName(wchar_t* out) {
  out[0] = 0;
  utsname names{};
  if (uname(&names) != 0) return;
  std::string name = names.nodename;
  size_t dot = name.find('.');
  // Keeps the host part only: "Node7.example.org" ends up as "node7".
  if (dot != std::string::npos) name.resize(dot);
  std::wstring wide = fc::Utf8ToWide(name);
  for (wchar_t& c : wide) c = static_cast<wchar_t>(std::towlower(static_cast<wint_t>(c)));
  CopyWide(out, 256, wide);
}

void gSysInfo(tag_GSYSINFO* info, const wchar_t* workPath) {
  struct sysinfo memory{};
  if (sysinfo(&memory) == 0) {
    // The kernel counts memory in units of mem_unit bytes, so the product is taken in 64 bits. 8
    // GiB is 8589934592 bytes, which TotalMemory reports as 0xFFFFFFFF while TotalMemoryF still
    // holds the size.
    uint64_t total = static_cast<uint64_t>(memory.totalram) * memory.mem_unit;
    info->TotalMemory = total > 0xFFFFFFFFull ? 0xFFFFFFFFu : static_cast<uint32_t>(total);
    info->TotalMemoryF = static_cast<float>(total);
  }

  passwd entry{};
  passwd* found = nullptr;
  char buffer[4096];
  // A return of 0 can also mean that no entry exists, so found is tested as well. The name points
  // into buffer and has to be copied while that is in scope.
  if (getpwuid_r(geteuid(), &entry, buffer, sizeof buffer, &found) == 0 && found && found->pw_name) {
    CopyWide(info->User, 256, fc::Utf8ToWide(found->pw_name));
  } else if (const char* user = std::getenv("USER"); user && *user) {
    CopyWide(info->User, 256, fc::Utf8ToWide(user));
  }

  long cpus = sysconf(_SC_NPROCESSORS_ONLN);
  info->NumCpus = cpus > 0 ? static_cast<uint32_t>(cpus) : 1;

  utsname names{};
  std::wstring platform = L"Linux";
  if (uname(&names) == 0) platform = fc::WFormat(L"Linux %hs", names.release);
  CopyWide(info->Platform, 256, platform);

  info->WorkDiskSpace = workPath ? gWrkDiskSpace(workPath) : 0;

  gGetMachineName(info->ComputerName);

  // One address object serves twice: its family steers the choice of the MAC, and its text becomes
  // IPAddress.
  GInetAddress self(static_cast<const wchar_t*>(nullptr));
  gGetMacAddress(&info->Mac, self.Family());

  std::wstring address = self.Address();
  if (address.size() < 32) {
    CopyWide(info->IPAddress, 32, address);
  } else {
    // A longer text (a long IPv6 address) would be wrong when cut.
    info->IPAddress[0] = 0;
    nrSysLogBase::GlobalLog(LOG_DEBUG, L"The address %s is too long for the machine description.",
                            address.c_str());
  }
}

bool gMangle(const void* src, void* dst, int len) {
  if (len <= 0 || (len & 1)) return false;
  const auto* in = static_cast<const uint8_t*>(src);
  auto* out = static_cast<uint8_t*>(dst);
  constexpr uint8_t kSwap = 0x5A;  // bits 1, 3, 4 and 6
  for (int i = 0; i < len; i += 2) {
    // Both bytes are read before either is written, so src and dst may be the same buffer. The
    // pair FF 00 becomes A5 5A, and a second pass gives FF 00 again.
    uint8_t a = in[i];
    uint8_t b = in[i + 1];
    out[i] = static_cast<uint8_t>((a & ~kSwap) | (b & kSwap));
    out[i + 1] = static_cast<uint8_t>((b & ~kSwap) | (a & kSwap));
  }
  return true;
}
