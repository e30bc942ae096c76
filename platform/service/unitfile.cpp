// Unit files for the service hosts: writing, enabling and removing them, and asking a
// running systemd to reload or stop through `systemctl`.
#include "platform/service/unitfile.h"

#include <fcntl.h>
#include <poll.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <vector>

#include "platform/service/serviceaccount.h"

extern char** environ;

namespace fcplatform {
namespace {

constexpr const char* kSystemUnitFolder = "/etc/systemd/system/";
constexpr const char* kWantsFolder = "multi-user.target.wants";

bool ValidUnitName(const std::string& name) {
  if (name.empty() || name.size() > 200 || name[0] == '.') return false;
  for (char c : name) {
    const bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == ':' ||
                    c == '_' || c == '.' || c == '-';
    if (!ok) return false;
  }
  return true;
}

bool HasControl(const std::string& text) {
  for (unsigned char c : text) {
    if (c < 0x20 || c == 0x7F) return true;
  }
  return false;
}

// The program as the first word of ExecStart: quoted, with the quoting, specifier and
// variable characters escaped.
std::string QuotedProgram(const std::string& program) {
  std::string out = "\"";
  for (char c : program) {
    switch (c) {
      case '"': out += "\\\""; break;
      case '\\': out += "\\\\"; break;
      case '%': out += "%%"; break;
      case '$': out += "$$"; break;
      default: out += c;
    }
  }
  return out + "\"";
}

// A path as one word of a path list (ReadWritePaths=): quoted, with the quoting and
// specifier characters escaped.
std::string QuotedPath(const std::string& path) {
  std::string out = "\"";
  for (char c : path) {
    switch (c) {
      case '"': out += "\\\""; break;
      case '\\': out += "\\\\"; break;
      case '%': out += "%%"; break;
      default: out += c;
    }
  }
  return out + "\"";
}

// The settings of a confinement, one a line.
std::string ConfinementLines(const UnitSpec& spec) {
  // Taken from both kinds of service.
  const char* common =
      "NoNewPrivileges=yes\n"
      "ProtectKernelTunables=yes\n"
      "ProtectKernelModules=yes\n"
      "ProtectKernelLogs=yes\n"
      "ProtectControlGroups=yes\n"
      "ProtectClock=yes\n"
      "ProtectHostname=yes\n"
      "ProtectProc=invisible\n"
      "RestrictRealtime=yes\n"
      "RestrictSUIDSGID=yes\n"
      "LockPersonality=yes\n"
      // The interface list (this machine's address and MAC) is read over netlink.
      "RestrictAddressFamilies=AF_UNIX AF_INET AF_INET6 AF_NETLINK\n";
  switch (spec.confinement) {
    case Confinement::kNone:
      return {};
    case Confinement::kOwnFolderOnly:
      return std::string(common) +
             "ProtectSystem=strict\n"
             "ReadWritePaths=" + QuotedPath(spec.writableFolder) + "\n"
             "ProtectHome=yes\n"
             "PrivateTmp=yes\n"
             "PrivateDevices=yes\n"
             "RestrictNamespaces=yes\n"
             "MemoryDenyWriteExecute=yes\n"
             "SystemCallArchitectures=native\n"
             "CapabilityBoundingSet=\n";
    case Confinement::kRunsUserCommands:
      return std::string(common) + "ProtectSystem=full\n";
  }
  return {};
}

// One line of text for Description: no control characters, specifiers escaped, no
// backslash at the end (it would continue the line).
std::string DescriptionLine(const std::string& text) {
  std::string out;
  for (unsigned char c : text) {
    if (c < 0x20 || c == 0x7F) {
      out += ' ';
    } else if (c == '%') {
      out += "%%";
    } else {
      out += static_cast<char>(c);
    }
  }
  while (!out.empty() && (out.back() == '\\' || out.back() == ' ')) out.pop_back();
  return out;
}

int WriteAll(int fd, const std::string& text) {
  size_t done = 0;
  while (done < text.size()) {
    const ssize_t n = ::write(fd, text.data() + done, text.size() - done);
    if (n < 0) {
      if (errno == EINTR) continue;
      return errno;
    }
    done += static_cast<size_t>(n);
  }
  return 0;
}

// Writes text to a temporary file in folder and links it under path; EEXIST when path
// exists. The temporary name is removed in every case.
int WriteExclusive(const std::string& folder, const std::string& path, const std::string& text) {
  std::string temp = folder + ".unit-XXXXXX";
  std::vector<char> name(temp.begin(), temp.end());
  name.push_back('\0');
  const int fd = ::mkostemp(name.data(), O_CLOEXEC);
  if (fd < 0) return errno;
  int err = WriteAll(fd, text);
  if (err == 0 && ::fchmod(fd, 0644) != 0) err = errno;
  if (err == 0 && ::fsync(fd) != 0) err = errno;
  if (::close(fd) != 0 && err == 0) err = errno;
  if (err == 0 && ::link(name.data(), path.c_str()) != 0) err = errno;
  ::unlink(name.data());
  return err;
}

// Runs the control program with args and waits for it; tick (when given) is called every
// 500 ms until it ends. The program's exit status, or -1 when it could not be run.
int RunControl(const ServiceManagerLink& link, const std::vector<std::string>& args,
               const std::function<void()>& tick) {
  std::vector<char*> argv;
  argv.push_back(const_cast<char*>(link.systemctl.c_str()));
  for (const std::string& a : args) argv.push_back(const_cast<char*>(a.c_str()));
  argv.push_back(nullptr);
  pid_t pid = 0;
  if (::posix_spawnp(&pid, link.systemctl.c_str(), nullptr, nullptr, argv.data(), environ) != 0) return -1;

  const int pidfd = static_cast<int>(::syscall(SYS_pidfd_open, pid, 0));
  int status = 0;
  for (;;) {
    const pid_t done = ::waitpid(pid, &status, tick ? WNOHANG : 0);
    if (done == pid) break;
    if (done < 0) {
      if (errno == EINTR) continue;
      status = -1;
      break;
    }
    // Still running: wait up to 500 ms for it to end, then tick.
    if (pidfd >= 0) {
      pollfd p{pidfd, POLLIN, 0};
      if (::poll(&p, 1, 500) > 0) continue;
    } else {
      const timespec half{0, 500 * 1000 * 1000};
      ::nanosleep(&half, nullptr);
    }
    tick();
  }
  if (pidfd >= 0) ::close(pidfd);
  if (status == -1) return -1;
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

}  // namespace

bool HidesHomeFolders(Confinement confinement) { return confinement == Confinement::kOwnFolderOnly; }

std::string HomeFolderHolding(const std::string& path) {
  auto holder = [](const std::string& p) -> std::string {
    for (const char* home : {"/home", "/root", "/run/user"}) {
      const size_t n = std::strlen(home);
      if (p.compare(0, n, home) == 0 && (p.size() == n || p[n] == '/')) return home;
    }
    return {};
  };
  std::string found = holder(path);
  if (!found.empty()) return found;
  char* resolved = ::realpath(path.c_str(), nullptr);
  if (resolved == nullptr) return {};
  found = holder(resolved);
  std::free(resolved);
  return found;
}

std::string UnitFolder() {
  const char* env = std::getenv("SYSTEMD_UNIT_PATH");
  if (env != nullptr) {
    const std::string list = env;
    size_t start = 0;
    while (start <= list.size()) {
      size_t end = list.find(':', start);
      if (end == std::string::npos) end = list.size();
      std::string folder = list.substr(start, end - start);
      if (!folder.empty()) {
        if (folder.back() != '/') folder += '/';
        return folder;
      }
      start = end + 1;
    }
  }
  return kSystemUnitFolder;
}

std::string UnitFilePath(const std::string& name) { return UnitFolder() + name + ".service"; }

bool IsServiceInstalled(const std::string& name) {
  if (!ValidUnitName(name)) return false;
  struct stat st {};
  return ::stat(UnitFilePath(name).c_str(), &st) == 0 && S_ISREG(st.st_mode);
}

std::string UnitFileText(const UnitSpec& spec) {
  if (spec.program.empty() || spec.program[0] != '/' || HasControl(spec.program)) return {};
  if (!spec.user.empty() && !ValidAccountName(spec.user)) return {};
  if (spec.confinement == Confinement::kOwnFolderOnly &&
      (spec.writableFolder.empty() || spec.writableFolder[0] != '/' || HasControl(spec.writableFolder))) {
    return {};
  }
  std::string text;
  text += "[Unit]\n";
  text += "Description=" + DescriptionLine(spec.description) + "\n";
  text += "Wants=network-online.target\n";
  text += "After=network-online.target\n";
  text += "\n[Service]\n";
  text += "Type=notify\n";
  text += "ExecStart=" + QuotedProgram(spec.program) + "\n";
  if (!spec.user.empty()) text += "User=" + spec.user + "\n";
  // A service that fails (ends with an error or a signal) is started again.
  text += "Restart=on-failure\n";
  text += "RestartSec=5\n";
  // SIGTERM goes to the program alone, which stops its own children; whatever is left
  // when it has ended is killed.
  text += "KillMode=mixed\n";
  // Every client connection and every render server's link holds a descriptor: the
  // usual soft limit of 1024 open files is too small for a busy farm.
  text += "LimitNOFILE=65536\n";
  text += ConfinementLines(spec);
  text += "\n[Install]\n";
  text += "WantedBy=multi-user.target\n";
  return text;
}

ServiceManagerLink DetectServiceManager() {
  ServiceManagerLink link;
  struct stat st {};
  link.active = UnitFolder() == kSystemUnitFolder && ::stat("/run/systemd/system", &st) == 0 && S_ISDIR(st.st_mode);
  return link;
}

int InstallServiceUnit(const UnitSpec& spec, const ServiceManagerLink& link) {
  if (!ValidUnitName(spec.name)) return EINVAL;
  const std::string text = UnitFileText(spec);
  if (text.empty()) return EINVAL;
  const std::string folder = UnitFolder();
  const std::string path = folder + spec.name + ".service";
  int err = WriteExclusive(folder, path, text);
  if (err != 0) return err;

  // Enabled: started with the machine.
  const std::string wants = folder + kWantsFolder;
  const std::string wantsLink = wants + "/" + spec.name + ".service";
  if (::mkdir(wants.c_str(), 0755) != 0 && errno != EEXIST) {
    err = errno;
  } else {
    ::unlink(wantsLink.c_str());  // a stale link of an earlier installation
    if (::symlink(path.c_str(), wantsLink.c_str()) != 0) err = errno;
  }
  if (err != 0) {
    ::unlink(path.c_str());
    return err;
  }
  if (link.active) RunControl(link, {"daemon-reload"}, nullptr);
  return 0;
}

int RemoveServiceUnit(const std::string& name, const ServiceManagerLink& link,
                      const std::function<void()>& tick) {
  if (!ValidUnitName(name)) return EINVAL;
  const std::string folder = UnitFolder();
  const std::string path = folder + name + ".service";
  struct stat st {};
  if (::lstat(path.c_str(), &st) != 0) return errno;
  if (link.active) RunControl(link, {"stop", name + ".service"}, tick ? tick : [] {});
  const std::string wantsLink = folder + kWantsFolder + "/" + name + ".service";
  if (::unlink(wantsLink.c_str()) != 0 && errno != ENOENT) return errno;
  if (::unlink(path.c_str()) != 0) return errno;
  if (link.active) RunControl(link, {"daemon-reload"}, nullptr);
  return 0;
}

std::string SystemErrorText(int err) {
  char buffer[256];
  const char* message = ::strerror_r(err, buffer, sizeof buffer);
  if (message == nullptr || *message == '\0') return {};
  return message;
}

}  // namespace fcplatform
