// This machine's network interfaces, read from the interface list (getifaddrs).
//
// "This machine's address" is the first address, in the list's order, of an interface that
// is up and not loopback, skipping IPv6 loopback and link-local addresses (fe80::/10);
// the list gives IPv4 addresses before IPv6 ones. A setting (gSetHostAddressSetting) or
// the environment variable FC_HOST_ADDRESS names the address instead. Loopback
// (127.0.0.1) is the caller's fall-back when nothing qualifies.
//
// Thread safety: every function may be called from any thread; the setting is guarded.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "transport/inetaddress.h"

// The environment variable that names this machine's address.
inline constexpr const char* kHostAddressEnv = "FC_HOST_ADDRESS";

// One address of one interface.
struct GInterfaceAddress {
  std::string name;      // interface name ("eth0")
  unsigned index = 0;    // interface index
  unsigned flags = 0;    // IFF_* flags
  GInetAddress address;  // family 2 or 23, port 0
  int prefix = -1;       // bits of the netmask (24 for 255.255.255.0); -1 when none is given
};

// One interface with a hardware (link-layer) address.
struct GInterfaceLink {
  std::string name;
  unsigned index = 0;
  unsigned flags = 0;
  unsigned short hardwareType = 0;  // ARPHRD_* (1 = Ethernet, which Wi-Fi reports too)
  uint8_t hardware[8] = {};
  int hardwareLength = 0;
};

// Reads the interface list. False (and nothing appended) when it cannot be read; errno
// then tells why.
bool gListInterfaceAddresses(std::vector<GInterfaceAddress>& out);
bool gListInterfaceLinks(std::vector<GInterfaceLink>& out);

// Whether the interface with that index is a loopback interface (false for index 0, an
// unknown index, or when the list cannot be read).
bool gIsLoopbackInterface(unsigned index);

// True for an address that may stand for this machine: IPv4 other than 127.0.0.1, IPv6
// other than ::1 and outside fe80::/10.
bool gIsQualifyingAddress(const GInetAddress& address);

// This machine's address in the family (0 any, 2, 23): the setting, else the environment
// variable, else the interface list. False when none qualifies (the caller then uses
// loopback). ifName, when given, receives the interface that holds the address (empty for
// an address named by the setting that no interface holds).
bool gThisMachineAddress(short family, GInetAddress& out, std::string* ifName = nullptr);

// Names this machine's address (a text that fcnet::inet_pton reads); null or empty clears
// the setting.
void gSetHostAddressSetting(const wchar_t* text);
