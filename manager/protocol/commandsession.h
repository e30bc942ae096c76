// CommandSession: the manager's side of one client connection on the manager port.
//
// A connection is one of three kinds, told apart by its first bytes within the mode
// detection time (2 s): an HTTP request goes to the web pages (ProtocolHost::
// ServeWebRequest); "login" puts a program client into login mode (no greeting, no
// prompt, compressed data replies); anything else is a person at a terminal
// (interactive mode: greeting, then a prompt before each command).
//
// Commands are lines ended by CR: verb, noun and arguments (MgrCmdParser). Replies are
// "NNN text\r\n" with a three-digit code; data follow a "251 n" line as exactly n bytes,
// compressed data a "252 n" line as one compressed block; an upload is announced by its
// size in the command line and sent only after the go-ahead reply (250). The verbs get,
// set, new and del are handled in getcommands.cpp, setcommands.cpp and newdelcommands.cpp.
//
// Limits of our own: a command line is collected as bytes and converted once it is whole;
// a line longer than kMaxCommandLineBytes without a CR is answered 500 and the connection
// is closed. A compressed upload body is read only within the memory budget of inflated
// documents that all sessions share (documentbudget.h): at most kMaxInflatedBody bytes and
// the budget's capacity in cost each, and beyond what is free a session waits at most the
// upload's wait for it before it is refused with a reason.
//
// Time-outs: a registered client (a notification port or queue control) is never closed
// for being quiet. Any other connection that sends nothing for the host's idle time
// (ProtocolHost::IdleTimeoutMs, an hour unless set) while a command is awaited is closed.
// A program client (login mode) must complete a line once begun within the short command
// time (ProtocolHost::CommandTimeoutMs); a person at a terminal has the idle time for it.
// The host learns when the session waits, when a line begins and when a command starts
// (ProtocolHost::SessionWaiting, SessionLineBegun, SessionCommandBegins); a session that
// gave way to a newcomer before its command began ends without running it.
//
// Acknowledged means stored: a submitted job's files are on disk (ProtocolHost::StoreJob)
// before its handle is answered, and a job change that the job file holds (state, flags,
// description, server count) is applied and saved at once (ProtocolHost::ApplyChange)
// before the reply, also for a job whose addition still waits in the change queue. An
// edit of a job writes its job file after the queue lock is released (EditJob), so other
// sessions are not held by its write; task status lines a change writes to the job log are
// flushed to disk before its reply. Removals and server changes are the main loop's: the
// reply waits until it has carried them out and stored them (ProtocolHost::ApplyQueued).
// A change that cannot be stored is answered 500, and the job or the settings stay as
// they were (an edit whose failed write a later edit of the job already holds stays: see
// EditJob).
//
// The session registers its client in the manager's client registry for its lifetime.
// Socket failures (thrown as int codes by GSocket) end the session. One thread serves the
// session; it never writes to the socket while it holds the queue or the server lock.
#pragma once

#include <cstdint>
#include <functional>
#include <initializer_list>
#include <string>

#include "foundation/core/wformat.h"
#include "manager/clients.h"
#include "manager/protocol/cmdparser.h"
#include "transport/inetaddress.h"

class DocumentHold;
class GSocket;
class g_Comp;
struct GChanges;
class nrXml;
class nrXmlManagerCfg;
class ProtocolHost;
class TheJobManager;
class TheServerManager;

inline constexpr size_t kMaxCommandLineBytes = 8192;
inline constexpr uint32_t kMaxUploadSize = 0x9FFFFF;
inline constexpr uint32_t kDataWaitMs = 30000;
// A job's XML is sent compressed (with compression on) above this many characters.
inline constexpr size_t kCompressThreshold = 0x4000;

class CommandSession {
 public:
  enum Mode { kModeNew = 0, kModeLogin = 1, kModeInteractive = 3 };

  // The socket and the host belong to the caller and outlive the session.
  CommandSession(GSocket& socket, ProtocolHost& host, const GInetAddress& peer);
  ~CommandSession();
  CommandSession(const CommandSession&) = delete;
  CommandSession& operator=(const CommandSession&) = delete;

  // Serves the connection until the client leaves, a command ends it or the socket fails.
  void Serve();

  Mode SessionMode() const { return mode_; }

 private:
  // ---- Session steps (commandsession.cpp) ----
  // False when the connection ended or gave way during detection (or went to the web
  // pages).
  bool DetectMode();
  // Reads the next command line; false when the connection ended or the line was too long.
  bool ReadCommandLine(std::wstring& line);
  // Carries out the parsed command; true when the session must end.
  bool Dispatch();
  void Log(int level, int textId, std::initializer_list<fc::FmtArg> args);
  void LogText(int level, const std::wstring& text);

  // ---- Replies ----
  void SendReply(int code, int textId, std::initializer_list<fc::FmtArg> args = {});
  void SendReplyText(int code, const std::wstring& text);
  // The reply line "code text" with its line end, as the client's code page writes it. The
  // text is cut to 1024 characters and shows each character that breaks lines (controls,
  // line separators) as '?': no text a client gave can begin a reply line of its own.
  std::string ReplyLine(int code, const std::wstring& text);
  // A reply line announcing n bytes of data (251 plain, 252 compressed) and the data.
  void SendAnnounced(int code, const void* data, uint32_t n);
  // A text line ("text\r\n"), its text cut and cleaned as a reply line's, but for its tabs
  // (the columns of a listing).
  void SendLine(const std::wstring& text);
  void SendPrompt();
  // 251 with the UTF-8 byte count (plus one with the terminating zero), then the bytes.
  void SendData(const std::wstring& text, bool withZero);
  // 251 with n, then n raw bytes.
  void SendBytes(const void* data, uint32_t n);
  // 252 with the block's length, then the compressed block of the UTF-8 text and its zero.
  // False, nothing sent, when compression fails.
  bool SendCompressed(const std::wstring& text);
  // The text as 252 when the compress flag is set and (unless always) it is longer than
  // kCompressThreshold characters, else as 251 data with its zero.
  void SendDocument(const std::wstring& text, bool always);

  // ---- Checks and uploads ----
  // True when this client holds queue control; otherwise replies 401/1391.
  bool CheckControl();
  // True for a size of 1 to kMaxUploadSize; otherwise replies code/1326.
  bool CheckUploadSize(uint32_t size, int code);
  // Sends the go-ahead (250 with goAheadText) and reads size bytes into body (a zero byte
  // is kept after them). A body that does not arrive in time is answered 500/shortText and
  // gives false; a failing socket throws.
  bool ReceiveBody(uint32_t size, int goAheadText, int shortText, std::string& body);
  // Expands a compressed body (one g_Comp block) into out, its text followed by a zero
  // byte, once its cost (DocumentCost) is held in the budget of inflated documents (hold
  // keeps it until the command is answered). False, answered with code 500, when it does
  // not expand (text failText), when it inflates to more than kMaxInflatedBody bytes or
  // costs more than the budget, or when its cost did not become free within the host's
  // DocumentWaitMs.
  bool InflateDocument(const std::string& block, int failText, DocumentHold& hold, g_Comp& out);
  // InflateDocument's way when the budget has room at once: the least the document can cost
  // (its inflated length's share) is held before it is inflated, the rest once its text is
  // counted, so that it is inflated once. False, with nothing held or kept and nothing
  // answered, when either part is not free at once or the block does not expand.
  bool InflateWithinRoomNow(const std::string& block, uint32_t announced, DocumentHold& hold, g_Comp& out);
  // Holds a plain body's cost (DocumentCost of its text) in the same budget before it is
  // parsed, as InflateDocument does; false, answered with code 500, when it costs more than
  // the budget or its cost did not become free in time.
  bool HoldPlainDocument(const std::string& body, DocumentHold& hold);
  // Holds cost bytes of the budget of documents in hold; false, answered with code 500 and
  // the reason, when they are more than the budget or did not become free in time.
  bool HoldDocument(uint64_t cost, DocumentHold& hold);
  // The job handle of an argument, or 0xFFFFFFFF.
  static uint32_t JobHandleOf(const std::wstring& text);
  // The job handle of an argument (and, with valueNeeded, a second argument present);
  // otherwise replies 450/1292 and gives false.
  bool TakeJobHandle(const std::wstring& text, uint32_t& handle, bool valueNeeded = false);
  // A failure found under a lock: 404 for what does not exist (texts 1289, 1290, 1293,
  // 1384), 500 for the others.
  void SendFailure(int textId);
  // Applies a job change at once (ownership passes); replies 500 and gives false when the
  // job file could not be written.
  bool ApplyJobChange(GChanges* change);
  // The reply to a job edit (EditJob's result): doneCode once stored, 404 without the job,
  // 500 when its file could not be written, SendFailure for a refusal.
  void AnswerJobEdit(int result, int doneCode);
  // The record's document as 251 data with its zero byte; failCode/failText when it
  // cannot be written.
  void SendRecord(nrXml& record, int failCode = 500, int failText = 1284);
  // "251 0" for a list without entries, else its record as SendRecord sends it.
  void SendList(nrXml& list, int entries, int failCode = 500, int failText = 1284);
  // The client's handle text of a job (decimal).
  static std::wstring JobText(uint32_t handle);

  // ---- Verbs ----
  bool CmdGet();
  bool CmdSet();
  bool CmdNew();
  bool CmdDel();
  void CmdHelp();
  bool CmdKill();
  // Carries out a verb's command: true, the session ends, when a socket failure (an int
  // code thrown) ended it, logged with text failLog.
  bool RunVerb(int failLog, const std::function<void()>& command);
  // The command of a new or del line's noun, or its refusal (one table for both verbs).
  void RunNewOrDelNoun();
  // A noun the verb does not know or handle: logs and replies 400.
  void RefuseNoun(int unknownLog, int unknownReply, int unhandledLog, int unhandledReply);

  // ---- get (getcommands.cpp) ----
  void GetStatus();
  void GetManagerInfo();
  void GetModuleList();
  void GetSettingsRecord();
  void GetLogSettingsRecord();
  void GetPluginList();
  void GetClientCount();
  void GetClientList();
  void GetController();
  void GetJobCount();
  void GetJobList(bool handlesOnly);
  void GetWorkList(bool servers);
  void GetJob(bool infoOnly);
  void GetJobState();
  void GetJobLog();
  void GetJobSummary();
  void GetJobServerError();
  void GetJobServerErrorList();
  void GetJobServerCount();
  void GetTaskMetadata();
  void GetTaskNames();
  void GetArchive();
  void GetArchiveHas();
  void GetServerCount();
  void GetServerList();
  void GetServer();
  void GetServerModuleList();
  void GetServerGroups();

  // ---- set (setcommands.cpp) ----
  void SetSessionFlag(int noun);
  void SetClientInfo();
  void SetController();
  void SetJob(bool compressed);
  void SetJobState();
  void SetJobPriority();
  void SetJobDependencies();
  void SetJobDescription();
  void SetJobFlags();
  void SetJobAlerts();
  void SetJobArchive();
  void SetResetTask();
  void SetJobServerCount();
  void SetTaskMetadata();
  void SetTaskNames();
  void SetServerSchedule();
  void SetServerGroups();
  void SetServerIndex();
  void SetServerDescription();
  void SetSettingsRecord();
  void SetLogSettingsRecord();
  // Takes a block into the configuration (under the queue lock): true once the
  // configuration is stored, false with the settings put back as they were.
  using SettingsStore = std::function<bool(nrXmlManagerCfg& config, const uint8_t* block)>;
  // Receives a block of the manager's settings, its size the command's first argument and
  // at least minSize bytes, and has store take it: 201 once stored, else 500 with the
  // reason.
  void StoreSettingsBlock(uint32_t minSize, const SettingsStore& store);

  // ---- new and del (newdelcommands.cpp) ----
  void NewLogin();
  void NewController();
  void NewJob();
  void NewJobState();
  void NewJobDependency();
  void NewJobServer();
  // False (answered) when no render server has the address.
  bool KnownServer(const tag_GMAC& mac);
  void NewJobClone();
  void DelController();
  void DelJob();
  void DelJobDependency();
  void EditJobDependency(bool add);  // NewJobDependency and DelJobDependency
  void DelJobServer();
  void DelServer();

  GSocket& socket_;
  ProtocolHost& host_;
  GInetAddress peer_;
  std::wstring peerText_;
  Mode mode_ = kModeNew;
  bool compress_ = false;
  bool prompt_ = true;
  int dataMode_ = 0;  // 0 xml, 1 list
  bool registered_ = false;
  int commandLines_ = 0;  // command lines read whole
  tagClients client_;
  MgrCmdParser parser_;
  std::string pending_;  // bytes of a command line not yet complete
};
