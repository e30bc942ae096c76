// ManagerProtocolHost: the text command protocol's view of TheNetworkManager.
//
// A session makes one for its connection (it holds no state of its own besides the
// manager pointer; the command counters are the process's). The job operations (restore,
// archive, delete an archived job, clone) and the servers' list states are the manager's.
#pragma once

#include <atomic>
#include <cstdint>

#include "manager/protocol/protocolhost.h"

class SessionMark;
class TheNetworkManager;

class ManagerProtocolHost : public ProtocolHost {
 public:
  explicit ManagerProtocolHost(TheNetworkManager& manager);
  ~ManagerProtocolHost() override = default;
  ManagerProtocolHost(const ManagerProtocolHost&) = delete;
  ManagerProtocolHost& operator=(const ManagerProtocolHost&) = delete;

  SimpleLock& QueueLock() override;
  SimpleLock& ServerLock() override;
  TheJobList& Jobs() override;
  nrCArchJobList& ArchiveIndex() override;
  TheServerCollection& Servers() override;
  nrCServerGroupCollection& ServerGroups() override;
  ClientRegistry& Clients() override;
  nrXmlManagerCfg& Config() override;
  nrSysLog* Log() override;
  TheJobManager* JobOrPending(uint32_t handle) override;
  void PushChange(GChanges* change) override;
  bool ApplyQueued(GChanges* change) override;
  bool ApplyChange(GChanges* change) override;
  void NotifyClients(uint32_t type, const wchar_t* text) override;
  void CountCommand() override;
  void CountError() override;
  tag_QstManagerInfo ManagerInfo() override;
  void GetModuleList(nrCModuleInfoList& list) override;
  bool SaveConfiguration() override;
  uint32_t ServerListState(TheServerManager& server) override;
  bool SaveServer(TheServerManager& server) override;
  std::wstring ServerInfoFile(TheServerManager& server) override;
  bool SaveServerGroups() override;
  bool StoreJob(TheJobManager& job) override;  // without the queue lock
  bool RestoreArchivedJob(uint32_t handle) override;
  bool ArchiveJob(uint32_t handle) override;
  bool DeleteArchivedJob(uint32_t handle) override;
  int32_t CloneJob(TheJobManager& source) override;
  bool RescanArchive() override;
  bool ArchiveScanned() override;
  void UpdateClient(const tagClients& client) override;
  void StopManager() override;
  void ServeWebRequest(GSocket& socket, const GInetAddress& peer) override;
  uint32_t IdleTimeoutMs() override;
  uint32_t CommandTimeoutMs() override;
  void SessionWaiting(uint32_t clientId) override;
  void SessionLineBegun() override;
  bool SessionCommandBegins() override;
  // Where the session's state goes (the accept loop reads it). Null: nowhere.
  void SetMark(SessionMark* mark) { mark_ = mark; }

  // The process's command and error counters (for 'get mgrinfo' and tests).
  static uint32_t CommandCount();
  static uint32_t ErrorCount();

 protected:
  TheNetworkManager& Manager() { return manager_; }

 private:
  TheNetworkManager& manager_;
  SessionMark* mark_ = nullptr;
};

// Serves one accepted connection of the manager port: the whole session, on the calling
// thread (the manager's per-connection thread).
void ServeManagerConnection(GSocket& socket, TheNetworkManager& manager, const GInetAddress& peer,
                            SessionMark* mark = nullptr);
