// The job object: nrCJob (record version 222) and its versions nrCJob2 (230), nrCJob3 (300)
// and nrCJob2010 (2010), each deriving from the one before; job types derive from
// nrCJob2010.
//
// A job object is at once the job description document (it is an nrXml), the job record
// (tag_XmlJob) with the job's server and dependency lists, and the owner of the job's task
// table (nrTaskManager) and application information (nrAppInfo), which exist between
// InitPluginData (or a job type's own creation) and ClosePluginData or destruction.
// Save copies the record and lists into the document, Load the document into them; Write
// (nrXml) puts the document in a file or buffer. Each version reads and writes the values
// of the versions before it and drops those of later versions.
//
// The job description, root Job:
//   JobInfo     Version, JobHandle, [UnicodeName], Name, Description, JobPriority, User,
//               Computer, [JobShare], LastUpdated, Submitted, Started, Ended, NumberTasks,
//               TasksCompleted, Encoding, [Restarts]; from 230 the comment "Version 2016 Data",
//               SrvLimitCount, ArchiveAfterDays, DeleteAfterDays, DeleteDays, ArchiveDays;
//               300 and 2010 AssignedSrvGrp; 2010 ConduitClientHostUUID
//   JobFlags    Active, Complete, NonConcurrent, NonStoppable, IgnoreJobShare,
//               JobHasDependencies, ZipArchive, LeaveInQueue, ArchiveWhenDone,
//               DeleteWhenDone, OverrideBlockingTasks, EnableBlockingTasks
//   Archive     [ArchiveSize, ExtractedSize]
//   Plugin      PlugName, PlugVersion
//   Alerts      Enabled, Failure, Progress, Completion, NthTask, SendEmail,
//               IncludeSummary, EmailFrom, EmailTo, EmailServer
//   Servers     attribute All; one Server per entry (SrvHandle, SrvActive, SrvTaskTime,
//               SrvTaskTotal, SrvContextSwitch, SrvRTFailed, [SrvRestarts])
//   DependsOn   the comment "Dependency List" and one Dependent per handle
//   JobDetails  the job type's own data; JobTasks: the task-state text (not written here)
//
// Live jobs. A client may attach its manager interface (SetApi). The setters of servers,
// dependencies, flags, priority, description, alerts and server limit then send the
// change to the manager at once, besides changing the local copy. The local change is made
// first and stays; the setter returns the interface's result, and LastApiError gives the
// interface's text after a refusal, so callers can refresh or warn.
//
// Copies are deep: document, record, lists, version values and the attached interface
// (never owned) are copied; the task table and application information are not (they
// belong to the job that made them), so a copy has none until its InitPluginData.
//
// A job object has no lock; whoever shares one between threads serialises its use. The
// task table it owns locks itself.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "datamodel/jobs/joblists.h"
#include "datamodel/jobs/jobrecord.h"
#include "datamodel/jobs/taskmanager.h"
#include "foundation/core/glist.h"
#include "foundation/xml/nrxml.h"

class nrAppInfo;
class nrManagerApi;
class nrManagerApi2010;

class nrCJob : public nrXml {
 public:
  nrCJob();
  // Over an existing document (a deep copy of it); the record is empty until Load.
  explicit nrCJob(nrXml& xml);
  nrCJob(const nrCJob& other);
  nrCJob& operator=(const nrCJob& other);
  ~nrCJob() override;

  // ---- Document ----
  // The element names and common values of a job description: a queued job's compact
  // document packs to a few hundred bytes from it.
  std::string_view PackingDictionary() const override;
  bool Load() override;
  bool Save() override;
  // Creates the task table and the application information (deleting any held before).
  virtual void InitPluginData();
  // Deletes them and clears the pointers.
  virtual void ClosePluginData();
  // Takes the record and the given server entries (count 0: the list stays as it is),
  // then Save.
  virtual bool Init(const tag_XmlJob& job, const tagQstJobServer* servers, int count);
  // Takes the record and one active entry per server (the list is replaced), then Save.
  virtual bool Init(const tag_XmlJob& job, const tag_GMAC* servers, int count);
  // Parses the file and runs Load.
  virtual bool LoadJob(const wchar_t* path);
  // Puts the task table as it is now into JobTasks, replacing what the document held
  // there (Save leaves JobTasks alone). True for a job without a table or with no tasks.
  bool SaveTaskTable();
  virtual void SetHandle(uint32_t handle);

  // ---- Servers ----
  // Adds an active entry unless the server is listed; sent when live.
  virtual bool AddServer(const tag_GMAC& server);
  // False when not listed; else removes the entry, sent when live.
  virtual bool DelServer(const tag_GMAC& server);
  virtual int FindServer(const tag_GMAC& server);
  virtual tagQstJobServer* GetServer(int index);
  virtual tagQstJobServer* GetServer(const tag_GMAC& server);

  // ---- Parts ----
  virtual tag_XmlJob* Job();
  virtual nrJServerList* Servers();
  virtual nrTaskManager* Tasks();
  virtual nrAppInfo* AppInfo();
  // PlugVersion equals version and PlugName equals name ignoring case.
  virtual bool IsPlugin(const wchar_t* name, uint32_t version);

  // ---- Dependencies ----
  virtual bool AddDependency(uint32_t handle);
  virtual bool DelDependency(uint32_t handle);
  virtual int FindDependency(uint32_t handle);
  nrJobDepend* Dependencies() { return &m_depends; }

  // ---- Record values ----
  virtual uint32_t Handle();
  // The handle as "%d" (so "-1" without a handle), made afresh on every call.
  virtual const wchar_t* HandleStr();
  virtual const wchar_t* Name();
  virtual const wchar_t* UnicodeName();
  // The name read by the last Load held a character U+0000 ("&#0;"), which no text field
  // can hold: Name and UnicodeName show it as U+2400, and the job is refused by its check.
  bool NameHeldNul() const { return nameHeldNul_; }
  virtual const wchar_t* Description();
  virtual const wchar_t* User();
  virtual const wchar_t* Computer();
  virtual const wchar_t* PluginName();
  virtual uint32_t PluginVersion();
  virtual int32_t Priority();
  virtual uint32_t Flags();
  virtual bool Complete();
  virtual bool Suspended();

  // ---- Setters (the live ones return the interface's result) ----
  // UnicodeName := name; Name := its ASCII-safe form. False, nothing changed, when that
  // form does not fit the record (a name that needs escaping holds at most 93 UTF-16
  // units, a plain one 255 characters).
  virtual bool SetName(const wchar_t* name);
  // Keeps the first 255 characters locally and sends the whole text.
  virtual bool SetDescription(const wchar_t* text);
  // Texts beyond 255 characters are cut.
  virtual bool SetUser(const wchar_t* text);
  virtual bool SetComputer(const wchar_t* text);
  virtual bool SetPlugin(const wchar_t* name, uint32_t version);
  virtual bool SetPriority(int32_t priority);
  virtual bool SetNotifications(const tag_NotifyData& alerts);
  virtual bool SetFlag(uint32_t bits);
  virtual bool ResetFlag(uint32_t bits);
  virtual bool SetEncoding(const wchar_t* text);
  virtual int GetFailedServers();
  virtual int GetActiveServers();

  // ---- Live job ----
  nrManagerApi* GetApi() { return m_api; }
  // Attaches the interface (not owned); null detaches.
  void SetApi(nrManagerApi* api) { m_api = api; }
  // The interface's text after its last refusal; empty when the last call succeeded.
  const wchar_t* LastApiError() const { return m_apiError.c_str(); }

 protected:
  // The steps of reading and writing the job description.
  bool GetJob();
  int GetServers();
  int GetDependency();
  bool SetJob();
  bool SetServers();
  bool SetDependency();
  bool AddJobDetails();

  // The reading procedure without the task table (lists and record emptied first).
  bool ReadDescription();
  // The writing procedure; refreshTaskCounts copies the task table's counts first.
  bool WriteDescription(bool refreshTaskCounts);
  // Reads the task table from JobTasks (when both exist) and sets or clears Complete.
  bool ReadTaskTable();
  // Records the result of an interface call for LastApiError; returns ok.
  bool ApiResult(bool ok);

  nrManagerApi* m_api = nullptr;
  nrJServerList m_servers;
  tag_XmlJob m_job;
  wchar_t m_handleText[12] = {};  // "%d" of a 32-bit value: at most 11 characters
  nrTaskManager* m_tasks = nullptr;
  nrAppInfo* m_appInfo = nullptr;
  nrJobDepend m_depends;
  std::wstring m_apiError;

 private:
  void CopyFrom(const nrCJob& other);

  bool nameHeldNul_ = false;
};

class nrCJob2 : public nrCJob {
 public:
  nrCJob2();
  explicit nrCJob2(nrXml& xml);
  nrCJob2(const nrCJob2& other) = default;
  nrCJob2& operator=(const nrCJob2& other) = default;
  ~nrCJob2() override;

  bool Load() override;
  bool Save() override;
  // Creates a task table and an nrAppInfo2.
  void InitPluginData() override;

  int32_t SrvLimitCount = 0;  // the job's server limit (0: none)
  uint32_t DeleteDays = 0;    // with JOB_DELETEAFTERDAYS
  uint32_t ArchiveDays = 0;   // with JOB_ARCHIVEAFTERDAYS

 protected:
  // The values of versions 230 and later, appended to and read from JobInfo.
  bool SaveVersion230();
  bool LoadVersion230();
};

class nrCJob3 : public nrCJob2 {
 public:
  nrCJob3();
  explicit nrCJob3(nrXml& xml);
  nrCJob3(const nrCJob3& other) = default;
  nrCJob3& operator=(const nrCJob3& other) = default;
  ~nrCJob3() override;

  bool Load() override;
  bool Save() override;

  wchar_t AssignedSrvGrp[kJobTextSize] = {};  // the server group the job is assigned to
};

class nrCJob2010 : public nrCJob3 {
 public:
  nrCJob2010();
  explicit nrCJob2010(nrXml& xml);
  nrCJob2010(const nrCJob2010& other) = default;
  nrCJob2010& operator=(const nrCJob2010& other) = default;
  ~nrCJob2010() override;

  bool Load() override;
  bool Save() override;

  // The attached interface at its 2010 level; null when none is attached or it is older.
  nrManagerApi2010* GetApi2010();
  int32_t GetServerCount() { return SrvLimitCount; }
  // Sent when live; false also when the attached interface is older than 2010.
  bool SetServerCount(int32_t count);
  const wchar_t* GetHostUUID() { return ConduitClientHostUUID; }
  // Cut at 255 characters.
  void SetHostUUID(const wchar_t* uuid);

  wchar_t ConduitClientHostUUID[kJobTextSize] = {};  // the submitting client's host
};

// A job object that carries the description without the task table: the manager
// protocol's job information. Version 222; reads no JobTasks and no later values.
class nrCJobInfo : public nrCJob {
 public:
  nrCJobInfo() = default;
  explicit nrCJobInfo(nrXml& xml) : nrCJob(xml) {}
  ~nrCJobInfo() override = default;

  bool Load() override;
  // Writes without refreshing NumberTasks and TasksCompleted from a task table.
  bool Save() override;
  // Drops the parsed document and keeps the record and lists.
  bool DiscardXml();
};

// An owning list of job objects: removing one or destroying the list deletes it.
class nrCJobCollection : public gList<nrCJob*, 1> {
 public:
  // Index of the first non-null job with that handle, or -1.
  virtual int FindJob(uint32_t handle);
};
