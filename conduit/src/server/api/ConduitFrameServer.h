// ConduitFrameServer: the frame port of a Conduit daemon. Its thread "Conduit Frame Server"
// accepts frame connections on the daemon's frame port range, reads requests of NUL-
// terminated tokens (command, id, decimal integers) and serves them: frame reads through the
// frame cache's workers, read-aheads (with redirection to another server when the
// implementation asks for it), frame writes, stream reads, cache invalidation, and whole-file
// pulls and pushes of the paths the implementation maps stream ids to.
//
// Limits taken against hostile or broken clients: a command token holds at most 63
// characters, an id 1023, an integer 63 (read as a 64-bit decimal); a buffer size, parameter
// size or pull chunk outside 1..kMaxBufferSize (0 allowed where nothing is read) is answered
// with an error status, or, where the client already sends or awaits that many bytes, the
// connection is closed; a stream read never sends more than its buffer. A frame's data or
// parameters are held in memory as their bytes arrive, not at the size announced. A
// connection whose request was rejected is closed at once. A pushed file is written to a
// temporary file beside the target and renamed over it only when every announced byte arrived
// and was written; otherwise the target stays as it was. A push announcing more than the maximum push size
// (KV_CONDUIT_FRAME_MAX_PUSH_SIZE bytes, default kDefaultMaxPushSize) or more than the free
// space of the target's file system is refused before any byte is read.
//
// Isolation. The loop thread never waits on one client: it reads request headers as their
// bytes arrive (the whole header within the request time-out, KV_CONDUIT_FRAME_IO_REQUEST_TIMEOUT
// seconds, default 5, from its first byte) and hands each complete request but NoOp to a
// request thread of its own ("Frame Request"), which serves it and hands the connection back.
// Each request has one deadline for its whole transfer: the request time-out plus one second
// for every kMinTransferRate bytes it moves, however the bytes trickle in; past it the
// connection is closed. A transfer in which no byte moves for the request time-out (the
// peer neither sends nor reads) is closed at once, whatever size it announced. At most
// KV_CONDUIT_FRAME_MAX_REQUESTS requests (default kDefaultMaxRequests) are served at once, and
// at most half of them for one peer address: a file transfer beyond that is answered "busy"
// (the connection stays usable), any other request closes its connection.
//
// Admission. At most KV_CONDUIT_FRAME_MAX_CONNECTIONS connections (default
// kDefaultMaxConnections, lowered to a quarter of the open-file limit, so that the other
// ports, links and files of the process keep their descriptors) are open at once, and at most
// half of them from one address. A newcomer beyond either takes the place of a connection
// that waits for a request (beyond its address's share, one of that address): first one that
// never completed a request, then one that left a header half-way, then the one idle longest;
// a connection serving a request never gives way, and with none to give way the newcomer is
// closed at once. A new connection that has not begun a request within the request time-out
// is closed (a frame client connects as it sends its first request). Closures for stalls are
// logged one line each at warning level, those of a flood at most once a minute at notice
// level (every one at debug level).
//
// Threads: start() returns once the thread listens or failed (running() tells which); stop()
// asks the thread to end, wakes the request threads and joins them all. The loop wakes at
// once when a request thread or a cache worker hands a connection back. Replies of frame
// reads are written by the cache's workers; cache operations are serialised by one lock.
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>

#include "ConduitDaemonInfo.h"

namespace Conduit {
class CoThread;
}

class ConduitFrameServerContext;

class ConduitFrameServer {
 public:
  static constexpr int kMaxBufferSize = 64 * 1024 * 1024;
  static constexpr long long kDefaultMaxPushSize = 32LL * 1024 * 1024 * 1024;
  static constexpr long long kMinTransferRate = 256 * 1024;  // bytes per second
  static constexpr int kDefaultMaxRequests = 16;
  static constexpr int kDefaultMaxConnections = 256;
  // A monotonic clock in milliseconds.
  using Clock = std::function<uint64_t()>;

  // readAheads is handed to the frame cache; the ports are read from info (FramePort and its
  // range end).
  ConduitFrameServer(int readAheads, const ConduitDaemonInfo& info);
  ConduitFrameServer(const ConduitFrameServer&) = delete;
  ConduitFrameServer& operator=(const ConduitFrameServer&) = delete;
  virtual ~ConduitFrameServer();

  // Replaces the clock of the time-outs and deadlines (tests); call before start().
  void setClock(Clock clock) { clock_ = std::move(clock); }
  void start();
  void stop();
  bool running() const { return running_.load(); }
  // The port listened on (0 before start or after a failed one).
  int port() const { return port_.load(); }

 private:
  class Task;
  void body();

  const int readAheads_;
  const int firstPort_;
  const int lastPort_;
  Clock clock_;
  std::unique_ptr<Conduit::CoThread> thread_;
  std::atomic<bool> running_{true};
  std::atomic<bool> stop_{false};
  std::atomic<int> port_{0};
  std::mutex startMutex_;
  std::condition_variable started_;
  bool startReported_ = false;  // guarded by startMutex_
  std::unique_ptr<ConduitFrameServerContext> context_;
};
