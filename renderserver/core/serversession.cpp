// One manager connection to the render server.
#include "renderserver/core/serversession.h"

#include <cerrno>
#include <cstring>

#include "foundation/core/textcodec.h"
#include "foundation/core/wformat.h"
#include "foundation/system/resmgr.h"
#include "renderserver/core/theserver.h"
#include "transport/bytes.h"
#include "transport/sockerr.h"

namespace {

// Resource messages of the sessions.
constexpr int kMsgSessionFailed = 1212;
constexpr int kMsgSessionFrom = 1213;
constexpr int kMsgDescriptionRequest = 1414;
constexpr int kMsgDescriptionError = 1417;
constexpr int kMsgSessionEnded = 1456;
constexpr int kMsgSessionUnknownPacket = 1458;
constexpr int kMsgDescriptionFailed = 1490;
constexpr int kMsgModuleList = 1492;
constexpr int kMsgLogForwarded = 1493;
constexpr int kMsgLogForwarding = 1494;

constexpr uint32_t kWaitMs = 30000;

// Builds one line as sent to the manager: level 2 with "ready" becomes "00000002 ready" and a line
// feed. A null text gives an empty message.
std::string LogLine(int level, const wchar_t* text) {
  return fc::WideToUtf8(fc::WFormat(L"%08d %s\n", level, text != nullptr ? text : L""));
}

}  // namespace

ServerTCPSession::ServerTCPSession(int socket, TheNetworkServer* server, const GInetAddress& peer)
    : TCPSession(socket), server_(server), peer_(peer) {
  SetThreadName("srv-session");
}

// The thread must have ended before the log link and the socket go, as it uses both. Run normally
// clears forwarding_ itself; the exchange ensures that UnfollowLog is called once per forwarding.
ServerTCPSession::~ServerTCPSession() {
  Stop();
  Join();
  if (forwarding_.exchange(false)) server_->UnfollowLog(this);
  EndSocket();
}

// The flag is set before the wake-up: a thread woken first could find it clear, reset the wake-up
// and wait again without a time limit.
void ServerTCPSession::Stop() {
  stopping_.store(true);
  Cancel();
  wake_.Set();
}

// Only queues the line; the socket write is left to the session's thread, so logging never waits
// for the network. Lines are discarded while forwarding_ is clear.
void ServerTCPSession::Log(uint32_t level, const wchar_t* text) {
  if (!forwarding_.load()) return;
  {
    std::lock_guard<std::mutex> hold(forwardLock_);
    forwarded_.push_back(LogLine(static_cast<int>(level), text));
  }
  wake_.Set();
  server_->WakeMainLoop();
}

// Swapping the queue out frees the lock before the writes, which may take up to 30 seconds each
// and would otherwise block the threads that log.
void ServerTCPSession::FlushForwarded() {
  std::deque<std::string> lines;
  {
    std::lock_guard<std::mutex> hold(forwardLock_);
    lines.swap(forwarded_);
  }
  for (const std::string& line : lines) Write(line.data(), static_cast<uint32_t>(line.size()), kWaitMs);
}

// Sleeps until a packet arrives, writing queued log lines in between. True means at least one byte
// is waiting; false means a stop, a closed connection or an error, and ends Serve.
bool ServerTCPSession::WaitForPacket() {
  for (;;) {
    if (stopping_.load() || !Valid()) return false;
    FlushForwarded();
    const int r = gWaitReadable(Socket(), &wake_, -1);
    if (r < 0) {
      if (errno == EINTR) continue;
      return false;
    }
    // Cleared before the next round's flush, so a line queued from here on is either written there
    // or sets the wake-up again.
    if ((r & kWaitWoken) != 0) wake_.Clear();
    if (stopping_.load()) return false;
    if ((r & kWaitReadable) != 0) {
      char byte = 0;
      // Peeking leaves the byte for gReadPacket. Zero means that the peer has closed the
      // connection.
      const int n = Peek(&byte, 1);
      if (n > 0) return true;
      if (n < 0 && (gGetLastSocketError() == WSAEWOULDBLOCK || gGetLastSocketError() == WSAEINTR)) continue;
      return false;  // closed or failed
    }
  }
}

void ServerTCPSession::StartForwarding() {
  ConnectionHandler* handler = server_->Handler();
  handler->SetLinkState(server_->SavedLinkState());
  // The cached lines go out first; the lines logged from the copy on are queued by Log and
  // written after them by this thread.
  forwarding_.store(true);
  // forwarding_ has to be set before this call: Log discards lines while it is clear, so one
  // logged between the copy and a later store would be lost.
  for (const tag_LogCache& line : server_->FollowLog(this)) {
    const std::string text = LogLine(line.level, line.text);
    Write(text.data(), static_cast<uint32_t>(text.size()), kWaitMs);
  }
  server_->ServerLog()->LogRes(LOG_INFO, kMsgLogForwarding, peer_.Address());
}

// Sends an acknowledgement, the size as four little-endian bytes and, once the manager
// acknowledges that, the document; 300 bytes are announced as 2C 01 00 00. Without a document only
// four zero bytes go out. Socket errors are caught here, so they do not leave through Serve.
void ServerTCPSession::SendServerDocument() {
  nrSysLog* log = server_->ServerLog();
  try {
    std::string document;
    if (!server_->ServerDocument(document)) {
      log->LogRes(LOG_ERROR, kMsgDescriptionFailed);
      const uint8_t zero[4] = {0, 0, 0, 0};
      Write(zero, 4, kWaitMs);
      return;
    }
    SendAck();
    uint8_t size[4];
    fcbytes::PutLE32(size, static_cast<uint32_t>(document.size()));
    Write(size, 4, kWaitMs);
    if (!WaitAck(kWaitMs)) {
      log->LogRes(LOG_ERROR, kMsgDescriptionFailed);
      return;
    }
    Write(document.data(), static_cast<uint32_t>(document.size()), kWaitMs);
    if (!WaitAck(kWaitMs)) log->LogRes(LOG_ERROR, kMsgDescriptionFailed);
  } catch (int code) {
    log->LogRes(LOG_ERROR, kMsgDescriptionError, code);
  }
}

// Unlike the server document, the list follows its size without waiting for an acknowledgement. An
// empty list is just a size of zero, and a thrown socket error ends the session in Run.
void ServerTCPSession::SendModuleList() {
  SendAck();
  const std::string list = server_->ModuleList();
  uint8_t size[4];
  fcbytes::PutLE32(size, static_cast<uint32_t>(list.size()));
  Write(size, 4, kWaitMs);
  if (!list.empty()) Write(list.data(), static_cast<uint32_t>(list.size()), kWaitMs);
}

// Handles packets until a return, which ends the connection; a break goes on to the next packet.
// SessionStarted here is matched by SessionEnded in Run.
void ServerTCPSession::Serve() {
  nrSysLog* log = server_->ServerLog();
  ConnectionHandler* handler = server_->Handler();
  handler->SessionStarted();
  server_->CountTcpRequest();
  log->LogRes(LOG_DEBUG, kMsgSessionFrom, peer_.Address());
  SendAck();
  bool registering = false;  // this session asked for the server document (0x0D)
  while (WaitForPacket()) {
    GPacket packet;
    const bool valid = gReadPacket(*this, packet, kWaitMs);
    // The unsigned subtraction wraps for a command below the base, so code counts only together
    // with known.
    const uint32_t code = packet.Command() - kPacketCommandBase;
    const bool known = valid && gIsPacketCommand(packet.Command());
    const bool refusal = code == static_cast<uint32_t>(GPacketCode::ConnectFailed);
    const bool managerOnly = code == static_cast<uint32_t>(GPacketCode::SendJob) ||
                             code == static_cast<uint32_t>(GPacketCode::LogStream) || refusal;
    // The manager that is registering the server ends a failed attempt with 0x0E before it
    // is known as the manager: the refusal is taken from it.
    const bool attemptEnds = refusal && registering && handler->AcceptsConnection(peer_);
    if (known && managerOnly && !attemptEnds && !handler->IsManager(peer_)) {
      log->Log(LOG_WARNING, L"Request 0x%02X from %s refused: it is not from this server's manager.", code,
               peer_.Address());
      SendNack();
      return;
    }
    // FindManager has no case of its own here, so an unreadable or unknown packet lands in the
    // default branch and gets a negative acknowledgement.
    switch (known ? static_cast<GPacketCode>(code) : GPacketCode::FindManager) {
      case GPacketCode::Connected:
        SendAck();
        // Makes Run call SendHeldResult even if SessionEnded returns false.
        registered_ = true;
        handler->ManagerFound(peer_);
        server_->WakeMainLoop();
        return;
      case GPacketCode::SendJob: {
        const bool keep = server_->ReceiveJob(*this);
        server_->WakeMainLoop();
        if (!keep) return;
        break;
      }
      case GPacketCode::ConnectionInfo:
        registering = true;
        log->LogRes(LOG_DEBUG, kMsgDescriptionRequest, peer_.Address());
        SendServerDocument();
        server_->WakeMainLoop();
        break;
      case GPacketCode::ConnectFailed:
        handler->RegistrationRefused(peer_);
        server_->WakeMainLoop();
        return;
      case GPacketCode::LogStream:
        // A second log request on a session that already forwards gets one line of explanation and
        // closes the connection.
        if (forwarding_.load()) {
          const std::wstring line = FormatRes(kMsgLogForwarded, {1, peer_.Address()}) + L"\n";
          const std::string text = fc::WideToUtf8(line);
          Write(text.data(), static_cast<uint32_t>(text.size()), kWaitMs);
          return;
        }
        StartForwarding();
        break;
      case GPacketCode::MachineInfo:
        log->LogRes(LOG_DEBUG, kMsgModuleList);
        SendModuleList();
        break;
      default:
        log->LogRes(LOG_ERROR, kMsgSessionUnknownPacket, static_cast<uint32_t>(packet.Command() & 0xFFu), peer_.Address());
        SendNack();
        break;
    }
  }
}

// Thread body: whatever way Serve ends, by return or by a thrown socket code, the log is
// unfollowed, the handler is told and the socket is closed.
void ServerTCPSession::Run() {
  nrSysLog* log = server_->ServerLog();
  try {
    Serve();
  } catch (int) {
    log->LogRes(LOG_WARNING, kMsgSessionFailed);
  }
  if (forwarding_.exchange(false)) server_->UnfollowLog(this);
  log->LogRes(LOG_DEBUG, kMsgSessionEnded);
  // The end of a registration always reports what is held or in hand: a packet handled
  // meanwhile (a ping of the manager, say) may already have taken the link out of the
  // session state.
  const bool ended = server_->Handler()->SessionEnded();
  if (ended || registered_) server_->SendHeldResult();
  // The manager learns at once that the exchange is over; the object goes later.
  EndSocket();
  server_->WakeMainLoop();
}
