// nrManagerApi: a client's interface to the queue manager.
//
// Every client program (the queue monitor, the web monitor, the gateway, the submitter)
// talks to a manager through this family: one line of inheritance whose later levels add
// operations behind those of the level before (nrManagerApi < nrManagerApi22 <
// nrManagerApi23 < nrManagerApi2008 < nrManagerApi2010). The library implements all of
// them in one object, made by the factories of clientapi/apifactory.h and seen through the
// level a caller asks for; a job object that a client made live (nrCJob::SetApi) sends its
// changes through the same interface and never owns it.
//
// Each command operation is one exchange of the manager's text protocol over the
// interface's TCP connection: a line of verb, noun and argument text, one reply line that
// begins with a three-digit code, and, for some, data or an upload body. Results: a bool
// operation returns false on any failure; an int operation that counts returns 0 and one
// that returns a handle returns -1. After a failure, GetError gives the library error (0
// when the manager answered with another code than the command expects) and
// GetResponseText the reason in words. Only the discovery operations throw (the interface
// object itself, as doZad*, on a socket error).
//
// Command lines of the operations that job objects call:
//   AddJobDependency     "new jobdepend %u %u"  (job, the job it depends on)
//   RemoveJobDependency  "del jobdepend %u %u"
//   AddJobServer         "new jobserver %u %s"  (job, the server's 16 hex digits)
//   RemoveJobServer      "del jobserver %u %s"
//   SetJobFlags          "set jobflags %u %u"   (job, the whole new flag word)
//   SetJobDescription    "set jobdescr %u %s"
//   SetJobPriority       "set jobpriority %u %u"
//   SetJobAlerts         "set jobalerts" upload of the Alerts document of the record
//   SetJobServerCount    "set jobsrvcount %u %u"
// Texts that would end the command line (a carriage return or line feed) are refused with
// error 4 and nothing is sent.
//
// Threads: any thread may call any operation; the commands of one object are carried out
// one after the other under its recursive lock. HoldUpdates, ReleaseUpdates and
// UpdatesHeld take only the notification listener's lock, so callbacks may call them.
//
// Texts: the error and progress texts (GetResponseText, the callback's ProgressMsg) are the
// library's numbered strings. A program that uses the client facade (client.h) loads them
// through its path configuration; any other program needs nothing: the first text wanted
// loads the library's own language file from its installation ("lan/<LAN>/nrres_<LAN>.dat"
// beside libfarmcore.so, or below NW_RES_PATH when that is set).
//
// Output: the library never writes to its host program's standard output. While the
// program has no log file of the library, its messages go to the standard error stream
// (debug lines only with ZT_MSG_ECHO_TO_SHELL=debug), to a callback set with
// QS_SetDefaultLoggerCB, or nowhere after QS_DisableDefaultLogger (globallog.h).
//
// Building a tool: the headers are included by their path from the repository's root
// ("clientapi/apifactory.h" for the factories, which brings this header) and use TinyXML's
// header (Debian libtinyxml-dev); link with
// libfarmcore.so (in this project's CMake: target_link_libraries(tool PRIVATE farmcore)).
//
// Operations that the library's object implements but a stand-in does not (test doubles
// and the data model's own stand-ins derive from these classes) fail with error 5, as an
// interface without a connection does.
#pragma once

#include <cstdint>

#include "datamodel/jobs/notifydata.h"
#include "foundation/core/cstr.h"
#include "foundation/core/timetext.h"
#include "foundation/system/dozad.h"

class doZadCallBack;
class UDPSession2010;
class nrXml;
class nrCJob;
class nrCJobList;
class nrCJobhList;
class nrCJobCollection;
class nrCJobDependency;
class nrCClientList;
class nrCMgrPlugList;
class nrCModuleInfoList;
class nrCArchJobList;
class nrCServerList;
class nrCServerErrorList;
class nrCServerCollection;
class nrCServerGroupCollection;
struct tag_QstManagerInfo;
struct tag_QstClientInfo;
struct tag_QstSrvSchedule;
struct tagManagerSettings;

// The invalid job handle.
inline constexpr uint32_t kApiInvalidHandle = 0xFFFFFFFFu;

class nrManagerApi : public doZad {
 public:
  nrManagerApi() = default;
  ~nrManagerApi() override = default;
  nrManagerApi(const nrManagerApi&) = default;
  nrManagerApi& operator=(const nrManagerApi&) = default;

  // ---- Connection and discovery ----
  // The program's callback (not owned; null for none). A running listener gets it at once.
  virtual void SetCallBack(doZadCallBack*) {}
  // Probes for managers on port; the caller's session collects the answering addresses.
  virtual void SearchManagers(uint16_t, UDPSession2010*) {}
  // Probes for managers on port and writes the first answer's address text into address
  // (room for 64 characters). False when none answered within 5 s.
  virtual bool FindManager(uint16_t, wchar_t*) { return NotImplemented(); }
  // Logs in to the manager at host:port and announces this client; with notifications a
  // listener receives the manager's UDP notifications. The two integers are not used.
  virtual bool Connect(uint16_t, int, int, const wchar_t*, bool) { return NotImplemented(); }
  // Any thread: ends a Connect that runs on another thread now, which then fails at once (a
  // program's Cancel while a manager does not answer). Nothing else changes.
  virtual void CancelConnect() {}
  // After a failure: the text of the error when one is set, else the text of the
  // manager's last reply line; null when there is none.
  virtual const wchar_t* GetResponseText() = 0;
  // Sends "exit" unless quiet or not connected; closes the connection and the listener.
  virtual void Disconnect(bool) {}
  virtual bool IsConnected() { return false; }
  // Asks the manager at host:port for its information on a connection of its own.
  virtual bool ProbeManager(const wchar_t*, uint16_t, tag_QstManagerInfo*) { return NotImplemented(); }

  // ---- Manager and clients ----
  virtual bool GetManagerInfo(tag_QstManagerInfo*) { return NotImplemented(); }
  virtual bool KillManager() { return NotImplemented(); }
  virtual bool SetUpdates(bool) { return NotImplemented(); }
  virtual bool GetPluginList(nrCMgrPlugList&) { return NotImplemented(); }
  virtual int GetClientCount() { NotImplemented(); return 0; }
  virtual bool GetClientList(nrCClientList&) { return NotImplemented(); }
  virtual bool GetController(tag_QstClientInfo*) { return NotImplemented(); }
  virtual bool RequestQueueControl(bool) { return NotImplemented(); }
  virtual bool AnswerQueueControl(bool) { return NotImplemented(); }
  virtual bool HasQueueControl() { return false; }
  virtual bool LockQueueControl(bool) { return NotImplemented(); }

  // ---- Jobs ----
  // Submits a job (an nrCJob or a job type's class; "new job" upload, then the archive
  // when one is named) and returns the new job's handle, -1 on failure. The job's Name
  // (the record's ASCII-safe name, which SetName fills) is used without leading and
  // trailing blanks; ArchiveSize and the server count are set, and the job is saved
  // first. On failure the caller's job is left as it was; a job that cannot be saved (no
  // Name or no plug-in name) fails with error 4, a missing or empty archive with error 20.
  //
  // The smallest job the manager takes and a render server runs: a Name, the plug-in
  // (adapter) name and version the servers offer (the command-job adapter is "Command
  // Line Tool" 300), flag JOB_ALLSERVERS (else only the servers on the job's list may work
  // on it), the adapter's own data under /Job/JobDetails, and the task table under
  // /Job/JobTasks (nrTaskManager::SaveTaskState on that element after Save; every task
  // waiting). JOB_LEAVEINQUEUE keeps the finished job readable.
  //
  // The archive is a zip archive when the job has JOB_ZIPARCHIVE, else a scene archive of
  // the library's own format (nrPrz, nrPrz2: foundation/archive/scenearchive.h); the render
  // server unpacks it into the job's work folder.
  virtual int SubmitJob(nrXml&, const wchar_t*) { NotImplemented(); return -1; }
  virtual int CloneJob(uint32_t) { NotImplemented(); return -1; }
  virtual int GetJobCount() { NotImplemented(); return 0; }
  virtual bool GetJobList(nrCJobList&) { return NotImplemented(); }
  virtual bool GetJobState(uint32_t, short*) { return NotImplemented(); }
  virtual bool GetJob(uint32_t, nrXml&) { return NotImplemented(); }
  // Appends every job of list (the manager's job list when null) to jobs, each a new
  // nrCJob attached to this interface and owned by the collection.
  virtual bool GetJobs(nrCJobCollection&, nrCJobList*) { return NotImplemented(); }
  virtual bool DeleteJob(uint32_t) { return NotImplemented(); }
  virtual bool GetJobLog(QSString::CStr&, uint32_t) { return NotImplemented(); }
  virtual bool GetJobSummary(QSString::CStr&, uint32_t) { return NotImplemented(); }
  virtual bool UpdateJobLog(QSString::CStr&, uint32_t) { return NotImplemented(); }
  virtual bool SetJobPriority(uint32_t handle, uint32_t priority) = 0;
  virtual bool SetJobState(uint32_t, bool) { return NotImplemented(); }
  virtual bool UpdateJob(nrXml&, bool) { return NotImplemented(); }
  virtual bool RestartJob(uint32_t) { return NotImplemented(); }
  virtual bool AddJobDependency(uint32_t handle, uint32_t dependsOn) = 0;
  virtual bool RemoveJobDependency(uint32_t handle, uint32_t dependsOn) = 0;
  virtual bool AddJobServer(uint32_t handle, tag_GMAC server) = 0;
  virtual bool RemoveJobServer(uint32_t handle, tag_GMAC server) = 0;
  virtual bool SetJobFlags(uint32_t handle, uint32_t flags) = 0;
  virtual bool SetJobDescription(uint32_t handle, const wchar_t* text) = 0;
  virtual bool SetJobAlerts(uint32_t handle, tag_NotifyData* alerts) = 0;
  virtual bool GetJobServerError(QSString::CStr&, uint32_t, tag_GMAC) { return NotImplemented(); }

  // ---- Servers ----
  virtual int GetServerCount() { NotImplemented(); return 0; }
  virtual bool GetServerList(nrCServerList&) { return NotImplemented(); }
  virtual bool GetServer(tag_GMAC, nrXml&) { return NotImplemented(); }
  virtual bool GetServers(nrCServerCollection&) { return NotImplemented(); }
  virtual bool DeleteServer(tag_GMAC) { return NotImplemented(); }
  virtual bool GetServerSchedule(tag_GMAC, tag_QstSrvSchedule*) { return NotImplemented(); }
  virtual bool SetServerSchedule(tag_GMAC, tag_QstSrvSchedule*) { return NotImplemented(); }
  virtual bool ResetServerIndex(tag_GMAC) { return NotImplemented(); }
  virtual bool GetServerGroups(nrCServerGroupCollection&) { return NotImplemented(); }
  virtual bool SetServerGroups(nrCServerGroupCollection&) { return NotImplemented(); }

 protected:
  // The result of an operation a stand-in does not implement.
  bool NotImplemented() {
    SetError(FC_ERR_CLIENT_5);
    return false;
  }
};

class nrManagerApi22 : public nrManagerApi {
 public:
  virtual bool GetManagerModuleList(nrCModuleInfoList&) { return NotImplemented(); }
  virtual bool GetServerModuleList(tag_GMAC, nrCModuleInfoList&) { return NotImplemented(); }
  virtual bool GetArchivedJobList(nrCArchJobList&) { return NotImplemented(); }
  virtual bool ArchiveJob(uint32_t) { return NotImplemented(); }
  virtual bool RestoreArchivedJob(uint32_t) { return NotImplemented(); }
  virtual bool DeleteArchivedJob(uint32_t) { return NotImplemented(); }
  virtual bool GetJobInfo(uint32_t, nrXml&) { return NotImplemented(); }
  virtual bool GetJobHandleList(nrCJobhList&) { return NotImplemented(); }
  virtual bool GetJobServerErrorList(nrCServerErrorList&, uint32_t) { return NotImplemented(); }
  virtual bool SetJobDependencies(uint32_t, nrCJobDependency&) { return NotImplemented(); }
  // Notifications are held (queued) while the hold count is above 0.
  virtual void HoldUpdates() {}
  // Lowers the hold count; at 0 the held notifications are delivered, oldest first.
  virtual void ReleaseUpdates() {}
  virtual bool UpdatesHeld() { return false; }
};

class nrManagerApi23 : public nrManagerApi22 {
 public:
  virtual bool ResetTask(uint32_t, uint32_t) { return NotImplemented(); }
};

class nrManagerApi2008 : public nrManagerApi23 {
 public:
  // The four bytes the manager sends, stored in out as they arrive.
  virtual bool GetJobWList(int*) { return NotImplemented(); }
};

class nrManagerApi2010 : public nrManagerApi2008 {
 public:
  virtual bool SetJobServerCount(uint32_t handle, uint32_t count) = 0;
  virtual bool GetJobServerCount(uint32_t, int*) { return NotImplemented(); }
  virtual bool GetManagerSettings(tagManagerSettings*) { return NotImplemented(); }
  virtual bool SetManagerSettings(const tagManagerSettings*) { return NotImplemented(); }
  // block holds the 24-byte log settings record.
  virtual bool GetManagerLogSettings(void*) { return NotImplemented(); }
  virtual bool SetManagerLogSettings(const void*) { return NotImplemented(); }
  virtual bool SetTaskMetadata(nrCJob&) { return NotImplemented(); }
  virtual bool GetTaskMetadata(nrCJob&) { return NotImplemented(); }
  virtual bool GetTaskNames(nrCJob&) { return NotImplemented(); }
  virtual bool SetTaskNames(nrCJob&) { return NotImplemented(); }
  virtual bool SetServerDescription(tag_GMAC, const wchar_t*) { return NotImplemented(); }
  virtual bool IsJobArchived(uint32_t, bool*) { return NotImplemented(); }
  virtual bool GetServerWList(int*) { return NotImplemented(); }
};
