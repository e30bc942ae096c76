// TheNetworkServer: the render server object behind NetworkServer.
//
// One object holds the server's configuration and record, its network endpoints (the UDP
// session on the server address, the TCP listener on ServerPort), its link to the manager
// (ConnectionHandler), the sessions of the manager's TCP connections (ServerTCPSession),
// its main thread (the SimpleThread base) and the one job it runs at a time, with the
// job-type plug-in, the plug-in's job server and the job state machine.
//
// Job states: 0 no job, 1 launching, 2 ready, 3 busy, 4 task block done (waiting for
// '5'), 5 error reported (waiting for '6'), 7 ending, 8 to be dropped, 9 load error
// pending. A typical job: reception and launch (1) -> AppReady (2, '3') -> task block (3,
// '1') -> AppTaskCompleted (4, TaskComplete) -> '5' (2) -> ... -> StopJob -> EndJob (7) ->
// AppDown (8, '4') -> DropJob (0). The main loop enforces the time-outs of states 1, 3
// and 7 and repeats unacknowledged reports of states 4 and 5 (AckRetries times, every
// AckTimeout ms). While the manager is lost, results are held (the last one) and sent as
// DeferredTaskComplete / DeferredTaskError when the next manager session ends. A block still
// rendering when a manager registers the server is told to it (TaskBlock from the server) as
// that registration ends, so that the manager leaves it running.
//
// Threads and locks (the names are those that top -H, ps -T and gdb show):
//   - the host's thread runs StartServer (the accept loop): "srv-accept" in a console host,
//     the service's first thread (the program's name) in the service;
//   - the main thread "srv-main" (Run) steps registration, one UDP packet per turn, the
//     watchdog and the job; it is the only thread that runs StepJob and the
//     ConnectionHandler's Step, Dispatch and CheckManager;
//   - "srv-udp" receives on the server address (the UDP session; the farm's networks only);
//   - each manager connection has a session thread "srv-session" (a job reception runs on it);
//   - the job server's thread "srv-job" (AdapterJobServer) calls the callbacks AppReady ...
//     AppDown;
//   - "log-writer" writes the log; "svc-stop" is the service host's stop control.
//   The job lock (SimpleLock) guards the plug-in, the job server and the job object; it is
//   held for job set-up, EndJob, task-block hand-over and DropJob (which only tries it),
//   never by the callbacks. The job-machine lock guards the job state, its timers, the
//   current task block and the held result; it is never held while waiting for a thread.
//   A job reception in progress keeps other threads from dropping the job it set up.
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "datamodel/jobs/job.h"
#include "foundation/core/cstr.h"
#include "foundation/core/glist.h"
#include "foundation/core/sync.h"
#include "foundation/system/dynalib.h"
#include "renderserver/core/connection.h"
#include "renderserver/core/jobresponse.h"
#include "renderserver/core/networkserver.h"
#include "transport/packetdata.h"
#include "transport/socket.h"
#include "transport/udp.h"

class ServerTCPSession;
class TheNetworkServer;

// One cached log line for the manager's log forwarding.
struct tag_LogCache {
  int level;
  wchar_t text[256];  // at most 255 characters kept
};

// The server's own hook on its log: every line goes to the log cache.
class SrvLogCB : public nrSysLogCB {
 public:
  explicit SrvLogCB(TheNetworkServer* server) : server_(server) {}
  void Log(uint32_t level, const wchar_t* text) override;
  void LogComplete() override {}

 private:
  TheNetworkServer* server_;
};

// Creates the job server of a plug-in for the job document (adapter plug-ins get an
// AdapterJobServer); null when the plug-in gives none.
nrCJobServer* gCreateJobServer(nrPlugin* plugin, nrXml& job, NetworkServer* server);

// Whether a job name can be used as a file name in the work folder: not empty, not "." or
// "..", and free of \ / : * ? " < > | and control characters.
bool gIsSafeJobName(const wchar_t* name);

class TheNetworkServer : public NetworkServerImp, public SimpleThread {
 public:
  enum : int {
    kJobNone = 0,
    kJobLaunching = 1,
    kJobReady = 2,
    kJobBusy = 3,
    kJobBlockDone = 4,
    kJobError = 5,
    kJobEnding = 7,
    kJobDrop = 8,
    kJobLoadError = 9,
  };
  enum : int { kHeldNone = 0, kHeldBlock = 1, kHeldTaskError = 2, kHeldLoadError = 3 };
  static constexpr int kLogCacheLines = 256;
  static constexpr uint32_t kMinBusyTimeoutMs = 120000;

  TheNetworkServer();
  ~TheNetworkServer() override;

  // ---- Configuration: the host's section through its callback ----
  bool Load() override;
  bool Save() override;

  // ---- NetworkServer ----
  bool Init(const wchar_t* path, nrXmlCfgCB* cfg, nrSysLogCB* log) override;
  void* LoadResourceDll(bool gui) override;
  void StartServer() override;
  void CloseServer(bool final) override;
  void AppReady() override;
  void AppLoadError(const wchar_t* text) override;
  void AppTaskCompleted() override;
  void AppTaskError(const wchar_t* text) override;
  void AppDown() override;
  nrCSrvPlug* SrvPlugHandler() override;
  void PlugMessage(const tag_SIMPLEMESSAGE* message) override;
  // Valid until the job changes.
  const wchar_t* JobFile() override;
  const wchar_t* ArchiveFile() override;
  void ClearServerJob() override;

  // ---- Main loop ----
  void Run() override;
  void WakeMainLoop() { mainEvent_.set(); }

  // ---- The manager's requests (main thread) ----
  void NewTaskBlock(const tagTASKBLOCK& block);
  void BlockAcknowledged();
  void ErrorAcknowledged();
  void StopJob();

  // ---- Job control ----
  void EndJob();
  void AbortJob();
  // Drops the job, only when the job lock is free (and no reception of another thread is
  // setting a job up); with shutdown the job server is shut down first.
  void DropJob(bool shutdown);
  void SendHeldResult();
  // The link to the manager is lost: results are held from now on. warningId names the
  // reason in the log (1395 manager down, 1396 watchdog).
  void SetManagerLost(int warningId);
  // A manager registered this server while the server counted itself registered: the
  // manager was started again and knows nothing of the block in hand. Its completion (a
  // report still unacknowledged, or the end of the block still running) goes out in the
  // held form, which names the job, until the manager acknowledges it or the job changes.
  void ManagerRegisteredAgain();
  // A manager registered this server: when the session ends, a block still rendering is
  // told to it (a manager that started again would otherwise hand its tasks out anew and
  // send this server a job, which stops the block).
  void ManagerRegistered();

  // ---- Sessions ----
  // The job transfer of packet 0x0C on the session's connection. False when the session
  // must end (the job file did not arrive).
  bool ReceiveJob(ServerTCPSession& session);
  void CountTcpRequest();
  // The server document (UTF-8 XML, root Server); false when the record cannot be written.
  bool ServerDocument(std::string& out);
  // The module list (UTF-8 XML, root ModuleIDList).
  std::string ModuleList();
  // Copies of the cached log lines, oldest first, and from then on every new line of the
  // log to follower, in one step: no line falls between the copy and the first line the
  // follower is given, and none comes twice. The follower is called on the log's writer
  // thread with the cache lock held: it must not log or wait for a thread that logs.
  std::vector<tag_LogCache> FollowLog(nrSysLogCB* follower);
  // The follower is no longer called; a call in progress has ended when this returns.
  void UnfollowLog(nrSysLogCB* follower);
  void CacheLogLine(uint32_t level, const wchar_t* text);
  int SavedLinkState() const { return savedLinkState_.load(); }
  ConnectionHandler* Handler() { return handler_.get(); }
  nrSysLog* ServerLog() { return Log(); }
  const tag_GMAC& Mac() const { return mac_; }
  std::wstring ServerName();
  // The network status block of the status packet, refreshed from the UDP session.
  GNetworkStatusBlock NetworkStatus();
  // Starts the session of an accepted connection, then lists it (the main loop deletes the
  // listed sessions whose thread is not active: listed before its start, a session could
  // be deleted under the accept loop's hands). A session that cannot start is deleted;
  // false then. Called by the accept loop.
  bool AdoptSession(ServerTCPSession* session);
  // Deletes the listed sessions whose thread has ended, or all of them (ending them). The
  // main loop calls it between its turns.
  void ReapSessions(bool all);

  // ---- State, for the hosts and for tests ----
  bool Initialized() const { return initialized_.load(); }
  bool Running() const { return running_.load(); }
  int JobState();
  bool HasJobServer() const { return jobServer_.load() != nullptr; }
  int HeldKind();
  bool ManagerLost() const { return managerLost_.load(); }
  tagTASKBLOCK CurrentBlock();
  uint16_t TcpPort() const { return tcpPort_.load(); }
  // The UDP port the server sends from and receives on (0 before StartServer).
  uint16_t UdpPort();

 private:
  friend class ServerTCPSession;

  // Whether the peer is of the farm's networks (transport/peerscope.h): the command port and
  // the UDP session serve nobody else. A refusal is logged at most once a minute per
  // address, naming the port ("TCP", "UDP"); a datagram comes with the index of the
  // interface it arrived on. Any thread.
  bool AdmitPeer(const GInetAddress& peer, const wchar_t* port, unsigned arrivalInterface = 0);

  void StepJob();
  void TimeoutReport(int textId);
  // Sets the state (under the job-machine lock).
  void SetJobState(int state);
  void EnterReport(int state);  // state 4 or 5: timer and retries
  // Sends the report of the block done (the held form, with the job, once the manager
  // registered this server again); job machine locked.
  void SendReport();
  // A task or load error: held while the manager is lost, else reported (state 5).
  void ReportError(int heldKind, int messageId, const wchar_t* text);
  bool SetupJob(nrCJob& job, tag_NEWJOBRESPONSE& answer, const std::wstring& tempFile);
  // The steps of a job reception (ReceiveJob): a new temporary file for the job document
  // (empty when none can be made); the received document opened, checked and set up; the job
  // server's verdict with the disk space and archive source (the readable archive on the job
  // share, else empty); the archive fetched and unpacked once the answer is sent.
  enum class ArchiveOutcome { kNone, kReady, kLoadError };
  std::wstring CreateReceptionFile(const std::wstring& work);
  bool LoadReceivedJob(nrCJob& job, tag_NEWJOBRESPONSE& answer, const std::wstring& tempFile);
  std::wstring EvaluateReceivedJob(nrCJob& job, tag_NEWJOBRESPONSE& answer, const std::wstring& work);
  ArchiveOutcome FetchArchive(ServerTCPSession& session, nrCJob& job, const tag_NEWJOBRESPONSE& answer,
                              const std::wstring& localArchive, const std::wstring& work);
  void DropJobLocked(bool shutdown);
  void LaunchJob();
  void EnterLoadError();
  bool ReceivingElsewhere() const;
  bool CopyArchive(const std::wstring& from, const std::wstring& to);
  void CleanWorkFolder();
  void SetPaths(const wchar_t* jobFile, const wchar_t* archiveFile);
  uint32_t AppTimeout(int which);

  nrXmlCfgCB* cfg_ = nullptr;
  SrvLogCB logHook_{this};
  std::mutex logCacheLock_;
  std::deque<tag_LogCache> logCache_;       // guarded by logCacheLock_
  std::vector<nrSysLogCB*> logFollowers_;  // guarded by logCacheLock_

  std::atomic<bool> initialized_{false};
  std::atomic<bool> running_{false};
  std::atomic<bool> stop_{false};
  std::atomic<bool> deferredReady_{false};
  std::atomic<int> stopTransfer_{0};
  std::atomic<int> savedLinkState_{ConnectionHandler::kLinkDown};
  std::atomic<bool> managerLost_{false};
  std::atomic<uint32_t> receivingThread_{0};
  std::atomic<uint16_t> tcpPort_{0};
  tag_GMAC mac_{};

  // Job lock and what it guards.
  SimpleLock jobLock_;
  nrPlugin* plugin_ = nullptr;
  std::atomic<nrCJobServer*> jobServer_{nullptr};
  nrCJob* jobObject_ = nullptr;

  // Job-machine lock (jobMachine_'s SimpleLock) and what it guards.
  MachineState jobMachine_;
  Timer jobTimer_;
  uint32_t jobTimeoutMs_ = 0;
  tagTASKBLOCK block_{};
  bool reportWithHandle_ = false;  // see ManagerRegisteredAgain
  bool blockInHandDue_ = false;    // see ManagerRegistered
  int heldKind_ = kHeldNone;
  uint32_t heldHandle_ = 0;
  tagTASKBLOCK heldBlock_{};
  std::wstring heldText_;
  uint32_t currentJobHandle_ = 0;

  std::mutex pathLock_;
  QSString::CStr jobFile_;
  QSString::CStr archiveFile_;

  std::mutex recordLock_;  // the server record (nrCServer) after Init

  gEvent mainEvent_;
  gEvent stopEvent_;
  std::unique_ptr<UDPSession3> udp_;
  std::unique_ptr<TCPServer> listener_;
  // Made by StartServer under serveLock_ before the threads that use it start; read under
  // serveLock_ by CloseServer, which may come during the start; deleted by the destructor.
  std::unique_ptr<ConnectionHandler> handler_;
  LockedList<ServerTCPSession*, 0> sessions_;
  std::unique_ptr<g_DynaLib> resource_;
  std::mutex serveLock_;
  bool serving_ = false;  // StartServer is running; guarded by serveLock_
  std::condition_variable served_;
};
