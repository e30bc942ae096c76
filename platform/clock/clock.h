// The process's clocks: a monotonic millisecond clock for every timer and time-out, and
// the wall clock for the time stamps that files, logs and records show.
//
// Both are read through one replaceable source. Production code uses the system source
// (CLOCK_MONOTONIC and CLOCK_REALTIME). Tests install a ManualClock so that a 15 s, 90 s
// or 600 s time-out passes by moving the clock instead of waiting, and so that wall-clock
// jumps (midnight, daylight saving, a clock set backwards) can be shown to leave the
// monotonic timers alone.
//
// Thread safety: every function here may be called from any thread. Installing a source
// is meant for start-up and for tests; the installed source must outlive its use.
#pragma once

#include <atomic>
#include <cstdint>

namespace fc::clock {

class ClockSource {
 public:
  virtual ~ClockSource() = default;
  // Milliseconds on a clock that never goes backwards; the origin is arbitrary.
  virtual uint64_t MonotonicMs() = 0;
  // Milliseconds since 1970-01-01 00:00:00 UTC.
  virtual int64_t WallMs() = 0;
};

// The system's clocks.
ClockSource& SystemClock();

// Installs a source for the whole process; null restores the system source.
void SetClockSource(ClockSource* source);
// The source in force.
ClockSource& CurrentClock();
// True while a source other than the system's is installed.
bool IsClockReplaced();

// Shorthands for CurrentClock().MonotonicMs() and CurrentClock().WallMs().
uint64_t MonotonicMs();
int64_t WallMs();

// Real milliseconds to block in one slice of a wait whose time-out still has
// `remainingMs` to run on the monotonic clock. With the system clock this is the
// remaining time; with a replaced clock it is a short slice (at most 2 ms), so waiting
// loops re-read the replaced clock and end as soon as a test moves it past their
// deadline. Loops use it as: deadline = MonotonicMs() + t; while not done and
// MonotonicMs() < deadline: wait on the wake event for RealWaitSliceMs(deadline - now).
uint32_t RealWaitSliceMs(uint64_t remainingMs);

// The pause that the manager and the render server make after they start, before their
// first turn: standardMs, unless the environment variable FC_START_PAUSE_MS holds a number
// of milliseconds (at most standardMs). The benchmark's smoke run and farms started by
// tests set it, as their programs all run on one machine and need not wait for peers.
uint32_t StartPauseMs(uint32_t standardMs);

// A clock that only moves when told to; both readings are atomic.
class ManualClock : public ClockSource {
 public:
  // Defaults: monotonic 1 000 000 ms; wall 2014-03-05 07:08:09.010 UTC.
  explicit ManualClock(uint64_t monotonicMs = 1'000'000, int64_t wallMs = 1'394'003'289'010);
  uint64_t MonotonicMs() override { return mono_.load(); }
  int64_t WallMs() override { return wall_.load(); }
  void SetMonotonicMs(uint64_t ms) { mono_.store(ms); }
  void SetWallMs(int64_t ms) { wall_.store(ms); }
  // Moves both clocks forward by ms.
  void AdvanceMs(uint64_t ms);

 private:
  std::atomic<uint64_t> mono_;
  std::atomic<int64_t> wall_;
};

// Installs a source for the lifetime of this object, then restores the previous one.
class ScopedClockSource {
 public:
  explicit ScopedClockSource(ClockSource& source);
  ~ScopedClockSource();
  ScopedClockSource(const ScopedClockSource&) = delete;
  ScopedClockSource& operator=(const ScopedClockSource&) = delete;

 private:
  ClockSource* previous_;
};

}  // namespace fc::clock
