// The administrators list (administrators.h).
#include "src/WebMonitor/administrators.h"

#include <tinyxml.h>

#include "src/WebMonitor/valuelists.h"

namespace webmon {

bool ConduitAdministratorSource::readInfo(const std::string&, std::string&, std::string& error) {
  // No Conduit gateway client in this build: fail closed, nobody is an administrator.
  error = "the Conduit gateway client is not available";
  return false;
}

bool infoNamesAdministrator(const std::string& info, const std::string& user) {
  TiXmlDocument doc;
  doc.Parse(info.c_str(), nullptr, TIXML_ENCODING_UTF8);
  if (doc.Error()) return false;
  const TiXmlElement* root = doc.FirstChildElement("info");
  if (root == nullptr) return false;
  const TiXmlElement* admins = root->FirstChildElement("administrators");
  if (admins == nullptr) return false;
  const char* text = admins->GetText();
  if (text == nullptr || user.empty()) return false;
  for (const std::string& name : splitValueList(text, ',')) {
    if (name == user) return true;
  }
  return false;
}

}  // namespace webmon
