// CoPages: the large-page hint.
#include "osal/CoPages.h"

#include <sys/mman.h>
#include <unistd.h>

#include <cstdint>

namespace Conduit {

void CoAdviseLargePages(const void* at, size_t n) {
#ifdef MADV_HUGEPAGE
  constexpr uintptr_t kLargePage = 2u * 1024u * 1024u;
  static const auto page = static_cast<uintptr_t>(sysconf(_SC_PAGESIZE));
  const uintptr_t from = (reinterpret_cast<uintptr_t>(at) + page - 1) & ~(page - 1);
  const uintptr_t to = (reinterpret_cast<uintptr_t>(at) + n) & ~(page - 1);
  if (to > from && to - from >= kLargePage) (void)madvise(reinterpret_cast<void*>(from), to - from, MADV_HUGEPAGE);
#else
  (void)at;
  (void)n;
#endif
}

}  // namespace Conduit
