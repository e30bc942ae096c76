// System and replaceable clock sources.
#include "platform/clock/clock.h"

#include <time.h>

#include <algorithm>
#include <cstdlib>

namespace fc::clock {
namespace {

class SystemSource final : public ClockSource {
 public:
  uint64_t MonotonicMs() override {
    timespec ts{};
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return static_cast<uint64_t>(ts.tv_sec) * 1000u + static_cast<uint64_t>(ts.tv_nsec) / 1'000'000u;
  }
  int64_t WallMs() override {
    timespec ts{};
    clock_gettime(CLOCK_REALTIME, &ts);
    return static_cast<int64_t>(ts.tv_sec) * 1000 + ts.tv_nsec / 1'000'000;
  }
};

SystemSource g_system;
// Null stands for the system source, so readers need no installation step first.
std::atomic<ClockSource*> g_current{nullptr};

}  // namespace

ClockSource& SystemClock() { return g_system; }

// Storing null for the system source too keeps IsClockReplaced false when that source is passed
// explicitly.
void SetClockSource(ClockSource* source) { g_current.store(source == &g_system ? nullptr : source); }

ClockSource& CurrentClock() {
  ClockSource* c = g_current.load();
  return c != nullptr ? *c : g_system;
}

bool IsClockReplaced() { return g_current.load() != nullptr; }

uint64_t MonotonicMs() { return CurrentClock().MonotonicMs(); }
int64_t WallMs() { return CurrentClock().WallMs(); }

uint32_t RealWaitSliceMs(uint64_t remainingMs) {
  // The larger cap keeps the cast to 32 bits from wrapping on very long waits. With 5000 ms
  // remaining the result is 5000 on the system clock and 2 on a replaced one.
  const uint64_t cap = IsClockReplaced() ? 2u : 0xFFFFFFFFu;
  return static_cast<uint32_t>(std::min(remainingMs, cap));
}

uint32_t StartPauseMs(uint32_t standardMs) {
  const char* text = std::getenv("FC_START_PAUSE_MS");
  // The first character must be a digit because strtoull would also accept leading spaces and a
  // sign, and would turn "-1" into a huge number.
  if (text == nullptr || *text < '0' || *text > '9') return standardMs;
  char* end = nullptr;
  const unsigned long long ms = std::strtoull(text, &end, 10);
  if (*end != '\0') return standardMs;
  // The variable can only shorten the pause: with a standard of 5000, "200" gives 200, "9000"
  // gives 5000, and "200ms" was already turned down above. A number too large for strtoull comes
  // back as its maximum and ends at the standard as well.
  return static_cast<uint32_t>(std::min<unsigned long long>(ms, standardMs));
}

ManualClock::ManualClock(uint64_t monotonicMs, int64_t wallMs) : mono_(monotonicMs), wall_(wallMs) {}

// These are two separate atomic steps, so another thread may briefly see only the monotonic clock
// moved.
void ManualClock::AdvanceMs(uint64_t ms) {
  mono_.fetch_add(ms);
  wall_.fetch_add(static_cast<int64_t>(ms));
}

// The previous source is read in the initializer, before the body replaces it.
ScopedClockSource::ScopedClockSource(ClockSource& source) : previous_(g_current.load()) {
  SetClockSource(&source);
}

// Nested scopes must end in reverse order of creation, or an earlier source would be put back too
// soon.
ScopedClockSource::~ScopedClockSource() { g_current.store(previous_); }

}  // namespace fc::clock
