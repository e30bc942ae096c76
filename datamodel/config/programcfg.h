// The manager's and the render server's own settings (ManagerSettings and ServerSettings
// under "/SystemConfiguration/AppDetails") and the start-up of each program's core:
// Initialize sets up the installation paths, reads or creates "quillstone.xml", opens the
// program's log file, creates the plug-in manager and, for the render server, the record
// of its own machine.
//
// A start whose own section is missing keeps the common sections the file holds (ports,
// timers and log settings written by another program) and writes its own section with
// the defaults beside them. A render server that starts without its section goes on with
// the default settings and says so in its log.
//
// A manager's root is that manager's alone: Initialize takes the lock file "manager.lock"
// in its network folder before it reads or writes anything there, and a second manager on
// the same root (from another network namespace, or another machine that mounts the
// folder) refuses to start, naming the root and the holder.
//
// The process-wide default mail server is read and written under a lock and handed out
// as a copy.
//
// The objects are not locked; their owners serialise their use. They own their log,
// installation paths, plug-in manager (and machine record) and cannot be copied.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "datamodel/config/systemcfg.h"
#include "datamodel/plugins/pluginmanager.h"
#include "datamodel/records/inforecords.h"
#include "datamodel/servers/server.h"
#include "foundation/logs/nrsyslog.h"
#include "foundation/system/syspath.h"

namespace fcplatform {
class LockFile;
}

// The manager's settings.
struct tagManagerSettings {
  int32_t RetryFailedServers;        // not 0: a server that failed on a job may get it again
  int32_t RetryCount;                // retries of one server on one job
  uint32_t TimeBetweenRetries;       // ms
  uint32_t DropBoxInterval;          // ms between scans of the drop box
  uint32_t ServerCoolOffTime;        // ms
  int32_t MaxConcurrentAssignments;  // servers receiving jobs at the same time
  uint32_t ClientNotifyDelay;        // ms
  uint8_t DontBlockTasks;
  uint8_t EnableJobPath;             // Win32Path is the jobs folder
  wchar_t Win32Path[256];
  wchar_t UnixPath[256];             // stored and written only
  uint32_t DefJobHandling;           // 0 keep, 1 delete, 2 delete after days, 3 archive, 4 archive after days
  uint32_t ArchiveDays;
  uint32_t DeleteDays;
  uint8_t DisableContextSwitch;
  uint8_t UseServerLimit;
  int32_t ServerLimit;
  int32_t TaskErrorLimit;
  uint8_t UseTaskErrorLimit;
  wchar_t DefaultMailServer[256];    // filled only where the settings travel as a block
  tag_GMAC ManagerMAC;               // the manager's identity
};

// The render server's settings.
struct tagServerSettings {
  static constexpr int kNameSize = 124;  // wide characters, terminator included

  wchar_t ManagerName[kNameSize];  // the manager the server reports to
  wchar_t ServerName[kNameSize];
  tag_GMAC ServerMAC;
  int32_t AutoSearch;              // not 0: look for a manager by multicast
  wchar_t Description[256];
};

// One entry of the manager's job list in the file.
struct tagJobQueueEntry {
  uint32_t Handle;
  uint16_t Status;
  std::wstring Name;
};

// The job entries that SaveJobList writes and LoadJobList reads.
class nrCJobQueue {
 public:
  bool IsEmpty() const { return entries_.empty(); }
  void Reset() { entries_.clear(); }
  void Append(uint32_t handle, uint16_t status, const wchar_t* name);
  int Count() const { return static_cast<int>(entries_.size()); }
  const tagJobQueueEntry& operator[](int i) const { return entries_[static_cast<size_t>(i)]; }

 private:
  std::vector<tagJobQueueEntry> entries_;
};

// The machine's comment standing in for the server comment of the original platform: the
// PRETTY_HOSTNAME of the machine-info file, or empty.
std::wstring gServerComment(const char* machineInfoFile = "/etc/machine-info");

class nrXmlManagerCfg : public nrXmlSystemCfg {
 public:
  // The lock file of a manager's root, in its network folder: held by the running manager
  // from Initialize until this object goes (see ClaimRoot).
  static constexpr const wchar_t* kRootLockName = L"manager.lock";

  nrXmlManagerCfg();
  ~nrXmlManagerCfg() override;
  nrXmlManagerCfg(const nrXmlManagerCfg&) = delete;
  nrXmlManagerCfg& operator=(const nrXmlManagerCfg&) = delete;

  bool Load() override;
  bool Save() override;
  // programFolder: the host program's folder; logCallback may be null. Refused (false,
  // logged) when another manager holds the root (ClaimRoot).
  virtual bool Initialize(const wchar_t* programFolder, nrSysLogCB* logCallback);
  // Writes the entries into the document (not the file); an empty list changes nothing.
  virtual bool SaveJobList(nrCJobQueue& list);
  // The entries of the document that have a handle and a name (status 0); their count.
  virtual int LoadJobList(nrCJobQueue& list);

  // The process-wide default mail server (a copy), and setting it (at most 255
  // characters are kept).
  static std::wstring GetDefaultMailServer();
  static void SetDefaultMailServer(const wchar_t* server);

  // Takes the root's lock again when its file was removed or renamed under this running
  // manager, which a second manager would otherwise find free; true while this manager
  // holds the lock of the file the root names. A lock that cannot be taken again is logged
  // (once, until it is held again).
  bool KeepRootClaim();

  nrSysLog* Log() const { return m_Log; }
  nrSystemPath* SystemPath() const { return m_SysPath; }
  nrPluginManager* PluginManager() const { return m_PluginMgr; }

  tag_QstManagerInfo m_ManagerInfo;
  tagManagerSettings m_MgrSettings;

 protected:
  void SetDefaults() override;
  virtual bool GetManagerCfg();
  virtual bool SetManagerCfg();
  virtual void InitMgrSettings(tagManagerSettings* settings);

 private:
  void UseJobPath();
  // Takes the root's lock before anything of the root is read or written: two managers on
  // one root (a second started from another network namespace, or another machine that
  // mounts the folder) would overwrite each other's configuration, job files and logs.
  // False, with the global log naming the root and the holder, when another manager holds
  // it, and naming the root and the reason when the lock cannot be taken (a read-only root,
  // a file system without locks, a lock file this account cannot open): started without
  // the lock, a second manager would not be refused.
  bool ClaimRoot();

  nrSysLog* m_Log = nullptr;
  nrSystemPath* m_SysPath = nullptr;
  nrPluginManager* m_PluginMgr = nullptr;
  // Destroyed after the body of the destructor has closed the log: the root is this
  // manager's until its last line is written.
  std::unique_ptr<fcplatform::LockFile> m_RootLock;
  bool m_RootClaimLost = false;  // KeepRootClaim found the lock lost and said so
};

class nrXmlServerCfg : public nrXmlSystemCfg {
 public:
  nrXmlServerCfg();
  ~nrXmlServerCfg() override;
  nrXmlServerCfg(const nrXmlServerCfg&) = delete;
  nrXmlServerCfg& operator=(const nrXmlServerCfg&) = delete;

  bool Load() override;
  bool Save() override;
  virtual bool Initialize(const wchar_t* programFolder, nrSysLogCB* logCallback);

  // The record of this machine; valid after a successful Initialize.
  tag_nrServer* Server();
  nrCServer* ServerObject() const { return m_Server; }
  // Subtracts n from ServerPort and keeps n as the instance number.
  void SetServerType(int n);
  int ServerType() const { return m_Instance; }

  nrSysLog* Log() const { return m_Log; }
  nrSystemPath* SystemPath() const { return m_SysPath; }
  nrPluginManager* PluginManager() const { return m_PluginMgr; }

  tagServerSettings m_SrvSettings;

 protected:
  void SetDefaults() override;
  virtual bool GetServerCfg();
  virtual bool SetServerCfg();
  virtual void InitSrvSettings(tagServerSettings* settings);

 private:
  nrSysLog* m_Log = nullptr;
  nrSystemPath* m_SysPath = nullptr;
  nrPluginManager* m_PluginMgr = nullptr;
  nrCServer* m_Server = nullptr;
  int m_Instance = 0;
  // The last GetServerCfg found a ManagerName.
  bool m_ManagerNamed = false;
};
