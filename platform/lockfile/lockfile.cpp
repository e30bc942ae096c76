// The lock file (see lockfile.h).
#include "platform/lockfile/lockfile.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <ctime>

namespace fcplatform {

namespace {

// Takes the whole file's lock without waiting: 0, or the errno (EAGAIN when another holds it).
int LockWhole(int fd) {
  struct flock range = {};
  range.l_type = F_WRLCK;
  range.l_whence = SEEK_SET;
  range.l_start = 0;
  range.l_len = 0;  // to the end, however the file grows
  if (::fcntl(fd, F_OFD_SETLK, &range) == 0) return 0;
  const int error = errno;
  if (error == EACCES || error == EAGAIN) return EAGAIN;
  if (error != EINVAL) return error;
  // A kernel without open-file-description locks.
  if (::flock(fd, LOCK_EX | LOCK_NB) == 0) return 0;
  return errno == EWOULDBLOCK ? EAGAIN : errno;
}

// The holder's line as read from the file: at most 256 bytes, control characters as
// blanks, blanks at the end removed.
std::string HolderText(int fd) {
  char buffer[256];
  ssize_t n = 0;
  while ((n = ::pread(fd, buffer, sizeof buffer, 0)) < 0 && errno == EINTR) {
  }
  std::string text;
  for (ssize_t i = 0; i < n; ++i) {
    const unsigned char c = static_cast<unsigned char>(buffer[i]);
    text += c < 0x20 || c == 0x7F ? ' ' : static_cast<char>(c);
  }
  while (!text.empty() && text.back() == ' ') text.pop_back();
  return text;
}

}  // namespace

LockFile::~LockFile() {
  if (fd_ >= 0) ::close(fd_);
}

LockFile::Outcome LockFile::Take(const std::string& path, const std::string& owner, std::string& text) {
  text.clear();
  if (fd_ >= 0) {
    ::close(fd_);
    fd_ = -1;
  }
  const int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0644);
  if (fd < 0) {
    text = std::strerror(errno);
    return Outcome::kFailed;
  }
  const int error = LockWhole(fd);
  if (error == EAGAIN) {
    text = HolderText(fd);
    ::close(fd);
    return Outcome::kHeld;
  }
  if (error != 0) {
    text = std::strerror(error);
    ::close(fd);
    return Outcome::kFailed;
  }
  fd_ = fd;
  // Who holds it, for those it refuses; a line that cannot be written costs only that.
  const std::string line = owner + "\n";
  if (::ftruncate(fd_, 0) == 0) {
    ssize_t n = 0;
    while ((n = ::pwrite(fd_, line.data(), line.size(), 0)) < 0 && errno == EINTR) {
    }
  }
  return Outcome::kTaken;
}

bool LockFile::HeldAt(const std::string& path) const {
  struct stat held {};
  struct stat named {};
  return fd_ >= 0 && ::fstat(fd_, &held) == 0 && ::lstat(path.c_str(), &named) == 0 && held.st_dev == named.st_dev &&
         held.st_ino == named.st_ino;
}

std::string LockOwnerText() {
  char host[256] = {};
  if (::gethostname(host, sizeof host - 1) != 0) std::strcpy(host, "?");
  const std::time_t now = std::time(nullptr);
  std::tm local = {};
  char since[32] = {};
  if (::localtime_r(&now, &local) != nullptr) std::strftime(since, sizeof since, "%Y-%m-%d %H:%M:%S", &local);
  return std::string("host ") + host + ", process " + std::to_string(::getpid()) + ", since " + since;
}

}  // namespace fcplatform
