// The monitor's cache load on its worker: the load runs on another thread while the caller
// goes on, its result reaches the finished hook, a second load waits for the first to end,
// a throwing load counts as failed, and destroying the loader waits for a running load.
#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <thread>

#include "monitor/cacheloader.h"

namespace {

using monitor::CacheLoader;

// A gate the load waits at and a record of the results, both under one lock.
struct Gate {
  std::mutex mutex;
  std::condition_variable changed;
  bool open = false;
  bool loading = false;
  std::vector<bool> results;
  std::thread::id loadThread;

  bool Load(bool result) {
    std::unique_lock<std::mutex> lock(mutex);
    loading = true;
    loadThread = std::this_thread::get_id();
    changed.notify_all();
    changed.wait(lock, [this] { return open; });
    return result;
  }
  void Finished(bool ok) {
    std::lock_guard<std::mutex> lock(mutex);
    results.push_back(ok);
    changed.notify_all();
  }
  // Waits (bounded) until the predicate holds.
  template <typename P>
  bool WaitFor(P predicate) {
    std::unique_lock<std::mutex> lock(mutex);
    return changed.wait_for(lock, std::chrono::seconds(10), predicate);
  }
  void Open() {
    std::lock_guard<std::mutex> lock(mutex);
    open = true;
    changed.notify_all();
  }
};

TEST(MonitorCacheLoader, TheLoadRunsOnAWorkerAndOneLoadRunsAtATime) {
  Gate gate;
  CacheLoader loader([&gate](bool ok) { gate.Finished(ok); });
  ASSERT_TRUE(loader.Start([&gate] { return gate.Load(true); }));
  ASSERT_TRUE(gate.WaitFor([&gate] { return gate.loading; }));
  // The caller goes on while the load waits at the gate.
  EXPECT_TRUE(loader.Running());
  EXPECT_FALSE(loader.Start([] { return true; }));
  {
    std::lock_guard<std::mutex> lock(gate.mutex);
    EXPECT_NE(gate.loadThread, std::this_thread::get_id());
    EXPECT_TRUE(gate.results.empty());
  }
  gate.Open();
  ASSERT_TRUE(gate.WaitFor([&gate] { return gate.results.size() == 1; }));
  EXPECT_TRUE(gate.results[0]);

  // The next load (a failing and a throwing one) may start once the hook has its result.
  ASSERT_TRUE(loader.Start([] { return false; }));
  ASSERT_TRUE(gate.WaitFor([&gate] { return gate.results.size() == 2; }));
  ASSERT_TRUE(loader.Start([]() -> bool { throw 7; }));
  ASSERT_TRUE(gate.WaitFor([&gate] { return gate.results.size() == 3; }));
  std::lock_guard<std::mutex> lock(gate.mutex);
  EXPECT_FALSE(gate.results[1]);
  EXPECT_FALSE(gate.results[2]);
}

TEST(MonitorCacheLoader, DestroyingTheLoaderWaitsForItsLoad) {
  Gate gate;
  bool ended = false;
  {
    CacheLoader loader([&gate](bool ok) { gate.Finished(ok); });
    ASSERT_TRUE(loader.Start([&gate, &ended] {
      const bool ok = gate.Load(true);
      ended = true;  // written on the worker, read after the loader is gone
      return ok;
    }));
    ASSERT_TRUE(gate.WaitFor([&gate] { return gate.loading; }));
    gate.Open();
  }
  EXPECT_TRUE(ended);
  std::lock_guard<std::mutex> lock(gate.mutex);
  EXPECT_EQ(gate.results.size(), 1u);
}

}  // namespace
