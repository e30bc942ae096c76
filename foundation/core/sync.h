// Threads, locks, events and timers of the core library.
//
// SimpleThread   base of every worker thread: Start() runs Run() then Final() on a new
//                thread, named by SetThreadName (top -H, ps -T and gdb show it). Owners stop their thread by their own flag and wake-up, and
//                Join() it before destroying the object; the destructor joins as a last
//                resort, so a forgotten thread blocks instead of using freed memory.
// SimpleLock     recursive lock owned by one thread; Unlock by any other thread throws
//                the lock's address (SimpleLock*) and changes nothing.
// SimpleLockGuard    scoped Lock/Unlock of a SimpleLock.
// CountingLock   a throttle whose operations do nothing (connections are not throttled).
// InterThreadLock    binary semaphore: one thread takes it, any thread releases it.
// gEvent         manual-reset event.
// Timer          millisecond timer on the monotonic clock of platform/clock (a replaced
//                clock in tests), so changes of the time of day never disturb it.
// MachineState   Timer + SimpleLock + a state number and a try counter.
//
// Timed waits (gEvent::timedWait) also measure on that clock: with a replaced clock they
// end when the test moves the clock past their deadline.
//
// None of these classes can be copied.
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <thread>

// A small number identifying the calling thread for the life of the process (never 0).
uint32_t gCurrentThreadId();

class SimpleThread {
 public:
  SimpleThread();
  virtual ~SimpleThread();
  SimpleThread(const SimpleThread&) = delete;
  SimpleThread& operator=(const SimpleThread&) = delete;

  // The thread body.
  virtual void Run() = 0;
  // Runs on the thread right after Run; empty by default.
  virtual void Final() {}
  // Creates the thread (once). Nonzero when it was created.
  virtual int Start();
  // The name the thread takes when it starts (at most 15 characters are kept); set it
  // before Start. Without one the thread keeps the name of the thread that started it.
  void SetThreadName(const char* name);
  // True from the moment the new thread runs until Final has returned.
  virtual bool ThreadActive();

  // Waits for the thread to end (nothing when none was started or it was joined; a call
  // from the thread itself does not wait).
  void Join();
  // The new thread's id (gCurrentThreadId of that thread); 0 until it runs.
  uint32_t ThreadId() const { return thread_id_.load(); }

 private:
  static void Execute(SimpleThread* self);

  std::thread thread_;
  std::mutex join_mutex_;
  std::atomic<uint32_t> thread_id_{0};
  std::atomic<bool> active_{false};
  char name_[16] = {};
};

class SimpleLock {
 public:
  SimpleLock();
  virtual ~SimpleLock();
  SimpleLock(const SimpleLock&) = delete;
  SimpleLock& operator=(const SimpleLock&) = delete;

  void Lock();
  // Lock for a thread that should not go ahead of those already waiting: while any thread
  // waits in Lock or TryLockFor, the caller waits until they have had the lock. For long
  // readers (client listings) that would otherwise take the lock again and again, one after
  // the other, while the main loop waits.
  void LockBehindWaiters();
  // Takes the lock when it is free or already the caller's; never waits.
  bool TryLock();
  // Takes the lock as soon as it is free, waiting at most ms (real time: a lock wait is
  // not a protocol time-out); false when it stayed taken.
  bool TryLockFor(uint32_t ms);
  // Releases one level. Throws this lock's address (SimpleLock*) when the caller does not
  // own it.
  void Unlock();
  // Whether the calling thread owns the lock (for checks and tests).
  bool IsOwnedByCaller() const;
  // Threads waiting for the lock, in any of the ways (for tests).
  int WaitingThreads() const;

 private:
  mutable std::mutex mutex_;
  std::condition_variable wake_;        // Lock and TryLockFor wait here
  std::condition_variable wakeBehind_;  // LockBehindWaiters waits here
  uint32_t owner_ = 0;      // guarded by mutex_
  int recursion_ = 0;       // levels beyond the first; guarded by mutex_
  int waiters_ = 0;         // threads waiting in Lock or TryLockFor; guarded by mutex_
  int behind_ = 0;          // threads waiting in LockBehindWaiters; guarded by mutex_
};

class SimpleLockGuard {
 public:
  struct BehindWaiters {};
  // Locks unless alreadyLocked; the destructor always unlocks one level.
  explicit SimpleLockGuard(SimpleLock& lock, bool alreadyLocked = false);
  // Locks with LockBehindWaiters.
  SimpleLockGuard(SimpleLock& lock, BehindWaiters);
  ~SimpleLockGuard();
  SimpleLockGuard(const SimpleLockGuard&) = delete;
  SimpleLockGuard& operator=(const SimpleLockGuard&) = delete;

 private:
  SimpleLock& lock_;
};

class CountingLock {
 public:
  explicit CountingLock(int = 0) {}
  virtual ~CountingLock() = default;
  CountingLock(const CountingLock&) = delete;
  CountingLock& operator=(const CountingLock&) = delete;
  void Lock() {}
  void Unlock() {}
  int Count() const { return 0; }
};

class InterThreadLock {
 public:
  InterThreadLock();
  ~InterThreadLock();
  InterThreadLock(const InterThreadLock&) = delete;
  InterThreadLock& operator=(const InterThreadLock&) = delete;

  void Lock();     // waits without limit
  void Unlock();   // any thread; the count never exceeds 1
  bool TryLock();  // never waits

 private:
  std::mutex mutex_;
  std::condition_variable wake_;
  bool available_ = true;
};

class InterThreadLockGuard {
 public:
  explicit InterThreadLockGuard(InterThreadLock& lock, bool alreadyLocked = false);
  ~InterThreadLockGuard();
  InterThreadLockGuard(const InterThreadLockGuard&) = delete;
  InterThreadLockGuard& operator=(const InterThreadLockGuard&) = delete;

 private:
  InterThreadLock& lock_;
};

class gEvent {
 public:
  explicit gEvent(bool initiallySet = false);
  virtual ~gEvent();
  gEvent(const gEvent&) = delete;
  gEvent& operator=(const gEvent&) = delete;

  virtual void set();
  virtual void reset();
  virtual void wait() const;
  // Waits at most ms on the monotonic clock (0xFFFFFFFF: without limit); false only when
  // the time ran out.
  virtual bool timedWait(uint32_t ms) const;
  bool isSet() const;

 private:
  mutable std::mutex mutex_;
  mutable std::condition_variable wake_;
  bool set_;
};

class Timer {
 public:
  explicit Timer(uint32_t timeoutMs = 2000);
  void Set(uint32_t timeoutMs);  // new time-out; restarts
  void StartTimer();
  // Milliseconds since the start (0xFFFFFFFF at most).
  uint32_t Elapsed() const;
  // Elapsed() > time-out (equal is not yet a time-out).
  bool IsTimeout() const;
  uint32_t Timeout() const { return timeout_; }

 private:
  uint32_t timeout_;
  uint64_t start_ = 0;  // monotonic ms
};

class MachineState : public Timer, public SimpleLock {
 public:
  MachineState();
  ~MachineState() override;
  uint16_t State() const { return state_; }
  void SetState(uint16_t state) { state_ = state; }
  void SetTryCount(uint16_t count) { tries_ = count; }
  // Returns the try count, then decreases it (0 becomes 65535).
  uint16_t Try();
  void SetTimer(uint32_t ms) { Set(ms); }

 private:
  uint16_t state_ = 0;
  uint16_t tries_ = 1;
};
