// The two locks and the condition signal: re-entrance, counting across threads, release by
// another thread, timed waits and the fatal misuses.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <thread>

#include "ipc/CoConditionSignal.h"
#include "ipc/CoLock.h"
#include "ipc/CoMutex.h"
#include "loggerBase/CoMsg.h"
#include "osal/CoTime.h"

using namespace Conduit;

namespace {

bool tryLockFromOtherThread(CoMutex& m) {
  bool got = false;
  std::thread([&] {
    got = m.tryLock();
    if (got) m.unlock();
  }).join();
  return got;
}

bool tryGetFromOtherThread(CoLock& l) {
  bool got = false;
  std::thread([&] { got = l.tryGet(); }).join();
  return got;
}

TEST(cobase_spine_Locks, MutexIsReentrantAndLockIsNot) {
  CoMutex mutex;
  mutex.lock();
  EXPECT_TRUE(mutex.tryLock());  // the owner takes it again
  mutex.unlock();
  EXPECT_FALSE(tryLockFromOtherThread(mutex));  // still held once
  mutex.unlock();
  EXPECT_TRUE(tryLockFromOtherThread(mutex));

  CoLock lock;  // count 1
  lock.get();
  EXPECT_FALSE(lock.tryGet());  // a second get by the same thread would block
  EXPECT_FALSE(tryGetFromOtherThread(lock));
  lock.release();
  EXPECT_TRUE(lock.tryGet());
  lock.release();
  EXPECT_EQ(0, lock.valueSnapshot());
}

TEST(cobase_spine_Locks, GuardsLockAndUnlock) {
  CoMutex mutex;
  {
    CoMutexGuard guard(mutex);
    EXPECT_FALSE(tryLockFromOtherThread(mutex));
    guard.unlock();
    EXPECT_TRUE(tryLockFromOtherThread(mutex));
    guard.lock();
    EXPECT_FALSE(tryLockFromOtherThread(mutex));
  }
  EXPECT_TRUE(tryLockFromOtherThread(mutex));
  CoLock lock;
  {
    CoLockGuard guard(lock);
    EXPECT_FALSE(lock.tryGet());
  }
  EXPECT_TRUE(lock.tryGet());
}

TEST(cobase_spine_Locks, CountingLockCarriesItemsBetweenThreads) {
  CoLock items(0);
  EXPECT_FALSE(items.tryGet());
  constexpr int N = 1000;
  std::atomic<int> taken{0};
  std::thread consumer([&] {
    for (int i = 0; i < N; ++i) {
      items.get();
      ++taken;
    }
  });
  for (int i = 0; i < N; ++i) items.release();
  consumer.join();
  EXPECT_EQ(N, taken.load());
  EXPECT_FALSE(items.tryGet());
}

TEST(cobase_spine_Locks, LockTakenByOneThreadIsReleasedByAnother) {
  CoLock lock;
  lock.get();
  std::thread([&] { lock.release(); }).join();
  EXPECT_TRUE(lock.tryGet());
  lock.release();
}

TEST(cobase_spine_Locks, BlockedGetWakesOnRelease) {
  CoLock lock;
  lock.get();
  std::atomic<bool> got{false};
  std::thread waiter([&] {
    lock.get();
    got = true;
    lock.release();
  });
  // The waiter cannot get through before the release.
  CoTime::sleepMs(20);
  EXPECT_FALSE(got.load());
  lock.release();
  waiter.join();
  EXPECT_TRUE(got.load());
}

TEST(cobase_spine_LocksDeathTest, FatalMisuse) {
  // The lowest layer reports on the shell stream; the death test reads standard error.
  CoMsg::setShellStream(stderr);
  EXPECT_DEATH(CoLock tooMany(CoLock::MAX_COUNT), "value < MAX_COUNT");
  EXPECT_DEATH(
      {
        CoLock full(CoLock::MAX_COUNT - 1);
        full.release();
        full.release();
      },
      "Can't release semaphore: ");
  EXPECT_DEATH(
      {
        CoMutex mutex;
        mutex.lock();
        std::thread([&] { mutex.unlock(); }).join();
      },
      // ThreadSanitizer stops the process itself, at the same call.
      "Can't release mutex: 1|unlock of an unlocked mutex");
}

TEST(cobase_spine_Condition, TimedWaitTimesOut) {
  CoConditionSignal condition;
  condition.lock();
  int left = 300;
  const uint64_t start = CoTime::getMonotonicTime();
  EXPECT_FALSE(condition.waitForSignal(&left));
  const uint64_t elapsed = CoTime::getMonotonicTime() - start;
  condition.unlock();
  EXPECT_EQ(0, left);
  EXPECT_GE(elapsed, 300000u);
  // A zero time-out returns at once.
  condition.lock();
  left = 0;
  EXPECT_FALSE(condition.waitForSignal(&left));
  condition.unlock();
}

TEST(cobase_spine_Condition, SignalWakesTheWaiterAndLowersTheTimeout) {
  CoConditionSignal condition;
  bool ready = false;  // guarded by the condition's mutex
  condition.lock();    // before the signaller exists, so its signal finds the waiter waiting
  std::thread signaller([&] {
    CoTime::sleepMs(100);
    condition.lock();
    ready = true;
    condition.signal();
    condition.unlock();
  });
  int left = 10000;
  bool signalled = false;
  while (!ready && left > 0) signalled = condition.waitForSignal(&left);
  EXPECT_TRUE(ready);
  EXPECT_TRUE(signalled);
  condition.unlock();
  signaller.join();
  EXPECT_LT(left, 10000 - 90);
  EXPECT_GT(left, 5000);
}

TEST(cobase_spine_Condition, SignalBeforeTheWaitIsForgotten) {
  CoConditionSignal condition;
  condition.signal();
  condition.lock();
  int left = 50;
  EXPECT_FALSE(condition.waitForSignal(&left));
  condition.unlock();
}

TEST(cobase_spine_Condition, UnlimitedWaitAndOneWaiterPerSignal) {
  CoConditionSignal condition;
  std::atomic<int> woken{0};
  std::atomic<int> waiting{0};
  int ready = 0;  // guarded by the condition's mutex
  auto waiter = [&] {
    condition.lock();
    ++waiting;
    while (ready == 0) condition.waitForSignal();
    --ready;
    ++woken;
    condition.unlock();
  };
  std::thread a(waiter), b(waiter);
  for (int round = 0; round < 2; ++round) {
    // Each round hands out one token and signals until a waiter has taken it.
    condition.lock();
    ++ready;
    condition.unlock();
    const int target = round + 1;
    while (woken.load() < target) {
      condition.signal();
      std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
    EXPECT_EQ(target, woken.load());
  }
  a.join();
  b.join();
  EXPECT_EQ(2, woken.load());
}

}  // namespace
