// CoBuffer: aligned blocks, the reuse rule of reset, swap and the copy rules.
#include <gtest/gtest.h>

#include <cstdint>

#include "memory/CoBuffer.h"
#include "osal/CoSystem.h"

using namespace Conduit;

namespace {

// Checks where a buffer's block lies, when reset keeps the block it has, and what swap and copying
// do with it. Sizes are read back through size(), and blocks are told apart by their pointers. The
// helper turns a pointer into an integer, so that a remainder of zero proves the alignment. The
// last test also expects two assertions to end the process.
uintptr_t address(const CoBuffer& b) { return reinterpret_cast<uintptr_t>(b.ptr()); }

TEST(cobase_cache_Buffer, AlignmentAndEmptyBuffers) {
  CoBuffer empty(0, 0, false);
  EXPECT_EQ(nullptr, empty.ptr());
  EXPECT_EQ(0u, empty.size());
  CoBuffer paged(100);
  EXPECT_EQ(0u, address(paged) % static_cast<uintptr_t>(CoSystem::getPageSize()));
  CoBuffer aligned(100, 64, false);
  EXPECT_EQ(0u, address(aligned) % 64u);
  EXPECT_EQ(100u, aligned.size());
}

TEST(cobase_cache_Buffer, ResetKeepsABlockAtMostTenPercentLarger) {
  struct Row {
    unsigned size;
    bool kept;
    unsigned recorded;
  } rows[] = {{1000, true, 1000}, {950, true, 1000}, {910, true, 1000}, {909, false, 909},
              {900, false, 900},  {1001, false, 1001}, {0, false, 0}};
  // 910 keeps the block because 910 * 1.1 is 1001, which covers 1000; 909 gives only 999.9 and
  // gets a new block.
  for (const Row& row : rows) {
    CoBuffer b(1000, 16, false);
    static_cast<char*>(b.ptr())[0] = 'x';
    void* before = b.ptr();
    b.reset(row.size, 16, false);
    EXPECT_EQ(row.recorded, b.size()) << row.size;
    // A new block may happen to get the old address, so a changed pointer is not demanded in the
    // other rows.
    if (row.kept) {
      EXPECT_EQ(before, b.ptr()) << row.size;
    }
    if (row.size == 0) {
      EXPECT_EQ(nullptr, b.ptr());
    }
  }
  // Above 390 MB the 32-bit product size * 11 would wrap; the rule still holds there.
  CoBuffer huge(0);
  EXPECT_NO_THROW(huge.reset(400u * 1024u * 1024u, 0, false));
  void* before = huge.ptr();
  huge.reset(390u * 1024u * 1024u, 0, false);
  EXPECT_EQ(before, huge.ptr());
  EXPECT_EQ(400u * 1024u * 1024u, huge.size());
}

TEST(cobase_cache_Buffer, SwapAndCopies) {
  CoBuffer a(64, 16, false), b(128, 16, false);
  void* pa = a.ptr();
  a.swap(b);
  EXPECT_EQ(128u, a.size());
  EXPECT_EQ(pa, b.ptr());
  CoBuffer empty;
  CoBuffer copy(empty);
  EXPECT_EQ(nullptr, copy.ptr());
  EXPECT_DEATH(CoBuffer bad(a), "src.buffer_ == 0");
  EXPECT_DEATH(copy = a, "Assertion");
}

}  // namespace
