// The job controller: folder and files, plug-in objects, servers of the job, completion,
// saving, archiving and removal. Task status and the summary are in jobstatus.cpp, task
// assignment in jobassign.cpp.
#include "manager/jobmanager.h"

#include <cerrno>
#include <cstring>
#include <cwchar>
#include <mutex>
#include <new>
#include <optional>
#include <system_error>
#include <thread>

#include "datamodel/jobs/appinfo.h"
#include "datamodel/plugins/pluginmanager.h"
#include "datamodel/records/recordlists.h"
#include "datamodel/servers/servergroups.h"
#include "foundation/core/globallog.h"
#include "foundation/core/oneline.h"
#include "foundation/core/wformat.h"
#include "foundation/logs/nrsyslog.h"
#include "foundation/system/files.h"
#include "manager/clients.h"
#include "foundation/system/fileops.h"
#include "foundation/system/resmgr.h"
#include "manager/gtimems.h"
#include "manager/joblist.h"
#include "manager/mgrlog.h"
#include "manager/servermanager.h"
#include "platform/thread/processor.h"
#include "platform/thread/threadname.h"

bool CheckJobName(const wchar_t* name, wchar_t* bad) {
  if (bad != nullptr) *bad = 0;
  if (name == nullptr || name[0] == L'\0') return false;
  const size_t n = std::wcslen(name);
  bool onlyDots = true;
  for (size_t i = 0; i < n; ++i) {
    const wchar_t c = name[i];
    if (c < 0x20 || c == 0x7F || std::wcschr(L"\\/:*?\"<>|", c) != nullptr) {
      if (bad != nullptr) *bad = c;
      return false;
    }
    if (c != L'.') onlyDots = false;
  }
  if (onlyDots) {
    if (bad != nullptr) *bad = L'.';
    return false;
  }
  const wchar_t first = name[0];
  const wchar_t last = name[n - 1];
  if (first == L' ' || first == L'.' || last == L' ' || last == L'.') {
    if (bad != nullptr) *bad = (first == L' ' || first == L'.') ? first : last;
    return false;
  }
  return true;
}

// The flush of a folder on a thread of its own, from its start until its result is taken
// (or the object ends, which waits for it).
class TheJobManager::FolderFlushAhead {
 public:
  // Throws std::system_error when no thread can be had.
  explicit FolderFlushAhead(std::wstring folder) : folder_(std::move(folder)) {
    thread_ = std::thread([this] {
      fcplatform::SetCurrentThreadName("mgr-flush");
      flushed_ = SyncToDisk(folder_);
      error_ = errno;
    });
  }
  ~FolderFlushAhead() {
    if (thread_.joinable()) thread_.join();
  }
  FolderFlushAhead(const FolderFlushAhead&) = delete;
  FolderFlushAhead& operator=(const FolderFlushAhead&) = delete;

  // Waits for the flush: true when it succeeded, else false with errno set as it left it.
  bool Flushed() {
    if (thread_.joinable()) thread_.join();
    errno = error_;
    return flushed_;
  }

 private:
  const std::wstring folder_;
  bool flushed_ = false;
  int error_ = 0;
  std::thread thread_;
};

namespace {

// The folder that holds a job folder (the queue folder), with its slash.
std::wstring HoldingFolder(std::wstring folder) {
  while (!folder.empty() && (folder.back() == L'/' || folder.back() == L'\\')) folder.pop_back();
  const size_t slash = folder.find_last_of(L"/\\");
  return slash == std::wstring::npos ? std::wstring(L".") : folder.substr(0, slash + 1);
}

}  // namespace

TheJobManager::TheJobManager(JobQueueHost* host) : host_(host) {}

TheJobManager::~TheJobManager() {
  queueFlush_.reset();
  if (jobManager_ != nullptr && plugin_ != nullptr) plugin_->DestroyJobManager(jobManager_);
  jobManager_ = nullptr;
  job_ = nullptr;
  if (plugin_ != nullptr && !sharedPlugin_) {
    nrPluginManager* pm = host_ != nullptr ? host_->Plugins() : nullptr;
    if (ownPlugin_ || pm == nullptr) {
      delete plugin_;
    } else {
      pm->DestroyInstance(plugin_);
    }
  }
  plugin_ = nullptr;
  delete jobLog_;
  jobLog_ = nullptr;
}

// ---- Logging and notification ----

void TheJobManager::LogMgr(int level, int id, std::initializer_list<fc::FmtArg> args) {
  nrSysLog* log = host_ != nullptr ? host_->ManagerLog() : nullptr;
  if (log != nullptr) log->LogResArgs(level, id, args.begin(), args.size());
}

void TheJobManager::RefuseCreation(int id, std::initializer_list<fc::FmtArg> args) {
  createError_ = FormatRes(id, args);
  // The text holds what the client gave (the name refused for its control characters among
  // it): the log shows it as the reply does, on one line.
  nrSysLog* log = host_ != nullptr ? host_->ManagerLog() : nullptr;
  if (log != nullptr) log->Log(LOG_ERROR, L"%s", fc::ShownOnOneLine(createError_).c_str());
}

void TheJobManager::LogJob(int level, const std::wstring& text) {
  if (nrSysLog* log = JobLog()) log->Queue(level, text.c_str());
}

void TheJobManager::LogJobRes(int level, int id, std::initializer_list<fc::FmtArg> args) {
  if (nrSysLog* log = JobLog()) log->LogResArgs(level, id, args.begin(), args.size());
}

nrSysLog* TheJobManager::JobLog() {
  if (jobLog_ != nullptr || jobLogEnded_ || folder_.empty()) return jobLog_;
  jobLog_ = new (std::nothrow) nrSysLog();
  if (jobLog_ == nullptr) return nullptr;
  jobLog_->Open(LogPath().c_str(), nullptr, nrLogEncoding::Utf16LE);
  jobLog_->SetConfig(nullptr);
  // Completions are acknowledged once in the file: lines a full disk kept out wait for it.
  jobLog_->SetKeepUnwritten(true);
  return jobLog_;
}

void TheJobManager::Notify(uint32_t type, const std::wstring& text) {
  if (host_ != nullptr) host_->NotifyClients(type, text.c_str());
}

std::wstring TheJobManager::ServerText(TheServerManager& server) {
  return HandleText() + L" " + server.HandleStr();
}

// ---- The job ----

uint32_t TheJobManager::Handle() const { return record_ != nullptr ? record_->JobHandle : JOB_INVALID_HANDLE; }

std::wstring TheJobManager::HandleText() const { return fc::WFormat(L"%u", Handle()); }

const wchar_t* TheJobManager::Name() const { return record_ != nullptr ? record_->UnicodeName : L""; }

const wchar_t* TheJobManager::GroupText() const {
  if (record_ == nullptr || job_ == nullptr || record_->Version < JOB_VERSION_300) return L"";
  auto* job3 = dynamic_cast<nrCJob3*>(job_);
  return job3 != nullptr ? job3->AssignedSrvGrp : L"";
}

std::wstring TheJobManager::GroupName() const { return std::wstring(GroupText()); }

int TheJobManager::JobState() {
  if (record_ == nullptr) return 1;
  if (record_->Flags & JOB_COMPLETE) return 0;
  if (record_->Flags & JOB_SUSPENDED) return 3;
  if (tasks_ == nullptr || !tasks_->IsStarted()) return 1;
  return WorkingServers() > 0 ? 2 : 4;
}

void TheJobManager::PrefetchListFields() const {
  if (record_ != nullptr) __builtin_prefetch(record_);
  if (tasks_ != nullptr) tasks_->PrefetchCounters();
  if (static_cast<size_t>(listed_.nameBytes) + listed_.plugBytes > kSecondLineTexts) {
    __builtin_prefetch(&listed_.texts[ListFields::kTextBytes - 1]);
  }
}

void TheJobManager::PrefetchWorkFields() const {
  PrefetchListFields();
  if (record_ == nullptr) return;
  // The first two lines of each text: a name of up to 32 characters, and the start of a
  // longer one from which the processor reads on by itself. The name and the type name are
  // read from the listed fields when those hold them.
  auto text = [](const wchar_t* first) {
    __builtin_prefetch(first);
    __builtin_prefetch(first + 16);
  };
  if (!listed_.fitted) {
    text(record_->Name);
    text(record_->PlugName);
  }
  text(record_->Description);
  text(record_->User);
  text(record_->Computer);
  // Every line of the three times (they span three), the priority and the task counts: each
  // lies a kilobyte or more from the others.
  const char* times = reinterpret_cast<const char*>(&record_->Submitted);
  const char* timesEnd = reinterpret_cast<const char*>(&record_->Ended + 1) - 1;
  for (const char* at = times; at < timesEnd; at += 64) __builtin_prefetch(at);
  __builtin_prefetch(timesEnd);
  __builtin_prefetch(&record_->JobPriority);
  __builtin_prefetch(&record_->NumberTasks);
  // The job object, whose type and host identity the entry reads.
  __builtin_prefetch(job_);
}

void TheJobManager::RefreshListFields() {
  listed_ = ListFields{};
  if (record_ == nullptr) return;
  listed_.handle = record_->JobHandle;
  listed_.plugVersion = record_->PlugVersion;
  std::string texts;
  AppendListText(texts, record_->Name);
  const size_t nameBytes = texts.size();
  AppendListText(texts, record_->PlugName);
  if (texts.size() > ListFields::kTextBytes) return;
  std::memcpy(listed_.texts, texts.data(), texts.size());
  listed_.nameBytes = static_cast<uint16_t>(nameBytes);
  listed_.plugBytes = static_cast<uint16_t>(texts.size() - nameBytes);
  listed_.plain = ListTextIsPlain(texts.data(), texts.size());
  listed_.fitted = true;
}

int TheJobManager::Weight() {
  if (record_ == nullptr) return -1;
  float weight = 1.0f;
  // The queue takes every job's weight at each insertion: a job without a group costs no copy.
  const wchar_t* group = GroupText();
  if (group[0] != L'\0' && host_ != nullptr) {
    nrCServerGroup g;
    if (host_->GetServerGroup(group, g)) weight = g.GetWeight();
  }
  return static_cast<int>(static_cast<float>(record_->JobPriority) * weight);
}

// ---- Folder and files ----

bool TheJobManager::MakeJobPaths(nrCJob& job) {
  const std::wstring name = job.UnicodeName();
  if (name.empty() || job.Name()[0] == L'\0') {
    RefuseCreation(1080, {name});
    return false;
  }
  wchar_t bad = 0;
  if (job.NameHeldNul()) {
    // The name as given held a U+0000, shown in its place: refused like any control character.
    RefuseCreation(1081, {static_cast<int>(kNulShown), name});
    return false;
  }
  if (!CheckJobName(name.c_str(), &bad)) {
    // The name as given is checked: it is the name the folder and files are made from.
    RefuseCreation(1081, {static_cast<int>(bad), name});
    return false;
  }
  if (job.PluginName()[0] == L'\0') {
    RefuseCreation(1082, {name});
    return false;
  }
  const std::wstring jobFolder = host_ != nullptr ? host_->JobFolder() : std::wstring();
  const std::wstring folder = jobFolder + fc::WFormat(L"%08X ", job.Handle()) + name + L"/";
  // Every path of the job must fit before anything is created. The name appears twice in
  // the longest one, "<folder><handle> <name>/<name>.xml": the client learns how long a name
  // this manager's job folder leaves room for.
  if (folder.size() + name.size() + 4 > kJobPathLimit) {
    const size_t fixed = jobFolder.size() + 9 + 1 + 4;
    const int longest = fixed < kJobPathLimit ? static_cast<int>((kJobPathLimit - fixed) / 2) : 0;
    RefuseCreation(1085, {name, longest});
    return false;
  }
  if (!MakeFolder(folder)) {
    RefuseCreation(1083, {folder});
    return false;
  }
  folder_ = folder;
  nameAt_ = folder.size() - 1 - name.size();
  zipArchive_ = (job.Flags() & JOB_ZIPARCHIVE) != 0;
  // The job log is made at its first line (JobLog).
  delete jobLog_;
  jobLog_ = nullptr;
  jobLogEnded_ = false;
  return true;
}

std::wstring TheJobManager::FilePath(const wchar_t* extension) const {
  if (folder_.empty()) return std::wstring();
  const size_t nameLength = folder_.size() - 1 - nameAt_;  // the folder ends in "<name>/"
  std::wstring path;
  path.reserve(folder_.size() + nameLength + std::wcslen(extension));
  path.append(folder_).append(folder_, nameAt_, nameLength).append(extension);
  return path;
}

void TheJobManager::FlushQueueFolderAhead() {
  if (folder_.empty()) return;
  try {
    queueFlush_ = std::make_unique<FolderFlushAhead>(HoldingFolder(folder_));
  } catch (const std::system_error&) {
    // No thread to be had: Store flushes the queue folder itself.
    queueFlush_.reset();
  }
}

bool TheJobManager::CreatePlugin(nrCJob& job, uint32_t handle) {
  nrPluginManager* pm = host_ != nullptr ? host_->Plugins() : nullptr;
  plugin_ = pm != nullptr ? host_->Jobs().SharedPlugin(pm, job.PluginName(), job.PluginVersion()) : nullptr;
  sharedPlugin_ = plugin_ != nullptr;
  ownPlugin_ = plugin_ == nullptr;
  if (plugin_ == nullptr) plugin_ = new nrPlugin();
  try {
    // The plug-in's job takes the parsed document over rather than copying it.
    jobManager_ = plugin_->JobManagerTakingDocument(job, host_ != nullptr ? host_->PluginHostManager() : nullptr);
  } catch (...) {
    jobManager_ = nullptr;
  }
  if (jobManager_ == nullptr || jobManager_->Job() == nullptr) {
    RefuseCreation(1087, {job.PluginName()});
    return false;
  }
  job_ = jobManager_->Job();
  tasks_ = job_->Tasks();
  if (tasks_ != nullptr && !folder_.empty()) tasks_->LoadTaskFile(TaskFilePath().c_str());
  servers_ = job_->Servers();
  record_ = job_->Job();
  if (handle != JOB_INVALID_HANDLE) job_->SetHandle(handle);
  bool ok = false;
  try {
    ok = jobManager_->Init();
  } catch (...) {
    ok = false;
  }
  if (!ok) {
    RefuseCreation(1086, {Name(), job.PluginName()});
    return false;
  }
  pluginMissing_ = false;
  return true;
}

bool TheJobManager::Writable() {
  changed_ = false;
  if (!pluginMissing_ && job_ != nullptr) return true;
  LogMgr(LOG_ERROR, 1249, {record_ != nullptr ? record_->PlugName : L""});
  return false;
}

bool TheJobManager::Save(bool notify) {
  if (!Writable()) return true;
  if (notify) Notify(kUpdateJob, HandleText());
  JobFileTaken taken;
  return TakeJobFile(taken) && WriteJobFileTaken(taken);
}

namespace {

std::mutex gWriteHookLock;
std::function<void(const std::wstring&)> gWriteHook;  // guarded by gWriteHookLock

}  // namespace

void TheJobManager::SetJobFileWriteHookForTests(std::function<void(const std::wstring&)> hook) {
  std::lock_guard<std::mutex> guard(gWriteHookLock);
  gWriteHook = std::move(hook);
}

namespace {

void CallWriteHook(const std::wstring& path) {
  std::function<void(const std::wstring&)> hook;
  {
    std::lock_guard<std::mutex> hookGuard(gWriteHookLock);
    hook = gWriteHook;
  }
  if (hook) hook(path);
}

void LogJobFileNotWritten(nrSysLog* log, const std::wstring& path, const std::wstring& name) {
  if (log == nullptr) return;
  log->LogSysError();
  const fc::FmtArg args[] = {path, name};
  log->LogResArgs(LOG_ERROR, 1091, args, 2);
}

// A job of this many tasks has its document's compact text packed on a thread of its own
// while the file is printed, written and flushed: the two only read the document, and a
// large job's save (the 201 of a large new job) waited for both, one after the other.
constexpr int kPackAlongsideTasks = 1000;

// The packing of a document's compact text on a thread of its own, from its start until
// Keep (or its end, where the thread is waited for and what it packed dropped).
class PackingAlongside {
 public:
  explicit PackingAlongside(const nrXml& document) {
    try {
      // The packing leaves the session's processor as it starts: it took that over for a
      // whole time slice (about 4 ms) while the session, printing the file, waited for it.
      thread_ = std::thread([this, &document, maker = fcplatform::CurrentProcessor()] {
        fcplatform::LeaveProcessor(maker);
        fcplatform::SetCurrentThreadName("mgr-pack");
        packed_ = document.PackCompact(bytes_, size_);
      });
    } catch (const std::system_error&) {
      // No thread to be had: Keep compacts the document itself.
    }
  }
  ~PackingAlongside() {
    if (thread_.joinable()) thread_.join();
  }
  PackingAlongside(const PackingAlongside&) = delete;
  PackingAlongside& operator=(const PackingAlongside&) = delete;

  // Waits for the packing and puts it in place of the document's nodes; a document it did
  // not pack is compacted here.
  void Keep(nrXml& document) {
    if (thread_.joinable()) thread_.join();
    if (packed_) {
      document.KeepCompact(std::move(bytes_), size_);
    } else {
      document.Compact();
    }
    packed_ = false;
  }

 private:
  std::string bytes_;
  size_t size_ = 0;
  bool packed_ = false;
  std::thread thread_;
};

}  // namespace

bool TheJobManager::RecordIntoDocument(const std::wstring& jobFile) {
  if (job_->Save()) return true;
  LogMgr(LOG_ERROR, 1093, {jobFile, Name()});
  job_->Compact();
  return false;
}

bool TheJobManager::TakeJobFile(JobFileTaken& taken) {
  taken = JobFileTaken{};
  const std::wstring jobFile = JobFilePath();
  if (!Writable()) return true;
  if (!RecordIntoDocument(jobFile)) return false;
  // One print of the file form at its final size; the compact text it bounds is kept.
  job_->PrintFile(taken.bytes);
  job_->Compact(taken.bytes.size());
  taken.writes = writes_;
  taken.sequence = ++writes_->taken;
  taken.path = jobFile;
  taken.name = Name();
  taken.log = host_ != nullptr ? host_->ManagerLog() : nullptr;
  return true;
}

bool TheJobManager::WriteJobFileTaken(const JobFileTaken& taken) {
  if (taken.writes == nullptr) return true;
  CallWriteHook(taken.path);
  JobFileWrites& writes = *taken.writes;
  SimpleLockGuard guard(writes.lock);
  // Newer bytes in the file hold this change too; a removed or archived file stays so.
  if (writes.ended || writes.written >= taken.sequence) return true;
  if (!gWriteFileAtomic(taken.path.c_str(), taken.bytes.data(), taken.bytes.size())) {
    LogJobFileNotWritten(taken.log, taken.path, taken.name);
    return false;
  }
  writes.written = taken.sequence;
  return true;
}

bool TheJobManager::WriteJobFileNow() {
  const std::wstring jobFile = JobFilePath();
  if (!RecordIntoDocument(jobFile)) return false;
  const uint64_t sequence = ++writes_->taken;
  CallWriteHook(jobFile);
  bool written = true;
  std::optional<PackingAlongside> packing;
  {
    SimpleLockGuard guard(writes_->lock);
    if (!writes_->ended && writes_->written < sequence) {
      if (tasks_ != nullptr && tasks_->TaskCount() >= kPackAlongsideTasks) packing.emplace(*job_);
      gFileReplacer file;
      written = file.Open(jobFile.c_str()) && job_->WriteFileForm(file) && file.Commit();
      if (written) {
        writes_->written = sequence;
      } else {
        LogJobFileNotWritten(host_ != nullptr ? host_->ManagerLog() : nullptr, jobFile, Name());
      }
    }
  }
  if (packing) {
    packing->Keep(*job_);
  } else {
    job_->Compact();
  }
  return written;
}

void TheJobManager::EndJobFileWrites() {
  SimpleLockGuard guard(writes_->lock);
  writes_->ended = true;
}

void TheJobManager::ResumeJobFileWrites() {
  SimpleLockGuard guard(writes_->lock);
  writes_->ended = false;
}

bool TheJobManager::Store() {
  // A job that is not written keeps its files as found.
  if (!Writable()) return true;
  if (!WriteJobFileNow()) return false;
  // The job file is flushed with its folder as it is put in place (which flushes the entries
  // made in the job folder before it too: the archive's, the job log's); the archive's data
  // and the job folder's own entry in the queue folder are flushed here. The entry may have
  // been flushed meanwhile, since the folder was made (FlushQueueFolderAhead): nothing of
  // the job changes the queue folder after that.
  const std::wstring archivePath = ArchivePath();
  if (gIsFile(archivePath.c_str()) && !SyncToDisk(archivePath)) {
    LogMgr(LOG_ERROR, 1091, {archivePath, Name()});
    return false;
  }
  const std::unique_ptr<FolderFlushAhead> ahead = std::move(queueFlush_);
  if (!(ahead != nullptr ? ahead->Flushed() : SyncToDisk(HoldingFolder(folder_)))) {
    LogMgr(LOG_ERROR, 1091, {folder_, Name()});
    return false;
  }
  return true;
}

// ---- Completion and work ----

bool TheJobManager::CheckComplete() {
  if (record_ == nullptr) return false;
  if (record_->Flags & JOB_COMPLETE) return true;
  if (pluginMissing_ || tasks_ == nullptr || !tasks_->IsJobComplete()) return false;
  LogMgr(LOG_INFO, 1107, {Name()});
  job_->SetFlag(JOB_COMPLETE);
  record_->Ended = LocalNow();
  WriteTaskStatus();
  LogJobRes(LOG_INFO, 1108, {Name()});
  changed_ = true;
  if (host_ != nullptr) {
    host_->Jobs().RetentionDue(this);
    host_->SendJobMail(4, *this, nullptr);
  }
  Notify(kUpdateJob, HandleText());
  Notify(kUpdateJobCompleted, HandleText());
  if (jobManager_ != nullptr) jobManager_->JobComplete();
  return true;
}

bool TheJobManager::CountFinished(int* excluded) {
  // From the table's counters, which it keeps through the scheduler's changes: this is asked
  // at every offer of a server, so it reads no task (a pass over them would also make the
  // table recount at its next question).
  const int count = tasks_ != nullptr ? tasks_->TaskCount() : 0;
  const int done = tasks_ != nullptr ? tasks_->CompletedCount() : 0;
  const int out = tasks_ != nullptr ? tasks_->ExcludedCount() : 0;
  excluded_ = out;
  if (excluded != nullptr) *excluded = out;
  return done + out == count;
}

bool TheJobManager::CanTakeWork() {
  if (CheckComplete()) return false;
  if (record_ == nullptr || (record_->Flags & JOB_SUSPENDED)) return false;
  return !CountFinished(nullptr);
}

int TheJobManager::WorkingServers() {
  if (servers_ == nullptr || host_ == nullptr) return 0;
  int working = 0;
  for (int i = 0; i < servers_->Count(); ++i) {
    const tagQstJobServer& e = (*servers_)[i];
    if (!e.SrvActive) continue;
    TheServerManager* s = host_->FindServer(e.SrvHandle);
    if (s != nullptr && s->WorksOn(this)) ++working;
  }
  return working;
}

void TheJobManager::AddServerToJob(TheServerManager& server, bool notify, bool activate) {
  if (job_ == nullptr) return;
  const tag_GMAC handle = server.Handle();
  if (tagQstJobServer* e = job_->GetServer(handle)) {
    e->SrvRTFailed = false;
    e->SrvRetryCount = 0;
    if (activate) e->SrvActive = true;
    e->SrvContextSwitch = 0;
  } else {
    tagQstJobServer entry{};
    entry.SrvHandle = handle;
    entry.SrvActive = true;
    servers_->Add(&entry, 1);
  }
  if (notify) Notify(kUpdateServerAddedToJob, ServerText(server));
  changed_ = true;
}

void TheJobManager::ReleaseServer(TheServerManager& server) {
  if (job_ == nullptr) return;
  if (tagQstJobServer* e = job_->GetServer(server.Handle())) {
    e->SrvRTFailed = false;
    e->SrvRetryCount = 0;
  }
  LogMgr(LOG_INFO, 1094, {server.Name(), Name()});
}

bool TheJobManager::ServerAllowed(TheServerManager& server) {
  if (job_ == nullptr || record_ == nullptr) return false;
  tagQstJobServer* e = job_->GetServer(server.Handle());
  if (e == nullptr) {
    const std::wstring group = GroupName();
    if (!(record_->Flags & JOB_ALLSERVERS) && group.empty()) return false;
    if (!group.empty()) {
      nrCServerGroup g;
      if (host_ != nullptr && host_->GetServerGroup(group.c_str(), g)) {
        const bool member = g.HasServer(server.Handle());
        const bool migrate = g.CanMigrate() && !host_->Jobs().HasUngroupedWork();
        if (!member && !migrate) return false;
      } else {
        nrSysLogBase::GlobalLog(LOG_ERROR, L"Error looking up server group %s.", group.c_str());
      }
    }
    if (jobManager_ == nullptr || !server.CanAssign(*jobManager_)) return false;
    AddServerToJob(server, true, true);
    return true;
  }
  if (!e->SrvActive) return false;
  if (!e->SrvRTFailed) return true;
  const QueueSettings settings = host_ != nullptr ? host_->Settings() : QueueSettings();
  if (settings.RetryFailedServers == 0 || noRetries_ || e->SrvRetryCount >= settings.RetryCount) return false;
  if (MsSince(e->SrvFailTime) <= static_cast<int64_t>(settings.TimeBetweenRetries)) return false;
  ++e->SrvRetryCount;
  e->SrvRTFailed = false;
  LogMgr(LOG_INFO, 1095, {server.Name(), Name(), e->SrvRetryCount});
  return true;
}

void TheJobManager::AboutToStart() {
  if (jobManager_ != nullptr) jobManager_->AboutToStartJob();
  started_ = true;
}

void TheJobManager::StopOnServer(TheServerManager& server, bool reassigned) {
  TheServerTask& task = server.Assignment();
  if (task.Job() == this && task.HasBlock()) {
    ReturnBlock(server, task.Block());
    task.ClearBlock();
  }
  Notify(reassigned ? kUpdateServerLeftJob : kUpdateServerFailedOnJob, ServerText(server));
  tagQstJobServer* e = job_ != nullptr ? job_->GetServer(server.Handle()) : nullptr;
  if (e != nullptr) {
    LogMgr(LOG_WARNING, 1096, {server.Name(), Name()});
    if (reassigned) {
      e->SrvRTFailed = false;
      changed_ = true;
      return;
    }
    e->SrvRTFailed = true;
    e->SrvFailTime = LocalNow();
  }
  if (!reassigned && host_ != nullptr) host_->SendJobMail(1, *this, &server);
  changed_ = true;
}

void TheJobManager::ServerRemoved(const tag_GMAC& handle, bool dropEntry) {
  if (job_ == nullptr) return;
  const int index = job_->FindServer(handle);
  if (index < 0) return;
  TheServerManager* server = host_ != nullptr ? host_->FindServer(handle) : nullptr;
  if (server != nullptr && server->WorksOn(this)) {
    if (server->Assignment().HasBlock()) ReturnBlock(*server, server->Assignment().Block());
    server->StopJob(*this);
  }
  (*servers_)[index].SrvActive = false;
  const std::wstring serverName = server != nullptr ? std::wstring(server->Name()) : gMacToCondensedText(handle);
  LogJobRes(LOG_INFO, 1103, {serverName, Name()});
  if (dropEntry) {
    servers_->Delete(index, 1);
    changed_ = true;
  }
}

void TheJobManager::ReturnBlock(TheServerManager& server, const tagTASKBLOCK& block) {
  if (block.count > 0) {
    LogMgr(LOG_DEBUG, 1098, {server.Name(), block.count});
    if (tasks_ != nullptr) tasks_->ReturnBlock(block);
  } else {
    LogMgr(LOG_DEBUG, 1097, {server.Name()});
  }
}

void TheJobManager::UpdatePerformance(const std::vector<TheServerManager*>& entryServers) {
  if (servers_ == nullptr) return;
  float best = 0.0f;
  const int count = servers_->Count();
  for (int i = 0; i < count; ++i) {
    const float avg = (*servers_)[i].SrvAvgTaskSeconds;
    if (avg > 0.0f && (best == 0.0f || avg < best)) best = avg;
  }
  if (best == 0.0f) return;
  for (int i = 0; i < count; ++i) {
    const tagQstJobServer& e = (*servers_)[i];
    if (e.SrvAvgTaskSeconds <= 0.0f) continue;
    TheServerManager* s = static_cast<size_t>(i) < entryServers.size() ? entryServers[static_cast<size_t>(i)] : nullptr;
    if (s == nullptr) continue;
    const float ratio = best / e.SrvAvgTaskSeconds;
    float& index = s->Server()->PerfIndex;
    index = index == 0.0f ? ratio : (index + ratio) * 0.5f;
  }
}

int TheJobManager::LateBlockComplete(TheServerManager& server, const tagTASKBLOCK& reported) {
  if (tasks_ == nullptr || record_ == nullptr) return 0;
  tagTASKBLOCK claimed;
  if (tasks_->ClaimReported(server.Handle(), reported, claimed) == 0) return 0;
  BlockComplete(server, claimed);
  return claimed.count;
}

std::wstring TheJobManager::CompletedTaskLine(uint32_t id, uint32_t ms, const std::wstring& serverName) {
  // "TS:%08d TM:%08d SR:%s", written for every completed task.
  std::wstring line;
  line.reserve(24 + serverName.size());
  line += L"TS:";
  fc::AppendZeroPaddedSigned(line, static_cast<int32_t>(id), 8);
  line += L" TM:";
  fc::AppendZeroPaddedSigned(line, static_cast<int32_t>(ms), 8);
  line += L" SR:";
  line += serverName;
  return line;
}

void TheJobManager::BlockComplete(TheServerManager& server, const tagTASKBLOCK& block, bool linesStored) {
  if (tasks_ == nullptr || record_ == nullptr) return;
  tasks_->BlockComplete(block);
  LogMgr(LOG_INFO, 1101, {server.Name(), block.count});
  const std::wstring serverName = OneLine(server.Name());
  tagQstJobServer* e = job_->GetServer(server.Handle());
  const int count = block.count < 0 ? 0 : (block.count > kMaxBlockTasks ? kMaxBlockTasks : block.count);
  // The servers of the job's entries, looked up once for the block rather than at every
  // task's refresh of the performance figures.
  std::vector<TheServerManager*> entryServers;
  if (e != nullptr && host_ != nullptr) {
    entryServers.resize(static_cast<size_t>(servers_->Count()), nullptr);
    for (int i = 0; i < servers_->Count(); ++i) entryServers[static_cast<size_t>(i)] = host_->FindServer((*servers_)[i].SrvHandle);
  }
  nrSysLog* managerLog = host_ != nullptr ? host_->ManagerLog() : nullptr;
  const bool taskLines = managerLog != nullptr && managerLog->Wants(LOG_DEBUG);
  std::vector<std::wstring> lines;
  lines.reserve(static_cast<size_t>(count));
  for (int i = 0; i < count; ++i) {
    const uint32_t id = block.hTask[i];
    const uint32_t t = tasks_->TaskTime(id);
    lines.push_back(CompletedTaskLine(id, t, serverName));
    if (taskLines) LogMgr(LOG_DEBUG, 1102, {id, server.Name()});
    const float hours = static_cast<float>(t) / 3600000.0f;
    if (e != nullptr) {
      e->SrvTaskTotal += 1;
      e->SrvTaskTime += hours;
      e->SrvAvgTaskSeconds = e->SrvTaskTime * 3600.0f / static_cast<float>(e->SrvTaskTotal);
      UpdatePerformance(entryServers);
    }
    server.Server()->TotalTasks += 1;
    server.Server()->TotalTime += hours;
  }
  // The completed-task lines are what a manager started again recovers the tasks from: they
  // are queued now, and written and on disk before the server is told that its report was
  // taken (the host flushes the log of every job named here once for the completions that
  // arrive together).
  nrSysLog* log = linesStored ? nullptr : JobLog();  // stored: written by the server's link first
  if (log != nullptr) {
    log->QueueLines(LOG_PROGRESS, lines);
    if (host_ != nullptr) {
      host_->StoreBeforeAnswer(*this);
    } else {
      log->Flush();
    }
  }
  if (e != nullptr && !(record_->Flags & JOB_NONSTOPPABLE)) {
    e->SrvRTFailed = false;
    e->SrvRetryCount = 0;
  }
  const int32_t completed = tasks_->CompletedCount();
  const tag_NotifyData& alerts = record_->Alerts;
  if (alerts.Enabled != 0 && (alerts.Flags & NOTIFY_PROGRESS) && !completionMailed_ && completed != 0 &&
      completed - progressMark_ >= alerts.NthTask) {
    progressMark_ = completed;
    if (host_ != nullptr) host_->SendJobMail(2, *this, &server);
  }
  if (jobManager_ != nullptr) {
    tagTASKBLOCK copy = block;
    jobManager_->TaskComplete(&server, &copy);
  }
  if (CheckComplete()) return;
  changed_ = true;
  const uint32_t average = completed != 0 ? tasks_->AverageTime() : 0;
  Notify(kUpdateBlockComplete,
         fc::WFormat(L"%s %u %u", HandleText().c_str(), static_cast<uint32_t>(completed), average));
}

void TheJobManager::StopOnServers() {
  LogMgr(LOG_DEBUG, 1100, {Name()});
  if (servers_ != nullptr && host_ != nullptr) {
    for (int i = 0; i < servers_->Count(); ++i) {
      TheServerManager* s = host_->FindServer((*servers_)[i].SrvHandle);
      if (s != nullptr && s->WorksOn(this)) {
        s->StopJob(*this);
        std::this_thread::yield();
      }
    }
  }
  if (tasks_ != nullptr) tasks_->ResetAssigned();
  if (jobManager_ != nullptr) jobManager_->JobSuspended();
}

uint32_t TheJobManager::CountTaskFailure(uint32_t id) {
  uint32_t& count = taskFailures_[id];
  if (tasks_ != nullptr) {
    const int index = tasks_->FindTask(id);
    // A stored job brings the count of a waiting task in its figure.
    if (index >= 0 && (*tasks_)[index].State == TASK_WAITING && (*tasks_)[index].Elapsed > count)
      count = (*tasks_)[index].Elapsed;
  }
  return ++count;
}

void TheJobManager::Restart() {
  if (record_ == nullptr) return;
  ++record_->Restarts;
  taskFailures_.clear();
  if (!(record_->Flags & JOB_COMPLETE) && servers_ != nullptr) {
    for (int i = 0; i < servers_->Count(); ++i) {
      tagQstJobServer& e = (*servers_)[i];
      TheServerManager* s = host_ != nullptr ? host_->FindServer(e.SrvHandle) : nullptr;
      if (s != nullptr && s->WorksOn(this)) s->StopJob(*this);
      e.SrvRTFailed = false;
      e.SrvRetryCount = 0;
    }
  }
  record_->Started = tag_GTIME{};
  record_->Ended = tag_GTIME{};
  completionMailed_ = false;
  progressMark_ = 0;
  if (tasks_ != nullptr) tasks_->RestartJob(false);
  if (nrSysLog* log = JobLog()) log->DeleteFile();
  job_->ResetFlag(JOB_COMPLETE | JOB_SUSPENDED);
  WriteTaskStatus();
  // A submitted job still waiting for the main loop enters the queue when it is listed.
  if (host_ != nullptr && host_->Jobs().HasJob(Handle())) host_->Jobs().Enqueue(this);
}

bool TheJobManager::RestartStored(bool& restarted, bool& logWritten) {
  restarted = false;
  logWritten = false;
  if (!SaveRestarted()) return false;
  Restart();
  restarted = true;
  logWritten = FlushJobLog();
  // The job file holds the restart since SaveRestarted: the restart stands and is answered as
  // done. A failure to write the file again is logged by the save and left to the next one.
  if (!Save(true)) changed_ = true;
  return true;
}

bool TheJobManager::SaveRestarted() {
  if (record_ == nullptr || job_ == nullptr) return false;
  const tag_GTIME started = record_->Started;
  const tag_GTIME ended = record_->Ended;
  const uint32_t flags = job_->Flags() & (JOB_COMPLETE | JOB_SUSPENDED);
  std::vector<tagJOBTASKS> table;
  if (tasks_ != nullptr) {
    const int count = tasks_->TaskCount();
    table.reserve(static_cast<size_t>(count));
    for (int i = 0; i < count; ++i) table.push_back((*tasks_)[i]);
    tasks_->RestartJob(false);
  }
  const uint32_t restarts = record_->Restarts;
  record_->Started = tag_GTIME{};
  record_->Ended = tag_GTIME{};
  // The count tells the runs handed out before the restart from those after it, also to a
  // manager started after this one.
  record_->Restarts = restarts + 1;
  job_->ResetFlag(JOB_COMPLETE | JOB_SUSPENDED);
  const bool tabled = job_->SaveTaskTable();
  if (!tabled) LogMgr(LOG_ERROR, 1093, {JobFilePath(), Name()});
  const bool saved = tabled && Save(false);
  record_->Started = started;
  record_->Ended = ended;
  record_->Restarts = restarts;
  job_->SetFlag(flags);
  for (size_t i = 0; i < table.size(); ++i) (*tasks_)[static_cast<int>(i)] = table[i];
  // Unstored, the document's table is the job's again, for the saves to come.
  if (!saved) {
    job_->SaveTaskTable();
    job_->Compact();
  }
  return saved;
}

// ---- Archive and removal ----

bool TheJobManager::Archive() {
  const std::wstring archiveRoot = host_ != nullptr ? host_->ArchiveFolder() : std::wstring();
  // The archive folder carries the job folder's own name, so the archive scan finds the
  // job file under the name it was written with.
  const std::wstring target = archiveRoot + fc::WFormat(L"%08X ", Handle()) + Name() + L"/";
  if (archiveRoot.empty() || folder_.empty() || !MakeFolder(target)) {
    LogMgr(LOG_ERROR, 1475, {Name()});
    archiveFailed_ = true;
    return false;
  }
  // The job file goes to the archive as the job is now (complete, its end time): a job
  // archived right after it completed had its last changes in memory only, and a client's
  // edit may not have written its bytes yet. No write follows once the files move.
  bool unwritten = false;
  {
    SimpleLockGuard guard(writes_->lock);
    unwritten = writes_->written < writes_->taken;
  }
  if ((changed_ || unwritten) && !Save(false)) {
    LogMgr(LOG_ERROR, 1475, {Name()});
    archiveFailed_ = true;
    return false;
  }
  EndJobFileWrites();
  // The job log is closed first: its last entries are written now, and none after its
  // file moved.
  delete jobLog_;
  jobLog_ = nullptr;
  jobLogEnded_ = true;
  auto fail = [this]() {
    ResumeJobFileWrites();
    jobLogEnded_ = false;  // the files stay: the log is made again at its next line
    LogMgr(LOG_ERROR, 1475, {Name()});
    archiveFailed_ = true;
    return false;
  };
  const std::vector<std::wstring> files = ListFiles(folder_);
  for (const std::wstring& f : files) {
    // Moving would replace a file of an earlier archive: nothing is moved.
    if (gIsFile((target + f).c_str())) return fail();
  }
  LogMgr(LOG_INFO, 1476, {Name()});
  std::vector<std::wstring> moved;
  for (const std::wstring& f : files) {
    if (!MoveFileNoReplace(folder_ + f, target + f)) {
      for (const std::wstring& back : moved) MoveFileNoReplace(target + back, folder_ + back);
      return fail();
    }
    moved.push_back(f);
  }
  // The archive index lists the job from now on, as a scan of the archive folder would.
  if (host_ != nullptr && record_ != nullptr && host_->ArchiveIndex().FindJob(Handle()) < 0) {
    tag_QstArchJobList entry;
    FillArchiveEntry(entry, Handle(), *record_);
    host_->ArchiveIndex().Add(&entry, 1);
  }
  return true;
}

void TheJobManager::DeleteFolderFiles() {
  if (folder_.empty()) return;
  EndJobFileWrites();
  delete jobLog_;
  jobLog_ = nullptr;
  jobLogEnded_ = true;
  for (const std::wstring& f : ListFiles(folder_)) {
    if (!RemoveFile(folder_ + f)) {
      nrSysLog* log = host_ != nullptr ? host_->ManagerLog() : nullptr;
      if (log != nullptr) log->LogSysError();
      LogMgr(LOG_DEBUG, 1089, {folder_ + f});
    }
  }
  if (!RemoveFolder(folder_)) {
    nrSysLog* log = host_ != nullptr ? host_->ManagerLog() : nullptr;
    if (log != nullptr) log->LogSysError();
    LogMgr(LOG_DEBUG, 1090, {folder_});
  }
}

bool TheJobManager::DiscardFiles() {
  // The job file goes first, by its name (a folder that cannot be listed loses it too):
  // while it stays, the next start brings the job back, so the job is then kept whole.
  const std::wstring jobFile = folder_.empty() ? std::wstring() : JobFilePath();
  if (!jobFile.empty() && !RemoveFile(jobFile) && errno != ENOENT) {
    nrSysLog* log = host_ != nullptr ? host_->ManagerLog() : nullptr;
    if (log != nullptr) log->LogSysError();
    LogMgr(LOG_ERROR, 1089, {jobFile});
    return false;
  }
  if (host_ != nullptr && record_ != nullptr) host_->Jobs().RemoveDependencyEverywhere(Handle());
  DeleteFolderFiles();
  return true;
}

void TheJobManager::RemoveFiles() {
  if (record_ != nullptr && !(record_->Flags & JOB_COMPLETE) && servers_ != nullptr && host_ != nullptr) {
    for (int i = 0; i < servers_->Count(); ++i) {
      TheServerManager* s = host_->FindServer((*servers_)[i].SrvHandle);
      if (s != nullptr && s->WorksOn(this)) s->StopJob(*this);
    }
  }
  if (jobManager_ != nullptr) jobManager_->DeleteJob();
  if (host_ != nullptr && record_ != nullptr) host_->Jobs().RemoveDependencyEverywhere(Handle());
  DeleteFolderFiles();
}

bool TheJobManager::RemoveJobFile() {
  // A client's edit whose bytes are still on their way must not bring the file back.
  EndJobFileWrites();
  const std::wstring jobFile = JobFilePath();
  if (jobFile.empty() || !gIsFile(jobFile.c_str())) return true;
  const bool removed = RemoveFile(jobFile);
  if (removed && SyncToDisk(folder_)) return true;
  nrSysLog* log = host_ != nullptr ? host_->ManagerLog() : nullptr;
  if (log != nullptr) log->LogSysError();
  LogMgr(LOG_ERROR, 1089, {jobFile});
  // The job stays queued, its file with it: its changes are written again (a client's
  // bytes that came meanwhile were not). A file removed from a folder that could not be
  // flushed is written again now, so that the next start finds the job that stays; where
  // even that fails, the next start finds no job file and the removal stands.
  ResumeJobFileWrites();
  changed_ = true;
  if (!removed || Save(false)) return false;
  EndJobFileWrites();
  if (log != nullptr) {
    log->Log(LOG_ERROR, L"The job file %s could not be written again: the job %s is removed.", jobFile.c_str(),
             Name());
  }
  return true;
}

// ---- Records ----

void TheJobManager::FillListEntry(tag_QstJobList& entry) {
  entry = tag_QstJobList{};
  if (record_ == nullptr) return;
  entry.Handle = record_->JobHandle;
  entry.State = static_cast<uint16_t>(JobState());
  entry.Name.assign(record_->Name, wcsnlen(record_->Name, kListTextSize - 1));
  entry.PlugName.assign(record_->PlugName, wcsnlen(record_->PlugName, kListTextSize - 1));
  entry.PlugVersion = record_->PlugVersion;
}

void TheJobManager::FillArchiveEntry(tag_QstArchJobList& entry, uint32_t handle, const tag_XmlJob& record) {
  entry = tag_QstArchJobList{};
  entry.Handle = handle;
  CopyJobTextCut(entry.UnicodeName, kListTextSize, record.UnicodeName);
  CopyJobTextCut(entry.Name, kListTextSize, record.Name);
  CopyJobTextCut(entry.User, kListTextSize, record.User);
  CopyJobTextCut(entry.Description, kListTextSize, record.Description);
  entry.Submission = record.Submitted;
  entry.EndJob = record.Ended;
  CopyJobTextCut(entry.PlugName, kListTextSize, record.PlugName);
  entry.PlugVersion = record.PlugVersion;
}

namespace {
// A record text as a list record holds it: at most kListTextSize - 1 characters.
void AssignListText(std::wstring& out, const wchar_t* text) {
  if (text == nullptr) {
    out.clear();
    return;
  }
  out.assign(text, wcsnlen(text, static_cast<size_t>(kListTextSize - 1)));
}

// A listed text kept beside the job (UTF-8) as a list record holds it: false unless it is
// plain ASCII, whose characters are its bytes.
bool AssignAsciiText(std::wstring& out, const char* text, size_t bytes) {
  for (size_t i = 0; i < bytes; ++i) {
    if (static_cast<unsigned char>(text[i]) >= 0x80) return false;
  }
  out.assign(text, text + bytes);
  return true;
}
}  // namespace

void TheJobManager::FillWorkEntry(tag_QstJobWList& entry) {
  // Every field is written: the entry may be one of a list filled before, whose texts keep
  // their room.
  if (record_ == nullptr) {
    entry = tag_QstJobWList{};
    return;
  }
  entry.Handle = record_->JobHandle;
  entry.State = static_cast<int16_t>(JobState());
  // The name and the type name are read from the listed fields beside the job when they are
  // there in ASCII, as the job list reads them: the record's texts lie a kilobyte apart each,
  // and with a hundred thousand jobs each of them is a cache miss.
  const bool listed = listed_.fitted && AssignAsciiText(entry.Name, listed_.texts, listed_.nameBytes) &&
                      AssignAsciiText(entry.PlugName, listed_.texts + listed_.nameBytes, listed_.plugBytes);
  if (!listed) {
    AssignListText(entry.Name, record_->Name);
    AssignListText(entry.PlugName, record_->PlugName);
  }
  AssignListText(entry.Description, record_->Description);
  entry.Priority = record_->JobPriority;
  entry.NumberTasks = record_->NumberTasks;
  entry.TasksCompleted = record_->TasksCompleted;
  entry.FailedServers = 0;
  if (servers_ != nullptr) {
    for (int i = 0; i < servers_->Count(); ++i) {
      if ((*servers_)[i].SrvRTFailed) ++entry.FailedServers;
    }
  }
  entry.ActiveServers = WorkingServers();
  entry.Submitted = record_->Submitted;
  entry.Started = record_->Started;
  entry.Ended = record_->Ended;
  AssignListText(entry.User, record_->User);
  AssignListText(entry.Computer, record_->Computer);
  auto* job2010 = dynamic_cast<nrCJob2010*>(job_);
  if (job2010 != nullptr && record_->Version >= JOB_VERSION_2010) {
    AssignListText(entry.ClientHostUUID, job2010->GetHostUUID());
  } else {
    entry.ClientHostUUID.clear();
  }
}

void TheJobManager::FillHandleEntry(tag_QstJobhList& entry) {
  entry = tag_QstJobhList{};
  if (record_ == nullptr) return;
  entry.Handle = record_->JobHandle;
  entry.State = static_cast<uint16_t>(JobState());
}

uint32_t TheJobManager::AppUpTimeout() {
  nrAppInfo* info = job_ != nullptr ? job_->AppInfo() : nullptr;
  return info != nullptr ? info->AppUpTimeout() : 1200000u;
}

// ---- Edits ----

int EditJob(SimpleLock& queueLock, const JobEdit& edit) {
  JobFileTaken taken;
  {
    SimpleLockGuard guard(queueLock);
    TheJobManager* job = edit.find();
    if (job == nullptr || job->Job() == nullptr) return kJobEditNoJob;
    if (const int refusal = edit.apply(*job); refusal != 0) return refusal;
    if (!job->TakeJobFile(taken)) {
      if (edit.undo) edit.undo(*job);
      job->SetChanged();
      return kJobEditNotStored;
    }
  }
  const bool stored = TheJobManager::WriteJobFileTaken(taken);
  SimpleLockGuard guard(queueLock);
  TheJobManager* job = edit.find();
  // A job removed or archived meanwhile took the change along, or wrote nothing more.
  if (job == nullptr || (taken.writes != nullptr && !job->OwnsTaken(taken))) {
    return stored ? kJobEditStored : kJobEditNotStored;
  }
  if (stored) {
    if (edit.done) edit.done(*job);
    return kJobEditStored;
  }
  if (!job->TakenSince(taken)) {
    // Memory goes back to what the file holds.
    if (edit.undo) edit.undo(*job);
  }
  // Otherwise a later change was taken with this one in it: putting this one back would
  // take the later one's state too. It stays and is written with the later change. Either
  // way the job is written again at the next save of changed jobs (what it held unsaved
  // before the change was in the bytes that failed).
  job->SetChanged();
  return kJobEditNotStored;
}
