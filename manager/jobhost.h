// What the job queue (job list, job controllers, task assignment) needs of its manager.
//
// TheNetworkManager implements this interface; the queue's classes reach the manager's
// settings, log, plug-ins, folders, servers, server groups, archive index, notifications
// and change queue only through it, so they can be exercised on their own.
//
// Every call is made with the queue lock held (the manager's rule for the job queue), and
// servers and groups are read without the server lock, as the queue always has.
#pragma once

#include <cstdint>
#include <string>

#include "foundation/core/timetext.h"

class NetworkManager;
class TheJobList;
class TheJobManager;
class TheServerManager;
class nrCArchJobList;
class nrCServerGroup;
class nrPluginManager;
class nrSysLog;
class nrSystemPath;

// The manager settings the queue reads (a copy of the manager's current values).
struct QueueSettings {
  int32_t RetryFailedServers = 1;
  int32_t RetryCount = 3;
  uint32_t TimeBetweenRetries = 30000;  // ms
  bool DontBlockTasks = false;
  bool EnableJobPath = false;
  std::wstring Win32Path;
  uint32_t DefJobHandling = 4;  // 0 keep, 1 delete, 2 delete after days, 3 archive, 4 archive after days
  uint32_t ArchiveDays = 4;
  uint32_t DeleteDays = 7;
  bool DisableContextSwitch = false;
  bool UseServerLimit = false;
  int32_t ServerLimit = 10;
};

class JobQueueHost {
 public:
  virtual ~JobQueueHost() = default;

  virtual QueueSettings Settings() = 0;
  // The manager's log (may be null).
  virtual nrSysLog* ManagerLog() = 0;
  // The plug-in registry (may be null: every job then gets the default plug-in).
  virtual nrPluginManager* Plugins() = 0;
  // The manager object handed to the plug-ins' job managers (may be null).
  virtual NetworkManager* PluginHostManager() = 0;
  // The job folder and the archive folder, each ending with "/".
  virtual std::wstring JobFolder() = 0;
  virtual std::wstring ArchiveFolder() = 0;

  virtual void NotifyClients(uint32_t type, const wchar_t* text) = 0;

  virtual TheServerManager* FindServer(const tag_GMAC& handle) = 0;
  virtual int ServerCount() = 0;
  virtual TheServerManager* ServerAt(int index) = 0;
  // Attaches group to the named server group; false when there is none.
  virtual bool GetServerGroup(const wchar_t* name, nrCServerGroup& group) = 0;

  virtual TheJobList& Jobs() = 0;
  virtual nrCArchJobList& ArchiveIndex() = 0;

  // A job alert mail (1 failure, 2 progress, 4 completion); server for failures.
  virtual void SendJobMail(int type, TheJobManager& job, TheServerManager* server) = 0;
  // Queues the removal of a job for the main loop and wakes it.
  virtual void QueueJobRemoval(uint32_t handle) = 0;
  // The job's log has just been given task completions that must be in its file and on
  // disk before the servers that reported them are answered (TheNetworkManager writes and
  // flushes the logs of completions that arrive together once, then answers). By default
  // the log is written and flushed at once.
  virtual void StoreBeforeAnswer(TheJobManager& job);
};
