// The log pacer on an injected clock: the first line of a lasting condition is due, the
// others within the period are not, the first one past it is, and the period then counts
// from that line.
#include "foundation/logs/logpacer.h"

#include <gtest/gtest.h>

#include "platform/clock/clock.h"

TEST(LogPacer, OneLinePerPeriodCountedFromTheLastLine) {
  fc::clock::ManualClock clock;
  clock.SetMonotonicMs(5000);
  fc::clock::ScopedClockSource scope(clock);
  GLogPacer pacer(60000);
  struct Step {
    uint64_t atMs;
    bool due;
  };
  const Step steps[] = {{5000, true},  {5000, false},  {64999, false}, {65000, true},
                        {70000, false}, {124999, false}, {125000, true}};
  for (const Step& step : steps) {
    clock.SetMonotonicMs(step.atMs);
    EXPECT_EQ(pacer.Due(), step.due) << "at " << step.atMs << " ms";
  }
}
