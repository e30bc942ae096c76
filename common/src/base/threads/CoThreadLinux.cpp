// CoThreadLinux and CoThreadMgrLinux: library threads on POSIX threads, their names and
// scheduling levels.
#include "threads/CoThreadLinux.h"

#include <sched.h>
#include <sys/resource.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdlib>

#include "loggerBase/CoMsg.h"
#include "osal/CoCheck.h"

namespace Conduit {

namespace {

// ZT_THREAD_DEBUG: on for any value, read once at start-up.
const bool threadDebug = std::getenv("ZT_THREAD_DEBUG") != nullptr;

// Nice values by level, [policy][level]; the RR table is used to read the level of a
// real-time thread, the TS table to set every level.
std::atomic<int> priorityTables[2][CoThread::NUM_PRIO_LEVELS] = {
    {19, 10, 5, 5, 0, -5, -5, -10, -10, -20},
    {19, 10, 5, 5, 0, -5, -5, -10, -10, -20},
};

std::atomic<int> mainThreadIdValue{static_cast<int>(gettid())};

constexpr CoThread::PriorityType DEFAULT_LEVEL = 9;

// Keeps a level usable as an index into the priority tables: -3 becomes 0 and 12 becomes 9.
CoThread::PriorityType clampLevel(CoThread::PriorityType level) {
  if (level < 0) return 0;
  if (level >= CoThread::NUM_PRIO_LEVELS) return CoThread::NUM_PRIO_LEVELS - 1;
  return level;
}

const char* policyName(CoThread::PolicyType policy) { return policy == CoThread::RR ? "RR" : "TS"; }

}  // namespace

bool coThreadDebug() { return threadDebug; }

// --- One thread ---------------------------------------------------------------------------

CoThreadLinux::CoThreadLinux(std::unique_ptr<CoTask> task, const char* name, ThreadType type,
                             PolicyType policy, PriorityType priority, int cpu)
    : CoThread(std::move(task), name, type, policy, priority, cpu),
      state_(CREATED),
      id_(0),
      handle_(),
      started_(false),
      joining_(false) {
  if (type == MAIN_THREAD) {
    state_ = RUNNING;
    id_ = static_cast<int>(gettid());
    handle_ = pthread_self();
  }
  if (task_) task_->attach(this);
  if (threadDebug)
    CoMsgBuilder<0>(__FILE__, __LINE__, CoMsg::postDebug)(
        "Creating thread '%s' with inherited policy %s, prio %i, cpu %i\n", name_.c_str(),
        policyName(policy_), CoThreadMgrLinux::niceOfLevel(policy_, priority_), cpu_);
}

CoThreadLinux::~CoThreadLinux() {
  // Leaving the list comes first, before the object is taken apart. The task is told to detach
  // only after the join, when its run() can no longer be active.
  leaveManager();
  if (getType() != MAIN_THREAD) {
    std::unique_lock<std::mutex> hold(lock_);
    if (state_ == RUNNING || state_ == FINISHED) {
      CO_CHECK(!pthread_equal(pthread_self(), handle_) && "a running thread cannot delete itself");
      // The lock is let go for stop() because that calls task code and lock_ is not recursive: a
      // task that called setCpu() on this thread from there would block for ever.
      hold.unlock();
      stop();
      hold.lock();
      joinLocked(hold, -1);
    }
  }
  if (task_) task_->detach(this);
}

void* CoThreadLinux::body(void* self) {
  static_cast<CoThreadLinux*>(self)->runBody();
  return nullptr;
}

void CoThreadLinux::runBody() {
  // start() holds lock_ while it creates the thread, so this line waits until start() reaches its
  // own wait. The id is then handed over, and the second wait holds the task back until start()
  // has set the state, level and processor.
  std::unique_lock<std::mutex> hold(lock_);
  id_ = static_cast<int>(gettid());
  changed_.notify_all();
  // start() applies the scheduling before the work begins.
  changed_.wait(hold, [this] { return started_; });
  // Linux takes at most 16 bytes for a thread name, the closing zero included, and refuses a
  // longer one, so "ConnectionManager" is set as "ConnectionManag". name_ itself stays whole.
  pthread_setname_np(pthread_self(), name_.substr(0, 15).c_str());
  if (name_.find("Job Exec") == std::string::npos || threadDebug)
    CoMsgBuilder<0>(__FILE__, __LINE__, CoMsg::postNotice)("Registered thread '%s' [ %i ]", name_.c_str(),
                                                           id_.load());
  if (task_) {
    // The task runs without lock_, since run() can last as long as the thread and setCpu(), join()
    // and terminate() need the lock meanwhile.
    hold.unlock();
    task_->run(this);
    hold.lock();
  }
  if (threadDebug)
    CoMsgBuilder<0>(__FILE__, __LINE__, CoMsg::postDebug)("Finished running thread '%s'", name_.c_str());
  state_ = FINISHED;
  changed_.notify_all();
}

void CoThreadLinux::start() {
  std::unique_lock<std::mutex> hold(lock_);
  CO_CHECK(getType() != MAIN_THREAD);
  CO_CHECK(!isRunningNoLock());
  CO_CHECK(state_ == CREATED || state_ == ENDED);
  // A joined thread may be started again, so the id and flag of the previous run are cleared. With
  // the old id left in place the wait below would end at once, before the new thread has given its
  // own.
  id_ = 0;
  started_ = false;
  int rc = pthread_create(&handle_, nullptr, &CoThreadLinux::body, this);  // default stack size
  if (rc != 0) {
    CoMsgBuilder<0>(__FILE__, __LINE__, CoMsg::postError)("Error creating thread: %i", rc);
    CO_CHECK(rc == 0);
  }
  changed_.wait(hold, [this] { return id_ != 0; });
  // RUNNING has to be set before the two calls below: in any other state they only record the
  // values and leave the system's settings untouched.
  state_ = RUNNING;
  // A level or processor the system refuses (a raise without the right to) is not fatal.
  int sched = setSchedulingNoLock(priority_, policy_);
  int cpu = setCpuNoLock(cpu_);
  if (sched != 0 || cpu != 0)
    CoMsgBuilder<0>(__FILE__, __LINE__, CoMsg::postWarning)(
        "Thread '%s' [ %i ] runs with the scheduling it inherited (%i/%i)", name_.c_str(), id_.load(),
        sched, cpu);
  started_ = true;
  changed_.notify_all();
}

void CoThreadLinux::stop() {
  CO_CHECK(getType() != CoThread::MAIN_THREAD);
  if (task_) task_->stop(this);
}

// Expects hold to own lock_ and returns with it owned again. A negative timeoutMs waits without
// limit; otherwise false means that the time ran out. True is also the answer for a thread that
// was never started and for one that joins itself, so it does not always mean ENDED.
bool CoThreadLinux::joinLocked(std::unique_lock<std::mutex>& hold, int timeoutMs) {
  if (state_ == CREATED || state_ == ENDED) return true;
  if (pthread_equal(pthread_self(), handle_)) return true;  // a thread joining itself returns at once
  auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
  if (joining_) {
    // Another thread is joining it: wait for that join to end.
    auto ended = [this] { return state_ == ENDED || state_ == CREATED; };
    if (timeoutMs < 0) {
      changed_.wait(hold, ended);
      return true;
    }
    return changed_.wait_until(hold, deadline, ended);
  }
  // pthread_join has no time limit, so the limited wait is for FINISHED; after that the thread has
  // only to leave runBody() and the join is short.
  if (timeoutMs >= 0 && !changed_.wait_until(hold, deadline, [this] { return state_ == FINISHED; }))
    return false;
  // joining_ sends a caller that arrives during the join to the waiting branch above, as a pthread
  // may be joined only once. The lock must be free meanwhile: the thread needs it to set FINISHED
  // and would otherwise never end.
  joining_ = true;
  pthread_t handle = handle_;
  hold.unlock();
  int rc = pthread_join(handle, nullptr);
  hold.lock();
  joining_ = false;
  if (rc != 0) {
    CoMsgBuilder<0>(__FILE__, __LINE__, CoMsg::postError)(
        "Failed to wait for thread terminaison for thread '%s' [ %i ] : %i", name_.c_str(), id_.load(), rc);
    CO_CHECK(rc == 0);
  }
  state_ = ENDED;
  changed_.notify_all();
  return true;
}

void CoThreadLinux::join() {
  CO_CHECK(getType() != CoThread::MAIN_THREAD);
  std::unique_lock<std::mutex> hold(lock_);
  joinLocked(hold, -1);
}

// Gives ETIMEDOUT when the task did not return within TERMINATE_WAIT_MS; the thread then goes on
// running and a later join() or terminate() can still collect it. For the main thread, or one not
// started or already joined, it does nothing and gives 0.
int CoThreadLinux::terminate() {
  if (threadDebug)
    CoMsgBuilder<0>(__FILE__, __LINE__, CoMsg::postDebug)("Stopping thread '%s' [ %i ]", name_.c_str(),
                                                          id_.load());
  if (getType() == MAIN_THREAD) return 0;
  {
    std::lock_guard<std::mutex> hold(lock_);
    if (state_ != RUNNING && state_ != FINISHED) return 0;
  }
  // Cooperative: the task is asked to return, then the thread is joined. Killing a thread
  // would leave every lock it holds (logger, cache, malloc) held for ever.
  stop();
  std::unique_lock<std::mutex> hold(lock_);
  if (!joinLocked(hold, TERMINATE_WAIT_MS)) {
    CoMsgBuilder<0>(__FILE__, __LINE__, CoMsg::postError)("Failed to terminate thread '%s' [ %i ] : %i",
                                                          name_.c_str(), id_.load(), ETIMEDOUT);
    return ETIMEDOUT;
  }
  if (threadDebug)
    CoMsgBuilder<0>(__FILE__, __LINE__, CoMsg::postDebug)("Thread '%s' [ %i ], has been terminated",
                                                          name_.c_str(), id_.load());
  return 0;
}

bool CoThreadLinux::isSameThread(const CoThread& other) const { return getId() == other.getId(); }

bool CoThreadLinux::isRunning() const { return state_ == RUNNING; }

int CoThreadLinux::getId() const { return id_; }

int CoThreadLinux::getState() const { return state_; }

int CoThreadLinux::setCpu(int cpu) {
  std::lock_guard<std::mutex> hold(lock_);
  return setCpuNoLock(cpu);
}

int CoThreadLinux::setCpuNoLock(int cpu) {
  // Without a running thread there is nothing to move, so the number is only kept, and start()
  // applies it.
  if (state_ != RUNNING) {
    cpu_ = cpu;
    return 0;
  }
  cpu_set_t set;
  CPU_ZERO(&set);
  if (cpu == -1) {
    if (sched_getaffinity(getpid(), sizeof(set), &set) != 0) {
      int err = errno;
      CoMsgBuilder<0>(__FILE__, __LINE__, CoMsg::postError)("Unable to set thread cpu affinity to %i: %i", cpu, err);
      return err;
    }
  } else {
    // Wraps the number into 0 to 31: 35 selects processor 3 and -3 selects 29. cpu_ keeps the
    // number as it was given.
    CPU_SET(static_cast<unsigned>(((cpu % 32) + 32) % 32), &set);
  }
  if (sched_setaffinity(id_, sizeof(set), &set) != 0) {
    int err = errno;
    CoMsgBuilder<0>(__FILE__, __LINE__, CoMsg::postError)("Unable to set thread cpu affinity to %i: %i", cpu, err);
    return err;
  }
  cpu_ = cpu;
  return 0;
}

int CoThreadLinux::setScheduling(PriorityType priority, PolicyType policy) {
  std::lock_guard<std::mutex> hold(lock_);
  return setSchedulingNoLock(priority, policy);
}

int CoThreadLinux::setSchedulingNoLock(PriorityType priority, PolicyType policy) {
  priority = clampLevel(priority);
  if (state_ != RUNNING) {
    priority_ = priority;
    policy_ = policy;
    return 0;
  }
  if (threadDebug)
    CoMsgBuilder<0>(__FILE__, __LINE__, CoMsg::postDebug)("Thread '%s' [ %i ] : setting priority/policy to %i/%i",
                                                          name_.c_str(), id_.load(), priority, policy);
  // Only the main thread may change the policy. For other threads, and when the system refuses, a
  // message is logged, the old policy stays and the level is still applied below.
  if (policy != getPolicy()) {
    if (getType() != MAIN_THREAD) {
      CoMsgBuilder<0>(__FILE__, __LINE__, CoMsg::postWarning)(
          "Cannot set scheduling of thread. Must be the main thread to be able to change policy");
    } else {
      sched_param param{};
      param.sched_priority = policy == RR ? sched_get_priority_min(SCHED_RR) : 0;
      if (sched_setscheduler(id_, policy == RR ? SCHED_RR : SCHED_OTHER, &param) != 0) {
        int err = errno;
        CoMsgBuilder<0>(__FILE__, __LINE__, CoMsg::postError)("Unable to set priority class for main thread: %i", err);
      } else {
        policy_ = policy;
      }
    }
  }
  // On Linux PRIO_PROCESS with a kernel thread id changes the nice value of that one thread. The
  // TS table serves both policies here, so level 7 sets -10 with the built-in values.
  if (setpriority(PRIO_PROCESS, static_cast<id_t>(id_.load()), CoThreadMgrLinux::niceOfLevel(TS, priority)) != 0) {
    int err = errno;
    CoMsgBuilder<0>(__FILE__, __LINE__, CoMsg::postError)("Unable to set priority of thread '%s' [ %i ] : %i",
                                                          name_.c_str(), id_.load(), err);
    return err;
  }
  if (threadDebug)
    CoMsgBuilder<0>(__FILE__, __LINE__, CoMsg::postDebug)("Thread '%s' [ %i ] : set thread priority/policy to %i/%i",
                                                          name_.c_str(), id_.load(), priority, policy);
  priority_ = priority;
  policy_ = getPolicy();
  return 0;
}

CoThread::PolicyType CoThreadLinux::getPolicy() const {
  // This also ends the recursion below, where the main thread is asked for its policy. lock_ is
  // not taken, since setSchedulingNoLock() calls this while holding it.
  if (getType() == MAIN_THREAD) return policy_;
  // The policy belongs to the process, kept by the main thread; without one (after the
  // manager was uninitialised) the thread's own record answers.
  CoThread* mainThread = CoThreadMgr::getInstance().getMainThread();
  if (mainThread == nullptr || mainThread == this) return policy_;
  return mainThread->getPolicy();
}

// --- The manager --------------------------------------------------------------------------

CoThreadMgrLinux::CoThreadMgrLinux() {
  // Whichever thread builds the manager becomes the main thread, replacing the id noted when the
  // globals were initialised.
  const int self = static_cast<int>(gettid());
  mainThreadIdValue.store(self);
  CoThread::PriorityType level = DEFAULT_LEVEL;
  CoThread::PolicyType policy = CoThread::TS;
  readScheduling(self, level, policy);
  registerThread(new CoThreadLinux(nullptr, "main", CoThread::MAIN_THREAD, policy, level, -1));
}

CoThreadMgrLinux::~CoThreadMgrLinux() = default;

int CoThreadMgrLinux::getCurrentThreadId() { return static_cast<int>(gettid()); }

CoThread* CoThreadMgrLinux::getCurrentThread() { return findThread(getCurrentThreadId()); }

CoThread* CoThreadMgrLinux::getMainThread() { return findThread(mainThreadIdValue.load()); }

int CoThreadMgrLinux::mainThreadId() { return mainThreadIdValue.load(); }

CoThread* CoThreadMgrLinux::createThread(std::unique_ptr<CoTask> task, const char* name,
                                         CoThread::ThreadType type, bool registerIt) {
  const int self = getCurrentThreadId();
  CoThread::PriorityType level = DEFAULT_LEVEL;
  CoThread::PolicyType policy = CoThread::TS;
  int cpu = -1;
  CoThread* caller = getCurrentThread();
  // A running caller's scheduling is read from the system, so a change made outside the library is
  // passed on too. The processor comes from the caller's record and stays -1 for a caller the
  // manager does not know.
  if (caller != nullptr) {
    if (caller->isRunning()) {
      readScheduling(self, level, policy);
    } else {
      level = caller->getPriority();
      policy = caller->getPolicy();
    }
    cpu = caller->getCpu();
  } else {
    readScheduling(self, level, policy);
    CoMsgBuilder<0>(__FILE__, __LINE__, CoMsg::postDebug)("Creating a CoThread from an unmanaged thread ID: %i\n", self);
  }
  if (registerIt && type != CoThread::UNMANAGED_THREAD) {
    CoThread* t = new CoThreadLinux(std::move(task), name, CoThread::NEW_THREAD, policy, level, cpu);
    registerThread(t);
    return t;
  }
  return new CoThreadLinux(std::move(task), name, type, policy, level, cpu);
}

void CoThreadMgrLinux::setPriorityTables(const int first[CoThread::NUM_PRIO_LEVELS],
                                         const int second[CoThread::NUM_PRIO_LEVELS]) {
  // The first array fills the real-time row and the second the time-sharing row. Threads already
  // running keep their nice value until their scheduling is set again.
  for (int i = 0; i < CoThread::NUM_PRIO_LEVELS; ++i) {
    priorityTables[CoThread::RR][i].store(first[i]);
    priorityTables[CoThread::TS][i].store(second[i]);
  }
}

int CoThreadMgrLinux::niceOfLevel(CoThread::PolicyType policy, CoThread::PriorityType level) {
  return priorityTables[policy == CoThread::RR ? 1 : 0][clampLevel(level)].load();
}

CoThread::PriorityType CoThreadMgrLinux::levelOfNice(CoThread::PolicyType policy, int nice) {
  const int table = policy == CoThread::RR ? 1 : 0;
  CoThread::PriorityType best = 0;
  int bestDistance = -1;
  // Takes the level whose nice value is nearest, the lowest one on a tie. With the built-in tables
  // a nice value of 7 is nearest to the 5 of levels 2 and 3 and gives 2, and -10 gives 7, also for
  // a thread that was set to level 8.
  for (int i = 0; i < CoThread::NUM_PRIO_LEVELS; ++i) {
    int distance = std::abs(priorityTables[table][i].load() - nice);
    if (bestDistance < 0 || distance < bestDistance) {
      best = i;
      bestDistance = distance;
    }
  }
  return best;
}

bool CoThreadMgrLinux::readScheduling(int tid, CoThread::PriorityType& level, CoThread::PolicyType& policy) {
  // The defaults are written first, so a failed read leaves the caller with level 9 and TS.
  level = DEFAULT_LEVEL;
  policy = CoThread::TS;
  // -1 is both a valid nice value and getpriority's failure result; only errno tells them apart,
  // so it is cleared before the call. A thread at nice -1 passes and, with the built-in tables,
  // gets level 4, whose 0 is nearest.
  errno = 0;
  int nice = getpriority(PRIO_PROCESS, static_cast<id_t>(tid));
  if (nice == -1 && errno != 0) {
    int err = errno;
    CoMsgBuilder<0>(__FILE__, __LINE__, CoMsg::postError)("Unable to get thread priority for thread %i : %i", tid, err);
    return false;
  }
  int sched = sched_getscheduler(tid);
  if (sched < 0) {
    int err = errno;
    CoMsgBuilder<0>(__FILE__, __LINE__, CoMsg::postError)("Unable to get thread priority class for thread %i : %i",
                                                          tid, err);
    return false;
  }
  policy = (sched == SCHED_RR || sched == SCHED_FIFO) ? CoThread::RR : CoThread::TS;
  level = levelOfNice(policy, nice);
  if (threadDebug)
    CoMsgBuilder<0>(__FILE__, __LINE__, CoMsg::postDebug)("Thread %i : got policy/prio to %i/%i\n", tid, policy, level);
  return true;
}

}  // namespace Conduit
