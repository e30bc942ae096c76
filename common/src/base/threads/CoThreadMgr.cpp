// CoThreadMgr: the process-wide thread manager: creating, registering, finding and joining the
// library's threads.
#include "threads/CoThreadMgr.h"

#include <algorithm>

#include "loggerBase/CoMsg.h"
#include "osal/CoCheck.h"
#include "threads/CoThreadLinux.h"

namespace Conduit {

namespace {

// Keeps one process-wide manager, made on first use, and the list of threads registered with it. A
// plain function and its argument are wrapped in a task, given to the platform's createThread, and
// the new thread is started before the caller gets it back. Lookups, registration, dumps and
// visits work on the list under the manager lock, while uninitialise empties it from the back and
// gives the lock up while it ends each thread. A thread's listed_ flag changes together with the
// list, under the same lock.
class FunctionTask : public CoTask {
 public:
  // Holds just the two pointers, so whatever arg points to must stay alive until fn has finished
  // with it.
  FunctionTask(void (*fn)(void*), void* arg) : fn_(fn), arg_(arg) {}
  void run(CoThread*) override { fn_(arg_); }

 private:
  void (*fn_)(void*);
  void* arg_;
};

int currentThreadIdForMessages() { return CoThreadMgr::getInstance().getCurrentThreadId(); }

}  // namespace

CoThreadMgr& CoThreadMgr::getInstance() {
  // Made by the first thread that uses it (that thread becomes the main thread); never deleted.
  static CoThreadMgr* const instance = [] {
    CoThreadMgr* mgr = new CoThreadMgrLinux();
    // Installed after the constructor has returned: the callback calls getInstance again, and
    // re-entering the initialisation of a function-local static is undefined behaviour.
    CoMsg::setCurrentPIDCallback(currentThreadIdForMessages);
    return mgr;
  }();
  return *instance;
}

CoThread* CoThreadMgr::findCurrentThread() { return getInstance().getCurrentThread(); }

CoThreadMgr::~CoThreadMgr() = default;

CoThread& CoThreadMgr::createThread(const char* name, void (*fn)(void*), void* arg, bool registerThread) {
  CoThread* handle = createThread(std::make_unique<FunctionTask>(fn, arg), name, CoThread::NEW_THREAD,
                                  registerThread);
  CO_CHECK(handle != 0);
  handle->start();
  return *handle;
}

std::ostream& operator<<(std::ostream& out, const CoThreadMgr& mgr) {
  mgr.dump(out);
  return out;
}

// --- The list -----------------------------------------------------------------------------

CoThreadMgrVector::~CoThreadMgrVector() = default;

// The lock covers the walk, not the use of the result; the caller must know that the thread is not
// deleted meanwhile.
CoThread* CoThreadMgrVector::findThread(int id) {
  CoLockGuard hold(lock_);
  for (CoThread* t : threads_)
    if (t->getId() == id && t->isRunning()) return t;  // an ended thread's id may be reused
  return nullptr;
}

// With equal names the earliest registered thread wins. Unlike the lookup by id, this one also
// finds threads that have ended.
CoThread* CoThreadMgrVector::findThread(const char* name) {
  if (name == nullptr) return nullptr;
  CoLockGuard hold(lock_);
  for (CoThread* t : threads_)
    if (std::string(t->getName()) == name) return t;
  return nullptr;
}

void CoThreadMgrVector::registerThread(CoThread* t) {
  CO_CHECK(t);
  CoLockGuard hold(lock_);
  for (CoThread* listed : threads_) {
    // Id 0 means not started, so two unstarted threads never clash. An ended thread does not block
    // its reused id either: with 4711 listed but finished, a new thread 4711 is accepted.
    const bool sameId = listed->getId() != 0 && t->getId() != 0 && listed->getId() == t->getId() &&
                        listed->isRunning();
    if (listed == t || sameId) {
      CoMsgBuilder<0>(__FILE__, __LINE__, CoMsg::postDebug)(
          "thread=%p, t=%p, threadID=%ld, tID=%ld\n", static_cast<void*>(listed), static_cast<void*>(t),
          static_cast<long>(listed->getId()), static_cast<long>(t->getId()));
      CO_CHECK(!"Cannot add thread that is already there!");
    }
  }
  threads_.push_back(t);
  t->listed_.store(true);
}

// Neither stops nor deletes t; for a thread that is not listed, only the flag is cleared.
void CoThreadMgrVector::unregisterThread(CoThread* t) {
  CO_CHECK(t);
  CoLockGuard hold(lock_);
  auto it = std::find(threads_.begin(), threads_.end(), t);
  if (it != threads_.end()) threads_.erase(it);
  t->listed_.store(false);
}

void CoThreadMgrVector::terminateThread(CoThread* t) {
  if (t != nullptr) t->terminate();
}

void CoThreadMgrVector::uninitialise() {
  lock_.get();
  CoMsgBuilder<0>(__FILE__, __LINE__, CoMsg::postNotice)("Uninitialising thread manager.");
  while (!threads_.empty()) {
    CoThread* t = threads_.back();
    threads_.pop_back();
    t->listed_.store(false);
    // The thread is off the list by now, so no lookup can return it while it is deleted. Waiting
    // must happen without the lock, which is not re-entrant: the thread waited for may call the
    // manager itself and would be stuck until the time-out.
    lock_.release();
    int rc = 0;
    if (t->getType() == CoThread::NEW_THREAD && t->isRunning()) {
      CoMsgBuilder<0>(__FILE__, __LINE__, CoMsg::postWarning)(
          "Thread id = %i named=%s was not stopped by its owner.", t->getId(), t->getName());
      rc = t->terminate();
    }
    // A thread that did not stop keeps its object: deleting it would free memory it still uses.
    if (rc == 0) delete t;
    // The loop tests the list again under the lock, so threads registered in the meantime are
    // ended too.
    lock_.get();
  }
  CoMsgBuilder<0>(__FILE__, __LINE__, CoMsg::postDebug)("Thread manager uninitialized");
  lock_.release();
}

void CoThreadMgrVector::dump(std::ostream&) const {
  CoLockGuard hold(lock_);
  for (CoThread* t : threads_)
    CoMsgBuilder<0>(__FILE__, __LINE__, CoMsg::postUser)("Thread Dump: %s ( %i ) ", t->getName(), t->getId());
}

// Returns the last visitor result, or 0 for an empty list. Values other than 1 and -1 do not stop
// the walk: results 0, 2, 0 give 0.
int CoThreadMgrVector::forEachThread(CoThreadVisitor& visitor) {
  CoLockGuard hold(lock_);
  int result = 0;
  for (CoThread* t : threads_) {
    result = visitor.visit(t);
    if (result == 1 || result == -1) break;
  }
  return result;
}

}  // namespace Conduit
