// HugeRegionPool: zero-filled blocks for large, long-lived tables, carved from regions of
// 2 MB aligned to 2 MB that the kernel is asked to back with transparent huge pages.
//
// Memory fresh to the process costs a page fault per 4 KB page when it is first written;
// a 600 KB table costs ~150 of them. A region advised for huge pages is filled by one fault
// of a 2 MB page, shared by the several tables carved from it.
//
// Blocks of fewer than `smallest` bytes, and every block when a region cannot be mapped,
// come from gMalloc instead; Free tells the two apart by a header before each block. Blocks
// are handed out one after the other from the region being filled (a bump pointer). A block
// too large for a region gets a region of its own, rounded up to a multiple of 2 MB. A
// region is unmapped when its last block is freed, unless it is the region being filled:
// that one starts again from its beginning, and what it hands out again is cleared first.
//
// Waste: a region stays while any block in it lives, and freed blocks in it are not used
// again until it empties. A pooled block is at least `smallest` bytes, so the worst case is
// one live block per region: 2 MB mapped per live block of `smallest` bytes (8 times its
// size at 256 KB), plus the region being filled; a region of its own wastes less than 2 MB.
//
// A spare region is kept ready: the first write into a fresh region makes the kernel clear
// (and, for a huge page, find) 2 MB, which took milliseconds in the middle of the allocation
// that needed the region. So when a region is taken into use for filling, a thread of the
// pool maps the next one and writes one zero into each of its 2 MB pages; the allocation
// that fills the region up takes that spare instead of mapping. The spare is zero
// throughout, as a freshly mapped region is. This adds one region (2 MB) to what the pool
// holds at most. The thread ends with the pool, which gives the spare back; a pool that is
// never destroyed keeps its thread waiting to the end.
//
// Thread-safe: blocks are made and freed on any thread under one lock (the mapping
// included; the clearing and the page faults happen outside it).
#pragma once

#include <condition_variable>
#include <cstddef>
#include <mutex>
#include <thread>

class HugeRegionPool {
 public:
  static constexpr size_t kRegionBytes = size_t{2} << 20;

  // Maps `bytes` (a multiple of kRegionBytes) at an address aligned to kRegionBytes, zero
  // filled; null when it cannot. Unmap gives such a mapping back.
  using MapFn = void* (*)(size_t bytes);
  using UnmapFn = void (*)(void* region, size_t bytes);
  static void* MapHugeRegion(size_t bytes);
  static void UnmapHugeRegion(void* region, size_t bytes);

  explicit HugeRegionPool(size_t smallest, MapFn map = MapHugeRegion,
                          UnmapFn unmap = UnmapHugeRegion);
  // Unmaps the regions left; blocks still in them must not be used after.
  ~HugeRegionPool();
  HugeRegionPool(const HugeRegionPool&) = delete;
  HugeRegionPool& operator=(const HugeRegionPool&) = delete;

  // A zero-filled block of at least `bytes` bytes, aligned to 16; null when no memory.
  void* Alloc(size_t bytes);
  // Gives back a block of Alloc; null is ignored.
  void Free(void* block);

  // The regions mapped now for blocks (the spare not counted).
  size_t Regions();

  // Waits until the spare asked for last is made or could not be made; true when there is
  // one. For tests, so that what is mapped when does not depend on the spare's thread.
  bool WaitForSpare();

 private:
  struct Region;
  // Both with lock_ held: maps a region of `bytes` and lists it (null when it cannot);
  // unlists a region and unmaps it.
  Region* Map(size_t bytes);
  void Forget(Region* region);
  // Both with lock_ held: takes the spare into the list (null when there is none); asks the
  // spare's thread for one, starting the thread the first time.
  Region* TakeSpare();
  void AskForSpare();
  // The spare's thread: makes a spare each time one is asked for, until the pool ends.
  void MakeSpares();

  const size_t smallest_;
  const MapFn map_;
  const UnmapFn unmap_;
  std::mutex lock_;
  Region* filling_ = nullptr;  // guarded by lock_
  Region* first_ = nullptr;    // guarded by lock_: every mapped region, linked
  Region* spare_ = nullptr;    // guarded by lock_: mapped, touched, not listed
  bool asked_ = false;         // guarded by lock_: a spare is being made
  bool ending_ = false;        // guarded by lock_
  std::condition_variable ask_;   // asked_ or ending_ set
  std::condition_variable made_;  // asked_ cleared
  std::thread maker_;
};
