// TheJobManager: the manager's controller of one job.
//
// A controller owns the job's folder and files, the job's own log, and the job type's
// manager-side objects (its job manager and through it the job object with its task table
// and server list; the plug-in that made them is the job list's, shared by the jobs of the
// type, or the default one of its own). It records which servers work on the job, marks the
// job started and complete, writes the task status into the job log and recovers it from
// there after a restart, and moves the job's files to the archive or deletes them.
//
// Job folder: "<job folder><8 hex digits of the handle> <name>/" holding "<name>.xml" (the
// job file), "<name>.log" (the job log), "<name>.zip" or "<name>.prz" (the archive) and
// "<name>.tsk" (the task names), where <name> is the name as given. Names that would leave
// the folder or cannot be file names are refused (CheckJobName).
//
// The job log is written in UTF-16LE with a byte-order mark (clients read it that way).
// Task status block, at info level: "STA BEGIN", one "STA TS:%08X %08X %08X %d %08X %s %s"
// line per task (id, state, ms, context-switch mark, job-type value, assignment time,
// server), "STA END:%d" (flag word). Completed tasks: progress lines
// "TS:%08d TM:%08d SR:%s" (task number, ms, server name).
//
// The job object's document is kept in its compact form (nrXml::Compact) between the saves
// and prints that use it: a queued job holds the document's text packed, a few hundred
// bytes. Whoever reaches the document through Job() gets it parsed again at its first use,
// and compacts it again when done. Save does; a new controller's document stays parsed until
// its first Save, or until the start-up scan has it compacted.
//
// Locks: every operation runs with the manager's queue lock held (the job list's rule),
// except the first store of a new job (TheNetworkManager::StorePendingJob): until the main
// loop takes it into the job list, the job is the submitting session's alone and no other
// thread can reach it, so its files are written and flushed without the queue lock (only
// its share path, which reads the manager's settings, is set under it); and
// WriteJobFileTaken, which needs no lock (see JobFileWrites). The controller never takes
// the lock it derives from: that lock is its owner's to take around a transfer of the job
// file.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "datamodel/jobs/job.h"
#include "foundation/core/sync.h"
#include "foundation/core/textparse.h"
#include "manager/jobhost.h"

class TheServerManager;
class TheServerTask;
class nrCJobManager;
class nrPlugin;
class nrSysLog;
struct tag_QstJobList;
struct tag_QstJobhList;
struct tag_QstJobWList;
struct tag_QstArchJobList;

// The writes of one job file. A change of a job is made under the queue lock, which also
// takes the job file's bytes as they then stand (TheJobManager::TakeJobFile); a client's
// edit writes them after releasing the lock (TheJobManager::WriteJobFileTaken), so that
// other clients, the render servers' reports and the assignment do not wait for a disk
// write and its flushes. Every write of the job file goes this way, in the order the bytes
// were taken: bytes older than those already in the file are not written (the newer ones
// hold their change too). Once the job file is removed or moved to the archive, nothing
// more is written, so a write still on its way cannot bring the file back. Shared by the
// controller and the bytes it hands out: a write outlives a controller deleted meanwhile.
struct JobFileWrites {
  SimpleLock lock;       // held while the file is written; taken after the queue lock
  uint64_t taken = 0;    // the number of the newest bytes taken; guarded by the queue lock
  uint64_t written = 0;  // the number of the newest bytes in the file; guarded by lock
  bool ended = false;    // the file was removed or archived; guarded by lock
};

// A job file's bytes as they stood at one change, and where they go.
struct JobFileTaken {
  std::shared_ptr<JobFileWrites> writes;  // null: nothing to write (the job's plug-in is missing)
  uint64_t sequence = 0;
  std::wstring path;
  std::wstring name;         // the job's, for the log
  nrSysLog* log = nullptr;   // the manager's, which outlives every session; may be null
  std::string bytes;
};

// Longest folder or file path of a job (characters, the terminator not counted).
constexpr size_t kJobPathLimit = 255;

// Whether a job name as given can name the job's folder and files: not empty, no
// \ / : * ? " < > |, no control character, not only dots, no leading or trailing blank or
// dot. On refusal, *bad receives the offending character (0 for an empty name).
bool CheckJobName(const wchar_t* name, wchar_t* bad);

class TheJobManager : public SimpleLock {
 public:
  explicit TheJobManager(JobQueueHost* host);
  ~TheJobManager() override;
  TheJobManager(const TheJobManager&) = delete;
  TheJobManager& operator=(const TheJobManager&) = delete;

  // ---- Creation ----
  // Names and creates the job folder and opens the job log. False (logged) when the name
  // or the plug-in name is refused or the paths do not fit.
  bool MakeJobPaths(nrCJob& job);
  // Creates the plug-in objects for the loaded job (the default plug-in when its type is
  // not installed), loads the task file and sets the handle (unless it is 0xFFFFFFFF).
  // The plug-in's job may take job's parsed document over: job keeps its record only.
  bool CreatePlugin(nrCJob& job, uint32_t handle);
  // For a job folder just made: starts flushing the queue folder (the new folder's entry
  // in it) on a thread of its own, so that the flush runs while the job is prepared and
  // its file written; Store takes its result instead of flushing the queue folder itself.
  void FlushQueueFolderAhead();
  // Why MakeJobPaths or CreatePlugin refused the job, as logged; empty when neither did.
  const std::wstring& CreateError() const { return createError_; }

  // ---- The job ----
  nrCJob* Job() const { return job_; }
  tag_XmlJob* Record() const { return record_; }
  nrTaskManager* Tasks() const { return tasks_; }
  nrJServerList* ServerList() const { return servers_; }
  nrCJobManager* PluginJobManager() const { return jobManager_; }
  // The job's own log, made at its first use: most queued jobs never write a line, and a log
  // costs a job a kilobyte. Null before the job's paths are made, once its files were
  // archived or deleted (the log was closed for good), or when it cannot be made.
  nrSysLog* JobLog();
  // Whether the job log was made (for tests).
  bool JobLogMade() const { return jobLog_ != nullptr; }
  uint32_t Handle() const;
  // The handle as decimal text (the job text of notifications).
  std::wstring HandleText() const;
  // The given name.
  const wchar_t* Name() const;
  // 0 complete, 1 waiting, 2 active, 3 suspended, 4 started but no server working.
  int JobState();
  // Ask the processor ahead of time for what a job list reads of this job: first the members
  // that point to the record and the task table and the listed fields beside them, then, once
  // those are at hand, the record's flags and the task table's counters.
  // The third cache line of the listed fields is asked for by PrefetchListFields, once the
  // first tells whether the texts reach into it.
  void PrefetchMembers() const {
    __builtin_prefetch(&tasks_);  // the same cache line holds record_
    __builtin_prefetch(&listed_.texts[kSecondLineTexts - 1]);
  }
  void PrefetchListFields() const;
  // What a work list reads of the record besides: its texts lie a kilobyte apart each, so
  // the first lines of each are asked for some jobs ahead (after PrefetchMembers).
  void PrefetchWorkFields() const;
  // What a job list shows of the record besides the state, kept beside the members that a
  // listing reads anyway. The record's name and type name lie kilobytes apart, and with
  // thousands of jobs reading both at every listing costs a cache miss each. Made by
  // RefreshListFields, under the queue lock, when the job joins the list and whenever its
  // record changes (TheJobList::AddJob and RecordChanged); texts that do not fit are read
  // from the record (fitted is then false). They fill three cache lines with the members
  // before them: room for a name of the longest length a job folder allows, in ASCII, with
  // a type name of 32 characters.
  struct ListFields {
    static constexpr size_t kTextBytes = 162;
    uint32_t handle = 0;
    uint32_t plugVersion = 0;
    uint16_t nameBytes = 0;  // the name's UTF-8 bytes at the start of texts
    uint16_t plugBytes = 0;  // then the type name's
    bool fitted = false;
    // The texts need no escaping in a job list document (ListTextIsPlain): a listing then
    // writes them without looking at them again.
    bool plain = false;
    char texts[kTextBytes];
  };
  const ListFields& ListedFields() const { return listed_; }
  void RefreshListFields();
  // The texts' bytes in the first two cache lines of the listed members.
  static constexpr size_t kSecondLineTexts = 128 - 2 * sizeof(void*) - offsetof(ListFields, texts);
  // Priority times the group weight, truncated; -1 without a job.
  int Weight();
  // The job's server group name (record version 300 and later); empty when none.
  std::wstring GroupName() const;
  // The same held by the job's record ("" when none); valid while the job is.
  const wchar_t* GroupText() const;

  // ---- Paths ----
  // The job's files are named after the job as it was when its folder was made, in that
  // folder; each path is made from the folder's when asked (empty before MakeJobPaths).
  const std::wstring& Folder() const { return folder_; }
  std::wstring JobFilePath() const { return FilePath(L".xml"); }
  std::wstring LogPath() const { return FilePath(L".log"); }
  std::wstring ArchivePath() const { return FilePath(zipArchive_ ? L".zip" : L".prz"); }
  std::wstring TaskFilePath() const { return FilePath(L".tsk"); }

  // ---- State ----
  bool Changed() const { return changed_; }
  void SetChanged() { changed_ = true; }
  bool DependencyWarned() const { return depWarned_; }
  void SetDependencyWarned(bool on) { depWarned_ = on; }
  bool PluginMissing() const { return pluginMissing_; }
  bool ArchiveFailed() const { return archiveFailed_; }
  bool Queued() const { return queued_; }
  void SetQueued(bool on) { queued_ = on; }
  bool Started() const { return started_; }
  bool NoRetries() const { return noRetries_; }
  void SetNoRetries(bool on) { noRetries_ = on; }
  bool CompletionMailed() const { return completionMailed_; }
  void SetCompletionMailed(bool on) { completionMailed_ = on; }
  int ExcludedTasks() const { return excluded_; }

  // ---- Operations ----
  // Saves the job file (update 2 first with notify). A job whose plug-in is missing is
  // not written; the result is then true.
  bool Save(bool notify);
  // Save in two steps, for a change whose write must not hold the queue lock: the bytes of
  // the job file as the job stands now, taken under the queue lock (false, logged, when the
  // record cannot be put into its document; true without bytes for a job whose plug-in is
  // missing), then written without it. The write is true when the bytes, or newer ones,
  // are in the file (flushed to disk), or the file was removed or archived meanwhile; false
  // (logged) when writing failed.
  bool TakeJobFile(JobFileTaken& taken);
  static bool WriteJobFileTaken(const JobFileTaken& taken);
  // Whether bytes newer than these were taken since; whether they are this job's. Queue lock.
  bool TakenSince(const JobFileTaken& taken) const { return writes_->taken > taken.sequence; }
  bool OwnsTaken(const JobFileTaken& taken) const { return taken.writes == writes_; }
  // For tests: called with the path before each write of a job file, before its write lock
  // is taken (a test holds a write there); empty to remove.
  static void SetJobFileWriteHookForTests(std::function<void(const std::wstring&)> hook);
  // Saves the job file and flushes the job's stored files (job file, archive, job folder
  // and its entry in the queue folder) to disk: once true, the job survives a crash of the
  // machine. False (logged) when anything failed; true, as Save gives it, for a job whose
  // plug-in is missing (it is not written).
  bool Store();
  bool CheckComplete();
  bool CanTakeWork();
  // Whether every task is complete or excluded; stores the number excluded.
  bool CountFinished(int* excluded);
  int WorkingServers();
  void AddServerToJob(TheServerManager& server, bool notify, bool activate);
  void ReleaseServer(TheServerManager& server);
  bool ServerAllowed(TheServerManager& server);
  void AboutToStart();
  void StopOnServer(TheServerManager& server, bool reassigned);
  void ServerRemoved(const tag_GMAC& server, bool dropEntry);
  void BlockComplete(TheServerManager& server, const tagTASKBLOCK& block, bool linesStored = false);
  // The job-log line of a completed task: "TS:%08d TM:%08d SR:%s".
  static std::wstring CompletedTaskLine(uint32_t id, uint32_t ms, const std::wstring& serverName);
  // Writes the job log's pending lines to its file now: true when the file holds every
  // line queued so far (lines a failed write could not put there are kept for the next).
  bool FlushJobLog();
  // A result the server held while this manager could not hear it (or had not started
  // yet): the reported tasks that are waiting now, or still assigned to the server, are
  // recorded as done by it. Returns how many were.
  int LateBlockComplete(TheServerManager& server, const tagTASKBLOCK& reported);
  void ReturnBlock(TheServerManager& server, const tagTASKBLOCK& block);
  void StopOnServers();
  // Every task back to waiting without its time, the servers let go, the start and end
  // times and the Complete and Suspended flags cleared. The job log is deleted (with the
  // lines still queued for it) and begins again with the task status as the restart left
  // it, so that a start of the manager recovers the restarted table.
  void Restart();
  // How often the job was restarted, as its job file holds it. A server's run that began
  // before the last restart is not the restarted job's: its block and its result are not
  // taken. The job's entry of a server holds the figure as it was when the server was last
  // handed a block of the job (SrvRestarts), on disk before the block goes out (see
  // AssignTasks), so that a later start of the manager tells the runs apart as well.
  uint32_t Restarts() const { return record_ != nullptr ? record_->Restarts : 0; }
  // Writes the job file as Restart will leave the job, its task table in JobTasks, while
  // the job in memory stays as it is: a restart, which cannot be undone, is stored before
  // it is made. False (logged) when the file was not written; the job file is then as it
  // was (a write that could not be flushed to disk puts the old file back), so a refused
  // restart stays refused after a restart of the manager.
  bool SaveRestarted();
  // The restart as a client's command makes it: stored first (SaveRestarted), then made
  // (`restarted`), the new job log's task status flushed (`logWritten`) and the job file
  // saved with the counts as the restart left them (update 2). False only when the first
  // store failed, and the job then stays as it was: once it is stored the restart stands, as
  // a restart of the manager would find it.
  bool RestartStored(bool& restarted, bool& logWritten);
  // Counts one more failure of the task and returns the count. Assignment and return of a
  // task clear its record's figure, so the counts are kept here until a restart.
  uint32_t CountTaskFailure(uint32_t id);
  bool Archive();
  // Deletes the files of a job that is not kept (its job file first); false (logged) when
  // the job file stays, and with it everything else.
  bool DiscardFiles();
  void RemoveFiles();
  // Deletes the job file, the record that brings a job back at the next start, and flushes
  // its removal to disk; true when there is none. False (logged) when it stays.
  bool RemoveJobFile();
  // Task assignment: true when tasks of this job were put into the server's block. The
  // server's entry then holds the job's restart count, stored first when it did not.
  bool AssignTasks(TheServerManager& server, TheServerTask& assignment);

  // ---- Task status ----
  void WriteTaskStatus();
  void ReadTaskStatus(const wchar_t* text, size_t length);
  // The lines of a task status block (as UpdateState takes them) with the lines that name
  // a task the job does not have, or one named before, replaced by the job's own state of
  // the tasks the block leaves out (logged).
  std::wstring TasksOfTheJob(const std::wstring& block, nrSysLog* managerLog);
  // Reads the tail of the job log in its own encoding and recovers the task status. False
  // (logged) when the log is there but cannot be read: the job's completions may be in it
  // alone, so the job must not be taken with its job file's table.
  bool RecoverFromJobLog();

  // ---- Texts and records ----
  bool AppendSummary(CSimpleStream& out);
  void FillListEntry(tag_QstJobList& entry);
  void FillHandleEntry(tag_QstJobhList& entry);
  // The archive index's entry of a job record (handle given: a scanned folder's).
  static void FillArchiveEntry(tag_QstArchJobList& entry, uint32_t handle, const tag_XmlJob& record);
  // The job's record of the work list: figures of the job record, its server list and
  // (record version 2010 and later) the submitting client's host identity.
  void FillWorkEntry(tag_QstJobWList& entry);
  uint32_t AppUpTimeout();

  JobQueueHost* Host() const { return host_; }

 private:
  // Whether the job's file is written at all (the job counts as saved either way): not for
  // a job whose plug-in is missing, which is logged and keeps its files as found.
  bool Writable();
  // Puts the record into the job's document before its file is printed; false (logged, the
  // document compacted again) when it cannot be.
  bool RecordIntoDocument(const std::wstring& jobFile);
  // Store's write of the job file, in the order of the bytes taken: no other thread reaches
  // the job meanwhile (a new one, or the caller holds the queue lock), so its file form is
  // printed straight into the file a piece at a time rather than taken whole first (a large
  // job's bytes would be held once more, in fresh memory); the document is compacted after.
  // False (logged) when the file could not be written.
  bool WriteJobFileNow();
  void LogMgr(int level, int id, std::initializer_list<fc::FmtArg> args);
  // Logs a refusal of the job's creation and keeps its text for CreateError.
  void RefuseCreation(int id, std::initializer_list<fc::FmtArg> args);
  void LogJob(int level, const std::wstring& text);
  void LogJobRes(int level, int id, std::initializer_list<fc::FmtArg> args);
  void Notify(uint32_t type, const std::wstring& text);
  std::wstring ServerText(TheServerManager& server);
  // The performance figures after a task time was added; entryServers holds the server of
  // each of the job's server entries (null when unknown), in the entries' order.
  void UpdatePerformance(const std::vector<TheServerManager*>& entryServers);
  void DeleteFolderFiles();
  // No job file is written from now on (it is removed or moved away); a write under way
  // ends first.
  void EndJobFileWrites();
  // Job file writes again (an archive that failed and put the files back).
  void ResumeJobFileWrites();
  // The path of the job's file of that extension.
  std::wstring FilePath(const wchar_t* extension) const;
  bool AssignContinuing(TheServerManager& server, TheServerTask& assignment, tagQstJobServer* entry);
  bool AssignFresh(TheServerManager& server, TheServerTask& assignment, tagQstJobServer* entry);
  bool AssignSingle(TheServerManager& server, TheServerTask& assignment, bool contextSwitch);
  // Marks the server's entry as handed a block since the job's last restart, storing the
  // job file when the entry said otherwise.
  void NoteRun(TheServerManager& server);

  JobQueueHost* host_;
  std::shared_ptr<JobFileWrites> writes_ = std::make_shared<JobFileWrites>();

  bool changed_ = false;
  bool depWarned_ = false;
  bool pluginMissing_ = true;
  bool archiveFailed_ = false;
  bool completionMailed_ = false;
  int progressMark_ = 0;
  bool queued_ = false;
  bool started_ = false;
  bool noRetries_ = false;
  int excluded_ = 0;
  std::map<uint32_t, uint32_t> taskFailures_;

  std::wstring folder_;
  size_t nameAt_ = 0;        // where the name begins in folder_, after the handle
  class FolderFlushAhead;
  std::unique_ptr<FolderFlushAhead> queueFlush_;  // FlushQueueFolderAhead's, until Store
  bool zipArchive_ = false;  // the archive is "<name>.zip", else "<name>.prz"
  std::wstring createError_;

  // What a job list reads of every job fills two cache lines: the task table and record
  // pointers, then the listed fields.
  alignas(64) nrTaskManager* tasks_ = nullptr;
  tag_XmlJob* record_ = nullptr;
  ListFields listed_;
  static_assert(sizeof(ListFields) + 2 * sizeof(void*) <= 192, "the listed members fill three cache lines");
  static_assert((kJobPathLimit - 14) / 2 + 32 <= ListFields::kTextBytes,
                "the listed texts hold the longest name a job folder allows and a type name");
  nrJServerList* servers_ = nullptr;
  nrPlugin* plugin_ = nullptr;
  bool ownPlugin_ = false;  // a default plug-in made here, not by the plug-in manager
  bool sharedPlugin_ = false;  // the job list's instance for the job type (SharedPlugin)
  nrCJob* job_ = nullptr;
  nrCJobManager* jobManager_ = nullptr;
  nrSysLog* jobLog_ = nullptr;  // made by JobLog
  bool jobLogEnded_ = false;     // closed for good with the job's files
};

// The job log's file flushed to disk, after FlushJobLog gave written (the lines are in the
// file): called without the queue lock, so that a change's task status lines are on disk
// before it is answered. True when they are, or the log went with its job meanwhile;
// false (logged) otherwise.
bool SyncJobLogFile(const std::wstring& path, bool written, nrSysLog* log);

// A client's change of one job, stored before it is answered without holding the queue
// lock for the write (see JobFileWrites): apply makes it and the job file's bytes are taken
// under the lock; they are written after it is released; done follows under the lock once
// they are stored. When they could not be, undo puts back what apply changed, unless a
// later change was taken meanwhile (its bytes hold this change too, so it stays), and the
// job is marked changed so that it is written again. Each step runs with the queue lock
// held and finds the job again with find; done and undo act on the job as it stands then.
struct JobEdit {
  std::function<TheJobManager*()> find;         // null when there is no such job
  std::function<int(TheJobManager&)> apply;     // 0, or a refusal that changed nothing
  std::function<void(TheJobManager&)> undo;     // may be empty
  std::function<void(TheJobManager&)> done;     // may be empty
};
inline constexpr int kJobEditStored = 0;
inline constexpr int kJobEditNotStored = -1;
inline constexpr int kJobEditNoJob = -2;
// kJobEditStored, kJobEditNotStored (logged), kJobEditNoJob, or apply's refusal. Called
// without the queue lock (with it held, the write happens under it).
int EditJob(SimpleLock& queueLock, const JobEdit& edit);
