// CoThreadMgr: the process-wide thread manager of the Conduit library.
//
// Every library thread is made here: createThread(name, fn, arg, registerThread) creates,
// optionally registers, and starts a named thread that runs fn(arg) once. The manager keeps
// the registered threads in order of registration, knows the main thread (the first thread
// that used the manager, listed as "main"), and gives every log line the system id of the
// posting thread (it installs CoMsg's PID callback when it is first made).
//
// Locks: one manager lock (not re-entrant) held for every walk of the list; a visitor of
// forEachThread, or code run under dump, must not call back into the manager. Lookups by id
// only answer threads that have not ended, since the system reuses thread ids.
// ZT_THREAD_DEBUG (any value) turns on the debug messages of threads and the manager.
#pragma once

#include <memory>
#include <ostream>
#include <vector>

#include "ipc/CoLock.h"
#include "threads/CoThread.h"

namespace Conduit {

class CoThreadVisitor {
 public:
  virtual ~CoThreadVisitor() = default;
  // 0 goes on; 1 (found) or -1 (error) stops the walk, and is what forEachThread returns.
  virtual int visit(CoThread* thread) = 0;
};

class CoThreadMgr {
 public:
  static CoThreadMgr& getInstance();
  static CoThread* findCurrentThread();

  CoThreadMgr() = default;
  CoThreadMgr(const CoThreadMgr&) = delete;
  CoThreadMgr& operator=(const CoThreadMgr&) = delete;
  virtual ~CoThreadMgr();

  virtual int getCurrentThreadId() = 0;
  virtual CoThread* getCurrentThread() = 0;
  virtual CoThread* findThread(int id) = 0;
  virtual CoThread* getMainThread() = 0;
  virtual CoThread* findThread(const char* name) = 0;
  // Creates a thread, not started. Registered unless registerThread is false or the type is
  // UNMANAGED_THREAD. An unregistered thread belongs to the caller.
  virtual CoThread* createThread(std::unique_ptr<CoTask> task, const char* name,
                                 CoThread::ThreadType type, bool registerThread) = 0;
  virtual void registerThread(CoThread* thread) = 0;
  virtual void unregisterThread(CoThread* thread) = 0;
  virtual void terminateThread(CoThread* thread) = 0;
  // Stops, joins and deletes every listed thread; the manager stays usable.
  virtual void uninitialise() = 0;
  // Posts one line per registered thread at user level; writes nothing to out.
  virtual void dump(std::ostream& out) const = 0;
  virtual int forEachThread(CoThreadVisitor& visitor) = 0;
  // first: the RR table, second: the TS table (nice values by level).
  virtual void setPriorityTables(const int first[CoThread::NUM_PRIO_LEVELS],
                                 const int second[CoThread::NUM_PRIO_LEVELS]) = 0;

  // Creates, registers (unless registerThread is false) and starts a thread running fn(arg).
  CoThread& createThread(const char* name, void (*fn)(void*), void* arg, bool registerThread = true);
};

std::ostream& operator<<(std::ostream& out, const CoThreadMgr& mgr);

// The list of registered threads.
class CoThreadMgrVector : public CoThreadMgr {
 public:
  CoThreadMgrVector() = default;
  ~CoThreadMgrVector() override;

  CoThread* findThread(int id) override;
  CoThread* findThread(const char* name) override;
  void registerThread(CoThread* thread) override;
  void unregisterThread(CoThread* thread) override;
  void terminateThread(CoThread* thread) override;
  void uninitialise() override;
  void dump(std::ostream& out) const override;
  int forEachThread(CoThreadVisitor& visitor) override;

 protected:
  mutable CoLock lock_;            // the manager lock
  std::vector<CoThread*> threads_;  // guarded by lock_
};

}  // namespace Conduit
