// Internet addresses: resolution, text forms and the family numbers.
#include "transport/inetaddress.h"

#include <arpa/inet.h>
#include <netdb.h>
#include <netinet/in.h>

#include <cerrno>
#include <cstring>
#include <vector>

#include "foundation/core/globallog.h"
#include "foundation/core/timetext.h"
#include "foundation/core/textcodec.h"
#include "transport/netif.h"
#include "transport/sockerr.h"

namespace {

// Converts between host names, address texts, native socket records and GInetAddress objects.
// Names go through getaddrinfo, and each record used is read by SetFromRecord, which stores
// address and port in network order and clears the bytes an IPv4 address leaves unused. Changing
// the address empties the cached text, and Address formats it again on demand. SetHost settles on
// one address and may fall back to loopback, whereas gResolveAll returns every IPv4 and IPv6
// result unfiltered.
void SetLoopbackV4(storage_addr& address, short& family) {
  std::memset(address.b, 0, sizeof address.b);
  address.b[0] = 127;
  address.b[3] = 1;
  family = GAF_INET;
}

}  // namespace

int gNativeFamily(int libraryFamily) {
  switch (libraryFamily) {
    case GAF_INET: return AF_INET;
    case GAF_INET6: return AF_INET6;
    default: return AF_UNSPEC;
  }
}

short gLibraryFamily(int nativeFamily) {
  switch (nativeFamily) {
    case AF_INET: return GAF_INET;
    case AF_INET6: return GAF_INET6;
    case AF_UNSPEC: return GAF_UNSPEC;
    default: return static_cast<short>(nativeFamily);
  }
}

// A nonzero code stays until SetError, or SetHost on an address, replaces it. With none stored,
// call this on the thread where the socket call failed, before another call changes that thread's
// error.
int g_comm::GetError() {
  if (error_ == 0) error_ = gGetLastSocketError();
  return error_;
}

GInetAddress::GInetAddress() = default;

GInetAddress::GInetAddress(const wchar_t* host) { SetHost(host); }

// The port is set even when the name does not resolve, so a nonzero port does not show that the
// address is usable.
GInetAddress::GInetAddress(const wchar_t* host, uint16_t port) {
  SetHost(host);
  SetPort(port);
}

GInetAddress::GInetAddress(const sockaddr_storage& record) { SetFromRecord(record, false); }

GInetAddress::GInetAddress(const storage_addr& address, short family) { Init(address, family); }

GInetAddress& GInetAddress::operator=(const wchar_t* host) {
  SetHost(host);
  return *this;
}

GInetAddress& GInetAddress::operator=(const sockaddr_storage& record) {
  SetFromRecord(record, true);
  return *this;
}

// The flag decides what a record of another family does: construction zeroes the address and port
// and takes over the family number, while assignment keeps the old values.
void GInetAddress::SetFromRecord(const sockaddr_storage& record, bool keepOtherFamilies) {
  text_[0] = 0;
  if (record.ss_family == AF_INET) {
    const auto* in = reinterpret_cast<const sockaddr_in*>(&record);
    // Only 4 bytes are copied below. Bytes left from an earlier IPv6 address would make operator==
    // fail for equal IPv4 addresses.
    std::memset(address_.b, 0, sizeof address_.b);
    std::memcpy(address_.b, &in->sin_addr, 4);
    // Both sides are in network order, so no conversion belongs here.
    port_ = in->sin_port;
    family_ = GAF_INET;
  } else if (record.ss_family == AF_INET6) {
    const auto* in6 = reinterpret_cast<const sockaddr_in6*>(&record);
    std::memcpy(address_.b, &in6->sin6_addr, 16);
    port_ = in6->sin6_port;
    family_ = GAF_INET6;
  } else if (!keepOtherFamilies) {
    std::memset(address_.b, 0, sizeof address_.b);
    port_ = 0;
    family_ = gLibraryFamily(record.ss_family);
  }
}

void GInetAddress::Init(const storage_addr& address, short family) {
  address_ = address;
  family_ = family;
  port_ = 0;
  text_[0] = 0;
}

bool GInetAddress::SetHost(const wchar_t* host) {
  text_[0] = 0;
  error_ = 0;
  if (host == nullptr || host[0] == L'\0' || std::wcscmp(host, L"localhost") == 0) {
    // This machine: the interface list, never the resolver (which maps the host name
    // to 127.0.1.1 on Debian).
    GInetAddress own;
    if (gThisMachineAddress(GAF_UNSPEC, own)) {
      // Only address and family are taken over, which leaves this object's port as it was.
      address_ = own.address_;
      family_ = own.family_;
    } else {
      SetLoopbackV4(address_, family_);
    }
    return true;
  }

  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  // Without a socket type, getaddrinfo lists the same address once for each type.
  hints.ai_socktype = SOCK_STREAM;
  std::string name = fc::WideToUtf8(host);
  addrinfo* results = nullptr;
  const int rc = getaddrinfo(name.c_str(), nullptr, &hints, &results);
  if (rc != 0) {
    // A name that does not resolve names no machine, least of all this one: the zero
    // address, with the resolver's reason as the error.
    std::memset(address_.b, 0, sizeof address_.b);
    family_ = GAF_UNSPEC;
    // EAI_AGAIN marks a temporary failure that may pass on a later try. Codes not named here, such
    // as EAI_NONAME, become WSAHOST_NOT_FOUND.
    error_ = rc == EAI_AGAIN ? WSATRY_AGAIN : (rc == EAI_FAIL || rc == EAI_SYSTEM) ? WSANO_RECOVERY : WSAHOST_NOT_FOUND;
    return false;
  }
  for (addrinfo* it = results; it; it = it->ai_next) {
    if (!it->ai_addr || (it->ai_family != AF_INET && it->ai_family != AF_INET6)) continue;
    sockaddr_storage record{};
    // The copy length follows the family because the resolver's record may be shorter than
    // sockaddr_storage; copying the full size could read past its end.
    std::memcpy(&record, it->ai_addr,
                it->ai_family == AF_INET ? sizeof(sockaddr_in) : sizeof(sockaddr_in6));
    GInetAddress candidate(record);
    // The first qualifying address in the resolver's order wins.
    if (!gIsQualifyingAddress(candidate)) continue;
    address_ = candidate.address_;
    family_ = candidate.family_;
    freeaddrinfo(results);
    return true;
  }
  freeaddrinfo(results);
  // Only loopback (or link-local) addresses: the name is this machine's loopback.
  SetLoopbackV4(address_, family_);
  return true;
}

void GInetAddress::SetPort(uint16_t port) { port_ = htons(port); }

uint16_t GInetAddress::Port() const { return ntohs(port_); }

const wchar_t* GInetAddress::Address() const {
  // An empty first character means "not formatted yet". For family 0 inet_ntop writes nothing, so
  // the text stays empty. The returned pointer refers to this object's buffer and must not outlive
  // it.
  if (text_[0] == 0) fcnet::inet_ntop(family_, address_.b, text_, 64);
  return text_;
}

// Leaves the stored error code alone; SetError(0) clears that.
void GInetAddress::Reset() {
  port_ = 0;
  std::memset(address_.b, 0, sizeof address_.b);
  family_ = 0;
  text_[0] = 0;
}

sockaddr_storage GInetAddress::ToSockaddr() const {
  sockaddr_storage record{};
  if (family_ == GAF_INET) {
    auto* in = reinterpret_cast<sockaddr_in*>(&record);
    in->sin_family = AF_INET;
    in->sin_port = port_;
    std::memcpy(&in->sin_addr, address_.b, 4);
  } else if (family_ == GAF_INET6) {
    // Flow information and scope id stay zero, as the object stores neither.
    auto* in6 = reinterpret_cast<sockaddr_in6*>(&record);
    in6->sin6_family = AF_INET6;
    in6->sin6_port = port_;
    std::memcpy(&in6->sin6_addr, address_.b, 16);
  }
  return record;
}

socklen_t GInetAddress::SockaddrLength() const {
  if (family_ == GAF_INET) return sizeof(sockaddr_in);
  if (family_ == GAF_INET6) return sizeof(sockaddr_in6);
  return 0;
}

uint32_t GInetAddress::IPv4Network() const {
  uint32_t v;
  std::memcpy(&v, address_.b, 4);
  return v;
}

bool GInetAddress::operator==(const GInetAddress& other) const {
  return family_ == other.family_ && std::memcmp(address_.b, other.address_.b, 16) == 0;
}

namespace fcnet {

int inet_pton(int family, const wchar_t* text, void* out) {
  if (family != GAF_INET && family != GAF_INET6) {
    gSetLastSocketError(WSAEAFNOSUPPORT);
    return -1;
  }
  // A null text or output pointer is refused with WSAEFAULT.
  if (text == nullptr || out == nullptr) {
    gSetLastSocketError(WSAEFAULT);
    return -1;
  }
  std::string narrow = fc::WideToUtf8(text);
  if (family == GAF_INET6) {
    // A zone suffix ("fe80::1%eth0") names the interface, not the address.
    size_t zone = narrow.find('%');
    if (zone != std::string::npos) narrow.resize(zone);
  }
  // Parsing goes into a local buffer first, so a failure leaves the caller's bytes unchanged.
  uint8_t bytes[16];
  if (::inet_pton(gNativeFamily(family), narrow.c_str(), bytes) != 1) {
    gSetLastSocketError(WSAEINVAL);
    return -1;
  }
  // For IPv4 just 4 bytes are written; a caller with a 16-byte buffer clears the rest itself.
  std::memcpy(out, bytes, family == GAF_INET ? 4 : 16);
  return 0;
}

const wchar_t* inet_ntop(int family, const void* address, wchar_t* out, int size) {
  if ((family != GAF_INET && family != GAF_INET6) || out == nullptr || size <= 0) return out;
  char text[INET6_ADDRSTRLEN] = {};
  if (::inet_ntop(gNativeFamily(family), address, text, sizeof text) == nullptr) return out;
  std::wstring wide = fc::Utf8ToWide(text);
  size_t n = wide.size() < static_cast<size_t>(size - 1) ? wide.size() : static_cast<size_t>(size - 1);
  std::wmemcpy(out, wide.c_str(), n);
  out[n] = 0;
  return out;
}

}  // namespace fcnet

int getScopeId(const wchar_t* ipv6Text) {
  if (ipv6Text == nullptr || *ipv6Text == 0) return 0;
  std::vector<GInterfaceAddress> list;
  if (!gListInterfaceAddresses(list)) {
    std::wstring reason = gSysErrorText(errno);
    nrSysLogBase::GlobalLog(2, L"Unable to acquire network interface list: %s.", reason.c_str());
    return 0;
  }
  storage_addr wanted{};
  if (fcnet::inet_pton(GAF_INET6, ipv6Text, wanted.b) != 0) {
    std::wstring reason = gSocketErrorText(gGetLastSocketError());
    nrSysLogBase::GlobalLog(2, L"Unable to acquire network interface list: %s.", reason.c_str());
    return 0;
  }
  for (const GInterfaceAddress& a : list) {
    // The first list entry with the same 16 bytes decides the index. A zone suffix in the text
    // plays no part, because inet_pton drops it.
    if (a.address.Family() == GAF_INET6 && std::memcmp(a.address.Storage().b, wanted.b, 16) == 0) {
      return static_cast<int>(a.index);
    }
  }
  return 0;
}

const wchar_t* gIPv4ToString(uint32_t networkOrderAddress) {
  // Two calls in one expression return the same pointer, so copy the first text before formatting
  // a second address.
  thread_local wchar_t buffer[64];
  in_addr in;
  in.s_addr = networkOrderAddress;
  char text[INET_ADDRSTRLEN] = {};
  ::inet_ntop(AF_INET, &in, text, sizeof text);
  size_t i = 0;
  for (; text[i] && i < 63; ++i) buffer[i] = static_cast<wchar_t>(static_cast<unsigned char>(text[i]));
  buffer[i] = 0;
  return buffer;
}

uint32_t gStringToIPv4(const wchar_t* text) {
  if (text == nullptr) return 0xFFFFFFFFu;
  std::string narrow = fc::WideToUtf8(text);
  if (narrow.size() > 63) narrow.resize(63);
  return static_cast<uint32_t>(inet_addr(narrow.c_str()));
}

std::vector<GInetAddress> gResolveAll(const wchar_t* host, uint16_t port) {
  std::vector<GInetAddress> all;
  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = SOCK_STREAM;
  addrinfo* results = nullptr;
  // The null test comes first and keeps a null host away from the conversion. On failure there is
  // no list to free.
  if (host == nullptr || getaddrinfo(fc::WideToUtf8(host).c_str(), nullptr, &hints, &results) != 0) return all;
  for (addrinfo* it = results; it != nullptr; it = it->ai_next) {
    if (it->ai_family != AF_INET && it->ai_family != AF_INET6) continue;
    sockaddr_storage record{};
    std::memcpy(&record, it->ai_addr, it->ai_family == AF_INET ? sizeof(sockaddr_in) : sizeof(sockaddr_in6));
    GInetAddress address(record);
    // The resolver was given no service, so its records carry port 0; SetPort takes the port in
    // host order and converts it.
    address.SetPort(port);
    all.push_back(address);
  }
  freeaddrinfo(results);
  return all;
}
