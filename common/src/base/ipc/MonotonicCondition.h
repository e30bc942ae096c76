// Internal to the locks: a POSIX condition variable whose timed waits use CLOCK_MONOTONIC,
// so that a step of the wall clock neither shortens nor stretches a time-out.
#pragma once

#include <pthread.h>

namespace Conduit {

// 0 or the error code of the failing call.
inline int initMonotonicCondition(pthread_cond_t* cond) {
  pthread_condattr_t attr;
  int rc = pthread_condattr_init(&attr);
  if (rc != 0) return rc;
  rc = pthread_condattr_setclock(&attr, CLOCK_MONOTONIC);
  if (rc == 0) rc = pthread_cond_init(cond, &attr);
  pthread_condattr_destroy(&attr);
  return rc;
}

}  // namespace Conduit
