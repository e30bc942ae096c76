// CoNetworkInterface and CoNetworkLocal: an interface's values and texts, and this machine's
// protocol identity.
#include "network/CoNetworkInterface.h"

#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "loggerBase/CoMsg.h"
#include "network/CoNetwork.h"
#include "network/CoNetworkConfig.h"
#include "osal/CoCheck.h"
#include "tcp/CoIoDescriptor.h"

namespace Conduit {

// Holds an interface as plain values, converts its attribute bits to and from text, and answers
// who this machine is. Null texts become empty strings at construction. Equality covers all five
// values, and the dispatcher relies on it to notice a changed interface. The display name comes
// from the configuration or else from getHostName, which requires a started socket layer.
CoNetworkInterface::CoNetworkInterface(const char* name, unsigned attributes, const char* ip,
                                       const char* netmask, unsigned throughput)
    : name_(name != nullptr ? name : ""),
      attributes_(attributes),
      ip_(ip != nullptr ? ip : ""),
      netmask_(netmask != nullptr ? netmask : ""),
      throughput_(throughput) {}

bool CoNetworkInterface::operator==(const CoNetworkInterface& other) const {
  return attributes_ == other.attributes_ && throughput_ == other.throughput_ &&
         name_ == other.name_ && ip_ == other.ip_ && netmask_ == other.netmask_;
}

// Expects a single attribute or ANY; a combination such as LOOPBACK with IPV4, value 3, matches no
// case and gives empty text.
const char* CoNetworkInterface::getAttributeStr(Attributes attribute) {
  switch (attribute) {
    case NONE: return "none";
    case LOOPBACK: return "loopback";
    case IPV4: return "ipv4";
    case IPV6: return "ipv6";
    case MULTICAST: return "multicast";
    case GATEWAY: return "gateway";
    case ANY: return "any";
  }
  return "";
}

CoNetworkInterface::Attributes CoNetworkInterface::getAttributeFromStr(const char* text) {
  CO_CHECK(text != nullptr);
  if (std::strcmp(text, "loopback") == 0) return LOOPBACK;
  if (std::strcmp(text, "ipv4") == 0) return IPV4;
  if (std::strcmp(text, "ipv6") == 0) return IPV6;
  if (std::strcmp(text, "multicast") == 0) return MULTICAST;
  if (std::strcmp(text, "any") == 0) return ANY;
  return NONE;
}

std::string CoNetworkInterface::getAttributesStr(unsigned attributes) {
  // Tested before the loop, which would otherwise walk all 32 bits.
  if (attributes == ANY) return "any";
  if (attributes == 0) return "none";
  std::string out;
  bool first = true;
  // For example 11, which is 1 + 2 + 8, gives "loopback|ipv4|multicast".
  for (unsigned bit = 0; bit < 32; ++bit) {
    unsigned value = 1u << bit;
    if ((attributes & value) == 0) continue;
    if (!first) out += "|";
    first = false;
    const char* text = getAttributeStr(static_cast<Attributes>(value));
    out += text;
  }
  return out;
}

namespace CoNetworkLocal {

bool getUUID(std::string& uuid) { return CoNetworkConfig::getInstance().getUUID(uuid); }

bool getDisplayName(std::string& name) {
  std::string configured;
  // The lookup returns true even when nothing is configured, so the test for empty text decides on
  // the fallback.
  if (CoNetworkConfig::getInstance().getDisplayName(configured) && !configured.empty()) {
    name = configured;
    return true;
  }
  return getHostName(name);
}

bool getHostName(std::string& name) {
  // Reached only without a configured display name or by a direct call, so a missing
  // CoNetwork::init can stay unnoticed on a configured machine.
  CO_CHECK(CoNetwork::isInitialized());
  char buffer[128];
  if (::gethostname(buffer, sizeof(buffer)) != 0) {
    CoMsgBuilder<0>(__FILE__, __LINE__, CoMsg::postError)("Could not retrieve host name: %s",
                                                          systemErrorText(errno).c_str());
    name = "localhost";
    return true;
  }
  // POSIX leaves open whether a truncated name ends in a zero byte, so one is set before the
  // buffer is read as text.
  buffer[sizeof(buffer) - 1] = '\0';
  name = buffer;
  return true;
}

}  // namespace CoNetworkLocal
}  // namespace Conduit
