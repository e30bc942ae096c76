// Stream sockets: GSocket with time-limited exact reads and writes, text lines and the
// one-byte acknowledgement; TCPClient, TCPServer with a stoppable accept, TCPSession; the
// process-wide byte counters and the code-page conversions of socket text.
//
// Error model: a failing operation logs through the global log, stores the error code in
// the object (g_comm) and throws it as a plain int. Codes are Winsock numbers
// (sockerr.h); GSOCK_TIMEOUT (0xFFAA0000) means time-out. SetWait, ReadLine, ReadStatus
// and Accept report by their result instead; Read, Send and Peek return the platform's
// result (-1 with the thread's last socket error set) and log nothing.
//
// Every socket is close-on-exec, so programs the process starts never inherit it, and
// sends never raise SIGPIPE. Exact reads and writes wait for readiness with their limit
// whatever the socket's blocking mode, so "every wait is limited to N ms" holds in both.
//
// Thread safety: a socket is used by one thread at a time, except that another thread may
// call Cancel to end a blocking call (accept, read, line read) of the owning thread: Cancel
// shuts the connection down, which wakes that call, and the socket counts as closed from
// then on; the descriptor itself is released by EndSocket or the destructor on the owner's
// side. The byte counters are atomic.
#pragma once

#include <sys/socket.h>

#include <atomic>
#include <cstdint>
#include <functional>
#include <string>

#include "foundation/core/sync.h"
#include "transport/inetaddress.h"
#include "transport/packet.h"
#include "transport/sockerr.h"

inline constexpr int kInvalidSocket = -1;
inline constexpr uint32_t kSocketWaitMs = 30000;  // the default limit of a wait
inline constexpr int kCodePageUtf8 = 65001;

// Progress of long reads and writes; owned by the caller.
class GSockCallBack {
 public:
  virtual ~GSockCallBack() = default;
  // total = bytes asked for, done = bytes moved so far. True asks the transfer to stop.
  virtual bool Progress(int total, int done) = 0;
};

class GSocket : public g_comm {
 public:
  // Creates a socket of the library family (2 or 23), type and protocol, with address
  // reuse on. Throws the socket error after logging "Failed to create socket: %s.".
  GSocket(int family, int type, int protocol);
  // Wraps an accepted socket. Throws after logging "Provided socket is invalid." for an
  // invalid handle.
  explicit GSocket(int handle);
  ~GSocket() override;
  GSocket(const GSocket&) = delete;
  GSocket& operator=(const GSocket&) = delete;

  // Closes the descriptor (owner's thread). A closed socket is left as it is.
  void EndSocket();
  // Limits every later blocking receive to ms: a receive that waits longer fails.
  void LimitReceiveWait(uint32_t ms);
  // Ends the connection from any thread: wakes a blocking call of the owner, which then
  // fails or sees the connection closed; Valid() is false from now on.
  void Cancel();

  void SetCallBack(GSockCallBack* callback) { callback_ = callback; }
  int Socket() const { return handle_.load(); }
  bool Valid() const { return handle_.load() != kInvalidSocket && !cancelled_.load(); }
  short Family() const { return family_; }
  int CodePage() const { return codePage_; }
  void SetCodePage(int codePage) { codePage_ = codePage; }

  // Blocking mode on (true) or off. Logs "Failed to set wait option: %s." and returns
  // false on failure.
  bool SetWait(bool wait);
  // The local port (host order), read once from the platform and kept. Throws after
  // logging "Failed to get the socket name: %s.".
  uint16_t Port();

  // Reads exactly size bytes, waiting at most ms each time no data is ready. Returns size,
  // or the bytes read so far when the progress callback asked to stop. A peer that closes
  // early or a wait that runs out throws GSOCK_TIMEOUT.
  int ReadWait(void* buffer, uint32_t size, uint32_t ms);
  // Writes exactly size bytes in pieces of at most 1 MiB, waiting at most ms each time the
  // socket cannot take data. Returns the bytes written.
  int Write(const void* data, uint32_t size, uint32_t ms);
  // The packet's 256 bytes, 30000 ms.
  virtual int Write(const GPacket& packet);
  // The text in the socket's code page (no terminator), 30000 ms.
  virtual int Write(const wchar_t* text);
  // One receive call (counted when positive).
  virtual int Read(void* buffer, uint32_t size);
  // One send call (counted when positive).
  virtual int Send(const void* data, uint32_t size);
  // One receive call that leaves the data queued (not counted).
  virtual int Peek(void* buffer, uint32_t size);

  // Reads one byte with ReadWait; true only for 1.
  bool WaitAck(uint32_t ms);
  void SendAck();
  void SendNack();

  // Reads one line (up to a line feed, carriage returns removed) into out, at most max
  // characters with the terminator; a longer line is cut at a character boundary and read
  // to its end. Returns the length of out, or -1 when the peer closed or reading failed.
  // The line's bytes are converted from the code page once, whole, so characters that
  // arrive in separate pieces stay intact.
  int ReadLine(wchar_t* out, uint32_t max);
  // One line of at most 128 characters: -1 for -1 or an empty line, else the decimal
  // number at its start (blanks and a sign allowed; 0 when none).
  int ReadStatus();
  // Formats printf-style (at most 2047 characters), converts to the code page and writes
  // with a 30000 ms limit. Returns the bytes written.
  int SendString(const wchar_t* format, ...);

 protected:
  // Stores code as the object's error and throws it.
  [[noreturn]] void Fail(int32_t code);
  // The socket error of the last failed call (mapped from errno), stored in the object.
  int32_t CaptureError();
  // Waits until the descriptor is readable (or writable) for at most ms. 1 ready,
  // 0 time-out; -1 failure with the socket error captured.
  int WaitReady(bool forWrite, uint32_t ms);
  void SetFamily(short family) { family_ = family; }
  // Switches SO_REUSEADDR.
  bool SetReuse(bool on);
  // Sends each write at once (no waiting for the peer's acknowledgement of earlier bytes): a
  // reply line and the data after it must not wait out the peer's delayed acknowledgement.
  bool SetNoDelay();
  // Binds to the local address; a failure logs "Unable to bind: %s.  Is the application
  // already running?", closes the socket and throws.
  void BindOrFail(const GInetAddress& local);
  // Switches to non-blocking mode; a failure closes the socket and throws.
  void NonBlockingOrFail();
  // The local address to bind: the given address bytes (any address when null) and port.
  static GInetAddress LocalAddress(short family, const storage_addr* address, uint16_t port);

 private:
  GSockCallBack* callback_ = nullptr;
  uint16_t port_ = 0;
  short family_ = 0;
  int codePage_ = kCodePageUtf8;
  std::atomic<int> handle_{kInvalidSocket};
  std::atomic<bool> cancelled_{false};
};

// For its life, on the thread that made it, a TCPClient that cannot connect logs the failure
// at the given level in place of an error: for a caller that tries again and says itself when
// it gives up (the gateway's first tries, made while its manager may not listen yet).
class ConnectFailureLevel {
 public:
  explicit ConnectFailureLevel(uint32_t level);
  ~ConnectFailureLevel();
  ConnectFailureLevel(const ConnectFailureLevel&) = delete;
  ConnectFailureLevel& operator=(const ConnectFailureLevel&) = delete;
  // The level of the calling thread's failures (LOG_ERROR outside any scope).
  static uint32_t Current();

 private:
  uint32_t previous_;
};

// A connected stream socket; non-blocking after construction.
class TCPClient : public GSocket {
 public:
  // Binds any local address with a system-chosen port and connects to the address.
  // Failures log "Unable to bind: %s.  Is the application already running?" or "Unable to
  // connect to %s: %s." (at the ConnectFailureLevel in force), close the socket and throw.
  explicit TCPClient(const GInetAddress& to);
  // The same, giving up after connectMs (0: no limit) with WSAETIMEDOUT.
  TCPClient(const GInetAddress& to, uint32_t connectMs);
};

class TCPServer : public GSocket {
 public:
  // Listens on any address (or the given one) on the port. Port 0 means the default
  // listening port (gDefaultListenPort, 30000 unless set) with address reuse off.
  // Failures log "Unable to bind: %s.  Is the application already running?" or "Unable
  // to listen on the socket: %s.", close the socket and throw.
  TCPServer(short family, uint16_t port);
  TCPServer(short family, const storage_addr& address, uint16_t port);

  // Accepts one connection. With a stop flag it waits for a connection in waits of 2 s
  // and returns kInvalidSocket once the flag is set; without one it blocks. The accepted
  // descriptor is close-on-exec. Failures log and return kInvalidSocket; so does a
  // cancelled socket, quietly. A shortage of descriptors or memory (EMFILE, ENFILE,
  // ENOMEM, ENOBUFS) is not logged here: it returns kInvalidSocket with
  // LastAcceptShortage() true, for the caller to pause and try again.
  int Accept(sockaddr_storage* from, const std::atomic<bool>* stop);
  // The same with a plain flag that the setting thread writes through std::atomic_ref.
  int Accept(sockaddr_storage* from, bool* stop);
  // Accepts a connection that is waiting already, without waiting for one: kInvalidSocket
  // when none is (and on the failures of Accept, with the same logging and shortage).
  int AcceptWaiting(sockaddr_storage* from);
  // Whether the last failed accept was a passing shortage, and its errno.
  bool LastAcceptShortage() const { return shortageErrno_ != 0; }
  int LastAcceptErrno() const { return shortageErrno_; }

 private:
  void Listen(short family, const storage_addr* address, uint16_t port);
  // With waitMs 0 it takes only a connection that is waiting already.
  int AcceptLoop(sockaddr_storage* from, const std::function<bool()>& stopped, int waitMs = -1);

  int shortageErrno_ = 0;  // the accepting thread's own
};

// An accepted connection served by its own thread. Derived classes provide Run() and, first
// thing in their destructor, end their thread (Cancel() wakes a blocked read) and Join() it,
// since the thread uses the whole object.
class TCPSession : public GSocket, public SimpleThread {
 public:
  explicit TCPSession(int accepted);
  ~TCPSession() override;
};

// Closes a connection that Accept returned and that is refused before a session takes it.
void gCloseAccepted(int accepted);
// Whether the peer of an accepted socket has already closed or reset the connection without
// sending a byte: nothing can be served on it (looks without waiting and takes nothing).
bool gAcceptedPeerGone(int accepted);

// Reads one whole packet (exactly 256 bytes, waiting at most ms each time no data is ready)
// from a stream connection. True only when the packet's checksum is right; a short read, a
// time-out or a broken connection throws as ReadWait does.
bool gReadPacket(GSocket& socket, GPacket& packet, uint32_t ms);

// The default port of TCPServer(…, 0) and the first port of UDPServer's search: 30000
// unless set (ports come from the configuration, so tests can run side by side).
uint16_t gDefaultListenPort();
void gSetDefaultListenPort(uint16_t port);

// Bytes sent and received by every socket of the process (32-bit, wrapping). With reset
// the counter is set to 0 after it was read.
uint32_t gTotalSent(bool reset);
uint32_t gTotalRecv(bool reset);
// Adds to the counters (the socket classes do this; exposed for the UDP layer).
void gAddSent(uint32_t n);
void gAddRecv(uint32_t n);

// Code-page conversions of socket, file and archive text.
void gToWide(std::wstring& out, const char* text, int codePage);
void gToNarrow(std::string& out, const wchar_t* text, int codePage);
