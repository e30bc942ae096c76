// CoLogPacer: one log line a period for a flood of events, with the count held back.
#include "loggerBase/CoLogPacer.h"

namespace Conduit {

void CoLogPacer::line(uint64_t nowMs, uint64_t& heldBack, uint64_t& sinceMs) {
  heldBack = held_;
  sinceMs = lined_ ? nowMs - lastLineMs_ : 0;
  held_ = 0;
  lined_ = true;
  lastLineMs_ = nowMs;
}

bool CoLogPacer::take(uint64_t nowMs, uint64_t& heldBack, uint64_t& sinceMs) {
  if (!lineDue(nowMs)) {
    ++held_;
    return false;
  }
  line(nowMs, heldBack, sinceMs);
  return true;
}

bool CoLogPacer::summaryDue(uint64_t nowMs, uint64_t& heldBack, uint64_t& sinceMs) {
  if (held_ == 0 || !lineDue(nowMs)) return false;
  line(nowMs, heldBack, sinceMs);
  return true;
}

int64_t CoLogPacer::msUntilSummary(uint64_t nowMs) const {
  if (held_ == 0) return -1;
  const uint64_t passed = nowMs - lastLineMs_;
  return passed >= periodMs_ ? 0 : static_cast<int64_t>(periodMs_ - passed);
}

}  // namespace Conduit
