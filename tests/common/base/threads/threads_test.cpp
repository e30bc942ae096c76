// Threads and the thread manager: registration and lookup, ownership by the creator,
// cooperative stop, inherited scheduling, and the messages under ZT_THREAD_DEBUG.
#include <gtest/gtest.h>

#include <sched.h>
#include <sys/resource.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <condition_variable>
#include <mutex>
#include <thread>

#include "loggerBase/capture_router.h"
#include "probe_runner.h"
#include "threads/CoThreadLinux.h"
#include "threads/CoThreadMgr.h"

using namespace Conduit;
using cobase_test::CaptureRouter;
using cobase_test::runProbe;

namespace {

// These cases work on the single CoThreadMgr instance of the process, so lookups and counts rely
// on earlier cases having removed their threads. Gate and StoppableTask hold a thread at a known
// point, which lets the checks run without guessing at timing. A thread is made by createThread(),
// runs a function or a CoTask, and is then joined, terminated or simply deleted by the test. The
// probe cases run a separate program and search its output.
CoThreadMgr& mgr() { return CoThreadMgr::getInstance(); }

// A gate a thread's function waits at until the test opens it.
struct Gate {
  // Guards both flags. They only ever go from false to true, so a Gate serves for one passage.
  std::mutex m;
  std::condition_variable cv;
  bool open = false;
  bool entered = false;
  // Reports the arrival before waiting, so the test knows the thread is inside its function. Both
  // directions share one condition variable, which is why the waits test their own flag.
  void pass() {
    std::unique_lock<std::mutex> hold(m);
    entered = true;
    cv.notify_all();
    cv.wait(hold, [this] { return open; });
  }
  void waitEntered() {
    std::unique_lock<std::mutex> hold(m);
    cv.wait(hold, [this] { return entered; });
  }
  // The flag stays set, so a thread that arrives after the release passes straight through.
  void release() {
    std::lock_guard<std::mutex> hold(m);
    open = true;
    cv.notify_all();
  }
};

// Fits the createThread() form that takes a function and a void pointer. The Gate lives on the
// test's stack, so the thread must be joined before the test returns.
void passGate(void* gate) { static_cast<Gate*>(gate)->pass(); }
void nothing(void*) {}

// A task that blocks until it is asked to stop.
class StoppableTask : public CoTask {
 public:
  void run(CoThread*) override {
    std::unique_lock<std::mutex> hold(m_);
    running_ = true;
    cv_.notify_all();
    cv_.wait(hold, [this] { return stopping_; });
  }
  // Called from another thread than run(). The request is remembered, so a stop that comes before
  // run() makes it return at once.
  void stop(CoThread*) override {
    std::lock_guard<std::mutex> hold(m_);
    stopping_ = true;
    cv_.notify_all();
  }
  void waitRunning() {
    std::unique_lock<std::mutex> hold(m_);
    cv_.wait(hold, [this] { return running_; });
  }

 private:
  std::mutex m_;
  std::condition_variable cv_;
  bool running_ = false;
  bool stopping_ = false;
};

// The state is read through the Linux class; the cast is unchecked and needs a thread of that
// type.
int stateOf(CoThread& t) { return static_cast<CoThreadLinux&>(t).getState(); }

TEST(cobase_threads_Manager, MainThreadAndThreadIds) {
  CoThread* main = mgr().getMainThread();
  ASSERT_NE(nullptr, main);
  EXPECT_STREQ("main", main->getName());
  EXPECT_EQ(CoThread::MAIN_THREAD, main->getType());
  EXPECT_TRUE(main->isRunning());
  EXPECT_EQ(main, mgr().getCurrentThread());
  EXPECT_EQ(static_cast<int>(gettid()), mgr().getCurrentThreadId());
  // Log lines now carry the posting thread's system id.
  EXPECT_EQ(static_cast<int>(gettid()), CoMsg::callCurrentPIDCallback());
  // Stays 0 if the callback gives no id. The std::thread was not created by the manager and still
  // has to get an id of its own.
  int other = 0;
  std::thread([&] { other = CoMsg::callCurrentPIDCallback(); }).join();
  EXPECT_NE(0, other);
  EXPECT_NE(static_cast<int>(gettid()), other);
}

TEST(cobase_threads_Manager, RegisteredThreadJoinedAndDeletedByItsOwnerLeavesTheList) {
  Gate gate;
  CoThread& worker = mgr().createThread("Worker", passGate, &gate);
  gate.waitEntered();
  EXPECT_EQ(&worker, mgr().findThread("Worker"));
  EXPECT_EQ(&worker, mgr().findThread(worker.getId()));
  EXPECT_TRUE(worker.isRunning());
  // Copied while the thread runs, so the lookup after the join uses the id it ran under.
  const int id = worker.getId();
  gate.release();
  worker.join();
  EXPECT_EQ(CoThreadLinux::ENDED, stateOf(worker));
  EXPECT_EQ(nullptr, mgr().findThread(id));  // an ended thread's id may belong to another
  delete &worker;
  EXPECT_EQ(nullptr, mgr().findThread("Worker"));

  // The manager goes on working: lookups, creation, a walk over every thread.
  CoThread& next = mgr().createThread("Next", nothing, nullptr);
  next.join();
  // An ended thread can still be found by name until it is deleted, unlike the lookup by id above.
  EXPECT_EQ(&next, mgr().findThread("Next"));
  struct Count : CoThreadVisitor {
    int seen = 0;
    int visit(CoThread*) override {
      ++seen;
      return 0;
    }
  } count;
  EXPECT_EQ(0, mgr().forEachThread(count));
  EXPECT_EQ(2, count.seen);  // main and Next
  delete &next;
}

TEST(cobase_threads_Manager, UnregisteredThreadsAndLookupByName) {
  // The last argument keeps the thread out of the manager's list; the returned reference is then
  // the only way to reach it.
  CoThread& hidden = mgr().createThread("Hidden", nothing, nullptr, false);
  EXPECT_EQ(nullptr, mgr().findThread("Hidden"));
  hidden.join();
  delete &hidden;

  // Names need not be unique. The lookup returns the thread created first, and the second one once
  // the first is deleted.
  CoThread* first = mgr().createThread(std::make_unique<StoppableTask>(), "Twin", CoThread::NEW_THREAD, true);
  CoThread* second = mgr().createThread(std::make_unique<StoppableTask>(), "Twin", CoThread::NEW_THREAD, true);
  EXPECT_EQ(first, mgr().findThread("Twin"));
  EXPECT_EQ(nullptr, mgr().findThread("twin"));
  struct StopAtSecond : CoThreadVisitor {
    int seen = 0;
    int visit(CoThread*) override { return ++seen == 2 ? 1 : 0; }
  } visitor;
  // A visitor's non-zero result ends the walk and becomes its return value. The list holds main
  // and the two twins, so stopping at 2 leaves one unvisited.
  EXPECT_EQ(1, mgr().forEachThread(visitor));
  EXPECT_EQ(2, visitor.seen);
  delete first;  // never started: nothing to join
  EXPECT_EQ(second, mgr().findThread("Twin"));
  delete second;
}

TEST(cobase_threads_Thread, JoinAndTerminateOfAThreadNeverStarted) {
  CoThread* t = mgr().createThread(std::make_unique<StoppableTask>(), "Idle", CoThread::NEW_THREAD, true);
  // Without a running thread there is nothing to wait for: the join returns at once and the state
  // stays CREATED.
  t->join();
  EXPECT_EQ(CoThreadLinux::CREATED, stateOf(*t));
  EXPECT_EQ(0, t->terminate());
  EXPECT_EQ(CoThreadLinux::CREATED, stateOf(*t));
  delete t;
}

TEST(cobase_threads_Thread, TerminateStopsCooperativelyAndJoins) {
  auto task = std::make_unique<StoppableTask>();
  // The thread takes over the task, so this pointer is good only until the thread is deleted.
  StoppableTask* raw = task.get();
  CoThread* t = mgr().createThread(std::move(task), "Blocker", CoThread::NEW_THREAD, true);
  t->start();
  // Without this wait, terminate() could come before the task blocks, and the test would not show
  // that a blocked task is released.
  raw->waitRunning();
  EXPECT_EQ(0, t->terminate());
  EXPECT_EQ(CoThreadLinux::ENDED, stateOf(*t));
  EXPECT_EQ(0, t->terminate());  // after the join: nothing
  delete t;
}

TEST(cobase_threads_Thread, DeletingARunningThreadStopsAndJoinsIt) {
  auto task = std::make_unique<StoppableTask>();
  StoppableTask* raw = task.get();
  CoThread* t = mgr().createThread(std::move(task), "Deleted", CoThread::NEW_THREAD, true);
  t->start();
  raw->waitRunning();
  delete t;
  EXPECT_EQ(nullptr, mgr().findThread("Deleted"));
}

TEST(cobase_threads_Thread, JoinFromTwoThreadsAndFromItself) {
  Gate gate;
  CoThread& t = mgr().createThread("Joined", passGate, &gate);
  gate.waitEntered();
  std::thread other([&] { t.join(); });
  // Has to come before the join below, or the main thread would wait for a worker that is still
  // held at the gate.
  gate.release();
  t.join();
  other.join();
  EXPECT_EQ(CoThreadLinux::ENDED, stateOf(t));
  // Deleted only after both joiners have returned, as either could still be using the object.
  delete &t;

  struct SelfJoin : CoTask {
    // A thread waiting for its own end would never finish, so this join has to return without
    // waiting.
    void run(CoThread* self) override { self->join(); }
  };
  CoThread* s = mgr().createThread(std::make_unique<SelfJoin>(), "SelfJoin", CoThread::NEW_THREAD, true);
  s->start();
  s->join();
  EXPECT_EQ(CoThreadLinux::ENDED, stateOf(*s));
  delete s;
}

TEST(cobase_threads_Scheduling, LevelsOfNiceValues) {
  struct Row {
    int nice;
    int level;
  } rows[] = {{19, 0}, {15, 0}, {14, 1}, {10, 1}, {5, 2}, {3, 2}, {2, 4}, {0, 4}, {-5, 5}, {-10, 7}, {-20, 9}, {-16, 9}};
  for (const Row& row : rows) EXPECT_EQ(row.level, CoThreadMgrLinux::levelOfNice(CoThread::TS, row.nice)) << row.nice;
  // The way back is not exact: nice 2 also belongs to level 4, which returns as 0.
  EXPECT_EQ(0, CoThreadMgrLinux::niceOfLevel(CoThread::TS, 4));
  EXPECT_EQ(-20, CoThreadMgrLinux::niceOfLevel(CoThread::TS, 12));  // clamped to the table
}

TEST(cobase_threads_Scheduling, NewThreadsInheritTheCreatorsLevel) {
  // Starts at -1, meaning the function never ran; the function stores -2 if it finds no current
  // thread. It writes through an int pointer, so PriorityType has to be int.
  CoThread::PriorityType level = -1;
  auto readLevel = [](void* out) {
    CoThread* self = CoThreadMgr::findCurrentThread();
    *static_cast<int*>(out) = self != nullptr ? self->getPriority() : -2;
  };
  CoThread& normal = mgr().createThread("Normal", readLevel, &level);
  normal.join();
  delete &normal;
  // Compared with the nice value the test really runs at, as it may have been started with a
  // raised one.
  EXPECT_EQ(CoThreadMgrLinux::levelOfNice(CoThread::TS, getpriority(PRIO_PROCESS, 0)), level);

  // Created from a thread running at nice 10 (level 1), the new thread gets level 1 too.
  std::thread lower([&] {
    // On Linux the nice value belongs to a single thread. A throwaway thread is lowered because an
    // unprivileged one could not raise itself again afterwards.
    setpriority(PRIO_PROCESS, static_cast<id_t>(gettid()), 10);
    CoThread& child = mgr().createThread("Lowered", readLevel, &level);
    child.join();
    delete &child;
  });
  lower.join();
  EXPECT_EQ(1, level);
}

TEST(cobase_threads_Scheduling, PolicyChangeOnlyFromTheMainThreadAndCpuModulo32) {
  CaptureRouter capture;
  auto task = std::make_unique<StoppableTask>();
  StoppableTask* raw = task.get();
  CoThread* t = mgr().createThread(std::move(task), "Sched", CoThread::NEW_THREAD, true);
  t->start();
  raw->waitRunning();
  const CoThread::PolicyType before = mgr().getMainThread()->getPolicy();
  // The call succeeds although the policy is refused: level 2 is applied as nice 5, the old policy
  // stays, and a warning is logged.
  EXPECT_EQ(0, t->setScheduling(2, CoThread::RR));
  EXPECT_EQ(2, t->getPriority());
  EXPECT_EQ(before, t->getPolicy());
  EXPECT_EQ(5, getpriority(PRIO_PROCESS, static_cast<id_t>(t->getId())));
  bool warned = false;
  for (const std::string& text : capture.texts())
    warned |= text == "Cannot set scheduling of thread. Must be the main thread to be able to change policy";
  EXPECT_TRUE(warned);

  cpu_set_t allowed;
  ASSERT_EQ(0, sched_getaffinity(0, sizeof(allowed), &allowed));
  if (CPU_ISSET(1, &allowed)) {
    // The CPU number is taken modulo 32, so 33 pins the thread to CPU 1, while getCpu() still
    // returns 33.
    EXPECT_EQ(0, t->setCpu(33));
    EXPECT_EQ(33, t->getCpu());
    cpu_set_t now;
    ASSERT_EQ(0, sched_getaffinity(t->getId(), sizeof(now), &now));
    EXPECT_EQ(1, CPU_COUNT(&now));
    EXPECT_TRUE(CPU_ISSET(1, &now));
  }
  EXPECT_EQ(0, t->setCpu(-1));
  t->terminate();
  delete t;
}

TEST(cobase_threads_Probe, DebugLinesAndRegistrationLines) {
  auto quiet = runProbe({"threads"});
  ASSERT_EQ(0, quiet.exitCode) << quiet.out << quiet.err;
  EXPECT_NE(std::string::npos, quiet.out.find("Registered thread 'Worker' [ "));
  EXPECT_EQ(std::string::npos, quiet.out.find("Job Exec"));
  // The registration line is printed without the variable; the creation line needs it.
  EXPECT_EQ(std::string::npos, quiet.out.find("Creating thread"));

  auto debug = runProbe({"threads"}, {"ZT_THREAD_DEBUG=1"});
  ASSERT_EQ(0, debug.exitCode) << debug.out << debug.err;
  for (const char* line : {"Creating thread 'Worker' with inherited policy TS, prio ", "Registered thread 'Worker' [ ",
                           "Finished running thread 'Worker'", "Registered thread 'Job Exec 3' [ ",
                           "Thread 'Worker' [ "})
    EXPECT_NE(std::string::npos, debug.out.find(line)) << line << "\n" << debug.out;
}

// The probe's main thread reads its level from the nice value it runs at: this test's own,
// which a CI may already have raised, plus five (at most 19).
TEST(cobase_threads_Probe, RunsUnderNice) {
  // A result of -1 is a valid nice value, so only errno, cleared beforehand, can show a failure.
  errno = 0;
  const int own = getpriority(PRIO_PROCESS, 0);
  ASSERT_EQ(0, errno);
  // Starting from 0 this gives nice 5 and level 2; starting from 17 the sum is capped at 19, which
  // is level 0.
  const int level = CoThreadMgrLinux::levelOfNice(CoThread::TS, std::min(own + 5, 19));
  auto result = cobase_test::runProgram({"/usr/bin/nice", "-n", "5", COBASE_PROBE_PATH, "threads"}, {});
  ASSERT_EQ(0, result.exitCode) << result.out << result.err;
  EXPECT_NE(std::string::npos, result.out.find("runs=2 main=main level=" + std::to_string(level) + "\n"))
      << result.out;
}

// Last: it empties the manager, main thread included.
TEST(cobase_threads_Uninitialise, StopsDeletesAndLeavesTheManagerUsable) {
  CaptureRouter capture;
  auto task = std::make_unique<StoppableTask>();
  StoppableTask* raw = task.get();
  CoThread* t = mgr().createThread(std::move(task), "Forgotten", CoThread::NEW_THREAD, true);
  t->start();
  raw->waitRunning();
  // Stops and deletes the thread still running, so neither t nor raw may be used from here on.
  mgr().uninitialise();
  struct Count : CoThreadVisitor {
    int seen = 0;
    int visit(CoThread*) override { return ++seen, 0; }
  } count;
  mgr().forEachThread(count);
  // Not even the main thread is left in the list.
  EXPECT_EQ(0, count.seen);
  bool warned = false;
  for (const std::string& text : capture.texts())
    warned |= text.find("named=Forgotten was not stopped by its owner.") != std::string::npos;
  EXPECT_TRUE(warned);
  // Creating threads still works without a main thread.
  CoThread& after = mgr().createThread("After", nothing, nullptr);
  after.join();
  EXPECT_EQ(CoThread::TS, after.getPolicy());
  delete &after;
}

}  // namespace
