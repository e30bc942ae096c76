// HugeRegionPool: blocks share 2 MB regions, a region is unmapped when its last block goes
// (the one being filled starts again instead), a block larger than a region gets its own,
// every block comes zeroed (reused memory included), and gMalloc serves small blocks and
// every block when no region can be mapped; the next region is mapped and backed ahead, and
// given back with the pool.
#include "datamodel/jobs/hugeregions.h"

#include <gtest/gtest.h>
#include <sys/mman.h>

#include <atomic>
#include <cerrno>
#include <cstdint>
#include <cstring>
#include <thread>
#include <vector>

namespace {

constexpr size_t kSmallest = size_t{256} << 10;
constexpr size_t kTable = size_t{600} << 10;  // three fit in a region, a fourth does not
constexpr size_t kRegion = HugeRegionPool::kRegionBytes;

char* RegionOf(void* block) {
  return reinterpret_cast<char*>(reinterpret_cast<uintptr_t>(block) & ~(kRegion - 1));
}

bool Mapped(void* at, size_t bytes) {
  std::vector<unsigned char> pages((bytes + 4095) / 4096);
  return mincore(at, bytes, pages.data()) == 0 || errno != ENOMEM;
}

bool AllZero(const void* block, size_t bytes) {
  const auto* p = static_cast<const unsigned char*>(block);
  for (size_t i = 0; i < bytes; ++i) {
    if (p[i] != 0) return false;
  }
  return true;
}

TEST(HugeRegionPool, TablesShareARegionThatGoesWithItsLastTable) {
  HugeRegionPool pool(kSmallest);
  void* a = pool.Alloc(kTable);
  void* b = pool.Alloc(kTable);
  void* c = pool.Alloc(kTable);
  ASSERT_TRUE(a != nullptr && b != nullptr && c != nullptr);
  EXPECT_EQ(pool.Regions(), 1u);
  char* first = RegionOf(a);
  EXPECT_EQ(RegionOf(b), first);
  EXPECT_EQ(RegionOf(c), first);
  EXPECT_EQ(reinterpret_cast<uintptr_t>(a) % 16, 0u);

  void* d = pool.Alloc(kTable);
  ASSERT_NE(d, nullptr);
  EXPECT_NE(RegionOf(d), first);
  EXPECT_EQ(pool.Regions(), 2u);
  pool.WaitForSpare();  // nothing is mapped meanwhile where the first region was

  pool.Free(a);
  pool.Free(c);
  EXPECT_EQ(pool.Regions(), 2u);
  EXPECT_TRUE(Mapped(first, kRegion));
  pool.Free(b);
  EXPECT_EQ(pool.Regions(), 1u);
  EXPECT_FALSE(Mapped(first, kRegion));

  // The region being filled stays when it empties, and serves from its start again.
  std::memset(d, 0xA5, kTable);
  pool.Free(d);
  EXPECT_EQ(pool.Regions(), 1u);
  void* e = pool.Alloc(kTable);
  EXPECT_EQ(e, d);
  EXPECT_TRUE(AllZero(e, kTable));
  pool.Free(e);
  pool.Free(nullptr);
}

TEST(HugeRegionPool, ATableLargerThanARegionGetsItsOwn) {
  HugeRegionPool pool(kSmallest);
  void* small = pool.Alloc(kTable);
  pool.WaitForSpare();
  const size_t large = kRegion + (size_t{100} << 10);
  auto* big = static_cast<char*>(pool.Alloc(large));
  ASSERT_TRUE(small != nullptr && big != nullptr);
  EXPECT_EQ(pool.Regions(), 2u);
  EXPECT_TRUE(AllZero(big, large));
  big[large - 1] = 1;
  // The filling region goes on serving; the large table's region is not filled further.
  void* next = pool.Alloc(kTable);
  EXPECT_EQ(RegionOf(next), RegionOf(small));
  char* own = RegionOf(big);
  pool.Free(big);
  EXPECT_EQ(pool.Regions(), 1u);
  EXPECT_FALSE(Mapped(own, 2 * kRegion));
  pool.Free(small);
  pool.Free(next);
}

TEST(HugeRegionPool, MemoryHandedOutAgainIsCleared) {
  HugeRegionPool pool(kSmallest);
  std::vector<void*> blocks;
  for (int i = 0; i < 3; ++i) {
    blocks.push_back(pool.Alloc(kTable));
    std::memset(blocks.back(), 0xFF, kTable);
  }
  for (void* b : blocks) pool.Free(b);
  // Other sizes cut across the old blocks and their headers, and reach past them.
  for (const size_t bytes : {size_t{300} << 10, size_t{900} << 10, size_t{800} << 10}) {
    void* b = pool.Alloc(bytes);
    ASSERT_NE(b, nullptr);
    EXPECT_TRUE(AllZero(b, bytes)) << bytes;
    std::memset(b, 0xFF, bytes);
  }
  EXPECT_EQ(pool.Regions(), 1u);
}

// Regions mapped and unmapped through the pool's calls, counted.
struct CountedMaps {
  static inline std::atomic<int> maps{0};
  static inline std::atomic<int> unmaps{0};
  static inline std::atomic<int> mapsOnTheTestThread{0};
  static inline std::atomic<char*> last{nullptr};
  static inline std::thread::id testThread;
  static void Start() {
    maps = unmaps = mapsOnTheTestThread = 0;
    last = nullptr;
    testThread = std::this_thread::get_id();
  }
  static void* Map(size_t bytes) {
    void* region = HugeRegionPool::MapHugeRegion(bytes);
    ++maps;
    if (std::this_thread::get_id() == testThread) ++mapsOnTheTestThread;
    last = static_cast<char*>(region);
    return region;
  }
  static void Unmap(void* region, size_t bytes) {
    ++unmaps;
    HugeRegionPool::UnmapHugeRegion(region, bytes);
  }
};

bool FirstPageResident(const void* at) {
  unsigned char page = 0;
  return mincore(const_cast<void*>(at), 4096, &page) == 0 && (page & 1) != 0;
}

TEST(HugeRegionPool, TheNextRegionIsMadeAheadAndGivenBackWithThePool) {
  CountedMaps::Start();
  char* spare = nullptr;
  char* nextSpare = nullptr;
  {
    HugeRegionPool pool(kSmallest, CountedMaps::Map, CountedMaps::Unmap);
    std::vector<void*> blocks{pool.Alloc(kTable)};  // the first region is mapped at once
    ASSERT_TRUE(pool.WaitForSpare());
    EXPECT_EQ(CountedMaps::maps, 2);
    spare = CountedMaps::last;
    // Backed before any block is in it, and zero throughout.
    EXPECT_TRUE(FirstPageResident(spare));
    EXPECT_TRUE(AllZero(spare, kRegion));

    for (int i = 0; i < 2; ++i) blocks.push_back(pool.Alloc(kTable));
    void* fourth = pool.Alloc(kTable);  // the first region is full: the spare is taken
    blocks.push_back(fourth);
    EXPECT_EQ(RegionOf(fourth), spare);
    EXPECT_EQ(CountedMaps::mapsOnTheTestThread, 1);
    EXPECT_EQ(pool.Regions(), 2u);
    EXPECT_TRUE(AllZero(fourth, kTable));

    // Another spare is made for the region after.
    ASSERT_TRUE(pool.WaitForSpare());
    EXPECT_EQ(CountedMaps::maps, 3);
    nextSpare = CountedMaps::last;
    EXPECT_NE(nextSpare, spare);
    EXPECT_EQ(pool.Regions(), 2u);
    for (void* b : blocks) pool.Free(b);
  }
  // The pool's end gives back the regions, the spare not taken included.
  EXPECT_EQ(CountedMaps::unmaps, 3);
  EXPECT_FALSE(Mapped(nextSpare, kRegion));
}

TEST(HugeRegionPool, SmallBlocksAndUnmappableRegionsComeFromTheHeap) {
  struct Case {
    HugeRegionPool::MapFn map;
    size_t bytes;
  };
  const Case cases[] = {
      {HugeRegionPool::MapHugeRegion, 1000},
      {HugeRegionPool::MapHugeRegion, kSmallest - 1},
      {[](size_t) -> void* { return nullptr; }, kTable},
      {[](size_t) -> void* { return nullptr; }, 3 * kRegion},
  };
  for (const Case& c : cases) {
    HugeRegionPool pool(kSmallest, c.map);
    auto* b = static_cast<char*>(pool.Alloc(c.bytes));
    ASSERT_NE(b, nullptr) << c.bytes;
    EXPECT_EQ(pool.Regions(), 0u) << c.bytes;
    EXPECT_TRUE(AllZero(b, c.bytes)) << c.bytes;
    std::memset(b, 0x5A, c.bytes);
    pool.Free(b);
  }
}

}  // namespace
