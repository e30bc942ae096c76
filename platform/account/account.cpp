/*
 * Answers who the process is and where it may write, judged by the effective user rather than the
 * real one, so the replies fit what the system will then allow.
 */
#include "platform/account/account.h"

#include <fcntl.h>
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <vector>

namespace fcplatform {

bool HasAdministratorRights() { return ::geteuid() == 0; }

std::string ProcessAccountName() {
  const uid_t uid = ::geteuid();
  std::vector<char> buffer(16384);
  passwd entry{};
  passwd* found = nullptr;
  // A user without an entry gives result 0 with found null, hence both tests. The name points into
  // buffer and is copied into the returned string before buffer goes.
  if (::getpwuid_r(uid, &entry, buffer.data(), buffer.size(), &found) == 0 && found != nullptr) return found->pw_name;
  return "uid " + std::to_string(uid);
}

int FolderWritable(const std::string& path) {
  struct stat info {};
  if (::stat(path.c_str(), &info) != 0) return errno;
  if (!S_ISDIR(info.st_mode)) return ENOTDIR;
  // The effective ids decide, as for the files the process then makes.
  return ::faccessat(AT_FDCWD, path.c_str(), W_OK | X_OK, AT_EACCESS) == 0 ? 0 : errno;
}

}  // namespace fcplatform
