// ConduitOS: OS type texts, local-address test, and the host, user and group names.
#include "ConduitOS.h"

#include <strings.h>

#include <cstring>
#include <string>
#include <vector>

#include "network/CoNetwork.h"
#include "network/CoNetworkDispatcher.h"
#include "network/CoNetworkInterface.h"
#include "osal/CoUser.h"

namespace {
// Translates between OS numbers and texts, decides whether an address belongs to this machine, and
// looks up host, user and group names. Failed or empty name lookups give "unknown" instead of an
// error. The only state is the user id override, which getUserId checks first. The texts here are
// indexed by OsType, so their order must match the enum.
const char* const osTexts[] = {"Unknown", "Irix", "Linux", "WindowsNT", "MacOSX"};
// Never deleted, so it stays usable during program exit.
std::string& userIdText() {
  static std::string* text = new std::string;
  return *text;
}
}  // namespace

ConduitOS::OsType ConduitOS::strToOsType(const char* text) {
  if (text == nullptr) return UNKNOWN;
  for (int i = 1; i < 5; ++i)
    if (::strcasecmp(text, osTexts[i]) == 0) return static_cast<OsType>(i);
  return UNKNOWN;
}

const char* ConduitOS::OsTypeStr(int type) { return type >= 1 && type <= 4 ? osTexts[type] : osTexts[0]; }

bool ConduitOS::isLoopBackIP(const char* ip) {
  return ip != nullptr &&
         (std::strcmp(ip, "localhost") == 0 || std::strcmp(ip, "127.0.0.1") == 0 || std::strcmp(ip, "::1") == 0);
}

bool ConduitOS::isLoopbackPeer(const char* ip) {
  if (ip == nullptr) return false;
  const std::string text = ip;
  return text.rfind("127.", 0) == 0 || text == "::1" || text.rfind("::ffff:127.", 0) == 0;
}

// The cheap text comparisons come first; interfaces are listed only when those fail.
bool ConduitOS::isLocalIP(const char* ip) {
  if (ip == nullptr) return false;
  if (isLoopBackIP(ip)) return true;
  if (getHostName() == ip) return true;
  Conduit::CoNetwork::Guard network;
  Conduit::CoNetworkDispatcher dispatcher;
  std::vector<Conduit::CoNetworkInterface> list;
  if (!dispatcher.getInterfaces(list, Conduit::CoNetworkDispatcher::ALL)) return false;
  for (const auto& i : list)
    if (std::strcmp(i.getIP(), ip) == 0) return true;
  return false;
}

ConduitStr ConduitOS::getHostName() {
  Conduit::CoNetwork::Guard network;
  std::string name;
  if (!Conduit::CoNetworkLocal::getHostName(name) || name.empty()) return ConduitStr("unknown");
  return ConduitStr(name.c_str());
}

ConduitStr ConduitOS::getUserId() {
  if (!userIdText().empty()) return ConduitStr(userIdText().c_str());
  std::string user;
  if (!Conduit::CoUser::getEffectiveUser(user) || user.empty()) return ConduitStr("unknown");
  return ConduitStr(user.c_str());
}

// Null or an empty text removes the override, and getUserId asks the system again.
void ConduitOS::setUserId(const char* id) { userIdText() = id != nullptr ? id : ""; }

ConduitStr ConduitOS::getGroupId() {
  std::string group;
  if (!Conduit::CoUser::getGroup(group) || group.empty()) return ConduitStr("unknown");
  return ConduitStr(group.c_str());
}
