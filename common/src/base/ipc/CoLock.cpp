// CoLock: the counting semaphore: get, tryGet and release on a mutex and a condition.
#include "ipc/CoLock.h"

#include <cerrno>

#include "ipc/MonotonicCondition.h"
#include "loggerBase/CoMsg.h"
#include "osal/CoCheck.h"

namespace Conduit {

namespace {

// Callers take and return counts in count_, which after construction changes only under mutex_.
// get() sleeps on available_ while the count is zero, and release() wakes one sleeper. When
// locking or waiting fails there, fail() posts the code and ends the process; tryGet() just
// returns false.
[[noreturn]] void fail(int line, const char* fmt, int rc) {
  CoMsgBuilder<0>(__FILE__, line, CoMsg::postShell)("%s: %d", fmt, rc);
  CO_CHECK(rc == 0);
  __builtin_unreachable();
}

}  // namespace

CoLock::CoLock(unsigned initialCount) : count_(initialCount) {
  const unsigned value = initialCount;
  CO_CHECK(value < MAX_COUNT);
  int rc = pthread_mutex_init(&mutex_, nullptr);
  if (rc == 0) rc = initMonotonicCondition(&available_);
  if (rc != 0) fail(__LINE__, "Can't create semaphore", rc);
}

CoLock::~CoLock() {
  int rc = pthread_cond_destroy(&available_);
  if (rc == 0) rc = pthread_mutex_destroy(&mutex_);
  if (rc != 0) fail(__LINE__, "Can't close semaphore", rc);
}

void CoLock::get() {
  // The count is tested again after each wake-up, because a wait may end without a signal or
  // another thread may take the count first.
  int rc = pthread_mutex_lock(&mutex_);
  while (rc == 0 && count_ == 0) rc = pthread_cond_wait(&available_, &mutex_);
  if (rc != 0) fail(__LINE__, "Can't lock semaphore", rc);
  --count_;
  pthread_mutex_unlock(&mutex_);
}

bool CoLock::tryGet() {
  if (pthread_mutex_lock(&mutex_) != 0) return false;
  bool taken = count_ > 0;
  if (taken) --count_;
  pthread_mutex_unlock(&mutex_);
  return taken;
}

void CoLock::release() {
  int rc = pthread_mutex_lock(&mutex_);
  if (rc == 0) {
    // Tested before the increment: at 2147483647 the count stays as it is, and EOVERFLOW is
    // reported after the unlock.
    if (count_ >= MAX_COUNT) {
      rc = EOVERFLOW;
    } else {
      ++count_;
      pthread_cond_signal(&available_);
    }
    pthread_mutex_unlock(&mutex_);
  }
  if (rc != 0) fail(__LINE__, "Can't release semaphore", rc);
}

}  // namespace Conduit
