// nrCMonitor: the job and server cache of monitoring programs.
//
// Programs that show the queue read this cache instead of asking the manager each time
// they draw. Refresh fetches the job list (handle, state and name of every job, in one
// exchange) and the server list once, without holding the cache lock while it waits for the
// manager; a job's light information is fetched when a slot first needs it, or ahead of
// that by LoadJobInfos on the program's own thread. From then on the manager's update notifications
// keep it current: the cache is the manager interface's callback, applies each update to
// its entries and then passes every notification on to the program's own callback. A
// job's full object (task table and task names included) is fetched only when a caller
// asks for it (GetJobObject). Notifications that arrive before the first Refresh change
// nothing but still reach the program's callback.
//
// Ownership: the cache owns its entries and the objects in them. GetJobObject hands out
// the cached object itself and holds the interface's notifications back until the caller
// calls ReleaseUpdates (once per object received), so that no update changes or replaces
// the object while the caller uses it. An object whose task state could not be fetched
// stays in the cache (marked to be fetched again) rather than being handed out ownerless.
//
// Locks: the cache lock (recursive; the object is itself the lock) guards everything; each
// slot takes it. Updates are applied on the listener thread under it and may fetch from the
// manager on the way. Lock order: the listener's queue lock, then the cache lock, then the
// interface's lock; GetJobObject takes the hold (queue lock) before the cache lock.
//
// Indices are positions in the cache's job or server list (the manager's queue order for
// jobs); the ...ByHandle and ...ByMac slots find the index first and give false, 0 or -1
// when the job or server is not cached.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "clientapi/callback.h"
#include "datamodel/api/managerapi.h"
#include "datamodel/jobs/job.h"
#include "datamodel/plugins/pluginmanager.h"
#include "datamodel/records/recordlists.h"
#include "datamodel/servers/server.h"
#include "foundation/core/cstr.h"
#include "foundation/core/glist.h"
#include "foundation/core/sync.h"

class nrSystemPath;

class nrCMonitor {
 public:
  virtual ~nrCMonitor() = default;

  virtual int GetJobCount() = 0;
  virtual int FindJob(uint32_t handle) = 0;
  // The handle at index; 0xFFFFFFFF out of range.
  virtual uint32_t GetJobHandle(int index) = 0;
  virtual bool GetJobNameByHandle(uint32_t handle, QSString::CStr& name) = 0;
  virtual bool GetJobName(int index, QSString::CStr& name) = 0;
  virtual bool GetJobServerErrorByHandle(uint32_t handle, tag_GMAC server, QSString::CStr& text) = 0;
  // The message the server left on the job when it failed there (cached once fetched).
  virtual bool GetJobServerError(int index, tag_GMAC server, QSString::CStr& text) = 0;
  virtual nrXml* GetJobObjectByHandle(uint32_t handle) = 0;
  // The full job object (see above); null on failure. After a non-null result the
  // caller calls ReleaseUpdates when done with it.
  virtual nrXml* GetJobObject(int index) = 0;
  virtual bool GetJobByHandle(uint32_t handle, nrXml& job) = 0;
  // A copy of the cached job's document, loaded into the caller's job object.
  virtual bool GetJob(int index, nrXml& job) = 0;
  virtual bool GetJobRecordByHandle(uint32_t handle, tag_XmlJob* out) = 0;
  virtual bool GetJobRecord(int index, tag_XmlJob* out) = 0;
  // The record when the cache already holds the job's light information (even one marked to
  // be fetched again), without fetching it (false then); a cache without that distinction
  // gives GetJobRecord's answer.
  virtual bool GetCachedJobRecord(int index, tag_XmlJob* out) { return GetJobRecord(index, out); }
  virtual short GetJobStateByHandle(uint32_t handle) = 0;
  virtual short GetJobState(int index) = 0;
  virtual int GetFailedServerCountByHandle(uint32_t handle) = 0;
  virtual int GetFailedServerCount(int index) = 0;
  // GetFailedServerCount from the record the cache holds, fetching nothing: a record a
  // notification marked to be fetched again is counted as it stands.
  virtual int GetCachedFailedServerCount(int index) { return GetFailedServerCount(index); }
  virtual int GetAverageTaskTimeByHandle(uint32_t handle) = 0;
  virtual int GetAverageTaskTime(int index) = 0;

  virtual int GetServerCount() = 0;
  virtual int FindServer(tag_GMAC server) = 0;
  virtual tag_GMAC GetServerMac(int index) = 0;
  virtual bool GetServerNameByMac(tag_GMAC server, QSString::CStr& name) = 0;
  virtual bool GetServerName(int index, QSString::CStr& name) = 0;
  virtual bool GetServerByMac(tag_GMAC server, nrXml& object) = 0;
  virtual bool GetServer(int index, nrXml& object) = 0;
  virtual int GetServerStateByMac(tag_GMAC server) = 0;
  // 0 absent (or not cached), 4 outside its weekly schedule now, else the record's state,
  // where busy (2) on a job that is not cached reads as 3.
  virtual int GetServerState(int index) = 0;
  virtual bool GetServerRecordByMac(tag_GMAC server, tag_nrServer* out) = 0;
  virtual bool GetServerRecord(int index, tag_nrServer* out) = 0;
  virtual bool GetServerModulesByMac(tag_GMAC server, nrCModuleInfoList& out) = 0;
  virtual bool GetServerModules(int index, nrCModuleInfoList& out) = 0;

  // Loads the job list and, when that succeeded, the server list.
  virtual bool Refresh() = 0;
  // The interface's ReleaseUpdates (after each object from GetJobObject).
  virtual void ReleaseUpdates() = 0;
  virtual bool GetManagerModules(nrCModuleInfoList& out) = 0;
  // Fetches ahead the light information that the job slots would fetch on first use, at
  // most most jobs (-1: all); the number stored. A cache without the step stores none.
  virtual int LoadJobInfos(int most = -1) {
    (void)most;
    return 0;
  }
};

// One cached job. A long queue holds one per job: the small fields come first, together, so
// that no padding lies between them.
struct JOBDATA {
  uint32_t handle = 0;
  short state = 0;
  bool infoStale = false;                  // fetch the light information again before use
  bool objectStale = true;                 // fetch the full object on the next GetJobObject
  bool nameFromList = false;               // the name is the job list's until the information arrives
  int failedServers = -1;                  // -1: to be counted
  int averageTaskTime = 0;                 // ms
  nrCJob* object = nullptr;                // light information or the full object; owned
  nrCServerErrorList* errors = nullptr;    // owned
  QSString::CStr name;                     // the name as the user gave it, once known
  // The job list's name (UTF-8, its safe form) while nameFromList: held as the list's bytes, a
  // quarter of the wide text, and made the name to show when asked for.
  std::shared_ptr<const char> listedName;

  JOBDATA() = default;
  JOBDATA(const JOBDATA&) = delete;
  JOBDATA& operator=(const JOBDATA&) = delete;
  ~JOBDATA();
};

// One cached server.
struct SERVERDATA {
  tag_GMAC mac{};
  nrCServer* object = nullptr;  // owned
  nrCModuleInfoList modules;

  SERVERDATA() = default;
  SERVERDATA(const SERVERDATA&) = delete;
  SERVERDATA& operator=(const SERVERDATA&) = delete;
  ~SERVERDATA();
};

class CJobInfoCollection : public gList<JOBDATA*, 1> {};
class CServerInfoCollection : public gList<SERVERDATA*, 1> {};

class nrCMonitorImp : public nrCMonitor, public doZadCallBack, public SimpleLock {
 public:
  // api, plug-ins and callback are not owned; paths (optional) registers the display
  // strings of the 3D application's job type.
  nrCMonitorImp(nrManagerApi22* api, nrPluginManager* plugins, doZadCallBack* callback, nrSystemPath* paths = nullptr);
  ~nrCMonitorImp() override;
  nrCMonitorImp(const nrCMonitorImp&) = delete;
  nrCMonitorImp& operator=(const nrCMonitorImp&) = delete;

  int GetJobCount() override;
  int FindJob(uint32_t handle) override;
  uint32_t GetJobHandle(int index) override;
  bool GetJobNameByHandle(uint32_t handle, QSString::CStr& name) override;
  bool GetJobName(int index, QSString::CStr& name) override;
  bool GetJobServerErrorByHandle(uint32_t handle, tag_GMAC server, QSString::CStr& text) override;
  bool GetJobServerError(int index, tag_GMAC server, QSString::CStr& text) override;
  nrXml* GetJobObjectByHandle(uint32_t handle) override;
  nrXml* GetJobObject(int index) override;
  bool GetJobByHandle(uint32_t handle, nrXml& job) override;
  bool GetJob(int index, nrXml& job) override;
  bool GetJobRecordByHandle(uint32_t handle, tag_XmlJob* out) override;
  bool GetJobRecord(int index, tag_XmlJob* out) override;
  bool GetCachedJobRecord(int index, tag_XmlJob* out) override;
  short GetJobStateByHandle(uint32_t handle) override;
  short GetJobState(int index) override;
  int GetFailedServerCountByHandle(uint32_t handle) override;
  int GetFailedServerCount(int index) override;
  int GetCachedFailedServerCount(int index) override;
  int GetAverageTaskTimeByHandle(uint32_t handle) override;
  int GetAverageTaskTime(int index) override;
  int GetServerCount() override;
  int FindServer(tag_GMAC server) override;
  tag_GMAC GetServerMac(int index) override;
  bool GetServerNameByMac(tag_GMAC server, QSString::CStr& name) override;
  bool GetServerName(int index, QSString::CStr& name) override;
  bool GetServerByMac(tag_GMAC server, nrXml& object) override;
  bool GetServer(int index, nrXml& object) override;
  int GetServerStateByMac(tag_GMAC server) override;
  int GetServerState(int index) override;
  bool GetServerRecordByMac(tag_GMAC server, tag_nrServer* out) override;
  bool GetServerRecord(int index, tag_nrServer* out) override;
  bool GetServerModulesByMac(tag_GMAC server, nrCModuleInfoList& out) override;
  bool GetServerModules(int index, nrCModuleInfoList& out) override;
  bool Refresh() override;
  // Loads the one job of that handle (its light information and state) and the server list in
  // place of the whole queue, for a program that shows one job: the job list of the queue is
  // not read. The cache then holds that job alone (none when the manager has no such job), and
  // its slots answer for it as after Refresh. False when the server list cannot be read. It
  // holds the cache lock while it reads; a program that keeps the cache while the queue
  // changes calls Refresh.
  bool RefreshJob(uint32_t handle);
  // Fetches the light information of the cached jobs that have none (or a stale one), at
  // most most of them (-1: all), in queue order; the number stored. The cache lock is held
  // only to pick the jobs and to store each answer, never across an exchange, so a program
  // calls it on a thread of its own after Refresh while its window reads the cache.
  int LoadJobInfos(int most = -1) override;
  void ReleaseUpdates() override;
  bool GetManagerModules(nrCModuleInfoList& out) override;

  // ---- As the interface's callback ----
  void ManagerDown() override;
  void Update() override;
  void UpdateSpecific(uint32_t type, wchar_t* text) override;
  void QueryControl(wchar_t* text) override;
  void QueueControl(wchar_t* text) override;
  void Panic() override;
  void GrantControl(wchar_t* text) override;
  void DenyControl(wchar_t* text) override;

  // The program's callback, called after the cache (may be null).
  void SetClientCallBack(doZadCallBack* callback);

 private:
  bool Connected();
  // The entry's light information, fetched again when stale; null out of range or when
  // the fetch failed.
  nrCJob* JobInfo(int index);
  // The failed servers of an entry that holds its information (counted once per change).
  int CountFailedServers(int index);
  bool LoadJobs();
  bool LoadServers();
  // The job list in one exchange (handle, state and name per job); no lock needed.
  bool FetchJobs(std::vector<std::unique_ptr<JOBDATA>>& out);
  // Appends the fetched entries (which the list then owns) and the fetched servers.
  void TakeJobs(std::vector<std::unique_ptr<JOBDATA>>& fetched);
  void TakeServers(nrCServerCollection& fetched);
  void ReorderJobs();
  void AddJob(uint32_t handle);
  void ApplyUpdate(uint32_t type, const wchar_t* text);
  // The update kinds, one handler each: the job list (true when the type is one of its own),
  // a server (the text's first word), and a cached job (by its index).
  bool ApplyQueueUpdate(uint32_t type, uint32_t handle, int index);
  bool ApplyServerUpdate(uint32_t type, const std::wstring& server);
  void ApplyJobUpdate(uint32_t type, int index, const std::wstring& rest);
  nrCJob* BuildJobObject(nrCJob& fetched);
  // The cached server object (fetched and kept when missing); null when it cannot be had.
  nrCServer* CachedServer(tag_GMAC mac);
  nrCServerErrorList* FetchErrors(int index);
  bool CopyServer(nrCServer* cached, nrXml& object, bool withPlugins);
  void RemoveJob(int index);
  void RemoveServer(int index);

  bool loaded_ = false;
  nrManagerApi22* api_;
  nrManagerApi2010* api2010_;
  nrPluginManager* plugins_;
  nrSystemPath* paths_;
  std::atomic<doZadCallBack*> client_;
  CJobInfoCollection jobs_;
  CServerInfoCollection servers_;
  nrCModuleInfoList managerModules_;
  int refreshing_ = 0;  // Refresh calls fetching without the lock
  std::vector<std::pair<uint32_t, std::wstring>> missedUpdates_;  // updates during those fetches
};
