// CoNetworkConfig: the local machine's network settings, by section and key.
//
// Sections: Local (DisplayName, UUID), SelfDiscovery (Port, TTL, Scope) and Interfaces
// (Metadata, Data, Multicast: comma-separated interface names, in rank order). The values live
// in a sectioned configuration that is created empty on first use and never loaded, so every
// getter returns the default its caller passes in (or the empty text), and getUUID fails
// quietly, leaving "No host UUID configured. Please check <file>." as the last error.
// A process-wide instance; every read is guarded by one mutex, so any thread may call.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "loggerBase/CoLastErrLogger.h"

namespace Conduit {

class CoConfigFileReader;

class CoNetworkConfig : public CoLastErrLogger {
 public:
  static const char* const LOCAL_SECTION_TOKEN;
  static const char* const LOCAL_DISPLAY_NAME_TOKEN;
  static const char* const LOCAL_UUID_TOKEN;
  static const char* const SELF_DISCOVERY_SECTION_TOKEN;
  static const char* const SELF_DISCOVERY_PORT_TOKEN;
  static const char* const SELF_DISCOVERY_TTL_TOKEN;
  static const char* const SELF_DISCOVERY_SCOPE_TOKEN;
  static const char* const INTERFACES_SECTION_TOKEN;
  static const char* const INTERFACES_METADATA_TOKEN;
  static const char* const INTERFACES_DATA_TOKEN;
  static const char* const INTERFACES_MULTICAST_TOKEN;
  static const char* const CFG_FILE_NAME;

  static CoNetworkConfig& getInstance();

  CoNetworkConfig(const CoNetworkConfig&) = delete;
  CoNetworkConfig& operator=(const CoNetworkConfig&) = delete;
  ~CoNetworkConfig() override;

  bool getDisplayName(std::string& name);
  bool getUUID(std::string& uuid);
  bool getSelfDiscoveryPort(unsigned& port);
  bool getSelfDiscoveryTTL(unsigned& ttl);
  bool getSelfDiscoveryScope(std::string& scope);
  bool getMetadataInterfaces(std::vector<std::string>& names);
  bool getDataInterfaces(std::vector<std::string>& names);
  bool getMulticastInterfaces(std::vector<std::string>& names);

  // Cuts a comma list into trimmed names, empty pieces kept; an empty text gives no name.
  static void splitList(const std::string& text, std::vector<std::string>& names);

 protected:
  CoNetworkConfig();
  bool parse();

 private:
  bool getToken(const char* section, const char* key, std::string& value, const char* def);
  bool getToken(const char* section, const char* key, unsigned& value, unsigned def);
  bool getToken(const char* section, const char* key, std::vector<std::string>& names);

  std::unique_ptr<CoConfigFileReader> config_;
};

}  // namespace Conduit
