// nrManagerApiImp: the library's one implementation of the manager interface.
//
// The object holds one TCP command connection to a manager and, when the client asked
// for notifications, the listener thread (listener.h). Every command runs under the
// object's recursive lock from its command line to its last reply, so commands of several
// threads never interleave on the connection, and operations built from others nest.
//
// Framing (the manager's side is its text command protocol):
//   command line   verb, blank, noun, blank, argument text, CR LF, in UTF-8; commands
//                  without arguments send one blank as their argument text, list reads
//                  and the work lists send only "verb noun", the job lists "verb noun
//                  compressed"; "exit" and "kill" are the verb alone
//   reply line     read up to its line feed (carriage returns skipped); its code is its
//                  leading number, its value the number from its fifth character on
//   data           after 251 (plain) or 252 (one compressed block): exactly the size the
//                  reply names; each operation has its limit, and a size beyond it, or
//                  another size where an exact one is required, means the connection is
//                  out of step: the interface reconnects and the operation fails (text
//                  1029)
//   upload         "verb noun size [arguments]", the manager's go-ahead 250, the body
//                  (UTF-8 with its zero byte, compressed above the command's threshold),
//                  then the command's own reply
// A reply line or data that does not arrive within the wait limit (30000 ms per wait
// unless set) gives 550 with text 1021 (a reply line) or text 1009 (data), and the
// interface reconnects, as the connection is out of step; a manager that closes the
// connection while a reply is awaited gives 550 and text 1021.
//
// ProbeManager asks a manager for its information over a connection of its own; its connect
// and each of its waits are bounded by the probe limit (3000 ms unless set), so a probe of an
// address that does not answer ends soon.
//
// Reconnecting closes the command connection (sending "exit"), waits 333 ms and logs in
// again with the last host, port and notification choice; the listener and its port stay.
//
// Reopening: a client keeps one session for a long time and may lose it when the manager
// closes it (a restart, or for a client that is not registered, idling too long or giving
// way to a newcomer at the connection limit). After a Connect, a command that finds its
// connection closed by the manager, or no connection since a reopen failed, logs in again
// (same host, port and notification choice; the listener stays, and its port is announced
// again) before its command line is sent. Only that check happens before the line goes
// out, so no command is ever sent twice: a connection that closes after the line was sent
// fails the command as before. A failed reopen fails the command (text 1008 followed by the
// log-in's own error), and the next command tries again. The handler of
// SetReopenWhenClosed, when set, learns each attempt's outcome. Disconnect ends the
// reopening until the next Connect.
//
// Keeping the connection: with notifications, the listener's thread also checks the
// connection every keep period (kApiKeepPeriodMs unless set) without waiting for a command:
// when the manager has closed it or announced that it goes down, it logs in again, and
// tells the program through its callback, in order with the notifications: the manager is
// down (an update of type kUpdateConnectionLost, then ManagerDown as when it announces that
// it stops) while a connection that closed without that notice stays away,
// never that another client took queue control; and the
// connection is back (Update, then UpdateSpecific with type 3, "reload the job list"; the
// monitor cache reloads its jobs). A failed attempt is tried again a period later.
//
// Discovery sends a 256-byte probe (packet code FindManager) by UDP to the multicast group
// 224.0.0.1 or FF02::1 on the manager port; a manager answers the sender with its address
// (4 or 16 bytes). SetDiscoveryTarget replaces the group by an address (tests probe
// 127.0.0.1 only); SetFindManagerPort the local answer port of FindManager (3235).
//
// Lifetime of the listener: Disconnect, Connect and the destructor let go of it under the
// lock; it is stopped and deleted when the outermost command of the thread releases the
// lock, so a callback that is waiting for the lock never deadlocks the join. Disconnect
// from inside a callback lets the listener delete itself when the callback returns.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <mutex>
#include <string>
#include <vector>

#include "clientapi/apifactory.h"
#include "clientapi/callback.h"
#include "clientapi/listener.h"
#include "datamodel/api/managerapi.h"
#include "foundation/archive/compress.h"
#include "foundation/core/sync.h"
#include "transport/inetaddress.h"
#include "transport/socket.h"

class CSimpleStream;
class nrCCompactJobList;

// The ports and limits that the interface uses unless told otherwise.
inline constexpr uint32_t kApiWaitMs = 30000;          // per wait for a reply line or data
inline constexpr uint32_t kApiReconnectPauseMs = 333;  // between closing and logging in again
inline constexpr uint16_t kFindManagerAnswerPort = 3235;
inline constexpr uint32_t kApiDataLimit = 0x9FFFFF;    // the largest data reply or upload
// The job lists are asked for with the argument kApiCompressedList: a manager sends a list
// longer than kApiDataLimit as one compressed block (252) then, and lists up to this long.
inline constexpr uint32_t kApiListLimit = g_Comp::kMaxBlockData;
inline constexpr const wchar_t* kApiCompressedList = L"compressed";
inline constexpr uint32_t kApiProbeMs = 3000;          // a probe's connect and each of its waits
inline constexpr uint32_t kApiKeepPeriodMs = 2000;     // between checks of the connection (Keeping)

class nrManagerApiImp : public nrManagerApi2010 {
 public:
  nrManagerApiImp();
  ~nrManagerApiImp() override;
  nrManagerApiImp(const nrManagerApiImp&) = delete;
  nrManagerApiImp& operator=(const nrManagerApiImp&) = delete;

  // ---- Connection and discovery ----
  void SetCallBack(doZadCallBack* callback) override;
  void SearchManagers(uint16_t port, UDPSession2010* listener) override;
  bool FindManager(uint16_t port, wchar_t* address) override;
  bool Connect(uint16_t port, int unused1, int unused2, const wchar_t* host, bool notifications) override;
  void CancelConnect() override;
  const wchar_t* GetResponseText() override;
  void Disconnect(bool quiet) override;
  bool IsConnected() override { return flags_.connected.load(); }
  // See Reopening above. The handler runs under the interface's lock after each reopen
  // attempt with its outcome (it must not call this interface); null turns reopening off.
  using ReopenHandler = std::function<void(bool reopened)>;
  void SetReopenWhenClosed(ReopenHandler handler);
  bool ProbeManager(const wchar_t* host, uint16_t port, tag_QstManagerInfo* out) override;

  // ---- Manager and clients ----
  bool GetManagerInfo(tag_QstManagerInfo* out) override;
  bool KillManager() override;
  bool SetUpdates(bool on) override;
  bool GetPluginList(nrCMgrPlugList& list) override;
  int GetClientCount() override;
  bool GetClientList(nrCClientList& list) override;
  bool GetController(tag_QstClientInfo* out) override;
  bool RequestQueueControl(bool askHolder) override;
  bool AnswerQueueControl(bool give) override;
  bool HasQueueControl() override { return flags_.haveControl.load(); }
  bool LockQueueControl(bool lock) override;

  // ---- Jobs ----
  int SubmitJob(nrXml& job, const wchar_t* archive) override;
  int CloneJob(uint32_t handle) override;
  int GetJobCount() override;
  bool GetJobList(nrCJobList& list) override;
  // The job list held compactly (the monitor cache's read of a long queue): a plain list is
  // read a piece at a time as it arrives and a compressed one as it expands, never held
  // whole; from the first entry not in the printed layout on (a name with an escape), the
  // rest of the list is read by the parser. False and the error as GetJobList.
  bool GetJobList(nrCCompactJobList& list);
  bool GetJobState(uint32_t handle, short* state) override;
  bool GetJob(uint32_t handle, nrXml& job) override;
  bool GetJobs(nrCJobCollection& jobs, nrCJobList* list) override;
  bool DeleteJob(uint32_t handle) override;
  bool GetJobLog(QSString::CStr& log, uint32_t handle) override;
  bool GetJobSummary(QSString::CStr& text, uint32_t handle) override;
  bool UpdateJobLog(QSString::CStr& log, uint32_t handle) override;
  bool SetJobPriority(uint32_t handle, uint32_t priority) override;
  bool SetJobState(uint32_t handle, bool suspend) override;
  bool UpdateJob(nrXml& job, bool flag) override;
  bool RestartJob(uint32_t handle) override;
  bool AddJobDependency(uint32_t handle, uint32_t dependsOn) override;
  bool RemoveJobDependency(uint32_t handle, uint32_t dependsOn) override;
  bool AddJobServer(uint32_t handle, tag_GMAC server) override;
  bool RemoveJobServer(uint32_t handle, tag_GMAC server) override;
  bool SetJobFlags(uint32_t handle, uint32_t flags) override;
  bool SetJobDescription(uint32_t handle, const wchar_t* text) override;
  bool SetJobAlerts(uint32_t handle, tag_NotifyData* alerts) override;
  bool GetJobServerError(QSString::CStr& text, uint32_t handle, tag_GMAC server) override;

  // ---- Servers ----
  int GetServerCount() override;
  bool GetServerList(nrCServerList& list) override;
  bool GetServer(tag_GMAC server, nrXml& object) override;
  bool GetServers(nrCServerCollection& servers) override;
  bool DeleteServer(tag_GMAC server) override;
  bool GetServerSchedule(tag_GMAC server, tag_QstSrvSchedule* out) override;
  bool SetServerSchedule(tag_GMAC server, tag_QstSrvSchedule* schedule) override;
  bool ResetServerIndex(tag_GMAC server) override;
  bool GetServerGroups(nrCServerGroupCollection& groups) override;
  bool SetServerGroups(nrCServerGroupCollection& groups) override;

  // ---- 2.2 ----
  bool GetManagerModuleList(nrCModuleInfoList& list) override;
  bool GetServerModuleList(tag_GMAC server, nrCModuleInfoList& list) override;
  bool GetArchivedJobList(nrCArchJobList& list) override;
  bool ArchiveJob(uint32_t handle) override;
  bool RestoreArchivedJob(uint32_t handle) override;
  bool DeleteArchivedJob(uint32_t handle) override;
  bool GetJobInfo(uint32_t handle, nrXml& info) override;
  bool GetJobHandleList(nrCJobhList& list) override;
  bool GetJobServerErrorList(nrCServerErrorList& list, uint32_t handle) override;
  bool SetJobDependencies(uint32_t handle, nrCJobDependency& dependencies) override;
  void HoldUpdates() override;
  void ReleaseUpdates() override;
  bool UpdatesHeld() override;

  // ---- 2.3, 2008, 2010 ----
  bool ResetTask(uint32_t handle, uint32_t task) override;
  bool GetJobWList(int* out) override;
  bool SetJobServerCount(uint32_t handle, uint32_t count) override;
  bool GetJobServerCount(uint32_t handle, int* count) override;
  bool GetManagerSettings(tagManagerSettings* out) override;
  bool SetManagerSettings(const tagManagerSettings* settings) override;
  bool GetManagerLogSettings(void* block) override;
  bool SetManagerLogSettings(const void* block) override;
  bool SetTaskMetadata(nrCJob& job) override;
  bool GetTaskMetadata(nrCJob& job) override;
  bool GetTaskNames(nrCJob& job) override;
  bool SetTaskNames(nrCJob& job) override;
  bool SetServerDescription(tag_GMAC server, const wchar_t* text) override;
  bool IsJobArchived(uint32_t handle, bool* out) override;
  bool GetServerWList(int* out) override;

  // ---- Settings of this object (programs and tests) ----
  // The limit of each wait for a reply line or data, ms.
  void SetWaitLimit(uint32_t ms) { waitMs_.store(ms); }
  // The limit of a probe's connection and of each of its waits, ms (ProbeManager runs on
  // user-interface threads, which an unreachable address must not hold for long).
  void SetProbeLimit(uint32_t ms) { probeMs_.store(ms); }
  void SetReconnectPause(uint32_t ms) { reconnectPauseMs_.store(ms); }
  // The period of the connection checks (Keeping the connection); 0 turns them off. Takes
  // effect with the next listener (the next Connect).
  void SetKeepPeriod(uint32_t ms) { keepPeriodMs_.store(ms); }
  // Probes go to this address instead of the multicast group (null: the group again).
  void SetDiscoveryTarget(const wchar_t* host);
  void SetFindManagerPort(uint16_t port) { findManagerPort_.store(port); }
  // The local port of the running listener; 0 without one.
  uint16_t ListenerPort();
  // Waits at most ms until the listener has received count notifications in all
  // (delivered or held); false without a listener.
  bool WaitForNotifications(uint32_t count, uint32_t ms);

 private:
  class ApiLock;
  class Relay;
  enum class Verb;
  enum class Noun;

  // ---- Framing ----
  bool BeginCommand();
  // The command line; args null sends "verb noun" only. False after setting error 4 (a
  // line break in args) or text 1009 (the line could not be sent).
  bool SendCommand(GSocket* socket, Verb verb, Noun noun, const wchar_t* args);
  bool SendCommand(Verb verb, Noun noun, const wchar_t* args) { return SendCommand(socket_, verb, noun, args); }
  bool SendVerb(GSocket* socket, Verb verb);
  bool SendLine(GSocket* socket, const std::wstring& line);
  // Reads one reply line into reply_ and returns its code (550: none, see above).
  int ReadReply(GSocket* socket);
  // The reply's value: its number from the fifth character on.
  int32_t ReplyValue() const;
  // Exactly n bytes into out. False (text 1009, and a reconnect when socket is the command
  // socket) when they did not arrive.
  bool ReadBlock(std::string& out, uint32_t n, GSocket* socket);
  // After a 251/252 reply: the data, size 1..limit; zeroOk lets size 0 succeed with out
  // empty. Failures set the texts and reconnect as described above.
  bool ReadData(std::string& out, uint32_t limit, bool zeroOk);
  // The same a piece at a time, each handed to piece as it has come (at most 256 KiB).
  bool ReadDataPieces(uint32_t limit, bool zeroOk, const std::function<void(const char*, size_t)>& piece);
  // The size a 251/252 reply announces, checked as ReadData checks it: 0 for none (zeroOk),
  // -1 after a failure.
  int64_t DataSize(uint32_t limit, bool zeroOk);
  // After a 251 reply: exactly n bytes (size 0: text 1029; another size: reconnect, 1029).
  bool ReadExact(std::string& out, uint32_t n);
  // The length a compressed block's head announces: 0 for a block too short to have a head
  // or above the longest a block may be.
  static uint32_t AnnouncedLength(const std::string& block);
  // A 251/252 body as text: 252 blocks decompressed (decompressFailText on failure).
  bool DataAsText(int code, std::string& data, int decompressFailText);
  // The list read: empties nothing itself; parses and loads the data into list.
  bool ReadList(nrXml& list, Verb verb, Noun noun);
  // A job list's data (get joblist, get jobhlist): asked for with kApiCompressedList, read
  // plain or as one compressed block, up to kApiListLimit.
  bool QueryJobList(Noun noun, std::string& data);
  // Sends a body: the text as UTF-8 with its zero byte, compressed when the threshold is
  // below its size. Caller holds the lock and ran BeginCommand.
  bool Upload(const wchar_t* text, uint32_t threshold, Verb verb, Noun noun, const wchar_t* args);
  // A record upload: "verb noun size [args]", 250, the bytes, the final reply's code.
  bool SendRecord(Verb verb, Noun noun, const std::string& bytes, const wchar_t* args);
  // Runs body, one command's exchange, under the lock after BeginCommand; a socket error
  // thrown on the way becomes the interface's error and the result false.
  template <class Body>
  bool Exchange(Body&& body);
  // Sends the command and reads its data reply (251; also 252 when decompressText is not
  // 0, whose block is expanded, with that text on failure) into data.
  bool QueryData(Verb verb, Noun noun, const wchar_t* args, uint32_t limit, bool zeroOk, std::string& data,
                 int decompressText = 0);
  // Parses data into the document and loads it; the texts name the failed step (a
  // loadText of 0 leaves the load's result unchecked).
  bool ParseInto(nrXml& document, const std::string& data, int parseText, int loadText);
  // Writes the document into a stream and uploads it (writeText when it cannot be
  // written); the final reply must be 201.
  bool UploadDocument(nrXml& document, int writeText, uint32_t threshold, Verb verb, Noun noun, const wchar_t* args);
  // "get jobwlist" / "get srvwlist": exactly four bytes.
  bool ReadWorkList(Noun noun, int* out);
  // The simple exchanges.
  bool Simple(Verb verb, Noun noun, const std::wstring& args, int expect);
  int ValueCommand(Verb verb, Noun noun, const std::wstring& args, int expect, int failValue, bool* ok);

  // ---- Connection ----
  bool Login(bool reuseListener);
  void DisconnectLocked(bool quiet, bool keepListener);
  bool Reconnect();
  // Whether the manager has closed the command connection: its end (or a reset) is
  // waiting in the socket. Reads nothing and sends nothing.
  static bool ClosedByPeer(GSocket* socket);
  // Before a command line: logs in again when the connection is lost (see Reopening).
  // False when the command must fail.
  bool ReopenIfLost();
  // The listener's keeper: logs in again when the connection is lost (nothing when the
  // listener is not this interface's); the notices for the client.
  std::vector<GPacket> KeepConnection(UDPServerClass* listener);
  // Logs in again in place of a lost connection, noting the notices for the client.
  bool Reopen();
  // Reconnects, then fails with the text (error cleared).
  void FailReconnecting(int textId);
  void RetireListener(UDPServerClass* listener);
  void ThrowDiscoveryError(int code);
  GInetAddress ProbeTarget(uint16_t port, short family);

  // ---- Results ----
  void SetReplyText(int textId);
  // True, with error 4, when a required argument is missing.
  bool Missing(const void* argument) {
    if (argument != nullptr) return false;
    SetError(FC_ERR_INVALID_ARGUMENT);
    return true;
  }
  // A socket error caught in an operation.
  void SocketFailure(int code);

  uint16_t port_ = 0;
  std::wstring host_;
  bool notifications_ = false;
  nrApiFlags flags_;
  std::atomic<doZadCallBack*> callback_{nullptr};
  Relay* relay_;
  GSocket* socket_ = nullptr;
  std::atomic<UDPServerClass*> listener_{nullptr};
  GInetAddress managerAddress_;
  std::wstring reply_;
  std::wstring response_;
  SimpleLock lock_;
  int lockDepth_ = 0;                      // guarded by lock_
  std::vector<UDPServerClass*> retired_;   // guarded by lock_
  bool inLogin_ = false;                   // guarded by lock_
  std::atomic<uint32_t> waitMs_{kApiWaitMs};
  std::atomic<uint32_t> probeMs_{kApiProbeMs};
  uint32_t probeWaitMs_ = 0;  // while a probe runs, the limit of its waits (guarded by lock_)
  uint32_t WaitLimit() const { return probeWaitMs_ != 0 ? probeWaitMs_ : waitMs_.load(); }
  std::atomic<uint32_t> reconnectPauseMs_{kApiReconnectPauseMs};
  std::atomic<uint16_t> findManagerPort_{kFindManagerAnswerPort};
  std::wstring discoveryTarget_;           // guarded by lock_
  ReopenHandler reopen_;                   // guarded by lock_
  bool keepOpen_ = false;                  // Connect called, no Disconnect since (guarded by lock_)
  bool noticeLost_ = false;                // notices not yet given to the client (guarded by lock_)
  bool noticeReconnected_ = false;
  std::atomic<uint32_t> keepPeriodMs_{kApiKeepPeriodMs};
  // CancelConnect's reach into a Connect under way on another thread: its command socket
  // while it logs in (connecting_), and whether it was cancelled. Guarded by connectLock_,
  // which is never held while waiting on the network.
  std::mutex connectLock_;
  bool connecting_ = false;
  bool connectCancelled_ = false;
  GSocket* connectSocket_ = nullptr;
  // The log-in's new command socket becomes CancelConnect's to end; false when the Connect
  // was cancelled already.
  bool WatchConnectSocket();
};
