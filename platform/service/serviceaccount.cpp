// Service accounts: checking, creating (useradd) and giving folders to them.
#include "platform/service/serviceaccount.h"

#include <grp.h>
#include <pwd.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <filesystem>
#include <vector>

extern char** environ;

namespace fcplatform {

namespace {

// The account's user and group ids; false when there is no such account.
bool LookUpAccount(const std::string& name, uid_t& uid, gid_t& gid) {
  std::vector<char> buffer(16384);
  passwd entry{};
  passwd* found = nullptr;
  if (::getpwnam_r(name.c_str(), &entry, buffer.data(), buffer.size(), &found) != 0 || found == nullptr) {
    return false;
  }
  uid = found->pw_uid;
  gid = found->pw_gid;
  return true;
}

// The exit code of the child of AccountCanReach that could not take the account's ids.
constexpr int kCannotAsk = 125;

// Runs the program (looked up on PATH) and waits for it: its exit status, or -1.
int RunProgram(const std::vector<std::string>& args) {
  std::vector<char*> argv;
  for (const std::string& a : args) argv.push_back(const_cast<char*>(a.c_str()));
  argv.push_back(nullptr);
  pid_t pid = 0;
  if (::posix_spawnp(&pid, argv[0], nullptr, nullptr, argv.data(), environ) != 0) return -1;
  int status = 0;
  while (::waitpid(pid, &status, 0) < 0) {
    if (errno != EINTR) return -1;
  }
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

// An id that no account and no group holds, among those of system accounts (as useradd
// --system --user-group gives a new account the same number for both); false when none is free.
bool FreeSystemId(uid_t& uid, gid_t& gid) {
  std::vector<char> buffer(16384);
  for (unsigned id = 999; id >= 100; --id) {
    passwd user{};
    passwd* userFound = nullptr;
    group grp{};
    group* groupFound = nullptr;
    if (::getpwuid_r(id, &user, buffer.data(), buffer.size(), &userFound) != 0 || userFound != nullptr) continue;
    if (::getgrgid_r(id, &grp, buffer.data(), buffer.size(), &groupFound) != 0 || groupFound != nullptr) continue;
    uid = id;
    gid = id;
    return true;
  }
  return false;
}

}  // namespace

bool ValidAccountName(const std::string& name) {
  if (name.empty() || name.size() > 32 || name[0] == '-' || name[0] == '.') return false;
  for (char c : name) {
    const bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_' ||
                    c == '-' || c == '.';
    if (!ok) return false;
  }
  return true;
}

int EnsureServiceAccount(const std::string& name, bool createWhenMissing, const std::string& home) {
  if (!ValidAccountName(name)) return EINVAL;
  uid_t uid = 0;
  gid_t gid = 0;
  if (LookUpAccount(name, uid, gid)) return 0;
  if (!createWhenMissing) return ENOENT;
  const int status = RunProgram({"useradd", "--system", "--user-group", "--no-create-home", "--home-dir", home,
                                 "--shell", "/usr/sbin/nologin", name});
  if (status != 0) return status < 0 ? ENOEXEC : EPERM;
  return LookUpAccount(name, uid, gid) ? 0 : ENOENT;
}

int GiveTreeToAccount(const std::string& folder, const std::string& name) {
  uid_t uid = 0;
  gid_t gid = 0;
  if (!LookUpAccount(name, uid, gid)) return ENOENT;
  if (::lchown(folder.c_str(), uid, gid) != 0) return errno;
  std::error_code error;
  std::filesystem::recursive_directory_iterator walk(folder, std::filesystem::directory_options::none, error);
  if (error) return error.value();
  for (auto end = std::filesystem::recursive_directory_iterator(); walk != end; walk.increment(error)) {
    if (error) return error.value();
    if (::lchown(walk->path().c_str(), uid, gid) != 0) return errno;
  }
  return error ? error.value() : 0;
}

int AccountCanReach(const std::string& name, const std::string& path, int mode) {
  if (::geteuid() != 0) return 0;
  uid_t uid = 0;
  gid_t gid = 0;
  int count = 0;
  std::vector<gid_t> groups;
  if (LookUpAccount(name, uid, gid)) {
    if (uid == 0) return 0;
    count = 32;
    groups.resize(static_cast<size_t>(count));
    while (::getgrouplist(name.c_str(), gid, groups.data(), &count) < 0) groups.resize(static_cast<size_t>(count));
  } else if (!FreeSystemId(uid, gid)) {
    return 0;
  }
  // The child only makes system calls: the ids it takes are its own.
  const pid_t pid = ::fork();
  if (pid < 0) return errno;
  if (pid == 0) {
    if (::setgroups(static_cast<size_t>(count), groups.data()) != 0 || ::setgid(gid) != 0 || ::setuid(uid) != 0) {
      ::_exit(kCannotAsk);
    }
    if (::access(path.c_str(), mode) == 0) ::_exit(0);
    ::_exit(errno > 0 && errno < kCannotAsk ? errno : EACCES);
  }
  int status = 0;
  while (::waitpid(pid, &status, 0) < 0) {
    if (errno != EINTR) return errno;
  }
  if (!WIFEXITED(status)) return EACCES;
  const int code = WEXITSTATUS(status);
  return code == kCannotAsk ? 0 : code;
}

}  // namespace fcplatform
