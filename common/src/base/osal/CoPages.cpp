// CoPages: the large-page hint.
#include "osal/CoPages.h"

#include <sys/mman.h>
#include <unistd.h>

#include <cstdint>
#include <mutex>
#include <utility>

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

namespace {

constexpr size_t kKeptRoomLeast = size_t{1} << 20;
constexpr size_t kKeptRoomMost = size_t{256} << 20;

struct KeptRoom {
  std::mutex mutex;
  std::string room;  // guarded by mutex
};

// Never destroyed: a thread may give room back while the process ends.
KeptRoom& keptRoom() {
  static KeptRoom* kept = new KeptRoom;
  return *kept;
}

}  // namespace

std::string CoTakeRoom(size_t n) {
  std::string text;
  if (n >= kKeptRoomLeast) {
    KeptRoom& kept = keptRoom();
    std::lock_guard<std::mutex> lock(kept.mutex);
    if (kept.room.capacity() >= n) text.swap(kept.room);
  }
  if (text.capacity() < n) {
    text.reserve(n);
    CoAdviseLargePages(text.data(), text.capacity());
  }
  return text;
}

void CoKeepRoom(std::string&& text) {
  if (text.capacity() < kKeptRoomLeast || text.capacity() > kKeptRoomMost) return;
  text.clear();
  KeptRoom& kept = keptRoom();
  std::lock_guard<std::mutex> lock(kept.mutex);
  // The smaller of the two goes when text does, after the lock.
  if (text.capacity() > kept.room.capacity()) kept.room.swap(text);
}

}  // namespace Conduit
