// The manager's record of one render server (TheServerManager), the server's current
// assignment (TheServerTask) and the collection of all servers (TheServerCollection).
//
// A server object holds the server's identity and record (nrCServer), the job controller
// it works for with its task block, the jobs the nearly-finished rule made it skip, the
// last error text it reported per job, its link (ServerConnection: datagrams, pings and
// the TCP worker) and the work state machine that hands it jobs and task blocks.
//
// Locks: the collection and its servers are guarded by the manager's server lock for
// commands; the main loop steps them under the queue lock and takes the server lock as
// well for every structural change (a server added or removed, the order re-sorted), so
// readers under either lock see a stable collection. A registration on the worker thread
// changes the record (the server's document) and resets the assignment under the queue
// lock and the server lock, so that the main loop (queue lock) and commands (server lock)
// both read a whole record. An assignment's own lock serialises changes of the assignment;
// the work state has a mutex of its own.
#pragma once

#include <atomic>
#include <functional>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <deque>
#include <unordered_map>
#include <vector>

#include "datamodel/jobs/taskmanager.h"
#include "datamodel/servers/server.h"
#include "foundation/core/glist.h"
#include "foundation/core/sync.h"
#include "transport/inetaddress.h"

class TheJobManager;
class GInboundPacket;
struct GDeferredReport;
class GSocket;
class ServerConnection;
class TheNetworkManager;
class TheServerCollection;
class nrSysLog;

// The job a server works for and the block of tasks it holds.
class TheServerTask : public SimpleLock {
 public:
  TheServerTask();
  ~TheServerTask() override;

  TheJobManager* Job() const { return job_; }
  void SetJob(TheJobManager* job) { job_ = job; }
  tagTASKBLOCK& Block() { return block_; }
  const tagTASKBLOCK& Block() const { return block_; }
  bool HasBlock() const { return block_.count > 0; }
  // Empties the block (count 0, every id 0x0FFFFFFF).
  void ClearBlock();
  // No job, empty block (under the assignment's lock).
  void Reset();

 private:
  TheJobManager* job_ = nullptr;
  tagTASKBLOCK block_;
};

class TheServerManager : public nrCServer {
 public:
  explicit TheServerManager(nrPluginManager* pm);
  ~TheServerManager() override;

  // The handle text is made when the handle is set or read from a file, so that reading
  // it (from any thread) never writes.
  void SetHandle(tag_GMAC mac) override;
  bool Load() override;
  // The record's CurStatus follows the list state first, so the document (get server, the
  // server file) carries the state the server is in.
  bool Save() override;
  wchar_t* HandleStr() override { return handleText_; }

  TheServerTask& Assignment() { return task_; }
  // Whether the server works for that job now.
  bool WorksOn(const TheJobManager* job) const { return job != nullptr && task_.Job() == job; }

  // The jobs the nearly-finished rule made this server skip (by controller identity).
  bool IsSkipped(const TheJobManager* job) const;
  void AddSkipped(TheJobManager* job);
  void RemoveSkipped(const TheJobManager* job);

  // The last error text the server reported for a job; null when none is stored.
  const wchar_t* LastError(uint32_t jobHandle) const;
  // Replaces (or adds) the stored text, cut to 237 characters.
  void SetLastError(uint32_t jobHandle, const wchar_t* text);
  void DeleteLastError(uint32_t jobHandle);

  // Asks the server to stop working for the job: its stored message for the job is
  // deleted and, when it works for the job, its assignment is reset. The server link adds
  // the stop packet and the wait for the server's answer.
  virtual void StopJob(TheJobManager& job);

  // The job controller is about to be destroyed: no reference to it may stay.
  void ForgetJob(const TheJobManager* job);

  // Available for work: the weekly schedule allows the current hour and the server has not
  // withdrawn.
  bool IsAvailable() override;
  bool Withdrawn() const { return withdrawn_; }
  void SetWithdrawn(bool on) { withdrawn_ = on; }

  bool Changed() const { return changed_; }
  void SetChanged(bool on) { changed_ = on; }

  // A record made by an announcement is provisional until its first registration completes:
  // it has no server file and is never saved, and the collection drops it when it stays
  // unregistered (an announcement is one unchecked datagram).
  bool Provisional() const { return provisional_; }
  void SetProvisional() {
    provisional_ = true;
    provisionalSince_.StartTimer();
  }
  // Milliseconds since the record was made, announced again or last tried to register.
  uint32_t ProvisionalAge() const { return provisionalSince_.Elapsed(); }
  // Another announcement or a registration attempt of a provisional record: its keep time
  // counts from now.
  void RestartKeepTime() {
    if (provisional_) provisionalSince_.StartTimer();
  }

  // ---- The link and the server's files ----
  ServerConnection& Link() { return *link_; }
  TheServerCollection* Owner() const { return owner_; }
  void SetOwner(TheServerCollection* owner) { owner_ = owner; }
  TheNetworkManager* Manager() const;
  // "<servers folder><16 hex>.xml" and ".minfo".
  std::wstring ServerFile();
  std::wstring MachineInfoFile();
  // "<servers folder><16 hex>.link": where the server was last registered (its address,
  // UDP port and TCP port), so that a manager that starts again can contact it at once.
  std::wstring LinkFile();
  // Writes the link file; false (logged) when it cannot be written.
  bool SaveLinkFile(const GInetAddress& address, uint16_t tcpPort);
  // Reads the link file; false when there is none or it cannot be read.
  bool ReadLinkFile(GInetAddress& address, uint16_t& tcpPort);
  // Writes the server document to the server file; clears the changed flag.
  bool SaveServerFile();
  // Deletes the server file and, when they exist, the machine-information and link files,
  // and flushes the servers folder. False when the server file stays (nothing else is then
  // deleted) or the flush failed.
  bool RemoveServerFiles();
  // The registration exchange on the worker's connection (the accepting ACK not yet
  // read). Sets the link state it ends in.
  void FetchConnectionInfo(GSocket& socket);
  // A registration exchange is about to start (main loop): until it has set up the server's
  // record for the reports it takes, reports from the server are left unanswered.
  void BeginRegistration() { registrationSetUp_ = false; }
  // Its steps: whether the record the server sent (parsed and loaded on a copy) is that of
  // the server that announced itself (false: refused, through fail or with the link down);
  // the record taken into this one, the manager's own counters, index, schedule and MAC
  // kept; the machine-information file; the link up and clients told.
  bool AnswerIsTheAnnouncedServer(const char* document, const std::wstring& addressText,
                                  const std::function<void(const wchar_t*)>& fail);
  // Registered by the start-up contact: whether the record the server sent has another
  // start time than the record of its last registration (a new process, with a new UDP port).
  bool StartedAgainSinceRegistered(const char* document);
  void AdoptConnectionInfo(const char* document, const std::wstring& addressText);
  void FetchMachineInfo(GSocket& socket, const tag_GMAC& managerMac);
  void CompleteRegistration(const GInetAddress& from);
  // The job transfer on the worker's connection.
  void SendJob(GSocket& socket);
  // The state the server shows in lists (0 down, 1 idle, 2 working, 3 resting, 4 not
  // available).
  uint32_t ListState();
  // The record's CurStatus := the list state (server lock held); when it moved, the record
  // counts as changed, so that the server file is written again.
  void RefreshStatus();

  // ---- The work machine ----
  uint16_t WorkState();
  // Registered by the start-up contact (or about to be) and not yet through the moment it
  // is left to report what it held: work waits for it.
  bool ReportingAfterStart();
  // Registered by the start-up contact and in the moment it is left to report (which its
  // own time-out bounds).
  bool WaitingForHeldReport();
  // Registered by the start-up contact: the server may still hold a result of the work it
  // had from the manager before this one started. It is left a few seconds to report it (a
  // report ends the wait) before it is given work, which would make it drop its job.
  void WaitForHeldReport();
  void SetWorkState(uint16_t state, uint32_t timerMs);
  // Main loop, link up: one step; true when the server did work.
  bool Step(bool workWaiting);
  // A transfer slot has freed for this server while it backs off for one: it is idle again
  // (true), ready to be offered work at once. False when it no longer backs off.
  bool EndSlotWait();
  // The link is down: a left-over assignment is released.
  void ReleaseOnLinkDown();
  // A digit or other work packet from the server (main loop).
  void HandleWorkPacket(const GInboundPacket& packet);
  // Packet 02: the server shuts down.
  void ServerGoingDown();
  // Records an error of the kind (1 to 7) with the server's text for kind 5; reset: the
  // assignment comes from a held report (job handle and tasks).
  void RecordError(int kind, const wchar_t* text, bool reset);
  // Offers the idle server to the jobs; true when it did work.
  bool OfferToJobs();

  // A completion report taken but not yet stored: its tasks stay this server's (clients see
  // them as rendering) until the job's log holds their lines on disk. Meanwhile the server
  // gets no new block and no stop, and its repeats of the report wait for the same store.
  bool ReportUnstored() const { return unstored_.active; }
  // The job's log is on disk: the report held for the job is applied, its tasks count as
  // done (main loop, before the answer goes out); without `count` (the job left the queue)
  // it is only let go.
  void ApplyStoredReport(uint32_t job, bool count = true);

 private:
  struct ErrorMessage {
    uint32_t job;
    std::wstring text;
  };

  TheServerTask task_;
  std::vector<const TheJobManager*> skipped_;
  std::vector<ErrorMessage> errors_;
  std::atomic<bool> withdrawn_{false};
  std::atomic<bool> changed_{false};
  std::atomic<bool> provisional_{false};
  Timer provisionalSince_;  // main loop only
  // Registered and not given work since: the one held report it may send is taken.
  std::atomic<bool> heldReportExpected_{false};
  // False from the start of a registration exchange until the exchange has reset the
  // assignment and set the wait for the server's report (BeginRegistration).
  std::atomic<bool> registrationSetUp_{true};
  // A held report too long for one packet has more parts to come (under the queue lock,
  // as the block in hand): the tasks they name stay this server's, and the server waits in
  // back-off, until they arrive.
  bool restExpected_ = false;
  // What a job transfer on the worker found; the main loop applies it.
  struct TransferResult {
    bool done = false;
    bool ok = false;
    bool quiet = false;     // a stop was requested meanwhile
    bool linkDown = false;  // a socket error
    bool rejected = false;  // refused by the job's adapter
    std::wstring message;
  };

  bool Unload();
  void SendBlock();
  void StartTransfer();
  void ApplyTransfer();
  void SendStop();
  // Work state 4 with the stop time-out and three more tries (before the stop is sent).
  void WaitForStop();
  bool WorkTimeout();
  uint16_t WorkTry();
  void Rest();

  void FormatHandle();

  // The work packets, one handler each (HandleWorkPacket chooses): the digits '1' block
  // accepted, '3' ready for the job, '4' job ended, '7' job withdrawn, then the reports.
  nrSysLog* WorkLog();
  void OnBlockAccepted();
  void OnServerReady();
  void OnJobEnded();
  void OnJobWithdrawn();
  void OnTaskComplete(const GInboundPacket& packet);
  // A registration exchange runs and has not yet set up the record for the server's
  // reports: a report read now would be weighed against the record of before the
  // registration, which knows nothing of the block the server is about to tell of.
  bool RegistrationNotSetUp();
  // Sends the answer to a completion report of the job (its handle; 0 for none) once the
  // job's completions are on disk.
  void AnswerOnceStored(char digit, uint32_t job);
  void OnNetworkStatus(const GInboundPacket& packet);
  void OnPlugMessage(const GInboundPacket& packet);
  void OnDeferredTaskError(const GInboundPacket& packet);
  void OnDeferredTaskComplete(const GInboundPacket& packet);
  // The block the server is rendering, told right after its registration (a manager that
  // started again knows nothing of it): the tasks still free stay with the server, which
  // counts as busy with them, so that they are neither handed out again nor stopped by a
  // job sent to the server.
  void OnBlockInHand(const GInboundPacket& packet);
  // The tasks of a held report that count as done are recorded (before the acknowledgement).
  void TakeDeferredReport(const GDeferredReport& report);
  // Whether the run of the job that the server reports (a block in hand or a held result)
  // began after the job's last restart: the server was handed a block of the job since then,
  // as the job's entry of the server says (see TheJobManager::Restarts).
  bool RunIsCurrent(const TheJobManager& job);
  // A block in hand that is not taken for its job (gone, suspended, or restarted since the
  // run began): the server, which holds nothing of this manager's, is told to stop it.
  void StopBlockNotTaken();
  // Takes tasks of the job that this server holds as done once stored: their completion
  // lines go to the job's log now and the report is kept (added to the one kept, for the
  // same job) until ApplyStoredReport. Without a log to store them in, they count as done
  // at once.
  void StageCompletion(TheJobManager& job, const tagTASKBLOCK& done);

  // The tasks of the report kept until stored stay this server's when its block is given
  // back (the server went down or left the job).
  void KeepUnstoredTasks();
  // The tasks of `done` leave the block in hand; the others stay in it, in their order.
  void RemoveFromBlock(const tagTASKBLOCK& done);
  // How long the server is waited for with the next part of a report too long for one packet.
  uint32_t RestWaitMs();

  struct UnstoredReport {
    bool active = false;
    uint32_t job = 0;
    tagTASKBLOCK block{};
  };
  UnstoredReport unstored_;  // main loop

  wchar_t handleText_[20] = {};
  TheServerCollection* owner_ = nullptr;
  // The work states (work_): idle; busy with a block; starting the job it was sent (its
  // ready awaited); a block sent, its acceptance awaited; stopping; the job transfer on the
  // worker; backing off (for a transfer slot, a held report or the rest of one); resting
  // after an error. ListState reads them by number.
  enum : uint16_t {
    kWorkIdle = 0,
    kWorkBusy = 1,
    kWorkStarting = 2,
    kWorkBlockSent = 3,
    kWorkStopping = 4,
    kWorkTransfer = 5,
    kWorkBackOff = 6,
    kWorkResting = 7,
  };
  std::mutex workMutex_;  // the work state and timer, the transfer's data and result
  MachineState work_;
  TransferResult transfer_;
  bool readyEarly_ = false;  // digit '3' came before the transfer's result was applied
  std::wstring transferJobFile_;
  std::wstring transferArchive_;
  std::wstring transferLabel_;
  std::unique_ptr<ServerConnection> link_;
};

// Every server the manager knows; owns them. Structural changes (servers added or
// removed, the order list re-sorted) are made under the queue lock and the server lock.
class TheServerCollection : public gList<TheServerManager*, 1> {
 public:
  TheServerCollection();
  ~TheServerCollection() override;

  // The most records one address may hold that were made by an announcement and are not
  // registered yet (MakeRoomAt): made-up MACs from one machine cannot fill the list.
  static constexpr int kUnregisteredPerAddress = 16;

  void SetManager(TheNetworkManager* manager) { manager_ = manager; }
  TheNetworkManager* Manager() const { return manager_; }
  // The servers in descending order of performance index (down servers last).
  const std::vector<TheServerManager*>& Order() const { return order_; }
  // TCP exchanges running over all servers; of one operation (kTcpRegister, kTcpSendJob).
  // Registrations and job transfers each have MaxConcurrentAssignments slots of their own,
  // so that servers that come and go never hold up the work of registered ones.
  int RunningExchanges() const;
  int RunningExchanges(int operation) const;
  // Whether a server other than `server` waits in the queue for a registration slot: a newly
  // announced server then queues behind it instead of taking the slot that frees.
  bool OthersWaitToRegister(TheServerManager& server) const;
  // Some server's link is up or pinging.
  bool AnyServerUp() const;
  // Adds a server under the server lock and rebuilds the order list.
  bool Insert(TheServerManager* server);
  // Takes the server out of the collection and the order list and deletes it (queue lock
  // and server lock held).
  void RemoveServer(TheServerManager* server);
  // Re-sorts the order list when the sum of performance indexes changed.
  void CheckIndexOrder();

  // The server with that handle (all eight bytes), or null.
  TheServerManager* FindServer(const tag_GMAC& handle) const;
  int IndexOf(const tag_GMAC& handle) const;
  // Appends a server; false when the list cannot grow (the caller keeps it then).
  bool AddServer(TheServerManager* server);

  // A datagram from a server (main loop, queue lock held). Packets of servers that are
  // not known are dropped here; the server link handles the rest.
  virtual void RoutePacket(GInboundPacket& packet);
  // One step of every server (main loop, queue lock held); true when any did work.
  virtual bool Update();
  // The manager is closing: every server connection is told and ended.
  virtual void StopConnections();
  // Asks every server's worker to stop and waits for it to end.
  void EndWorkers();
  // Saves the record of every server that changed (server lock held). The owner calls it
  // before the collection goes: servers do not save themselves when they are destroyed.
  // False when a record could not be stored.
  bool SaveChanged();

  // The job controller is about to be destroyed: every server forgets it.
  void ForgetJob(const TheJobManager* job);

  // A server found every slot of its kind taken (for a transfer or its registration): it
  // joins the queue of servers waiting for a slot (once) and gets a free one in its turn,
  // its back-off being only the upper bound (main loop, queue lock held). Transfers go in the
  // order they asked; registrations go to a known server first, then to the server whose
  // address holds the fewest registrations running, then in the order they asked.
  void WaitForSlot(TheServerManager& server);
  // The servers waiting for a slot, first first (for tests).
  const std::deque<tag_GMAC>& SlotWaiters() const { return slotWaiters_; }

 private:
  void SortOrder();
  // Ends the back-off of waiting servers while slots are free; they take their step before
  // any other server. A server whose registration was refused for the limit is registered in
  // its turn (NextRegistration); servers waiting to transfer are served first first, only
  // with `transfers` (work may be handed out), and keep their place otherwise. True when one
  // did work.
  bool GrantFreedSlots(bool transfers);
  // The place in the queue of the server to register next, or -1 when none waits.
  int NextRegistration() const;
  // Whether work is held back because servers contacted at start may still report.
  bool HoldBackAfterStart();
  // Drops the provisional records that stayed unregistered for longer than the keep time.
  void DropUnregistered();
  // Whether a new record may be made for an announcement from that host (any port): true
  // below kUnregisteredPerAddress unregistered records there, or when the oldest of them
  // whose registration failed was dropped for it (main loop, queue lock held).
  bool MakeRoomAt(const GInetAddress& from);
  // Drops a record that never registered, and its machine information (queue lock held).
  void DropRecord(TheServerManager* s);

  // IndexOf's table from handle to index, checked at each use; its own lock, as readers
  // hold either the queue lock or the server lock.
  mutable std::mutex indexLock_;
  mutable std::unordered_map<uint64_t, int> index_;
  TheNetworkManager* manager_ = nullptr;
  bool startUpOver_ = false;
  bool startUpTimed_ = false;
  Timer startUpHold_;
  std::vector<TheServerManager*> order_;
  std::deque<tag_GMAC> slotWaiters_;  // main loop only
  static constexpr uint64_t kCrowdedLogPeriodMs = 60000;
  uint64_t crowdedLoggedMs_ = 0;  // main loop only: when a dropped announcement was last logged
  int indexSum_ = -1;
  Timer saveTimer_;
};
