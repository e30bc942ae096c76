// Sixteen servers work one task table at once: assigning, completing (some blocks
// reported twice), returning and dying. The kept counters must always equal a recount.
#include <gtest/gtest.h>

#include <atomic>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "datamodel/jobs/taskmanager.h"

namespace {

class CheckedTable : public nrTaskManager {
 public:
  // Compares the kept counters with a recount, under the task lock.
  bool CountersMatch(int32_t* assignedOut = nullptr, int32_t* completedOut = nullptr) {
    SimpleLockGuard guard(tasks);
    int32_t a = 0;
    int32_t c = 0;
    for (int i = 0; i < tasks.Count(); ++i) {
      a += tasks[i].State == TASK_ASSIGNED ? 1 : 0;
      c += tasks[i].State == TASK_COMPLETE ? 1 : 0;
    }
    if (assignedOut != nullptr) *assignedOut = a;
    if (completedOut != nullptr) *completedOut = c;
    return !dirty && a == assigned && c == completed;
  }
};

TEST(TaskTableStress, SixteenServersKeepTheCountersConsistent) {
  constexpr int kTasks = 4000;
  constexpr int kThreads = 16;
  CheckedTable table;
  for (int i = 1; i <= kTasks; ++i) {
    tagJOBTASKS t{};
    t.hTask = static_cast<uint32_t>(i);
    ASSERT_TRUE(table.AddTask(t));
  }
  ASSERT_EQ(table.AssignedCount(), 0);  // clears the dirty flag of the fill

  std::atomic<bool> mismatch{false};
  std::atomic<int> reportedTwice{0};
  std::vector<std::thread> servers;
  for (int s = 0; s < kThreads; ++s) {
    servers.emplace_back([&, s] {
      tag_GMAC me{};
      me.b[5] = static_cast<uint8_t>(s + 1);
      uint32_t rnd = 2463534242u + static_cast<uint32_t>(s) * 7919u;
      auto next = [&rnd] {
        rnd ^= rnd << 13;
        rnd ^= rnd >> 17;
        rnd ^= rnd << 5;
        return rnd;
      };
      for (int round = 0; round < 200000; ++round) {
        tagTASKBLOCK block{};
        if (table.AssignBlock(me, block, 1 + static_cast<int>(next() % 12), (next() & 1) != 0) == 0) {
          if (table.IsJobComplete()) return;
          std::this_thread::yield();
          continue;
        }
        switch (next() % 8) {
          case 0:
            table.ReturnBlock(block);
            break;
          case 1:
            table.DeadServer(me);
            break;
          case 2:
            table.BlockComplete(block);
            if (table.BlockComplete(block) != 0) mismatch = true;  // a repeated report
            ++reportedTwice;
            break;
          default:
            table.BlockComplete(block);
            break;
        }
        if ((round & 63) == 0 && !table.CountersMatch()) mismatch = true;
      }
    });
  }
  for (std::thread& t : servers) t.join();

  EXPECT_FALSE(mismatch.load());
  EXPECT_GT(reportedTwice.load(), 0);
  int32_t a = -1;
  int32_t c = -1;
  EXPECT_TRUE(table.CountersMatch(&a, &c));
  EXPECT_EQ(a, 0);
  EXPECT_EQ(c, kTasks);
  EXPECT_TRUE(table.IsJobComplete());
}


// Job listings ask whether a table is started without its lock while a server completes
// blocks: once the first block is assigned, no listing may see the table as not started,
// not even while the last assigned task becomes complete.
TEST(TaskTableStress, StartedIsNeverMissedWhileBlocksComplete) {
  constexpr int kTasks = 3000;
  nrTaskManager table;
  for (int i = 1; i <= kTasks; ++i) {
    tagJOBTASKS t{};
    t.hTask = static_cast<uint32_t>(i);
    ASSERT_TRUE(table.AddTask(t));
  }
  EXPECT_FALSE(table.IsStarted());
  std::atomic<bool> assignedOnce{false};
  std::atomic<bool> done{false};
  std::thread server([&] {
    tag_GMAC me{};
    me.b[5] = 1;
    for (;;) {
      tagTASKBLOCK block{};
      if (table.AssignBlock(me, block, 1, false) == 0) break;
      assignedOnce = true;
      table.BlockComplete(block);
    }
    done = true;
  });
  int missed = 0;
  int asked = 0;
  while (!done) {
    const bool before = assignedOnce.load();
    if (!table.IsStarted() && before) ++missed;
    ++asked;
  }
  server.join();
  EXPECT_EQ(missed, 0) << "of " << asked;
  EXPECT_TRUE(table.IsStarted());
  EXPECT_TRUE(table.IsJobComplete());
}

// Large tables share memory regions: tables read on three threads while a fourth deletes
// them as they come (as jobs are made by sessions and deleted elsewhere). Each table must
// read back whole, every fresh array zeroed, and no region freed under a live table.
TEST(TaskTableStress, LargeTablesMadeAndDeletedOnDifferentThreads) {
  constexpr int kTasks = 10000;  // about 600 KB: from the shared regions
  constexpr int kMakers = 3;
  constexpr int kTablesEach = 12;
  std::wstring text;
  for (int i = 1; i <= kTasks; ++i) {
    tagJOBTASKS t{};
    t.hTask = static_cast<uint32_t>(i);
    t.State = i % 3 == 0 ? TASK_COMPLETE : TASK_WAITING;
    t.Elapsed = static_cast<uint32_t>(i);
    nrTaskManager::AppendStateLine(text, t);
    text += L'\n';
  }
  std::mutex lock;
  std::condition_variable ready;
  std::vector<std::unique_ptr<nrTaskManager>> made;
  int makersLeft = kMakers;
  std::atomic<int> wrong{0};
  auto whole = [](nrTaskManager& table, int count) {
    if (table.TaskCount() != count) return false;
    for (int i = 0; i < count; ++i) {
      const tagJOBTASKS& t = table[i];
      const bool same = t.hTask == static_cast<uint32_t>(i + 1) && t.Elapsed == t.hTask;
      if (!same || t.AppSpecific != 0) return false;
    }
    return true;
  };
  std::vector<std::thread> makers;
  for (int m = 0; m < kMakers; ++m) {
    makers.emplace_back([&, m] {
      for (int n = 0; n < kTablesEach; ++n) {
        auto table = std::make_unique<nrTaskManager>();
        table->UpdateState(text.c_str());
        if (!whole(*table, kTasks)) ++wrong;
        // Growing moves the table into a larger array; the new part must come zeroed.
        tagJOBTASKS extra{};
        extra.hTask = kTasks + 1;
        extra.Elapsed = kTasks + 1;
        if (((n + m) & 1) != 0 && (!table->AddTask(extra) || !whole(*table, kTasks + 1))) ++wrong;
        std::lock_guard<std::mutex> guard(lock);
        made.push_back(std::move(table));
        ready.notify_one();
      }
      std::lock_guard<std::mutex> guard(lock);
      --makersLeft;
      ready.notify_one();
    });
  }
  std::thread deleter([&] {
    std::unique_lock<std::mutex> guard(lock);
    for (;;) {
      ready.wait(guard, [&] { return !made.empty() || makersLeft == 0; });
      if (made.empty()) return;
      std::unique_ptr<nrTaskManager> table = std::move(made.back());
      made.pop_back();
      guard.unlock();
      const int count = table->TaskCount();
      if (count != kTasks && count != kTasks + 1) ++wrong;
      if (!whole(*table, count)) ++wrong;
      table.reset();
      guard.lock();
    }
  });
  for (std::thread& t : makers) t.join();
  deleter.join();
  EXPECT_EQ(wrong.load(), 0);
}

}  // namespace
