// ConduitFrameAdmission: the frame port's limits and the choice of the connection that gives
// way to a newcomer.
#include "ConduitFrameAdmission.h"

#include <algorithm>
#include <cstdio>
#include <cstdlib>

#include "ConduitFrameServer.h"
#include "loggerBase/CoMsg.h"
#include "osal/CoSystem.h"

namespace conduit_frame_admission {

namespace {

// The connection limit: the setting, lowered to a quarter of the open-file limit, so that the
// frame port never takes the descriptors of the process's other ports, links and files.
size_t connectionLimit() {
  // The setting counts as at least 1, which also keeps a negative value out of the cast to size_t
  // below.
  const long long wanted =
      std::max<long long>(environmentNumber("KV_CONDUIT_FRAME_MAX_CONNECTIONS",
                                            ConduitFrameServer::kDefaultMaxConnections),
                          1);
  // Even a tiny open-file limit leaves room for one connection. With a setting of 1000 and a
  // quarter of 256, the limit becomes 256 and the warning goes out.
  const size_t room = std::max<size_t>(Conduit::CoSystem::openFileQuarter(), 1);
  if (room >= static_cast<size_t>(wanted)) return static_cast<size_t>(wanted);
  Conduit::CoMsgBuilder<0>(__FILE__, __LINE__, Conduit::CoMsg::postWarning)(
      "The frame connection limit %lld is lowered to %zu: a quarter of the open-file limit", wanted, room);
  return room;
}

// The order of the values matters: admit compares them with <, and the smallest gives way first.
enum class Rank { kNeverRequested, kHalfHeader, kIdle };

// The half-read header is tested first, so such a connection ranks as kHalfHeader whether or not
// it completed a request before.
Rank rankOf(const Waiting& w) {
  if (w.halfHeader) return Rank::kHalfHeader;
  return w.requested ? Rank::kIdle : Rank::kNeverRequested;
}

const char* rankText(Rank rank) {
  switch (rank) {
    case Rank::kNeverRequested: return "no request";
    case Rank::kHalfHeader: return "half a request header";
    default: return "idle";
  }
}

}  // namespace

long long environmentNumber(const char* name, long long defaultValue) {
  const char* text = std::getenv(name);
  if (text == nullptr || *text == '\0') return defaultValue;
  // Text that starts with no number gives 0 and trailing text is ignored ("12x" gives 12), so
  // callers that need a minimum apply it themselves.
  return std::strtoll(text, nullptr, 10);
}

Limits Limits::fromEnvironment() {
  Limits l;
  // Seconds become milliseconds after the minimum is applied: unset gives 5000, while 0 or a
  // negative value gives 1000.
  l.timeoutMs =
      static_cast<int>(std::max<long long>(environmentNumber("KV_CONDUIT_FRAME_IO_REQUEST_TIMEOUT", 5), 1)) * 1000;
  l.maxPushSize = environmentNumber("KV_CONDUIT_FRAME_MAX_PUSH_SIZE", ConduitFrameServer::kDefaultMaxPushSize);
  l.maxRequests = static_cast<size_t>(
      std::max<long long>(environmentNumber("KV_CONDUIT_FRAME_MAX_REQUESTS", ConduitFrameServer::kDefaultMaxRequests), 1));
  l.maxConnections = connectionLimit();
  l.tcpBufferSize = static_cast<int>(environmentNumber("KV_CONDUIT_TCP_BUF_SIZE", 0));
  return l;
}

size_t addressShare(size_t limit) { return std::max<size_t>(limit / 2, 1); }

Decision admit(const std::string& peer, size_t open, size_t fromPeer, const std::vector<Waiting>& waiting,
               size_t limit, uint64_t nowMs) {
  Decision d;
  // At limit 10 the share is 5: a peer with 5 open connections is over it even while the port has
  // room for others.
  const bool overShare = fromPeer >= addressShare(limit);
  if (!overShare && open < limit) {
    d.admitted = true;
    return d;
  }
  for (size_t i = 0; i < waiting.size(); ++i) {
    const Waiting& w = waiting[i];
    if (overShare && *w.peer != peer) continue;
    if (d.givesWay < 0) {
      d.givesWay = static_cast<int>(i);
      continue;
    }
    const Waiting& chosen = waiting[static_cast<size_t>(d.givesWay)];
    // Within a rank the smaller sinceMs wins; when that is equal too, the earlier index stays
    // chosen.
    if (rankOf(w) < rankOf(chosen) || (rankOf(w) == rankOf(chosen) && w.sinceMs < chosen.sinceMs)) {
      d.givesWay = static_cast<int>(i);
    }
  }
  char line[512];
  if (d.givesWay < 0) {
    std::snprintf(line, sizeof line,
                  "Frame connection from %s refused: no connection may give way to it (limit %d connections, %d from "
                  "one address)",
                  peer.c_str(), static_cast<int>(limit), static_cast<int>(addressShare(limit)));
    d.line = line;
    return d;
  }
  const Waiting& chosen = waiting[static_cast<size_t>(d.givesWay)];
  char why[160];
  if (overShare) {
    std::snprintf(why, sizeof why, "%d connections from %s, its share", static_cast<int>(addressShare(limit)),
                  peer.c_str());
  } else {
    std::snprintf(why, sizeof why, "%d connections, the limit", static_cast<int>(limit));
  }
  // The age is 0 when sinceMs lies ahead of nowMs; the unsigned subtraction would otherwise wrap
  // to a huge number.
  std::snprintf(line, sizeof line,
                "Frame connection from %s closed (%s for %llu s): a new client from %s takes its place (%s)",
                chosen.peer->c_str(), rankText(rankOf(chosen)),
                static_cast<unsigned long long>(nowMs > chosen.sinceMs ? (nowMs - chosen.sinceMs) / 1000 : 0),
                peer.c_str(), why);
  // The newcomer takes the place of waiting[givesWay], which is only named here: closing it is
  // left to the caller.
  d.admitted = true;
  d.line = line;
  return d;
}

bool FloodLog::noticeDue(uint64_t nowMs) {
  // next_ starts at 0, so the first call is due. A call at 1000 moves next_ to 61000: one at 60999
  // gets false, one at 61000 true.
  if (nowMs < next_) return false;
  next_ = nowMs + kPeriodMs;
  return true;
}

}  // namespace conduit_frame_admission
