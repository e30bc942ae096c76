// CoLock: the Conduit library's counting semaphore, and its scope guard.
//
// With a count of 1 (the default) it is a lock that is not re-entrant: a thread that calls
// get() twice blocks for ever. With a count of 0 it counts items between threads: release()
// per item made, get() per item taken. Unlike a mutex, any thread may release it, also one
// that never took it (a shared cache entry is released by its last user, whichever thread
// that is). The count may not exceed MAX_COUNT; a release past it, or a failed system call,
// is reported on the shell stream and stops the process.
#pragma once

#include <pthread.h>

namespace Conduit {

class CoLock {
 public:
  static constexpr unsigned MAX_COUNT = 2147483647u;

  explicit CoLock(unsigned initialCount = 1);
  CoLock(const CoLock&) = delete;
  CoLock& operator=(const CoLock&) = delete;
  virtual ~CoLock();
  // Waits for a count and takes it.
  virtual void get();
  // Takes a count when one is available at once.
  virtual bool tryGet();
  // Adds one count.
  virtual void release();
  // The count cannot be read reliably while others use the lock; always 0.
  int valueSnapshot() const { return 0; }

 private:
  pthread_mutex_t mutex_;
  pthread_cond_t available_;
  unsigned count_;  // guarded by mutex_
};

// Calls get() in its constructor and release() in its destructor.
class CoLockGuard {
 public:
  explicit CoLockGuard(CoLock& lock) : lock_(&lock) { lock_->get(); }
  CoLockGuard(const CoLockGuard&) = delete;
  CoLockGuard& operator=(const CoLockGuard&) = delete;
  virtual ~CoLockGuard() { lock_->release(); }

 private:
  CoLock* lock_;
};

}  // namespace Conduit
