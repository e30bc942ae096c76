// The task table: assignment, completion, return and the statistics of one job's tasks.
// The text forms of the table are in taskstate.cpp.
#include "datamodel/jobs/taskmanager.h"

#include <algorithm>
#include <cstring>
#include <vector>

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

}  // namespace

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
  const int count = tasks.Count();
  for (int i = 0; i < count; ++i) {
    if (tasks[i].State == TASK_ASSIGNED) ++a;
    if (tasks[i].State == TASK_COMPLETE) ++c;
    if (tasks[i].State == TASK_EXCLUDED) ++x;
  }
  assigned = a;
  completed = c;
  excluded = x;
  dirty = false;
}

bool nrTaskManager::IsStarted() {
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
    uint32_t last = 0xFFFFFFFFu;
    const int count = tasks.Count();
    for (int i = 0; i < count; ++i) {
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
  uint64_t sum = 0;
  uint64_t n = 0;
  const int count = tasks.Count();
  for (int i = 0; i < count; ++i) {
    const tagJOBTASKS& t = tasks[i];
    if (t.State == TASK_COMPLETE && !t.ContextSwitch) {
      sum += t.Elapsed;
      ++n;
    }
  }
  return n == 0 ? 0 : static_cast<uint32_t>(sum / n);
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
  int32_t n = 0;
  const int count = tasks.Count();
  for (int i = 0; i < count; ++i) {
    if (tasks[i].State == TASK_COMPLETE && tasks[i].Server == server) ++n;
  }
  return n;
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
  SwitchSums sums;
  const int count = tasks.Count();
  for (int i = 0; i < count; ++i) {
    if (tasks[i].State == TASK_COMPLETE && tasks[i].Server == server) sums.Add(tasks[i]);
  }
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
    const int count = tasks.Count();
    // First the tasks this server already holds: a server that asks again gets them back.
    for (int i = 0; i < count && n < kMaxBlockTasks; ++i) {
      const tagJOBTASKS& t = tasks[i];
      if (t.State != TASK_ASSIGNED || t.Server != server) continue;
      block.hTask[n++] = t.hTask;
      if (n == max) {
        block.count = n;
        return n;
      }
    }
    // Then waiting tasks in table order. A max of 0 still assigns one task; the block
    // never holds more than it can carry.
    tag_GTIME now;
    gGetLocalTime(&now);
    for (int i = 0; i < count && n < kMaxBlockTasks; ++i) {
      tagJOBTASKS& t = tasks[i];
      if (t.State != TASK_WAITING) continue;
      t.State = TASK_ASSIGNED;
      t.Server = server;
      t.Elapsed = 0;
      t.ContextSwitch = contextSwitch;
      t.Assigned = now;
      block.hTask[n++] = t.hTask;
      ++assigned;
      if (n >= max) break;
    }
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
    change(tasks[index], count);
    if (--assigned < 0) dirty = true;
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
