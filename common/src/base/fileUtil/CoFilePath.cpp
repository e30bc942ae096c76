// CoFilePath: the text rules and the file-system calls; see cofilepath.h.
#include "fileUtil/CoFilePath.h"

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <limits.h>
#include <strings.h>
#include <sys/stat.h>
#include <unistd.h>

#include "fileUtil/CoFileScanner.h"
#include "osal/CoException.h"

namespace Conduit {

namespace {

const size_t kMaxText = 1024;

[[noreturn]] void throwErrno(int line, int error, const char* detailFmt = nullptr, const char* detail = nullptr) {
  if (detailFmt)
    CoException(line, __FILE__).fire(std::strerror(error), detailFmt, detail);
  CoException(line, __FILE__).fire(std::strerror(error), nullptr);
}

mode_t userMode(const CoFilePath::Permissions& p, bool directory) {
  mode_t mode = 0;
  if (p.userMode() & 1) mode |= S_IRUSR;
  if (p.userMode() & 2) mode |= S_IWUSR;
  if (directory) mode |= S_IXUSR;
  return mode;
}

// Cuts at the last separator of text; "." without one, the separator itself when it is first.
std::string cutAtLastSeparator(const std::string& text, size_t sep) {
  if (sep == std::string::npos) return ".";
  if (sep == 0) return text.substr(0, 1);
  return text.substr(0, sep);
}

size_t findLastSeparator(const std::string& text) { return text.find_last_of("/\\"); }

}  // namespace

CoFilePath::CoFilePath(const char* base, const char* part1, const char* part2) : path_(base ? base : "") {
  concatenate(part1);
  concatenate(part2);
}

CoFilePath::CoFilePath(const std::string& path) : path_(path) {}

void CoFilePath::setPath(const std::string& path) {
  path_ = path;
  type_ = UNKNOWN_TYPE;
}

CoFilePath& CoFilePath::concatenate(const char* part) {
  if (!part || !*part) return *this;
  type_ = UNKNOWN_TYPE;
  if (path_.empty()) {
    path_ = part;
    return *this;
  }
  if (!isPathSeparator(path_.back())) path_ += '/';
  if (isPathSeparator(*part)) ++part;
  path_ += part;
  return *this;
}

CoFilePath& CoFilePath::operator+=(const char* text) {
  if (text) path_ += text;
  type_ = UNKNOWN_TYPE;
  return *this;
}

CoFilePath& CoFilePath::appendExtension(const char* ext) {
  if (!ext) return *this;
  if (*ext != '.') path_ += '.';
  path_ += ext;
  type_ = UNKNOWN_TYPE;
  return *this;
}

std::string CoFilePath::extension() const {
  for (size_t i = path_.size(); i-- > 0;) {
    char c = path_[i];
    if (isPathSeparator(c)) return "";
    if (c == '.') {
      if (i + 1 == path_.size() || i == 0 || isPathSeparator(path_[i - 1])) return "";
      return path_.substr(i + 1);
    }
  }
  return "";
}

CoFilePath& CoFilePath::pruneExtension() {
  std::string ext = extension();
  if (!ext.empty()) {
    path_.resize(path_.size() - ext.size() - 1);
    type_ = UNKNOWN_TYPE;
  }
  return *this;
}

CoFilePath& CoFilePath::appendToBase(const char* text) {
  if (!text || !*text) return *this;
  std::string ext = extension();
  if (ext.empty())
    path_ += text;
  else
    path_.insert(path_.size() - ext.size() - 1, text);
  type_ = UNKNOWN_TYPE;
  return *this;
}

std::string CoFilePath::baseName() const {
  std::string text = path_.substr(0, kMaxText);
  if (text.size() > 1 && isPathSeparator(text.back())) text.pop_back();
  size_t sep = findLastSeparator(text);
  return sep == std::string::npos ? text : text.substr(sep + 1);
}

std::string CoFilePath::name() const { return CoFilePath(baseName()).pruneExtension().getPath(); }

std::string CoFilePath::directoryName() const {
  std::string text = path_.substr(0, kMaxText);
  if (text.empty() || text == "." || text == "..") return ".";
  size_t sep = findLastSeparator(text);
  if (sep == std::string::npos) return ".";
  if (sep == 0) return text.substr(0, 1);
  if (sep + 1 == text.size()) {
    std::string rest = text.substr(0, sep);
    return cutAtLastSeparator(rest, findLastSeparator(rest));
  }
  return text.substr(0, sep);
}

CoFilePath& CoFilePath::clean() {
  std::string out;
  out.reserve(path_.size());
  size_t i = 0;
  while (i < path_.size()) {
    if (!isPathSeparator(path_[i])) {
      out += path_[i++];
      continue;
    }
    // A run of separators and single-dot components between them becomes one '/'.
    ++i;
    for (;;) {
      if (i < path_.size() && isPathSeparator(path_[i])) {
        ++i;
      } else if (i + 1 < path_.size() && path_[i] == '.' && isPathSeparator(path_[i + 1])) {
        i += 2;
      } else {
        break;
      }
    }
    out += '/';
  }
  path_ = out;
  type_ = UNKNOWN_TYPE;
  return *this;
}

std::string CoFilePath::genericPath(std::string& out) const {
  out = path_;
  for (char& c : out)
    if (c == '\\') c = '/';
  return out;
}

void CoFilePath::setGenericPath(const CoFilePath& other) {
  std::string text = other.path_.substr(0, kMaxText);
  for (char& c : text)
    if (c == '\\') c = '/';
  path_ = text;
  type_ = UNKNOWN_TYPE;
}

bool CoFilePath::isAbsolute() const { return !path_.empty() && isPathSeparator(path_[0]); }

bool CoFilePath::pathContainsInvalidChars() const { return path_.find_first_of(invalidChars()) != std::string::npos; }

std::string CoFilePath::tempDir() {
  for (const char* name : {"TMP", "TEMP", "TMPDIR"})
    if (const char* v = std::getenv(name)) return v;
  return "";
}

std::string CoFilePath::homeDir() {
  const char* home = std::getenv("HOME");
  return home ? home : tempDir();
}

CoFilePath& CoFilePath::currentWorkingDir() {
  char buffer[kMaxText + 1];
  if (!getcwd(buffer, sizeof buffer)) throwErrno(__LINE__, errno);
  setPath(buffer);
  return *this;
}

CoFilePath& CoFilePath::expand() {
  std::string out;
  for (size_t i = 0; i < path_.size();) {
    if (path_[i] != '$') {
      out += path_[i++];
      continue;
    }
    size_t end = path_.find_first_of("/\\", i + 1);
    if (end == std::string::npos) end = path_.size();
    std::string name = path_.substr(i + 1, end - i - 1);
    const char* value = name.empty() ? nullptr : std::getenv(name.c_str());
    if (!value)
      CoException(__LINE__, __FILE__).fire("Undefined environment variable", "'%s' in '%s'", name.c_str(), path_.c_str());
    out += value;
    i = end;
  }
  path_ = out;
  return clean();
}

CoFilePath::Type CoFilePath::getType() const {
  if (type_ != UNKNOWN_TYPE) return type_;
  struct stat st;
  if (::stat(path_.c_str(), &st) != 0) return UNKNOWN_TYPE;
  type_ = S_ISDIR(st.st_mode) ? DIRECTORY_TYPE : FILE_TYPE;
  return type_;
}

bool CoFilePath::exists(CoFilePath& found) const {
  if (exists()) {
    found = *this;
    return true;
  }
  try {
    CoFilePath dir(directoryName());
    CoFilePath foundDir;
    if (dir.getPath() == path_ || !dir.exists(foundDir)) return false;
    CoFileScanner scanner;
    CoAbstractFileScanner::Options options;
    options.skipHidden = true;
    options.depth = 0;
    scanner.scan(foundDir, options);
    const std::string wanted = baseName();
    for (const CoFilePath& entry : scanner.getPaths())
      if (strcasecmp(entry.baseName().c_str(), wanted.c_str()) == 0) {
        found = entry;
        return found.exists();
      }
  } catch (const CoException&) {
  }
  return false;
}

bool CoFilePath::access(int mode) const {
  int how = F_OK;
  if (mode & 1) how |= R_OK;
  if (mode & 2) how |= W_OK;
  if (mode == 0) how = F_OK;
  if (::access(path_.c_str(), how) == 0) return true;
  if (errno == ENOENT || errno == EACCES || errno == ENOTDIR || errno == EROFS) return false;
  throwErrno(__LINE__, errno);
}

int64_t CoFilePath::size64() const {
  struct stat st;
  if (::stat(path_.c_str(), &st) != 0) throwErrno(__LINE__, errno);
  return (int64_t)st.st_size;
}

int32_t CoFilePath::size() const {
  int64_t s = size64();
  return s > INT32_MAX ? INT32_MAX : (int32_t)s;
}

int64_t CoFilePath::lastModified() const {
  struct stat st;
  if (::stat(path_.c_str(), &st) != 0) throwErrno(__LINE__, errno);
  return (int64_t)st.st_mtime;
}

void CoFilePath::createFile(const Permissions& permissions, bool exclusive) const {
  int flags = O_RDWR | O_CREAT | O_TRUNC | O_CLOEXEC | (exclusive ? O_EXCL : 0);
  int fd = ::open(path_.c_str(), flags, userMode(permissions, false));
  if (fd < 0) throwErrno(__LINE__, errno);
  int rc = ::fchmod(fd, userMode(permissions, false));
  int error = errno;
  ::close(fd);
  if (rc != 0) throwErrno(__LINE__, error);
}

void CoFilePath::createDir(const Permissions& permissions, bool recursive) const {
  if (recursive) {
    CoFilePath parent(directoryName());
    if (parent.getPath() != path_ && !parent.exists()) parent.createDir(permissions, true);
  }
  if (::mkdir(path_.c_str(), userMode(permissions, true)) != 0) throwErrno(__LINE__, errno);
  chmod(permissions);
}

void CoFilePath::removeFile() const {
  if (::unlink(path_.c_str()) != 0) throwErrno(__LINE__, errno);
}

void CoFilePath::removeDir() const {
  if (::rmdir(path_.c_str()) != 0) throwErrno(__LINE__, errno);
}

void CoFilePath::chmod(const Permissions& permissions) const {
  if (::chmod(path_.c_str(), userMode(permissions, isDirectory())) != 0) throwErrno(__LINE__, errno);
}

void CoFilePath::renameTo(const CoFilePath& to) {
  int rc = ::renameat2(AT_FDCWD, path_.c_str(), AT_FDCWD, to.path(), RENAME_NOREPLACE);
  if (rc != 0 && (errno == EINVAL || errno == ENOSYS)) {
    // A file system without the no-replace flag: check, then rename.
    if (to.exists()) {
      errno = EEXIST;
    } else {
      rc = ::rename(path_.c_str(), to.path());
    }
  }
  if (rc != 0) throwErrno(__LINE__, errno);
  setPath(to.path_);
}

void CoFilePath::chown(int, int) const { CoException(__LINE__, __FILE__).fire("Unimplemented on this system.", nullptr); }

void CoFilePath::createLink(const CoFilePath&, bool) const {
  CoException(__LINE__, __FILE__).fire("Links not supported on this filesystem.", nullptr);
}

}  // namespace Conduit
