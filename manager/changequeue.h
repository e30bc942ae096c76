// Change requests (GChanges) that client sessions and the job list queue for the manager's
// main loop, and the queue that holds them (GCChangeQueue).
//
// The pusher appends a request and sets the manager's wake event; the main loop pops and
// applies the requests in push order, each under the manager's queue lock. A kind-1 request owns its job controller until it
// is applied; requests still queued when the queue is emptied are deleted with their
// controllers.
//
// Locks: the queue's own lock (the change-queue lock) guards push, pop and emptying.
#pragma once

#include <cstdint>
#include <deque>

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
};

struct GChanges {
  int Kind = 0;
  int32_t JobHandle = -1;        // -1 when not used
  tag_GMAC Server{};             // zero when not used
  TheJobManager* Job = nullptr;  // kind 1 only; owned by the request until applied
  uint8_t Data[512] = {};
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
