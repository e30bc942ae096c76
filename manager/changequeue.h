// Change requests (GChanges) that client sessions and the job list queue for the manager's
// main loop, and the queue that holds them (GCChangeQueue).
//
// The pusher appends a request and sets the manager's wake event; the main loop pops and
// applies the requests in push order, each under the manager's queue lock. A kind-1 request owns its job controller until it
// is applied; requests still queued when the queue is emptied are deleted with their
// controllers.
//
// A pusher that answers a client only once the change is on disk gives the request an
// outcome (ChangeOutcome) and waits on it: the main loop reports there whether the change
// was carried out and stored. A request deleted without being applied reports a failure,
// so no waiter is left hanging.
//
// Locks: the queue's own lock (the change-queue lock) guards push, pop and emptying.
#pragma once

#include <atomic>
#include <cstdint>
#include <deque>
#include <memory>

#include "foundation/core/sync.h"
#include "foundation/core/timetext.h"

class TheJobManager;

// Kinds of change request.
enum : int {
  kChangeAddJob = 1,
  kChangeRemoveJob = 3,
  kChangeDeleteServer = 4,
  kChangeJobDescription = 6,
  kChangeJobFlags = 7,
  kChangeJobState = 9,
  kChangeServerIndex = 11,
  kChangeJobServerCount = 12,
  // Changes nothing: a session that waits for it knows that every job answered for before
  // it is listed.
  kChangeJobsListed = 13,
};

// Whether a queued change was carried out and stored, told by the main loop to the thread
// that waits for it. Thread-safe; the first Finish counts.
class ChangeOutcome {
 public:
  ChangeOutcome() = default;
  ChangeOutcome(const ChangeOutcome&) = delete;
  ChangeOutcome& operator=(const ChangeOutcome&) = delete;

  void Finish(bool stored);
  // Waits at most ms; true when the outcome is known.
  bool WaitFor(uint32_t ms) const { return done_.timedWait(ms); }
  // True once finished with the change stored.
  bool Stored() const { return done_.isSet() && stored_.load(); }

 private:
  std::atomic<bool> finished_{false};
  std::atomic<bool> stored_{false};
  gEvent done_;
};

struct GChanges {
  GChanges() = default;
  // An outcome not told yet becomes a failure.
  ~GChanges();
  GChanges(const GChanges&) = delete;
  GChanges& operator=(const GChanges&) = delete;

  int Kind = 0;
  int32_t JobHandle = -1;        // -1 when not used
  tag_GMAC Server{};             // zero when not used
  TheJobManager* Job = nullptr;  // kind 1 only; owned by the request until applied
  uint8_t Data[512] = {};
  std::shared_ptr<ChangeOutcome> Outcome;  // null when nobody waits
};

class GCChangeQueue : public SimpleLock {
 public:
  GCChangeQueue() = default;
  ~GCChangeQueue() override;
  GCChangeQueue(const GCChangeQueue&) = delete;
  GCChangeQueue& operator=(const GCChangeQueue&) = delete;

  // Takes ownership of the request.
  void Push(GChanges* change);
  // The oldest request (the caller deletes it, and owns its controller), or null.
  GChanges* Pop();
  // The controller of a queued kind-1 request for the job handle, or null. It stays the
  // request's; the caller holds the manager's queue lock, under which requests are taken
  // from the queue and applied.
  TheJobManager* FindAddedJob(uint32_t handle);
  int Count();
  // Deletes every queued request and the controllers of kind-1 requests.
  void Clear();

 private:
  std::deque<GChanges*> queue_;
};
