// ConduitFrameCache: a small ring of frame buffers, each with its own worker thread
// ("Frame I/O Worker Thread"), between the frame server and the implementation's readFrame.
//
// Read-aheads fill an entry in the background; a later read of the same frame id, size and
// parameter bytes within the cache time-out (CONDUIT_CACHE_TIMEOUT seconds, default 5) is a
// hit and is answered from memory. A miss is read by a worker too, which then writes the
// reply to the client's connection itself: while it does, the connection belongs to the
// worker (ConduitFrameServerClient::takeOver / handBack) and the frame server's loop leaves it
// alone. The buffers double as scratch memory for the frame server's other commands
// (getBuffer). With N entries a read-ahead starts only while another entry stays idle.
//
// Replies: acknowledged reads answer a status text (empty on success) and then the frame
// bytes; unacknowledged reads answer only the frame bytes, which on failure start with the
// error marker and the error text, the rest zero-filled (never bytes of an earlier frame). An
// entry without a usable buffer answers in the same form with zeros.
//
// Limits: at most kMaxPending commands wait on one entry; a delivery beyond that is refused
// (readFrame answers false and the caller closes the connection). Replies are written with a
// time limit, so a client that stops reading cannot hold a worker for ever.
//
// Threads: the operations but the workers' are called one at a time (the frame server
// serialises them with a lock of its own). Each
// entry's fields are guarded by the entry's mutex; its data buffer belongs to its worker
// except while lent out by getBuffer (the entry is then idle and nothing else is queued to it,
// because only the frame server's thread queues).
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "tcp/CoIoTcpDescriptor.h"

class ConduitFrameServerAPI;

namespace Conduit {
class CoThread;
}

// One accepted frame connection, shared between the frame server's loop and the cache's
// workers: owned by a worker between takeOver and handBack.
class ConduitFrameServerClient {
 public:
  ConduitFrameServerClient(Conduit::CoIoTcpDescriptor* connection, std::function<void()> wake)
      : connection_(connection), wake_(std::move(wake)) {}
  ConduitFrameServerClient(const ConduitFrameServerClient&) = delete;
  ConduitFrameServerClient& operator=(const ConduitFrameServerClient&) = delete;

  Conduit::CoIoTcpDescriptor& connection() { return *connection_; }
  bool workerOwned() const { return workerOwned_.load(std::memory_order_acquire); }
  void takeOver() { workerOwned_.store(true, std::memory_order_release); }
  void handBack() {
    // Once the flag is down the loop may delete a closed client: nothing of it is touched
    // after the store.
    const std::function<void()> wake = wake_;
    workerOwned_.store(false, std::memory_order_release);
    if (wake) wake();
  }

 private:
  std::unique_ptr<Conduit::CoIoTcpDescriptor> connection_;
  std::function<void()> wake_;
  std::atomic<bool> workerOwned_{false};
};

class ConduitFrameCache {
 public:
  static constexpr size_t kMaxPending = 64;

  // readAheads <= 0 selects KV_CONDUIT_NUM_READ_AHEAD_THREADS (default 7). ioTimeoutMs limits
  // each wait of a reply write.
  ConduitFrameCache(ConduitFrameServerAPI* api, int readAheads, int ioTimeoutMs);
  ConduitFrameCache(const ConduitFrameCache&) = delete;
  ConduitFrameCache& operator=(const ConduitFrameCache&) = delete;
  // Stops and joins every worker (pending deliveries are answered first).
  ~ConduitFrameCache();

  int size() const { return static_cast<int>(entries_.size()); }

  // Hands the client to a worker, which writes the reply. False when the chosen entry has
  // too many pending commands (the client stays with the caller).
  bool readFrame(const std::string& frameId, int size, std::vector<char> params,
                 ConduitFrameServerClient* client, bool notAcknowledged);
  void startReadAhead(const std::string& frameId, int size, std::vector<char> params);
  // A scratch buffer of at least size bytes, valid until the cache next chooses its entry.
  // Throws std::bad_alloc when none can be had.
  char* getBuffer(int size);
  void invalidate();

  // Counters for tests and the notice lines.
  int readAheadsStarted() const { return readAheadsStarted_; }

  class Entry;

 private:
  int lookup(const std::string& frameId, int size, const std::vector<char>& params);
  int choose(int size, bool noEviction);
  void promote(int index);
  void startRead(int index, const std::string& frameId, int size, std::vector<char> params);

  ConduitFrameServerAPI* api_;
  std::vector<std::unique_ptr<Entry>> entries_;
  int youngest_ = 0;
  int unreadCount_ = 0;
  int requests_ = 0;
  int hits_ = 0;
  int previousHits_ = 80;
  int readAheadsStarted_ = 0;
  uint64_t timeoutUs_;
};
