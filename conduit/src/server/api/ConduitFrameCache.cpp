// ConduitFrameCache: the ring of frame buffers and their read-ahead worker threads.
#include "ConduitFrameCache.h"

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <new>

#include "ConduitFrameClient.h"
#include "ConduitFrameServerAPI.h"
#include "loggerBase/CoMsg.h"
#include "osal/CoCheck.h"
#include "osal/CoTime.h"
#include "threads/CoTask.h"
#include "threads/CoThread.h"
#include "threads/CoThreadMgr.h"

using Conduit::CoMsg;
using Conduit::CoMsgBuilder;

namespace {

bool cacheDebugging() {
  // Read once, at the first call; a later change of the variable has no effect.
  static const bool on = std::getenv("CONDUIT_DEBUG_FRAME_CACHE") != nullptr;
  return on;
}

// The message arguments are evaluated only when cache debugging is on, so they must have no side
// effects the cache relies on.
#define FC_DEBUG \
  if (cacheDebugging()) CoMsgBuilder<0>(__FILE__, __LINE__, CoMsg::postDebug)
#define FC_NOTICE \
  if (cacheDebugging()) CoMsgBuilder<0>(__FILE__, __LINE__, CoMsg::postNotice)
#define FC_DEBUG_WARN \
  if (cacheDebugging()) CoMsgBuilder<0>(__FILE__, __LINE__, CoMsg::postWarning)
#define FC_WARN CoMsgBuilder<0>(__FILE__, __LINE__, CoMsg::postWarning)
#define FC_ERROR CoMsgBuilder<0>(__FILE__, __LINE__, CoMsg::postError)

int environmentInt(const char* name, int defaultValue) {
  const char* text = std::getenv(name);
  if (text == nullptr || *text == '\0') return defaultValue;
  // Text that is no number gives 0, so the caller has to decide what 0 means.
  return std::atoi(text);
}

// Writes all n bytes, each wait for room limited to timeoutMs. False on failure or time-out.
bool writeAll(Conduit::CoIoTcpDescriptor& c, const char* data, size_t n, int timeoutMs) {
  while (n > 0) {
    // Writes go out in pieces of at most 1 MiB, and the time-out applies to each wait, not to the
    // whole transfer: a slow client that keeps reading is not cut off.
    const unsigned chunk = static_cast<unsigned>(std::min<size_t>(n, 1u << 20));
    const int written = c.nonBlockingWriteSelect(data, chunk, static_cast<unsigned>(timeoutMs));
    if (written <= 0) {
      // A result of 0 means that no room came in time. It gets its own error text, so that the
      // line deliver logs names a reason.
      if (written == 0) c.setLastError("Connection timed out");
      return false;
    }
    data += written;
    n -= static_cast<size_t>(written);
  }
  return true;
}

// Pads a reply to the length the client expects. 150000 bytes go out as 65536, 65536 and 18928.
bool writeZeros(Conduit::CoIoTcpDescriptor& c, size_t n, int timeoutMs) {
  static const char zeros[65536] = {};
  while (n > 0) {
    const size_t chunk = std::min(n, sizeof zeros);
    if (!writeAll(c, zeros, chunk, timeoutMs)) return false;
    n -= chunk;
  }
  return true;
}

}  // namespace

// One entry: its frame, its buffer, its worker and the worker's command queue.
class ConduitFrameCache::Entry {
 public:
  // Only DELIVER uses client, notAcknowledged and size; the other kinds leave them at their
  // defaults.
  struct Command {
    enum Kind { FRAME, IDLE, SHUTDOWN, DELIVER } kind;
    ConduitFrameServerClient* client = nullptr;
    bool notAcknowledged = false;
    int size = 0;
  };

  Entry(ConduitFrameServerAPI* api, int ioTimeoutMs) : api_(api), ioTimeoutMs_(ioTimeoutMs) {
    class Task : public Conduit::CoTask {
     public:
      explicit Task(Entry& e) : entry_(e) {}
      void run(Conduit::CoThread*) override { entry_.work(); }

     private:
      Entry& entry_;
    };
    // The task keeps a reference to this entry, so an entry must stay at its address; the cache
    // therefore moves the owning pointers and not the entries. The thread starts in the
    // constructor's body, when the mutex, the queue and the other members already exist.
    thread_.reset(Conduit::CoThreadMgr::getInstance().createThread(std::make_unique<Task>(*this),
                                                                    "Frame I/O Worker Thread",
                                                                    Conduit::CoThread::NEW_THREAD, false));
    thread_->start();
  }

  ~Entry() {
    // SHUTDOWN goes to the end of the queue, so deliveries already waiting are served first. The
    // join must come before the buffer is freed, because the worker may still be reading into it
    // or sending from it.
    enqueue({Command::SHUTDOWN});
    thread_->join();
    thread_.reset();
    if (data_ != nullptr) api_->freeBuffer(data_);
  }

  // --- frame server thread ---
  bool idle() {
    std::lock_guard<std::mutex> guard(mutex_);
    // An empty queue is not enough: the worker may still be busy with the command it took last. It
    // sets working_ under the same lock as it takes the command, so there is no moment at which a
    // busy entry looks idle.
    return queue_.empty() && !working_;
  }
  // Queues a command; a delivery is refused when kMaxPending commands already wait.
  bool enqueue(const Command& c) {
    std::lock_guard<std::mutex> guard(mutex_);
    // The limit does not apply to SHUTDOWN, which the destructor has to get through.
    if (c.kind == Command::DELIVER && queue_.size() >= kMaxPending) return false;
    queue_.push_back(c);
    cv_.notify_all();
    return true;
  }
  // Queues FRAME or IDLE and waits until the worker has taken it up (and, for FRAME, prepared
  // its buffer).
  void enqueueAndWait(const Command& c) {
    std::unique_lock<std::mutex> lock(mutex_);
    queue_.push_back(c);
    // The command's number in the count of FRAME and IDLE commands. With three queued before, mine
    // is 4 and the wait ends once taken_ reaches 4; deliveries in between are not counted.
    const uint64_t mine = ++awaited_;
    cv_.notify_all();
    done_.wait(lock, [&] { return taken_ >= mine; });
  }
  bool matches(const std::string& id, int size, const std::vector<char>& params, uint64_t now, uint64_t timeoutUs) {
    std::lock_guard<std::mutex> guard(mutex_);
    // stamp_ is set when the read is requested, not when it ends, so a frame still being read
    // matches too; its delivery then queues behind the read. A time-out of 0 makes the last test
    // false, so nothing matches.
    return hasBuffer_ && frameId_ == id && frameSize_ == size && params_ == params && stamp_ != 0 &&
           now - stamp_ < timeoutUs;
  }
  void setFrame(const std::string& id, int size, std::vector<char> params) {
    std::lock_guard<std::mutex> guard(mutex_);
    frameId_ = id;
    frameSize_ = size;
    params_ = std::move(params);
    stamp_ = Conduit::CoTime::getTime();
  }
  bool fits(int size) {
    std::lock_guard<std::mutex> guard(mutex_);
    if (!hasBuffer_) return true;
    // Compares with the size of the entry's last frame. After a frame of 1000 bytes, 950 fits (50
    // is under 100) but 900 does not (100 is not under 100). An equal size fits however small it
    // is.
    return frameSize_ == size || (frameSize_ >= size && frameSize_ - size < frameSize_ / 10);
  }
  std::string frameId() {
    std::lock_guard<std::mutex> guard(mutex_);
    return frameId_;
  }
  void invalidate() {
    std::lock_guard<std::mutex> guard(mutex_);
    // Only stops further matches. The buffer stays, and deliveries already queued still send it.
    stamp_ = 0;
  }
  // The scratch buffer of an idle entry (the worker waits for its next command).
  char* lend(int size) {
    // Runs on the caller's thread, which is allowed only after the worker has taken up IDLE and
    // has nothing else queued. It also empties the frame id, so a lookup of the earlier frame no
    // longer hits the buffer being overwritten.
    prepareBuffer(size);
    if (data_ == nullptr) throw std::bad_alloc();
    return data_;
  }

  // Set by promote, cleared when a delivery is queued or the buffer is lent. Like idleCount it has
  // no lock, so the cache's methods must be called from one thread at a time.
  bool unread = false;
  // How often choose has passed over this entry while it was idle; reset when it is chosen.
  int idleCount = 0;

 private:
  // Keeps the buffer when it fits within a tenth, else replaces it. Empties the frame id.
  void prepareBuffer(int size) {
    {
      std::lock_guard<std::mutex> guard(mutex_);
      frameId_.clear();
    }
    // With 1000 bytes allocated, a request for 900 keeps the buffer (100 is under 101) and one for
    // 899 replaces it. The + 1 lets an exact fit pass for buffers under 10 bytes.
    const bool keep = data_ != nullptr && allocated_ >= size && allocated_ - size < allocated_ / 10 + 1;
    if (keep) return;
    if (data_ != nullptr) {
      FC_DEBUG_WARN("Reallocating buffer to %d (was %d)", size, allocated_);
      // The old buffer is freed before the new one is requested, so the two are not held together.
      api_->freeBuffer(data_);
      data_ = nullptr;
      allocated_ = 0;
    }
    char* fresh = nullptr;
    try {
      fresh = api_->allocateBuffer(size);
    } catch (...) {
      // A failed allocation becomes a null buffer, which readFrame and lend test for; an exception
      // must not leave the worker's loop.
      fresh = nullptr;
    }
    std::lock_guard<std::mutex> guard(mutex_);
    data_ = fresh;
    allocated_ = fresh != nullptr ? std::max(size, 1) : 0;
    // Lets the frame server thread learn under the lock whether a buffer exists, without reading
    // data_.
    hasBuffer_ = fresh != nullptr;
  }

  void work() {
    for (;;) {
      Command c;
      {
        std::unique_lock<std::mutex> lock(mutex_);
        cv_.wait(lock, [&] { return !queue_.empty(); });
        // Commands run strictly in queue order. This is what makes a delivery queued after a FRAME
        // send that frame, without any further signal between the threads.
        c = queue_.front();
        queue_.pop_front();
        working_ = true;
      }
      FC_DEBUG("Worker thread unleashed!");
      switch (c.kind) {
        case Command::SHUTDOWN:
          return;
        case Command::IDLE:
          // The buffer is about to be lent as scratch space. Until the next FRAME, a delivery
          // would send this error and not the scratch contents.
          pendingError_ = "Software error: No frame read.";
          signalTaken();
          break;
        case Command::FRAME:
          readFrame();
          break;
        case Command::DELIVER:
          deliver(c);
          break;
      }
      std::lock_guard<std::mutex> guard(mutex_);
      working_ = false;
    }
  }

  void signalTaken() {
    std::lock_guard<std::mutex> guard(mutex_);
    ++taken_;
    done_.notify_all();
  }

  void readFrame() {
    pendingError_.clear();
    std::string id;
    std::vector<char> params;
    int size = 0;
    {
      std::lock_guard<std::mutex> guard(mutex_);
      // Copied under the lock, because prepareBuffer empties frameId_ and the long read below runs
      // without the lock.
      id = frameId_;
      size = frameSize_;
      params = params_;
    }
    prepareBuffer(size);
    {
      std::lock_guard<std::mutex> guard(mutex_);
      frameId_ = id;  // restored after the buffer was prepared
    }
    if (data_ == nullptr) pendingError_ = "bad allocation";
    // Signalled after the id is restored and the buffer is ready, so that the waiting thread's
    // next lookup can match this entry, but before the read itself, so that the frame server
    // thread does not wait for the storage.
    signalTaken();
    if (!pendingError_.empty()) {
      FC_WARN("%s", pendingError_.c_str());
      return;
    }
    FC_DEBUG("Calling ConduitFrameServerAPI::readFrame(%s)", id.c_str());
    try {
      api_->readFrame(id.c_str(), params.empty() ? nullptr : params.data(), static_cast<int>(params.size()), data_,
                      size);
    } catch (const std::exception& e) {
      // An empty pendingError_ stands for success, so an exception without a text must get one.
      pendingError_ = *e.what() != '\0' ? e.what() : "Unknown error";
    } catch (...) {
      pendingError_ = "Unknown error";
    }
    if (!pendingError_.empty()) FC_WARN("%s", pendingError_.c_str());
    FC_DEBUG("Done with ConduitFrameServerAPI::readFrame(%s)", id.c_str());
  }

  void deliver(const Command& c) {
    Conduit::CoIoTcpDescriptor& connection = c.client->connection();
    // A negative size counts as 0; the cast would otherwise turn it into a huge length.
    const size_t size = c.size > 0 ? static_cast<size_t>(c.size) : 0;
    bool ok = true;
    if (!c.notAcknowledged) {
      // An acknowledged read gets the error text with its terminating zero first, so success is a
      // single zero byte. The frame's bytes, or zeros after an error, follow in either case.
      if (!writeAll(connection, pendingError_.c_str(), pendingError_.size() + 1, ioTimeoutMs_)) {
        FC_ERROR("Unable to send back error (%s): %s", pendingError_.c_str(), connection.lastError().c_str());
        connection.close();
        // Each way out of deliver hands the client back once, as its last use of it.
        c.client->handBack();
        return;
      }
    }
    FC_DEBUG("writing to socket %d", connection.id());
    if (!pendingError_.empty() || data_ == nullptr) {
      // A failed read: the marker and the error (unacknowledged reads only), then zeros;
      // never the bytes of an earlier frame.
      size_t sent = 0;
      if (c.notAcknowledged) {
        std::string text = std::string(ConduitFrameErrorPrefix) +
                           (pendingError_.empty() ? std::string("Software error: No frame read.") : pendingError_);
        // The text takes the place of frame bytes, so it is cut to the requested size; the zeros
        // below then fill exactly the rest.
        if (text.size() > size) text.resize(size);
        ok = writeAll(connection, text.data(), text.size(), ioTimeoutMs_);
        sent = text.size();
      }
      ok = ok && writeZeros(connection, size - sent, ioTimeoutMs_);
    } else {
      // A request larger than the buffer is padded with zeros and does not read past the buffer's
      // end.
      const size_t fromBuffer = std::min(size, static_cast<size_t>(allocated_));
      ok = writeAll(connection, data_, fromBuffer, ioTimeoutMs_) &&
           writeZeros(connection, size - fromBuffer, ioTimeoutMs_);
    }
    if (!ok) {
      FC_ERROR("Unable to write frame (%d bytes): %s", c.size, connection.lastError().c_str());
      // After a partial frame the client could no longer tell where the next reply begins, so the
      // connection is closed.
      connection.close();
    }
    FC_DEBUG("done writing to socket");
    c.client->handBack();
  }

  ConduitFrameServerAPI* api_;
  const int ioTimeoutMs_;
  std::unique_ptr<Conduit::CoThread> thread_;

  std::mutex mutex_;
  std::condition_variable cv_;
  std::condition_variable done_;
  std::deque<Command> queue_;  // guarded by mutex_
  bool working_ = false;       // guarded by mutex_
  uint64_t awaited_ = 0;       // FRAME and IDLE commands queued; guarded by mutex_
  uint64_t taken_ = 0;         // FRAME and IDLE commands taken up; guarded by mutex_
  std::string frameId_;        // guarded by mutex_
  int frameSize_ = 0;          // guarded by mutex_
  std::vector<char> params_;   // guarded by mutex_
  // Time of the last setFrame, in microseconds; 0 means the frame may no longer be matched.
  uint64_t stamp_ = 0;         // guarded by mutex_
  bool hasBuffer_ = false;     // guarded by mutex_

  // The worker's own (or the lender's while the worker waits, see lend).
  char* data_ = nullptr;
  // Size of data_, 0 when there is none; may exceed frameSize_ when a buffer was kept.
  int allocated_ = 0;
  // The outcome of the last command that was not a delivery. It stays for later deliveries, so
  // several requests for one failed frame get the same error.
  std::string pendingError_;
};

ConduitFrameCache::ConduitFrameCache(ConduitFrameServerAPI* api, int readAheads, int ioTimeoutMs) : api_(api) {
  int n = readAheads > 0 ? readAheads : environmentInt("KV_CONDUIT_NUM_READ_AHEAD_THREADS", 7);
  // At least one entry must exist: choose and promote calculate modulo the number of entries.
  if (n <= 0) n = 7;
  // Negative seconds are raised to 0 before the cast to unsigned. The default of 5 gives 5000000
  // microseconds.
  timeoutUs_ = static_cast<uint64_t>(std::max(environmentInt("CONDUIT_CACHE_TIMEOUT", 5), 0)) * 1000000u;
  for (int i = 0; i < n; ++i) entries_.push_back(std::make_unique<Entry>(api, ioTimeoutMs));
}

ConduitFrameCache::~ConduitFrameCache() {
  FC_DEBUG("delete ConduitFrameCache");
  // Destroying an entry joins its worker, so this waits for running reads and queued deliveries.
  entries_.clear();
}

// The index returned is good only until promote moves the entries.
int ConduitFrameCache::lookup(const std::string& frameId, int size, const std::vector<char>& params) {
  const uint64_t now = Conduit::CoTime::getTime();
  for (size_t i = 0; i < entries_.size(); ++i)
    if (entries_[i]->matches(frameId, size, params, now, timeoutUs_)) return static_cast<int>(i);
  return -1;
}

int ConduitFrameCache::choose(int size, bool noEviction) {
  const int n = static_cast<int>(entries_.size());  // at least 1
  int chosen = -1;
  for (int step = 1; step <= n && chosen < 0; ++step) {
    // The ring runs from the oldest entry, just after youngest_, round to the youngest, so older
    // entries are offered first.
    const int i = (youngest_ + step) % n;
    Entry& e = *entries_[i];
    if (!e.idle()) continue;
    if (e.fits(size) && !e.unread) {
      FC_DEBUG("Allocation cache hit size: %d", i);
      // An idle entry that fits badly or is unread is passed over, but not for ever: with 7
      // entries it is taken the eighth time the search reaches it.
      chosen = i;
    } else if (++e.idleCount > n) {
      FC_DEBUG("Allocation cache hit idle: %d", i);
      chosen = i;
    }
  }
  if (chosen < 0) {
    if (noEviction) return -1;
    // The oldest entry is taken although it is busy. Nothing is lost: the new command queues
    // behind its waiting deliveries, and the caller waits in enqueueAndWait meanwhile.
    chosen = (youngest_ + 1) % n;
    FC_DEBUG("Allocation cache miss. Use oldest: %d", chosen);
  }
  Entry& e = *entries_[chosen];
  e.idleCount = 0;
  if (e.unread) FC_DEBUG_WARN("Overwriting unread frame in %d: %s", chosen, e.frameId().c_str());
  return chosen;
}

void ConduitFrameCache::promote(int index) {
  const int n = static_cast<int>(entries_.size());
  CO_CHECK(index < n && "cacheIndex < numFrameCacheEntries()");
  Entry& e = *entries_[index];
  // The test keeps unreadCount_ right when an entry that is already unread is promoted again.
  if (!e.unread) {
    e.unread = true;
    ++unreadCount_;
  }
  if (index == youngest_) return;
  // The entry after the youngest is the oldest, so moving youngest_ one step on makes it the
  // youngest without moving any entry.
  if (index == (youngest_ + 1) % n) {
    FC_DEBUG("%d is new youngest", index);
    youngest_ = index;
    return;
  }
  FC_DEBUG("Bringing entry %d as new youngest (in %d)", index, youngest_);
  std::unique_ptr<Entry> moving = std::move(entries_[index]);
  // Closes the gap and keeps the order of age. With 5 entries, youngest_ 3 and index 1, the
  // entries of slots 2 and 3 move to 1 and 2, and the promoted one goes to slot 3. Indexes
  // obtained earlier may now name other entries.
  for (int j = index; j != youngest_; j = (j + 1) % n) entries_[j] = std::move(entries_[(j + 1) % n]);
  entries_[youngest_] = std::move(moving);
}

void ConduitFrameCache::startRead(int index, const std::string& frameId, int size, std::vector<char> params) {
  FC_DEBUG("startReadAhead( %s, %d )", frameId.c_str(), size);
  Entry& e = *entries_[index];
  // The frame must be set before FRAME is queued, since the worker copies it from the entry. On
  // return the buffer is prepared, but the read may still be running.
  e.setFrame(frameId, size, std::move(params));
  e.enqueueAndWait({Entry::Command::FRAME});
  FC_DEBUG("startReadAhead done.");
}

void ConduitFrameCache::startReadAhead(const std::string& frameId, int size, std::vector<char> params) {
  const int hit = lookup(frameId, size, params);
  if (hit >= 0) {
    // The frame is already here or being read, so it is only marked as wanted and made the
    // youngest.
    promote(hit);
    return;
  }
  const int chosen = choose(size, true);
  if (chosen < 0) {
    FC_NOTICE("readAhead cancelled: no available buffer. %s", frameId.c_str());
    return;
  }
  const int n = static_cast<int>(entries_.size());
  // A read-ahead starts only if another entry stays idle, so that a client's own read still finds
  // a free worker. A cache with one entry has no other, so there the chosen one counts.
  bool spare = n == 1 ? entries_[chosen]->idle() : false;
  for (int step = 1; step < n && !spare; ++step) spare = entries_[(chosen + step) % n]->idle();
  if (!spare) {
    FC_NOTICE("readAhead cancelled. Reached max read aheads (%d): %s", n - 1, frameId.c_str());
    return;
  }
  FC_DEBUG("startReadAhead on %d", chosen);
  startRead(chosen, frameId, size, std::move(params));
  ++readAheadsStarted_;
  // Comes last because it may move the entries, after which chosen would no longer name this one.
  promote(chosen);
}

bool ConduitFrameCache::readFrame(const std::string& frameId, int size, std::vector<char> params,
                                  ConduitFrameServerClient* client, bool notAcknowledged) {
  if (++requests_ >= 100) {
    // The hits of the last full round are kept, so the rate does not drop to nothing when a new
    // round starts.
    previousHits_ = hits_;
    hits_ = requests_ = 0;
  }
  int index = lookup(frameId, size, params);
  // With 80 hits in the previous round and 10 in the 20 requests of this one, the rate is 90 / 120
  // = 0.75.
  const double rate = static_cast<double>(previousHits_ + hits_) / (requests_ + 100);
  if (index < 0) {
    FC_NOTICE("Cache miss. Hit rate: %g : %s", rate, frameId.c_str());
    index = choose(size, false);
    startRead(index, frameId, size, std::move(params));
  } else {
    ++hits_;
    FC_DEBUG("Cache hit: %d. Hit rate: %g", index, rate);
  }
  Entry& e = *entries_[index];
  FC_DEBUG("readInto %d", client->connection().id());
  // The caller may hold the connection already (a request thread of the frame server): then
  // a refusal leaves it with the caller.
  const bool held = client->workerOwned();
  // Must come before the delivery is queued: the worker may send the frame and hand the client
  // back before enqueue returns.
  client->takeOver();
  Entry::Command deliver{Entry::Command::DELIVER, client, notAcknowledged, size};
  if (!e.enqueue(deliver)) {
    FC_ERROR("Too many pending reads of frame %s; the request is refused", frameId.c_str());
    if (!held) client->handBack();
    return false;
  }
  if (e.unread) {
    // The entry may now be reused, yet idle stays false until the delivery is done, so only an
    // eviction can pick it before that, and an eviction queues behind it.
    e.unread = false;
    --unreadCount_;
  }
  return true;
}

char* ConduitFrameCache::getBuffer(int size) {
  const int index = choose(size, false);
  Entry& e = *entries_[index];
  if (e.unread) {
    e.unread = false;
    --unreadCount_;
  }
  // Waits for the worker to finish what was queued before, so that the buffer is no longer being
  // sent or filled when it is lent. The entry keeps the buffer, and a later read or getBuffer may
  // reuse it, so the caller must neither free nor hold on to it.
  e.enqueueAndWait({Entry::Command::IDLE});
  return e.lend(size);
}

void ConduitFrameCache::invalidate() {
  // Reads under way and queued deliveries go on; only later lookups miss.
  for (auto& e : entries_) e->invalidate();
}
