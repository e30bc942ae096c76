// nrTaskManager: the task table of one job.
//
// One record per task (tagJOBTASKS) with its state, the server it is assigned to, when it
// was assigned and how long it took, plus the names of the tasks. The manager hands blocks
// of at most 59 tasks (tagTASKBLOCK) to idle render servers with AssignBlock, marks them
// complete with BlockComplete or gives them back with ReturnBlock, releases the tasks of a
// server that disappeared with DeadServer, and estimates task times per server. The job
// object owns its table; job types may derive their own (overriding ShortTaskDescription).
//
// Counters: `assigned` and `completed` follow the state changes that the scheduler makes
// often (AssignBlock, ClaimReported, BlockComplete, ReturnBlock, DeadServer) and change
// only on a real transition: a block reported twice, or a report for tasks that are no
// longer assigned, changes nothing. Every other change sets the dirty flag, and the next
// question recounts. With the counters go the figures the scheduler asks for at every
// block (the time of the complete tasks, each server's complete and assigned tasks, where
// the first waiting task may be), so that a block costs no pass over a large table.
//
// Text forms (taskstate.cpp): the task-state text, one line per task
//   "%08X %08X %08X %d %08X %s %s\n" (hTask, State, Elapsed, ContextSwitch, AppSpecific,
//   Assigned as the time text, Server as 16 hex digits),
// kept under JobTasks of the job description and in the job's log; completed-task
// ("progress") lines that bring a rebuilt table up to date; and the task-name text, the
// names separated by ",", which is the content of the job's ".tsk" file (UTF-8).
// The readers never look past the end of the text: a line cut short is dropped.
//
// Locking: the task list's lock guards the records and the counters; the name list has a
// lock of its own; the two are never held together. AddTask, Delete, the counters and
// questions, the statistics, AssignBlock, ClaimReported, BlockComplete, ReturnBlock, DeadServer,
// RestartJob, ResetAssigned and the state readers lock by themselves. FindTask,
// TaskCount, operator[], TaskTime, AppData, ShortTaskDescription and the writers take no
// lock: callers that use them while other threads change the table hold a lock of their
// own. A table cannot be copied.
#pragma once

#include <atomic>
#include <cstdint>
#include <string>
#include <unordered_map>
#include <vector>

#include "foundation/core/cstr.h"
#include "foundation/core/glist.h"
#include "foundation/core/textparse.h"
#include "foundation/core/timetext.h"

class TiXmlNode;
class nrXml;

// Task states.
constexpr int32_t TASK_WAITING = 0;
constexpr int32_t TASK_ASSIGNED = 1;
constexpr int32_t TASK_COMPLETE = 2;
constexpr int32_t TASK_EXCLUDED = 3;  // never assigned again; neither assigned nor complete

// One task. Field names are the column names of the task-state text.
struct tagJOBTASKS {
  int32_t State;         // TASK_*
  uint32_t hTask;        // task id, expected to be position + 1
  tag_GMAC Server;       // assigned to or completed by; zero when none
  uint32_t Elapsed;      // ms per task, set at completion (failure count while not complete)
  tag_GTIME Assigned;    // local time of the assignment
  bool ContextSwitch;    // the task's time includes the server's switch to this job
  int32_t AppSpecific;   // the job type's own value
};

// A task table of 256 KB or more (about 4,300 tasks) takes its array from regions backed
// by huge pages (HugeRegionPool), smaller ones from gMalloc: a 10,000-task table is about
// 600 KB, which in 4 KB pages costs ~150 page faults while a new job is made.
void* TaskTableAlloc(uint32_t bytes);
void TaskTableFree(void* block);
template <>
struct gListMemory<tagJOBTASKS> {
  static void* Alloc(uint32_t bytes) { return TaskTableAlloc(bytes); }
  static void Free(void* block) { TaskTableFree(block); }
};

// The most tasks one block holds: the block fills the 240 data bytes of a packet.
constexpr int kMaxBlockTasks = 59;

// A block of task ids, as carried by the TaskBlock and TaskComplete packets.
struct tagTASKBLOCK {
  int32_t count;
  uint32_t hTask[kMaxBlockTasks];
};
static_assert(sizeof(tagTASKBLOCK) == 240, "a task block fills the 240 data bytes of a packet");

// One task name; index is 1-based.
struct tag_nrTaskName {
  static constexpr int kNameSize = 128;  // wide characters, terminator included
  int32_t index;
  wchar_t name[kNameSize];
};

// The comment written above the task-state text in a job description.
extern const wchar_t* const kTaskStateColumns;

class nrTaskManager {
 public:
  nrTaskManager();
  virtual ~nrTaskManager();
  nrTaskManager(const nrTaskManager&) = delete;
  nrTaskManager& operator=(const nrTaskManager&) = delete;

  // ---- Task table ----
  // Appends a copy (locked); false when the table cannot grow.
  virtual bool AddTask(const tagJOBTASKS& task);
  // Removes the task with that id, when found (locked).
  virtual void Delete(uint32_t id);
  // Removes every task, then every name (one lock after the other).
  virtual void DeleteAll();
  // Index of the task with that id, or -1; id - 1 is tried first. Not locked.
  virtual int FindTask(uint32_t id);
  virtual int TaskCount();
  // The task at index, without a bound check; sets dirty, as the caller may change it.
  virtual tagJOBTASKS& operator[](int index);
  // ---- Questions and counters ----
  virtual bool IsStarted();
  // Asks the processor ahead of time for what IsStarted reads: the counters.
  void PrefetchCounters() const {
    __builtin_prefetch(&assigned);
    __builtin_prefetch(&dirty);
  }
  // Integer mean of the four most recently assigned blocks that this server completed
  // without the context-switch mark; 0 when there are none.
  virtual uint32_t AverageTime(const tag_GMAC& server);
  // Mean time of the complete tasks without the context-switch mark; 0 when none.
  virtual uint32_t AverageTime();
  // Every task is complete (a table with an excluded task never is; an empty one is not).
  virtual bool IsJobComplete();
  virtual int32_t CompletedCount();
  virtual int32_t CompletedCount(const tag_GMAC& server);
  // Cost of switching to this job: M - U when the marked mean M exceeds the unmarked mean
  // U, else M; 0 when either group is empty.
  virtual uint32_t ContextSwitch();
  virtual uint32_t ContextSwitch(const tag_GMAC& server);
  virtual int32_t AssignedCount();
  // The tasks excluded from the job (state 3), counted with the others: what tells, with
  // CompletedCount and TaskCount, whether any task is left, without a pass over the table.
  int32_t ExcludedCount();
  // Elapsed of the task with that id; 0 when not found.
  virtual uint32_t TaskTime(uint32_t id);
  // A negative index gives resource string 1039; an index with a name entry that name;
  // else resource string 1040 with index + 1 and the number of tasks.
  virtual void ShortTaskDescription(int index, QSString::CStr& out);
  // AppSpecific by index (0 outside the table) and by id (0 when not found).
  virtual int32_t AppData(int index);
  virtual int32_t AppData(uint32_t id);
  // ---- Assignment and completion ----
  // Writes into block first the tasks this server already holds, then waiting tasks it
  // now takes, at most max (1 to 59; larger or negative values mean 59). Returns the
  // number of ids written, also stored in block.count.
  virtual int AssignBlock(const tag_GMAC& server, tagTASKBLOCK& block, int max, bool contextSwitch);
  // Marks the assigned tasks of the block complete, each with the time since its
  // assignment divided by the block's count. Returns the number of tasks that changed.
  virtual int BlockComplete(const tagTASKBLOCK& block);
  // Puts the assigned tasks of the block back to waiting. Returns how many changed.
  virtual int ReturnBlock(const tagTASKBLOCK& block);
  // Puts every task assigned to the server back to waiting. Returns how many changed.
  virtual int DeadServer(const tag_GMAC& server);
  // The tasks of a block that a server reports done after the manager lost sight of it (a
  // result held while the manager could not be reached, or from before its restart): those
  // still assigned to the server, and those the table has back as waiting, which are
  // assigned to it now. Leaves their ids in claimed and returns their number.
  virtual int ClaimReported(const tag_GMAC& server, const tagTASKBLOCK& block, tagTASKBLOCK& claimed);
  // Every task back to waiting; times kept when keepTimes.
  virtual void RestartJob(bool keepTimes);
  // Every assigned task back to waiting (after a table was rebuilt from its text).
  virtual void ResetAssigned();
  // ---- Task-state text ----
  // Appends the task's line of the task-state text, without its line feed.
  static void AppendStateLine(std::wstring& out, const tagJOBTASKS& t);
  // Whether the text is one whole line as AppendStateLine writes it (a line cut short, or
  // joined to the next one, is not).
  static bool IsStateLine(const wchar_t* line, size_t length);
  // Appends the table's text to the stream. Not locked.
  virtual bool SaveTaskState(CSimpleStream& stream);
  // Adds the column comment and a Tasks element holding the table's text to element;
  // nothing for an empty table. Not locked.
  virtual bool SaveTaskState(TiXmlNode* element, nrXml& xml);
  // Replaces the table with the lines of the Tasks child of element; false only for a
  // null element (the table is emptied all the same).
  virtual bool LoadTaskState(TiXmlNode* element, nrXml& xml);
  // Replaces the table with the task-state lines of text.
  virtual bool UpdateState(const wchar_t* text);
  // Applies completed-task lines ("<id> ...:<ms> ...:...") to the table: the first task
  // of that id that is not complete becomes complete with the line's time (0 included).
  // Returns the number of tasks that became complete.
  virtual int RecoverState(const wchar_t* text);
  // ---- Task names ----
  virtual bool AddTaskName(const tag_nrTaskName& name);
  virtual bool GetTaskName(int index, tag_nrTaskName& out);
  virtual tag_nrTaskName* GetTaskNames();
  virtual int TaskNamesCount();
  // Resets the names and fills them with n zeroed entries; false when they cannot be made.
  virtual bool AllocTaskNames(int n);
  // Remembers path as the task file and adds the names it holds (a missing or empty file
  // adds nothing). False, logged, when the file exists but cannot be read.
  virtual bool LoadTaskFile(const wchar_t* path);
  // Writes the task-name text to the remembered task file (replacing it whole).
  virtual bool SaveTaskFile();
  // Appends the task-name text; nothing when the table has no tasks. Not locked.
  virtual bool SaveTaskNames(CSimpleStream& stream);
  // Appends one name per comma-separated piece of text (empty pieces included).
  virtual bool LoadTaskNames(const wchar_t* text);
  virtual void ResetTaskNames();

  // The remembered task-file path (empty until LoadTaskFile).
  const std::wstring& TaskFile() const { return taskFile; }

 protected:
  // Counts states 1, 2 and 3 into the counters and clears dirty. Caller holds the task lock.
  void Recount();
  // Replaces the table with the task-state lines of text (wide, or UTF-8 as the job
  // document holds it). Caller holds the task lock.
  void ReadStateLines(const wchar_t* text);
  void ReadStateLines(const char* utf8);
  template <class Char>
  void ReadStateLinesOf(const Char* text);
  // Under the task lock, applies change(task, block count) to each assigned task of the
  // block and lowers `assigned` for it; returns how many changed.
  template <class Change>
  int ForEachAssignedInBlock(const tagTASKBLOCK& block, Change change);

  // What the table knows of one server's tasks: the indexes of its complete tasks in table
  // order, and how many it holds assigned.
  struct ServerTally {
    std::vector<int> done;
    int32_t assigned = 0;
  };
  // The server's tally (made when missing). Caller holds the task lock; valid while dirty
  // is clear.
  ServerTally& Tally(const tag_GMAC& server);
  // The task at index, assigned to server before, has just become complete or waiting.
  // Caller holds the task lock.
  void LeftAssigned(int index, const tag_GMAC& server);

  LockedList<tagJOBTASKS, 0> tasks;
  // Atomic so that IsStarted can read them without the lock while dirty is clear. A block's
  // completion raises completed before it lowers assigned, so a reader that takes assigned
  // first never sees a started table as not started.
  std::atomic<int32_t> assigned{0};
  std::atomic<int32_t> completed{0};
  int32_t excluded = 0;  // state 3: changed only through operator[], so counted by Recount alone
  std::atomic<bool> dirty{true};
  // Kept with the counters (Recount rebuilds them): the time sum and number of the complete
  // tasks without the context-switch mark, every server's tally, and an index before which
  // no task waits.
  uint64_t doneTime = 0;
  uint64_t doneTimed = 0;
  std::unordered_map<uint64_t, ServerTally> tallies;
  int firstWaiting = 0;
  LockedList<tag_nrTaskName, 0> names;
  std::wstring taskFile;
};
