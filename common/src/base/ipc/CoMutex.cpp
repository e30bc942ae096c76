// CoMutex: the re-entrant mutex on a POSIX recursive mutex; a failing call ends the process.
#include "ipc/CoMutex.h"

#include "loggerBase/CoMsg.h"
#include "osal/CoCheck.h"

namespace Conduit {

// Wraps the pthread calls so that callers need no error handling: a non-zero code from creating,
// locking, unlocking or destroying the mutex is posted with its number before CO_CHECK stops the
// process. Only tryLock() hands its outcome back.
CoMutex::CoMutex() {
  pthread_mutexattr_t attr;
  int rc = pthread_mutexattr_init(&attr);
  if (rc == 0) rc = pthread_mutexattr_settype(&attr, PTHREAD_MUTEX_RECURSIVE);
  if (rc == 0) rc = pthread_mutex_init(&mutex_, &attr);
  pthread_mutexattr_destroy(&attr);
  if (rc != 0) {
    CoMsgBuilder<0>(__FILE__, __LINE__, CoMsg::postShell)("Can't open mutex: %d", rc);
    CO_CHECK(rc == 0);
  }
}

CoMutex::~CoMutex() {
  int rc = pthread_mutex_destroy(&mutex_);
  if (rc != 0) {
    CoMsgBuilder<0>(__FILE__, __LINE__, CoMsg::postShell)("Can't close mutex: %d", rc);
    CO_CHECK(rc == 0);
  }
}

void CoMutex::lock() {
  int rc = pthread_mutex_lock(&mutex_);
  if (rc != 0) {
    CoMsgBuilder<0>(__FILE__, __LINE__, CoMsg::postShell)("Can't lock mutex: %d", rc);
    CO_CHECK(rc == 0);
  }
}

// Any non-zero code gives false without a report. The owning thread gets true again, since the
// type is recursive, and then owes one more unlock().
bool CoMutex::tryLock() { return pthread_mutex_trylock(&mutex_) == 0; }

void CoMutex::unlock() {
  int rc = pthread_mutex_unlock(&mutex_);
  if (rc != 0) {
    CoMsgBuilder<0>(__FILE__, __LINE__, CoMsg::postShell)("Can't release mutex: %d", rc);
    CO_CHECK(rc == 0);
  }
}

}  // namespace Conduit
