#include "foundation/core/sync.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <future>
#include <string>
#include <thread>
#include <vector>

#include "platform/clock/clock.h"
#include "platform/thread/threadname.h"

namespace {

// Runs fn on a new thread and waits for it.
template <class Fn>
void OnOtherThread(Fn fn) {
  std::thread t(fn);
  t.join();
}

TEST(SimpleLock, RecursiveOwnerHandsOffAfterLastUnlock) {
  SimpleLock lock;
  lock.Lock();
  lock.Lock();
  lock.Lock();
  gEvent acquired;
  std::thread waiter([&] {
    lock.Lock();
    acquired.set();
    lock.Unlock();
  });
  bool otherGotIt = true;
  lock.Unlock();
  lock.Unlock();
  OnOtherThread([&] { otherGotIt = lock.TryLock(); });  // still held after two of three
  EXPECT_FALSE(otherGotIt);
  EXPECT_FALSE(acquired.isSet());
  lock.Unlock();
  acquired.wait();
  waiter.join();
  EXPECT_TRUE(lock.TryLock());
  lock.Unlock();
}

TEST(SimpleLock, TryLockForWaitsForTheReleaseOrGivesUp) {
  SimpleLock lock;
  lock.Lock();
  bool gotIt = true;
  OnOtherThread([&] { gotIt = lock.TryLockFor(20); });  // held throughout: gives up
  EXPECT_FALSE(gotIt);

  // Released while the other thread waits (far less than its limit): it takes the lock.
  gEvent waiting;
  std::promise<bool> result;
  std::thread waiter([&] {
    waiting.set();
    const bool taken = lock.TryLockFor(60000);
    result.set_value(taken && lock.IsOwnedByCaller());
    if (taken) lock.Unlock();
  });
  waiting.wait();
  lock.Unlock();
  EXPECT_TRUE(result.get_future().get());
  waiter.join();
  EXPECT_TRUE(lock.TryLockFor(0));  // free: at once
  EXPECT_TRUE(lock.TryLockFor(0));  // the owner again
  lock.Unlock();
  lock.Unlock();
}

TEST(SimpleLock, TryLockAndForeignUnlock) {
  SimpleLock lock;
  lock.Lock();
  EXPECT_TRUE(lock.TryLock());  // the owner again: needs its own Unlock
  lock.Unlock();
  SimpleLock* thrown = nullptr;
  bool tried = true;
  OnOtherThread([&] {
    tried = lock.TryLock();
    try {
      lock.Unlock();
    } catch (SimpleLock* l) {
      thrown = l;
    }
  });
  EXPECT_FALSE(tried);
  EXPECT_EQ(thrown, &lock);
  EXPECT_TRUE(lock.IsOwnedByCaller());  // the foreign Unlock changed nothing
  lock.Unlock();

  thrown = nullptr;
  try {
    lock.Unlock();  // a free lock
  } catch (SimpleLock* l) {
    thrown = l;
  }
  EXPECT_EQ(thrown, &lock);
}

TEST(SimpleLock, GuardReleasesTheCallersLevel) {
  SimpleLock lock;
  {
    SimpleLockGuard guard(lock);
    EXPECT_TRUE(lock.IsOwnedByCaller());
  }
  EXPECT_FALSE(lock.IsOwnedByCaller());
  lock.Lock();
  { SimpleLockGuard guard(lock, true); }  // takes over the level already held
  EXPECT_FALSE(lock.IsOwnedByCaller());
}

TEST(SimpleLock, ManyThreadsCount) {
  SimpleLock lock;
  int counter = 0;  // guarded by lock
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([&] {
      for (int i = 0; i < 2000; ++i) {
        SimpleLockGuard outer(lock);
        SimpleLockGuard inner(lock);
        ++counter;
      }
    });
  }
  for (auto& t : threads) t.join();
  EXPECT_EQ(counter, 8000);
}

// Waits until the lock has the given number of waiting threads.
void AwaitWaiting(const SimpleLock& lock, int count) {
  const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(20);
  while (lock.WaitingThreads() < count && std::chrono::steady_clock::now() < until) std::this_thread::yield();
  ASSERT_EQ(lock.WaitingThreads(), count);
}

TEST(SimpleLock, BehindWaitersLetsThoseWaitingGoFirst) {
  SimpleLock lock;
  std::vector<std::string> order;  // guarded by lock
  lock.Lock();
  std::thread waiter([&] {
    SimpleLockGuard g(lock);
    order.push_back("waiter");
  });
  AwaitWaiting(lock, 1);
  std::thread behind([&] {
    SimpleLockGuard g(lock, SimpleLockGuard::BehindWaiters{});
    order.push_back("behind");
  });
  AwaitWaiting(lock, 2);
  // The lock, once released, goes to the thread that waited before the behind-waiter came,
  // even when that thread is slow to wake.
  lock.Unlock();
  waiter.join();
  behind.join();
  EXPECT_EQ(order, (std::vector<std::string>{"waiter", "behind"}));

  // With nobody waiting it takes a free lock at once, and a held one when released.
  { SimpleLockGuard g(lock, SimpleLockGuard::BehindWaiters{}); EXPECT_TRUE(lock.IsOwnedByCaller()); }
  lock.Lock();
  std::thread later([&] { SimpleLockGuard g(lock, SimpleLockGuard::BehindWaiters{}); order.push_back("later"); });
  AwaitWaiting(lock, 1);
  lock.Unlock();
  later.join();
  EXPECT_EQ(order.back(), "later");
}

TEST(SimpleLock, BehindWaiterGoesWhenTheWaiterAheadGivesUp) {
  SimpleLock lock;
  lock.Lock();
  std::atomic<bool> gaveUp{false};
  std::thread impatient([&] { gaveUp = !lock.TryLockFor(200); });
  AwaitWaiting(lock, 1);
  gEvent behindGotIt;
  std::thread behind([&] {
    SimpleLockGuard g(lock, SimpleLockGuard::BehindWaiters{});
    behindGotIt.set();
  });
  impatient.join();
  EXPECT_TRUE(gaveUp);
  EXPECT_FALSE(behindGotIt.isSet());  // the lock is still held
  lock.Unlock();
  behindGotIt.wait();
  behind.join();
}

TEST(SimpleLock, ManyThreadsCountBehindWaitersAmongThem) {
  SimpleLock lock;
  int counter = 0;  // guarded by lock
  std::vector<std::thread> threads;
  for (int t = 0; t < 6; ++t) {
    threads.emplace_back([&, t] {
      for (int i = 0; i < 2000; ++i) {
        if (t % 2 == 0) {
          SimpleLockGuard g(lock, SimpleLockGuard::BehindWaiters{});
          ++counter;
        } else if (t == 5) {
          if (!lock.TryLockFor(1)) continue;
          ++counter;
          lock.Unlock();
        } else {
          SimpleLockGuard g(lock);
          ++counter;
        }
      }
    });
  }
  for (auto& t : threads) t.join();
  EXPECT_GE(counter, 10000);
  EXPECT_LE(counter, 12000);
  EXPECT_EQ(lock.WaitingThreads(), 0);
}

TEST(InterThreadLock, ReleasedByAnotherThread) {
  InterThreadLock lock;
  std::thread holder([&] { lock.Lock(); });
  holder.join();
  EXPECT_FALSE(lock.TryLock());
  std::thread releaser([&] { lock.Unlock(); });
  releaser.join();
  EXPECT_TRUE(lock.TryLock());
  EXPECT_FALSE(lock.TryLock());  // not recursive
  lock.Unlock();
  lock.Unlock();  // the count never goes above one
  EXPECT_TRUE(lock.TryLock());
  EXPECT_FALSE(lock.TryLock());
  lock.Unlock();

  gEvent inside;
  lock.Lock();
  std::thread waiter([&] {
    InterThreadLockGuard guard(lock);
    inside.set();
  });
  EXPECT_FALSE(inside.timedWait(20));  // the guard waits while the lock is taken
  lock.Unlock();
  waiter.join();
  EXPECT_TRUE(inside.isSet());
}

TEST(GEvent, ManualReset) {
  gEvent e;
  EXPECT_FALSE(e.timedWait(0));
  e.set();
  EXPECT_TRUE(e.timedWait(0));
  EXPECT_TRUE(e.timedWait(0));  // stays signalled
  e.wait();
  e.reset();
  EXPECT_FALSE(e.timedWait(0));
  EXPECT_TRUE(gEvent(true).timedWait(0));

  gEvent go;
  std::atomic<int> woke{0};
  std::vector<std::thread> waiters;
  for (int i = 0; i < 3; ++i) {
    waiters.emplace_back([&] {
      go.wait();
      ++woke;
    });
  }
  go.set();  // releases every waiter
  for (auto& t : waiters) t.join();
  EXPECT_EQ(woke.load(), 3);
}

TEST(GEvent, TimedWaitEndsWhenTheReplacedClockPassesTheDeadline) {
  fc::clock::ManualClock clock;
  fc::clock::ScopedClockSource scope(clock);
  gEvent never;
  std::promise<bool> result;
  std::future<bool> outcome = result.get_future();
  std::thread waiter([&] { result.set_value(never.timedWait(15000)); });
  // The waiter reads its deadline at some moment; moving the clock past any deadline it
  // may have taken ends the wait without a real 15 s.
  while (outcome.wait_for(std::chrono::milliseconds(1)) != std::future_status::ready) clock.AdvanceMs(15001);
  waiter.join();
  EXPECT_FALSE(outcome.get());

  gEvent later;
  std::thread setter([&] { later.set(); });
  EXPECT_TRUE(later.timedWait(600000));  // the clock does not move: only the event ends it
  setter.join();
}

TEST(Timer, MonotonicAndInjectable) {
  fc::clock::ManualClock clock(86'399'500);  // the monotonic reading of "23:59:59.500"
  fc::clock::ScopedClockSource scope(clock);
  Timer timer(2000);
  clock.SetMonotonicMs(86'400'250);  // "00:00:00.250": no day is added or lost
  EXPECT_EQ(timer.Elapsed(), 750u);
  clock.SetWallMs(clock.WallMs() - 3'600'000);  // the time of day jumps back an hour
  EXPECT_EQ(timer.Elapsed(), 750u);
  EXPECT_FALSE(timer.IsTimeout());

  timer.Set(2000);
  clock.AdvanceMs(2000);
  EXPECT_FALSE(timer.IsTimeout());  // equal is not yet a time-out
  clock.AdvanceMs(1);
  EXPECT_TRUE(timer.IsTimeout());
  timer.StartTimer();
  EXPECT_EQ(timer.Elapsed(), 0u);
  EXPECT_EQ(timer.Timeout(), 2000u);
  clock.AdvanceMs(0x1'0000'0000ull);
  EXPECT_EQ(timer.Elapsed(), 0xFFFFFFFFu);  // saturates
  EXPECT_EQ(Timer().Timeout(), 2000u);
}

TEST(MachineState, StateAndTries) {
  fc::clock::ManualClock clock;
  fc::clock::ScopedClockSource scope(clock);
  MachineState m;
  EXPECT_EQ(m.State(), 0);
  EXPECT_EQ(m.Try(), 1);
  EXPECT_EQ(m.Try(), 0);
  EXPECT_EQ(m.Try(), 65535);
  m.SetState(7);
  m.SetTryCount(3);
  EXPECT_EQ(m.State(), 7);
  EXPECT_EQ(m.Try(), 3);
  EXPECT_EQ(m.Timeout(), 2000u);
  m.SetTimer(500);
  clock.AdvanceMs(501);
  EXPECT_TRUE(m.IsTimeout());
  SimpleLockGuard guard(m);  // its lock part
  EXPECT_TRUE(m.IsOwnedByCaller());

  CountingLock counting(5);
  for (int i = 0; i < 10; ++i) counting.Lock();
  EXPECT_EQ(counting.Count(), 0);
}

class RecordingThread : public SimpleThread {
 public:
  void Run() override {
    order_.push_back(1);
    sawActive_ = ThreadActive();
    proceed_.wait();
  }
  void Final() override { order_.push_back(2); }
  gEvent proceed_;
  std::vector<int> order_;  // written by the thread; read after Join
  bool sawActive_ = false;
};

TEST(SimpleThread, RunThenFinalThenInactive) {
  RecordingThread t;
  EXPECT_FALSE(t.ThreadActive());
  ASSERT_NE(t.Start(), 0);
  EXPECT_TRUE(t.ThreadActive());  // active from Start on
  EXPECT_EQ(t.Start(), 0);        // started once
  t.proceed_.set();
  t.Join();
  EXPECT_FALSE(t.ThreadActive());
  EXPECT_EQ(t.order_, (std::vector<int>{1, 2}));
  EXPECT_TRUE(t.sawActive_);
  EXPECT_NE(t.ThreadId(), 0u);
  EXPECT_NE(t.ThreadId(), gCurrentThreadId());
}

class SelfDeletingThread : public SimpleThread {
 public:
  explicit SelfDeletingThread(gEvent& done) : done_(done) {}
  ~SelfDeletingThread() override { done_.set(); }
  void Run() override {}
  void Final() override { delete this; }

 private:
  gEvent& done_;
};

TEST(SimpleThread, ObjectMayDeleteItselfInFinal) {
  gEvent done;
  auto* t = new SelfDeletingThread(done);
  ASSERT_NE(t->Start(), 0);
  done.wait();
}

// The thread joins itself from Final while its owner is already joining it: both return.
TEST(SimpleThread, SelfJoinWhileTheOwnerJoinsEnds) {
  struct SelfJoining : SimpleThread {
    void Run() override { go_.wait(); }
    void Final() override {
      // Gives the owner time to be inside Join, holding its lock, when this thread calls it.
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
      Join();
    }
    gEvent go_;
  };
  SelfJoining t;
  ASSERT_NE(t.Start(), 0);
  t.go_.set();
  t.Join();
  EXPECT_FALSE(t.ThreadActive());
}

TEST(SimpleThread, DestructorJoinsAForgottenThread) {
  std::atomic<bool> finished{false};
  struct Quick : SimpleThread {
    explicit Quick(std::atomic<bool>& f) : f_(f) {}
    ~Quick() override { Join(); }
    void Run() override { f_ = true; }
    std::atomic<bool>& f_;
  };
  { Quick q(finished); q.Start(); }
  EXPECT_TRUE(finished.load());
}

class NameReadingThread : public SimpleThread {
 public:
  void Run() override { name = fcplatform::CurrentThreadName(); }
  std::string name;
};

TEST(SimpleThread, TakesItsNameWhenItStarts) {
  // A name is cut to the 15 characters the system keeps; without one the starter's stays.
  const std::string starter = fcplatform::CurrentThreadName();
  const struct {
    const char* given;
    std::string seen;
  } cases[] = {{"mgr-main", "mgr-main"}, {"a-very-long-thread-name", "a-very-long-thr"}, {nullptr, starter}};
  for (const auto& c : cases) {
    NameReadingThread thread;
    if (c.given != nullptr) thread.SetThreadName(c.given);
    ASSERT_NE(thread.Start(), 0);
    thread.Join();
    EXPECT_EQ(thread.name, c.seen) << (c.given != nullptr ? c.given : "(none)");
  }
  EXPECT_EQ(fcplatform::CurrentThreadName(), starter);
}

}  // namespace
