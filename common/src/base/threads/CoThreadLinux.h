// CoThreadLinux and CoThreadMgrLinux: the thread manager on POSIX threads.
//
// Scheduling: a level maps to a nice value through the table of the thread's policy (by
// default 19, 10, 5, 5, 0, -5, -5, -10, -10, -20 for levels 0 to 9), applied to the thread
// with setpriority; the RR policy is SCHED_RR for the process, set only from the main thread.
// Reading a thread's level maps its nice value to the nearest level of the table (the lower
// level on a tie), so any nice value, a program started under `nice` included, has a level.
// Scheduling and processor changes that the system refuses (raising a priority without the
// right to) are reported and returned as error codes; during start they are warnings only.
// Threads use the system's default stack size.
#pragma once

#include <pthread.h>

#include <atomic>
#include <condition_variable>
#include <mutex>

#include "threads/CoThreadMgr.h"

namespace Conduit {

class CoThreadLinux : public CoThread {
 public:
  enum State { CREATED = 0, RUNNING = 1, FINISHED = 2, ENDED = 3 };

  CoThreadLinux(std::unique_ptr<CoTask> task, const char* name, ThreadType type, PolicyType policy,
                PriorityType priority, int cpu);
  ~CoThreadLinux() override;

  void start() override;
  void stop() override;
  void join() override;
  // Asks the task to stop and waits for the thread to end, at most TERMINATE_WAIT_MS.
  // 0 when it ended (or was not running), else ETIMEDOUT; the thread is never killed.
  int terminate() override;
  bool isSameThread(const CoThread& other) const override;
  bool isRunning() const override;
  int getId() const override;
  bool isCpuAffinitySupported() const override { return true; }
  int setCpu(int cpu) override;
  int setScheduling(PriorityType priority, PolicyType policy) override;
  PolicyType getPolicy() const override;

  bool isRunningNoLock() const { return state_ == RUNNING; }
  bool isFinishedNoLock() const { return state_ == FINISHED; }
  int getState() const;

  static constexpr int TERMINATE_WAIT_MS = 10000;

 private:
  static void* body(void* self);
  void runBody();
  int setSchedulingNoLock(PriorityType priority, PolicyType policy);
  int setCpuNoLock(int cpu);
  // Waits (lock held through `hold`) until the thread has ended; false on time-out.
  bool joinLocked(std::unique_lock<std::mutex>& hold, int timeoutMs);

  mutable std::mutex lock_;          // the thread lock; guards every field below
  std::condition_variable changed_;  // state_, id_, started_ or joining_ changed
  // Written under lock_, read without it by the manager's lookups (which must not take a
  // thread lock: a thread holding its lock asks the manager for the main thread).
  std::atomic<int> state_;
  std::atomic<int> id_;  // system thread id, 0 until started
  pthread_t handle_;
  bool started_;  // start() has applied the scheduling; the body may go on
  bool joining_;  // a thread is inside pthread_join
};

class CoThreadMgrLinux : public CoThreadMgrVector {
 public:
  CoThreadMgrLinux();
  ~CoThreadMgrLinux() override;

  int getCurrentThreadId() override;
  CoThread* getCurrentThread() override;
  CoThread* getMainThread() override;
  CoThread* createThread(std::unique_ptr<CoTask> task, const char* name, CoThread::ThreadType type,
                         bool registerThread) override;
  void setPriorityTables(const int first[CoThread::NUM_PRIO_LEVELS],
                         const int second[CoThread::NUM_PRIO_LEVELS]) override;

  // The nice value of a level in a policy's table, and the nearest level of a nice value.
  static int niceOfLevel(CoThread::PolicyType policy, CoThread::PriorityType level);
  static CoThread::PriorityType levelOfNice(CoThread::PolicyType policy, int nice);
  // Reads a thread's level and policy from the system; false (and level 9, TS) on failure.
  static bool readScheduling(int tid, CoThread::PriorityType& level, CoThread::PolicyType& policy);
  static int mainThreadId();
};

bool coThreadDebug();

}  // namespace Conduit
