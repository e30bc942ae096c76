// The service's limit of open files over getrlimit and setrlimit.
#include "platform/service/filelimit.h"

#include <sys/resource.h>

#include <cerrno>
#include <climits>

namespace fcplatform {

namespace {

// Caps at LONG_MAX, so that a huge or infinite limit cannot turn negative and be taken for minus
// an errno value.
long Shown(rlim_t limit) {
  return limit == RLIM_INFINITY || limit > LONG_MAX ? LONG_MAX : static_cast<long>(limit);
}

}  // namespace

long RaiseOpenFileLimit() {
  rlimit limit{};
  if (::getrlimit(RLIMIT_NOFILE, &limit) != 0) return -errno;
  if (limit.rlim_cur != limit.rlim_max) {
    // Only the soft limit changes; raising it up to the hard limit needs no privilege.
    limit.rlim_cur = limit.rlim_max;
    if (::setrlimit(RLIMIT_NOFILE, &limit) != 0) return -errno;
  }
  return Shown(limit.rlim_cur);
}

long OpenFileLimit() {
  rlimit limit{};
  if (::getrlimit(RLIMIT_NOFILE, &limit) != 0) return -errno;
  return Shown(limit.rlim_cur);
}

}  // namespace fcplatform
