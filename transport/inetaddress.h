// Internet addresses: one IPv4 or IPv6 endpoint, and the address text functions.
//
// Address families are the library's numbers, which travel in records and settings:
// 2 for IPv4, 23 for IPv6, 0 for none. gNativeFamily and gLibraryFamily translate to and
// from the Linux numbers (AF_INET6 is 10 here) at the socket calls.
//
// A GInetAddress keeps its address bytes and its port in network byte order and caches
// its text form (without the port) until the address changes. SetHost(nullptr) and
// SetHost(L"localhost") name this machine: its address comes from the interface list
// (netif.h), never from resolving the host name, which Debian maps to 127.0.1.1. A name that
// does not resolve gives the zero address (family 0) with the resolver's reason as its error;
// callers check Family() before they use an address made from a name.
//
// Thread safety: an address object is used by one thread at a time and crosses threads
// as a copy. The free functions keep no shared state.
#pragma once

#include <sys/socket.h>

#include <cstdint>
#include <string>
#include <vector>

inline constexpr short GAF_UNSPEC = 0;
inline constexpr short GAF_INET = 2;
inline constexpr short GAF_INET6 = 23;

// The Linux family for a library family (0 for anything else), and back (a native family
// other than AF_INET/AF_INET6 is returned unchanged, AF_UNSPEC as 0).
int gNativeFamily(int libraryFamily);
short gLibraryFamily(int nativeFamily);

// The common root of addresses and sockets: the last error code of the object.
class g_comm {
 public:
  g_comm() = default;
  explicit g_comm(int error) : error_(error) {}
  virtual ~g_comm() = default;

  // The stored code; when none is stored, the calling thread's last socket error is
  // stored first and returned.
  int GetError();
  void SetError(int error) { error_ = error; }

 protected:
  int error_ = 0;
};

// 16 address bytes in network order: an IPv6 address, or an IPv4 address in the first 4
// bytes with the other 12 zero.
struct storage_addr {
  uint8_t b[16];
};
static_assert(sizeof(storage_addr) == 16, "storage_addr is 16 bytes");

class GInetAddress : public g_comm {
 public:
  // The zero address: family 0, all bytes 0, port 0, no text.
  GInetAddress();
  explicit GInetAddress(const wchar_t* host);
  GInetAddress(const wchar_t* host, uint16_t port);
  explicit GInetAddress(const sockaddr_storage& record);
  // The address bytes and the family as given; port 0.
  GInetAddress(const storage_addr& address, short family);
  GInetAddress(const GInetAddress& other) = default;
  GInetAddress& operator=(const GInetAddress& other) = default;
  GInetAddress& operator=(const wchar_t* host);
  // IPv4 and IPv6 records set family, address and port; a record of another family
  // leaves them. The cached text is cleared in every case.
  GInetAddress& operator=(const sockaddr_storage& record);
  ~GInetAddress() override = default;

  void Init(const storage_addr& address, short family);
  // Resolves a host name or an address text; the port is kept. Null, an empty text and
  // "localhost" name this machine; a name whose addresses are all loopback or link-local
  // becomes 127.0.0.1. False when the name does not resolve: the address is then the zero
  // address (family 0) and GetError gives the reason (WSAHOST_NOT_FOUND, WSATRY_AGAIN or
  // WSANO_RECOVERY); it never stands for this machine.
  bool SetHost(const wchar_t* host);
  void SetPort(uint16_t port);
  uint16_t Port() const;
  short Family() const { return family_; }
  // The text form without the port ("192.0.2.7", "fd00::2"); empty for family 0.
  const wchar_t* Address() const;
  void Reset();

  // Conversions of the original's interface, by name.
  // A record of 128 bytes: family, port and address (all zero for family 0).
  sockaddr_storage ToSockaddr() const;
  // The record length for this family: 16 (IPv4), 28 (IPv6) or 0.
  socklen_t SockaddrLength() const;
  const storage_addr& Storage() const { return address_; }
  // The first 4 address bytes as stored (an IPv4 address in network order).
  uint32_t IPv4Network() const;
  uint16_t PortNetwork() const { return port_; }
  void SetPortNetwork(uint16_t port) { port_ = port; }

  // Equal families and all 16 address bytes; ports and texts are not compared.
  bool operator==(const GInetAddress& other) const;
  bool operator!=(const GInetAddress& other) const { return !(*this == other); }

 private:
  void SetFromRecord(const sockaddr_storage& record, bool keepOtherFamilies);

  uint16_t port_ = 0;  // network order
  storage_addr address_{};
  short family_ = 0;
  mutable wchar_t text_[64] = {};
};

namespace fcnet {

// Parses an address text of the family (2 or 23) into 4 or 16 bytes. Returns 0 on
// success (unlike the C library function of the same name) and -1 on failure, leaving out
// unchanged; the thread's last socket error then says why (WSAEINVAL, or WSAEAFNOSUPPORT
// for a family other than 2 and 23). IPv6 texts may carry a "%scope" suffix.
int inet_pton(int family, const wchar_t* text, void* out);
// Formats 4 or 16 address bytes of the family into out (size in characters) and returns
// out; for another family out is returned untouched.
const wchar_t* inet_ntop(int family, const void* address, wchar_t* out, int size);

}  // namespace fcnet

// The interface index of the local IPv6 address written in the text, for joining a
// multicast group on it; 0 for an empty text, an address that is not this machine's, or
// when the interface list cannot be read (logged).
int getScopeId(const wchar_t* ipv6Text);

// Every IPv4 and IPv6 address that a host name (or an address text) resolves to, in the
// resolver's order, with the port set; empty when the name does not resolve. Unlike SetHost
// nothing stands in for a name that fails.
std::vector<GInetAddress> gResolveAll(const wchar_t* host, uint16_t port);

// The dotted text of an IPv4 address given in network order. The buffer belongs to the
// calling thread and is overwritten by its next call.
const wchar_t* gIPv4ToString(uint32_t networkOrderAddress);
// The address in network order of a dotted IPv4 text, or 0xFFFFFFFF when the text is not
// one.
uint32_t gStringToIPv4(const wchar_t* text);
