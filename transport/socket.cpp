// Stream sockets over POSIX: exact reads and writes with readiness waits, text lines,
// acknowledgements, the listening socket's stoppable accept.
//
// Exact reads and writes always use non-blocking calls (MSG_DONTWAIT) and wait with poll,
// so their time limits hold whether the socket is in blocking mode or not. Waits measure
// on the monotonic clock of platform/clock: a test that replaces the clock ends a 30 s wait
// by moving the clock.
#include "transport/socket.h"

#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/time.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdarg>
#include <cstring>
#include <functional>
#include <mutex>

#include "foundation/core/globallog.h"
#include "foundation/core/textcodec.h"
#include "foundation/core/wformat.h"
#include "platform/clock/clock.h"

namespace {

// Moves bytes over stream sockets and reports failures as Winsock codes. GSocket owns one
// descriptor in an atomic handle; its exact transfers try a non-blocking call first and poll when
// that call would block. CaptureError records a code in the object and the thread, and Fail throws
// it. TCPClient and TCPServer bind through helpers that close the socket before they throw. A
// descriptor returned by Accept belongs to the caller, who wraps it in a TCPSession or hands it to
// gCloseAccepted. The byte counters and the default port are shared by the whole process.
std::atomic<uint32_t> gSentBytes{0};
std::atomic<uint32_t> gRecvBytes{0};
std::atomic<uint16_t> gListenPort{30000};

// One lock for the descriptor's life, so that Cancel never shuts down a descriptor that
// EndSocket has just closed and the system has handed out again.
std::mutex& LifecycleLock() {
  static std::mutex lock;
  return lock;
}

constexpr uint32_t kWritePiece = 0x100000;  // 1 MiB
constexpr uint32_t kLinePeek = 32;
// Also the longest time a waiting accept can take to notice its stop flag.
constexpr int kAcceptWaitMs = 2000;

void LogError(uint32_t level, const wchar_t* format, int32_t code) {
  std::wstring text = gSocketErrorText(code);
  nrSysLogBase::GlobalLog(level, format, text.c_str());
}

bool IsBlank(wchar_t c) { return c == L' ' || c == L'\t' || c == L'\r' || c == L'\n'; }

}  // namespace

uint16_t gDefaultListenPort() { return gListenPort.load(); }

// Port 0 restores 30000, so the stored default is never 0; TCPServer::Listen relies on that when
// it replaces a 0 port.
void gSetDefaultListenPort(uint16_t port) { gListenPort.store(port == 0 ? 30000 : port); }

// exchange reads and clears in one step, so bytes that another thread adds at the same moment land
// in the old or the new count and are not lost.
uint32_t gTotalSent(bool reset) { return reset ? gSentBytes.exchange(0) : gSentBytes.load(); }

uint32_t gTotalRecv(bool reset) { return reset ? gRecvBytes.exchange(0) : gRecvBytes.load(); }

void gAddSent(uint32_t n) { gSentBytes.fetch_add(n); }

void gAddRecv(uint32_t n) { gRecvBytes.fetch_add(n); }

void gToWide(std::wstring& out, const char* text, int codePage) {
  out.clear();
  if (text) fc::CodePageToWide(static_cast<uint32_t>(codePage), text, std::strlen(text), out);
}

void gToNarrow(std::string& out, const wchar_t* text, int codePage) {
  out.clear();
  if (text) fc::WideToCodePage(static_cast<uint32_t>(codePage), text, std::wcslen(text), out);
}

// ---- GSocket ----

GSocket::GSocket(int family, int type, int protocol) {
  family_ = static_cast<short>(family);
  int fd = ::socket(gNativeFamily(family), type | SOCK_CLOEXEC, protocol);
  if (fd < 0) {
    // errno is captured before logging can change it. handle_ is still kInvalidSocket here, so the
    // throw leaves no descriptor behind.
    int32_t code = CaptureError();
    LogError(LOG_ERROR, L"Failed to create socket: %s.", code);
    throw static_cast<int>(code);
  }
  handle_.store(fd);
  if (family == GAF_INET6) {
    // IPv6 sockets carry IPv6 only, so an IPv4 and an IPv6 socket can share a port.
    int on = 1;
    setsockopt(fd, IPPROTO_IPV6, IPV6_V6ONLY, &on, sizeof on);
  }
  if (!SetReuse(true)) {
    LogError(LOG_WARNING, L"Unable to set the socket reuse option: %s.", CaptureError());
  }
}

GSocket::GSocket(int handle) {
  if (handle < 0) {
    gSetLastSocketError(WSAENOTSOCK);
    error_ = WSAENOTSOCK;
    nrSysLogBase::GlobalLog(LOG_ERROR, L"Provided socket is invalid.");
    throw static_cast<int>(WSAENOTSOCK);
  }
  // From here the object owns the descriptor and the destructor closes it. If getsockname fails,
  // family_ just stays 0.
  handle_.store(handle);
  sockaddr_storage local{};
  socklen_t len = sizeof local;
  if (getsockname(handle, reinterpret_cast<sockaddr*>(&local), &len) == 0) {
    family_ = gLibraryFamily(local.ss_family);
  }
}

GSocket::~GSocket() { EndSocket(); }

void gCloseAccepted(int accepted) {
  if (accepted != kInvalidSocket) ::close(accepted);
}

bool gAcceptedPeerGone(int accepted) {
  char byte = 0;
  const ssize_t n = ::recv(accepted, &byte, 1, MSG_PEEK | MSG_DONTWAIT);
  if (n == 0) return true;  // end of stream before any byte
  // A quiet but open connection gives EAGAIN and a waiting byte gives 1; both count as not gone.
  // MSG_PEEK leaves that byte for the session.
  return n < 0 && (errno == ECONNRESET || errno == EPIPE || errno == ENOTCONN);
}

void GSocket::LimitReceiveWait(uint32_t ms) {
  timeval limit{};
  // 1500 ms becomes 1 s and 500000 us. A limit of 0 means no limit to the system. This affects
  // Read, Peek and ReadLine; ReadWait never blocks in recv and keeps its own limit.
  limit.tv_sec = static_cast<time_t>(ms / 1000);
  limit.tv_usec = static_cast<suseconds_t>((ms % 1000) * 1000);
  ::setsockopt(handle_.load(), SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
}

void GSocket::EndSocket() {
  std::lock_guard<std::mutex> guard(LifecycleLock());
  // exchange hands the descriptor to one call alone, so a second EndSocket, such as the
  // destructor's after an explicit one, finds kInvalidSocket and does nothing.
  int fd = handle_.exchange(kInvalidSocket);
  if (fd != kInvalidSocket) {
    ::shutdown(fd, SHUT_RDWR);
    ::close(fd);
  }
}

void GSocket::Cancel() {
  std::lock_guard<std::mutex> guard(LifecycleLock());
  // The flag is set before the shutdown so that the owner, once woken, already finds Valid() false
  // and can tell a cancel from a real failure. The descriptor stays open because the owner may
  // still be inside a call on it.
  cancelled_.store(true);
  int fd = handle_.load();
  if (fd != kInvalidSocket) ::shutdown(fd, SHUT_RDWR);
}

bool GSocket::SetReuse(bool on) {
  int value = on ? 1 : 0;
  return setsockopt(handle_.load(), SOL_SOCKET, SO_REUSEADDR, &value, sizeof value) == 0;
}

bool GSocket::SetNoDelay() {
  int on = 1;
  return setsockopt(handle_.load(), IPPROTO_TCP, TCP_NODELAY, &on, sizeof on) == 0;
}

bool GSocket::SetWait(bool wait) {
  int fd = handle_.load();
  int flags = fcntl(fd, F_GETFL);
  if (flags >= 0) {
    // The current flags are read first so that only O_NONBLOCK changes. A failure of either fcntl
    // call ends in the log line below.
    flags = wait ? (flags & ~O_NONBLOCK) : (flags | O_NONBLOCK);
    if (fcntl(fd, F_SETFL, flags) == 0) return true;
  }
  LogError(LOG_ERROR, L"Failed to set wait option: %s.", CaptureError());
  return false;
}

uint16_t GSocket::Port() {
  // 0 doubles as "not read yet". Since Fail throws, a failed lookup stores nothing and the next
  // call asks the system again.
  if (port_ != 0) return port_;
  sockaddr_storage local{};
  socklen_t len = sizeof local;
  if (getsockname(handle_.load(), reinterpret_cast<sockaddr*>(&local), &len) != 0) {
    int32_t code = CaptureError();
    LogError(LOG_ERROR, L"Failed to get the socket name: %s.", code);
    Fail(code);
  }
  port_ = GInetAddress(local).Port();
  return port_;
}

void GSocket::BindOrFail(const GInetAddress& local) {
  sockaddr_storage record = local.ToSockaddr();
  if (::bind(Socket(), reinterpret_cast<sockaddr*>(&record), local.SockaddrLength()) != 0) {
    // Code and text are taken before EndSocket, whose shutdown and close may overwrite errno.
    int32_t code = CaptureError();
    const std::wstring reason = gSocketErrorText(code);
    nrSysLogBase::GlobalLog(LOG_ERROR, L"Unable to bind port %d: %s.  Is the application already running?",
                            static_cast<int>(local.Port()), reason.c_str());
    EndSocket();
    Fail(code);
  }
}

void GSocket::NonBlockingOrFail() {
  if (!SetWait(false)) {
    // SetWait has already stored the cause in error_ through CaptureError; reading errno again
    // after its logging could give another value.
    int32_t code = error_;
    EndSocket();
    Fail(code);
  }
}

GInetAddress GSocket::LocalAddress(short family, const storage_addr* address, uint16_t port) {
  storage_addr any{};
  GInetAddress local(address ? *address : any, family);
  local.SetPort(port);
  return local;
}

void GSocket::Fail(int32_t code) {
  error_ = code;
  // The thread's value is set here as well because codes such as GSOCK_TIMEOUT do not come from
  // errno and so never passed through CaptureError.
  gSetLastSocketError(code);
  throw static_cast<int>(code);
}

int32_t GSocket::CaptureError() {
  int32_t code = gCaptureSocketError();
  error_ = code;
  return code;
}

int GSocket::WaitReady(bool forWrite, uint32_t ms) {
  // The deadline is fixed once, so interrupted or partial waits do not lengthen the limit. With ms
  // 0 the loop still polls once, with a zero wait, and then returns 0.
  const uint64_t deadline = fc::clock::MonotonicMs() + ms;
  for (;;) {
    uint64_t now = fc::clock::MonotonicMs();
    uint64_t remaining = now < deadline ? deadline - now : 0;
    pollfd p{};
    p.fd = handle_.load();
    p.events = forWrite ? POLLOUT : POLLIN;
    int slice = static_cast<int>(remaining ? fc::clock::RealWaitSliceMs(remaining) : 0);
    int r = ::poll(&p, 1, slice);
    // Hang-ups and errors also make poll return a positive count; the caller's next recv or send
    // then reports what happened.
    if (r > 0) return 1;
    if (r < 0) {
      if (errno == EINTR) continue;
      CaptureError();
      return -1;
    }
    // An empty poll ends just one slice. Whether time has run out is decided by the clock, which
    // may have moved differently from the real wait.
    if (fc::clock::MonotonicMs() >= deadline) return 0;
  }
}

int GSocket::ReadWait(void* buffer, uint32_t size, uint32_t ms) {
  auto* out = static_cast<uint8_t*>(buffer);
  uint32_t done = 0;
  bool stop = false;
  for (;;) {
    int fd = handle_.load();
    ssize_t n = fd == kInvalidSocket ? -1 : ::recv(fd, out + done, size - done, MSG_DONTWAIT);
    // recv was not called, so errno would hold an older value; this makes the closed socket come
    // out as WSAENOTSOCK.
    if (fd == kInvalidSocket) errno = ENOTSOCK;
    if (n >= 0) {
      gAddRecv(static_cast<uint32_t>(n));
      done += static_cast<uint32_t>(n);
      if (callback_) stop = callback_->Progress(static_cast<int>(size), static_cast<int>(done));
      if (n == 0 || done == size || stop) break;
      continue;
    }
    if (errno == EINTR) continue;
    int32_t code = CaptureError();
    if (code != WSAEWOULDBLOCK) {
      LogError(LOG_ERROR, L"Error reading data from socket: %s.", code);
      Fail(code);
    }
    // The limit starts afresh with each wait: 256 bytes that arrive in four parts 20 s apart are
    // read completely with ms 30000, although that takes 80 s.
    int ready = WaitReady(false, ms);
    if (ready == 0) {
      nrSysLogBase::GlobalLog(LOG_ERROR, L"Timeout reading data from socket");
      Fail(GSOCK_TIMEOUT);
    }
    if (ready < 0) {
      LogError(LOG_ERROR, L"Error selecting socket for reading: %s.", error_);
      Fail(error_);
    }
    // Progress is also called after a wait, with done unchanged, so a callback can stop the read
    // before the next receive.
    if (callback_ && callback_->Progress(static_cast<int>(size), static_cast<int>(done))) {
      stop = true;
      break;
    }
  }
  // End of stream falls through: a peer that closes after 100 of 256 bytes causes the same
  // GSOCK_TIMEOUT as a silent one, and the 100 bytes are already in the buffer.
  if (done == size || stop) return static_cast<int>(done);
  // The peer closed the connection before all bytes arrived.
  nrSysLogBase::GlobalLog(LOG_ERROR, L"Timeout reading data from socket");
  Fail(GSOCK_TIMEOUT);
}

int GSocket::Write(const void* data, uint32_t size, uint32_t ms) {
  const auto* in = static_cast<const uint8_t*>(data);
  uint32_t done = 0;
  for (;;) {
    if (done == size) return static_cast<int>(done);
    // 2.5 MiB is offered as 1, 1 and 0.5 MiB when the system takes each piece whole, which gives
    // the callback a chance to stop in between. A size of 0 has already returned without touching
    // the socket.
    uint32_t piece = size - done < kWritePiece ? size - done : kWritePiece;
    int fd = handle_.load();
    // With MSG_NOSIGNAL a broken connection gives EPIPE, reported as WSAECONNRESET, where a plain
    // send would raise SIGPIPE.
    ssize_t n = fd == kInvalidSocket ? -1 : ::send(fd, in + done, piece, MSG_DONTWAIT | MSG_NOSIGNAL);
    if (fd == kInvalidSocket) errno = ENOTSOCK;
    if (n >= 0) {
      gAddSent(static_cast<uint32_t>(n));
      done += static_cast<uint32_t>(n);
      bool stop = callback_ && callback_->Progress(static_cast<int>(size), static_cast<int>(done));
      if (n == 0 || done == size || stop) return static_cast<int>(done);
      continue;
    }
    if (errno == EINTR) continue;
    int32_t code = CaptureError();
    if (code != WSAEWOULDBLOCK) Fail(code);
    int ready = WaitReady(true, ms);
    if (ready == 0) {
      nrSysLogBase::GlobalLog(LOG_ERROR, L"Timeout writing data to socket");
      Fail(GSOCK_TIMEOUT);
    }
    if (ready < 0) {
      LogError(LOG_ERROR, L"Error selecting socket for writing: %s.", error_);
      Fail(error_);
    }
    if (callback_ && callback_->Progress(static_cast<int>(size), static_cast<int>(done))) {
      return static_cast<int>(done);
    }
  }
}

int GSocket::Write(const GPacket& packet) {
  return Write(packet.Packet()->bytes, kPacketLength, kSocketWaitMs);
}

int GSocket::Write(const wchar_t* text) {
  std::string bytes;
  // A null text leaves bytes empty, so nothing is sent and the result is 0.
  gToNarrow(bytes, text, codePage_);
  return Write(bytes.data(), static_cast<uint32_t>(bytes.size()), kSocketWaitMs);
}

int GSocket::Read(void* buffer, uint32_t size) {
  ssize_t n = ::recv(handle_.load(), buffer, size, 0);
  if (n > 0) gAddRecv(static_cast<uint32_t>(n));
  // Sets the thread's last error alone; the object's error_ keeps its earlier value, unlike after
  // CaptureError.
  if (n < 0) gCaptureSocketError();
  return static_cast<int>(n);
}

int GSocket::Send(const void* data, uint32_t size) {
  ssize_t n = ::send(handle_.load(), data, size, MSG_NOSIGNAL);
  if (n > 0) gAddSent(static_cast<uint32_t>(n));
  if (n < 0) gCaptureSocketError();
  return static_cast<int>(n);
}

int GSocket::Peek(void* buffer, uint32_t size) {
  ssize_t n = ::recv(handle_.load(), buffer, size, MSG_PEEK);
  if (n < 0) gCaptureSocketError();
  return static_cast<int>(n);
}

bool GSocket::WaitAck(uint32_t ms) {
  // The preset differs from 1, so a read that the callback stops before the byte arrives is no
  // acknowledgement. A 0 byte gives false, whereas a time-out or closed connection throws.
  uint8_t byte = 0xFF;
  int n = ReadWait(&byte, 1, ms);
  return n == 1 && byte == 1;
}

void GSocket::SendAck() {
  const uint8_t byte = 1;
  Write(&byte, 1, kSocketWaitMs);
}

void GSocket::SendNack() {
  const uint8_t byte = 0;
  Write(&byte, 1, kSocketWaitMs);
}

int GSocket::ReadLine(wchar_t* out, uint32_t max) {
  if (out && max > 0) out[0] = 0;
  // Bytes kept for the line: enough for max characters in any code page; the rest of an
  // over-long line is still read, so the next line starts where it should.
  const size_t keep = static_cast<size_t>(max) * 4 + 4;
  std::string line;
  bool ended = false;
  bool failed = false;
  while (!ended) {
    char peek[kLinePeek];
    // Peeking finds the line feed without consuming what follows, so data sent right after the
    // line stays queued for the next read. The call follows the socket's blocking mode: in
    // non-blocking mode an empty queue gives -1.
    ssize_t n = ::recv(handle_.load(), peek, kLinePeek, MSG_PEEK);
    if (n == 0) {
      failed = true;
      break;
    }
    if (n < 0) {
      if (errno == EINTR) continue;
      int32_t code = CaptureError();
      if (!cancelled_.load()) LogError(LOG_ERROR, L"Error reading data from socket: %s.", code);
      failed = true;
      break;
    }
    const void* lf = std::memchr(peek, '\n', static_cast<size_t>(n));
    // For "OK\r\nabc" the peek returns 7 bytes with the line feed at index 3, so take is 3. The
    // carriage return is dropped below, the line feed is received separately, and "abc" stays in
    // the queue.
    size_t take = lf ? static_cast<size_t>(static_cast<const char*>(lf) - peek) : static_cast<size_t>(n);
    char piece[kLinePeek];
    size_t got = 0;
    while (got < take) {
      ssize_t r = ::recv(handle_.load(), piece + got, take - got, 0);
      if (r < 0 && errno == EINTR) continue;
      if (r <= 0) break;
      got += static_cast<size_t>(r);
    }
    gAddRecv(static_cast<uint32_t>(got));
    for (size_t i = 0; i < got; ++i) {
      if (piece[i] != '\r' && line.size() < keep) line.push_back(piece[i]);
    }
    if (got < take) {
      failed = true;
      break;
    }
    if (lf) {
      char end;
      ssize_t r;
      // take left the line feed out; if it stayed queued, the next call would return an empty
      // line.
      do {
        r = ::recv(handle_.load(), &end, 1, 0);
      } while (r < 0 && errno == EINTR);
      if (r == 1) gAddRecv(1);
      ended = true;
    }
  }
  std::wstring wide;
  fc::CodePageToWide(static_cast<uint32_t>(codePage_), line.data(), line.size(), wide);
  size_t length = 0;
  if (out && max > 0) {
    // One place is reserved for the terminator: with max 128 at most 127 characters are copied,
    // and the result is this shortened length.
    length = wide.size() < max - 1 ? wide.size() : max - 1;
    std::wmemcpy(out, wide.data(), length);
    out[length] = 0;
  }
  // After a failure out still holds the text received so far, so callers must go by the result.
  return failed ? -1 : static_cast<int>(length);
}

int GSocket::ReadStatus() {
  wchar_t line[128];
  int n = ReadLine(line, 128);
  if (n <= 0) return -1;
  const wchar_t* p = line;
  while (IsBlank(*p)) ++p;
  bool negative = false;
  if (*p == L'+' || *p == L'-') negative = *p++ == L'-';
  long long value = 0;
  while (*p >= L'0' && *p <= L'9') {
    // Digits stop being added once value reaches the int limit, so it cannot overflow long long
    // however long the number is. "4294967296" is built in full and then cut to 2147483647 below.
    if (value < 0x7FFFFFFF) value = value * 10 + (*p - L'0');
    ++p;
  }
  if (value > 0x7FFFFFFF) value = 0x7FFFFFFF;
  return static_cast<int>(negative ? -value : value);
}

int GSocket::SendString(const wchar_t* format, ...) {
  wchar_t text[2048];
  va_list args;
  va_start(args, format);
  fc::WFormatBufferV(text, 2048, format, args);
  va_end(args);
  return Write(text);
}

bool gReadPacket(GSocket& socket, GPacket& packet, uint32_t ms) {
  tagPACKET bytes;
  // ReadWait returns fewer bytes only when the progress callback stopped it; other shortfalls
  // throw.
  if (socket.ReadWait(bytes.bytes, kPacketLength, ms) != kPacketLength) return false;
  // packet is assigned before the checksum test, so after a false result it may no longer hold its
  // former content.
  packet = bytes;
  packet.EndianHeader();
  return packet.Valid();
}

// ---- TCPClient ----

namespace {
thread_local uint32_t connectFailureLevel = LOG_ERROR;
}  // namespace

// Scopes nest: each one saves the level it found and its destructor puts that back, so an inner
// scope has to end before the outer one.
ConnectFailureLevel::ConnectFailureLevel(uint32_t level) : previous_(connectFailureLevel) {
  connectFailureLevel = level;
}

ConnectFailureLevel::~ConnectFailureLevel() { connectFailureLevel = previous_; }

uint32_t ConnectFailureLevel::Current() { return connectFailureLevel; }

TCPClient::TCPClient(const GInetAddress& to) : TCPClient(to, 0) {}

TCPClient::TCPClient(const GInetAddress& to, uint32_t connectMs) : GSocket(to.Family(), SOCK_STREAM, 0) {
  BindOrFail(LocalAddress(to.Family(), nullptr, 0));
  // With a limit the connection is made without blocking and its outcome awaited that long.
  if (connectMs > 0) NonBlockingOrFail();
  sockaddr_storage remote = to.ToSockaddr();
  if (::connect(Socket(), reinterpret_cast<sockaddr*>(&remote), to.SockaddrLength()) != 0) {
    int32_t code = 0;
    if (errno == EINTR || errno == EINPROGRESS) {
      // The connection goes on in the background: wait for its outcome.
      pollfd p{Socket(), POLLOUT, 0};
      const int64_t deadline = fc::clock::MonotonicMs() + connectMs;
      int ready = 0;
      for (;;) {
        int wait = -1;
        // The rest of the limit is worked out again after each interruption. It is held at 0 or
        // above because poll takes a negative wait as endless, which is what -1 asks for when
        // connectMs is 0.
        if (connectMs > 0) wait = static_cast<int>(std::max<int64_t>(0, deadline - static_cast<int64_t>(fc::clock::MonotonicMs())));
        ready = ::poll(&p, 1, wait);
        if (ready >= 0 || errno != EINTR) break;
      }
      int soError = 0;
      socklen_t len = sizeof soError;
      if (ready == 0) {
        // The attempt is still pending, so SO_ERROR would not show a failure; the time-out is set
        // by hand and becomes WSAETIMEDOUT.
        soError = ETIMEDOUT;
      } else {
        // Writability just says that the attempt has ended. SO_ERROR tells how: 0 for a
        // connection, otherwise the errno of the failure.
        getsockopt(Socket(), SOL_SOCKET, SO_ERROR, &soError, &len);
      }
      if (soError != 0) code = gSocketErrorFromErrno(soError);
    } else {
      code = CaptureError();
    }
    if (code != 0) {
      error_ = code;
      std::wstring reason = gSocketErrorText(code);
      nrSysLogBase::GlobalLog(connectFailureLevel, L"Unable to connect to %s port %d: %s.", to.Address(),
                              static_cast<int>(to.Port()), reason.c_str());
      EndSocket();
      Fail(code);
    }
  }
  // Needed for the unlimited connect, which ran in blocking mode; after a limited one it repeats a
  // setting already made.
  NonBlockingOrFail();
  SetNoDelay();
}

// ---- TCPServer ----

TCPServer::TCPServer(short family, uint16_t port) : GSocket(family, SOCK_STREAM, 0) {
  Listen(family, nullptr, port);
}

TCPServer::TCPServer(short family, const storage_addr& address, uint16_t port)
    : GSocket(family, SOCK_STREAM, 0) {
  Listen(family, &address, port);
}

void TCPServer::Listen(short family, const storage_addr* address, uint16_t port) {
  if (port == 0) {
    port = gDefaultListenPort();
    // Undoes the reuse option set by the GSocket constructor. It has to come before the bind,
    // where the option takes effect.
    SetReuse(false);
  }
  BindOrFail(LocalAddress(family, address, port));
  if (::listen(Socket(), SOMAXCONN) != 0) {
    int32_t code = CaptureError();
    LogError(LOG_ERROR, L"Unable to listen on the socket: %s.", code);
    EndSocket();
    Fail(code);
  }
}

int TCPServer::Accept(sockaddr_storage* from, bool* stop) {
  // The flag is written by another thread; it is read atomically.
  if (stop == nullptr) return AcceptLoop(from, nullptr);
  // The flag must outlive the call, since the lambda keeps its pointer.
  return AcceptLoop(from, [stop] { return std::atomic_ref<bool>(*stop).load(); });
}

int TCPServer::Accept(sockaddr_storage* from, const std::atomic<bool>* stop) {
  if (stop == nullptr) return AcceptLoop(from, nullptr);
  return AcceptLoop(from, [stop] { return stop->load(); });
}

int TCPServer::AcceptWaiting(sockaddr_storage* from) {
  // The predicate must not be empty, even though a zero wait returns before calling it: without
  // one AcceptLoop skips the poll and blocks in accept4.
  return AcceptLoop(from, [] { return true; }, 0);
}

int TCPServer::AcceptLoop(sockaddr_storage* from, const std::function<bool()>& stopped, int waitMs) {
  for (;;) {
    if (stopped) {
      for (;;) {
        if (!Valid()) return kInvalidSocket;
        pollfd p{Socket(), POLLIN, 0};
        int r = ::poll(&p, 1, waitMs >= 0 ? waitMs : kAcceptWaitMs);
        if (r > 0) break;
        if (r == 0) {
          // The stop flag is looked at after an empty wait, so a connection that is already queued
          // is still accepted when the flag is set.
          if (waitMs == 0 || stopped()) return kInvalidSocket;
          continue;
        }
        if (errno == EINTR) continue;
        LogError(LOG_ERROR, L"Error selecting TCP socket: %s.", CaptureError());
        return kInvalidSocket;
      }
    }
    // A cancel also wakes the poll, as its shutdown makes the socket ready, so validity is tested
    // again before accepting.
    if (!Valid()) return kInvalidSocket;
    sockaddr_storage record{};
    socklen_t len = Family() == GAF_INET6 ? sizeof(sockaddr_in6) : sizeof(sockaddr_in);
    int fd = ::accept4(Socket(), reinterpret_cast<sockaddr*>(&record), &len, SOCK_CLOEXEC);
    // Cleared after each attempt so that LastAcceptShortage describes the latest one; a plain
    // assignment leaves errno intact for the tests below.
    shortageErrno_ = 0;
    if (fd >= 0) {
      if (from) *from = record;
      return fd;
    }
    // ECONNABORTED concerns one connection that ended before it was accepted, so the loop goes on
    // to the next.
    if (errno == EINTR || errno == ECONNABORTED) continue;
    if (errno == EMFILE || errno == ENFILE || errno == ENOMEM || errno == ENOBUFS) {
      shortageErrno_ = errno;
      return kInvalidSocket;
    }
    int32_t code = CaptureError();
    if (!Valid()) return kInvalidSocket;  // cancelled from another thread
    LogError(LOG_ERROR, L"Error accepting connection: %s.", code);
    return kInvalidSocket;
  }
}

// ---- TCPSession ----

TCPSession::TCPSession(int accepted) : GSocket(accepted) {
  SetNoDelay();
  SetThreadName("tcp-session");
}

TCPSession::~TCPSession() {
  // Derived sessions stop and join their thread in their own destructor; this wakes and
  // waits for a thread that is still blocked on the connection.
  Cancel();
  // The join comes before EndSocket so that the descriptor is not closed while the thread may
  // still be using it.
  Join();
  EndSocket();
}
