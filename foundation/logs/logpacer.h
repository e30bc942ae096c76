// GLogPacer: at most one log line per period for a condition that may last (a flood of
// connections, a shortage of descriptors). Due() is true at its first call and then once the
// period has passed since it was last true; the caller logs the others at a lower level or
// not at all. Time is the monotonic clock of platform/clock (a test replaces it). Due() may
// be called from any thread: of calls at the same time, one is told to log.
#pragma once

#include <atomic>
#include <cstdint>

#include "platform/clock/clock.h"

class GLogPacer {
 public:
  explicit GLogPacer(uint64_t periodMs) : periodMs_(periodMs) {}
  GLogPacer(const GLogPacer&) = delete;
  GLogPacer& operator=(const GLogPacer&) = delete;

  bool Due() {
    const uint64_t now = fc::clock::MonotonicMs();
    uint64_t next = next_.load();
    while (now >= next) {
      if (next_.compare_exchange_weak(next, now + periodMs_)) return true;
    }
    return false;
  }

 private:
  const uint64_t periodMs_;
  std::atomic<uint64_t> next_{0};  // when the next line is due
};
