// What the library knows about the machine it runs on: its MAC address (the 8-byte machine
// identity of servers and managers), the machine description that servers and managers
// report (tag_GSYSINFO), the computer name, and a byte-pair mixing function.
//
// This machine's MAC, in this order:
//   1. a setting (gSetMacSetting) or the environment variable FC_HOST_MAC, either MAC text
//      form, when it is not null;
//   2. the hardware address of the interface that holds this machine's address (netif.h),
//      when that interface is an up Ethernet-type interface with a non-null address;
//   3. the first up, non-loopback Ethernet-type interface with a non-null address;
//   4. a stable, locally administered address derived from /etc/machine-id (or, where that
//      is missing, /var/lib/dbus/machine-id, then the host name), so that a machine keeps
//      its identity across restarts even where it has no hardware address (a container
//      with only loopback).
// Bytes 6-7 are 0 except where a setting gives them. The result is never a null MAC.
//
// Thread safety: every function may be called from any thread; the setting is guarded.
#pragma once

#include <cstdint>
#include <string>

#include "foundation/core/timetext.h"

inline constexpr const char* kHostMacEnv = "FC_HOST_MAC";

// The machine description.
struct tag_GSYSINFO {
  uint32_t TotalMemory;       // bytes; 0xFFFFFFFF when larger
  uint32_t NumCpus;
  wchar_t Platform[256];      // "Linux <kernel release>"
  wchar_t ComputerName[256];  // lower case
  wchar_t User[256];
  wchar_t IPAddress[32];      // this machine's address; empty when its text is longer
  tag_GMAC Mac;
  uint32_t WorkDiskSpace;     // KiB free on the work folder's volume (0xFFFFFFFF at most)
  float TotalMemoryF;         // bytes
};

// Fills mac with this machine's MAC (see above), preferring the interface of the family
// (0 any, 2 IPv4, 23 IPv6). Always true.
bool gGetMacAddress(tag_GMAC* mac, short family);
// Sets (or, with null or a null MAC, clears) the MAC setting.
void gSetMacSetting(const tag_GMAC* mac);
// The locally administered MAC derived from a machine id text (bytes 6-7 zero).
tag_GMAC gDerivedMac(const std::string& machineId);

// A MAC address.
class gCMac {
 public:
  gCMac();
  gCMac(const gCMac& other) = default;
  gCMac& operator=(const gCMac& other) = default;

  // This machine's MAC, for the family of this machine's address.
  bool Init();
  tag_GMAC* Mac() { return &mac_; }
  const tag_GMAC* Mac() const { return &mac_; }
  // True when bytes 0-5 are all zero: the same test as gIsMacNull, as callers expect.
  bool Valid() const;
  int operator==(const gCMac& other) const;
  int operator!=(const gCMac& other) const;
  // The colon form (out holds 24) and the condensed form (out holds 17); return out.
  wchar_t* ToStr(wchar_t* out) const;
  wchar_t* ToStrCondensed(wchar_t* out) const;
  // The colon form when the third character is ':', else the condensed form.
  void FromStr(const wchar_t* text);

 private:
  tag_GMAC mac_;
};

// Fills the machine description; workPath names the folder whose volume's free space is
// reported (null: 0).
void gSysInfo(tag_GSYSINFO* info, const wchar_t* workPath);
// The computer name in lower case (out holds 256); empty on failure.
void gGetMachineName(wchar_t* out);
// Exchanges bits 1, 3, 4 and 6 between the two bytes of each byte pair of src into dst;
// applying it twice gives the input back. False for a length of 0 or an odd length.
bool gMangle(const void* src, void* dst, int len);
