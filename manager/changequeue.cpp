// The change queue.
#include "manager/changequeue.h"

#include "manager/jobmanager.h"

void ChangeOutcome::Finish(bool stored) {
  // The exchange lets only the first caller through, so the Finish(false) from a request's
  // destructor cannot overwrite a result already reported.
  if (finished_.exchange(true)) return;
  // Written before the event is set, so a waiter woken by it reads the final value in Stored.
  stored_ = stored;
  done_.set();
}

GChanges::~GChanges() {
  if (Outcome != nullptr) Outcome->Finish(false);
}

GCChangeQueue::~GCChangeQueue() { Clear(); }

void GCChangeQueue::Push(GChanges* change) {
  if (change == nullptr) return;
  SimpleLockGuard guard(*this);
  queue_.push_back(change);
}

GChanges* GCChangeQueue::Pop() {
  SimpleLockGuard guard(*this);
  if (queue_.empty()) return nullptr;
  GChanges* change = queue_.front();
  queue_.pop_front();
  return change;
}

TheJobManager* GCChangeQueue::FindAddedJob(uint32_t handle) {
  SimpleLockGuard guard(*this);
  for (GChanges* change : queue_) {
    if (change->Kind == kChangeAddJob && change->Job != nullptr && change->Job->Handle() == handle) return change->Job;
  }
  return nullptr;
}

int GCChangeQueue::Count() {
  SimpleLockGuard guard(*this);
  return static_cast<int>(queue_.size());
}

void GCChangeQueue::Clear() {
  SimpleLockGuard guard(*this);
  for (GChanges* change : queue_) {
    // The request's destructor only reports the outcome and does not free Job, so the controller
    // must go first.
    if (change->Kind == kChangeAddJob) delete change->Job;
    delete change;
  }
  queue_.clear();
}
