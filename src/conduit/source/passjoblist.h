// PassJobList: the manager's job list shared by the "/jobs" listings (its children and its
// document) served in one pass of the node port's loop.
//
// Listing "/jobs" asks the manager for its whole job list, one exchange at a time over the
// gateway's single session; 500 clients listing at once queued 500 such exchanges. The
// node port serves, in one pass, the requests that had come in on each ready connection
// when the pass read it (they had nearly all arrived when the pass's wait returned): the
// first listing of a pass fetches, the others of the same pass take that list, so a list
// is never older than the pass that serves it. A change the gateway makes (creating or
// deleting a node, writing a document) drops the list, so a listing served after it in the
// same pass fetches anew and shows it. Nothing is kept past the pass.
//
// A list that nothing reads any more goes back to the manager's work list table, which fills
// it again for the next listing (see worklists.h).
//
// Pass 0 (no pass known: no node-port server runs) shares nothing. A fetch that throws
// leaves nothing kept. Threads: node operations only (they run one at a time on the node
// port's thread); the lock makes a misplaced call safe, not shared.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>

#include "manager/protocol/worklists.h"

namespace nrConduit {

class PassJobList {
 public:
  using List = std::shared_ptr<const nrCJobWList>;
  using Fetch = std::function<JobWorkList()>;

  // The list for a listing served in the given pass.
  List get(uint64_t pass, const Fetch& fetch);
  // The gateway changed the queue: the next listing fetches.
  void changed();
  // How many lists were fetched (each is one manager exchange).
  uint64_t fetches() const;

 private:
  mutable std::mutex mutex_;
  List kept_;             // guarded by mutex_
  uint64_t keptPass_ = 0;  // guarded by mutex_
  uint64_t fetches_ = 0;   // guarded by mutex_
  uint64_t changes_ = 0;   // guarded by mutex_
};

// Drops the shared list when it goes out of scope: after a changing operation, on every
// path out of it (a failed change may have changed part of the queue).
class JobListChange {
 public:
  explicit JobListChange(PassJobList& list) : list_(list) {}
  ~JobListChange() { list_.changed(); }
  JobListChange(const JobListChange&) = delete;
  JobListChange& operator=(const JobListChange&) = delete;

 private:
  PassJobList& list_;
};

}  // namespace nrConduit
