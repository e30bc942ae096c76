// CoNetworkConfig: reading and writing the machine's network settings by section and key.
#include "network/CoNetworkConfig.h"

#include <cctype>

#include "fileUtil/CoConfigFileReader.h"
#include "ipc/CoMutex.h"
#include "osal/CoUUID.h"

namespace Conduit {

// Answers setting requests by looking up a section and key in one lazily made reader, with a
// process-wide mutex held for each lookup. The public getters pass fixed token pairs to one of
// three getToken overloads; the list overload fetches its text through the text overload and cuts
// it with splitList. The port, TTL and scope getters take their argument as both default and
// result, so a caller sets it before the call.
const char* const CoNetworkConfig::LOCAL_SECTION_TOKEN = "Local";
const char* const CoNetworkConfig::LOCAL_DISPLAY_NAME_TOKEN = "DisplayName";
const char* const CoNetworkConfig::LOCAL_UUID_TOKEN = "UUID";
const char* const CoNetworkConfig::SELF_DISCOVERY_SECTION_TOKEN = "SelfDiscovery";
const char* const CoNetworkConfig::SELF_DISCOVERY_PORT_TOKEN = "Port";
const char* const CoNetworkConfig::SELF_DISCOVERY_TTL_TOKEN = "TTL";
const char* const CoNetworkConfig::SELF_DISCOVERY_SCOPE_TOKEN = "Scope";
const char* const CoNetworkConfig::INTERFACES_SECTION_TOKEN = "Interfaces";
const char* const CoNetworkConfig::INTERFACES_METADATA_TOKEN = "Metadata";
const char* const CoNetworkConfig::INTERFACES_DATA_TOKEN = "Data";
const char* const CoNetworkConfig::INTERFACES_MULTICAST_TOKEN = "Multicast";
const char* const CoNetworkConfig::CFG_FILE_NAME = "/usr/quarneth/cfg/network.cfg";

namespace {
CoMutex& configMutex() {
  static CoMutex* m = new CoMutex;  // outlives every caller at exit
  return *m;
}
}  // namespace

CoNetworkConfig& CoNetworkConfig::getInstance() {
  static CoNetworkConfig instance;  // thread-safe construction
  return instance;
}

CoNetworkConfig::CoNetworkConfig() = default;
CoNetworkConfig::~CoNetworkConfig() = default;

// Call it with configMutex held, as getToken does: testing and filling config_ are two steps, and
// two threads could otherwise both create the reader.
bool CoNetworkConfig::parse() {
  if (!config_) config_ = std::make_unique<CoConfigFileReader>();
  return true;
}

bool CoNetworkConfig::getToken(const char* section, const char* key, std::string& value,
                               const char* def) {
  CoMutexGuard guard(configMutex());
  parse();
  // Building a std::string from a null pointer is undefined, so a null default becomes empty text
  // first.
  std::string fallback = def != nullptr ? def : "";
  config_->get(section, key, value, fallback.c_str());
  return true;
}

bool CoNetworkConfig::getToken(const char* section, const char* key, unsigned& value, unsigned def) {
  CoMutexGuard guard(configMutex());
  parse();
  config_->get(section, key, value, def);
  return true;
}

// Takes no lock itself: the text overload locks and unlocks, and the split then touches just the
// local text and the caller's vector.
bool CoNetworkConfig::getToken(const char* section, const char* key, std::vector<std::string>& names) {
  std::string text;
  getToken(section, key, text, "");
  splitList(text, names);
  return true;
}

// Each round takes the text up to the next comma, and the piece without a comma after it ends the
// loop. For example "eth0, eth2," gives "eth0", "eth2" and an empty last name.
void CoNetworkConfig::splitList(const std::string& text, std::vector<std::string>& names) {
  names.clear();
  if (text.empty()) return;
  size_t start = 0;
  for (;;) {
    size_t comma = text.find(',', start);
    std::string piece = text.substr(start, comma == std::string::npos ? std::string::npos : comma - start);
    size_t b = 0, e = piece.size();
    while (b < e && std::isspace(static_cast<unsigned char>(piece[b]))) ++b;
    while (e > b && std::isspace(static_cast<unsigned char>(piece[e - 1]))) --e;
    // Empty pieces hold their place because the dispatcher uses the position as rank: in
    // "eth0,,eth2" the name eth2 has rank 2, not 1.
    names.push_back(piece.substr(b, e - b));
    if (comma == std::string::npos) break;
    start = comma + 1;
  }
}

bool CoNetworkConfig::getDisplayName(std::string& name) {
  return getToken(LOCAL_SECTION_TOKEN, LOCAL_DISPLAY_NAME_TOKEN, name, "");
}

bool CoNetworkConfig::getUUID(std::string& uuid) {
  std::string text;
  getToken(LOCAL_SECTION_TOKEN, LOCAL_UUID_TOKEN, text, "");
  if (text.empty()) {
    // The previous mode is put back afterwards, so a caller's own choice of silence survives this
    // message.
    bool silent = getSilentMode();
    setSilentMode(true);
    setModule(__FILE__, __LINE__).postError("No host UUID configured. Please check %s.", CFG_FILE_NAME);
    setSilentMode(silent);
    return false;
  }
  if (!CoUUID::validate(text)) {
    setModule(__FILE__, __LINE__).postError("Invalid UUID '%s'", text.c_str());
    return false;
  }
  // Written only once the text has passed validation; on both failure paths the caller's uuid
  // keeps its old value.
  uuid = text;
  return true;
}

bool CoNetworkConfig::getSelfDiscoveryPort(unsigned& port) {
  return getToken(SELF_DISCOVERY_SECTION_TOKEN, SELF_DISCOVERY_PORT_TOKEN, port, port);
}

bool CoNetworkConfig::getSelfDiscoveryTTL(unsigned& ttl) {
  return getToken(SELF_DISCOVERY_SECTION_TOKEN, SELF_DISCOVERY_TTL_TOKEN, ttl, ttl);
}

bool CoNetworkConfig::getSelfDiscoveryScope(std::string& scope) {
  // The copy keeps the default separate from the string that the lookup writes to.
  std::string def = scope;
  return getToken(SELF_DISCOVERY_SECTION_TOKEN, SELF_DISCOVERY_SCOPE_TOKEN, scope, def.c_str());
}

bool CoNetworkConfig::getMetadataInterfaces(std::vector<std::string>& names) {
  return getToken(INTERFACES_SECTION_TOKEN, INTERFACES_METADATA_TOKEN, names);
}

bool CoNetworkConfig::getDataInterfaces(std::vector<std::string>& names) {
  return getToken(INTERFACES_SECTION_TOKEN, INTERFACES_DATA_TOKEN, names);
}

bool CoNetworkConfig::getMulticastInterfaces(std::vector<std::string>& names) {
  return getToken(INTERFACES_SECTION_TOKEN, INTERFACES_MULTICAST_TOKEN, names);
}

}  // namespace Conduit
