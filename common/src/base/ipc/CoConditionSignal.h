// CoConditionSignal: a condition made of a re-entrant mutex and an auto-reset event.
//
// Protocol: lock(); check the state; waitForSignal(...) (with the mutex held; it returns with
// it held again); unlock(). A signaller changes the state under lock() and calls signal()
// (which does not take the mutex). The wait forgets any signal given before it began (the
// event is reset while the caller still holds the mutex), so a signal() given after the
// waiter released the mutex is never lost. One signal() wakes one waiter; a signal with no
// waiter stays pending only until the next wait begins.
// Time-outs are measured on a monotonic clock.
#pragma once

#include <pthread.h>

#include "ipc/CoMutex.h"

namespace Conduit {

class CoConditionSignal {
 public:
  CoConditionSignal();
  CoConditionSignal(const CoConditionSignal&) = delete;
  CoConditionSignal& operator=(const CoConditionSignal&) = delete;
  virtual ~CoConditionSignal();

  void lock() { mutex_.lock(); }
  void unlock() { mutex_.unlock(); }
  void signal();
  // Waits without limit.
  void waitForSignal();
  // Waits at most *timeoutMs milliseconds (negative: without limit). Returns true when
  // signalled, false on time-out; *timeoutMs is lowered by the whole milliseconds that
  // passed, not below 0 (a negative value stays as it is).
  bool waitForSignal(int* timeoutMs);

 private:
  bool waitEvent(int timeoutMs);

  CoMutex mutex_;
  pthread_mutex_t eventMutex_;
  pthread_cond_t eventCond_;
  bool eventSet_;  // guarded by eventMutex_
};

}  // namespace Conduit
