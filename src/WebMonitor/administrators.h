// Who counts as an administrator of the manager for the web monitor.
//
// The list is the text of /info/administrators in the manager host's "info" document, which
// the queue's Conduit gateway publishes: names separated by ",", compared byte for byte with
// the web user (case and blanks count; empty pieces are skipped).
//
// The gateway counts its built-in default administrator ("root", when no administrators are
// configured) only for connections from the manager's own machine, and marks such a list
// scope="local": it lists the names only when the reader (this program) is on the manager's
// machine. The web user is not the reader: the gateway sees this program's connection, not the
// browser's. So under scope="local" a name counts only for a request that came from this
// machine itself (REMOTE_ADDR a loopback address), as the gateway would count it; any other
// scope counts for nobody. A configured list carries no scope and counts for every request.
//
// AdministratorSource is the monitor's own seam for reading that document, and the gateway's
// other document the monitor reads: the "/jobs" list of the jobs with their owners, which the
// job list's owner filter asks for with the gateway's filter (leaving out the owners it has
// already seen refused) rather than asking the manager for each job.
// ConduitAdministratorSource reads it from the manager host's gateway with the Conduit client
// library: the "info" stream of the node "/" on the server of database "Quillstone" at the
// host. The gateway's node port is the configuration's /WebMonitor/ConduitPort in
// farmview.cfg; without one (or 0) the library finds the gateway by Conduit discovery on the
// host, which needs the gateway's discovery on. When the document cannot be read (no gateway,
// a wrong port, discovery off) readInfo fails with the library's reason: the monitor writes
// the "Unable to get CD administrator list on ..." line to standard error and nobody counts as
// an administrator (fail closed). The library is started and stopped around each read, so no
// Conduit thread outlives it, and the library writes nothing to standard output.
#pragma once

#include <string>

namespace webmon {

class AdministratorSource {
 public:
  virtual ~AdministratorSource() = default;
  // The "info" document of the manager host; false with a reason in error when unreadable.
  virtual bool readInfo(const std::string& host, std::string& info, std::string& error) = 0;
  // The "/jobs" document of the manager host (an "info" element holding one "job" element per
  // job with its "id" and "user") for the gateway's filter text (empty: every job); false with
  // a reason in error when unreadable. A source without it answers false.
  virtual bool readJobList(const std::string& host, const std::string& filter, std::string& jobs,
                           std::string& error) {
    (void)host;
    (void)filter;
    (void)jobs;
    error = "no job list document";
    return false;
  }
};

class ConduitAdministratorSource : public AdministratorSource {
 public:
  // The gateway's node port from the web monitor's configuration file at configPath.
  explicit ConduitAdministratorSource(const std::string& configPath = "farmview.cfg");
  // The gateway's node port given; 0 finds it by discovery.
  explicit ConduitAdministratorSource(int gatewayPort) : port_(gatewayPort) {}
  bool readInfo(const std::string& host, std::string& info, std::string& error) override;
  bool readJobList(const std::string& host, const std::string& filter, std::string& jobs,
                   std::string& error) override;
  int gatewayPort() const { return port_; }

 private:
  // One stream of one node of the gateway at host.
  bool readStream(const std::string& host, const char* node, const char* filter, std::string& text,
                  std::string& error);
  int port_ = 0;
};

// /WebMonitor/ConduitPort of the configuration file at path: 0 when the file, the element or
// a valid port (1-65535) is missing.
int gatewayPortFromConfig(const std::string& path);

// The "info" document names user among its administrators for a request whose peer address
// (REMOTE_ADDR) is remoteAddress (false when it does not parse or has no
// /info/administrators; see the scope rule above).
bool infoNamesAdministrator(const std::string& info, const std::string& user, const std::string& remoteAddress);

}  // namespace webmon
