// ProtocolHost: what the text command protocol needs of the manager.
//
// The protocol's sessions reach the queue, the servers, the client registry, the
// configuration and the change queue only through this interface. ManagerProtocolHost
// (managerhost.h) implements it over TheNetworkManager; tests may replace single
// operations.
//
// Locks: the queue lock guards the job list, every job and the archive index; the server
// lock guards the server collection and the server groups; when both are held the queue
// lock is taken first. The client registry locks itself. The configuration's settings are
// read and changed under the queue lock (the queue reads them under it). Operations say
// which lock their caller must hold; the others take what they need themselves.
#pragma once

#include <cstdint>
#include <string>

#include "datamodel/records/inforecords.h"
#include "manager/protocol/documentbudget.h"

class ClientRegistry;
class GInetAddress;
class GSocket;
class SimpleLock;
class TheJobList;
class TheJobManager;
class TheServerCollection;
class TheServerManager;
class nrCArchJobList;
class nrCModuleInfoList;
class nrCServerGroupCollection;
class nrSysLog;
class nrXmlManagerCfg;
struct GChanges;
struct tagClients;

class ProtocolHost {
 public:
  virtual ~ProtocolHost() = default;

  // ---- Parts of the manager ----
  virtual SimpleLock& QueueLock() = 0;
  virtual SimpleLock& ServerLock() = 0;
  virtual TheJobList& Jobs() = 0;                          // queue lock
  virtual nrCArchJobList& ArchiveIndex() = 0;              // queue lock
  virtual TheServerCollection& Servers() = 0;              // server lock
  virtual nrCServerGroupCollection& ServerGroups() = 0;    // server lock
  virtual ClientRegistry& Clients() = 0;
  virtual nrXmlManagerCfg& Config() = 0;                   // settings: queue lock
  virtual nrSysLog* Log() = 0;                             // may be null
  // The memory that documents inflated from compressed uploads may take, over all sessions
  // (documentbudget.h): the process's, unless a test gives another.
  virtual DocumentBudget& Documents() { return DocumentBudget::Shared(); }
  // The job with that handle: in the list, or submitted and answered for but still waiting
  // in the change queue for the main loop to list it; null when neither. Queue lock held.
  // Reads of one job use it, so that a client reads back a job it was just answered for.
  virtual TheJobManager* JobOrPending(uint32_t handle) = 0;

  // ---- Changes and notifications ----
  // Queues a change request for the main loop (ownership passes) and wakes it.
  virtual void PushChange(GChanges* change) = 0;
  // Queues a change request for the main loop (ownership passes) and waits until the main
  // loop has carried it out and stored it, so that a success is answered only for a change
  // that a restart keeps: true then; false when storing it failed or the manager stopped
  // first. Called without locks (the main loop takes the queue lock to apply it).
  virtual bool ApplyQueued(GChanges* change) = 0;
  // Applies a change of a job at once (ownership passes), taking the locks it needs, so
  // that what the job file holds is on disk before the client is answered; false when
  // the job file could not be written.
  virtual bool ApplyChange(GChanges* change) = 0;
  virtual void NotifyClients(uint32_t type, const wchar_t* text) = 0;

  // ---- Counters ----
  // A command line was read (also an HTTP request); a command was refused as unknown.
  virtual void CountCommand() = 0;
  virtual void CountError() = 0;

  // ---- Manager information ----
  // A copy of the manager's information record with the current job and server counts
  // and the network counters. Takes the locks it needs.
  virtual tag_QstManagerInfo ManagerInfo() = 0;
  // The module list of the manager program, library and plug-ins. Takes the queue lock.
  virtual void GetModuleList(nrCModuleInfoList& list) = 0;
  // Writes the configuration file. Queue lock.
  virtual bool SaveConfiguration() = 0;

  // ---- Servers (server lock held) ----
  // The state a server shows in lists: 0 link down, 1 idle, 2 working, 3 resting after an
  // error, 4 idle or resting but outside its schedule or withdrawn.
  virtual uint32_t ServerListState(TheServerManager& server) = 0;
  // Writes the server's record file.
  virtual bool SaveServer(TheServerManager& server) = 0;
  // The server's machine-information file ("<servers folder><16 hex>.minfo").
  virtual std::wstring ServerInfoFile(TheServerManager& server) = 0;
  virtual bool SaveServerGroups() = 0;

  // Stores a new job's files on disk (job file, archive, folders) before it is answered
  // for; false when that failed. Called without the queue lock for a job that is not yet in
  // the queue and that only the caller holds: the lock is taken only for what the job takes
  // from the settings, and the files are written and flushed without it.
  virtual bool StoreJob(TheJobManager& job) = 0;

  // ---- Job operations (queue lock held) ----
  virtual bool RestoreArchivedJob(uint32_t handle) = 0;
  virtual bool ArchiveJob(uint32_t handle) = 0;
  virtual bool DeleteArchivedJob(uint32_t handle) = 0;
  // The copy's handle, or -1.
  virtual int32_t CloneJob(TheJobManager& source) = 0;
  // Rebuilds the archive index from the archive folder; takes the queue lock.
  virtual bool RescanArchive() = 0;
  // Whether the archive index was built since the start (queue lock held).
  virtual bool ArchiveScanned() = 0;

  // ---- Clients ----
  // Replaces the registry entry of the client with the same id by the given address and
  // client information (Version, UdpPort, SystemInfo); the entry keeps its id and its
  // queue-control state.
  virtual void UpdateClient(const tagClients& client) = 0;

  // ---- Sessions ----
  // 'kill': saves every job, tells the log's receivers it is complete and asks the manager
  // to stop (it ends by itself).
  virtual void StopManager() = 0;
  // Serves a connection that began with an HTTP request, then returns (the session ends).
  virtual void ServeWebRequest(GSocket& socket, const GInetAddress& peer) = 0;
  // How long a new connection may stay silent before it counts as a person at a terminal.
  virtual uint32_t ModeDetectionMs() { return 2000; }
  // How long a connection that is not a registered client (ClientRegistry::Registered)
  // may send nothing while a command line is awaited, and how long a person at a terminal
  // may take over a line once begun, before the session closes it (on the process's
  // monotonic clock). A registered client is never closed for being quiet.
  virtual uint32_t IdleTimeoutMs() { return 3600000; }
  // How long a program client's command line (login mode) may take to arrive whole once
  // it has begun: a client that leaves half a line is closed within seconds.
  virtual uint32_t CommandTimeoutMs() { return 10000; }
  // How long a compressed upload waits for its cost in the budget of inflated documents
  // (Documents) before it is refused: the upload's own wait.
  virtual uint32_t DocumentWaitMs() { return 30000; }
  // What the session does, for the manager's choice of who gives way to a newcomer at its
  // connection limit: it waits for a command line from now on (clientId: its registry
  // entry), the first bytes of that line arrived, the line is whole and its command starts.
  // SessionCommandBegins answers false when the session has given way meanwhile: it then
  // ends without running the command (the two never overlap).
  virtual void SessionWaiting(uint32_t clientId) { (void)clientId; }
  virtual void SessionLineBegun() {}
  virtual bool SessionCommandBegins() { return true; }
};
