// HugeRegionPool: a bump allocator over regions advised for transparent huge pages, with
// gMalloc for small blocks and as the fall-back.
#include "datamodel/jobs/hugeregions.h"

#include <sys/mman.h>

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <new>
#include <system_error>

#include "foundation/core/gmalloc.h"
#include "platform/thread/threadname.h"

namespace {

// Before each block: the region it was carved from, null for a block of gMalloc. Blocks
// start at multiples of kAlign in their region, so the data after the header is aligned to 16.
struct Header {
  void* region;
  void* unused;
};
constexpr size_t kHeader = sizeof(Header);
constexpr size_t kAlign = 64;
static_assert(kHeader == 16, "block data stays aligned to 16");

size_t RoundUp(size_t n, size_t to) { return (n + to - 1) / to * to; }

}  // namespace

struct HugeRegionPool::Region {
  char* base;
  size_t bytes;
  size_t used;     // the next block starts here
  size_t cleared;  // bytes from here on were never handed out: still zero from the mapping
  size_t live;     // blocks handed out and not yet freed
  Region* next;
  Region* prev;
};

void* HugeRegionPool::MapHugeRegion(size_t bytes) {
  // Map one region more than asked and cut the unaligned ends away: a huge page backs only
  // a 2 MB range aligned to 2 MB.
  const size_t span = bytes + kRegionBytes;
  void* mapped = mmap(nullptr, span, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
  if (mapped == MAP_FAILED) return nullptr;
  char* start = static_cast<char*>(mapped);
  const auto address = reinterpret_cast<uintptr_t>(start);
  const size_t head = RoundUp(address, kRegionBytes) - address;
  const size_t tail = span - head - bytes;
  if (head > 0) munmap(start, head);
  if (tail > 0) munmap(start + head + bytes, tail);
  // Without huge pages (a kernel that refuses the advice) the region serves small pages.
  madvise(start + head, bytes, MADV_HUGEPAGE);
  return start + head;
}

void HugeRegionPool::UnmapHugeRegion(void* region, size_t bytes) { munmap(region, bytes); }

HugeRegionPool::HugeRegionPool(size_t smallest, MapFn map, UnmapFn unmap)
    : smallest_(std::max<size_t>(smallest, 1)), map_(map), unmap_(unmap) {}

HugeRegionPool::~HugeRegionPool() {
  {
    std::lock_guard<std::mutex> guard(lock_);
    ending_ = true;
  }
  ask_.notify_all();
  if (maker_.joinable()) maker_.join();
  if (spare_ != nullptr) {
    unmap_(spare_->base, spare_->bytes);
    delete spare_;
  }
  while (first_ != nullptr) Forget(first_);
}

void* HugeRegionPool::Alloc(size_t bytes) {
  if (bytes >= smallest_ && bytes <= SIZE_MAX / 2) {
    const size_t need = RoundUp(kHeader + bytes, kAlign);
    Region* region = nullptr;
    char* at = nullptr;
    size_t dirty = 0;
    {
      std::lock_guard<std::mutex> guard(lock_);
      if (need > kRegionBytes) {
        region = Map(RoundUp(need, kRegionBytes));  // a region of its own, never filled further
      } else if (filling_ != nullptr && filling_->bytes - filling_->used >= need) {
        region = filling_;
      } else {
        region = TakeSpare();
        if (region == nullptr) region = Map(kRegionBytes);
        if (region != nullptr) {
          // The region filled so far goes once its last block is freed.
          if (filling_ != nullptr && filling_->live == 0) Forget(filling_);
          filling_ = region;
          AskForSpare();
        }
      }
      if (region != nullptr) {
        at = region->base + region->used;
        const size_t end = region->used + need;
        if (region->cleared > region->used) dirty = std::min(region->cleared, end) - region->used;
        region->used = end;
        region->cleared = std::max(region->cleared, end);
        ++region->live;
      }
    }
    if (region != nullptr) {
      // Memory handed out before, in a region that emptied and started again, is cleared.
      if (dirty > 0) std::memset(at, 0, dirty);
      reinterpret_cast<Header*>(at)->region = region;
      return at + kHeader;
    }
  }
  if (bytes >= 0x0FFFFFF8u - kHeader) return nullptr;
  auto* header = static_cast<Header*>(gMalloc(static_cast<uint32_t>(bytes + kHeader)));
  if (header == nullptr) return nullptr;
  return reinterpret_cast<char*>(header) + kHeader;  // gMalloc's zeros: region null
}

void HugeRegionPool::Free(void* block) {
  if (block == nullptr) return;
  char* at = static_cast<char*>(block) - kHeader;
  auto* region = static_cast<Region*>(reinterpret_cast<Header*>(at)->region);
  if (region == nullptr) {
    gFree(at);
    return;
  }
  std::lock_guard<std::mutex> guard(lock_);
  if (--region->live > 0) return;
  if (region == filling_) {
    region->used = 0;
  } else {
    Forget(region);
  }
}

size_t HugeRegionPool::Regions() {
  std::lock_guard<std::mutex> guard(lock_);
  size_t n = 0;
  for (Region* r = first_; r != nullptr; r = r->next) ++n;
  return n;
}

bool HugeRegionPool::WaitForSpare() {
  std::unique_lock<std::mutex> lock(lock_);
  made_.wait(lock, [this] { return !asked_; });
  return spare_ != nullptr;
}

HugeRegionPool::Region* HugeRegionPool::TakeSpare() {
  Region* region = spare_;
  if (region == nullptr) return nullptr;
  spare_ = nullptr;
  region->next = first_;
  region->prev = nullptr;
  if (first_ != nullptr) first_->prev = region;
  first_ = region;
  return region;
}

void HugeRegionPool::AskForSpare() {
  if (spare_ != nullptr || asked_ || ending_) return;
  if (!maker_.joinable()) {
    try {
      maker_ = std::thread([this] { MakeSpares(); });
    } catch (const std::system_error&) {
      return;  // no thread to be had: regions are mapped when they are needed, as without a spare
    }
  }
  asked_ = true;
  ask_.notify_one();
}

void HugeRegionPool::MakeSpares() {
  fcplatform::SetCurrentThreadName("hugeregions");
  std::unique_lock<std::mutex> lock(lock_);
  for (;;) {
    ask_.wait(lock, [this] { return asked_ || ending_; });
    if (ending_) break;
    lock.unlock();
    Region* made = nullptr;
    if (void* base = map_(kRegionBytes)) {
      // The region is one 2 MB page: a write of a zero has the kernel back it now, with zeros.
      static_assert(kRegionBytes == size_t{2} << 20, "one write per huge page");
      *static_cast<volatile char*>(base) = 0;
      made = new (std::nothrow) Region{static_cast<char*>(base), kRegionBytes, 0, 0, 0, nullptr, nullptr};
      if (made == nullptr) unmap_(base, kRegionBytes);
    }
    lock.lock();
    spare_ = made;  // the destructor gives it back when the pool ended meanwhile
    asked_ = false;
    made_.notify_all();
  }
  // Anyone waiting for a spare that was asked for but not made returns.
  asked_ = false;
  made_.notify_all();
}

HugeRegionPool::Region* HugeRegionPool::Map(size_t bytes) {
  void* base = map_(bytes);
  if (base == nullptr) return nullptr;
  auto* region =
      new (std::nothrow) Region{static_cast<char*>(base), bytes, 0, 0, 0, first_, nullptr};
  if (region == nullptr) {
    unmap_(base, bytes);
    return nullptr;
  }
  if (first_ != nullptr) first_->prev = region;
  first_ = region;
  return region;
}

void HugeRegionPool::Forget(Region* region) {
  if (region->prev != nullptr) region->prev->next = region->next;
  if (region->next != nullptr) region->next->prev = region->prev;
  if (first_ == region) first_ = region->next;
  if (filling_ == region) filling_ = nullptr;
  unmap_(region->base, region->bytes);
  delete region;
}
