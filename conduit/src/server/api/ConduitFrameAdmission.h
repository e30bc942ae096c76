// ConduitFrameAdmission: the frame port's limits, read from the environment once per server
// (the variables and defaults are in ConduitFrameServer.h), and the choice, at the connection
// limit or at an address's share of it, of the waiting connection that gives way to a
// newcomer. The frame server's loop thread alone uses it; it holds no connection itself.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

namespace conduit_frame_admission {

// A number from the environment; the default when the variable is unset or empty.
long long environmentNumber(const char* name, long long defaultValue);

struct Limits {
  int timeoutMs;           // a request's time-out, at least a second
  long long maxPushSize;   // the largest file a push may bring
  size_t maxRequests;      // requests served at once, at least one
  size_t maxConnections;   // at least one, and at most a quarter of the open-file limit
  int tcpBufferSize;       // the sockets' buffer sizes, 0 for the system's
  static Limits fromEnvironment();
};

// One address's share of a limit: half of it, at least one.
size_t addressShare(size_t limit);

// A connection that no request thread or cache worker holds, as the choice weighs it. The
// first to give way: one that never completed a request, then one that left a header
// half-way (begun longest ago first), then one idle between requests (idle longest first).
struct Waiting {
  const std::string* peer;
  bool halfHeader;   // a request header begun and not complete
  bool requested;    // it completed a request before
  uint64_t sinceMs;  // when its header began (halfHeader), else accepted or its last request
};

struct Decision {
  bool admitted = false;
  int givesWay = -1;  // the index in waiting of the connection to close, -1 for none
  std::string line;   // what to log: the closure, or the refusal
};

// The decision for a newcomer from peer: room when open (connections open, fromPeer of them
// from peer) is under the limit and the peer under its share; else one of waiting gives way
// (beyond the share only the peer's own connections do), else the newcomer is refused.
Decision admit(const std::string& peer, size_t open, size_t fromPeer, const std::vector<Waiting>& waiting,
               size_t limit, uint64_t nowMs);

// The lines of a condition that may last (a flood of connections): noticeDue tells whether
// one goes out at notice level now, at most once a minute; the others go at debug level.
class FloodLog {
 public:
  static constexpr uint64_t kPeriodMs = 60000;
  bool noticeDue(uint64_t nowMs);

 private:
  uint64_t next_ = 0;
};

}  // namespace conduit_frame_admission
