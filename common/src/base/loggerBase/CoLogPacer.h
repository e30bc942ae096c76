// CoLogPacer: at most one log line a period for an event that may come by the thousand (a
// flood of connections refused or closed), with the count of those it held back. The first
// event gets a line; later ones get one only once the period has passed since the last line,
// and that line tells how many were held back in between. Events held back when the flood
// ends are told by a summary line once the period has passed (the owner asks summaryDue when
// it wakes, and wakes by msUntilSummary). The owner passes the time, a monotonic clock in
// milliseconds that a test may replace, and logs the events held back at debug level. One
// thread uses a pacer.
#pragma once

#include <cstdint>

namespace Conduit {

class CoLogPacer {
 public:
  static constexpr uint64_t kMinuteMs = 60000;

  explicit CoLogPacer(uint64_t periodMs = kMinuteMs) : periodMs_(periodMs) {}

  // Whether the event at nowMs gets a line: then heldBack is the number of events held back
  // since the last line and sinceMs the time since it (0 for the first line), and the count
  // starts again. False: the event is held back (counted).
  bool take(uint64_t nowMs, uint64_t& heldBack, uint64_t& sinceMs);
  // Whether a summary line of the events held back is due at nowMs (some are, and the period
  // has passed since the last line): then heldBack and sinceMs as for take, and the count
  // starts again.
  bool summaryDue(uint64_t nowMs, uint64_t& heldBack, uint64_t& sinceMs);
  // How long until a summary is due (0: now), or -1 when no event is held back.
  int64_t msUntilSummary(uint64_t nowMs) const;

 private:
  bool lineDue(uint64_t nowMs) const { return !lined_ || nowMs - lastLineMs_ >= periodMs_; }
  void line(uint64_t nowMs, uint64_t& heldBack, uint64_t& sinceMs);

  const uint64_t periodMs_;
  bool lined_ = false;        // a line was logged
  uint64_t lastLineMs_ = 0;   // when the last one was
  uint64_t held_ = 0;         // events held back since it
};

}  // namespace Conduit
