// CoSystem: the machine's page size, asked once; the process's open-file limit.
#include "osal/CoSystem.h"

#include <sys/resource.h>
#include <unistd.h>

#include <atomic>
#include <cstdint>

namespace Conduit {
namespace CoSystem {

long getPageSize() {
  static std::atomic<long> cached{0};
  long size = cached.load(std::memory_order_relaxed);
  if (size == 0) {
    size = sysconf(_SC_PAGESIZE);
    if (size <= 0) size = 4096;
    cached.store(size, std::memory_order_relaxed);
  }
  return size;
}

size_t openFileQuarter() {
  rlimit files{};
  if (::getrlimit(RLIMIT_NOFILE, &files) != 0 || files.rlim_cur == RLIM_INFINITY) return SIZE_MAX;
  return static_cast<size_t>(files.rlim_cur / 4);
}

}  // namespace CoSystem
}  // namespace Conduit
