// CoSystem: the machine's page size, asked once.
#include "osal/CoSystem.h"

#include <unistd.h>

#include <atomic>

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

}  // namespace CoSystem
}  // namespace Conduit
