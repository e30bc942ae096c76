// Scoped holds of the monitor's notification delivery.
//
// HeldJob takes a job object from the monitor cache (GetJobObjectByHandle), which holds
// the manager's notifications until the cache's ReleaseUpdates; the guard releases exactly
// once when it goes out of scope, and only when an object was handed out, so no path
// through a view or command can leave the cache's update handler stalled. UpdateHold and
// QueueLock bracket a batch of manager calls the same way (HoldUpdates / ReleaseUpdates,
// LockQueueControl(true) / LockQueueControl(false)); Release and Unlock end the bracket
// early where a command needs a particular order, and the destructor then does nothing.
//
// User-interface thread; none of them is copied.
#pragma once

#include <cstdint>
#include <utility>

#include "clientapi/monitor.h"
#include "datamodel/api/managerapi.h"
#include "datamodel/jobs/job.h"

namespace monitor {

class HeldJob {
 public:
  HeldJob(nrCMonitor& cache, uint32_t handle)
      : cache_(&cache), object_(cache.GetJobObjectByHandle(handle)), job_(dynamic_cast<nrCJob*>(object_)) {}
  ~HeldJob() { Release(); }
  HeldJob(const HeldJob&) = delete;
  HeldJob& operator=(const HeldJob&) = delete;

  // The job object; null when the cache had none (nothing is held then).
  nrCJob* get() const { return job_; }
  nrCJob* operator->() const { return job_; }
  explicit operator bool() const { return job_ != nullptr; }
  // Ends the hold now (once).
  void Release() {
    if (object_ != nullptr) {
      object_ = nullptr;
      job_ = nullptr;
      cache_->ReleaseUpdates();
    }
  }

 private:
  nrCMonitor* cache_;
  nrXml* object_;
  nrCJob* job_;
};

class UpdateHold {
 public:
  explicit UpdateHold(nrManagerApi22& api) : api_(&api) { api_->HoldUpdates(); }
  ~UpdateHold() { Release(); }
  UpdateHold(const UpdateHold&) = delete;
  UpdateHold& operator=(const UpdateHold&) = delete;
  void Release() {
    if (api_ != nullptr) std::exchange(api_, nullptr)->ReleaseUpdates();
  }

 private:
  nrManagerApi22* api_;
};

class QueueLock {
 public:
  explicit QueueLock(nrManagerApi& api) : api_(&api) { api_->LockQueueControl(true); }
  ~QueueLock() { Unlock(); }
  QueueLock(const QueueLock&) = delete;
  QueueLock& operator=(const QueueLock&) = delete;
  void Unlock() {
    if (api_ != nullptr) std::exchange(api_, nullptr)->LockQueueControl(false);
  }

 private:
  nrManagerApi* api_;
};

}  // namespace monitor
