// CoThread: one named thread of the Conduit library.
//
// Threads are made by the thread manager (CoThreadMgr::createThread) and inherit the
// scheduling of the thread that creates them: a priority level 0 (lowest) to 9 and a policy,
// time-sharing (TS) or real-time (RR), which is a property of the whole process.
// States: 0 created, 1 running (the wrapped main thread too), 2 finished (the task returned),
// 3 ended (joined). Threads stop cooperatively: stop() asks the task to return (CoTask::stop)
// and join() waits for it; nothing kills a thread.
// Ownership: a thread object is deleted by its owner (the creator, or the manager for the
// registered threads nobody else deletes); deleting it takes it out of the manager's list and,
// when it still runs, stops and joins it first.
#pragma once

#include <atomic>
#include <memory>
#include <string>

#include "threads/CoTask.h"

namespace Conduit {

class CoThread {
 public:
  enum ThreadType { MAIN_THREAD = 0, NEW_THREAD = 1, UNMANAGED_THREAD = 2 };
  enum PolicyType { TS = 0, RR = 1 };
  enum { NUM_PRIO_LEVELS = 10 };
  using PriorityType = int;  // 0 to NUM_PRIO_LEVELS - 1

  CoThread(const CoThread&) = delete;
  CoThread& operator=(const CoThread&) = delete;
  virtual ~CoThread();

  virtual void start() = 0;
  virtual void stop() = 0;
  virtual void join() = 0;
  virtual int terminate() = 0;
  virtual bool isSameThread(const CoThread& other) const = 0;
  virtual bool isRunning() const = 0;
  virtual int getId() const = 0;
  virtual const char* getName() const { return name_.c_str(); }
  virtual bool isCpuAffinitySupported() const { return false; }
  virtual int getCpu() const { return cpu_; }
  virtual int setCpu(int cpu) {
    cpu_ = cpu;
    return 0;
  }
  virtual int setScheduling(PriorityType priority, PolicyType policy) {
    priority_ = priority;
    policy_ = policy;
    return 0;
  }
  virtual PriorityType getPriority() const { return priority_; }
  virtual PolicyType getPolicy() const { return policy_; }
  virtual ThreadType getType() const { return type_; }
  virtual CoTask* getCoTask() const { return task_.get(); }

 protected:
  CoThread(std::unique_ptr<CoTask> task, const char* name, ThreadType type, PolicyType policy,
           PriorityType priority, int cpu);
  // Takes the thread out of the manager's list when it is there; the most derived destructor
  // calls it first.
  void leaveManager();
  bool isListed() const { return listed_.load(); }

  std::unique_ptr<CoTask> task_;
  std::string name_;
  int cpu_;
  PriorityType priority_;
  PolicyType policy_;
  ThreadType type_;

 private:
  friend class CoThreadMgrVector;
  std::atomic<bool> listed_{false};  // in the manager's list
};

}  // namespace Conduit
