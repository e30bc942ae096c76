// Path helpers of the archive code (see pathnames.h).
#include "foundation/archive/pathnames.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <climits>
#include <cstdint>
#include <cstdio>
#include <vector>


namespace fc::archive {

// An empty folder adds no separator; otherwise a relative name would become one under the root.
std::string JoinPath(const std::string& folder, const std::string& name) {
  if (folder.empty()) return name;
  if (folder.back() == '/') return folder + name;
  return folder + "/" + name;
}

namespace {

bool HasControlCharacter(const std::string& name) {
  // Read as unsigned char, since bytes of 0x80 and above, as in UTF-8 names, would be negative in
  // a signed char and count as control characters.
  for (unsigned char c : name) {
    if (c < 0x20 || c == 0x7F) return true;
  }
  return false;
}

}  // namespace

bool IsPlainName(const std::string& name) {
  if (name.empty() || name == "." || name == "..") return false;
  if (HasControlCharacter(name)) return false;
  return name.find_first_of("/\\:") == std::string::npos;
}

bool IsSafeRelativePath(const std::string& name) {
  if (name.empty() || name[0] == '/' || name[0] == '\\') return false;
  if (HasControlCharacter(name) || name.find(':') != std::string::npos) return false;
  size_t start = 0;
  // The <= gives a trailing separator one more round: "a/" yields "a" and then an empty step at
  // the end, which passes. In "a//b" the empty step ends before the end of the name and is
  // refused.
  while (start <= name.size()) {
    size_t end = name.find_first_of("/\\", start);
    if (end == std::string::npos) end = name.size();
    const std::string step = name.substr(start, end - start);
    if (step == "." || step == "..") return false;
    // An empty step is allowed only as the trailing separator of a folder entry.
    if (step.empty() && end != name.size()) return false;
    start = end + 1;
  }
  return true;
}

std::string LeafName(const std::string& name) {
  const size_t slash = name.find_last_of("/\\");
  return slash == std::string::npos ? name : name.substr(slash + 1);
}

// Tries the cheap cases first, an existing folder and then a single mkdir, and walks the parents
// only when one is missing.
bool MakeFolders(const std::string& folder) {
  std::string path = folder;
  while (path.size() > 1 && path.back() == '/') path.pop_back();
  if (path.empty()) return false;
  struct stat st {};
  if (stat(path.c_str(), &st) == 0) return S_ISDIR(st.st_mode);
  if (mkdir(path.c_str(), 0777) == 0) return true;
  // Only ENOENT points to a missing parent. EEXIST means something took the name after the stat
  // above, which is fine if it is a folder.
  if (errno != ENOENT) return errno == EEXIST && stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
  // Starts at 1 so that a leading "/" does not give an empty prefix. For "/a/b/c" the loop makes
  // "/a" and "/a/b", and the mkdir after it makes the last folder.
  for (size_t i = 1; i < path.size(); ++i) {
    if (path[i] != '/') continue;
    const std::string prefix = path.substr(0, i);
    // An existing prefix is passed over without asking what it is; if it is a plain file, the next
    // mkdir fails.
    if (mkdir(prefix.c_str(), 0777) != 0 && errno != EEXIST) return false;
  }
  if (mkdir(path.c_str(), 0777) != 0 && errno != EEXIST) return false;
  return stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

std::string CurrentFolder() {
  std::vector<char> buffer(PATH_MAX + 1);
  if (getcwd(buffer.data(), buffer.size()) == nullptr) return ".";
  return buffer.data();
}

int CreateBeside(const std::string& path, std::string& temp) {
  // Shared by all threads of the process, so each attempt gets its own number, while the process
  // id separates processes.
  static std::atomic<uint32_t> serial{0};
  // Without a "/", npos + 1 wraps to 0 and the folder is empty. Staying in path's folder matters
  // because rename cannot cross file systems.
  const std::string folder = path.substr(0, path.find_last_of('/') + 1);
  for (int attempt = 0; attempt < 100; ++attempt) {
    temp = folder + ".fcunpack." + std::to_string(getpid()) + "." + std::to_string(serial++);
    const int fd = open(temp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, 0666);
    // Only a taken name is worth another attempt; other errors would come back, so they end the
    // loop with -1.
    if (fd >= 0 || errno != EEXIST) return fd;
  }
  return -1;
}

bool TakePlace(const std::string& temp, const std::string& path, bool whole) {
  struct stat existing {};
  // lstat looks at a link itself rather than its target, so a link counts as no plain file. When
  // nothing holds the name, lstat fails and whole stays as given.
  if (whole && lstat(path.c_str(), &existing) == 0 && !S_ISREG(existing.st_mode)) whole = false;
  if (whole && rename(temp.c_str(), path.c_str()) == 0) return true;
  unlink(temp.c_str());
  return false;
}

}  // namespace fc::archive
