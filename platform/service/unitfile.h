// Installing and removing a service: the service manager is systemd, and a service is a
// unit file "<name>.service" in the unit folder.
//
// The unit folder is the first folder of $SYSTEMD_UNIT_PATH when that variable is set
// (tests point it at a temporary folder), else /etc/systemd/system. The variable is read at
// every call. "Installed" means that the unit file exists there.
//
// Install writes the unit file exclusively (an existing one is never overwritten: EEXIST)
// and enables it the way `systemctl enable` does, by a link in
// "<folder>/multi-user.target.wants/", so that the service starts with the machine. The
// file is written under a temporary name in the same folder and linked to its final name
// once complete, so a half-written unit never appears. Remove deletes the link and the
// unit file.
//
// The unit restarts a service that fails (Restart=on-failure, after 5 s) and runs it under
// the account it was installed for (User=).
//
// A unit's text never lets the program path or the description change what systemd runs:
// the path is quoted and its specifier and variable characters escaped; control
// characters are refused in the path and replaced by blanks in the description.
//
// The running service manager is told about the change only when it reads the unit folder
// that was written (the system folder, not a folder named by $SYSTEMD_UNIT_PATH) and
// systemd runs the machine (/run/systemd/system exists). It is then asked through the
// `systemctl` program, run from an argument vector: to reload its units after install and
// remove, and to stop the service before its unit is removed.
//
// Thread safety: the functions keep no state; calls on different units may run at once.
#pragma once

#include <functional>
#include <string>

namespace fcplatform {

// What the service manager takes away from a service.
enum class Confinement {
  kNone,
  // A service that writes only its own folder and talks over the network (the manager): the
  // system read-only but for that folder, no home folders, a private /tmp and devices, no
  // privileges to gain, no kernel settings, namespaces or executable memory of its own.
  kOwnFolderOnly,
  // A service that runs users' commands (the render server): the commands may need the
  // users' folders, /tmp, devices (graphics cards), JIT compilers and namespaces, so only
  // what no render command needs is taken: privileges to gain, kernel settings and modules,
  // the clock, realtime scheduling, set-id files, writes to /usr, /boot and /etc.
  kRunsUserCommands,
};

struct UnitSpec {
  std::string name;         // unit name without ".service": letters, digits and ":_.-@"
  std::string description;  // one line shown by the service manager
  std::string program;      // absolute path of the program; run without arguments
  std::string user;         // the account it runs under (ValidAccountName); empty: root
  Confinement confinement = Confinement::kNone;
  std::string writableFolder;  // absolute; the one folder kOwnFolderOnly may write
};

// How the running service manager is reached; `active` false means it is not told.
struct ServiceManagerLink {
  bool active = false;
  std::string systemctl = "systemctl";  // the control program (looked up on PATH)
};

// Whether the confinement hides the home folders from the service (ProtectHome=yes): /home,
// /root and /run/user are then empty to it.
bool HidesHomeFolders(Confinement confinement);
// The home folder ("/home", "/root" or "/run/user") that holds the path, as written or with
// its links resolved; empty when none does.
std::string HomeFolderHolding(const std::string& path);

// The unit folder in force, ending with "/".
std::string UnitFolder();
// "<unit folder><name>.service".
std::string UnitFilePath(const std::string& name);
// The unit file of that name exists in the unit folder.
bool IsServiceInstalled(const std::string& name);

// The text of the unit file for spec; empty when the program path cannot be put into a
// unit (not absolute, or holding a control character) or the user is no account name.
std::string UnitFileText(const UnitSpec& spec);

// The link to the running systemd: active when systemd runs the machine and the unit
// folder is the system folder.
ServiceManagerLink DetectServiceManager();

// Writes and enables the unit. 0 on success, else the errno value of the failure
// (EEXIST when the unit exists, EINVAL for a name or program a unit cannot hold).
int InstallServiceUnit(const UnitSpec& spec, const ServiceManagerLink& link);

// Stops the service when the service manager is active (tick is called every 500 ms
// while the stop is under way), then removes the unit's link and file. 0 on success,
// else the errno value of the failure (ENOENT when the unit is not installed).
int RemoveServiceUnit(const std::string& name, const ServiceManagerLink& link,
                      const std::function<void()>& tick);

// The system's text for err; empty when it has none.
std::string SystemErrorText(int err);

}  // namespace fcplatform
