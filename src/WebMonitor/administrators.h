// Who counts as an administrator of the manager for the web monitor.
//
// The list is the text of /info/administrators in the manager host's "info" document, which
// the queue's Conduit gateway publishes: names separated by ",", compared byte for byte with
// the web user (case and blanks count; empty pieces are skipped).
//
// AdministratorSource is the monitor's own seam for reading that document. The Conduit
// gateway is not part of this build yet, so ConduitAdministratorSource fails closed: it never
// yields a list, the monitor writes the "Unable to get CD administrator list on ..." line to
// standard error and nobody counts as an administrator, so every operation that needs the
// right is refused. When the gateway's client arrives, only that class changes.
#pragma once

#include <string>

namespace webmon {

class AdministratorSource {
 public:
  virtual ~AdministratorSource() = default;
  // The "info" document of the manager host; false with a reason in error when unreadable.
  virtual bool readInfo(const std::string& host, std::string& info, std::string& error) = 0;
};

class ConduitAdministratorSource : public AdministratorSource {
 public:
  bool readInfo(const std::string& host, std::string& info, std::string& error) override;
};

// The "info" document names user among its administrators (false when it does not parse or
// has no /info/administrators).
bool infoNamesAdministrator(const std::string& info, const std::string& user);

}  // namespace webmon
