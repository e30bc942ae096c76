// The manager interface's connection: the lock, log-in and log-out, reconnection, command
// lines, reply lines, data, uploads, the probe connection and discovery. The operations
// themselves are in operations.cpp; both share the declarations of apiinternal.h.
#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <cwchar>
#include <memory>
#include <new>
#include <thread>

#include "clientapi/apiinternal.h"
#include "datamodel/records/inforecords.h"
#include "foundation/archive/compress.h"
#include "foundation/core/globallog.h"
#include "foundation/core/textcodec.h"
#include "foundation/core/wformat.h"
#include "foundation/system/resmgr.h"
#include "platform/clock/clock.h"
#include "transport/machineinfo.h"
#include "transport/readiness.h"
#include "transport/sockerr.h"
#include "transport/udp.h"
#include "transport/updatetypes.h"

using clientapi_internal::kNounText;
using clientapi_internal::kVerbText;

namespace {

// A name that does not resolve: logged with the resolver's reason, and thrown as "host not
// found" (the interface's error for every failed lookup), never taken for this machine.
int UnresolvedName(const wchar_t* what, const wchar_t* name, GInetAddress address) {
  nrSysLogBase::GlobalLog(LOG_ERROR, L"The %s name %s does not resolve: %s.", what, name,
                          gSocketErrorText(address.GetError()).c_str());
  return WSAHOST_NOT_FOUND;
}

}  // namespace

// ---- Lock ----

nrManagerApiImp::ApiLock::ApiLock(nrManagerApiImp& api) : api_(api) {
  api_.lock_.Lock();
  ++api_.lockDepth_;
}

nrManagerApiImp::ApiLock::~ApiLock() {
  std::vector<UDPServerClass*> reap;
  if (--api_.lockDepth_ == 0) reap.swap(api_.retired_);
  api_.lock_.Unlock();
  // Outside the lock: a listener callback that waits for it can finish, so the join ends.
  for (UDPServerClass* listener : reap) delete listener;
}

// ---- Progress relay ----

bool nrManagerApiImp::Relay::Progress(int total, int done) {
  running += static_cast<uint32_t>(done);
  if (!enabled) return false;
  doZadCallBack* callback = api_.callback_.load();
  if (callback == nullptr) return lastAnswer;
  if (expected != 0) {
    lastAnswer = callback->Progress(static_cast<int>(expected), static_cast<int>(running));
  } else {
    lastAnswer = callback->Progress(total, done);
  }
  return lastAnswer;
}

void nrManagerApiImp::Relay::Reset() {
  expected = 0;
  running = 0;
  lastAnswer = false;
}

// ---- Construction ----

nrManagerApiImp::nrManagerApiImp() : relay_(new Relay(*this)) {}

nrManagerApiImp::~nrManagerApiImp() {
  Disconnect(false);
  delete relay_;
}

void nrManagerApiImp::SetCallBack(doZadCallBack* callback) {
  callback_.store(callback);
  // The listener's setter waits for a delivery in progress, so that the old callback is
  // no longer in use when this returns.
  if (UDPServerClass* listener = listener_.load()) listener->SetCallBack(callback);
}

void nrManagerApiImp::SetDiscoveryTarget(const wchar_t* host) {
  ApiLock guard(*this);
  discoveryTarget_ = host != nullptr ? host : L"";
}

uint16_t nrManagerApiImp::ListenerPort() {
  ApiLock guard(*this);
  UDPServerClass* listener = listener_.load();
  if (listener == nullptr) return 0;
  UDPServer* socket = listener->Socket();
  try {
    return socket != nullptr ? socket->Port() : 0;
  } catch (int) {
    return 0;
  }
}

bool nrManagerApiImp::WaitForNotifications(uint32_t count, uint32_t ms) {
  UDPServerClass* listener = listener_.load();
  return listener != nullptr && listener->WaitAccepted(count, ms);
}

// ---- Results ----

void nrManagerApiImp::SetReplyText(int textId) { reply_ = FormatRes(textId, {}); }

void nrManagerApiImp::SocketFailure(int code) { SetError(TranslateError(code)); }

const wchar_t* nrManagerApiImp::GetResponseText() {
  ApiLock guard(*this);
  if (GetError() != FC_ERR_NONE) return GetErrorText();
  size_t i = 0;
  while (i < reply_.size() && reply_[i] >= L'0' && reply_[i] <= L'9') ++i;
  while (i < reply_.size() && reply_[i] == L' ') ++i;
  response_ = reply_.substr(i);
  return response_.empty() ? nullptr : response_.c_str();
}

// ---- Command lines ----

bool nrManagerApiImp::BeginCommand() {
  if (!ReopenIfLost()) return false;
  SetError(FC_ERR_NONE);
  SetGError(0);
  relay_->Reset();
  if (doZadCallBack* callback = callback_.load()) callback->Progress(0, 0);
  relay_->enabled = false;
  if (socket_ == nullptr) {
    SetError(FC_ERR_CLIENT_5);
    return false;
  }
  return true;
}

bool nrManagerApiImp::SendLine(GSocket* socket, const std::wstring& line) {
  if (socket == nullptr) return false;
  const std::string bytes = fc::WideToUtf8(line);
  try {
    return socket->Write(bytes.data(), static_cast<uint32_t>(bytes.size()), kSocketWaitMs) ==
           static_cast<int>(bytes.size());
  } catch (int) {
    return false;
  }
}

bool nrManagerApiImp::SendCommand(GSocket* socket, Verb verb, Noun noun, const wchar_t* args) {
  std::wstring line = kVerbText[static_cast<int>(verb)];
  line += L' ';
  line += kNounText[static_cast<int>(noun)];
  if (args != nullptr) {
    std::wstring text(args);
    // A line break would end the command early and start another one with the rest.
    if (text.find_first_of(L"\r\n") != std::wstring::npos) {
      SetError(FC_ERR_INVALID_ARGUMENT);
      return false;
    }
    if (text.size() > clientapi_internal::kMaxArgumentChars) text.resize(clientapi_internal::kMaxArgumentChars);
    line += L' ';
    line += text;
  }
  line += L"\r\n";
  if (!SendLine(socket, line)) {
    SetReplyText(1009);
    return false;
  }
  return true;
}

bool nrManagerApiImp::SendVerb(GSocket* socket, Verb verb) {
  if (!SendLine(socket, std::wstring(kVerbText[static_cast<int>(verb)]) + L"\r\n")) {
    SetReplyText(1009);
    return false;
  }
  return true;
}

// ---- Replies ----

int nrManagerApiImp::ReadReply(GSocket* socket) {
  reply_.clear();
  if (socket == nullptr) {
    SetReplyText(1021);
    return clientapi_internal::kNoReply;
  }
  std::string bytes;
  const uint32_t limit = WaitLimit();
  uint64_t deadline = fc::clock::MonotonicMs() + limit;
  // A reply is seldom there the moment its command has gone: the first look waits for it.
  (void)gWaitReadable(socket->Socket(), nullptr, static_cast<int>(fc::clock::RealWaitSliceMs(limit)));
  for (;;) {
    // What has arrived of the line is taken in one receive, up to its line feed and never
    // beyond: the data that may follow the reply line stay in the socket for ReadBlock.
    char piece[512];
    int n = socket->Peek(piece, sizeof piece);
    if (n > 0) {
      const void* lf = std::memchr(piece, '\n', static_cast<size_t>(n));
      const int line = lf != nullptr ? static_cast<int>(static_cast<const char*>(lf) - piece) + 1 : n;
      n = socket->Read(piece, static_cast<uint32_t>(line));
    }
    if (n > 0) {
      deadline = fc::clock::MonotonicMs() + limit;
      bool ended = false;
      for (int i = 0; i < n && !ended; ++i) {
        const char c = piece[i];
        if (c == '\r') continue;
        if (c == '\n') {
          ended = true;
          continue;
        }
        // A line longer than any reply is read to its end but not kept beyond the bound.
        if (bytes.size() < clientapi_internal::kMaxReplyBytes) bytes.push_back(c);
      }
      if (ended) break;
      continue;
    }
    if (n == 0) {  // the manager closed the connection
      SetReplyText(1021);
      return clientapi_internal::kNoReply;
    }
    const int32_t code = gGetLastSocketError();
    if (code != WSAEWOULDBLOCK && code != WSAEINTR) {
      SocketFailure(code);
      reply_ = GetErrorText();
      return 500;
    }
    const uint64_t now = fc::clock::MonotonicMs();
    if (now >= deadline) {
      // No reply within the limit: the connection is out of step with the manager.
      nrSysLogBase::GlobalLog(LOG_WARNING, L"The manager did not reply within %u ms.", limit);
      if (socket == socket_ && !inLogin_) {
        FailReconnecting(1021);
      } else {
        SetReplyText(1021);
      }
      // No answer is told apart from a wrong one: the error is the time-out.
      SetError(FC_ERR_TIMED_OUT);
      return clientapi_internal::kNoReply;
    }
    (void)gWaitReadable(socket->Socket(), nullptr, static_cast<int>(fc::clock::RealWaitSliceMs(deadline - now)));
  }
  reply_ = fc::Utf8ToWide(bytes);
  return clientapi_internal::LeadingNumber(reply_.c_str());
}

int32_t nrManagerApiImp::ReplyValue() const {
  if (reply_.empty()) return clientapi_internal::LeadingNumber(L"Error");
  if (reply_.size() <= 4) return 0;
  return clientapi_internal::LeadingNumber(reply_.c_str() + 4);
}

bool nrManagerApiImp::ReadBlock(std::string& out, uint32_t n, GSocket* socket) {
  out.assign(n, '\0');
  int got = 0;
  bool timedOut = false;
  try {
    got = socket->ReadWait(out.data(), n, WaitLimit());
  } catch (int code) {
    got = -1;
    timedOut = code == FC_SOCKET_TIMEOUT;
  }
  if (got == static_cast<int>(n)) return true;
  // Fewer bytes than announced: the rest may still come and would be read as replies.
  out.clear();
  if (socket == socket_) {
    FailReconnecting(1009);
  } else {
    SetReplyText(1009);
  }
  if (timedOut) SetError(FC_ERR_TIMED_OUT);
  return false;
}

int64_t nrManagerApiImp::DataSize(uint32_t limit, bool zeroOk) {
  const uint32_t size = static_cast<uint32_t>(ReplyValue());
  if (size == 0) {
    if (zeroOk) return 0;
    SetReplyText(1029);
    return -1;
  }
  if (size > limit) {
    FailReconnecting(1029);
    return -1;
  }
  relay_->expected = size;
  return size;
}

bool nrManagerApiImp::ReadData(std::string& out, uint32_t limit, bool zeroOk) {
  out.clear();
  const int64_t size = DataSize(limit, zeroOk);
  if (size <= 0) return size == 0;
  return ReadBlock(out, static_cast<uint32_t>(size), socket_);
}

bool nrManagerApiImp::ReadDataPieces(uint32_t limit, bool zeroOk, const std::function<void(const char*, size_t)>& piece) {
  int64_t left = DataSize(limit, zeroOk);
  if (left <= 0) return left == 0;
  // One buffer for every piece: the data are never held whole.
  constexpr int64_t kPiece = 256 * 1024;
  std::string buffer;
  while (left > 0) {
    const auto n = static_cast<uint32_t>(std::min(left, kPiece));
    if (!ReadBlock(buffer, n, socket_)) return false;
    piece(buffer.data(), n);
    left -= n;
  }
  return true;
}

bool nrManagerApiImp::ReadExact(std::string& out, uint32_t n) {
  out.clear();
  const uint32_t size = static_cast<uint32_t>(ReplyValue());
  if (size == 0) {
    SetReplyText(1029);
    return false;
  }
  if (size != n) {
    FailReconnecting(1029);
    return false;
  }
  return ReadBlock(out, size, socket_);
}

uint32_t nrManagerApiImp::AnnouncedLength(const std::string& block) {
  if (block.size() < 8) return 0;
  const auto* head = reinterpret_cast<const unsigned char*>(block.data());
  const uint32_t announced = (uint32_t{head[0]} << 24) | (uint32_t{head[1]} << 16) | (uint32_t{head[2]} << 8) | head[3];
  return announced <= g_Comp::kMaxBlockData ? announced : 0;
}

bool nrManagerApiImp::DataAsText(int code, std::string& data, int decompressFailText) {
  if (code != 252) return true;
  // Expanded straight into a string of the length the block announces (a long job list
  // expands to tens of megabytes: expanding it into a buffer of its own and copying that
  // took a fifth of the list's reading).
  std::string text;
  text.reserve(AnnouncedLength(data));
  if (!g_Comp::Scan(data.data(), static_cast<uint32_t>(data.size()),
                    [&text](const char* piece, size_t n) { text.append(piece, n); })) {
    SetReplyText(decompressFailText);
    return false;
  }
  data.swap(text);
  return true;
}

bool nrManagerApiImp::QueryJobList(Noun noun, std::string& data) {
  return QueryData(Verb::Get, noun, kApiCompressedList, kApiListLimit, true, data, 1028);
}

bool nrManagerApiImp::ReadList(nrXml& list, Verb verb, Noun noun) {
  return Exchange([&] {
    std::string data;
    if (!QueryData(verb, noun, nullptr, kApiDataLimit, true, data)) return false;
    return data.empty() || ParseInto(list, data, 1028, 1027);
  });
}

// ---- Uploads ----

bool nrManagerApiImp::Upload(const wchar_t* text, uint32_t threshold, Verb verb, Noun noun, const wchar_t* args) {
  std::string body = fc::WideToUtf8(text != nullptr ? text : L"");
  body.push_back('\0');
  if (threshold < body.size()) {
    g_Comp block;
    if (block.Compress(body.data(), static_cast<uint32_t>(body.size()))) {
      body.assign(block.Data(), block.Length());
    } else if (threshold == 0) {
      SetReplyText(1033);
      return false;
    }
  }
  std::wstring line = fc::WFormat(L"%u", static_cast<uint32_t>(body.size()));
  if (args != nullptr) {
    line += L' ';
    line += args;
  }
  if (!SendCommand(verb, noun, line.c_str())) return false;
  if (ReadReply(socket_) != 250) return false;
  relay_->expected = static_cast<uint32_t>(body.size());
  socket_->Write(body.data(), static_cast<uint32_t>(body.size()), kSocketWaitMs);
  return true;
}

bool nrManagerApiImp::SendRecord(Verb verb, Noun noun, const std::string& bytes, const wchar_t* args) {
  std::wstring line = fc::WFormat(L"%u", static_cast<uint32_t>(bytes.size()));
  if (args != nullptr) {
    line += L' ';
    line += args;
  }
  if (!SendCommand(verb, noun, line.c_str())) return false;
  if (ReadReply(socket_) != 250) return false;
  socket_->Write(bytes.data(), static_cast<uint32_t>(bytes.size()), kSocketWaitMs);
  return true;
}

// ---- Log-in and log-out ----

bool nrManagerApiImp::Connect(uint16_t port, int, int, const wchar_t* host, bool notifications) {
  ApiLock guard(*this);
  relay_->Reset();
  relay_->enabled = false;
  SetError(FC_ERR_NONE);
  SetGError(0);
  if (host == nullptr || host[0] == L'\0' || port == 0) {
    SetError(FC_ERR_INVALID_ARGUMENT);
    return false;
  }
  // A second Connect replaces the connection: the old one is closed first.
  if (socket_ != nullptr || listener_.load() != nullptr) DisconnectLocked(false, false);
  keepOpen_ = true;
  noticeLost_ = false;
  noticeReconnected_ = false;
  port_ = port;
  notifications_ = notifications;
  host_.assign(host);
  if (host_.size() > clientapi_internal::kMaxHostChars) host_.resize(clientapi_internal::kMaxHostChars);
  {
    std::lock_guard<std::mutex> watch(connectLock_);
    connecting_ = true;
    connectCancelled_ = false;
  }
  // Only a connection once made is kept open: a refused one leaves the client idle.
  keepOpen_ = Login(false);
  std::lock_guard<std::mutex> watch(connectLock_);
  connecting_ = false;
  connectSocket_ = nullptr;
  return keepOpen_;
}

void nrManagerApiImp::CancelConnect() {
  std::lock_guard<std::mutex> watch(connectLock_);
  if (!connecting_) return;
  connectCancelled_ = true;
  // Wakes the log-in's wait for the manager's reply; it fails as a closed connection.
  if (connectSocket_ != nullptr) connectSocket_->Cancel();
}

bool nrManagerApiImp::WatchConnectSocket() {
  std::lock_guard<std::mutex> watch(connectLock_);
  if (!connecting_) return true;
  if (connectCancelled_) return false;
  connectSocket_ = socket_;
  return true;
}

bool nrManagerApiImp::Login(bool reuseListener) {
  struct LoginMark {
    explicit LoginMark(bool& flag) : flag_(flag) { flag_ = true; }
    ~LoginMark() { flag_ = false; }
    bool& flag_;
  } mark(inLogin_);

  if (doZadCallBack* callback = callback_.load()) callback->ProgressMsg(FormatRes(1023, {}).c_str());
  try {
    managerAddress_ = GInetAddress(host_.c_str(), port_);
    if (managerAddress_.Family() == GAF_UNSPEC) throw UnresolvedName(L"manager", host_.c_str(), managerAddress_);
    socket_ = new TCPClient(managerAddress_);
    socket_->SetCallBack(relay_);
    if (!WatchConnectSocket()) {
      DisconnectLocked(false, reuseListener);
      SetError(FC_ERR_NONE);
      SetReplyText(1021);
      return false;
    }

    if (!SendCommand(Verb::New, Noun::Login, L" ")) {
      DisconnectLocked(false, reuseListener);
      return false;
    }
    const int login = ReadReply(socket_);
    if (login != 200 && login != 250) {
      // Another kind of service on that port (a web server, say) answers in words of its
      // own, which are no reason a manager gave.
      if (GetError() == FC_ERR_NONE && !clientapi_internal::IsReplyLine(reply_)) SetReplyText(1517);
      DisconnectLocked(false, reuseListener);
      return false;
    }

    nrCClientInfo info;
    gSysInfo(&info.Info.SysInfo, nullptr);
    if (notifications_) {
      UDPServerClass* listener = listener_.load();
      if (listener != nullptr && !(reuseListener && listener->LastError() == 0 && listener->ThreadActive())) {
        listener_.store(nullptr);
        RetireListener(listener);
        listener = nullptr;
      }
      if (listener == nullptr) {
        listener = new UDPServerClass(&flags_, callback_.load(), managerAddress_);
        listener->SetKeeper([this, listener] { return KeepConnection(listener); }, keepPeriodMs_.load());
        listener_.store(listener);
        listener->Start();
      }
      // A SetCallBack that ran meanwhile is not lost. (No waiting here: a callback of a
      // kept listener may be waiting for this interface's lock.)
      listener->StoreCallBack(callback_.load());
      UDPServer* udp = listener->Socket();
      if (udp == nullptr) {
        // No port to announce: without it the client would never hear from the manager.
        const int code = listener->LastError();
        DisconnectLocked(false, false);
        SocketFailure(code != 0 ? code : WSAEADDRINUSE);
        return false;
      }
      info.Info.UdpPort = udp->Port();
      relay_->enabled = true;
    }
    CSimpleStream stream;
    if (!info.Save() || !stream.Init(8192) || info.WriteBuffer(stream) == 0) {
      SetReplyText(1037);
      DisconnectLocked(false, reuseListener);
      return false;
    }
    if (!Upload(stream.Buffer(), 0xFFFFFFFFu, Verb::Set, Noun::ClientInfo, nullptr) || ReadReply(socket_) != 200) {
      DisconnectLocked(false, reuseListener);
      return false;
    }
    flags_.connected.store(true);
    return true;
  } catch (int code) {
    // The half-open connection is closed at once rather than left to the next Disconnect.
    DisconnectLocked(false, reuseListener);
    SocketFailure(code);
    return false;
  } catch (const std::bad_alloc&) {
    DisconnectLocked(false, reuseListener);
    SetError(FC_ERR_GENERAL);
    return false;
  }
}

void nrManagerApiImp::Disconnect(bool quiet) {
  ApiLock guard(*this);
  keepOpen_ = false;
  noticeLost_ = false;
  noticeReconnected_ = false;
  DisconnectLocked(quiet, false);
}

void nrManagerApiImp::SetReopenWhenClosed(ReopenHandler handler) {
  ApiLock guard(*this);
  reopen_ = std::move(handler);
}

bool nrManagerApiImp::ClosedByPeer(GSocket* socket) { return gPeerHasClosed(socket->Socket()); }

bool nrManagerApiImp::ReopenIfLost() {
  if (!keepOpen_ || inLogin_ || host_.empty()) return true;
  if (socket_ != nullptr && !ClosedByPeer(socket_)) return true;
  // The manager has closed the connection (or a reopen failed before): nothing of this
  // command was sent yet, so logging in again and then sending it sends it once.
  return Reopen();
}

bool nrManagerApiImp::Reopen() {
  if (flags_.connected.load()) noticeLost_ = true;
  DisconnectLocked(true, true);
  SetError(FC_ERR_NONE);
  SetGError(0);
  reply_.clear();
  const bool reopened = Login(true);
  if (!reopened) {
    // "Not connected to a manager." and why the log-in failed.
    const wchar_t* why = GetResponseText();
    const std::wstring cause = why != nullptr ? why : L"";
    SetError(FC_ERR_NONE);
    SetReplyText(1008);
    if (!cause.empty() && cause != reply_) reply_ += L" " + cause;
  } else {
    noticeReconnected_ = true;
    nrSysLogBase::GlobalLog(LOG_INFO, L"Connected to the manager %s again.", host_.c_str());
  }
  if (reopen_) {
    // Copied first: the handler may replace itself.
    const ReopenHandler handler = reopen_;
    handler(reopened);
  }
  return reopened;
}

std::vector<GPacket> nrManagerApiImp::KeepConnection(UDPServerClass* listener) {
  std::vector<GPacket> notices;
  ApiLock guard(*this);
  if (listener_.load() != listener || !keepOpen_ || inLogin_ || host_.empty()) return notices;
  // Lost: closed by the manager, or the manager announced that it goes down (its
  // connection may still be open while it stops).
  const bool closed = socket_ == nullptr || ClosedByPeer(socket_);
  if (closed && flags_.connected.load()) {
    // Closed without the manager's going-down notice (killed, or the connection dropped):
    // the client is told that the manager is down first, and logs in again at the next
    // turn (or at the program's next command).
    noticeLost_ = true;
    DisconnectLocked(true, true);
  } else if (closed || !flags_.connected.load()) {
    Reopen();
  }
  if (listener_.load() != listener) return notices;  // the listener could not be kept
  if (noticeLost_) {
    // While the connection is still away the client hears "manager down", as from a
    // manager that stops: control went with the connection, no other client took it. An
    // update "connection lost" (big-endian type, empty text) comes just before, so that a
    // program can tell a lost connection from a manager that said it stops. Once back, the
    // update below says so.
    if (!flags_.connected.load()) {
      const uint8_t lost[8] = {0, 0, static_cast<uint8_t>(kUpdateConnectionLost >> 8),
                               static_cast<uint8_t>(kUpdateConnectionLost & 0xFF), 0, 0, 0, 0};
      static_assert(kUpdateConnectionLost < 0x10000, "the type fits the last two bytes");
      notices.emplace_back(gPacketCommand(GPacketCode::Update), nullptr, lost, 8);
      notices.emplace_back(gPacketCommand(GPacketCode::ManagerDown), nullptr, nullptr, 0);
    }
    noticeLost_ = false;
  }
  if (noticeReconnected_ && flags_.connected.load()) {
    // An update "reload the job list" (big-endian type) with an empty text.
    uint8_t data[8] = {0, 0, 0, static_cast<uint8_t>(kUpdateJobList), 0, 0, 0, 0};
    static_assert(kUpdateJobList < 0x100, "the type fits the last byte");
    notices.emplace_back(gPacketCommand(GPacketCode::Update), nullptr, data, 8);
    noticeReconnected_ = false;
  }
  return notices;
}

void nrManagerApiImp::DisconnectLocked(bool quiet, bool keepListener) {
  flags_.haveControl.store(false);
  if (socket_ != nullptr) {
    if (flags_.connected.load() && !quiet) SendVerb(socket_, Verb::Exit);
    {
      std::lock_guard<std::mutex> watch(connectLock_);
      if (connectSocket_ == socket_) connectSocket_ = nullptr;
    }
    delete socket_;
    socket_ = nullptr;
  }
  if (!keepListener) {
    if (UDPServerClass* listener = listener_.exchange(nullptr)) RetireListener(listener);
  }
  flags_.connected.store(false);
}

void nrManagerApiImp::RetireListener(UDPServerClass* listener) {
  if (listener->ThreadId() == gCurrentThreadId()) {
    listener->DeleteWhenDone();  // called from one of its own callbacks
  } else {
    listener->Stop();
    retired_.push_back(listener);  // deleted when the outermost lock is released
  }
}

bool nrManagerApiImp::Reconnect() {
  if (host_.empty()) return false;
  nrSysLogBase::GlobalLog(LOG_INFO, L"Reconnecting to the manager %s.", host_.c_str());
  if (flags_.connected.load()) noticeLost_ = true;
  DisconnectLocked(false, true);
  const uint32_t pause = reconnectPauseMs_.load();
  if (pause > 0) std::this_thread::sleep_for(std::chrono::milliseconds(pause));
  const bool reopened = Login(true);
  if (reopened) noticeReconnected_ = true;
  return reopened;
}

void nrManagerApiImp::FailReconnecting(int textId) {
  Reconnect();
  SetError(FC_ERR_NONE);
  SetGError(0);
  SetReplyText(textId);
}

// ---- Probe connection ----

bool nrManagerApiImp::ProbeManager(const wchar_t* host, uint16_t port, tag_QstManagerInfo* out) {
  ApiLock guard(*this);
  SetError(FC_ERR_NONE);
  SetGError(0);
  if (host == nullptr || host[0] == L'\0' || port == 0 || out == nullptr) {
    SetError(FC_ERR_INVALID_ARGUMENT);
    return false;
  }
  TCPClient* probe = nullptr;
  bool ok = false;
  const uint32_t limit = probeMs_.load();
  probeWaitMs_ = limit;
  try {
    const GInetAddress to(host, port);
    if (to.Family() == GAF_UNSPEC) throw UnresolvedName(L"manager", host, to);
    probe = new TCPClient(to, limit);
    const int login = SendCommand(probe, Verb::New, Noun::Login, L" ") ? ReadReply(probe) : 0;
    if ((login == 200 || login == 250) && SendCommand(probe, Verb::Get, Noun::MgrInfo, L" ") &&
        ReadReply(probe) == 251) {
      const uint32_t size = static_cast<uint32_t>(ReplyValue());
      std::string data;
      if (size == 0 || size > kApiDataLimit) {
        // Only the probe's own connection is out of step; it is closed below.
        SetReplyText(1029);
      } else if (ReadBlock(data, size, probe)) {
        nrCManagerInfo info;
        if (info.Parse(data.c_str()) && info.Load()) {
          *out = info.Info;
          ok = true;
        }
      }
    }
    if (ok) SendVerb(probe, Verb::Exit);
  } catch (int code) {
    SocketFailure(code);
    ok = false;
  }
  probeWaitMs_ = 0;
  delete probe;
  return ok;
}

// ---- Discovery ----

GInetAddress nrManagerApiImp::ProbeTarget(uint16_t port, short family) {
  std::wstring target;
  {
    ApiLock guard(*this);
    target = discoveryTarget_;
  }
  if (target.empty()) target = family == GAF_INET6 ? L"FF02::1" : L"224.0.0.1";
  const GInetAddress to(target.c_str(), port);
  if (to.Family() == GAF_UNSPEC) throw UnresolvedName(L"discovery target", target.c_str(), to);
  return to;
}

void nrManagerApiImp::ThrowDiscoveryError(int code) {
  Disconnect(false);
  SetError(TranslateError(code));
  throw static_cast<doZad*>(this);
}

void nrManagerApiImp::SearchManagers(uint16_t port, UDPSession2010* listener) {
  if (doZadCallBack* callback = callback_.load()) callback->ProgressMsg(FormatRes(1022, {}).c_str());
  if (listener == nullptr) return;
  {
    SimpleLockGuard guard(listener->answers);
    listener->answers.Reset();
  }
  UDPServer* socket = listener->Server();
  if (socket == nullptr) return;
  try {
    const GInetAddress to = ProbeTarget(port, listener->Family());
    const GPacket probe(gPacketCommand(GPacketCode::FindManager), nullptr, nullptr, 0);
    socket->SendTo(to, probe, LOG_ERROR);
  } catch (int code) {
    ThrowDiscoveryError(code);
  }
}

bool nrManagerApiImp::FindManager(uint16_t port, wchar_t* address) {
  if (address == nullptr) {
    SetError(FC_ERR_INVALID_ARGUMENT);
    return false;
  }
  std::unique_ptr<UDPServer> socket;
  try {
    std::wstring target;
    {
      ApiLock guard(*this);
      target = discoveryTarget_;
    }
    const GInetAddress first = target.empty() ? GInetAddress(static_cast<const wchar_t*>(nullptr))
                                              : GInetAddress(target.c_str());
    if (first.Family() == GAF_UNSPEC) throw UnresolvedName(L"discovery target", target.c_str(), first);
    const short family = first.Family();
    socket = std::make_unique<UDPServer>(family, findManagerPort_.load());
    if (doZadCallBack* callback = callback_.load()) callback->ProgressMsg(FormatRes(1022, {}).c_str());
    const GPacket probe(gPacketCommand(GPacketCode::FindManager), nullptr, nullptr, 0);
    if (socket->SendTo(ProbeTarget(port, family), probe, LOG_ERROR) != kPacketLength) return false;
    std::string answer(clientapi_internal::kDatagramRoom, '\0');
    GInetAddress from;
    const int n = socket->Receive(answer.data(), static_cast<uint32_t>(answer.size()), from,
                                  clientapi_internal::kFindManagerWaitMs);
    const int expected = family == GAF_INET6 ? 16 : 4;
    if (n != expected) return false;
    const std::wstring text = from.Address();
    const size_t length = text.size() < clientapi_internal::kAddressChars - 1 ? text.size()
                                                                               : clientapi_internal::kAddressChars - 1;
    std::wmemcpy(address, text.data(), length);
    address[length] = L'\0';
    return true;
  } catch (int code) {
    socket.reset();
    ThrowDiscoveryError(code);
  }
  return false;
}
