// ConduitOS: operating-system queries of the client API (static only): OS type texts, whether
// an address is this machine's, host, user and group names. The OS type of this build is
// LINUX. isLocalIP and getHostName ask the machine (its interfaces and name); the rest are pure.
#pragma once

#include "ConduitStr.h"

class ConduitOS {
 public:
  enum OsType { UNKNOWN = 0, IRIX = 1, LINUX = 2, WINNT = 3, MACOSX = 4 };

  static OsType getOSType() { return LINUX; }
  static const char* OS_TYPE_UNKNOWN_STR() { return "Unknown"; }
  static const char* OS_TYPE_IRIX_STR() { return "Irix"; }
  static const char* OS_TYPE_LINUX_STR() { return "Linux"; }
  static const char* OS_TYPE_WINNT_STR() { return "WindowsNT"; }
  static const char* OS_TYPE_MACOSX_STR() { return "MacOSX"; }
  // Case-insensitive; 0 for any other text.
  static OsType strToOsType(const char* text);
  static const char* OsTypeStr(int type);
  // Exactly "localhost", "127.0.0.1" and "::1".
  static bool isLoopBackIP(const char* ip);
  // A peer address of the loopback network: 127.0.0.0/8, "::1" or an IPv4-mapped 127.x. The
  // queue gateway's rule for "a connection from this machine", and the web monitor's for a
  // request from the manager's machine.
  static bool isLoopbackPeer(const char* ip);
  // Loopback, this machine's host name, or the address of one of its interfaces.
  static bool isLocalIP(const char* ip);
  static ConduitStr getHostName();
  static ConduitStr getOSVersion() { return ConduitStr("unknown"); }
  static ConduitStr getUserId();
  static void setUserId(const char* id);
  static ConduitStr getGroupId();
};
