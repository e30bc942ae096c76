/*
 * Lets processes of one user find each other through Unix sockets in a private folder and pass
 * 32-bit messages. Claim, under a file lock, tries the sockets it finds and, if none accepts a
 * connection, binds its own and starts the listener thread; SendToAll uses the same scan and send
 * without the lock. The listener reads one message per connection, runs the handler and answers
 * with a byte. Stop wakes the listener through an eventfd and joins it before closing the
 * descriptors they share.
 */
#include "platform/ui/instances.h"
#include "platform/thread/threadname.h"

#include <dirent.h>
#include <fcntl.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/file.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <vector>

namespace ui {

namespace {

// The mkdir result is ignored because the folder usually exists already; the checks after it
// decide. lstat does not follow a symbolic link, so a link in the folder's place is refused, as is
// a folder with any permission bit for group or others.
bool SafeFolder(const std::string& folder) {
  ::mkdir(folder.c_str(), 0700);
  struct stat st {};
  if (::lstat(folder.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) return false;
  return st.st_uid == ::getuid() && (st.st_mode & 0077) == 0;
}

bool MakeAddress(const std::string& path, sockaddr_un* address) {
  std::memset(address, 0, sizeof *address);
  address->sun_family = AF_UNIX;
  // Keeps room for the terminating null: Linux has 108 bytes here, so a path of 107 characters
  // fits and one of 108 is refused.
  if (path.size() >= sizeof address->sun_path) return false;
  std::memcpy(address->sun_path, path.c_str(), path.size() + 1);
  return true;
}

// Waits for the descriptor to be ready for events; false on time-out or error.
bool WaitFd(int fd, short events, int timeoutMs) {
  pollfd p{fd, events, 0};
  for (;;) {
    const int n = ::poll(&p, 1, timeoutMs);
    // A hang-up or socket error also counts as ready; the recv that follows then reports it.
    if (n > 0) return true;
    if (n == 0 || errno != EINTR) return false;
  }
}

// The other instances' socket paths of the program in the folder.
std::vector<std::string> OtherSockets(const std::string& folder, const std::string& program, const std::string& own) {
  std::vector<std::string> paths;
  DIR* dir = ::opendir(folder.c_str());
  if (dir == nullptr) return paths;
  const std::string prefix = program + ".";
  while (dirent* e = ::readdir(dir)) {
    const std::string name = e->d_name;
    // The dot in the prefix keeps programs apart: "manager." matches "manager.4711.0" but not
    // "manager2.4711.0". The lock file shares the prefix and is no socket.
    if (name.compare(0, prefix.size(), prefix) != 0 || name == program + ".lock") continue;
    const std::string path = folder + name;
    if (path != own) paths.push_back(path);
  }
  ::closedir(dir);
  return paths;
}

}  // namespace

Instances::Instances(std::string program) : program_(std::move(program)) {}

Instances::~Instances() { Stop(); }

std::string Instances::Folder() {
  std::string folder;
  const char* runtime = std::getenv("XDG_RUNTIME_DIR");
  if (runtime != nullptr && runtime[0] == '/') {
    folder = std::string(runtime) + "/quillstone-ui";
  } else {
    folder = "/tmp/quillstone-ui-" + std::to_string(::getuid());
  }
  if (!SafeFolder(folder)) return {};
  return folder + "/";
}

// Reports two things: *alive once the connection is accepted by the kernel, and the result once
// the answer byte arrives. A busy instance that times out is thus alive but unanswered, and
// callers keep its socket file.
bool Instances::SendTo(const std::string& path, uint32_t message, int timeoutMs, bool* alive) {
  *alive = false;
  sockaddr_un address;
  if (!MakeAddress(path, &address)) return false;
  const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return false;
  bool answered = false;
  if (::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0) {
    *alive = true;
    // Lowest byte first, whatever the machine's byte order: 0x0112 travels as 12 01 00 00.
    const uint8_t bytes[4] = {static_cast<uint8_t>(message), static_cast<uint8_t>(message >> 8),
                              static_cast<uint8_t>(message >> 16), static_cast<uint8_t>(message >> 24)};
    if (::send(fd, bytes, sizeof bytes, MSG_NOSIGNAL) == static_cast<ssize_t>(sizeof bytes) &&
        WaitFd(fd, POLLIN, timeoutMs)) {
      uint8_t answer = 0;
      answered = ::recv(fd, &answer, 1, 0) == 1;
    }
  }
  ::close(fd);
  return answered;
}

int Instances::SendToAll(uint32_t message, int pauseMs, int timeoutMs) {
  const std::string folder = Folder();
  if (folder.empty()) return 0;
  int count = 0;
  for (const std::string& path : OtherSockets(folder, program_, path_)) {
    bool alive = false;
    if (SendTo(path, message, timeoutMs, &alive)) ++count;
    if (!alive) {
      ::unlink(path.c_str());
      continue;
    }
    if (pauseMs > 0) ::usleep(static_cast<useconds_t>(pauseMs) * 1000);
  }
  return count;
}

bool Instances::Claim(uint32_t message, int timeoutMs, std::function<void(uint32_t)> handler) {
  const std::string folder = Folder();
  if (folder.empty()) return true;
  const int lock = ::open((folder + program_ + ".lock").c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
  if (lock < 0) return true;
  // Held until the new socket is listening, so a second program starting now waits here and then
  // finds it. A signal only restarts the wait.
  while (::flock(lock, LOCK_EX) != 0 && errno == EINTR) {
  }
  bool claimed = true;
  for (const std::string& path : OtherSockets(folder, program_, path_)) {
    bool alive = false;
    SendTo(path, message, timeoutMs, &alive);
    // One live instance settles it, even when it did not answer in time; the rest get no message.
    if (alive) {
      claimed = false;
      break;
    }
    ::unlink(path.c_str());
  }
  if (claimed) {
    // Shared by all objects of the process, so two of them get different socket names under the
    // same pid.
    static std::atomic<int> serial{0};
    const std::string path =
        folder + program_ + "." + std::to_string(::getpid()) + "." + std::to_string(serial.fetch_add(1));
    sockaddr_un address;
    const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
    ::unlink(path.c_str());
    if (fd >= 0 && MakeAddress(path, &address) &&
        ::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0 && ::listen(fd, 8) == 0) {
      listenFd_ = fd;
      path_ = path;
      wakeFd_ = ::eventfd(0, EFD_CLOEXEC);
      // Set before the thread starts, since the listener reads it without a lock.
      handler_ = std::move(handler);
      listener_ = std::thread([this] { Listen(); });
    } else if (fd >= 0) {
      ::close(fd);
    }
  }
  ::flock(lock, LOCK_UN);
  ::close(lock);
  return claimed;
}

void Instances::Listen() {
  fcplatform::SetCurrentThreadName("ui-instances");
  while (!stop_.load()) {
    pollfd p[2] = {{listenFd_, POLLIN, 0}, {wakeFd_, POLLIN, 0}};
    if (::poll(p, 2, -1) < 0 && errno != EINTR) break;
    if (stop_.load()) break;
    // Also reached after an interrupted poll, where the freshly zeroed revents lead back to the
    // stop check.
    if ((p[0].revents & POLLIN) == 0) continue;
    const int fd = ::accept4(listenFd_, nullptr, nullptr, SOCK_CLOEXEC);
    if (fd < 0) continue;
    // Only this user can reach the folder; the peer's credentials are checked all the same.
    ucred cred{};
    socklen_t len = sizeof cred;
    uint8_t bytes[4] = {};
    size_t got = 0;
    if (::getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &cred, &len) == 0 && cred.uid == ::getuid()) {
      // A stream may deliver the four bytes in pieces; the time limit keeps a silent sender from
      // holding the listener forever.
      while (got < sizeof bytes && WaitFd(fd, POLLIN, 2000)) {
        const ssize_t n = ::recv(fd, bytes + got, sizeof bytes - got, 0);
        if (n <= 0) break;
        got += static_cast<size_t>(n);
      }
    }
    if (got == sizeof bytes) {
      // The top byte is widened to unsigned first, as shifting a value of 128 or more by 24 would
      // not fit a signed int.
      const uint32_t message = bytes[0] | (bytes[1] << 8) | (bytes[2] << 16) | (static_cast<uint32_t>(bytes[3]) << 24);
      if (handler_) handler_(message);
      const uint8_t answer = 1;
      ::send(fd, &answer, 1, MSG_NOSIGNAL);
    }
    ::close(fd);
  }
}

void Instances::Stop() {
  // The flag goes up before the wake-up, so the woken listener sees it. Must not be called from
  // the handler, which runs on the thread joined here.
  stop_.store(true);
  if (wakeFd_ >= 0) {
    const uint64_t one = 1;
    [[maybe_unused]] const ssize_t n = ::write(wakeFd_, &one, sizeof one);
  }
  if (listener_.joinable()) listener_.join();
  if (!path_.empty()) ::unlink(path_.c_str());
  path_.clear();
  if (listenFd_ >= 0) ::close(listenFd_);
  if (wakeFd_ >= 0) ::close(wakeFd_);
  listenFd_ = wakeFd_ = -1;
}

}  // namespace ui
