// The session of one connection: telling browsers, program clients and persons apart,
// reading command lines, the reply framing, uploads, and the verbs help, kill and exit.
#include "manager/protocol/commandsession.h"

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <thread>
#include <vector>

#include "foundation/archive/compress.h"
#include "foundation/archive/jobnames.h"
#include "foundation/core/globallog.h"
#include "foundation/core/oneline.h"
#include "foundation/core/textcodec.h"
#include "foundation/logs/nrsyslog.h"
#include "foundation/system/resmgr.h"
#include "manager/protocol/documentbudget.h"
#include "manager/protocol/protocolhost.h"
#include "platform/clock/clock.h"
#include "transport/readiness.h"
#include "transport/socket.h"

namespace {

constexpr size_t kPeekBytes = 64;
constexpr uint32_t kPeekPauseMs = 33;
constexpr size_t kReceivePiece = 256;
constexpr size_t kMaxReplyText = 1024;
constexpr size_t kMinCommandLength = 4;

// The lines of 'help', each ended by CR LF.
const char* const kHelpText =
    "Available Commands:       Arguments:\r\n"
    "   get {argument}            compress {on|off}\r\n"
    "   set {argument}            data {xml|list}\r\n"
    "   new {argument}            status\r\n"
    "   del {argument}            prompt {on|off}\r\n"
    "   kill                      updates {on|off}\r\n"
    "   help                      mgrinfo\r\n"
    "   exit                      cliinfo\r\n"
    "                             controller\r\n"
    "                             job\r\n"
    "                             joblog\r\n"
    "                             jobcount\r\n"
    "                             jobstate\r\n"
    "                             jobpriority\r\n"
    "                             joblist\r\n"
    "\t\t\t\t\t\t\t jobhlist\r\n"
    "                             server\r\n"
    "                             srvschedule\r\n"
    "                             srvcount\r\n"
    "                             srvstate\r\n"
    "                             srvlist\r\n";

// Waits until the descriptor has data (or its connection ended) for at most ms
// (negative: without limit). True when there is something to read.
bool WaitReadable(int fd, int ms) {
  for (;;) {
    const int r = gWaitReadable(fd, nullptr, ms);
    if (r > 0) return true;
    if (r == 0) return false;
    if (errno != EINTR) return true;  // the read that follows reports the failure
  }
}

// The text of one line as it leaves the manager: at most kMaxReplyText characters, each
// character that could end or break the line shown as '?' (a tab too, unless keepTabs).
// Replies and text lines carry names and texts that clients gave (a refused job's name, a
// job's type); a line break in one would let that client write a reply line of its own
// ("201 ...") for a reader of lines.
std::wstring OneLine(const std::wstring& text, bool keepTabs) {
  return fc::ShownOnOneLine(text.size() > kMaxReplyText ? text.substr(0, kMaxReplyText) : text, keepTabs);
}

}  // namespace

CommandSession::CommandSession(GSocket& socket, ProtocolHost& host, const GInetAddress& peer)
    : socket_(socket), host_(host), peer_(peer) {
  const wchar_t* text = peer_.Address();
  peerText_ = text != nullptr ? text : L"";
}

CommandSession::~CommandSession() {
  if (registered_) host_.Clients().RemoveClient(client_);
}

// A session's log lines carry what its client sent (a command line, a name): they show it
// as the replies do, each character that breaks lines as '?', so that a client can neither
// write a log line of its own nor drive the terminal of whoever reads the log.
void CommandSession::Log(int level, int textId, std::initializer_list<fc::FmtArg> args) {
  nrSysLog* log = host_.Log();
  if (log != nullptr && log->Wants(level)) LogText(level, FormatRes(textId, args));
}

void CommandSession::LogText(int level, const std::wstring& text) {
  if (nrSysLog* log = host_.Log()) log->Log(level, L"%s", fc::ShownOnOneLine(text).c_str());
}

// ---- Serving ----

void CommandSession::Serve() {
  try {
    if (!DetectMode()) return;
    Log(LOG_DEBUG, mode_ == kModeLogin ? 1213 : 1218, {peerText_});
    if (mode_ != kModeLogin) mode_ = kModeInteractive;

    // The client's registry entry: notifications only after 'set clientinfo' names a port.
    client_ = tagClients{};
    client_.Address = peer_;
    client_.Info.UdpPort = 0;
    host_.Clients().AddClient(client_);
    registered_ = true;
    Log(LOG_INFO, 1219, {peerText_});

    if (mode_ == kModeInteractive) SendReply(250, 1220);
    for (;;) {
      SendPrompt();
      std::wstring line;
      if (!ReadCommandLine(line)) return;
      ++commandLines_;
      if (line.size() < kMinCommandLength) continue;
      parser_.Parse(line);
      host_.CountCommand();
      if (Dispatch()) return;
    }
  } catch (int code) {
    Log(LOG_DEBUG, 1228, {});
    LogText(LOG_DEBUG, fc::WFormat(L"Session of %s: socket error %d.", peerText_.c_str(), code));
  } catch (...) {
    Log(LOG_WARNING, 1212, {});
  }
}

bool CommandSession::DetectMode() {
  const uint64_t until = fc::clock::MonotonicMs() + host_.ModeDetectionMs();
  char bytes[kPeekBytes + 1];
  for (uint64_t now = fc::clock::MonotonicMs(); now < until; now = fc::clock::MonotonicMs()) {
    if (!WaitReadable(socket_.Socket(), static_cast<int>(fc::clock::RealWaitSliceMs(until - now)))) continue;
    // A connection that gave way (cancelled from the accept loop) ends here, at once: its
    // first bytes stay readable after the cancel, and waiting out the detection time with
    // them would keep its descriptor from the newcomer it gave way to.
    if (!socket_.Valid()) return false;
    const int n = socket_.Peek(bytes, kPeekBytes);
    if (n <= 0) {
      Log(LOG_DEBUG, 1221, {peerText_, gGetLastSocketError()});
      return false;
    }
    bytes[n] = '\0';
    const std::string seen(bytes, static_cast<size_t>(n));
    if (seen.find("HTTP") != std::string::npos || seen.find("GET ") != std::string::npos) {
      if (!host_.SessionCommandBegins()) return false;
      host_.CountCommand();
      host_.ServeWebRequest(socket_, peer_);
      Log(LOG_DEBUG, 1221, {peerText_, gGetLastSocketError()});
      return false;
    }
    if (seen.find("login") != std::string::npos) {
      Log(LOG_DEBUG, 1217, {});
      mode_ = kModeLogin;
      compress_ = true;
      return true;
    }
    // The first bytes decide: once they are all there, or the first line is whole (a
    // terminal's command is shorter than they are), more data changes nothing.
    if (static_cast<size_t>(n) == kPeekBytes || seen.find('\r') != std::string::npos ||
        seen.find('\n') != std::string::npos) {
      return true;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(kPeekPauseMs));
  }
  return true;
}

bool CommandSession::ReadCommandLine(std::wstring& line) {
  std::string bytes;
  char piece[kReceivePiece];
  host_.SessionWaiting(registered_ ? client_.ClientId : 0);
  // A connection that sends nothing for the idle time is closed, unless it is a registered
  // client (a notification port or queue control), which stays however quiet it is: idle
  // connections must not hold the manager's threads and descriptors for ever, and the
  // clients a studio keeps open all day must not lose their registration. Once a line has
  // begun, a program client must complete it within the short command time; a person at a
  // terminal has the idle time for it.
  const uint32_t idleMs = host_.IdleTimeoutMs();
  uint64_t started = fc::clock::MonotonicMs();
  uint64_t lineDue = 0;  // set when the line's first bytes arrive
  bool lineTimed = false;
  for (;;) {
    if (!bytes.empty() && lineDue == 0) {
      host_.SessionLineBegun();
      lineTimed = mode_ == kModeLogin;
      lineDue = fc::clock::MonotonicMs() + (lineTimed ? host_.CommandTimeoutMs() : idleMs);
    }
    const uint64_t until = bytes.empty() ? started + idleMs : lineDue;
    bool readable = false;
    for (uint64_t now = fc::clock::MonotonicMs(); !readable && now < until; now = fc::clock::MonotonicMs()) {
      readable = WaitReadable(socket_.Socket(), static_cast<int>(fc::clock::RealWaitSliceMs(until - now)));
    }
    if (!readable) {
      // Quiet, not abusing: a registered client waits on (asked again: it may have named a
      // port or been granted control since the wait began). A line left half-way by a
      // program client is closed all the same.
      if (!lineTimed && registered_ && host_.Clients().Registered(client_)) {
        started = fc::clock::MonotonicMs();
        if (!bytes.empty()) lineDue = started + idleMs;
        continue;
      }
      if (!lineTimed) {
        LogText(LOG_INFO, fc::WFormat(L"Connection from %s closed after %u s without a command.", peerText_.c_str(),
                                      static_cast<unsigned>(idleMs / 1000)));
      } else {
        LogText(LOG_INFO, fc::WFormat(L"Connection from %s closed: no command line completed within %u s.",
                                      peerText_.c_str(), static_cast<unsigned>(host_.CommandTimeoutMs() / 1000)));
      }
      return false;
    }
    const int n = socket_.Read(piece, sizeof piece);
    if (n <= 0) {
      Log(LOG_DEBUG, 1221, {peerText_, n == 0 ? 0 : gGetLastSocketError()});
      return false;
    }
    const char* cr = static_cast<const char*>(std::memchr(piece, '\r', static_cast<size_t>(n)));
    // What follows the CR in the same receive is not kept: one command per exchange.
    bytes.append(piece, cr != nullptr ? static_cast<size_t>(cr - piece) : static_cast<size_t>(n));
    if (bytes.size() > kMaxCommandLineBytes) {
      LogText(LOG_ERROR, fc::WFormat(L"Command line from %s longer than %u bytes; connection closed.",
                                     peerText_.c_str(), static_cast<unsigned>(kMaxCommandLineBytes)));
      SendReplyText(500, L"Command line too long.");
      return false;
    }
    if (cr != nullptr) break;
  }
  // The line is whole. A give-way that came first ends the session before the command
  // runs; once the command has begun, nothing closes the connection under it.
  if (!host_.SessionCommandBegins()) {
    LogText(LOG_DEBUG, fc::WFormat(L"Session of %s ended: it gave way before its command began.", peerText_.c_str()));
    return false;
  }
  // A line feed left over from the previous line's CR LF split across two receives.
  size_t start = 0;
  while (start < bytes.size() && bytes[start] == '\n') ++start;
  const size_t lf = bytes.find('\n', start);
  const std::string text = bytes.substr(start, lf == std::string::npos ? std::string::npos : lf - start);
  std::wstring wide;
  gToWide(wide, text.c_str(), socket_.CodePage());
  line = wide;
  return true;
}

bool CommandSession::Dispatch() {
  switch (parser_.VerbId()) {
    case kVerbGet:
      return CmdGet();
    case kVerbSet:
      return CmdSet();
    case kVerbNew:
      return CmdNew();
    case kVerbDel:
      return CmdDel();
    case kVerbHelp:
      CmdHelp();
      return false;
    case kVerbKill:
      return CmdKill();
    case kVerbExit:
      SendReply(201, 1222);
      Log(LOG_DEBUG, 1223, {peerText_});
      return true;
    default:
      host_.CountError();
      Log(LOG_ERROR, 1226, {peerText_, parser_.Line()});
      SendReply(400, 1227);
      return false;
  }
}

bool CommandSession::RunVerb(int failLog, const std::function<void()>& command) {
  try {
    command();
  } catch (int code) {
    Log(LOG_DEBUG, failLog, {code});
    return true;
  }
  return false;
}

void CommandSession::RefuseNoun(int unknownLog, int unknownReply, int unhandledLog, int unhandledReply) {
  const bool unknown = parser_.NounId() == kNounUnknown;
  Log(LOG_ERROR, unknown ? unknownLog : unhandledLog, {peerText_, parser_.Line()});
  SendReply(400, unknown ? unknownReply : unhandledReply);
}

void CommandSession::CmdHelp() {
  SendReply(200, 1261);
  socket_.Write(kHelpText, static_cast<uint32_t>(std::strlen(kHelpText)), kDataWaitMs);
}

bool CommandSession::CmdKill() {
  Log(LOG_WARNING, 1224, {peerText_});
  if (!CheckControl()) return false;
  SendReply(201, 1225);
  host_.StopManager();
  return true;
}

// ---- Replies ----

void CommandSession::SendReply(int code, int textId, std::initializer_list<fc::FmtArg> args) {
  SendReplyText(code, FormatRes(textId, args));
}

void CommandSession::SendReplyText(int code, const std::wstring& text) {
  const std::string bytes = ReplyLine(code, text);
  socket_.Write(bytes.data(), static_cast<uint32_t>(bytes.size()), kDataWaitMs);
}

std::string CommandSession::ReplyLine(int code, const std::wstring& text) {
  const std::wstring body = OneLine(text, false);
  if (code > 399) LogText(LOG_ERROR, body);
  const std::wstring line = fc::WFormat(L"%03d %s\r\n", code, body.c_str());
  std::string bytes;
  gToNarrow(bytes, line.c_str(), socket_.CodePage());
  return bytes;
}

void CommandSession::SendAnnounced(int code, const void* data, uint32_t n) {
  // The reply line and data of a small reply leave in one write: written apart, they reach
  // the client as two segments, and a client woken by the line then waits again for the
  // data. A large reply is not copied for it: its own writes outweigh the line's.
  constexpr uint32_t kJoinedReplyLimit = 64 * 1024;
  std::string bytes = ReplyLine(code, fc::WFormat(L"%u", n));
  if (n > kJoinedReplyLimit) {
    socket_.Write(bytes.data(), static_cast<uint32_t>(bytes.size()), kDataWaitMs);
    socket_.Write(data, n, kDataWaitMs);
    return;
  }
  if (n > 0) bytes.append(static_cast<const char*>(data), n);
  socket_.Write(bytes.data(), static_cast<uint32_t>(bytes.size()), kDataWaitMs);
}

void CommandSession::SendLine(const std::wstring& text) {
  std::string bytes;
  gToNarrow(bytes, (OneLine(text, true) + L"\r\n").c_str(), socket_.CodePage());
  socket_.Write(bytes.data(), static_cast<uint32_t>(bytes.size()), kDataWaitMs);
}

void CommandSession::SendPrompt() {
  if (mode_ != kModeInteractive || !prompt_) return;
  std::wstring prompt = L"quillstone";
  if (host_.Clients().HoldsControl(client_)) prompt += FormatRes(1393, {});
  prompt += L">";
  std::string bytes;
  gToNarrow(bytes, prompt.c_str(), socket_.CodePage());
  socket_.Write(bytes.data(), static_cast<uint32_t>(bytes.size()), kDataWaitMs);
}

void CommandSession::SendBytes(const void* data, uint32_t n) { SendAnnounced(251, data, n); }

void CommandSession::SendData(const std::wstring& text, bool withZero) {
  std::string bytes = fc::WideToUtf8(text);
  if (withZero) bytes.push_back('\0');
  SendBytes(bytes.data(), static_cast<uint32_t>(bytes.size()));
}

bool CommandSession::SendCompressed(const std::wstring& text) {
  std::string bytes;
  gToNarrow(bytes, text.c_str(), socket_.CodePage());
  bytes.push_back('\0');
  g_Comp block;
  if (!block.Compress(bytes.data(), static_cast<uint32_t>(bytes.size()))) return false;
  SendAnnounced(252, block.Data(), block.Length());
  return true;
}

void CommandSession::SendDocument(const std::wstring& text, bool always) {
  if (compress_ && (always || text.size() > kCompressThreshold) && SendCompressed(text)) return;
  SendData(text, true);
}

// ---- Checks and uploads ----

bool CommandSession::CheckControl() {
  bool holds = false;
  try {
    holds = host_.Clients().HoldsControl(client_);
  } catch (...) {
    Log(LOG_DEBUG, 1392, {});
    holds = false;
  }
  if (!holds) SendReply(401, 1391);
  return holds;
}

bool CommandSession::CheckUploadSize(uint32_t size, int code) {
  if (size >= 1 && size <= kMaxUploadSize) return true;
  SendReply(code, 1326);
  return false;
}

bool CommandSession::ReceiveBody(uint32_t size, int goAheadText, int shortText, std::string& body) {
  body.assign(static_cast<size_t>(size) + 1, '\0');
  SendReply(250, goAheadText);
  try {
    socket_.ReadWait(body.data(), size, kDataWaitMs);
  } catch (int code) {
    if (code != GSOCK_TIMEOUT || !socket_.Valid()) throw;
    body.clear();
    SendReply(500, shortText);
    return false;
  }
  body.resize(size);
  return true;
}

uint32_t CommandSession::JobHandleOf(const std::wstring& text) {
  return text.empty() ? 0xFFFFFFFFu : nrStringToJob(text.c_str(), false);
}

std::wstring CommandSession::JobText(uint32_t handle) { return fc::WFormat(L"%u", handle); }

bool CommandSession::TakeJobHandle(const std::wstring& text, uint32_t& handle, bool valueNeeded) {
  handle = JobHandleOf(text);
  if (handle != 0xFFFFFFFFu && (!valueNeeded || !parser_.Arg2().empty())) return true;
  SendReply(450, 1292);
  return false;
}

void CommandSession::SendFailure(int textId) {
  const bool missing = textId == 1289 || textId == 1290 || textId == 1293 || textId == 1384;
  SendReply(missing ? 404 : 500, textId);
}

bool CommandSession::InflateDocument(const std::string& block, int failText, DocumentHold& hold, g_Comp& out) {
  const auto* head = reinterpret_cast<const uint8_t*>(block.data());
  const uint32_t announced = block.size() < 8 ? 0
                                              : static_cast<uint32_t>(head[0]) << 24 | static_cast<uint32_t>(head[1]) << 16 |
                                                    static_cast<uint32_t>(head[2]) << 8 | static_cast<uint32_t>(head[3]);
  if (announced > kMaxInflatedBody) {
    SendReplyText(500, fc::WFormat(L"The document inflates to %u bytes; a job's document holds at most %u.", announced,
                                   kMaxInflatedBody));
    return false;
  }
  if (InflateWithinRoomNow(block, announced, hold, out)) return true;
  // What the parse will make of it, counted without keeping the text (a second inflate), so
  // that its whole cost is held, waited for if need be, before the text is made.
  DocumentCounts counts;
  const bool whole = g_Comp::Scan(block.data(), static_cast<uint32_t>(block.size()),
                                  [&](const char* piece, size_t n) { counts.Add(piece, n); });
  if (!whole) {
    SendReply(500, failText);
    return false;
  }
  if (!HoldDocument(DocumentCost(announced, counts), hold)) return false;
  if (!out.Decompress(block.data(), static_cast<uint32_t>(block.size()))) {
    SendReply(500, failText);
    return false;
  }
  return true;
}

bool CommandSession::InflateWithinRoomNow(const std::string& block, uint32_t announced, DocumentHold& hold,
                                          g_Comp& out) {
  DocumentBudget& budget = host_.Documents();
  // Every count only adds to a document's cost: this much covers the inflated text itself.
  const uint64_t least = DocumentCost(announced, DocumentCounts{});
  if (!hold.Take(budget, least, 0)) return false;
  if (out.Decompress(block.data(), static_cast<uint32_t>(block.size()))) {
    DocumentCounts counts;
    counts.Add(out.Data(), out.Length());
    if (hold.TakeMoreNow(DocumentCost(announced, counts) - least)) return true;
  }
  out.Clear();
  hold.Release();
  return false;
}

bool CommandSession::HoldPlainDocument(const std::string& body, DocumentHold& hold) {
  // Counted as a compressed upload of the same document is: its text with the zero after it.
  DocumentCounts counts;
  counts.Add(body.data(), body.size());
  return HoldDocument(DocumentCost(body.size() + 1, counts), hold);
}

bool CommandSession::HoldDocument(uint64_t cost, DocumentHold& hold) {
  DocumentBudget& budget = host_.Documents();
  constexpr uint64_t kMB = 1024 * 1024;
  if (cost > budget.Capacity()) {
    SendReplyText(500, fc::WFormat(L"The document needs %u MB of the manager's memory to be read; one document may take at most %u MB.",
                                   static_cast<unsigned>((cost + kMB - 1) / kMB),
                                   static_cast<unsigned>(budget.Capacity() / kMB)));
    return false;
  }
  // A connection closed meanwhile (the client left or reset it, the manager stops) waits
  // no longer: nobody would read the answer.
  const auto gone = [this] { return !socket_.Valid() || gAcceptedPeerGone(socket_.Socket()); };
  if (!hold.Take(budget, cost, host_.DocumentWaitMs(), gone)) {
    SendReplyText(500, fc::WFormat(L"The manager is reading other large documents (%u MB for them at once); send this one again later.",
                                   static_cast<unsigned>(budget.Capacity() / kMB)));
    return false;
  }
  return true;
}
