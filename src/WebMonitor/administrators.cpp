// The administrators list (administrators.h).
#include "src/WebMonitor/administrators.h"

#include <tinyxml.h>

#include <cstdlib>
#include <fstream>
#include <sstream>

#include "ConduitClient.h"
#include "ConduitGatewayPaths.h"
#include "ConduitNodeHandle.h"
#include "ConduitOS.h"
#include "ConduitServerHandle.h"
#include "foundation/xml/depthparse.h"
#include "src/WebMonitor/valuelists.h"

namespace webmon {

// Fetches documents from the Conduit gateway and judges a user name against the text that comes
// back. The port is fixed when the source is constructed. Both public reads go through readStream
// and differ only in node and filter; it starts the client library, reads one stream and stops the
// library again. infoNamesAdministrator takes only the text, so a caller reads first and asks
// afterwards. A bad configuration becomes port 0, a failed read becomes false with a reason, and
// an unusable document names nobody.
int gatewayPortFromConfig(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return 0;
  std::stringstream text;
  text << in.rdbuf();
  nrDepthLimitedXmlDocument doc;
  doc.Parse(text.str().c_str(), nullptr, TIXML_ENCODING_UTF8);
  if (doc.Error()) return 0;
  const TiXmlElement* root = doc.FirstChildElement("WebMonitor");
  const TiXmlElement* port = root != nullptr ? root->FirstChildElement("ConduitPort") : nullptr;
  const char* value = port != nullptr ? port->GetText() : nullptr;
  if (value == nullptr) return 0;
  char* end = nullptr;
  const long number = std::strtol(value, &end, 10);
  // The end pointer must have moved and must stand at the NUL, so "abc" and "7800x" both give 0. A
  // number too large for a long comes back from strtol as LONG_MAX and fails the upper limit.
  if (end == value || *end != '\0' || number < 1 || number > 65535) return 0;
  return static_cast<int>(number);
}

ConduitAdministratorSource::ConduitAdministratorSource(const std::string& configPath)
    : port_(gatewayPortFromConfig(configPath)) {}

bool ConduitAdministratorSource::readInfo(const std::string& host, std::string& info, std::string& error) {
  return readStream(host, ConduitGatewayPath::Root, "", info, error);
}

bool ConduitAdministratorSource::readJobList(const std::string& host, const std::string& filter, std::string& jobs,
                                             std::string& error) {
  return readStream(host, ConduitGatewayPath::Jobs, filter.c_str(), jobs, error);
}

bool ConduitAdministratorSource::readStream(const std::string& host, const char* node, const char* filter,
                                            std::string& out, std::string& error) {
  // Started and stopped here: the library's threads (and a discovery client, when one was
  // needed) end before the answer is used.
  ConduitClient library;
  if (!library.init()) {
    error = "the Conduit client library could not start";
    return false;
  }
  bool read = false;
  {
    // The inner block bounds the lives of both handles: they are destroyed at its end, while
    // library still runs.
    ConduitServerHandle server(ConduitServerId("Quillstone", host.c_str(), port_));
    ConduitNodeHandle handle(server, node);
    ConduitStr text;
    read = handle.getMetaData("info", filter, 0, text);
    if (read) {
      // Handed over, not copied: the job list document is tens of megabytes.
      out = text.release();
    } else {
      // Fetched inside the block, because the reason is held by handle and goes with it. The
      // fallback text keeps a false answer from arriving without a reason.
      error = handle.lastError();
      if (error.empty()) error = "no answer from the Conduit gateway";
    }
  }
  // Has to stay between the two ends of life: after the block, when the handles no longer use
  // their connection, and before library is destroyed on return.
  ConduitClientReleaseUnusedConnections(true);
  return read;
}

bool infoNamesAdministrator(const std::string& info, const std::string& user, const std::string& remoteAddress) {
  nrDepthLimitedXmlDocument doc;
  doc.Parse(info.c_str(), nullptr, TIXML_ENCODING_UTF8);
  if (doc.Error()) return false;
  const TiXmlElement* root = doc.FirstChildElement("info");
  if (root == nullptr) return false;
  const TiXmlElement* admins = root->FirstChildElement("administrators");
  if (admins == nullptr) return false;
  const char* text = admins->GetText();
  // GetText gives null for an empty element. An empty user is turned away here, before it could be
  // compared with anything in the list.
  if (text == nullptr || user.empty()) return false;
  // The gateway's default list: its names count only for a request from this machine.
  if (const char* scope = admins->Attribute("scope")) {
    if (std::string(scope) != "local" || !ConduitOS::isLoopbackPeer(remoteAddress.c_str())) return false;
  }
  for (const std::string& name : splitValueList(text, ',')) {
    if (name == user) return true;
  }
  return false;
}

}  // namespace webmon
