// State notifications to systemd: one datagram per state on $NOTIFY_SOCKET.
#include "platform/service/notify.h"

#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstddef>
#include <cstdlib>
#include <cstring>
#include <string>

namespace fcplatform {

bool StartedByServiceManager() {
  const char* id = std::getenv("INVOCATION_ID");
  return id != nullptr && *id != '\0';
}

int NotifyServiceManager(std::string_view state) {
  const char* env = std::getenv("NOTIFY_SOCKET");
  if (env == nullptr || *env == '\0') return 0;
  const std::string name = env;
  // Only paths and abstract names are supported; any other form of address is refused before a
  // socket is made.
  if (name[0] != '/' && name[0] != '@') return -EAFNOSUPPORT;

  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  // A name as long as sun_path is refused too, which leaves room for the terminating zero of a
  // path.
  if (name.size() >= sizeof address.sun_path) return -ENAMETOOLONG;
  std::memcpy(address.sun_path, name.data(), name.size());
  socklen_t length = static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + name.size());
  if (name[0] == '@') {
    address.sun_path[0] = '\0';  // abstract namespace: no terminating zero counted
  } else {
    // A path counts its terminating zero, already there from the zeroed address: "/run/x" adds 7
    // bytes to the offset of sun_path.
    length += 1;
  }

  const int fd = ::socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return -errno;
  ssize_t sent = 0;
  do {
    sent = ::sendto(fd, state.data(), state.size(), MSG_NOSIGNAL, reinterpret_cast<const sockaddr*>(&address),
                    length);
  } while (sent < 0 && errno == EINTR);
  // errno is saved before close, which may overwrite it.
  const int err = sent < 0 ? errno : 0;
  ::close(fd);
  if (err != 0) return -err;
  return static_cast<size_t>(sent) == state.size() ? 1 : -EMSGSIZE;
}

}  // namespace fcplatform
