// CoMutex: the Conduit library's re-entrant mutex, and its scope guard.
//
// The owning thread may lock it again and must unlock it as many times. An unlock by a
// thread that does not own it, or any failure of the system call behind an operation, is
// reported on the shell stream ("Can't release mutex: %d", with the system error code) and
// stops the process: a lock in an unknown state cannot be worked around.
// For a lock that is not re-entrant, or one released by another thread, use CoLock.
#pragma once

#include <pthread.h>

namespace Conduit {

class CoMutex {
 public:
  CoMutex();
  CoMutex(const CoMutex&) = delete;
  CoMutex& operator=(const CoMutex&) = delete;
  virtual ~CoMutex();
  virtual void lock();
  // True when the mutex was taken without waiting.
  virtual bool tryLock();
  virtual void unlock();

 private:
  pthread_mutex_t mutex_;
};

// Locks in its constructor, unlocks in its destructor; lock() and unlock() in between.
class CoMutexGuard {
 public:
  explicit CoMutexGuard(CoMutex& mutex) : mutex_(mutex), held_(true) { mutex_.lock(); }
  CoMutexGuard(const CoMutexGuard&) = delete;
  CoMutexGuard& operator=(const CoMutexGuard&) = delete;
  ~CoMutexGuard() {
    if (held_) mutex_.unlock();
  }
  void lock() {
    mutex_.lock();
    held_ = true;
  }
  void unlock() {
    mutex_.unlock();
    held_ = false;
  }

 private:
  CoMutex& mutex_;
  bool held_;
};

}  // namespace Conduit
