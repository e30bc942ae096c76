// GWakeEvent and the waits of readiness.h over eventfd and poll.
#include "transport/readiness.h"

#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>

// Lets one thread interrupt another's wait for input by polling a descriptor together with an
// eventfd counter. Set adds to the counter, which stays readable until Clear reads it back to
// zero, so a wake given before the wait begins is not lost.
GWakeEvent::GWakeEvent() : fd_(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK)) {}

GWakeEvent::~GWakeEvent() {
  if (fd_ >= 0) ::close(fd_);
}

void GWakeEvent::Set() {
  if (fd_ < 0) return;
  const uint64_t one = 1;
  [[maybe_unused]] const ssize_t n = ::write(fd_, &one, sizeof one);
}

void GWakeEvent::Clear() {
  if (fd_ < 0) return;
  uint64_t value = 0;
  [[maybe_unused]] const ssize_t n = ::read(fd_, &value, sizeof value);
}

int gWaitReadable(int fd, const GWakeEvent* wake, int ms) {
  // poll ignores a negative descriptor and leaves its revents 0, so a missing event never reports
  // kWaitWoken.
  pollfd p[2] = {{fd, POLLIN, 0}, {wake != nullptr ? wake->Fd() : -1, POLLIN, 0}};
  const int r = ::poll(p, p[1].fd >= 0 ? 2 : 1, ms < 0 ? -1 : ms);
  if (r <= 0) return r;
  // A hang-up or error on fd also counts as readable.
  return (p[0].revents != 0 ? kWaitReadable : 0) | ((p[1].revents & POLLIN) != 0 ? kWaitWoken : 0);
}

bool gPeerHasClosed(int fd) {
  if (fd < 0) return true;
  pollfd p{fd, POLLIN, 0};
  if (::poll(&p, 1, 0) <= 0) return false;  // nothing waiting: the connection is open
  if ((p.revents & (POLLHUP | POLLERR | POLLNVAL)) != 0) return true;
  char byte = 0;
  const ssize_t n = ::recv(fd, &byte, 1, MSG_PEEK | MSG_DONTWAIT);
  if (n == 0) return true;  // the peer's end of the connection
  return n < 0 && errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR;
}
