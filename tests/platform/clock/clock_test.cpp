/*
 * Checks the replaceable clock and the waits derived from it. A ScopedClockSource installs a
 * hand-driven clock until the scope ends and then brings back the one before it, so scopes have to
 * nest. The time functions all read whichever clock is installed, which is why the first test
 * insists that none has been replaced. The start pause depends on an environment variable instead.
 */
#include "platform/clock/clock.h"

#include <gtest/gtest.h>

#include <cstdlib>

namespace fc::clock {
namespace {

TEST(Clock, SystemMonotonicNeverGoesBack) {
  ASSERT_FALSE(IsClockReplaced());
  uint64_t last = MonotonicMs();
  for (int i = 0; i < 1000; ++i) {
    const uint64_t now = MonotonicMs();
    ASSERT_GE(now, last);
    last = now;
  }
  EXPECT_GT(WallMs(), 1'600'000'000'000);  // after 2020
}

TEST(Clock, ManualClockReplacesAndRestores) {
  ManualClock manual(5000, 1'000);
  {
    ScopedClockSource scope(manual);
    EXPECT_TRUE(IsClockReplaced());
    EXPECT_EQ(MonotonicMs(), 5000u);
    EXPECT_EQ(WallMs(), 1000);
    manual.AdvanceMs(250);
    EXPECT_EQ(MonotonicMs(), 5250u);
    EXPECT_EQ(WallMs(), 1250);
    // Sets wall time alone, whereas AdvanceMs moved both readings by 250.
    manual.SetWallMs(-3'600'000);  // the wall clock may jump anywhere
    EXPECT_EQ(MonotonicMs(), 5250u);
    {
      ManualClock inner(7);
      ScopedClockSource nested(inner);
      EXPECT_EQ(MonotonicMs(), 7u);
    }
    EXPECT_EQ(MonotonicMs(), 5250u);
  }
  EXPECT_FALSE(IsClockReplaced());
  EXPECT_EQ(&CurrentClock(), &SystemClock());
}

TEST(Clock, WaitSlicesFollowTheReplacedClock) {
  EXPECT_EQ(RealWaitSliceMs(15000), 15000u);
  // 2^32 ms does not fit the 32-bit result, so it is capped, not wrapped to 0.
  EXPECT_EQ(RealWaitSliceMs(0x1'0000'0000ull), 0xFFFFFFFFu);
  ManualClock manual;
  ScopedClockSource scope(manual);
  // Under a replaced clock a long wait shrinks to 2 ms; a shorter one stays.
  EXPECT_EQ(RealWaitSliceMs(15000), 2u);
  EXPECT_EQ(RealWaitSliceMs(1), 1u);
}

}  // namespace
}  // namespace fc::clock

TEST(Clock, StartPauseIsShortenedOnlyByAWholeNumberBelowIt) {
  const struct {
    const char* value;  // null: unset
    uint32_t pause;
  } rows[] = {{nullptr, 5000}, {"0", 0}, {"250", 250}, {"60000", 5000}, {"", 5000}, {"-1", 5000}, {"10ms", 5000}};
  for (const auto& r : rows) {
    if (r.value == nullptr) {
      ::unsetenv("FC_START_PAUSE_MS");
    } else {
      ::setenv("FC_START_PAUSE_MS", r.value, 1);
    }
    EXPECT_EQ(fc::clock::StartPauseMs(5000), r.pause) << (r.value ? r.value : "unset");
  }
  ::unsetenv("FC_START_PAUSE_MS");
}
