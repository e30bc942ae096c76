// CoConditionSignal over the library's re-entrant mutex and an auto-reset event: the wait with
// and without a time-out, and the signal.
#include "ipc/CoConditionSignal.h"

#include <cerrno>
#include <ctime>

#include "ipc/MonotonicCondition.h"
#include "loggerBase/CoMsg.h"
#include "osal/CoCheck.h"
#include "osal/CoTime.h"

namespace Conduit {

// Implements a wait that gives up the caller's mutex while it blocks on a flag, eventSet_, which
// has its own mutex and condition variable. signal() sets the flag and wakes a waiter;
// waitForSignal() clears the flag, unlocks mutex_, blocks in waitEvent() and locks mutex_ again.
// These methods release eventMutex_ before they take mutex_, so the two are not acquired in
// opposite orders.
CoConditionSignal::CoConditionSignal() : eventSet_(false) {
  int rc = pthread_mutex_init(&eventMutex_, nullptr);
  if (rc == 0) rc = initMonotonicCondition(&eventCond_);
  if (rc != 0) {
    CoMsgBuilder<0>(__FILE__, __LINE__, CoMsg::postError)("Unable to create condition : %d", rc);
    CO_CHECK(rc == 0);
  }
}

CoConditionSignal::~CoConditionSignal() {
  pthread_cond_destroy(&eventCond_);
  pthread_mutex_destroy(&eventMutex_);
}

void CoConditionSignal::signal() {
  int rc = pthread_mutex_lock(&eventMutex_);
  if (rc == 0) {
    eventSet_ = true;
    rc = pthread_cond_signal(&eventCond_);
    pthread_mutex_unlock(&eventMutex_);
  }
  if (rc != 0) {
    CoMsgBuilder<0>(__FILE__, __LINE__, CoMsg::postError)("Unable to signal condition : %d", rc);
    CO_CHECK(rc == 0);
  }
}

// Waits for the event and consumes it (auto-reset). Returns true when it was set.
bool CoConditionSignal::waitEvent(int timeoutMs) {
  timespec deadline{};
  if (timeoutMs >= 0) {
    // The deadline is absolute, so a spurious wake-up does not lengthen the wait. At 10.7 s with a
    // time-out of 2500 ms the sums are 12 s and 1200000000 ns, which the carry below turns into 13
    // s and 200000000 ns.
    clock_gettime(CLOCK_MONOTONIC, &deadline);
    deadline.tv_sec += timeoutMs / 1000;
    deadline.tv_nsec += static_cast<long>(timeoutMs % 1000) * 1000000L;
    if (deadline.tv_nsec >= 1000000000L) {
      deadline.tv_sec += 1;
      deadline.tv_nsec -= 1000000000L;
    }
  }
  int rc = pthread_mutex_lock(&eventMutex_);
  while (rc == 0 && !eventSet_) {
    rc = timeoutMs >= 0 ? pthread_cond_timedwait(&eventCond_, &eventMutex_, &deadline)
                        : pthread_cond_wait(&eventCond_, &eventMutex_);
  }
  // The flag decides, not rc: a signal that arrives just as the time runs out still counts.
  bool signalled = eventSet_;
  eventSet_ = false;
  if (rc != ETIMEDOUT && rc != 0) {
    CoMsgBuilder<0>(__FILE__, __LINE__, CoMsg::postError)(
        "Unexpected error while waiting for signal: %d", rc);
    CO_CHECK(rc == 0);
  }
  pthread_mutex_unlock(&eventMutex_);
  return signalled;
}

void CoConditionSignal::waitForSignal() {
  int rc = pthread_mutex_lock(&eventMutex_);
  eventSet_ = false;
  if (rc == 0) pthread_mutex_unlock(&eventMutex_);
  mutex_.unlock();
  waitEvent(-1);
  mutex_.lock();
}

bool CoConditionSignal::waitForSignal(int* timeoutMs) {
  const int timeout = timeoutMs != nullptr ? *timeoutMs : -1;
  pthread_mutex_lock(&eventMutex_);
  eventSet_ = false;  // a signal given before this wait is forgotten
  pthread_mutex_unlock(&eventMutex_);
  mutex_.unlock();
  const uint64_t start = CoTime::getMonotonicTime();
  const bool signalled = waitEvent(timeout);
  const uint64_t end = CoTime::getMonotonicTime();
  mutex_.lock();
  if (timeoutMs != nullptr && timeout >= 0) {
    // Microseconds become whole milliseconds: with a limit of 100 and 30900 microseconds passed,
    // 70 is left. The end time was taken before mutex_ was locked again, so waiting for that lock
    // is not counted.
    const uint64_t elapsedMs = (end - start) / 1000u;
    *timeoutMs = elapsedMs >= static_cast<uint64_t>(timeout) ? 0 : timeout - static_cast<int>(elapsedMs);
  }
  return signalled;
}

}  // namespace Conduit
