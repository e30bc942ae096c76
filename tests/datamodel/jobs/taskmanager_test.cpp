// The task table: assignment, completion, return, dead servers and the time statistics,
// with the wall clock replaced so that task times are exact.
#include "datamodel/jobs/taskmanager.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <unistd.h>

#include <cwchar>
#include <filesystem>
#include <fstream>
#include <vector>

#include "foundation/system/resmgr.h"
#include "platform/clock/clock.h"

namespace {

const tag_GMAC kServerA = {{0x00, 0x1A, 0x2B, 0x3C, 0x4D, 0x5E, 0x00, 0x00}};
const tag_GMAC kServerB = {{0x00, 0x1A, 0x2B, 0x3C, 0x4D, 0x5F, 0x00, 0x00}};
const tag_GMAC kServerC = {{0x00, 0x1A, 0x2B, 0x3C, 0x4D, 0x5E, 0x00, 0x01}};  // differs in byte 7

class TaskTable : public ::testing::Test {
 protected:
  void SetUp() override {
    setenv("TZ", "UTC", 1);
    tzset();
  }

  void Fill(int n) {
    for (int i = 1; i <= n; ++i) {
      tagJOBTASKS t{};
      t.hTask = static_cast<uint32_t>(i);
      ASSERT_TRUE(table.AddTask(t));
    }
  }

  std::vector<uint32_t> Ids(const tagTASKBLOCK& b) { return std::vector<uint32_t>(b.hTask, b.hTask + b.count); }

  static tagTASKBLOCK Block(std::initializer_list<uint32_t> ids) {
    tagTASKBLOCK b{};
    for (uint32_t id : ids) b.hTask[b.count++] = id;
    return b;
  }

  fc::clock::ManualClock clock;
  fc::clock::ScopedClockSource useClock{clock};
  nrTaskManager table;
};

TEST_F(TaskTable, BlockFitsOnePacket) {
  EXPECT_EQ(sizeof(tagTASKBLOCK), 240u);
  EXPECT_EQ(sizeof(tagJOBTASKS::State), 4u);  // the first word of a task travels as 32 bits
}

// The scheduler's day: two servers take blocks, one completes, one gives its block back.
TEST_F(TaskTable, ScriptedScenario) {
  Fill(100);
  tagTASKBLOCK a{};
  ASSERT_EQ(table.AssignBlock(kServerA, a, 200, false), 59);
  EXPECT_EQ(a.count, 59);
  EXPECT_EQ(a.hTask[0], 1u);
  EXPECT_EQ(a.hTask[58], 59u);

  tagTASKBLOCK b{};
  ASSERT_EQ(table.AssignBlock(kServerB, b, 3, false), 3);
  EXPECT_EQ(Ids(b), (std::vector<uint32_t>{60, 61, 62}));

  tagTASKBLOCK c{};
  ASSERT_EQ(table.AssignBlock(kServerC, c, 4, true), 4);
  EXPECT_EQ(Ids(c), (std::vector<uint32_t>{63, 64, 65, 66}));
  EXPECT_EQ(table.AssignedCount(), 66);

  clock.AdvanceMs(8000);
  EXPECT_EQ(table.BlockComplete(c), 4);
  for (uint32_t id = 63; id <= 66; ++id) EXPECT_EQ(table.TaskTime(id), 2000u) << id;
  EXPECT_EQ(table.BlockComplete(a), 59);
  EXPECT_EQ(table.TaskTime(1), 8000u / 59);

  EXPECT_EQ(table.ReturnBlock(b), 3);
  for (uint32_t id = 60; id <= 62; ++id) {
    const tagJOBTASKS& t = table[table.FindTask(id)];
    EXPECT_EQ(t.State, TASK_WAITING);
    EXPECT_TRUE(gIsMacNull(&t.Server));
  }
  EXPECT_EQ(table.AssignedCount(), 0);
  EXPECT_EQ(table.CompletedCount(), 63);
  EXPECT_EQ(table.CompletedCount(kServerA), 59);
  EXPECT_EQ(table.CompletedCount(kServerC), 4);  // byte 7 tells C from A
  EXPECT_TRUE(table.IsStarted());
  EXPECT_FALSE(table.IsJobComplete());

  // The returned tasks are the first waiting ones again.
  tagTASKBLOCK again{};
  ASSERT_EQ(table.AssignBlock(kServerB, again, 2, false), 2);
  EXPECT_EQ(Ids(again), (std::vector<uint32_t>{60, 61}));
}

// A server repeats its "block done" until the manager answers: the repeat must not count.
TEST_F(TaskTable, RepeatedOrStaleCompletionChangesNothing) {
  Fill(4);
  tagTASKBLOCK block{};
  ASSERT_EQ(table.AssignBlock(kServerA, block, 4, false), 4);
  clock.AdvanceMs(4000);
  ASSERT_EQ(table.BlockComplete(block), 4);
  EXPECT_EQ(table.CompletedCount(), 4);
  EXPECT_TRUE(table.IsJobComplete());

  clock.AdvanceMs(4000);
  EXPECT_EQ(table.BlockComplete(block), 0);
  EXPECT_EQ(table.CompletedCount(), 4);
  EXPECT_EQ(table.AssignedCount(), 0);
  EXPECT_EQ(table.TaskTime(1), 1000u);  // the first report's time stays

  // A report for tasks that were given back meanwhile does not complete them either.
  nrTaskManager other;
  for (uint32_t id = 1; id <= 3; ++id) {
    tagJOBTASKS t{};
    t.hTask = id;
    other.AddTask(t);
  }
  tagTASKBLOCK held{};
  other.AssignBlock(kServerB, held, 3, false);
  other.DeadServer(kServerB);
  EXPECT_EQ(other.BlockComplete(held), 0);
  EXPECT_EQ(other.CompletedCount(), 0);
  EXPECT_FALSE(other.IsJobComplete());
}

TEST_F(TaskTable, BlockCountFromAPacketIsClamped) {
  Fill(3);
  tagTASKBLOCK block{};
  table.AssignBlock(kServerA, block, 3, false);
  tagTASKBLOCK bad = block;
  bad.count = 1000;  // ids past the 59 slots must not be read
  EXPECT_EQ(table.BlockComplete(bad), 3);
  bad.count = -5;
  EXPECT_EQ(table.ReturnBlock(bad), 0);
  EXPECT_EQ(table.CompletedCount(), 3);
}

TEST_F(TaskTable, AssignGivesBackHeldTasksFirst) {
  Fill(10);
  for (int i = 0; i < 4; ++i) table[i].State = TASK_COMPLETE;
  tagTASKBLOCK first{};
  ASSERT_EQ(table.AssignBlock(kServerA, first, 2, false), 2);
  EXPECT_EQ(Ids(first), (std::vector<uint32_t>{5, 6}));

  tagTASKBLOCK askThree{};
  ASSERT_EQ(table.AssignBlock(kServerA, askThree, 3, false), 3);
  EXPECT_EQ(Ids(askThree), (std::vector<uint32_t>{5, 6, 7}));

  tagTASKBLOCK askTwo{};
  ASSERT_EQ(table.AssignBlock(kServerA, askTwo, 2, false), 2);
  EXPECT_EQ(Ids(askTwo), (std::vector<uint32_t>{5, 6}));
  EXPECT_EQ(table.AssignedCount(), 3);
}

TEST_F(TaskTable, ExcludedTasksAreNeverAssignedNorReturned) {
  Fill(3);
  table[0].State = TASK_EXCLUDED;
  tagTASKBLOCK block{};
  ASSERT_EQ(table.AssignBlock(kServerA, block, 59, false), 2);
  EXPECT_EQ(Ids(block), (std::vector<uint32_t>{2, 3}));
  EXPECT_EQ(table.ReturnBlock(Block({1, 2})), 1);
  EXPECT_EQ(table[0].State, TASK_EXCLUDED);
  EXPECT_EQ(table.AssignedCount(), 1);

  table[1].State = TASK_COMPLETE;
  table[2].State = TASK_COMPLETE;
  EXPECT_FALSE(table.IsJobComplete());  // an excluded task keeps the job open
  table.RestartJob(true);
  EXPECT_EQ(table[0].State, TASK_WAITING);
}

TEST_F(TaskTable, MaxBoundaries) {
  Fill(70);
  tagTASKBLOCK block{};
  EXPECT_EQ(table.AssignBlock(kServerA, block, -1, false), 59);  // negative means 59
  table.ResetAssigned();
  EXPECT_EQ(table.AssignedCount(), 0);
  EXPECT_EQ(table.AssignBlock(kServerB, block, 0, false), 1);  // 0 still assigns one
  // Holding 59 already, a request with max 0 never writes past the block.
  table.ResetAssigned();
  table.AssignBlock(kServerA, block, 59, false);
  EXPECT_EQ(table.AssignBlock(kServerA, block, 0, false), 59);
  EXPECT_EQ(table.AssignedCount(), 59);
}

TEST_F(TaskTable, DeadServerAndResets) {
  Fill(6);
  tagTASKBLOCK a{}, b{};
  table.AssignBlock(kServerA, a, 3, true);
  table.AssignBlock(kServerB, b, 3, true);
  EXPECT_EQ(table.DeadServer(kServerA), 3);
  EXPECT_EQ(table.AssignedCount(), 3);
  EXPECT_TRUE(table[0].ContextSwitch);  // the mark stays after a dead server

  table.ResetAssigned();
  EXPECT_EQ(table.AssignedCount(), 0);
  EXPECT_FALSE(table[3].ContextSwitch);
  EXPECT_EQ(table[3].State, TASK_WAITING);

  table[0].State = TASK_COMPLETE;
  table[0].Elapsed = 500;
  table.RestartJob(false);
  EXPECT_EQ(table.CompletedCount(), 0);
  EXPECT_EQ(table[0].Elapsed, 0u);
}

TEST_F(TaskTable, QuestionsOnEmptyAndOutOfRange) {
  EXPECT_FALSE(table.IsJobComplete());
  EXPECT_FALSE(table.IsStarted());
  EXPECT_EQ(table.AverageTime(), 0u);
  EXPECT_EQ(table.AverageTime(kServerA), 0u);
  EXPECT_EQ(table.ContextSwitch(), 0u);
  Fill(2);
  table[1].AppSpecific = 77;
  EXPECT_EQ(table.AppData(1), 77);
  EXPECT_EQ(table.AppData(2), 0);  // index equal to the count
  EXPECT_EQ(table.AppData(2u), 77);  // by id
  EXPECT_EQ(table.AppData(9u), 0);
  EXPECT_EQ(table.TaskTime(9), 0u);
  EXPECT_EQ(table.FindTask(0), -1);
}

TEST_F(TaskTable, FindTaskWhenIdsDoNotFollowPositions) {
  for (uint32_t id : {10u, 2u, 7u}) {
    tagJOBTASKS t{};
    t.hTask = id;
    table.AddTask(t);
  }
  EXPECT_EQ(table.FindTask(2), 1);  // position 1 holds id 2: found directly
  EXPECT_EQ(table.FindTask(7), 2);
  EXPECT_EQ(table.FindTask(10), 0);
  table.Delete(2);
  EXPECT_EQ(table.TaskCount(), 2);
  EXPECT_EQ(table.FindTask(7), 1);
}

struct Done {
  uint32_t elapsed;
  bool marked;
};

TEST_F(TaskTable, ContextSwitchEstimates) {
  struct Case {
    std::vector<Done> done;
    uint32_t expected;
  };
  const Case cases[] = {
      {{{5000, true}, {7000, false}}, 5000},               // marked not slower: M itself
      {{{9000, true}, {7000, false}, {5000, false}}, 3000},  // M - U
      {{{9000, true}}, 0},                                 // no unmarked task
      {{{7000, false}}, 0},                                // no marked task
  };
  for (const Case& c : cases) {
    nrTaskManager t;
    uint32_t id = 1;
    for (const Done& d : c.done) {
      tagJOBTASKS task{};
      task.hTask = id++;
      task.State = TASK_COMPLETE;
      task.Server = kServerA;
      task.Elapsed = d.elapsed;
      task.ContextSwitch = d.marked;
      t.AddTask(task);
    }
    EXPECT_EQ(t.ContextSwitch(), c.expected);
    EXPECT_EQ(t.ContextSwitch(kServerA), c.expected);
    EXPECT_EQ(t.ContextSwitch(kServerB), 0u);
  }
}

// Five blocks of one server: the mean of the four most recently assigned block times.
TEST_F(TaskTable, AverageTimeOfTheNewestFourBlocks) {
  const uint32_t times[] = {1000, 2000, 3000, 4000, 9000};
  uint32_t id = 1;
  for (int block = 0; block < 5; ++block) {
    for (int k = 0; k < 2; ++k) {  // two tasks per block, same time
      tagJOBTASKS t{};
      t.hTask = id++;
      t.State = TASK_COMPLETE;
      t.Server = kServerA;
      t.Elapsed = times[block];
      // Block 4 (time 9000) was assigned first, the others in order after it.
      t.Assigned = tag_GTIME{2014, 3, 3, 5, 10, block == 4 ? 0 : block + 1, 0, 0};
      table.AddTask(t);
    }
  }
  tagJOBTASKS marked{};
  marked.hTask = id;
  marked.State = TASK_COMPLETE;
  marked.Server = kServerA;
  marked.Elapsed = 50000;
  marked.ContextSwitch = true;
  marked.Assigned = tag_GTIME{2014, 3, 3, 5, 11, 0, 0, 0};
  table.AddTask(marked);

  EXPECT_EQ(table.AverageTime(kServerA), (1000u + 2000 + 3000 + 4000) / 4);
  EXPECT_EQ(table.AverageTime(kServerB), 0u);
  EXPECT_EQ(table.AverageTime(), (2u * (1000 + 2000 + 3000 + 4000 + 9000)) / 10);
}

// The averages worked by hand. A server's: the mean of its newest four blocks by assignment
// time, a block being a run of its complete tasks (in table order) with the same time, tasks
// marked as context switches left out. The job's: the mean of every complete task's time,
// the marked ones left out. Integer means, truncated.
TEST_F(TaskTable, AveragesInWorkedFigures) {
  struct Task {
    const tag_GMAC& server;
    uint32_t elapsed;
    int minute;  // of its assignment
    bool marked;
    int32_t state;
  };
  struct Case {
    const char* what;
    std::vector<Task> tasks;
    uint32_t serverA;
    uint32_t job;
  };
  const int32_t kDone = TASK_COMPLETE;
  const Case cases[] = {
      {"nothing complete", {{kServerA, 3000, 1, false, TASK_ASSIGNED}, {kServerA, 0, 0, false, TASK_WAITING}}, 0, 0},
      {"one block of three", {{kServerA, 3000, 1, false, kDone}, {kServerA, 3000, 1, false, kDone},
                              {kServerA, 3000, 1, false, kDone}}, 3000, 3000},
      {"truncated", {{kServerA, 1000, 1, false, kDone}, {kServerA, 1001, 2, false, kDone}}, 1000, 1000},
      // 2000 2000 | 8000 | 2000: three blocks; the job counts four tasks (14000 / 4).
      {"equal times in a row are one block", {{kServerA, 2000, 1, false, kDone}, {kServerA, 2000, 1, false, kDone},
                                              {kServerA, 8000, 2, false, kDone}, {kServerA, 2000, 3, false, kDone}},
       4000, 3500},
      // Another server's task between two of A's does not part them: one block of 3000.
      {"another server between", {{kServerA, 3000, 1, false, kDone}, {kServerB, 5000, 2, false, kDone},
                                  {kServerA, 3000, 1, false, kDone}}, 3000, 3666},
      // Assigned at minutes 5, 1, 2, 3, 4: the newest four are 100, 500, 400 and 300.
      {"newest four by assignment", {{kServerA, 100, 5, false, kDone}, {kServerA, 200, 1, false, kDone},
                                     {kServerA, 300, 2, false, kDone}, {kServerA, 400, 3, false, kDone},
                                     {kServerA, 500, 4, false, kDone}}, 325, 300},
      {"context switches left out", {{kServerA, 1000, 1, false, kDone}, {kServerA, 9000, 2, true, kDone},
                                     {kServerA, 3000, 3, false, kDone}, {kServerB, 9000, 4, true, kDone}},
       2000, 2000},
      {"only another server's", {{kServerB, 6000, 1, false, kDone}}, 0, 6000},
  };
  for (const Case& c : cases) {
    nrTaskManager t;
    uint32_t id = 1;
    for (const Task& k : c.tasks) {
      tagJOBTASKS task{};
      task.hTask = id++;
      task.State = k.state;
      task.Server = k.server;
      task.Elapsed = k.elapsed;
      task.ContextSwitch = k.marked;
      task.Assigned = tag_GTIME{2014, 3, 3, 5, 10, k.minute, 0, 0};
      t.AddTask(task);
    }
    EXPECT_EQ(t.AverageTime(kServerA), c.serverA) << c.what;
    EXPECT_EQ(t.AverageTime(), c.job) << c.what;
  }
}

TEST_F(TaskTable, DirtyTableRecountsAfterDirectChanges) {
  Fill(3);
  tagTASKBLOCK block{};
  table.AssignBlock(kServerA, block, 3, false);
  EXPECT_EQ(table.AssignedCount(), 3);
  EXPECT_EQ(table.ExcludedCount(), 0);
  table[0].State = TASK_EXCLUDED;  // as the manager does at the error limit
  EXPECT_EQ(table.AssignedCount(), 2);
  EXPECT_EQ(table.ExcludedCount(), 1);
  EXPECT_EQ(table.BlockComplete(block), 2);
  EXPECT_EQ(table.AssignedCount(), 0);
  EXPECT_EQ(table.CompletedCount(), 2);
  // Completed and excluded make up the table: nothing is left (what the manager asks).
  EXPECT_EQ(table.CompletedCount() + table.ExcludedCount(), table.TaskCount());
  table[2].State = TASK_WAITING;
  EXPECT_EQ(table.CompletedCount() + table.ExcludedCount(), table.TaskCount() - 1);
}

TEST_F(TaskTable, ShortTaskDescriptionUsesNamesThenResourceTexts) {
  const auto dir = std::filesystem::temp_directory_path() / ("tasktext-" + std::to_string(getpid()));
  std::filesystem::create_directories(dir);
  const auto file = dir / "nrres_ENG.dat";
  {
    std::ofstream out(file);
    out << "enum {\n  TASK_NONE = 1039, // No task\n  TASK_OF = 1040, // Task %d of %d\n}\n";
  }
  nrResourceMgr res;
  ASSERT_TRUE(res.Init(file.wstring().c_str(), 0));
  nrResourceMgr* previous = nrSetResManager(&res);

  Fill(3);
  tag_nrTaskName name{};
  name.index = 1;
  std::wcsncpy(name.name, L"frame 0001", tag_nrTaskName::kNameSize - 1);
  table.AddTaskName(name);

  QSString::CStr text;
  table.ShortTaskDescription(-1, text);
  EXPECT_STREQ(text.Data(), L"No task");
  table.ShortTaskDescription(0, text);
  EXPECT_STREQ(text.Data(), L"frame 0001");
  table.ShortTaskDescription(2, text);
  EXPECT_STREQ(text.Data(), L"Task 3 of 3");

  nrSetResManager(previous);
  std::filesystem::remove_all(dir);
}

TEST_F(TaskTable, NamesByIndex) {
  ASSERT_TRUE(table.AllocTaskNames(3));
  EXPECT_EQ(table.TaskNamesCount(), 3);
  table.GetTaskNames()[1].index = 2;
  tag_nrTaskName out{};
  EXPECT_TRUE(table.GetTaskName(1, out));
  EXPECT_EQ(out.index, 2);
  EXPECT_FALSE(table.GetTaskName(3, out));
  EXPECT_FALSE(table.GetTaskName(-1, out));
  table.ResetTaskNames();
  EXPECT_EQ(table.TaskNamesCount(), 0);
}

}  // namespace

namespace {

// The table's questions answered the slow way, from a plain copy of its tasks: the
// figures the table keeps up to date must always equal them. The averages are asked of a
// table that counts afresh from that copy (their rule is checked in worked figures above).
struct ReferenceTable {
  std::vector<tagJOBTASKS> tasks;

  int AssignBlock(const tag_GMAC& server, tagTASKBLOCK& block, int max, bool contextSwitch) {
    if (static_cast<uint32_t>(max) >= static_cast<uint32_t>(kMaxBlockTasks)) max = kMaxBlockTasks;
    int n = 0;
    for (const tagJOBTASKS& t : tasks) {
      if (n >= kMaxBlockTasks) break;
      if (t.State != TASK_ASSIGNED || t.Server != server) continue;
      block.hTask[n++] = t.hTask;
      if (n == max) {
        block.count = n;
        return n;
      }
    }
    tag_GTIME now;
    gGetLocalTime(&now);
    for (tagJOBTASKS& t : tasks) {
      if (n >= kMaxBlockTasks) break;
      if (t.State != TASK_WAITING) continue;
      t.State = TASK_ASSIGNED;
      t.Server = server;
      t.Elapsed = 0;
      t.ContextSwitch = contextSwitch;
      t.Assigned = now;
      block.hTask[n++] = t.hTask;
      if (n >= max) break;
    }
    block.count = n;
    return n;
  }
  void Leave(const tagTASKBLOCK& block, bool complete) {
    for (int k = 0; k < block.count; ++k) {
      for (tagJOBTASKS& t : tasks) {
        if (t.hTask != block.hTask[k] || t.State != TASK_ASSIGNED) continue;
        if (complete) {
          t.State = TASK_COMPLETE;
          t.Elapsed = gElapsed(&t.Assigned) / static_cast<uint32_t>(block.count);
        } else {
          t.State = TASK_WAITING;
          t.Elapsed = 0;
          t.Server = tag_GMAC{};
        }
      }
    }
  }
  int32_t Count(int32_t state, const tag_GMAC* server) const {
    int32_t n = 0;
    for (const tagJOBTASKS& t : tasks) n += t.State == state && (server == nullptr || t.Server == *server);
    return n;
  }
  uint32_t ContextSwitch(const tag_GMAC& server) const {
    uint64_t m = 0, mn = 0, u = 0, un = 0;
    for (const tagJOBTASKS& t : tasks) {
      if (t.State != TASK_COMPLETE || t.Server != server) continue;
      if (t.ContextSwitch) {
        m += t.Elapsed;
        ++mn;
      } else {
        u += t.Elapsed;
        ++un;
      }
    }
    if (mn == 0 || un == 0) return 0;
    return static_cast<uint32_t>(m / mn > u / un ? m / mn - u / un : m / mn);
  }
};

}  // namespace

// A long run of the scheduler's operations in random order (fixed seed): every block and
// every figure the table keeps between its recounts equals what a pass over the tasks gives.
TEST_F(TaskTable, KeptFiguresEqualAPassOverTheTasks) {
  const tag_GMAC servers[] = {kServerA, kServerB, kServerC};
  ReferenceTable reference;
  Fill(300);
  for (int i = 0; i < table.TaskCount(); ++i) reference.tasks.push_back(table[i]);
  std::srand(4711);
  auto pick = [](int n) { return std::rand() % n; };
  for (int step = 0; step < 3000; ++step) {
    const tag_GMAC& server = servers[pick(3)];
    const int op = pick(100);
    if (op < 40) {
      static const int kMax[] = {0, 1, 3, 20, 59, 100, -1};
      const int max = kMax[pick(7)];
      const bool mark = pick(4) == 0;
      tagTASKBLOCK got{}, want{};
      table.AssignBlock(server, got, max, mark);
      reference.AssignBlock(server, want, max, mark);
      ASSERT_EQ(Ids(got), Ids(want)) << "step " << step;
    } else if (op < 90) {
      // Some of the server's assigned tasks come back done or given back.
      tagTASKBLOCK block{};
      for (const tagJOBTASKS& t : reference.tasks) {
        if (t.State == TASK_ASSIGNED && t.Server == server && block.count < kMaxBlockTasks && pick(3) != 0)
          block.hTask[block.count++] = t.hTask;
      }
      clock.AdvanceMs(static_cast<uint64_t>(pick(5000)));
      const bool complete = op < 80;
      if (complete) {
        table.BlockComplete(block);
      } else {
        table.ReturnBlock(block);
      }
      reference.Leave(block, complete);
    } else if (op < 95) {
      table.DeadServer(server);
      for (tagJOBTASKS& t : reference.tasks) {
        if (t.State == TASK_ASSIGNED && t.Server == server) {
          t.State = TASK_WAITING;
          t.Server = tag_GMAC{};
        }
      }
    } else if (op < 98) {
      // A direct change through the table's index operator.
      const int at = pick(300);
      const int32_t state = pick(2) == 0 ? TASK_WAITING : TASK_EXCLUDED;
      table[at].State = state;
      reference.tasks[static_cast<size_t>(at)].State = state;
    } else {
      table.ResetAssigned();
      for (tagJOBTASKS& t : reference.tasks) {
        if (t.State != TASK_ASSIGNED) continue;
        t.State = TASK_WAITING;
        t.Elapsed = 0;
        t.ContextSwitch = false;
        t.Server = tag_GMAC{};
      }
    }
    nrTaskManager recounted;
    for (const tagJOBTASKS& t : reference.tasks) recounted.AddTask(t);
    ASSERT_EQ(table.AverageTime(), recounted.AverageTime()) << "step " << step;
    ASSERT_EQ(table.AssignedCount(), reference.Count(TASK_ASSIGNED, nullptr)) << "step " << step;
    ASSERT_EQ(table.CompletedCount(), reference.Count(TASK_COMPLETE, nullptr)) << "step " << step;
    for (const tag_GMAC& s : servers) {
      ASSERT_EQ(table.CompletedCount(s), reference.Count(TASK_COMPLETE, &s)) << "step " << step;
      ASSERT_EQ(table.AverageTime(s), recounted.AverageTime(s)) << "step " << step;
      ASSERT_EQ(table.ContextSwitch(s), reference.ContextSwitch(s)) << "step " << step;
    }
  }
  EXPECT_GT(table.CompletedCount(), 100);  // the run went far enough to mean something
}
