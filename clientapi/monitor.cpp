// The monitor cache: entries fetched through the manager interface and kept current by
// its update notifications.
#include "clientapi/monitor.h"

#include <cstring>
#include <cwchar>
#include <memory>
#include <new>
#include <string>
#include <vector>

#include "clientapi/managerapiimp.h"
#include "datamodel/jobs/jobrecord.h"
#include "datamodel/prism/prismjob.h"
#include "foundation/archive/jobnames.h"
#include "foundation/core/globallog.h"
#include "foundation/core/timetext.h"
#include "transport/updatetypes.h"

namespace {

// The two words of an update text: the first, and the rest after one blank.
void SplitText(const wchar_t* text, std::wstring& first, std::wstring& rest) {
  // A null text counts as an empty one, which leaves both words empty.
  std::wstring all = text != nullptr ? text : L"";
  const size_t blank = all.find(L' ');
  // Without a blank, npos makes substr take the whole text and the rest stays empty. Only the
  // first blank splits: "12 340 55" gives "12" and "340 55", so a text of three words needs a
  // second call on the rest.
  first = all.substr(0, blank);
  rest = blank == std::wstring::npos ? std::wstring() : all.substr(blank + 1);
}

uint32_t JobOf(const std::wstring& text) { return nrStringToJob(text.c_str(), false); }

// The name an entry shows: the given name once known, else the job list's, which holds the
// safe form of the name the user gave.
QSString::CStr ShownName(const JOBDATA& entry) {
  // The decoding happens here on each call, not when the list is loaded; a listed name that
  // DecodeJobName rejects is shown as the list gave it.
  if (!entry.nameFromList || entry.listedName == nullptr) return entry.name;
  const std::wstring listed = JobListText(entry.listedName.get());
  std::wstring given;
  return DecodeJobName(listed.c_str(), given) ? given.c_str() : listed.c_str();
}

tag_GMAC MacOf(const std::wstring& text) {
  // Zeroed first, so the address has a defined value before the text is converted into it.
  tag_GMAC mac{};
  gStringCondensed2Mac(text.c_str(), &mac);
  return mac;
}

// The rest of an update text read as "%d", "%u" or "%X".
long long NumberOf(const std::wstring& text, int base) {
  // Reading stops at the first character that is no digit of the base, and text without a leading
  // number gives 0. "10" is 10 in base 10 but 16 in base 16, so the caller must pass the base its
  // update type uses.
  return text.empty() ? 0 : std::wcstoll(text.c_str(), nullptr, base);
}

}  // namespace

// The entry owns both pointers, so whoever takes an object out of an entry must null the field,
// and a pointer handed out earlier is dead once its entry is removed.
JOBDATA::~JOBDATA() {
  delete object;
  delete errors;
}

SERVERDATA::~SERVERDATA() { delete object; }

// The cast gives null when the interface is not an nrManagerApi2010, or is null itself.
// GetJobObject tests api2010_ for that reason before it asks for task data.
nrCMonitorImp::nrCMonitorImp(nrManagerApi22* api, nrPluginManager* plugins, doZadCallBack* callback,
                             nrSystemPath* paths)
    : api_(api), api2010_(dynamic_cast<nrManagerApi2010*>(api)), plugins_(plugins), paths_(paths), client_(callback) {}

// The lists are emptied under the cache lock, so a thread still reading the cache finishes its
// call before the entries go.
nrCMonitorImp::~nrCMonitorImp() {
  SimpleLockGuard guard(*this);
  jobs_.Reset();
  servers_.Reset();
  managerModules_.Reset();
}

// The callback can be exchanged while notifications arrive: it is stored atomically, and each
// notification loads it once into a local pointer.
void nrCMonitorImp::SetClientCallBack(doZadCallBack* callback) { client_.store(callback); }

bool nrCMonitorImp::Connected() { return api_ != nullptr && api_->IsConnected(); }

// ---- Jobs ----

int nrCMonitorImp::GetJobCount() {
  SimpleLockGuard guard(*this);
  return jobs_.Count();
}

// Looks through the list from the start and returns the position, or -1. Callers often hold the
// cache lock already, so the lock has to allow the same thread to take it again. Null slots are
// skipped because ReorderJobs leaves them behind while it moves entries out.
int nrCMonitorImp::FindJob(uint32_t handle) {
  SimpleLockGuard guard(*this);
  for (int i = 0; i < jobs_.Count(); ++i) {
    if (jobs_[i] != nullptr && jobs_[i]->handle == handle) return i;
  }
  return -1;
}

// 0xFFFFFFFF stands for no job here, the same value ApplyJobUpdate stores as a server's current
// job when it leaves one.
uint32_t nrCMonitorImp::GetJobHandle(int index) {
  SimpleLockGuard guard(*this);
  if (index < 0 || index >= jobs_.Count()) return 0xFFFFFFFFu;
  return jobs_[index]->handle;
}

// The lock is held over both steps, since an update between them could shift the index that
// FindJob returned. The other ByHandle and ByMac methods that take a guard first do so for the
// same reason.
bool nrCMonitorImp::GetJobNameByHandle(uint32_t handle, QSString::CStr& name) {
  SimpleLockGuard guard(*this);
  const int i = FindJob(handle);
  return i >= 0 && GetJobName(i, name);
}

bool nrCMonitorImp::GetJobName(int index, QSString::CStr& name) {
  SimpleLockGuard guard(*this);
  if (index < 0 || index >= jobs_.Count()) return false;
  name = ShownName(*jobs_[index]);
  return true;
}

// Returns the cached job object, fetching the light information first when there is none or it is
// marked stale. It takes no lock, so the caller must hold it. A refetch deletes the old object, so
// a pointer from an earlier call must not be kept across this one. Null means the index is out of
// range or the information could not be fetched or loaded.
nrCJob* nrCMonitorImp::JobInfo(int index) {
  if (index < 0 || index >= jobs_.Count()) return nullptr;
  JOBDATA* entry = jobs_[index];
  if (entry->infoStale || entry->object == nullptr) {
    delete entry->object;
    entry->object = nullptr;
    if (api_ != nullptr) {
      nrCJobInfo fetched;
      if (api_->GetJobInfo(entry->handle, fetched)) {
        auto* info = new (std::nothrow) nrCJobInfo();
        if (info != nullptr) {
          info->InitPluginData();
          info->Copy(fetched);
          if (info->Load()) {
            info->SetApi(api_);
            entry->object = info;
          } else {
            delete info;
          }
        }
      }
    }
    // The job list gives the name in its safe (ASCII) form: the information's own name
    // replaces it.
    if (entry->object != nullptr && (entry->name.IsNull() || entry->nameFromList)) {
      entry->name = entry->object->UnicodeName();
      entry->nameFromList = false;
      entry->listedName.reset();
    }
    // Cleared even after a failed fetch; the null object is then what makes the next call try
    // again.
    entry->infoStale = false;
    // What was just stored is only the light information, so GetJobObject must still build the
    // full job even though the entry has an object.
    entry->objectStale = true;
    // The state comes by a separate request, and the cached one stays when that request fails.
    short state = 0;
    if (api_ != nullptr && api_->GetJobState(entry->handle, &state)) entry->state = state;
  }
  return entry->object;
}

bool nrCMonitorImp::GetJobServerErrorByHandle(uint32_t handle, tag_GMAC server, QSString::CStr& text) {
  SimpleLockGuard guard(*this);
  const int i = FindJob(handle);
  if (i < 0) {
    text = L"";
    return false;
  }
  return GetJobServerError(i, server, text);
}

// Caches the job's whole error list in one request. GetJobServerError calls this only while the
// entry has no list, so the loop below fills a new one. A failed request or an empty answer leaves
// errors null, and the next question asks again. The caller must hold the lock.
nrCServerErrorList* nrCMonitorImp::FetchErrors(int index) {
  if (!Connected() || index < 0 || index >= jobs_.Count()) return nullptr;
  JOBDATA* entry = jobs_[index];
  nrCServerErrorList fetched;
  if (!api_->GetJobServerErrorList(fetched, entry->handle) || fetched.Count() == 0) {
    delete entry->errors;
    entry->errors = nullptr;
    return nullptr;
  }
  if (entry->errors == nullptr) entry->errors = new (std::nothrow) nrCServerErrorList();
  if (entry->errors == nullptr) return nullptr;
  for (int i = 0; i < fetched.Count(); ++i) entry->errors->Add(&fetched[i], 1);
  return entry->errors;
}

// Finds the message of a server that failed on the job. The server must belong to the job and be
// marked failed, else the text stays empty and the result is false. The cached list is searched
// first; it is fetched whole if missing, and if it was there but lacks this server, that one
// message is requested and added.
bool nrCMonitorImp::GetJobServerError(int index, tag_GMAC server, QSString::CStr& text) {
  text = L"";
  if (!Connected()) return false;
  SimpleLockGuard guard(*this);
  nrCJob* job = JobInfo(index);
  if (job == nullptr) return false;
  tagQstJobServer* jobServer = job->GetServer(server);
  if (jobServer == nullptr || !jobServer->SrvRTFailed) return false;
  JOBDATA* entry = jobs_[index];
  // Remembers that the whole list was requested in this very call, so that a server missing from
  // it does not cost a second request.
  bool fetchedNow = false;
  if (entry->errors == nullptr) {
    FetchErrors(index);
    fetchedNow = true;
  }
  const int found = entry->errors != nullptr ? entry->errors->FindServer(server) : -1;
  if (found >= 0) {
    text = (*entry->errors)[found].Msg;
  } else if (!fetchedNow) {
    // Reached when the list was cached earlier but has no entry for this server, as after
    // kUpdateServerFailedOnJob, which deletes the old message so that the new one is read here.
    QSString::CStr message;
    if (api_->GetJobServerError(message, entry->handle, server) && !message.IsNull()) {
      text = message;
      if (entry->errors == nullptr) entry->errors = new (std::nothrow) nrCServerErrorList();
      if (entry->errors != nullptr) {
        // The zeroed record supplies the terminating null, because wcsncpy writes none when the
        // message has kListTextSize - 1 characters or more.
        tag_nrSrvMsgList added{};
        added.Handle = server;
        std::wcsncpy(added.Msg, message.Data(), kListTextSize - 1);
        entry->errors->Add(&added, 1);
      }
    }
  }
  return !text.IsNull();
}

nrXml* nrCMonitorImp::GetJobObjectByHandle(uint32_t handle) {
  const int i = FindJob(handle);
  return i >= 0 ? GetJobObject(i) : nullptr;
}

// Makes a full job object of the class that suits the fetched job and fills it. A plugin name
// containing "Prism" gives a prismJob; otherwise the plugin manager is asked, and if no object
// came from either, the record's version picks a general class. The result is a loaded object the
// caller owns, or null.
nrCJob* nrCMonitorImp::BuildJobObject(nrCJob& fetched) {
  nrCJob* object = nullptr;
  const std::wstring plugin = fetched.PluginName();
  bool prism = false;
  if (plugin.find(L"Prism") != std::wstring::npos) {
    prismJob::LoadResource(paths_);
    auto* job = new (std::nothrow) prismJob();
    if (job != nullptr) job->InitPluginData();
    object = job;
    prism = true;
  } else if (plugins_ != nullptr) {
    // The instance is needed only to create the job object, so it is destroyed at once while the
    // object is kept.
    if (nrPlugin* instance = plugins_->CreateInstance(fetched.PluginName(), fetched.PluginVersion())) {
      object = instance->GeneralJob();
      plugins_->DestroyInstance(instance);
    }
  }
  if (object == nullptr) {
    // Each limit belongs to the newer class: a version equal to JOB_VERSION_300 fails the second
    // test and gets nrCJob3, and one equal to JOB_VERSION_2010 gets nrCJob2010.
    const uint32_t version = fetched.Job()->Version;
    if (version < JOB_VERSION_230) {
      object = new (std::nothrow) nrCJob();
    } else if (version < JOB_VERSION_300) {
      object = new (std::nothrow) nrCJob2();
    } else if (version < JOB_VERSION_2010) {
      object = new (std::nothrow) nrCJob3();
    } else {
      object = new (std::nothrow) nrCJob2010();
    }
    if (object != nullptr) object->InitPluginData();
  }
  if (object == nullptr) return nullptr;
  object->Copy(fetched);
  // The object counts only if it loads, and for a Prism job also saves; otherwise it is deleted,
  // so a half-filled job does not reach the cache.
  bool ok = object->Load();
  object->SetApi(api_);
  if (ok && prism) ok = object->Save();
  if (!ok) {
    delete object;
    return nullptr;
  }
  return object;
}

// Returns the full job, still owned by the cache, with updates held so that no notification
// changes it while the caller works on it. After a non-null result the caller must call
// ReleaseUpdates and must not delete the object; after null the hold is already released.
nrXml* nrCMonitorImp::GetJobObject(int index) {
  if (!Connected()) return nullptr;
  // Taken before the cache lock, which UpdateSpecific also needs while it delivers an update.
  api_->HoldUpdates();
  nrCJob* result = nullptr;
  {
    SimpleLockGuard guard(*this);
    if (index >= 0 && index < jobs_.Count()) {
      JOBDATA* entry = jobs_[index];
      // A full object built earlier and not marked stale since is returned without asking the
      // manager.
      if (!entry->objectStale && entry->object != nullptr) {
        result = entry->object;
      } else {
        delete entry->object;
        entry->object = nullptr;
        nrCJob fetched;
        nrCJob* object = api_->GetJob(entry->handle, fetched) ? BuildJobObject(fetched) : nullptr;
        if (object == nullptr) {
          // No object is left in the entry, so the next use through JobInfo fetches the light
          // information again.
          entry->infoStale = true;
        } else {
          // The object belongs to the cache whether or not its task state arrived; without
          // it the entry stays stale and the next call fetches the job again.
          entry->object = object;
          entry->objectStale = !(api2010_ != nullptr && api2010_->GetTaskMetadata(*object));
          if (!entry->objectStale) {
            if (nrTaskManager* tasks = object->Tasks()) {
              entry->averageTaskTime = static_cast<int>(tasks->AverageTime());
              // Room for the names is made before GetTaskNames fills it in. Missing names are only
              // logged, and the job is still returned without them.
              tasks->AllocTaskNames(tasks->TaskCount());
              if (!api2010_->GetTaskNames(*object)) {
                nrSysLogBase::GlobalLog(LOG_ERROR, L"Unable to get task names.");
              }
            }
          }
          result = object;
        }
      }
    }
  }
  // Only a failure releases the hold here; on success it stays until the caller's own
  // ReleaseUpdates.
  if (result == nullptr) api_->ReleaseUpdates();
  return result;
}

bool nrCMonitorImp::GetJobByHandle(uint32_t handle, nrXml& job) {
  SimpleLockGuard guard(*this);
  const int i = FindJob(handle);
  return i >= 0 && GetJob(i, job);
}

// Gives the caller a copy that stays valid after the lock is released. It goes through Save on the
// cached job, then Copy and Load on the target, and a failed Save or Load makes the result false.
bool nrCMonitorImp::GetJob(int index, nrXml& job) {
  SimpleLockGuard guard(*this);
  nrCJob* object = JobInfo(index);
  if (object == nullptr || !object->Save()) return false;
  job.Copy(*object);
  return job.Load();
}

bool nrCMonitorImp::GetJobRecordByHandle(uint32_t handle, tag_XmlJob* out) {
  SimpleLockGuard guard(*this);
  const int i = FindJob(handle);
  return i >= 0 && GetJobRecord(i, out);
}

// May ask the manager, because JobInfo fetches missing or stale information first;
// GetCachedJobRecord is the variant that reads only what the cache holds.
bool nrCMonitorImp::GetJobRecord(int index, tag_XmlJob* out) {
  if (out == nullptr) return false;
  SimpleLockGuard guard(*this);
  nrCJob* object = JobInfo(index);
  if (object == nullptr) return false;
  *out = *object->Job();
  return true;
}

bool nrCMonitorImp::GetCachedJobRecord(int index, tag_XmlJob* out) {
  if (out == nullptr) return false;
  SimpleLockGuard guard(*this);
  if (index < 0 || index >= jobs_.Count()) return false;
  // A record a notification has marked to be fetched again is still the one the program
  // shows until it reads the job anew.
  const JOBDATA* entry = jobs_[index];
  if (entry == nullptr || entry->object == nullptr) return false;
  *out = *entry->object->Job();
  return true;
}

short nrCMonitorImp::GetJobStateByHandle(uint32_t handle) {
  SimpleLockGuard guard(*this);
  const int i = FindJob(handle);
  return i >= 0 ? GetJobState(i) : 0;
}

short nrCMonitorImp::GetJobState(int index) {
  SimpleLockGuard guard(*this);
  if (index < 0 || index >= jobs_.Count()) {
    nrSysLogBase::GlobalLog(LOG_ERROR, L"Unable to load the job %d, because it is out of range (%d)\n", index,
                            jobs_.Count());
    // 0 is also the state a completed job gets, so the result alone does not tell a bad index from
    // a finished job.
    return 0;
  }
  return jobs_[index]->state;
}

int nrCMonitorImp::GetFailedServerCountByHandle(uint32_t handle) {
  SimpleLockGuard guard(*this);
  const int i = FindJob(handle);
  return i >= 0 ? GetFailedServerCount(i) : 0;
}

// Fetches the job's information when needed; GetCachedFailedServerCount instead returns 0 for a
// job that has none cached.
int nrCMonitorImp::GetFailedServerCount(int index) {
  SimpleLockGuard guard(*this);
  return JobInfo(index) == nullptr ? 0 : CountFailedServers(index);
}

int nrCMonitorImp::GetCachedFailedServerCount(int index) {
  SimpleLockGuard guard(*this);
  if (index < 0 || index >= jobs_.Count() || jobs_[index] == nullptr || jobs_[index]->object == nullptr) return 0;
  return CountFailedServers(index);
}

// Counts the servers that are both active and marked failed, and keeps the result until an update
// sets failedServers back to -1. With one server active and failed, one failed but inactive and
// one active without failure, the count is 1. The caller must hold the lock and have made sure
// that the entry has an object.
int nrCMonitorImp::CountFailedServers(int index) {
  JOBDATA* entry = jobs_[index];
  nrCJob* object = entry->object;
  if (entry->failedServers < 0) {
    int failed = 0;
    nrJServerList* list = object->Servers();
    for (int i = 0; i < list->Count(); ++i) {
      if ((*list)[i].SrvActive && (*list)[i].SrvRTFailed) ++failed;
    }
    entry->failedServers = failed;
  }
  return entry->failedServers;
}

int nrCMonitorImp::GetAverageTaskTimeByHandle(uint32_t handle) {
  SimpleLockGuard guard(*this);
  const int i = FindJob(handle);
  return i >= 0 ? GetAverageTaskTime(i) : 0;
}

// Reads only the cached value, which comes from GetJobObject or from block updates and is set to 0
// when the job starts.
int nrCMonitorImp::GetAverageTaskTime(int index) {
  SimpleLockGuard guard(*this);
  if (index < 0 || index >= jobs_.Count()) return 0;
  return jobs_[index]->averageTaskTime;
}

// ---- Servers ----

int nrCMonitorImp::GetServerCount() {
  SimpleLockGuard guard(*this);
  return servers_.Count();
}

int nrCMonitorImp::FindServer(tag_GMAC server) {
  SimpleLockGuard guard(*this);
  for (int i = 0; i < servers_.Count(); ++i) {
    if (servers_[i] != nullptr && servers_[i]->mac == server) return i;
  }
  return -1;
}

tag_GMAC nrCMonitorImp::GetServerMac(int index) {
  SimpleLockGuard guard(*this);
  // An index out of range gives an address of all zeros rather than an error.
  if (index < 0 || index >= servers_.Count()) return tag_GMAC{};
  return servers_[index]->mac;
}

bool nrCMonitorImp::GetServerNameByMac(tag_GMAC server, QSString::CStr& name) {
  SimpleLockGuard guard(*this);
  const int i = FindServer(server);
  return i >= 0 && GetServerName(i, name);
}

bool nrCMonitorImp::GetServerName(int index, QSString::CStr& name) {
  SimpleLockGuard guard(*this);
  // An entry without its server object has no name to give, and nothing is fetched for it here.
  if (index < 0 || index >= servers_.Count() || servers_[index]->object == nullptr) return false;
  name = servers_[index]->object->Name();
  return true;
}

// Returns the cached server, fetching it and adding an entry when the cache has none. The caller
// must hold the lock. The object stays the cache's, and null means it could not be created or
// fetched.
nrCServer* nrCMonitorImp::CachedServer(tag_GMAC mac) {
  const int i = FindServer(mac);
  if (i >= 0 && servers_[i]->object != nullptr) return servers_[i]->object;
  if (api_ == nullptr) return nullptr;
  nrCServer* object = nullptr;
  // Plain new is used here, so a failed allocation or a throwing constructor is caught and becomes
  // null.
  try {
    object = new nrCServer(static_cast<nrPluginManager*>(nullptr));
  } catch (...) {
    return nullptr;
  }
  if (!api_->GetServer(mac, *object)) {
    delete object;
    // An entry without an object whose server cannot be fetched is dropped, which moves later
    // entries down by one; indexes found before this call may no longer fit.
    if (i >= 0) RemoveServer(i);
    return nullptr;
  }
  if (i >= 0) {
    servers_[i]->object = object;  // kept, so the next call needs no fetch
    return object;
  }
  auto* entry = new (std::nothrow) SERVERDATA();
  if (entry == nullptr) {
    delete object;
    return nullptr;
  }
  entry->mac = mac;
  entry->object = object;
  servers_.Add(&entry, 1);
  return object;
}

// Copies a cached server into the caller's object, which must be an nrCServer. If the target's own
// record version is below kServerRecordVersion, the copy goes through Save, Copy and Load;
// otherwise the record is assigned directly and the plugins, which are not part of it, are added
// only on request.
bool nrCMonitorImp::CopyServer(nrCServer* cached, nrXml& object, bool withPlugins) {
  auto* target = dynamic_cast<nrCServer*>(&object);
  if (cached == nullptr || target == nullptr) return false;
  if (target->Server()->Version < kServerRecordVersion) {
    if (!cached->Save()) return false;
    target->Copy(*cached);
    return target->Load();
  }
  *target->Server() = *cached->Server();
  if (withPlugins) {
    FARMCORE_DESCRIPTOR d;
    // GetPlugin returns false past the last plugin, which ends the loop.
    for (int i = 0; cached->GetPlugin(i, d); ++i) target->AddPlugin(d);
  }
  return true;
}

bool nrCMonitorImp::GetServerByMac(tag_GMAC server, nrXml& object) {
  SimpleLockGuard guard(*this);
  return CopyServer(CachedServer(server), object, false);
}

bool nrCMonitorImp::GetServer(int index, nrXml& object) {
  SimpleLockGuard guard(*this);
  if (index < 0 || index >= servers_.Count()) return false;
  // The lookup goes by address again, so an entry without an object is fetched here as well.
  return CopyServer(CachedServer(servers_[index]->mac), object, true);
}

int nrCMonitorImp::GetServerStateByMac(tag_GMAC server) {
  SimpleLockGuard guard(*this);
  const int i = FindServer(server);
  return i >= 0 ? GetServerState(i) : 0;
}

// Derives the shown state from the cached server without a request: 4 when it is not available,
// otherwise its own status. 0 is both the status of a server that is down and the answer for a bad
// index or an entry without an object.
int nrCMonitorImp::GetServerState(int index) {
  SimpleLockGuard guard(*this);
  if (index < 0 || index >= servers_.Count() || servers_[index]->object == nullptr) return 0;
  nrCServer* server = servers_[index]->object;
  if (!server->IsAvailable()) return 4;
  const int state = static_cast<int>(server->Server()->CurStatus);
  // Status 2 means working on a job. If CurrentJob is, say, 7 and the cache has no job 7, the
  // server is reported as 3, the status an error update sets.
  if (state == 2 && FindJob(server->Server()->CurrentJob) < 0) return 3;
  return state;
}

bool nrCMonitorImp::GetServerRecordByMac(tag_GMAC server, tag_nrServer* out) {
  SimpleLockGuard guard(*this);
  const int i = FindServer(server);
  return i >= 0 && GetServerRecord(i, out);
}

bool nrCMonitorImp::GetServerRecord(int index, tag_nrServer* out) {
  SimpleLockGuard guard(*this);
  if (out == nullptr || index < 0 || index >= servers_.Count() || servers_[index]->object == nullptr) return false;
  *out = *servers_[index]->object->Server();
  return true;
}

bool nrCMonitorImp::GetServerModulesByMac(tag_GMAC server, nrCModuleInfoList& out) {
  SimpleLockGuard guard(*this);
  const int i = FindServer(server);
  if (i < 0) {
    out.Reset();
    return false;
  }
  return GetServerModules(i, out);
}

bool nrCMonitorImp::GetServerModules(int index, nrCModuleInfoList& out) {
  SimpleLockGuard guard(*this);
  out.Reset();
  if (index < 0 || index >= servers_.Count()) return false;
  SERVERDATA* entry = servers_[index];
  // The list is fetched on first use and then kept with the entry, so it goes when the entry is
  // replaced. An empty answer is not remembered, and the next call asks again.
  if (entry->modules.Count() == 0 && api_ != nullptr) api_->GetServerModuleList(entry->mac, entry->modules);
  for (int i = 0; i < entry->modules.Count(); ++i) out.Add(&entry->modules[i], 1);
  return out.Count() > 0;
}

bool nrCMonitorImp::GetManagerModules(nrCModuleInfoList& out) {
  SimpleLockGuard guard(*this);
  out.Reset();
  // Fetched on first use like a server's modules, but Refresh does not empty it, so the list stays
  // for the life of the monitor once it has content.
  if (managerModules_.Count() == 0 && api_ != nullptr) api_->GetManagerModuleList(managerModules_);
  for (int i = 0; i < managerModules_.Count(); ++i) out.Add(&managerModules_[i], 1);
  return out.Count() > 0;
}

// ---- Loading ----

bool nrCMonitorImp::Refresh() {
  // The lists are fetched without the cache lock and replace the cached ones at once, so a
  // program may refresh on a thread of its own while its window goes on reading the cache.
  // Updates that arrive meanwhile are applied to the old lists and again to the new ones.
  {
    SimpleLockGuard guard(*this);
    // Set before the fetch, so that updates arriving from now on are applied to the cache.
    loaded_ = true;
    // A counter rather than a flag, because refreshes on several threads may overlap.
    ++refreshing_;
  }
  std::vector<std::unique_ptr<JOBDATA>> jobs;
  const bool jobsOk = FetchJobs(jobs);
  nrCServerCollection servers;
  // The servers are asked for only once the jobs have arrived.
  const bool serversOk = jobsOk && Connected() && api_->GetServers(servers);
  SimpleLockGuard guard(*this);
  std::vector<std::pair<uint32_t, std::wstring>> missed;
  // Only the last of several overlapping refreshes takes the collected updates; an earlier one
  // leaves them, since the lists still being fetched may need them too.
  if (--refreshing_ == 0) missed.swap(missedUpdates_);
  // A failed job fetch leaves the job list empty and returns before the server list is touched.
  jobs_.Reset();
  if (!jobsOk) return false;
  TakeJobs(jobs);
  servers_.Reset();
  if (serversOk) TakeServers(servers);
  // Applied in the order of arrival. The fetched lists may already include some of them; a block
  // update, for one, carries the total of completed tasks and not a step, so applying it twice
  // gives the same count.
  for (const auto& update : missed) ApplyUpdate(update.first, update.second.c_str());
  return serversOk;
}

bool nrCMonitorImp::RefreshJob(uint32_t handle) {
  // Under the cache lock throughout, as a slot that reads a job: no update falls between the
  // reads and the lists they replace.
  SimpleLockGuard guard(*this);
  loaded_ = true;
  // Both lists are emptied before the connection is tested, so a failure leaves the cache empty. A
  // true result says that the servers were read, not that the job was found.
  jobs_.Reset();
  servers_.Reset();
  nrCServerCollection servers;
  if (!Connected() || !api_->GetServers(servers)) return false;
  TakeServers(servers);
  auto entry = std::make_unique<JOBDATA>();
  entry->handle = handle;
  std::vector<std::unique_ptr<JOBDATA>> one;
  one.push_back(std::move(entry));
  TakeJobs(one);
  // The job's light information and state, read as for any slot; a job the manager does not
  // have is not kept.
  if (JobInfo(0) == nullptr) RemoveJob(0);
  return true;
}

// Ends the hold that a successful GetJobObject left in place.
void nrCMonitorImp::ReleaseUpdates() {
  if (api_ != nullptr) api_->ReleaseUpdates();
}

// Works on the caller's vector and the manager interface only, which is what lets Refresh call it
// without the cache lock.
bool nrCMonitorImp::FetchJobs(std::vector<std::unique_ptr<JOBDATA>>& out) {
  out.clear();
  if (api_ == nullptr) return false;
  // One exchange for the whole list: the handle, state and name of every job in queue
  // order. A job's light information follows when it is first used (JobInfo) or from
  // LoadJobInfos. The list is held compactly and each entry keeps the list's bytes of its
  // name: first touches of memory new to the process took most of the loading of a long
  // list, and the list's wide texts and each entry's own copy of them made four times the
  // memory of the names' bytes.
  nrCCompactJobList list;
  // The own implementation fills the compact list directly; another one delivers the wide list,
  // which is converted.
  if (auto* own = dynamic_cast<nrManagerApiImp*>(api_)) {
    if (!own->GetJobList(list)) return false;
  } else {
    nrCJobList wide;
    if (!api_->GetJobList(wide)) return false;
    list.Add(wide);
  }
  out.reserve(static_cast<size_t>(list.Count()));
  for (int i = 0; i < list.Count(); ++i) {
    auto entry = std::make_unique<JOBDATA>();
    entry->handle = list[i].Handle;
    entry->state = static_cast<short>(list[i].State);
    entry->listedName = list.Name(i);
    // Makes ShownName decode the listed bytes, and lets the job's own name replace them once its
    // information arrives.
    entry->nameFromList = true;
    out.push_back(std::move(entry));
  }
  return true;
}

// Moves the entries into the cache, which owns them from then on. An empty cache is sized once and
// filled in order; otherwise, or if that allocation fails, they are appended one by one.
void nrCMonitorImp::TakeJobs(std::vector<std::unique_ptr<JOBDATA>>& fetched) {
  if (!fetched.empty() && jobs_.Count() == 0) {
    // The list's array is made once at its size.
    const int count = static_cast<int>(fetched.size());
    if (jobs_.Allocate(count) == count) {
      for (int i = 0; i < count; ++i) jobs_[i] = fetched[static_cast<size_t>(i)].release();
      fetched.clear();
      return;
    }
  }
  for (auto& entry : fetched) {
    JOBDATA* raw = entry.get();
    // An entry is released only after the list has accepted it; one that was refused still belongs
    // to its unique_ptr and is deleted by the clear below.
    if (jobs_.Add(&raw, 1) >= 0) entry.release();
  }
  fetched.clear();
}

void nrCMonitorImp::TakeServers(nrCServerCollection& fetched) {
  for (int i = 0; i < fetched.Count(); ++i) {
    auto* entry = new (std::nothrow) SERVERDATA();
    if (entry == nullptr) return;
    entry->mac = fetched[i]->Handle();
    entry->object = fetched[i];
    fetched[i] = nullptr;  // the entry owns the server now
    if (servers_.Add(&entry, 1) < 0) {
      // Deleting the entry deletes its server too, while the servers not yet taken stay with the
      // fetched collection.
      delete entry;
      return;
    }
  }
}

// Called for a job list update with the cache lock held, so unlike Refresh it blocks readers while
// it fetches. All cached job information goes with the old entries, and a failed fetch leaves the
// list empty.
bool nrCMonitorImp::LoadJobs() {
  loaded_ = true;
  jobs_.Reset();
  std::vector<std::unique_ptr<JOBDATA>> jobs;
  if (!FetchJobs(jobs)) return false;
  TakeJobs(jobs);
  return true;
}

// Without a connection the old servers stay; if the request itself fails, the list is already
// empty.
bool nrCMonitorImp::LoadServers() {
  if (!Connected()) return false;
  servers_.Reset();
  nrCServerCollection fetched;
  if (!api_->GetServers(fetched)) return false;
  TakeServers(fetched);
  return true;
}

// Loads light information ahead of its use and returns how many jobs received it. A negative limit
// means no limit. With 200 jobs waiting and a limit of 50, the first 50 in list order are fetched,
// and a later call goes on with those still waiting.
int nrCMonitorImp::LoadJobInfos(int most) {
  // The handles still without light information, taken under the lock; each is fetched
  // without it and stored under it when its entry still waits for it.
  std::vector<uint32_t> wanted;
  {
    SimpleLockGuard guard(*this);
    for (int i = 0; i < jobs_.Count() && (most < 0 || static_cast<int>(wanted.size()) < most); ++i) {
      const JOBDATA* entry = jobs_[i];
      if (entry != nullptr && (entry->object == nullptr || entry->infoStale)) wanted.push_back(entry->handle);
    }
  }
  int stored = 0;
  for (uint32_t handle : wanted) {
    if (api_ == nullptr) break;
    nrCJobInfo fetched;
    if (!api_->GetJobInfo(handle, fetched)) {
      // A lost connection ends the run, while a failure for one job, such as one that has just
      // left the queue, only skips it.
      if (!Connected()) break;
      continue;
    }
    std::unique_ptr<nrCJobInfo> info(new (std::nothrow) nrCJobInfo());
    if (info == nullptr) break;
    info->InitPluginData();
    info->Copy(fetched);
    if (!info->Load()) continue;
    info->SetApi(api_);
    SimpleLockGuard guard(*this);
    // Looked up again because the list may have been reordered or replaced while the lock was
    // free.
    const int index = FindJob(handle);
    if (index < 0) continue;
    JOBDATA* entry = jobs_[index];
    if (entry->object != nullptr && !entry->infoStale) continue;  // fetched meanwhile
    delete entry->object;
    entry->object = info.release();
    if (entry->name.IsNull() || entry->nameFromList) {
      entry->name = entry->object->UnicodeName();
      entry->nameFromList = false;
      entry->listedName.reset();
    }
    entry->infoStale = false;
    entry->objectStale = true;
    ++stored;
  }
  return stored;
}

// Ignores an index out of range, so callers can pass the -1 of FindJob straight on.
void nrCMonitorImp::RemoveJob(int index) {
  if (index >= 0 && index < jobs_.Count()) jobs_.Delete(index, 1);
}

void nrCMonitorImp::RemoveServer(int index) {
  if (index >= 0 && index < servers_.Count()) servers_.Delete(index, 1);
}

// Puts the cached jobs into the manager's queue order and updates their states, keeping what is
// already loaded for them. With 5, 7, 9 cached and 9, 5, 12 listed, the result is 9, 5: job 7 is
// deleted and 12, which has no entry, is passed over. If the handle list cannot be fetched,
// nothing changes.
void nrCMonitorImp::ReorderJobs() {
  if (api_ == nullptr) return;
  nrCJobhList handles;
  if (!api_->GetJobHandleList(handles)) return;
  std::vector<JOBDATA*> ordered;
  for (int i = 0; i < handles.Count(); ++i) {
    const int at = FindJob(handles[i].Handle);
    if (at < 0) continue;
    JOBDATA* entry = jobs_[at];
    if (entry == nullptr) continue;
    entry->state = static_cast<short>(handles[i].State);
    ordered.push_back(entry);
    // Without this, the Reset below would delete the entry that the ordered list now holds.
    jobs_[at] = nullptr;  // moved
  }
  jobs_.Reset();  // deletes the entries the manager no longer lists
  for (JOBDATA* entry : ordered) {
    if (jobs_.Add(&entry, 1) < 0) delete entry;
  }
}

// Adds a job that entered the queue. An entry with the same handle is removed first, so a repeated
// notification makes no duplicate. The new entry goes to the end, because JobInfo works by index,
// and ReorderJobs then moves it to its place.
void nrCMonitorImp::AddJob(uint32_t handle) {
  RemoveJob(FindJob(handle));
  auto* entry = new (std::nothrow) JOBDATA();
  if (entry == nullptr) return;
  entry->handle = handle;
  if (jobs_.Add(&entry, 1) < 0) {
    delete entry;
    return;
  }
  nrCJob* info = JobInfo(jobs_.Count() - 1);
  if (info == nullptr) {
    // A job whose information cannot be read is not kept; removing the entry also deletes it.
    RemoveJob(jobs_.Count() - 1);
    return;
  }
  entry->name = info->UnicodeName();
  // Must stay last: it deletes the entry if the manager no longer lists the job, so the pointer
  // may not be used afterwards.
  ReorderJobs();
}

// ---- Notifications ----

void nrCMonitorImp::ManagerDown() {
  // The pointer is loaded once, so it cannot turn null between the test and the call when another
  // thread changes the callback. The other forwarding methods follow the same pattern.
  if (doZadCallBack* c = client_.load()) c->ManagerDown();
}
void nrCMonitorImp::Update() {
  if (doZadCallBack* c = client_.load()) c->Update();
}
void nrCMonitorImp::QueryControl(wchar_t* text) {
  if (doZadCallBack* c = client_.load()) c->QueryControl(text);
}
void nrCMonitorImp::QueueControl(wchar_t* text) {
  if (doZadCallBack* c = client_.load()) c->QueueControl(text);
}
void nrCMonitorImp::Panic() {
  if (doZadCallBack* c = client_.load()) c->Panic();
}
void nrCMonitorImp::GrantControl(wchar_t* text) {
  if (doZadCallBack* c = client_.load()) c->GrantControl(text);
}
void nrCMonitorImp::DenyControl(wchar_t* text) {
  if (doZadCallBack* c = client_.load()) c->DenyControl(text);
}

void nrCMonitorImp::UpdateSpecific(uint32_t type, wchar_t* text) {
  // The listener never delivers while notifications are held, so an update is applied at
  // once; it cannot change an object a caller holds from GetJobObject.
  {
    SimpleLockGuard guard(*this);
    // Before the first load there are no lists to keep current, so the update only goes on to the
    // client.
    if (loaded_) ApplyUpdate(type, text);
    // A refresh under way fetched its lists perhaps before this update: it applies it again.
    if (refreshing_ > 0) missedUpdates_.emplace_back(type, text != nullptr ? text : L"");
  }
  // Called after the cache has taken the update and the lock is free, so a client that reads the
  // monitor from its callback sees the new state.
  if (doZadCallBack* c = client_.load()) c->UpdateSpecific(type, text);
}

// Routes an update by its type, with the cache lock held by the caller. The first word is read as
// a job handle in any case; for server updates it is an address instead, and the handle and index
// simply go unused.
void nrCMonitorImp::ApplyUpdate(uint32_t type, const wchar_t* text) {
  std::wstring first;
  std::wstring rest;
  SplitText(text, first, rest);
  const uint32_t handle = JobOf(first);
  const int index = FindJob(handle);
  if (ApplyQueueUpdate(type, handle, index) || ApplyServerUpdate(type, first)) return;
  // The remaining types name a cached job.
  if (index >= 0) ApplyJobUpdate(type, index, rest);
}

// True means the type was dealt with here, even if no entry changed; false passes it on to the
// next handler.
bool nrCMonitorImp::ApplyQueueUpdate(uint32_t type, uint32_t handle, int index) {
  switch (type) {
    case kUpdateJobList:
      LoadJobs();
      return true;
    case kUpdateQueueOrder:
      ReorderJobs();
      return true;
    case kUpdateJobLeftQueue:
      RemoveJob(index);
      return true;
    case kUpdateJobEnteredQueue:
      AddJob(handle);
      return true;
    default:
      return false;
  }
}

bool nrCMonitorImp::ApplyServerUpdate(uint32_t type, const std::wstring& server) {
  switch (type) {
    case kUpdateServerDown:
    case kUpdateServerIdle:
    case kUpdateServerError:
    case kUpdateServerDeleted: {
      const int s = FindServer(MacOf(server));
      // An update for a server not in the cache has nothing to change but still counts as handled.
      if (s < 0) return true;
      if (type == kUpdateServerDeleted) {
        RemoveServer(s);
      } else if (servers_[s]->object != nullptr) {
        // Down, idle and error become 0, 1 and 3; the remaining status, 2, is set when a job is
        // sent to the server.
        servers_[s]->object->Server()->CurStatus =
            type == kUpdateServerDown ? 0u : type == kUpdateServerIdle ? 1u : 3u;
      }
      return true;
    }
    case kUpdateServerInfo: {
      const tag_GMAC mac = MacOf(server);
      // Dropping the entry discards the old object and module list together, and CachedServer then
      // fetches the server anew and appends it at the end.
      RemoveServer(FindServer(mac));
      CachedServer(mac);
      for (int i = 0; i < jobs_.Count(); ++i) {
        nrCJob* object = jobs_[i]->object;
        // The count of failed servers is worked out again for the jobs that include this server.
        if (object != nullptr && object->FindServer(mac) >= 0) jobs_[i]->failedServers = -1;
      }
      return true;
    }
    default:
      return false;
  }
}

// Applies an update to one cached job, with the lock held. The record is changed in place, so the
// cached readers see it without a request, and the stale marks choose what is fetched later:
// infoStale the light information, objectStale the full job. If the job's information cannot be
// read, the update is dropped.
void nrCMonitorImp::ApplyJobUpdate(uint32_t type, int index, const std::wstring& rest) {
  JOBDATA* entry = jobs_[index];
  nrCJob* job = JobInfo(index);
  if (job == nullptr) return;
  tag_XmlJob* record = job->Job();
  switch (type) {
    case kUpdateJobDependencies:
    case kUpdateJobRestarted:
    case kUpdateJobInfo:
      entry->infoStale = true;
      break;
    case kUpdateJobCompleted:
      // The finished state is written at once for readers of the cached record; the stale mark
      // makes the next JobInfo fetch the final values.
      record->Flags |= JOB_COMPLETE;
      record->TasksCompleted = record->NumberTasks;
      entry->state = 0;
      entry->infoStale = true;
      break;
    case kUpdateServerLeftJob: {
      const int s = FindServer(MacOf(rest));
      if (s >= 0 && servers_[s]->object != nullptr) {
        // The server becomes idle with no current job. The text does not carry the job's own
        // state, so that is asked of the manager below.
        servers_[s]->object->Server()->CurrentJob = 0xFFFFFFFFu;
        servers_[s]->object->Server()->CurStatus = 1;
      }
      short state = 0;
      if (api_ != nullptr && api_->GetJobState(entry->handle, &state)) entry->state = state;
      break;
    }
    case kUpdateJobSentToServer: {
      const tag_GMAC mac = MacOf(rest);
      const int s = FindServer(mac);
      if (s < 0 || servers_[s]->object == nullptr) break;
      servers_[s]->object->Server()->CurrentJob = entry->handle;
      servers_[s]->object->Server()->CurStatus = 2;
      entry->state = 2;
      record->Flags &= ~JOB_SUSPENDED;
      entry->failedServers = -1;
      entry->objectStale = true;
      nrJServerList* list = job->Servers();
      for (int i = 0; i < list->Count(); ++i) {
        // An earlier failure no longer counts once the server has the job again, provided it is
        // active there.
        if ((*list)[i].SrvHandle == mac && (*list)[i].SrvActive) (*list)[i].SrvRTFailed = false;
      }
      break;
    }
    case kUpdateJobState: {
      const int value = static_cast<int>(NumberOf(rest, 10));
      entry->state = static_cast<short>(value);
      // State 3 is the suspended one, and the flag is kept in step with it: set for 3, cleared for
      // any other value.
      if (value == 3) {
        record->Flags |= JOB_SUSPENDED;
      } else {
        record->Flags &= ~JOB_SUSPENDED;
      }
      break;
    }
    case kUpdateJobPriority: {
      nrManagerApi* attached = job->GetApi();
      job->SetApi(nullptr);  // a change the manager made: nothing is sent back
      job->SetPriority(static_cast<int32_t>(NumberOf(rest, 10)));
      job->SetApi(attached);
      break;
    }
    case kUpdateJobFlags:
      // The flags come as hexadecimal text and replace the whole word, so bits set by earlier
      // updates do not remain.
      record->Flags = static_cast<uint32_t>(NumberOf(rest, 16));
      break;
    case kUpdateServerRemovedFromJob: {
      entry->failedServers = -1;
      nrManagerApi* attached = job->GetApi();
      // Detached as for a priority change, so that only the cached job changes; the interface is
      // attached again afterwards.
      job->SetApi(nullptr);
      job->DelServer(MacOf(rest));
      job->SetApi(attached);
      break;
    }
    case kUpdateServerAddedToJob: {
      const tag_GMAC mac = MacOf(rest);
      nrManagerApi* attached = job->GetApi();
      job->SetApi(nullptr);
      job->AddServer(mac);
      job->SetApi(attached);
      const int s = FindServer(mac);
      if (s >= 0 && servers_[s]->object != nullptr) servers_[s]->object->Server()->CurrentJob = entry->handle;
      break;
    }
    case kUpdateServerFailedOnJob: {
      const tag_GMAC mac = MacOf(rest);
      entry->failedServers = -1;
      entry->objectStale = true;
      // The old message would hide the new one, since GetJobServerError looks in the cached list
      // first.
      if (entry->errors != nullptr) {
        const int e = entry->errors->FindServer(mac);
        if (e >= 0) entry->errors->Delete(e, 1);
      }
      entry->state = 4;
      if (tagQstJobServer* s = job->GetServer(mac)) s->SrvRTFailed = true;
      break;
    }
    case kUpdateBlockComplete: {
      std::wstring completed;
      std::wstring average;
      // The rest holds two numbers: "120 35" means 120 tasks completed and an average task time of
      // 35.
      SplitText(rest.c_str(), completed, average);
      record->TasksCompleted = static_cast<int32_t>(NumberOf(completed, 10));
      entry->averageTaskTime = static_cast<int>(NumberOf(average, 10));
      // The task data in a full object is out of date now, so the next GetJobObject builds the job
      // again.
      entry->objectStale = true;
      break;
    }
    case kUpdateJobStarted:
      // A start clears what an earlier run left: average, completion flag, task count, end time
      // and the count of failed servers. The start time is taken from the local clock, as the
      // update carries none that is read here.
      entry->averageTaskTime = 0;
      record->Flags &= ~JOB_COMPLETE;
      record->TasksCompleted = 0;
      entry->state = 2;
      gGetLocalTime(&record->Started);
      record->Ended = tag_GTIME{};
      entry->failedServers = -1;
      entry->objectStale = true;
      break;
    default:
      break;
  }
}
