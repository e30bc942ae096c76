// The job list: handles, creation of controllers, queue order, offering servers to the
// queue, server-group preemption, dependencies and the retention pass.
#include "manager/joblist.h"

#include <algorithm>
#include <cwchar>
#include <cwctype>
#include <tuple>

#include "datamodel/jobs/job.h"
#include "datamodel/plugins/pluginmanager.h"
#include "datamodel/records/recordlists.h"
#include "datamodel/records/xmlloaderror.h"
#include "datamodel/servers/servergroups.h"
#include "foundation/core/globallog.h"
#include "foundation/core/textcodec.h"
#include "foundation/core/wformat.h"
#include "foundation/logs/nrsyslog.h"
#include "foundation/system/dozad.h"
#include "foundation/system/resmgr.h"
#include "manager/clients.h"
#include "manager/gtimems.h"
#include "manager/jobmanager.h"
#include "manager/randomdraw.h"
#include "manager/servermanager.h"
#include "platform/clock/clock.h"

namespace {

bool EqualNoCase(const wchar_t* a, const wchar_t* b) {
  for (;; ++a, ++b) {
    if (std::towlower(static_cast<wint_t>(*a)) != std::towlower(static_cast<wint_t>(*b))) return false;
    if (*a == L'\0') return true;
  }
}

uint32_t TimeOfDayMs(const tag_GTIME& t) {
  return ((static_cast<uint32_t>(t.hour) * 60 + static_cast<uint32_t>(t.minute)) * 60 +
          static_cast<uint32_t>(t.second)) * 1000 + static_cast<uint32_t>(t.millisecond);
}

bool IsComplete(TheJobManager* job) { return job->Record() != nullptr && (job->Record()->Flags & JOB_COMPLETE); }

// Whether a dependency check of the job may warn it (TheJobList::IsBlockedByDependency):
// otherwise the check only reads.
bool MayWarnOfDependency(TheJobManager* job) {
  return !(job->Record()->Flags & JOB_HASDEPENDENCIES) && !job->DependencyWarned();
}

// The controller's members, every cache line of them.
void PrefetchController(const TheJobManager* job) {
  const char* bytes = reinterpret_cast<const char*>(job);
  for (size_t at = 0; at < sizeof(TheJobManager); at += 64) __builtin_prefetch(bytes + at);
}

// What an offer of a server reads through a controller whose members are at hand: the
// record's flags, the task table's counters and the job's dependency list.
void PrefetchOfferReads(TheJobManager* job) {
  if (job->Record() != nullptr) __builtin_prefetch(&job->Record()->Flags);
  if (job->Tasks() != nullptr) job->Tasks()->PrefetchCounters();
  if (job->Job() != nullptr) __builtin_prefetch(job->Job()->Dependencies());
}

// The name as HasJobNamed compares it: each character in lower case, as EqualNoCase takes it.
std::wstring Folded(const wchar_t* name) {
  std::wstring folded(name != nullptr ? name : L"");
  for (wchar_t& c : folded) c = static_cast<wchar_t>(std::towlower(static_cast<wint_t>(c)));
  return folded;
}

// Bytes of one text in a printed job list at most: cut as the list cuts it, in UTF-8, and
// every character that the list escapes counted at the longest escape ("&quot;", "&#x1F;").
size_t ListedTextBytes(const wchar_t* text) {
  size_t bytes = 0;
  if (text == nullptr) return 0;
  for (size_t n = 0; n < static_cast<size_t>(kListTextSize - 1) && text[n] != 0; ++n) {
    const uint32_t c = static_cast<uint32_t>(text[n]);
    if (c < 0x80) {
      const bool escaped = c < 32 || c == '&' || c == '<' || c == '>' || c == '"' || c == '\'';
      bytes += escaped ? 6 : 1;
    } else {
      bytes += c < 0x800 ? 2 : c < 0x10000 ? 3 : 4;
    }
  }
  return bytes;
}

// One job's entry in a printed job list: its markup and numbers at their longest (159 bytes of
// markup, a handle and a type version of 10 digits, a state of 5) and its two texts.
size_t ListEntryBytes(const wchar_t* name, const wchar_t* plugName) {
  return 184 + ListedTextBytes(name) + ListedTextBytes(plugName);
}

}  // namespace

TheJobList::TheJobList(JobQueueHost* host) : host_(host) {}

TheJobList::~TheJobList() {
  queue_.clear();
  keys_.clear();
  jobKeys_.clear();
  byHandle_.clear();
  nameCount_.clear();
  named_.clear();
  for (TheJobManager* job : jobs_) delete job;
  jobs_.clear();
  // After the jobs, which use their plug-in until they are gone.
  for (const SharedPluginEntry& entry : plugins_) entry.registry->DestroyInstance(entry.plugin);
  plugins_.clear();
}

// ---- Handles and lookup ----

uint32_t TheJobList::NewHandle() {
  uint32_t h = 0;
  for (;;) {
    h = (h + (gManagerDraw15() << 16) + gManagerDraw15()) & 0x7FFFFFFFu;
    if (h == 0 || HasJob(h) || reserved_.count(h) != 0 || heldNames_.count(h) != 0) continue;
    if (host_ != nullptr && host_->ArchiveIndex().FindJob(h) >= 0) continue;
    return h;
  }
}

uint32_t TheJobList::ReserveHandle() {
  const uint32_t h = NewHandle();
  reserved_.insert(h);
  return h;
}

void TheJobList::ReleaseHandle(uint32_t handle) { reserved_.erase(handle); }

TheJobManager* TheJobList::FindJob(uint32_t handle) const {
  const auto it = byHandle_.find(handle);
  return it != byHandle_.end() ? it->second : nullptr;
}

bool TheJobList::HasJob(uint32_t handle) const { return FindJob(handle) != nullptr; }

bool TheJobList::HasJobNamed(const wchar_t* name) const {
  if (name == nullptr) return false;
  return nameCount_.count(Folded(name)) != 0;
}

bool TheJobList::NameTaken(const wchar_t* name) const {
  if (HasJobNamed(name)) return true;
  if (name == nullptr || heldNames_.empty()) return false;
  const std::wstring folded = Folded(name);
  for (const auto& held : heldNames_) {
    if (held.second == folded) return true;
  }
  return false;
}

void TheJobList::HoldName(uint32_t handle, const wchar_t* name) { heldNames_[handle] = Folded(name); }

void TheJobList::ReleaseName(uint32_t handle) { heldNames_.erase(handle); }

void TheJobList::IndexJob(TheJobManager* job) {
  // The first job of a handle stays the one found, as the walk over the collection found it.
  byHandle_.emplace(job->Handle(), job);
  std::wstring folded = Folded(job->Name());
  ++nameCount_[folded];
  const tag_XmlJob* record = job->Record();
  const size_t entry = record != nullptr ? ListEntryBytes(record->Name, record->PlugName)
                                         : ListEntryBytes(nullptr, nullptr);
  listBytes_ += entry;
  named_[job] = Indexed{std::move(folded), entry};
  ++generation_;
}

void TheJobList::UnindexJob(TheJobManager* job) {
  const auto named = named_.find(job);
  if (named == named_.end()) return;
  const auto count = nameCount_.find(named->second.folded);
  if (count != nameCount_.end() && --count->second <= 0) nameCount_.erase(count);
  listBytes_ -= named->second.listBytes;
  named_.erase(named);
  ++generation_;
  for (auto it = byHandle_.begin(); it != byHandle_.end(); ++it) {
    if (it->second != job) continue;
    const uint32_t handle = it->first;
    byHandle_.erase(it);
    // Another job of the same handle, if any, is found from now on.
    for (TheJobManager* other : jobs_) {
      if (other != job && other->Handle() == handle && named_.count(other) != 0) {
        byHandle_.emplace(handle, other);
        break;
      }
    }
    break;
  }
}

void TheJobList::RecordChanged(TheJobManager* job) {
  if (job == nullptr) return;
  RetentionDue(job);
  job->RefreshListFields();
  if (named_.count(job) == 0) return;
  UnindexJob(job);
  IndexJob(job);
  KeyChanged(job);
}

bool TheJobList::InQueue(const TheJobManager* job) const {
  return std::find(queue_.begin(), queue_.end(), job) != queue_.end();
}

// ---- Creation ----

std::wstring TheJobList::LogCreateError(int code, const wchar_t* text) {
  nrSysLog* log = host_ != nullptr ? host_->ManagerLog() : nullptr;
  if (log != nullptr) log->LogRes(LOG_ERROR, 1109, code, text != nullptr ? text : L"");
  return FormatRes(1109, {code, text != nullptr ? text : L""});
}

bool TheJobList::ListHasRoomFor(const wchar_t* name, const wchar_t* plugName) const {
  // Submissions under way (their names held) may still join, each at the longest entry:
  // two texts of kListTextSize - 1 characters escaped at 6 bytes each.
  const size_t longest = ListEntryBytes(nullptr, nullptr) + 2 * 6 * static_cast<size_t>(kListTextSize - 1);
  const size_t pending = heldNames_.size() * longest;
  return listBytes_ + pending + ListEntryBytes(name, plugName) <= listLimit_ &&
         static_cast<size_t>(Count()) + heldNames_.size() < entryLimit_;
}

bool TheJobList::RoomForNewJob(nrCJob& job, std::wstring* reason) const {
  if (ListHasRoomFor(job.Name(), job.PluginName())) return true;
  // A job the list took beyond this could not be listed by any client any more.
  nrSysLog* log = host_ != nullptr ? host_->ManagerLog() : nullptr;
  if (log != nullptr) log->LogRes(LOG_ERROR, 1088, Count());
  if (reason != nullptr) *reason = FormatRes(1088, {Count()});
  return false;
}

TheJobManager* TheJobList::CreateJob(nrCJob& job, uint32_t reservedHandle, std::wstring* reason) {
  if (!RoomForNewJob(job, reason)) {
    if (reservedHandle != JOB_INVALID_HANDLE) reserved_.erase(reservedHandle);
    return nullptr;
  }
  TheJobManager* controller = MakeJob(job, reservedHandle != JOB_INVALID_HANDLE ? reservedHandle : NewHandle(), reason);
  if (reservedHandle != JOB_INVALID_HANDLE) reserved_.erase(reservedHandle);
  return controller;
}

uint32_t TheJobList::HoldNewJob(nrCJob& job, const wchar_t* name, std::wstring* reason) {
  if (!RoomForNewJob(job, reason)) return JOB_INVALID_HANDLE;
  const uint32_t handle = NewHandle();
  HoldName(handle, name);
  return handle;
}

TheJobManager* TheJobList::MakeJob(nrCJob& job, uint32_t handle, std::wstring* reason) {
  auto* controller = new TheJobManager(host_);
  bool ok = false;
  std::wstring error;
  try {
    job.SetHandle(handle);
    ok = controller->MakeJobPaths(job);
    // The new folder's entry is flushed while the job is prepared and its file written.
    if (ok) controller->FlushQueueFolderAhead();
    ok = ok && controller->CreatePlugin(job, handle);
    if (!ok) error = controller->CreateError();
  } catch (doZad& e) {
    error = LogCreateError(static_cast<int>(e.GetError()), e.GetErrorText());
    ok = false;
  } catch (doZad* e) {
    error = LogCreateError(static_cast<int>(e->GetError()), e->GetErrorText());
    delete e;
    ok = false;
  } catch (const nrXmlLoadError& e) {
    error = LogCreateError(static_cast<int>(e.GetError()), e.GetErrorText());
    ok = false;
  }
  if (!ok && reason != nullptr) *reason = error;
  if (!ok) {
    controller->DiscardFiles();
    delete controller;
    return nullptr;
  }
  return controller;
}

nrPlugin* TheJobList::SharedPlugin(nrPluginManager* registry, const wchar_t* name, uint32_t version) {
  if (registry == nullptr || name == nullptr) return nullptr;
  std::lock_guard<std::mutex> guard(pluginsLock_);
  for (const SharedPluginEntry& entry : plugins_) {
    if (entry.registry == registry && entry.version == version && entry.name == name) return entry.plugin;
  }
  nrPlugin* plugin = registry->CreateInstance(name, version);
  if (plugin != nullptr) plugins_.push_back({registry, name, version, plugin});
  return plugin;
}

TheJobManager* TheJobList::CreateJobFromFile(const wchar_t* path) {
  nrCJob job;
  if (path == nullptr || !job.LoadJob(path)) return nullptr;
  return CreateJob(job);
}

TheJobManager* TheJobList::LoadJob(const wchar_t* path) {
  nrCJob job;
  if (path == nullptr || !job.LoadJob(path)) return nullptr;
  return LoadParsedJob(job);
}

TheJobManager* TheJobList::LoadParsedJob(nrCJob& job) {
  auto* controller = new TheJobManager(host_);
  bool ok = false;
  try {
    ok = controller->MakeJobPaths(job) && controller->CreatePlugin(job, JOB_INVALID_HANDLE);
  } catch (doZad&) {
    ok = false;
  } catch (doZad* error) {
    delete error;
    ok = false;
  } catch (const nrXmlLoadError&) {
    ok = false;
  }
  if (!ok) {
    delete controller;
    return nullptr;
  }
  controller->Tasks()->ResetAssigned();
  if (!controller->RecoverFromJobLog()) {
    delete controller;
    return nullptr;
  }
  return controller;
}

// ---- Queue ----

bool TheJobList::CompareJobs(TheJobManager* a, TheJobManager* b) {
  const int wa = a->Weight();
  const int wb = b->Weight();
  if (wa != wb) return wa < wb;
  const tag_GTIME& sa = a->Record()->Submitted;
  const tag_GTIME& sb = b->Record()->Submitted;
  const uint32_t da[3] = {static_cast<uint32_t>(sa.year), static_cast<uint32_t>(sa.month), static_cast<uint32_t>(sa.day)};
  const uint32_t db[3] = {static_cast<uint32_t>(sb.year), static_cast<uint32_t>(sb.month), static_cast<uint32_t>(sb.day)};
  for (int i = 0; i < 3; ++i) {
    if (da[i] != db[i]) return da[i] < db[i];
  }
  return TimeOfDayMs(sa) < TimeOfDayMs(sb);
}

TheJobList::QueueKey::QueueKey(TheJobManager* j) : job(j) {
  weight = j->Weight();
  const tag_GTIME& t = j->Record()->Submitted;
  year = static_cast<uint32_t>(t.year);
  month = static_cast<uint32_t>(t.month);
  day = static_cast<uint32_t>(t.day);
  ms = TimeOfDayMs(t);
}

bool TheJobList::QueueKey::operator<(const QueueKey& o) const {
  return std::tie(weight, year, month, day, ms) < std::tie(o.weight, o.year, o.month, o.day, o.ms);
}

namespace {

using QueueKey = TheJobList::QueueKey;

std::vector<QueueKey> KeysOf(const std::vector<TheJobManager*>& jobs) {
  std::vector<QueueKey> keys;
  keys.reserve(jobs.size() + 1);
  for (TheJobManager* job : jobs) keys.emplace_back(job);
  return keys;
}

void WriteBack(const std::vector<QueueKey>& keys, std::vector<TheJobManager*>& jobs) {
  jobs.clear();
  for (const QueueKey& k : keys) jobs.push_back(k.job);
}

// Moves the entry at i of a list in key order, whose key is now key, to the place a stable
// sort of the list gives it: before the entries of its new key when its key grew (it stood
// before them), behind them when it fell, where it is when it stayed.
void MoveToStablePlace(std::vector<QueueKey>& keys, std::vector<TheJobManager*>& jobs, size_t i, const QueueKey& key) {
  const QueueKey old = keys[i];
  if (!(old < key) && !(key < old)) {
    keys[i] = key;
    return;
  }
  keys.erase(keys.begin() + static_cast<std::ptrdiff_t>(i));
  jobs.erase(jobs.begin() + static_cast<std::ptrdiff_t>(i));
  const auto at = old < key ? std::lower_bound(keys.begin(), keys.end(), key)
                            : std::upper_bound(keys.begin(), keys.end(), key);
  jobs.insert(jobs.begin() + (at - keys.begin()), key.job);
  keys.insert(at, key);
}

size_t IndexOf(const std::vector<TheJobManager*>& jobs, const TheJobManager* job) {
  return static_cast<size_t>(std::find(jobs.begin(), jobs.end(), job) - jobs.begin());
}

}  // namespace

void TheJobList::SortJobs() {
  const uint64_t epoch = gServerGroupWeightEpoch();
  if (epoch != jobKeysEpoch_) {
    // Taken first: a group changed while the keys are read makes them stale again.
    jobKeysEpoch_ = epoch;
    for (size_t i = 0; i < jobs_.size(); ++i) jobKeys_[i] = QueueKey(jobs_[i]);
    jobsInOrder_ = false;
    movedJob_ = nullptr;
  }
  if (jobsInOrder_) return;
  const size_t moved = movedJob_ != nullptr ? IndexOf(jobs_, movedJob_) : jobs_.size();
  movedJob_ = nullptr;
  jobsInOrder_ = true;
  if (moved < jobs_.size()) {
    // One key changed since the jobs were in order: that job alone moves.
    const QueueKey key = jobKeys_[moved];
    jobKeys_[moved] = movedFrom_;
    MoveToStablePlace(jobKeys_, jobs_, moved, key);
    return;
  }
  if (std::is_sorted(jobKeys_.begin(), jobKeys_.end())) return;
  ++generation_;
  std::stable_sort(jobKeys_.begin(), jobKeys_.end());
  WriteBack(jobKeys_, jobs_);
}

bool TheJobList::OrderedForListing() const {
  return jobsInOrder_ && movedJob_ == nullptr && jobKeysEpoch_ == gServerGroupWeightEpoch();
}

void TheJobList::KeyChanged(TheJobManager* job) {
  ++generation_;
  const QueueKey key(job);
  const size_t at = IndexOf(jobs_, job);
  if (at < jobs_.size()) {
    // The order is put right at the next listing, as a stable sort of the jobs then gives it.
    if (jobsInOrder_ && jobKeysEpoch_ == gServerGroupWeightEpoch()) {
      movedJob_ = job;
      movedFrom_ = jobKeys_[at];
    } else {
      movedJob_ = nullptr;
    }
    jobKeys_[at] = key;
    jobsInOrder_ = false;
  }
  // The queue is put in order at its next change, as a stable sort of it then gives it.
  const size_t queued = IndexOf(queue_, job);
  if (queued >= queue_.size() || !KeysCurrent()) return;
  if (queueInOrder_) {
    queueMoved_ = job;
    queueMovedFrom_ = keys_[queued];
  } else {
    queueMoved_ = nullptr;
  }
  keys_[queued] = key;
  queueInOrder_ = false;
}

bool TheJobList::KeysCurrent() const { return keysValid_ && groupEpoch_ == gServerGroupWeightEpoch(); }

void TheJobList::RefreshKeys() {
  if (KeysCurrent()) {
    const size_t moved = !queueInOrder_ && queueMoved_ != nullptr ? IndexOf(queue_, queueMoved_) : queue_.size();
    if (moved < queue_.size()) {
      // One key changed since the queue was in order: that job alone moves.
      const QueueKey key = keys_[moved];
      keys_[moved] = queueMovedFrom_;
      MoveToStablePlace(keys_, queue_, moved, key);
    } else if (!queueInOrder_ && !std::is_sorted(keys_.begin(), keys_.end())) {
      std::stable_sort(keys_.begin(), keys_.end());
      WriteBack(keys_, queue_);
    }
    queueMoved_ = nullptr;
    queueInOrder_ = true;
    return;
  }
  queueMoved_ = nullptr;
  // Taken first: a group changed while the keys are read makes them stale again.
  groupEpoch_ = gServerGroupWeightEpoch();
  keys_ = KeysOf(queue_);
  if (!std::is_sorted(keys_.begin(), keys_.end())) {
    std::stable_sort(keys_.begin(), keys_.end());
    WriteBack(keys_, queue_);
  }
  keysValid_ = true;
  queueInOrder_ = true;
}

void TheJobList::SortQueue() { RefreshKeys(); }

void TheJobList::AddJob(TheJobManager* job) {
  if (job == nullptr) return;
  if (named_.count(job) == 0) {
    job->RefreshListFields();
    const QueueKey key(job);
    if (jobsInOrder_ && jobKeysEpoch_ == gServerGroupWeightEpoch()) {
      // Where the next listing's stable sort with the job at the end would put it.
      const auto at = std::upper_bound(jobKeys_.begin(), jobKeys_.end(), key);
      jobs_.insert(jobs_.begin() + (at - jobKeys_.begin()), job);
      jobKeys_.insert(at, key);
    } else {
      jobs_.push_back(job);
      jobKeys_.push_back(key);
      jobsInOrder_ = false;
      movedJob_ = nullptr;
    }
    IndexJob(job);
  }
  // The job holds its name itself from now on.
  if (!heldNames_.empty()) heldNames_.erase(job->Handle());
  RetentionDue(job);
  Enqueue(job);
}

void TheJobList::Enqueue(TheJobManager* job) {
  if (job == nullptr || IsComplete(job)) return;
  RetentionDue(job);
  if (batch_) {
    if (!InQueue(job)) queue_.push_back(job);
    keysValid_ = false;
    job->SetQueued(true);
    batched_.push_back(job);
    return;
  }
  if (!InQueue(job)) {
    // Where a stable sort of the queue with the job at its end would put it: behind every job
    // that does not come after it. With the kept keys current, the queue is in their order:
    // a binary search finds the place. Otherwise the keys are taken again and, when weights
    // changed meanwhile, the whole queue is sorted with the job at its end.
    if (KeysCurrent() && queueInOrder_) {
      const QueueKey key(job);
      const auto at = std::upper_bound(keys_.begin(), keys_.end(), key);
      queue_.insert(queue_.begin() + (at - keys_.begin()), job);
      keys_.insert(at, key);
    } else {
      if (!KeysCurrent()) {
        groupEpoch_ = gServerGroupWeightEpoch();
        keys_ = KeysOf(queue_);
      }
      const QueueKey key(job);
      if (std::is_sorted(keys_.begin(), keys_.end())) {
        keys_.insert(std::upper_bound(keys_.begin(), keys_.end(), key), key);
      } else {
        keys_.push_back(key);
        std::stable_sort(keys_.begin(), keys_.end());
      }
      WriteBack(keys_, queue_);
      keysValid_ = true;
      queueInOrder_ = true;
      queueMoved_ = nullptr;
    }
  } else {
    SortQueue();
  }
  job->SetQueued(true);
  PreemptForGroup(job);
}

void TheJobList::BeginBatch() { batch_ = true; }

void TheJobList::EndBatch() {
  if (!batch_) return;
  batch_ = false;
  // A stable sort of the queue with the batch behind it puts each job where inserting them
  // one after the other would have.
  SortQueue();
  std::vector<TheJobManager*> batched;
  batched.swap(batched_);
  for (TheJobManager* job : batched) PreemptForGroup(job);
}

void TheJobList::PreemptForGroup(TheJobManager* job) {
  if (host_ == nullptr) return;
  const std::wstring group = job->GroupName();
  if (group.empty()) return;
  nrCServerGroup g;
  if (!host_->GetServerGroup(group.c_str(), g) || !g.CanSuspendExisting()) return;
  const int weight = job->Weight();
  for (int i = 0; i < host_->ServerCount(); ++i) {
    TheServerManager* server = host_->ServerAt(i);
    if (server == nullptr || !server->IsAvailable() || !g.HasServer(server->Name())) continue;
    TheJobManager* current = server->Assignment().Job();
    if (current == nullptr || current == job) continue;
    // The comparison as the queue has always made it: a job whose weight is not below the
    // running job's takes the server (see the report on group preemption).
    if (weight < current->Weight()) continue;
    const std::wstring otherGroup = current->GroupName();
    if (!otherGroup.empty()) {
      if (EqualNoCase(otherGroup.c_str(), group.c_str())) continue;
      nrCServerGroup og;
      const bool otherExists = host_->GetServerGroup(otherGroup.c_str(), og);
      if (!otherExists || og.HasServer(server->Name())) continue;
    }
    nrSysLogBase::GlobalLog(LOG_DEBUG, L"Suspending current job on %s for server group job.", server->Name());
    current->StopOnServer(*server, false);
    job->AddServerToJob(*server, true, true);
    current->ReleaseServer(*server);
  }
}

void TheJobList::EraseFromQueue(TheJobManager* job) {
  if (queueMoved_ == job) queueMoved_ = nullptr;  // the others stay as they were
  for (size_t i = queue_.size(); i-- > 0;) {
    if (queue_[i] != job) continue;
    queue_.erase(queue_.begin() + static_cast<std::ptrdiff_t>(i));
    // Taking a job out leaves the others in order.
    if (keysValid_) keys_.erase(keys_.begin() + static_cast<std::ptrdiff_t>(i));
  }
}

void TheJobList::Dequeue(TheJobManager* job) {
  EraseFromQueue(job);
  SortQueue();
}

void TheJobList::Remove(TheJobManager* job) {
  UnindexJob(job);
  // Taking a job out leaves the others in order.
  for (size_t i = jobs_.size(); i-- > 0;) {
    if (jobs_[i] != job) continue;
    jobs_.erase(jobs_.begin() + static_cast<std::ptrdiff_t>(i));
    jobKeys_.erase(jobKeys_.begin() + static_cast<std::ptrdiff_t>(i));
  }
  if (movedJob_ == job) movedJob_ = nullptr;
  EraseFromQueue(job);
  batched_.erase(std::remove(batched_.begin(), batched_.end(), job), batched_.end());
  if (host_ != nullptr) {
    for (int i = 0; i < host_->ServerCount(); ++i) {
      if (TheServerManager* s = host_->ServerAt(i)) s->ForgetJob(job);
    }
  }
}

void TheJobList::RemoveJob(uint32_t handle) {
  TheJobManager* job = FindJob(handle);
  if (job == nullptr) return;
  job->RemoveFiles();
  Remove(job);
  delete job;
}

bool TheJobList::SetPriority(uint32_t handle, int32_t priority) {
  TheJobManager* job = FindJob(handle);
  if (job == nullptr || job->Job() == nullptr) return false;
  job->Job()->SetPriority(priority);
  KeyChanged(job);
  SortQueue();
  return true;
}

// ---- Servers ----

bool TheJobList::AssignServer(TheServerManager& server, TheServerTask& assignment) {
  // A walk over a copy: an assignment may put a job back into the queue.
  const std::vector<TheJobManager*> order = queue_;
  const size_t count = order.size();
  for (size_t i = 0; i < count; ++i) {
    // With thousands of queued jobs the offer walks cold controllers: their members, then what
    // the checks read through them, are asked for ahead of time.
    if (i + 8 < count) PrefetchController(order[i + 8]);
    if (i + 4 < count) PrefetchOfferReads(order[i + 4]);
    TheJobManager* job = order[i];
    // First, as it marks a job whose tasks are all done complete, suspended or not.
    if (job->CheckComplete()) continue;
    // A suspended job takes no server. Its dependency check can only warn it (which uses up
    // the one pass the warning gives, Restart resuming it without clearing the mark), so it
    // is made only while it can.
    const bool suspended = job->Record() != nullptr && (job->Record()->Flags & JOB_SUSPENDED) != 0;
    if (suspended) {
      if (MayWarnOfDependency(job)) IsBlockedByDependency(job);
      continue;
    }
    if (IsBlockedByDependency(job)) continue;
    ++offerWork_.assignChecks;
    if (job->AssignTasks(server, assignment)) return true;
  }
  return false;
}

bool TheJobList::HasUngroupedWork() {
  for (TheJobManager* job : queue_) {
    if (!IsComplete(job) && job->GroupName().empty()) return true;
  }
  return false;
}

bool TheJobList::HasAssignableJob() {
  const size_t count = queue_.size();
  for (size_t i = 0; i < count; ++i) {
    // Asked at every turn of the main loop: the same walk over cold controllers as an offer.
    if (i + 8 < count) PrefetchController(queue_[i + 8]);
    if (i + 4 < count) PrefetchOfferReads(queue_[i + 4]);
    TheJobManager* job = queue_[i];
    if (!IsBlockedByDependency(job) && job->CanTakeWork()) return true;
  }
  return false;
}

bool TheJobList::IsBlockedByDependency(TheJobManager* job) {
  nrCJob* j = job != nullptr ? job->Job() : nullptr;
  if (j == nullptr) return false;
  ++offerWork_.dependencyChecks;
  bool blocked = false;
  nrJobDepend* deps = j->Dependencies();
  for (int i = 0; i < deps->Count() && !blocked; ++i) {
    TheJobManager* other = FindJob((*deps)[i]);
    blocked = other != nullptr && !IsComplete(other);
  }
  if (blocked && !(job->Record()->Flags & JOB_HASDEPENDENCIES) && !job->DependencyWarned()) {
    nrSysLog* log = host_ != nullptr ? host_->ManagerLog() : nullptr;
    if (log != nullptr) log->LogRes(LOG_WARNING, 1146, job->Name());
    job->SetDependencyWarned(true);
    return false;
  }
  return blocked;
}

void TheJobList::RemoveDependencyEverywhere(uint32_t handle) {
  for (TheJobManager* job : jobs_) {
    nrCJob* j = job->Job();
    if (j == nullptr || j->FindDependency(handle) < 0) continue;
    j->DelDependency(handle);
    if (host_ != nullptr) {
      host_->NotifyClients(kUpdateJob, job->HandleText().c_str());
      host_->NotifyClients(kUpdateJobDependencies, job->HandleText().c_str());
    }
  }
}

void TheJobList::ReleaseServerEverywhere(TheServerManager& server) {
  for (TheJobManager* job : jobs_) {
    if (job->Job() != nullptr && job->Job()->FindServer(server.Handle()) >= 0) job->ReleaseServer(server);
  }
}

void TheJobList::ServerRemoved(const tag_GMAC& server, bool dropEntry) {
  for (TheJobManager* job : jobs_) job->ServerRemoved(server, dropEntry);
}

bool TheJobList::SaveAll(bool notify) {
  bool stored = true;
  for (TheJobManager* job : jobs_) {
    if (!job->Changed()) continue;
    if (!job->Save(notify)) stored = false;
    job->WriteTaskStatus();
  }
  return stored;
}

void TheJobList::StopAll() {
  const std::vector<TheJobManager*> all = jobs_;
  for (TheJobManager* job : all) {
    job->StopOnServers();
    job->Save(false);
    Dequeue(job);
  }
}

// ---- Retention ----

void TheJobList::RetentionDue(const TheJobManager* job) {
  if (job == nullptr) return;
  const uint32_t handle = job->Handle();
  if (retentionMarked_.insert(handle).second) retentionDue_.push_back(handle);
}

bool TheJobList::Update() {
  const QueueSettings settings = host_ != nullptr ? host_->Settings() : QueueSettings();
  // Every job is looked at when the settings that decide its retention changed, and once in
  // a while for the days that a completed job's retention counts.
  const uint32_t handling[3] = {settings.DefJobHandling, settings.ArchiveDays, settings.DeleteDays};
  const uint64_t now = fc::clock::MonotonicMs();
  if (!retentionWalked_ || now >= retentionWalkAtMs_ || !std::equal(handling, handling + 3, retentionHandling_)) {
    retentionWalked_ = true;
    retentionWalkAtMs_ = now + kRetentionWalkMs;
    std::copy(handling, handling + 3, retentionHandling_);
    for (const TheJobManager* job : jobs_) RetentionDue(job);
  }
  // The marks are taken in order; one taken may be marked again (behind the others).
  while (retentionNext_ < retentionDue_.size()) {
    const uint32_t handle = retentionDue_[retentionNext_++];
    retentionMarked_.erase(handle);
    TheJobManager* job = FindJob(handle);
    if (job == nullptr) continue;
    ++retentionLooks_;
    tag_XmlJob* record = job->Record();
    if (record == nullptr) continue;
    const uint32_t flags = record->Flags;
    if (!(flags & JOB_COMPLETE) || job->ArchiveFailed()) {
      if (!(flags & JOB_COMPLETE) && !(flags & JOB_SUSPENDED) && job->Queued() && !job->Started()) {
        nrSysLog* log = host_ != nullptr ? host_->ManagerLog() : nullptr;
        if (log != nullptr) log->LogRes(LOG_INFO, 1512, job->Name());
        job->SetQueued(false);
      }
      continue;
    }
    if (flags & JOB_LEAVEINQUEUE) continue;

    // Whole days since the job ended.
    const uint32_t days = WholeDaysSince(record->Ended);
    const uint32_t handling = settings.DefJobHandling;
    const bool archiveNow = handling == 3 || (handling == 4 && settings.ArchiveDays <= days);
    const bool deleteNow = handling == 1 || (handling == 2 && settings.DeleteDays <= days);
    bool jobDelete = false;
    bool jobArchive = false;
    const bool afterDays = record->Version >= JOB_VERSION_230 && (flags & (JOB_ARCHIVEAFTERDAYS | JOB_DELETEAFTERDAYS));
    if (record->Version >= JOB_VERSION_230) {
      auto* job2 = dynamic_cast<nrCJob2*>(job->Job());
      const uint32_t ownDelete = job2 != nullptr ? job2->DeleteDays : 0;
      const uint32_t ownArchive = job2 != nullptr ? job2->ArchiveDays : 0;
      jobDelete = (flags & JOB_DELETEWHENDONE) || ((flags & JOB_DELETEAFTERDAYS) && days >= ownDelete);
      jobArchive = (flags & JOB_ARCHIVEWHENDONE) || ((flags & JOB_ARCHIVEAFTERDAYS) && days >= ownArchive);
    }
    if (job->Changed()) job->Save(false);

    enum { kKeep, kDelete, kArchive } action = kKeep;
    if (jobDelete) {
      action = kDelete;
    } else if (jobArchive) {
      action = kArchive;
    } else if (afterDays) {
      action = kKeep;
    } else if (deleteNow) {
      action = kDelete;
    } else if (archiveNow) {
      action = kArchive;
    }
    if (action == kKeep) continue;
    if (action == kArchive) {
      if (job->Changed()) job->Save(false);
      if (!job->Archive()) continue;
    } else {
      nrSysLog* log = host_ != nullptr ? host_->ManagerLog() : nullptr;
      if (log != nullptr) log->LogRes(LOG_INFO, 1477, job->Name());
    }
    if (host_ != nullptr) host_->QueueJobRemoval(job->Handle());
    // One removal a pass: the marks not taken yet wait for the next.
    return true;
  }
  retentionDue_.clear();
  retentionNext_ = 0;
  return false;
}

// ---- Lists ----

namespace {

// One entry per job, in the order given, written in place into an array made once at its
// final size: the list is filled under the queue lock, where growing it entry by entry
// would copy entries of kilobytes again and again. Appends instead to a list that holds
// entries already, or when the array cannot be made whole.
template <class List, class Entry>
void FillEntries(List& list, const std::vector<TheJobManager*>& jobs, void (TheJobManager::*fill)(Entry&)) {
  const int count = static_cast<int>(jobs.size());
  if (count == 0) return;
  if (list.Count() == 0 && list.Allocate(count) == count) {
    for (int i = 0; i < count; ++i) (jobs[static_cast<size_t>(i)]->*fill)(list[i]);
    return;
  }
  for (TheJobManager* job : jobs) {
    Entry entry;
    (job->*fill)(entry);
    list.Add(&entry, 1);
  }
}

}  // namespace

bool ListTextIsPlain(const char* text, size_t n) {
  for (size_t i = 0; i < n; ++i) {
    const unsigned char c = static_cast<unsigned char>(text[i]);
    if (c < 32 || c == '&' || c == '<' || c == '>' || c == '"' || c == '\'') return false;
  }
  return true;
}

void AppendListText(std::string& out, const wchar_t* text) {
  if (text == nullptr) return;
  // The listing runs under the queue lock: plain ASCII, the usual case, is copied as it is,
  // and only the rest of a text from its first other character is converted.
  const size_t limit = static_cast<size_t>(kListTextSize - 1);
  size_t n = 0;
  for (; n < limit && text[n] != 0; ++n) {
    if (static_cast<uint32_t>(text[n]) >= 0x80) break;
    out.push_back(static_cast<char>(text[n]));
  }
  if (n < limit && text[n] != 0) {
    size_t end = n;
    while (end < limit && text[end] != 0) ++end;
    out += fc::WideToUtf8(text + n, end - n);
  }
}

void TheJobList::FillJobList(nrCJobList& list) {
  SortJobs();
  FillEntries(list, jobs_, &TheJobManager::FillListEntry);
}

std::unique_ptr<JobListCopy> JobListCopies::Take() {
  {
    std::lock_guard<std::mutex> guard(mutex_);
    if (!kept_.empty()) {
      std::unique_ptr<JobListCopy> copy = std::move(kept_.back());
      kept_.pop_back();
      return copy;
    }
  }
  return std::make_unique<JobListCopy>();
}

void JobListCopies::Give(std::unique_ptr<JobListCopy> copy) {
  if (copy->lines.capacity() > 2 * copy->lines.size() + 1024) return;
  copy->lines.clear();
  copy->texts.clear();
  copy->generation = 0;
  copy->restarts = 0;
  std::lock_guard<std::mutex> guard(mutex_);
  if (kept_.size() < kKept) kept_.push_back(std::move(copy));
}

void TheJobList::OrderForListing() {
  if (jobs_.empty()) return;
  std::unique_ptr<JobListCopy> copy = copies_.Take();
  CopyJobList(*copy);
  copy->answer.resize(kListAnswerChunk);
  copies_.Give(std::move(copy));
}

void TheJobList::CopyJobList(JobListCopy& copy) {
  copy = JobListCopy{};
  CopyJobListPart(copy, jobs_.size());
}

bool TheJobList::CopyJobListPart(JobListCopy& copy, size_t most) {
  SortJobs();
  const bool begun = !copy.lines.empty();
  if (!begun || copy.generation != generation_) {
    if (begun) ++copy.restarts;
    copy.lines.clear();
    copy.texts.clear();
    copy.lines.reserve(jobs_.size());
    copy.generation = generation_;
  }
  // The list keeps changing under a long listing: the rest is copied in this part.
  if (copy.restarts >= 2) most = jobs_.size();
  const size_t count = std::min(jobs_.size(), copy.lines.size() + most);
  // Each job's fields lie kilobytes apart and, with thousands of jobs, mostly outside the
  // cache: asking for the jobs some places ahead lets those reads overlap instead of waiting
  // one after another.
  for (size_t i = copy.lines.size(); i < count; ++i) {
    if (i + 8 < count) jobs_[i + 8]->PrefetchMembers();
    if (i + 4 < count) jobs_[i + 4]->PrefetchListFields();
    TheJobManager* job = jobs_[i];
    const size_t before = copy.texts.size();
    JobListCopy::Line line{};
    if (const tag_XmlJob* record = job->Record()) {
      line.state = static_cast<uint16_t>(job->JobState());
      const TheJobManager::ListFields& listed = job->ListedFields();
      if (listed.fitted) {
        line.handle = listed.handle;
        line.plugVersion = listed.plugVersion;
        copy.texts.append(listed.texts, static_cast<size_t>(listed.nameBytes) + listed.plugBytes);
        line.nameBytes = listed.nameBytes;
        line.plugBytes = listed.plugBytes;
        line.plain = listed.plain;
      } else {
        line.handle = record->JobHandle;
        line.plugVersion = record->PlugVersion;
        AppendListText(copy.texts, record->Name);
        line.nameBytes = static_cast<uint32_t>(copy.texts.size() - before);
        AppendListText(copy.texts, record->PlugName);
        line.plugBytes = static_cast<uint32_t>(copy.texts.size() - before - line.nameBytes);
        line.plain = ListTextIsPlain(copy.texts.data() + before, copy.texts.size() - before);
      }
    }
    copy.lines.push_back(line);
  }
  return count == jobs_.size();
}

void TheJobList::FillJobWorkList(nrCJobWList& list) {
  WorkListProgress progress;
  FillJobWorkListPart(list, progress, jobs_.size());
}

bool TheJobList::FillJobWorkListPart(nrCJobWList& list, WorkListProgress& progress, size_t most) {
  SortJobs();
  if (!progress.begun || progress.generation != generation_) {
    if (progress.begun) ++progress.restarts;
    progress.begun = true;
    progress.generation = generation_;
    progress.filled = 0;
    list.reserve(jobs_.size());
  }
  if (progress.restarts >= 2) most = jobs_.size();
  const size_t count = std::min(jobs_.size(), progress.filled + most);
  // Each entry reads six texts of a record spread over kilobytes: as in a job list, the
  // jobs some places ahead are asked for so that those reads overlap. The entries a list
  // filled before holds are written over, their texts in the room they have.
  for (size_t i = progress.filled; i < count; ++i) {
    if (i + 8 < count) jobs_[i + 8]->PrefetchMembers();
    if (i + 4 < count) jobs_[i + 4]->PrefetchWorkFields();
    if (i == list.size()) list.emplace_back();
    jobs_[i]->FillWorkEntry(list[i]);
  }
  progress.filled = count;
  if (count != jobs_.size()) return false;
  list.resize(count);
  return true;
}

void TheJobList::FillJobHandleList(nrCJobhList& list) {
  SortJobs();
  FillEntries(list, jobs_, &TheJobManager::FillHandleEntry);
}
