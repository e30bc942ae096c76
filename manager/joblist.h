// TheJobList: every job of the manager and the queue, the order in which jobs are offered
// to idle servers.
//
// The job collection owns one controller (TheJobManager) per job, in the order the jobs
// were added. The queue holds the jobs that may be offered servers, sorted stably by
// weight (priority times server-group weight, truncated; lower first), then submission
// date, then submission time of day. Job handles are 31-bit, never 0, and unique among the
// jobs of the list, the archive index and the handles reserved for submissions in progress.
//
// Indexes, so that taking a job in costs no pass over the others:
// - each job's place key (weight, submission date, time of day) is kept beside it, in the
//   queue and in the collection (which listings put in queue order). The list's own priority
//   change and RecordChanged take the changed job's key alone; the next change of the queue
//   and the next listing put the jobs in order from the kept keys, as a stable sort does.
//   After a change of any server group (gServerGroupWeightEpoch) every key is taken again. A
//   new job takes its place by a binary search among the kept keys: the place a stable sort
//   with the job at the end gives it.
// - the jobs by handle, and the number of jobs of each name folded to lower case, for
//   FindJob and HasJobNamed; RecordChanged takes a job's new name.
// - each job keeps what a listing shows of its record (TheJobManager::ListedFields), made when
//   the job joins the list and again at RecordChanged.
//
// Locks: every operation is called with the manager's queue lock held.
#pragma once

#include <cstdint>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include "datamodel/records/recordlists.h"
#include "foundation/archive/compress.h"
#include "manager/jobhost.h"

class TheJobManager;
class TheServerManager;
class TheServerTask;
class nrCJob;
class nrCJobList;
class nrCJobhList;
class nrCJobWList;
class nrPlugin;
class nrPluginManager;

// The longest printed job list (get joblist) the manager lets the queue grow to: clients take
// a list that long as one compressed block, and expand no block longer than kMaxBlockData.
// The document's head, tail and closing zero byte take the rest.
inline constexpr size_t kListBytesLimit = g_Comp::kMaxBlockData - 4096;
// The most jobs the manager lets the queue grow to: a client's job list record keeps its
// entries in one array, kept below 0x0FFFFFF8 bytes (their texts live apart; over three
// million entries, so that the printed list's length is the limit that binds).
inline constexpr size_t kListEntriesLimit = (0x0FFFFFF8u - 1) / sizeof(tag_QstJobList);

// Appends a record text in UTF-8 as a job list holds it: at most kListTextSize - 1
// characters; plain ASCII is copied as it is.
void AppendListText(std::string& out, const wchar_t* text);
// Whether a job list document shows the UTF-8 text as it is: it holds no markup character
// and no control character, the only bytes the XML library's escaping rewrites.
bool ListTextIsPlain(const char* text, size_t n);

// What the job list's answer needs of each job, copied under the queue and server locks so
// that the session prints the answer after it released them: per job, in the list's order,
// its handle, state and type version, and its name and type name in UTF-8, each cut as the
// list record cuts it. The texts of all jobs lie one after the other in one buffer.
struct JobListCopy {
  struct Line {
    uint32_t handle;
    uint16_t state;
    bool plain;  // the name and the type name need no escaping (ListTextIsPlain)
    uint32_t plugVersion;
    uint32_t nameBytes;  // the name's bytes in texts, then plugBytes of the type name
    uint32_t plugBytes;
  };
  std::vector<Line> lines;
  std::string texts;
  // Kept by TheJobList::CopyJobListPart between the parts of one copy.
  uint64_t generation = 0;
  int restarts = 0;
  // The buffer the session writes the answer into, kListAnswerChunk bytes at a time.
  std::string answer;
  // The compressed block of a long answer, written as the answer is printed.
  std::string block;
};

// Bytes of a job list's answer written to the client at a time.
inline constexpr size_t kListAnswerChunk = 256 * 1024;

// Copies kept between whole-queue listings. With thousands of jobs a copy and its answer
// buffer take megabytes, and memory new to the process costs a page fault per page at its
// first touch (on some machines more than the listing itself), which the allocator would
// have the next listing pay again once it gave the memory back to the system. Safe to use
// without the queue lock.
class JobListCopies {
 public:
  // A kept copy, empty but with its buffers, or a new one.
  std::unique_ptr<JobListCopy> Take();
  // Keeps the copy for the next listing, unless as many are kept already or its buffers are
  // much larger than it used (the queue got shorter).
  void Give(std::unique_ptr<JobListCopy> copy);

 private:
  // Listings that run at the same time beyond these make their own copies.
  static constexpr size_t kKept = 2;
  std::mutex mutex_;
  std::vector<std::unique_ptr<JobListCopy>> kept_;
};

class TheJobList {
 public:
  explicit TheJobList(JobQueueHost* host);
  ~TheJobList();
  TheJobList(const TheJobList&) = delete;
  TheJobList& operator=(const TheJobList&) = delete;

  // A new unique handle: of no job listed, reserved, held with a name (HoldName) or archived.
  uint32_t NewHandle();
  // A new unique handle kept from every later NewHandle until released or used by
  // CreateJob with that handle.
  uint32_t ReserveHandle();
  void ReleaseHandle(uint32_t handle);

  TheJobManager* FindJob(uint32_t handle) const;
  bool HasJob(uint32_t handle) const;
  // A job whose given name equals the text, ignoring case.
  bool HasJobNamed(const wchar_t* name) const;
  // A submission in progress holds its job's name from the moment the job is created
  // until the job joins the list (AddJob) or is given up (ReleaseName), so that a second
  // submission of the name is refused while the first is received and stored.
  // NameTaken: a job of the list or a held name equals the text, ignoring case.
  bool NameTaken(const wchar_t* name) const;
  void HoldName(uint32_t handle, const wchar_t* name);
  void ReleaseName(uint32_t handle);

  // A new controller for a loaded job with a new handle (or the reserved one given): not
  // yet in any list. Null on failure (its files are removed, 1109 logged for errors). The
  // controller's job may take job's parsed document over (job keeps its record only).
  // On failure, reason (when given) receives why, as logged.
  // A job that would make the printed job list longer than the list limit is refused (1088):
  // clients read the list in one reply of at most that size.
  TheJobManager* CreateJob(nrCJob& job, uint32_t reservedHandle = 0xFFFFFFFFu, std::wstring* reason = nullptr);
  // CreateJob in two steps, for a submission that makes its job without holding up the
  // queue. HoldNewJob, under the queue lock: a new handle held with the name (HoldName) when
  // the list has room for the job, else JOB_INVALID_HANDLE with the reason (1088 logged).
  // MakeJob, without the queue lock: the controller of the job for that handle, its folder
  // made and its job type's job prepared from the whole document; it touches nothing of the
  // list but the shared job types (SharedPlugin, which locks them itself). Null on failure
  // as CreateJob; the name and handle stay held until ReleaseName.
  uint32_t HoldNewJob(nrCJob& job, const wchar_t* name, std::wstring* reason);
  TheJobManager* MakeJob(nrCJob& job, uint32_t handle, std::wstring* reason);
  // Whether a job of that name and type fits the list limit beside the jobs listed and the
  // submissions under way.
  bool ListHasRoomFor(const wchar_t* name, const wchar_t* plugName) const;
  // The longest printed job list and the most jobs that the list lets grow to
  // (kListBytesLimit, kListEntriesLimit; tests make them small).
  void SetListLimit(size_t bytes, size_t entries = kListEntriesLimit) {
    listLimit_ = bytes;
    entryLimit_ = entries;
  }
  TheJobManager* CreateJobFromFile(const wchar_t* path);
  // A controller for a stored job folder, keeping its handle; the task state is recovered
  // from the job log. Null when the job file does not load (the files stay).
  TheJobManager* LoadJob(const wchar_t* path);
  // The same for a job file parsed already (nrCJob::LoadJob succeeded); the controller's job
  // may take job's parsed document over. Its document is left parsed, for the caller to
  // compact (see TheJobManager).
  TheJobManager* LoadParsedJob(nrCJob& job);

  // The registry's instance of a job type's plug-in (name and version as CreateInstance takes
  // them) that serves every job of the type: made at the first job that asks, destroyed with
  // the list after its jobs. An instance holds only its descriptor and makes and destroys its
  // jobs' objects, so one serves them all (one per job cost a queue 2 KB a job). Null when the
  // registry has none (nothing is kept: the next job asks the registry again). Thread-safe.
  nrPlugin* SharedPlugin(nrPluginManager* registry, const wchar_t* name, uint32_t version);

  void AddJob(TheJobManager* job);
  // A job of the list whose record was changed from outside the list (its name, priority,
  // submission time, server group or type may be new): the indexes and the fields the job
  // keeps for listings take the new values.
  void RecordChanged(TheJobManager* job);
  void Enqueue(TheJobManager* job);
  // Jobs enqueued between these two calls take their places in the queue at once, in the
  // second: the order (and the group preemption) of enqueueing them one after the other, for
  // the whole job folder at start without placing each job among all the others.
  void BeginBatch();
  void EndBatch();
  void Dequeue(TheJobManager* job);
  void RemoveJob(uint32_t handle);
  bool SetPriority(uint32_t handle, int32_t priority);

  bool AssignServer(TheServerManager& server, TheServerTask& assignment);
  // The work of the offers of servers so far, counted for tests: dependency lists read and
  // jobs asked whether they take the offered server (TheJobManager::AssignTasks).
  struct OfferWork {
    uint64_t dependencyChecks = 0;
    uint64_t assignChecks = 0;
  };
  const OfferWork& OfferWorkDone() const { return offerWork_; }
  bool HasUngroupedWork();
  bool HasAssignableJob();
  bool IsBlockedByDependency(TheJobManager* job);
  void RemoveDependencyEverywhere(uint32_t handle);
  void ReleaseServerEverywhere(TheServerManager& server);
  void ServerRemoved(const tag_GMAC& server, bool dropEntry);
  // Saves every changed job; false when any could not be stored.
  bool SaveAll(bool notify);
  void StopAll();
  int Count() const { return static_cast<int>(jobs_.size()); }
  // The retention pass: true when it queued a job for removal. It looks at the jobs marked
  // since it last ran (RetentionDue), not at every job: it runs after every change the main
  // loop applies, and one change must not cost a walk over a long queue. Every job is looked
  // at when the retention settings changed, and once in kRetentionWalkMs, as a completed
  // job's days count on by themselves.
  bool Update();
  // Marks a job for the next retention pass: a job added or queued, whose record or flags
  // changed, or that completed.
  void RetentionDue(const TheJobManager* job);
  // The jobs the retention passes have looked at so far, counted for tests.
  uint64_t RetentionLooks() const { return retentionLooks_; }
  static constexpr uint64_t kRetentionWalkMs = 60 * 1000;

  // Puts the listed jobs in queue order with their keys taken now, as a listing would: the
  // manager does it once it has loaded the stored jobs and the server groups, before it
  // listens, so that the first listing after a start reads no job's record for its key. It
  // also makes the copy the first listing takes (Copies), its memory touched, so that the
  // first listing pays no more for its buffers than the later ones. An empty list is left
  // as it is.
  void OrderForListing();
  // Whether the listed jobs are in queue order with current keys (a listing reads no key).
  bool OrderedForListing() const;
  void FillJobList(nrCJobList& list);
  // The same entries as FillJobList, into the compact copy.
  void CopyJobList(JobListCopy& copy);
  // The same copy made in parts, one part per call (each under the locks that CopyJobList
  // needs, which the caller may release between the parts): copies up to most further
  // entries and says whether the copy is complete. A job added, removed or moved since the
  // copy began starts it again; after two such restarts the rest is copied at once.
  bool CopyJobListPart(JobListCopy& copy, size_t most);
  JobListCopies& Copies() { return copies_; }
  void FillJobHandleList(nrCJobhList& list);
  // One work record per job (TheJobManager::FillWorkEntry), in queue order.
  void FillJobWorkList(nrCJobWList& list);
  // The same list made in parts, as CopyJobListPart makes its copy (the caller may release
  // the locks between the parts; a job added, removed or moved meanwhile starts the list
  // again, and after two such restarts the rest is made at once): up to most further
  // records per call; true once the list is complete.
  struct WorkListProgress {
    bool begun = false;
    uint64_t generation = 0;
    int restarts = 0;
    size_t filled = 0;  // the entries filled so far (a list filled again holds more before its end)
  };
  bool FillJobWorkListPart(nrCJobWList& list, WorkListProgress& progress, size_t most);

  // Queue order: whether a comes before b.
  static bool CompareJobs(TheJobManager* a, TheJobManager* b);

  // For lists and tests: the controllers in collection order and in queue order.
  const std::vector<TheJobManager*>& Jobs() const { return jobs_; }
  const std::vector<TheJobManager*>& Queue() const { return queue_; }
  bool InQueue(const TheJobManager* job) const;

  // A job's place in queue order, taken once: a job's weight may look up its server group, so
  // the sorts compare these keys rather than asking each job again at every comparison.
  struct QueueKey {
    int weight;
    uint32_t year, month, day, ms;
    TheJobManager* job;
    explicit QueueKey(TheJobManager* j);
    QueueKey() : weight(0), year(0), month(0), day(0), ms(0), job(nullptr) {}
    // The order of CompareJobs.
    bool operator<(const QueueKey& o) const;
  };

 private:
  // The kept keys made current and the queue put in order, when anything that may change a
  // key changed since they were taken.
  void RefreshKeys();
  bool KeysCurrent() const;
  void IndexJob(TheJobManager* job);
  void UnindexJob(TheJobManager* job);
  // Takes the job out of the queue and its key out of the kept keys.
  void EraseFromQueue(TheJobManager* job);
  void SortQueue();
  // jobs_ in queue order, as a stable sort of it gives, its keys taken again when a server
  // group changed.
  void SortJobs();
  // The job's key taken again and the job moved, in jobs_ and in the queue, to the place a
  // stable sort of either with the new key gives it.
  void KeyChanged(TheJobManager* job);
  void PreemptForGroup(TheJobManager* job);
  void Remove(TheJobManager* job);
  // Logs 1109 and answers its text.
  std::wstring LogCreateError(int code, const wchar_t* text);
  // Whether the list has room for the job (ListHasRoomFor); else 1088 is logged and given as
  // the reason.
  bool RoomForNewJob(nrCJob& job, std::wstring* reason) const;

  JobQueueHost* host_;
  OfferWork offerWork_;
  std::vector<TheJobManager*> queue_;  // not owned
  std::vector<QueueKey> keys_;         // queue_'s keys, in step with it while keysValid_
  bool keysValid_ = true;
  bool queueInOrder_ = true;           // queue_ in the order of keys_ (while keysValid_)
  // While queue_ is not in order: the one job whose key changed since it was, and its key
  // then (null when more changed).
  TheJobManager* queueMoved_ = nullptr;
  QueueKey queueMovedFrom_{};
  uint64_t groupEpoch_ = 0;            // gServerGroupWeightEpoch() when keys_ were taken
  std::vector<TheJobManager*> jobs_;   // owned
  // Each job's place key, in step with jobs_, taken when the job joins the list and again
  // only for a job whose record or priority changed, or for all when a server group changed
  // (jobKeysEpoch_ is gServerGroupWeightEpoch() when they were taken): a listing puts the
  // jobs in queue order from these keys without reading every job's record again.
  std::vector<QueueKey> jobKeys_;
  uint64_t jobKeysEpoch_ = 0;
  // Whether jobs_ is in the order of jobKeys_; when not, and movedJob_ is set, only that
  // job's key changed since it was, from movedFrom_.
  bool jobsInOrder_ = false;
  TheJobManager* movedJob_ = nullptr;
  QueueKey movedFrom_{};
  std::unordered_map<uint32_t, TheJobManager*> byHandle_;
  std::unordered_map<std::wstring, int> nameCount_;                // folded name -> jobs
  struct Indexed {
    std::wstring folded;  // the job's folded name
    size_t listBytes;     // its entry in a printed job list at most, when it was indexed
  };
  std::unordered_map<const TheJobManager*, Indexed> named_;
  size_t listBytes_ = 0;  // the entries of every indexed job, as counted in named_
  JobListCopies copies_;
  uint64_t generation_ = 0;  // counts the changes of jobs_'s members, order and listed texts
  size_t listLimit_ = kListBytesLimit;
  size_t entryLimit_ = kListEntriesLimit;
  std::set<uint32_t> reserved_;
  // The retention pass's marks: job handles in the order marked, each once among those not
  // taken yet (from retentionNext_ on).
  std::vector<uint32_t> retentionDue_;
  size_t retentionNext_ = 0;
  std::unordered_set<uint32_t> retentionMarked_;
  bool retentionWalked_ = false;       // a walk over every job was made
  uint64_t retentionWalkAtMs_ = 0;     // when the next walk over every job is due
  uint32_t retentionHandling_[3] = {};  // the settings of the last walk: handling and days
  uint64_t retentionLooks_ = 0;
  std::unordered_map<uint32_t, std::wstring> heldNames_;  // handle -> folded name
  bool batch_ = false;
  std::vector<TheJobManager*> batched_;  // enqueued during the batch, in order
  struct SharedPluginEntry {
    nrPluginManager* registry;
    std::wstring name;
    uint32_t version;
    nrPlugin* plugin;  // the registry's, returned to it by the destructor
  };
  std::mutex pluginsLock_;
  std::vector<SharedPluginEntry> plugins_;  // guarded by pluginsLock_
};
