// CoNetworkInterface: one local network interface as a value (name, attribute bits, numeric
// address and netmask, throughput), and CoNetworkLocal: the machine's identity for the
// protocol (host UUID, display name, host name).
//
// Names are "lo" for a loopback interface and "eth<i>" for any other, i being the entry's
// position in the system's IPv4 interface list (so names follow positions, not a count).
#pragma once

#include <string>

namespace Conduit {

class CoNetworkInterface {
 public:
  enum Attributes : unsigned {
    NONE = 0,
    LOOPBACK = 1,
    IPV4 = 2,
    IPV6 = 4,
    MULTICAST = 8,
    GATEWAY = 16,
    ANY = 0xFFFFFFFFu,
  };

  CoNetworkInterface() = default;
  CoNetworkInterface(const char* name, unsigned attributes, const char* ip, const char* netmask,
                     unsigned throughput);

  const char* getName() const { return name_.c_str(); }
  const char* getIP() const { return ip_.c_str(); }
  const char* getNetmask() const { return netmask_.c_str(); }
  unsigned getAttributes() const { return attributes_; }
  unsigned getThroughput() const { return throughput_; }
  bool operator==(const CoNetworkInterface& other) const;
  bool operator!=(const CoNetworkInterface& other) const { return !(*this == other); }

  static const char* getAttributeStr(Attributes attribute);
  // "loopback", "ipv4", "ipv6", "multicast", "any"; anything else (also "gateway") gives 0.
  static Attributes getAttributeFromStr(const char* text);
  // "any" for all bits, "none" for 0, else the texts of the set bits from bit 0 joined by '|'.
  static std::string getAttributesStr(unsigned attributes);

 private:
  std::string name_;
  unsigned attributes_ = 0;
  std::string ip_;
  std::string netmask_;
  unsigned throughput_ = 0;
};

namespace CoNetworkLocal {
// The configured host UUID; false (quietly) when none is configured.
bool getUUID(std::string& uuid);
// The configured display name, else the host name.
bool getDisplayName(std::string& name);
// The system host name, whole; "localhost" (with an error message) when it cannot be read.
bool getHostName(std::string& name);
}  // namespace CoNetworkLocal

}  // namespace Conduit
