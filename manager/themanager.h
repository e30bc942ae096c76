// TheNetworkManager: the queue manager object behind NetworkManager.
//
// One object per manager process. It owns the configuration (its nrXmlManagerCfg part:
// settings, manager log, installation paths, plug-in registry), the UDP socket that sends
// client notifications and the UDP session that receives on the manager port, the job
// list, the server collection and server groups, the archive index, the client sessions
// and registry, the change queue and the main-loop thread. StartManager runs the TCP
// accept loop on the caller's thread.
//
// Threads, with the names that top -H, ps -T and gdb show:
//   host's thread   the accept loop (StartManager) and CloseManager; a console host runs it
//                   as "mgr-accept", the service on its first thread (the program's name)
//   "mgr-main"      the main loop (Run)
//   "mgr-udp"       the UDP session on the manager port
//   "mgr-dropbox"   the drop-box watcher (PeekDropBox)
//   "mgr-jobload"   up to three, during the job-folder scan in Init only: they parse job
//                   files ahead of the scan and compact the documents of the jobs it
//                   queued (JobFileReader); they take no manager lock
//   "mgr-session"   one per client connection (ManagerTCPSession)
//   "mgr-srvlink"   one per TCP exchange with a render server (ServerConnection)
//   "mgr-mail"      the job alert-mail sender, from the first alert mail on
//   "log-writer"    the log writer
//   "svc-stop"      the service host's stop control
//
// The accept loop never ends on a shortage: an accept that fails for want of descriptors
// or memory is logged (at most once a minute) and tried again after a short pause.
//
// Admission (AdmitClient): at most ConnectionLimit() client connections are served at
// once, and at most AddressShare() (half the limit) from one address, so that one host's
// flood never takes every place. A newcomer beyond either takes the place of a connection
// that waits for a command, chosen by who is abusing rather than who is quiet: first one
// that never completed a command, then one that left half a line (the line begun longest
// ago first), then an unregistered idle one (idle longest first); beyond the address's
// share only that address's own connections are chosen. A registered client (a
// notification port or queue control) and a session working on a command never give way;
// with none of the others left the newcomer is closed at once. The accept loop takes every
// connection waiting in the listening queue at once (up to kAcceptBatch) and looks at them
// together: of one address's connections beyond its share in such a batch the oldest are
// closed at once, without a session (the newer ones would take their places), and the
// connections of addresses within their share get their sessions first. So a flood of
// thousands of connections from one machine costs a thread per share's worth, not one per
// connection, and another client's connection waits for at most one batch, not behind the
// flood. Giving way and refusals are logged at most once a minute at info or error level
// (every give-way at debug level).
// A connection that gave way keeps its descriptor until its thread has closed it: while
// the open connections fill the descriptors left besides kReservedDescriptors and some of
// them are such leaving ones, the accept loop takes no new connection (it waits in the
// backlog), so a flood that outpaces the leaving threads never exhausts the descriptors
// the manager keeps for its own files and links.
// Render-server links use the server port and threads of their own: none of this applies
// to them.
//
// Shutdown: CloseManager(true) and the destructor save the changed server records while
// the server collection and this object are whole; no server saves itself as it is
// destroyed.
//
// Locks, always taken in this order: the queue lock (job list, jobs, archive index), the
// server lock (server collection, server groups), the client-registry lock (registry and
// queue control). The session list and the change queue have locks of their own, and
// each job controller a file lock. The main loop takes the queue lock without waiting for
// its periodic pass, and waiting for a probe answer or a routed server packet. A
// "mgr-srvlink" registration takes the queue lock, then the server lock, to change the
// server's record and assignment (never while it waits on the socket); nothing waits for
// a worker to end while it holds the queue lock, except where the worker has ended its
// exchange already.
// The job-file reader's mutex (JobFileReader) is taken last: the scan waits on it with the
// queue lock held; its workers take nothing else. A job whose document the scan handed to
// them is theirs to compact until the reader is destroyed, before the queue lock is released.
//
// The manager's address is this machine's address from the interface list (loopback when
// there is none); its family chooses IPv4 or IPv6 for every socket. The UDP port is bound
// without address reuse, so a second manager on the same port fails in Init. Both ports
// listen on every address of the family, or on the one QS_LISTEN_ADDRESS names, and serve
// only the farm's networks (AdmitPeer): another peer's connection is closed at once, its
// datagram dropped.
#pragma once

#include <atomic>
#include <functional>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "datamodel/records/recordlists.h"
#include "datamodel/servers/servergroups.h"
#include "foundation/core/sync.h"
#include "foundation/logs/logpacer.h"
#include "foundation/system/dynalib.h"
#include "manager/changequeue.h"
#include "manager/clients.h"
#include "manager/jobhost.h"
#include "manager/joblist.h"
#include "manager/mail/alertmail.h"
#include "manager/networkmanager.h"
#include "manager/servermanager.h"
#include "platform/clock/clock.h"
#include "transport/inetaddress.h"

struct JobEdit;
class ManagerTCPSession;
class nrCJob;
class PeekDropBox;
class TCPServer;
class UDPClient;
class UDPSession;

// The session-purge period, read once from QS_SAVE_JOB_STATE_TIMEOUT (decimal seconds;
// 30 when unset or negative).
uint32_t gSaveJobStateTimeoutSeconds();
uint32_t ParseSaveJobStateTimeout(const char* text);
// The most command connections open at once, read once from QS_CONNECTION_LIMIT (256 when
// unset or not positive); a connection above it is closed at once.
uint32_t gConnectionLimit();
// How long a command connection that is not a registered client may send nothing before
// it is closed, read once from QS_IDLE_TIMEOUT (decimal seconds; 3600 when unset or not
// positive). A person at a terminal has this time for a line as well.
uint32_t gIdleConnectionTimeoutMs();
// How long a program client's command line may take to arrive whole once it has begun,
// read once from QS_COMMAND_TIMEOUT (decimal seconds; 10 when unset or not positive).
uint32_t gCommandTimeoutMs();
// Descriptors the manager keeps for itself (render-server links, job files, logs): the
// connection limit is lowered at start so that client connections never take them, and the
// accept loop waits while connections that gave way still hold theirs (see Admission).
inline constexpr uint32_t kReservedDescriptors = 128;

// The file of that name in the folder, the name compared without case; empty when none.
std::wstring gFindFileNoCase(const std::wstring& folder, const std::wstring& name);

class TheNetworkManager : public NetworkManagerImp, public SimpleThread, public JobQueueHost {
 public:
  TheNetworkManager();
  ~TheNetworkManager() override;
  TheNetworkManager(const TheNetworkManager&) = delete;
  TheNetworkManager& operator=(const TheNetworkManager&) = delete;

  // ---- NetworkManager ----
  bool Load() override;
  bool Save() override;
  bool Init(const wchar_t* path, nrXmlCfgCB* configCallback, nrSysLogCB* logCallback) override;
  void* LoadResourceDll(bool gui) override;
  bool StartManager() override;
  void CloseManager(bool full) override;
  bool StoppedByCommand() const override { return stoppedByCommand_.load(); }
  bool StateStored() const override { return stateStored_.load(); }
  // The protocol's kill by the queue-control holder: the manager stops by itself
  // (CloseManager(false)) and its host learns that the stop was asked for.
  void StopByCommand();
  int JobCount() override;
  int ServerCount() override;
  nrCServer* GetServer(int index) override;
  void PlugMessage(const tag_SIMPLEMESSAGE* message) override;

  // ---- The main loop (the SimpleThread part) ----
  void Run() override;
  // Deletes the client sessions whose threads have ended.
  void PurgeSessions();

  // ---- Servers and groups ----
  void LoadServers();
  void LoadServerGroups();
  bool SaveServerGroups();
  bool IsServerInGroup(const tag_GMAC& server, const wchar_t* group);
  bool CanStartAssignment();
  void RefreshManagerInfo();
  void AddSession(ManagerTCPSession* session);
  void GetModuleList(nrCModuleInfoList& list);

  // ---- Jobs ----
  // Fills the work list that the gateway's next job listing is filled into (in place), once
  // the stored jobs are loaded: as the job list's copy (TheJobList::OrderForListing), so that
  // the first listing after a start pays no more for its memory than the later ones.
  void FillWorkListAhead();
  // Adds a controller to the job list (storing it first with save, see StoreJob); false
  // when storing failed.
  bool AddJob(TheJobManager* job, bool save);
  // Sets the job's share path from the settings and stores the job (TheJobManager::Store):
  // its files are on disk when this returns true. Queue lock held.
  bool StoreJob(TheJobManager& job);
  // The same for a new job that is not in the queue yet and that only the caller holds
  // (a session between creating it and handing it to the main loop), called without the
  // queue lock: only the share path is set under it. Writing and flushing a large job's files
  // takes a tenth of a second and more, in which the main loop and the other clients go on.
  bool StorePendingJob(TheJobManager& job);
  // Rebuilds the archive index (archive given) or loads the stored jobs of the job folder.
  bool ScanJobFolder(nrCArchJobList* archive, bool lock);
  // Whether the archive index was built from the archive folder since the start (jobs
  // archived since then join it as they are archived). Queue lock held.
  bool ArchiveScanned() const { return archiveScanned_; }
  // Applies the queued change requests; true when any was applied. A request with an
  // outcome is told whether its change was stored.
  bool ProcessChanges();
  // Applies one change request (not an added job) at once, taking the locks it needs;
  // false when what it changed could not be stored (a job file, a removal, a server's
  // record). A removal that cannot be stored leaves the job or the server as it was.
  bool ApplyChange(GChanges& change);
  // ---- Job operations ----
  // Imports a job file with the archive of the same base name beside it (".zip" before
  // ".prz", names compared without case); takes the queue lock. A failure leaves the
  // files where they were and no job folder behind.
  bool ImportJob(const wchar_t* path);
  // The next four run with the queue lock held.
  bool RestoreArchivedJob(uint32_t handle);
  bool ArchiveJob(uint32_t handle);
  bool DeleteArchivedJob(uint32_t handle);
  // The copy's handle, or -1.
  int32_t CloneJob(TheJobManager& source);
  // Imports the job whose archive this is, when its job file is there and complete.
  bool ImportDropBoxFile(const wchar_t* archive,
                         const std::function<bool(const std::wstring&)>& complete = nullptr);
  // The name of the archive folder of the handle ("%08X name"), empty when none.
  std::wstring FindArchiveFolder(uint32_t handle);

  // A down server leaves the jobs, its files, the collection and the groups (queue lock
  // held); a server whose link is not down stays. False when its record file could not be
  // removed (the server then stays as it was) or the groups could not be written.
  bool DeleteServer(const tag_GMAC& handle);

  // ---- Client notifications and queue control ----
  void NotifyClients(uint32_t type, const wchar_t* text) override;
  // A listener in this process (the Conduit gateway) that hears every notification on the
  // thread that makes it, before any client's datagram goes out: what it keeps of a job is
  // dropped before the change is answered, and no datagram can be lost on the way. The
  // manager holds it weakly: its owner lets it go without calling the manager (which may be
  // gone by then), and a call under way keeps it alive until it returns.
  using NoticeListener = std::function<void(uint32_t type, const wchar_t* text)>;
  void SetNoticeListener(std::weak_ptr<const NoticeListener> listener);
  void SendToClients(uint32_t command) { clients_.SendToClients(command); }
  ClientRegistry& Clients() { return clients_; }

  // ---- JobQueueHost ----
  QueueSettings Settings() override;
  nrSysLog* ManagerLog() override { return Log(); }
  nrPluginManager* Plugins() override { return PluginManager(); }
  NetworkManager* PluginHostManager() override { return this; }
  std::wstring JobFolder() override;
  std::wstring ArchiveFolder() override;
  TheServerManager* FindServer(const tag_GMAC& handle) override { return servers_.FindServer(handle); }
  TheServerManager* ServerAt(int index) override;
  bool GetServerGroup(const wchar_t* name, nrCServerGroup& group) override;
  TheJobList& Jobs() override { return jobs_; }
  nrCArchJobList& ArchiveIndex() override { return archive_; }
  void SendJobMail(int type, TheJobManager& job, TheServerManager* server) override;
  void QueueJobRemoval(uint32_t handle) override;
  // Completions are answered once stored. BlockComplete names the job whose log it gave
  // the completions (StoreBeforeAnswer) and the server's link asks for its answer naming
  // the job (AnswerOnceStored); the main loop writes every named log to its file and
  // flushes the file to disk, once each, stores the job file of a job that has just
  // completed (its start, end and servers), and then sends the answers (StoreAndAnswer)
  // when no datagram is waiting or kMaxHeldAnswers answers wait, so completions that
  // arrive together share one flush. A job whose store failed keeps its lines in memory
  // and the answers for it wait (the server reports again, and is answered once a later
  // attempt, at most every kStoreRetryMs, stored them). Main-loop thread (the callers hold
  // the queue lock).
  void StoreBeforeAnswer(TheJobManager& job) override;
  void AnswerOnceStored(const tag_GMAC& server, char digit, uint32_t job);
  void StoreAndAnswer();
  // Whether a failed store is due to be tried again. Main-loop thread.
  bool StoreRetryDue() const;
  size_t HeldAnswers() const { return heldAnswers_.size(); }
  // Answers that wait for a failed store. Queue lock held.
  size_t WithheldAnswers() const { return withheldAnswers_.size(); }

  // ---- Parts reached by the other manager classes ----
  SimpleLock& QueueLock() { return queueLock_; }
  SimpleLock& ServerLock() { return serverLock_; }
  TheServerCollection& Servers() { return servers_; }
  nrCServerGroupCollection& ServerGroups() { return groups_; }
  GCChangeQueue& Changes() { return changes_; }
  gEvent& WakeEvent() { return wake_; }
  // Queues a request and wakes the main loop.
  void PushChange(GChanges* change);
  const GInetAddress& OwnAddress() const { return ownAddress_; }
  UDPSession* Session() const { return udpSession_.get(); }
  bool Initialised() const { return initialised_.load(); }
  bool Running() const { return running_.load(); }
  bool Stopping() const { return stop_.load(); }
  bool FatalError() const { return fatal_.load(); }
  int SessionCount();
  // Connections being served now, and the limit above which new ones are closed at once.
  uint32_t OpenConnections() const { return connections_.load(); }
  uint32_t ConnectionLimit() const { return connectionLimit_; }
  void SetConnectionLimit(uint32_t limit) { connectionLimit_ = limit; }
  // A session's thread calls this as it ends.
  void ConnectionEnded() { --connections_; }
  // Whether a new connection from that address may be served: true when there is room,
  // also when another connection gave way to it (see Admission above); false: refused.
  bool AdmitClient(const GInetAddress& peer);
  // Whether a peer of the farm's networks sent this (transport/peerscope.h); a refusal is
  // logged at most once a minute per address, naming the port ("TCP", "UDP"); a datagram comes with the index of the
  // interface it arrived on. Any thread.
  bool AdmitPeer(const GInetAddress& peer, const wchar_t* port, unsigned arrivalInterface = 0);
  // The most connections one address may hold: half the limit, at least one.
  uint32_t AddressShare() const;
  // Makes room for a new client (text for the log; null: unknown): a waiting connection is
  // closed in the order of Admission above, from sameAddress only when that is given
  // (true); false when none may give way.
  bool MakeRoomForClient(const wchar_t* newcomer, const wchar_t* sameAddress = nullptr);
  // Closes every client session that waits for a command, registered clients too, as a
  // restart would; the number closed. For tests of the clients.
  int CloseWaitingSessions();
  // The time-outs of the command connections (see gIdleConnectionTimeoutMs and
  // gCommandTimeoutMs); tests may shorten them.
  uint32_t IdleTimeoutMs() const { return idleTimeoutMs_.load(); }
  uint32_t CommandTimeoutMs() const { return commandTimeoutMs_.load(); }
  void SetIdleTimeoutMs(uint32_t ms) { idleTimeoutMs_.store(ms); }
  void SetCommandTimeoutMs(uint32_t ms) { commandTimeoutMs_.store(ms); }
  // Lowers the connection limit below the open-file limit by kReservedDescriptors and
  // notes the descriptors that connections may hold.
  void KeepDescriptorsForServers();
  // Whether the accept loop should wait before it takes another connection: the open
  // connections fill the descriptors they may hold, and some of them gave way and are
  // ending (so the wait is short).
  bool DescriptorsHeldByLeavingConnections() const;
  uint32_t UdpRequests() const { return udpRequests_.load(); }
  uint32_t PurgePeriodMs() const { return purgeTimer_.Timeout(); }

  // The job of the list with that handle, else a submitted job whose request is still
  // queued (stored and answered already, not yet in the list: the main loop takes it
  // after its start pause); null when neither. Queue lock held.
  TheJobManager* JobOrPending(uint32_t handle);

  // ---- For tests ----
  // The pause before the main loop's first turn (5000 ms).
  void SetStartDelay(uint32_t ms) { startDelayMs_ = ms; }
  // Ends the UDP session as a failure of its socket would.
  void AbortUdpSession();

 protected:
  // One accept on the listening socket: the accepted socket, or -1 (stop or failure).
  virtual int AcceptConnection(TCPServer& listener, sockaddr_storage* from);

 private:
  struct AcceptedConnection {
    int socket;  // -1 once closed
    GInetAddress peer;
  };
  // Serves the connections the accept loop took at once (in the order of arrival), and
  // those that join them from the listening queue meanwhile: each is closed or gets a
  // session (see Admission above).
  void ServeAccepted(TCPServer& listener, std::vector<AcceptedConnection>& batch, GLogPacer& refusalLog);
  // Adds the connections waiting in the listening queue to the batch, up to kAcceptBatch and
  // the descriptors the connections may still hold.
  void TakeWaitingConnections(TCPServer& listener, std::vector<AcceptedConnection>& batch);
  // A session for the connection when AdmitClient lets it in; otherwise it is closed.
  void StartSession(const AcceptedConnection& c, GLogPacer& refusalLog);
  // The kinds of change of ApplyChange, one function each (mainloop.cpp). ChangedJobEdit: an
  // edit that finds the change's job (JobOrPending) and tells clients of it when stored.
  JobEdit ChangedJobEdit(const GChanges& change);
  bool ApplyRemoveJob(GChanges& change);
  bool ApplyJobDescription(GChanges& change);
  bool ApplyJobFlags(GChanges& change);
  bool ApplyJobState(GChanges& change);
  bool ApplyServerIndex(GChanges& change);
  bool ApplyJobServerCount(GChanges& change);

  void LogRes(int level, int id, std::initializer_list<fc::FmtArg> args);
  void ApplyJobShare(TheJobManager& job);
  // A job folder without a job file, found at start: renamed to "Orphaned <name>" (a
  // number after the word when that exists) and logged as an error.
  void KeepAside(const std::wstring& folder, const std::wstring& entry);
  // One job folder of the start-up scan: its parsed job file (null when it did not parse)
  // becomes a controller in the list, returned (its document still parsed); null when that
  // failed. result is whether it succeeded.
  TheJobManager* LoadFoundJob(const std::wstring& name, const std::wstring& file, std::unique_ptr<nrCJob> parsed,
                              bool& result);
  // One folder of the archive scan: its job file's figures enter the archive index.
  void IndexArchivedJob(nrCArchJobList& archive, uint32_t handle, const std::wstring& name,
                        const std::wstring& file);
  void AnswerProbe(const GInboundPacket& packet);
  void PeriodicPass();
  void StopListening();
  // Records whether the full close stored everything and logs what it could not store.
  void ReportUnstoredState(bool jobs, bool settings, bool servers);

  nrXmlCfgCB* configCallback_ = nullptr;
  GInetAddress ownAddress_;
  // Where the ports listen: the zero address of the family (every address) or the one of
  // QS_LISTEN_ADDRESS. Set in Init.
  GInetAddress listenAddress_;
  std::unique_ptr<g_DynaLib> resourceLib_;
  Timer purgeTimer_;
  // Held while StartManager sets running_ and while a close decides whether the run began:
  // a close that comes first is then seen by the start, never lost between the two.
  std::mutex startMutex_;
  std::atomic<bool> running_{false};
  std::atomic<bool> initialised_{false};
  std::atomic<bool> stop_{false};
  std::atomic<bool> fatal_{false};
  std::atomic<bool> stoppedByCommand_{false};
  std::atomic<bool> stateStored_{true};  // set by the full close
  std::atomic<uint32_t> udpRequests_{0};
  std::atomic<uint32_t> connections_{0};
  // While a flood lasts, the lines of refused connections, of a descriptor shortage and of
  // connections that gave way are logged at most once a minute each (the others at debug
  // level or not at all).
  static constexpr uint64_t kFloodLogPeriodMs = 60000;
  GLogPacer giveWayLog_{kFloodLogPeriodMs};
  std::atomic<uint32_t> idleTimeoutMs_{gIdleConnectionTimeoutMs()};
  std::atomic<uint32_t> commandTimeoutMs_{gCommandTimeoutMs()};
  uint32_t connectionLimit_ = gConnectionLimit();
  // The descriptors client connections may hold (the open-file limit less
  // kReservedDescriptors); 0: no bound known.
  uint32_t connectionDescriptors_ = 0;
  uint32_t startDelayMs_ = fc::clock::StartPauseMs(5000);
  gEvent stopEvent_;

  SimpleLock queueLock_;
  TheJobList jobs_;
  SimpleLock serverLock_;
  TheServerCollection servers_;
  nrCServerGroupCollection groups_;
  gEvent wake_;
  nrCArchJobList archive_;
  bool archiveScanned_ = false;  // guarded by queueLock_
  std::unique_ptr<UDPClient> udpClient_;
  std::unique_ptr<UDPSession> udpSession_;
  LockedList<ManagerTCPSession*, 0> sessions_;
  // Files to flush and answers to send by StoreAndAnswer; main-loop thread only.
  struct HeldAnswer {
    tag_GMAC server;
    char digit;
    uint32_t job;  // the job whose store it waits for (0: none)
  };
  std::vector<std::pair<uint32_t, std::wstring>> unstored_;  // job handle and log path
  std::vector<HeldAnswer> heldAnswers_;
  // Jobs whose store failed (tried again when due) and the answers that wait for them.
  std::vector<std::pair<uint32_t, std::wstring>> failedStores_;
  std::vector<HeldAnswer> withheldAnswers_;
  uint64_t storeRetryAtMs_ = 0;
  std::mutex listenerMutex_;
  TCPServer* listener_ = nullptr;  // guarded by listenerMutex_; lives in StartManager
  int lastListenError_ = 0;
  ClientRegistry clients_;
  std::mutex noticeMutex_;
  std::weak_ptr<const NoticeListener> noticeListener_;  // guarded by noticeMutex_
  JobAlertMailer mailer_;  // job alert mail, sent on its own thread
  GCChangeQueue changes_;
  std::unique_ptr<PeekDropBox> dropBox_;
};
