// The task table: assignment, completion, return and the statistics of one job's tasks.
// The text forms of the table are in taskstate.cpp.
#include "datamodel/jobs/taskmanager.h"

#include <algorithm>
#include <cstring>
#include <vector>

#include "datamodel/jobs/hugeregions.h"
#include "foundation/system/resmgr.h"

namespace {

const tag_GMAC kNoServer = {};

// The block's count as far as it can be trusted: it comes from a packet.
int BlockCount(const tagTASKBLOCK& block) {
  return std::clamp<int32_t>(block.count, 0, kMaxBlockTasks);
}

// Integer means of the marked (context-switch) and unmarked task times; the result of
// the context-switch estimate as the scheduler uses it.
struct SwitchSums {
  uint64_t marked = 0, markedCount = 0, unmarked = 0, unmarkedCount = 0;
  void Add(const tagJOBTASKS& t) {
    if (t.ContextSwitch) {
      marked += t.Elapsed;
      ++markedCount;
    } else {
      unmarked += t.Elapsed;
      ++unmarkedCount;
    }
  }
  uint32_t Result() const {
    if (markedCount == 0 || unmarkedCount == 0) return 0;
    const uint64_t m = marked / markedCount;
    const uint64_t u = unmarked / unmarkedCount;
    return static_cast<uint32_t>(m > u ? m - u : m);
  }
};

constexpr size_t kPooledTaskTable = size_t{256} << 10;

// Never destroyed: tables of jobs that outlive the static destructors are still freed.
HugeRegionPool& TaskTablePool() {
  static HugeRegionPool* const pool = new HugeRegionPool(kPooledTaskTable);
  return *pool;
}

}  // namespace

void* TaskTableAlloc(uint32_t bytes) { return TaskTablePool().Alloc(bytes); }

void TaskTableFree(void* block) { TaskTablePool().Free(block); }

nrTaskManager::nrTaskManager() = default;

nrTaskManager::~nrTaskManager() = default;

bool nrTaskManager::AddTask(const tagJOBTASKS& task) {
  SimpleLockGuard guard(tasks);
  const bool ok = tasks.Add(&task, 1) >= 0;
  dirty = true;
  return ok;
}

void nrTaskManager::Delete(uint32_t id) {
  SimpleLockGuard guard(tasks);
  const int index = FindTask(id);
  if (index >= 0) {
    tasks.Delete(index, 1);
    dirty = true;
  }
}

void nrTaskManager::DeleteAll() {
  {
    SimpleLockGuard guard(tasks);
    tasks.Reset();
    dirty = true;
  }
  SimpleLockGuard guard(names);
  names.Reset();
}

int nrTaskManager::FindTask(uint32_t id) {
  const int count = tasks.Count();
  const int64_t guess = static_cast<int64_t>(id) - 1;
  if (guess >= 0 && guess < count && tasks[static_cast<int>(guess)].hTask == id) {
    return static_cast<int>(guess);
  }
  for (int i = 0; i < count; ++i) {
    if (tasks[i].hTask == id) return i;
  }
  return -1;
}

int nrTaskManager::TaskCount() { return tasks.Count(); }

tagJOBTASKS& nrTaskManager::operator[](int index) {
  dirty = true;
  return tasks[index];
}

void nrTaskManager::Recount() {
  int32_t a = 0;
  int32_t c = 0;
  int32_t x = 0;
  doneTime = 0;
  doneTimed = 0;
  tallies.clear();
  firstWaiting = -1;
  const int count = tasks.Count();
  for (int i = 0; i < count; ++i) {
    const tagJOBTASKS& t = tasks[i];
    if (t.State == TASK_WAITING && firstWaiting < 0) firstWaiting = i;
    if (t.State == TASK_ASSIGNED) {
      ++a;
      ++tallies[gMacKey(t.Server)].assigned;
    }
    if (t.State == TASK_COMPLETE) {
      ++c;
      tallies[gMacKey(t.Server)].done.push_back(i);
      if (!t.ContextSwitch) {
        doneTime += t.Elapsed;
        ++doneTimed;
      }
    }
    if (t.State == TASK_EXCLUDED) ++x;
  }
  if (firstWaiting < 0) firstWaiting = count;
  assigned = a;
  completed = c;
  excluded = x;
  dirty = false;
}

nrTaskManager::ServerTally& nrTaskManager::Tally(const tag_GMAC& server) { return tallies[gMacKey(server)]; }

void nrTaskManager::LeftAssigned(int index, const tag_GMAC& server) {
  if (dirty) return;  // the next question recounts
  ServerTally& was = Tally(server);
  if (was.assigned > 0) --was.assigned;
  const tagJOBTASKS& t = tasks[index];
  if (t.State == TASK_WAITING) {
    if (index < firstWaiting) firstWaiting = index;
  } else if (t.State == TASK_COMPLETE) {
    ServerTally& now = Tally(t.Server);
    // Blocks are handed out in table order: the index belongs at or near the end.
    now.done.insert(std::upper_bound(now.done.begin(), now.done.end(), index), index);
    if (!t.ContextSwitch) {
      doneTime += t.Elapsed;
      ++doneTimed;
    }
  }
}

bool nrTaskManager::IsStarted() {
  // A job list asks this of every job: while the counters are up to date they are read
  // without the lock, which would otherwise be written to at every listing.
  if (!dirty.load(std::memory_order_acquire)) {
    const int32_t a = assigned.load(std::memory_order_acquire);
    return a != 0 || completed.load(std::memory_order_acquire) != 0;
  }
  SimpleLockGuard guard(tasks);
  if (dirty) {
    const int count = tasks.Count();
    for (int i = 0; i < count; ++i) {
      if (tasks[i].State != TASK_WAITING) return true;
    }
    return false;
  }
  return assigned != 0 || completed != 0;
}

uint32_t nrTaskManager::AverageTime(const tag_GMAC& server) {
  std::vector<tagTASKSAVERAGE> records;
  {
    SimpleLockGuard guard(tasks);
    if (dirty) Recount();
    const auto it = tallies.find(gMacKey(server));
    if (it == tallies.end()) return 0;
    uint32_t last = 0xFFFFFFFFu;
    // The server's complete tasks, in table order.
    for (const int i : it->second.done) {
      const tagJOBTASKS& t = tasks[i];
      if (t.State != TASK_COMPLETE || t.ContextSwitch || t.Server != server) continue;
      // The tasks of one block complete with the same time: one record per block.
      if (t.Elapsed == last) continue;
      last = t.Elapsed;
      records.push_back(tagTASKSAVERAGE{t.Elapsed, t.Assigned});
    }
  }
  if (records.empty()) return 0;
  std::qsort(records.data(), records.size(), sizeof(tagTASKSAVERAGE), gCompareTaskAverage);
  const size_t n = std::min<size_t>(records.size(), 4);
  uint64_t sum = 0;
  for (size_t i = 0; i < n; ++i) sum += records[i].Elapsed;
  return static_cast<uint32_t>(sum / n);
}

uint32_t nrTaskManager::AverageTime() {
  SimpleLockGuard guard(tasks);
  if (dirty) Recount();
  return doneTimed == 0 ? 0 : static_cast<uint32_t>(doneTime / doneTimed);
}

bool nrTaskManager::IsJobComplete() {
  SimpleLockGuard guard(tasks);
  if (dirty) Recount();
  return completed > 0 && completed == tasks.Count();
}

int32_t nrTaskManager::CompletedCount() {
  SimpleLockGuard guard(tasks);
  if (dirty) Recount();
  return completed;
}

int32_t nrTaskManager::CompletedCount(const tag_GMAC& server) {
  SimpleLockGuard guard(tasks);
  if (dirty) Recount();
  const auto it = tallies.find(gMacKey(server));
  return it == tallies.end() ? 0 : static_cast<int32_t>(it->second.done.size());
}

uint32_t nrTaskManager::ContextSwitch() {
  SimpleLockGuard guard(tasks);
  SwitchSums sums;
  const int count = tasks.Count();
  for (int i = 0; i < count; ++i) {
    if (tasks[i].State == TASK_COMPLETE) sums.Add(tasks[i]);
  }
  return sums.Result();
}

uint32_t nrTaskManager::ContextSwitch(const tag_GMAC& server) {
  SimpleLockGuard guard(tasks);
  if (dirty) Recount();
  SwitchSums sums;
  const auto it = tallies.find(gMacKey(server));
  if (it == tallies.end()) return 0;
  for (const int i : it->second.done) sums.Add(tasks[i]);
  return sums.Result();
}

int32_t nrTaskManager::ExcludedCount() {
  SimpleLockGuard guard(tasks);
  if (dirty) Recount();
  return excluded;
}

int32_t nrTaskManager::AssignedCount() {
  SimpleLockGuard guard(tasks);
  if (dirty) Recount();
  return assigned;
}

uint32_t nrTaskManager::TaskTime(uint32_t id) {
  const int index = FindTask(id);
  return index < 0 ? 0 : tasks[index].Elapsed;
}

void nrTaskManager::ShortTaskDescription(int index, QSString::CStr& out) {
  if (index < 0) {
    out = FormatRes(1039, {}).c_str();
    return;
  }
  {
    SimpleLockGuard guard(names);
    if (index < names.Count()) {
      out = names[index].name;
      return;
    }
  }
  out = FormatRes(1040, {index + 1, TaskCount()}).c_str();
}

int32_t nrTaskManager::AppData(int index) {
  if (index < 0 || index >= tasks.Count()) return 0;
  return tasks[index].AppSpecific;
}

int32_t nrTaskManager::AppData(uint32_t id) {
  const int index = FindTask(id);
  return index < 0 ? 0 : tasks[index].AppSpecific;
}

int nrTaskManager::AssignBlock(const tag_GMAC& server, tagTASKBLOCK& block, int max, bool contextSwitch) {
  if (static_cast<uint32_t>(max) >= static_cast<uint32_t>(kMaxBlockTasks)) max = kMaxBlockTasks;
  int n = 0;
  {
    SimpleLockGuard guard(tasks);
    if (dirty) Recount();
    const int count = tasks.Count();
    ServerTally& tally = Tally(server);
    // First the tasks this server already holds: a server that asks again gets them back.
    for (int i = 0; i < count && n < kMaxBlockTasks && tally.assigned > 0; ++i) {
      const tagJOBTASKS& t = tasks[i];
      if (t.State != TASK_ASSIGNED || t.Server != server) continue;
      block.hTask[n++] = t.hTask;
      if (n == max) {
        block.count = n;
        return n;
      }
      if (n == tally.assigned) break;  // every one found
    }
    // Then waiting tasks in table order, from the first that may wait. A max of 0 still
    // assigns one task; the block never holds more than it can carry.
    tag_GTIME now;
    gGetLocalTime(&now);
    int i = firstWaiting < 0 ? 0 : firstWaiting;
    for (; i < count && n < kMaxBlockTasks; ++i) {
      tagJOBTASKS& t = tasks[i];
      if (t.State != TASK_WAITING) continue;
      t.State = TASK_ASSIGNED;
      t.Server = server;
      t.Elapsed = 0;
      t.ContextSwitch = contextSwitch;
      t.Assigned = now;
      block.hTask[n++] = t.hTask;
      ++assigned;
      ++tally.assigned;
      if (n >= max) {
        ++i;
        break;
      }
    }
    firstWaiting = i;  // none waits before it
  }
  block.count = n;
  return n;
}

int nrTaskManager::ClaimReported(const tag_GMAC& server, const tagTASKBLOCK& block, tagTASKBLOCK& claimed) {
  claimed.count = 0;
  for (uint32_t& id : claimed.hTask) id = 0x0FFFFFFFu;
  const int count = BlockCount(block);
  tag_GTIME now;
  gGetLocalTime(&now);
  SimpleLockGuard guard(tasks);
  for (int k = 0; k < count; ++k) {
    const int index = FindTask(block.hTask[k]);
    if (index < 0) continue;
    tagJOBTASKS& t = tasks[index];
    bool listed = false;
    for (int i = 0; i < claimed.count && !listed; ++i) listed = claimed.hTask[i] == t.hTask;
    if (listed) continue;
    if (t.State == TASK_ASSIGNED && t.Server == server) {
      claimed.hTask[claimed.count++] = t.hTask;
      continue;
    }
    if (t.State != TASK_WAITING) continue;
    t.State = TASK_ASSIGNED;
    t.Server = server;
    t.Elapsed = 0;
    t.ContextSwitch = false;
    t.Assigned = now;
    claimed.hTask[claimed.count++] = t.hTask;
    ++assigned;
    if (!dirty) ++Tally(server).assigned;
  }
  return claimed.count;
}

// Only an assigned task leaves its state through a block: a block reported again (the
// server repeats its report until it is answered), or a report for tasks that were given
// back meanwhile, changes nothing. Complete and excluded tasks stay as they are.
template <class Change>
int nrTaskManager::ForEachAssignedInBlock(const tagTASKBLOCK& block, Change change) {
  const int count = BlockCount(block);
  int changed = 0;
  SimpleLockGuard guard(tasks);
  for (int k = 0; k < count; ++k) {
    const int index = FindTask(block.hTask[k]);
    if (index < 0 || tasks[index].State != TASK_ASSIGNED) continue;
    const tag_GMAC server = tasks[index].Server;
    change(tasks[index], count);
    if (--assigned < 0) dirty = true;
    LeftAssigned(index, server);
    ++changed;
  }
  return changed;
}

int nrTaskManager::BlockComplete(const tagTASKBLOCK& block) {
  return ForEachAssignedInBlock(block, [this](tagJOBTASKS& t, int count) {
    t.State = TASK_COMPLETE;
    t.Elapsed = gElapsed(&t.Assigned) / static_cast<uint32_t>(count);
    ++completed;
  });
}

int nrTaskManager::ReturnBlock(const tagTASKBLOCK& block) {
  return ForEachAssignedInBlock(block, [](tagJOBTASKS& t, int) {
    t.Elapsed = 0;
    t.State = TASK_WAITING;
    t.Server = kNoServer;
  });
}

int nrTaskManager::DeadServer(const tag_GMAC& server) {
  int changed = 0;
  SimpleLockGuard guard(tasks);
  const int count = tasks.Count();
  for (int i = 0; i < count; ++i) {
    tagJOBTASKS& t = tasks[i];
    if (t.State != TASK_ASSIGNED || t.Server != server) continue;
    t.State = TASK_WAITING;
    t.Server = kNoServer;
    if (--assigned < 0) dirty = true;
    LeftAssigned(i, server);
    ++changed;
  }
  return changed;
}

void nrTaskManager::RestartJob(bool keepTimes) {
  SimpleLockGuard guard(tasks);
  const int count = tasks.Count();
  for (int i = 0; i < count; ++i) {
    tagJOBTASKS& t = tasks[i];
    t.State = TASK_WAITING;
    t.Server = kNoServer;
    if (!keepTimes) t.Elapsed = 0;
  }
  dirty = true;
}

void nrTaskManager::ResetAssigned() {
  SimpleLockGuard guard(tasks);
  const int count = tasks.Count();
  for (int i = 0; i < count; ++i) {
    tagJOBTASKS& t = tasks[i];
    if (t.State != TASK_ASSIGNED) continue;
    t.State = TASK_WAITING;
    t.Elapsed = 0;
    t.ContextSwitch = false;
    t.Server = kNoServer;
  }
  assigned = 0;
  dirty = true;  // the servers' tallies and the first waiting task: counted again
}

bool nrTaskManager::AddTaskName(const tag_nrTaskName& name) {
  SimpleLockGuard guard(names);
  return names.Add(&name, 1) >= 0;
}

bool nrTaskManager::GetTaskName(int index, tag_nrTaskName& out) {
  SimpleLockGuard guard(names);
  if (index < 0 || index >= names.Count()) return false;
  out = names[index];
  return true;
}

tag_nrTaskName* nrTaskManager::GetTaskNames() { return names.Buffer(); }

int nrTaskManager::TaskNamesCount() { return names.Count(); }

bool nrTaskManager::AllocTaskNames(int n) {
  names.Reset();
  if (n <= 0) return n == 0;
  return names.Allocate(n) == n;
}

void nrTaskManager::ResetTaskNames() { names.Reset(); }
