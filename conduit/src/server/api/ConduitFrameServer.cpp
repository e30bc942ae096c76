// The frame server's thread runs its own poll loop over the listening socket, a wake pipe and
// every connection that no request thread or cache worker holds. It reads request headers as
// their bytes arrive, without waiting, and hands every complete request (but NoOp) to a request
// thread, so no client can hold another; the replies of frame reads are written by the cache's
// workers (see ConduitFrameCache).
#include "ConduitFrameServer.h"

#include <fcntl.h>
#include <poll.h>
#include <pthread.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cinttypes>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <list>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "ConduitFrameAdmission.h"
#include "ConduitFrameCache.h"
#include "ConduitFrameClient.h"
#include "ConduitFrameServerAPI.h"
#include "ConduitNodeHandle.h"
#include "loggerBase/CoMsg.h"
#include "osal/CoException.h"
#include "osal/CoTime.h"
#include "rcApi/rcAttrStream.h"
#include "tcp/CoIoTcpServerHandler.h"
#include "threads/CoTask.h"
#include "threads/CoThread.h"
#include "threads/CoThreadMgr.h"

using Conduit::CoMsg;
using Conduit::CoMsgBuilder;
using Conduit::CoIoTcpDescriptor;

#define FS_DEBUG CoMsgBuilder<0>(__FILE__, __LINE__, CoMsg::postDebug)
#define FS_NOTICE CoMsgBuilder<0>(__FILE__, __LINE__, CoMsg::postNotice)
#define FS_WARN CoMsgBuilder<0>(__FILE__, __LINE__, CoMsg::postWarning)
#define FS_ERROR CoMsgBuilder<0>(__FILE__, __LINE__, CoMsg::postError)

namespace {

constexpr size_t kCommandToken = 64;
constexpr size_t kIdToken = 1024;
constexpr size_t kIntegerToken = 64;
constexpr int kPushChunk = 1048576;
// Waits of the request threads last at most this long, so a stop is seen promptly.
constexpr unsigned kWaitSliceMs = 100;
const char* const kBadSize = "Invalid size in frame request";
const char* const kBusy = "The frame server is busy with other transfers; try again later";

uint64_t systemClockMs() { return Conduit::CoTime::getMonotonicTime() / 1000; }

// When the request served by this thread last moved a byte (or was handed to it): a transfer
// stalls when no byte moved for the request time-out since then.
thread_local uint64_t tLastMoveMs = 0;

}  // namespace

// The request headers, as the frame server's loop reads them.
namespace conduit_frame_request {

// One request as its header announced it.
struct FrameRequest {
  int code = FRAME_UNKNOWN;
  std::string id;
  long long i0 = 0, i1 = 0, i2 = 0, i3 = 0, i4 = 0;
  uint64_t startMs = 0;  // when its first byte arrived
};

// The header of the next request of one connection, token by token as the bytes arrive.
class HeaderReader {
 public:
  enum Result { MORE, DONE, FAILED };

  bool started() const { return started_; }
  uint64_t startMs() const { return startMs_; }
  void start(uint64_t nowMs) {
    if (!started_) {
      started_ = true;
      startMs_ = nowMs;
    }
  }

  // Takes bytes up to the end of the header; answers how many it took.
  size_t feed(const char* data, size_t n, Result& result) {
    result = MORE;
    for (size_t i = 0; i < n; ++i) {
      if (data[i] != '\0') {
        current_.push_back(data[i]);
        if (current_.size() >= capacity(tokens_.size())) {
          FS_ERROR("Invalid frame server command received.");
          result = FAILED;
          return i + 1;
        }
        continue;
      }
      tokens_.push_back(std::move(current_));
      current_.clear();
      if (tokens_.size() == 1) {
        code_ = ConduitFrameCommandFromStr(tokens_[0].c_str());
        if (code_ == FRAME_UNKNOWN) {
          result = FAILED;
          return i + 1;
        }
      }
      if (tokens_.size() == tokenCount(code_)) {
        result = DONE;
        return i + 1;
      }
    }
    return n;
  }

  // The complete request; the reader is ready for the next one.
  FrameRequest take() {
    FrameRequest r;
    r.code = code_;
    r.startMs = startMs_;
    if (tokens_.size() > 1) r.id = tokens_[1];
    auto number = [&](size_t i) { return i < tokens_.size() ? std::strtoll(tokens_[i].c_str(), nullptr, 10) : 0LL; };
    r.i0 = number(2);
    if (code_ == FRAME_READ_STREAM) {
      r.i2 = number(3);
      r.i3 = number(4);
      r.i4 = number(5);
    } else {
      r.i1 = number(3);
    }
    *this = HeaderReader();
    return r;
  }

 private:
  static size_t capacity(size_t index) { return index == 0 ? kCommandToken : index == 1 ? kIdToken : kIntegerToken; }
  static size_t tokenCount(int code) {
    switch (code) {
      case FRAME_NOOP:
      case FRAME_INVALIDATE_CACHE: return 1;
      case FRAME_READ_STREAM: return 6;
      case FRAME_READ_PARAMS:
      case FRAME_READ_AHEAD_PARAMS:
      case FRAME_READ_PARAMS_NOACK:
      case FRAME_READ_AHEAD_REDIRECT: return 4;
      default: return 3;
    }
  }

  std::vector<std::string> tokens_;
  std::string current_;
  int code_ = FRAME_UNKNOWN;
  bool started_ = false;
  uint64_t startMs_ = 0;
};

}  // namespace conduit_frame_request

using conduit_frame_request::FrameRequest;
using conduit_frame_request::HeaderReader;
using conduit_frame_admission::addressShare;

// The frame port's connections and their requests.
class ConduitFrameServerContext {
 public:
  ConduitFrameServerContext(int firstPort, int lastPort, ConduitFrameServerAPI* api, int readAheads,
                            ConduitFrameServer::Clock clock)
      : ConduitFrameServerContext(firstPort, lastPort, api, readAheads, std::move(clock),
                                  conduit_frame_admission::Limits::fromEnvironment()) {}
  ConduitFrameServerContext(int firstPort, int lastPort, ConduitFrameServerAPI* api, int readAheads,
                            ConduitFrameServer::Clock clock, const conduit_frame_admission::Limits& limits)
      : api_(api),
        clock_(clock ? std::move(clock) : ConduitFrameServer::Clock(&systemClockMs)),
        timeoutMs_(limits.timeoutMs),
        maxPushSize_(limits.maxPushSize),
        maxRequests_(limits.maxRequests),
        maxConnections_(limits.maxConnections),
        listener_(*this, firstPort, lastPort, limits.tcpBufferSize) {
    if (!listener_.error().empty()) Conduit::CoException(__LINE__, __FILE__).fire(listener_.error().c_str(), nullptr);
    if (::pipe2(wake_, O_CLOEXEC | O_NONBLOCK) != 0) wake_[0] = wake_[1] = -1;
    FS_DEBUG("Frame Server Handler listening on TCP port '%d'", listener_.port());
    cache_ = std::make_unique<ConduitFrameCache>(api, readAheads, timeoutMs_);
  }
  ConduitFrameServerContext(const ConduitFrameServerContext&) = delete;
  ConduitFrameServerContext& operator=(const ConduitFrameServerContext&) = delete;

  ~ConduitFrameServerContext() {
    // The request threads give up their waits and end; then the workers answer what they
    // hold and end, before any connection goes.
    stopping_ = true;
    for (auto& r : requests_) r->thread.join();
    requests_.clear();
    cache_.reset();
    connections_.clear();
    if (wake_[0] >= 0) ::close(wake_[0]);
    if (wake_[1] >= 0) ::close(wake_[1]);
  }

  int port() const { return listener_.port(); }

  // One pass of the loop: waits up to timeoutMs for a connection, request bytes or a wake-up.
  void pass(int timeoutMs) {
    std::vector<pollfd> fds;
    std::vector<Connection*> polled;
    fds.push_back({listener_.descriptor()->id(), POLLIN, 0});
    if (wake_[0] >= 0) fds.push_back({wake_[0], POLLIN, 0});
    for (auto& c : connections_) {
      if (c->client.workerOwned() || !c->client.connection().isValid()) continue;
      fds.push_back({c->client.connection().id(), POLLIN, 0});
      polled.push_back(c.get());
    }
    const size_t firstClient = fds.size() - polled.size();
    const int ready = ::poll(fds.data(), fds.size(), timeoutMs);
    if (ready > 0) {
      if (wake_[0] >= 0 && (fds[1].revents & POLLIN) != 0) {
        char drain[64];
        while (::read(wake_[0], drain, sizeof drain) > 0) {
        }
      }
      for (size_t i = 0; i < polled.size(); ++i) {
        if (fds[firstClient + i].revents == 0) continue;
        readHeader(*polled[i]);
      }
      if ((fds[0].revents & POLLIN) != 0) {
        // Every waiting connection, so that a burst of clients is not held in the short
        // listen queue.
        for (int i = 0; i < 64; ++i) {
          const size_t before = connections_.size();
          if (!listener_.handleRead() || connections_.size() == before) break;
        }
      }
    }
    closeLateHeaders();
    reapRequests();
    removeDeadClients();
  }

  void accept(CoIoTcpDescriptor* connection) {
    removeDeadClients();
    std::string peer;
    connection->getPeerIP(peer);
    if (!admit(peer)) {
      delete connection;
      return;
    }
    const int fd = wake_[1];
    connections_.push_back(std::make_unique<Connection>(connection, [fd] {
      const char b = 1;
      if (fd >= 0 && ::write(fd, &b, 1) < 0) {
      }
    }));
    connections_.back()->peer = std::move(peer);
    connections_.back()->sinceMs = nowMs();
    FS_DEBUG("New Frame Server Client on socket %d", connection->id());
  }

 private:
  class Listener : public Conduit::CoIoTcpServerHandler {
   public:
    Listener(ConduitFrameServerContext& owner, int first, int last, int bufferSize)
        : CoIoTcpServerHandler(first, last, bufferSize, bufferSize), owner_(owner) {}
    bool handleConnection(CoIoTcpDescriptor* connection) override {
      owner_.accept(connection);
      return true;
    }
    std::string error() const {
      if (listener().isValid() && getPort() > 0) return std::string();
      return listener().lastError().empty() ? std::string("Unable to listen on the frame port") : listener().lastError();
    }
    int port() const { return getPort(); }

   private:
    ConduitFrameServerContext& owner_;
  };

  // A connection and the header of its next request (read by the loop thread only).
  struct Connection {
    Connection(CoIoTcpDescriptor* c, std::function<void()> wake) : client(c, std::move(wake)) {}
    ConduitFrameServerClient client;
    HeaderReader header;
    std::string peer;      // the peer's address
    bool requested = false;  // a request header was completed
    uint64_t sinceMs = 0;  // accepted, or its last request header completed
  };

  // A request being served on a thread of its own.
  struct RequestThread {
    std::thread thread;
    std::atomic<bool> done{false};
    std::string peer;
  };

  // Whether a new connection from peer may be served: true when there is room, also when a
  // waiting connection gave way to it (ConduitFrameAdmission); a connection serving a request
  // never gives way.
  bool admit(const std::string& peer) {
    size_t open = 0, fromPeer = 0;
    std::vector<conduit_frame_admission::Waiting> waiting;
    std::vector<Connection*> waitingConnections;
    for (const auto& c : connections_) {
      const bool held = c->client.workerOwned();
      if (!held && !c->client.connection().isValid()) continue;
      ++open;
      fromPeer += c->peer == peer;
      if (held) continue;
      const bool halfHeader = c->header.started();
      waiting.push_back({&c->peer, halfHeader, c->requested, halfHeader ? c->header.startMs() : c->sinceMs});
      waitingConnections.push_back(c.get());
    }
    const conduit_frame_admission::Decision d =
        conduit_frame_admission::admit(peer, open, fromPeer, waiting, maxConnections_, nowMs());
    if (!d.line.empty()) floodLog("%s", d.line.c_str());
    if (d.givesWay >= 0) waitingConnections[static_cast<size_t>(d.givesWay)]->client.connection().close();
    return d.admitted;
  }

  // A line at notice level at most once a minute, every line at debug level.
  template <typename... Args>
  void floodLog(const char* format, Args... args) {
    if (floodLog_.noticeDue(nowMs())) {
      FS_NOTICE(format, args...);
    } else {
      FS_DEBUG(format, args...);
    }
  }

  uint64_t nowMs() const { return clock_(); }

  void removeDeadClients() {
    connections_.remove_if([](const std::unique_ptr<Connection>& c) {
      return !c->client.workerOwned() && !c->client.connection().isValid();
    });
  }

  void reapRequests() {
    requests_.remove_if([](const std::unique_ptr<RequestThread>& r) {
      if (!r->done.load()) return false;
      r->thread.join();
      return true;
    });
  }

  // A header begun and not complete within the request time-out closes its connection, and
  // so does a new connection that has not begun a request within that time: a frame client
  // connects as it sends its first request, so such a connection only holds a descriptor.
  void closeLateHeaders() {
    const uint64_t now = nowMs();
    for (auto& c : connections_) {
      if (c->client.workerOwned() || !c->client.connection().isValid()) continue;
      if (!c->header.started()) {
        if (c->requested || now - c->sinceMs < static_cast<uint64_t>(timeoutMs_)) continue;
        floodLog("Frame connection from %s closed: no request begun within %d s", c->peer.c_str(), timeoutMs_ / 1000);
        c->client.connection().close();
        continue;
      }
      if (now - c->header.startMs() < static_cast<uint64_t>(timeoutMs_)) continue;
      FS_ERROR("Cannot read from socket: %s", "Connection timed out");
      c->client.connection().close();
    }
  }

  // Takes what has arrived of the connection's request headers without waiting; a complete
  // request goes to a request thread.
  void readHeader(Connection& c) {
    CoIoTcpDescriptor& socket = c.client.connection();
    for (;;) {
      char buffer[2048];
      const ssize_t n = ::recv(socket.id(), buffer, sizeof buffer, MSG_PEEK | MSG_DONTWAIT);
      if (n < 0 && errno == EINTR) continue;
      if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) return;
      if (n <= 0) {
        if (n < 0 || c.header.started()) {
          FS_ERROR("Cannot read from socket: %s", n < 0 ? std::strerror(errno) : "Connection closed by peer");
        }
        socket.close();
        return;
      }
      c.header.start(nowMs());
      HeaderReader::Result result = HeaderReader::MORE;
      const size_t used = c.header.feed(buffer, static_cast<size_t>(n), result);
      // Only the header's bytes are taken; what follows belongs to the request's payload.
      if (::recv(socket.id(), buffer, used, MSG_DONTWAIT) != static_cast<ssize_t>(used) ||
          result == HeaderReader::FAILED) {
        FS_DEBUG("Error reading header information");
        socket.close();
        return;
      }
      if (result == HeaderReader::MORE) continue;
      FrameRequest request = c.header.take();
      c.requested = true;
      c.sinceMs = nowMs();
      if (request.code == FRAME_NOOP) continue;
      dispatch(c, std::move(request));
      return;
    }
  }

  void dispatch(Connection& c, FrameRequest request) {
    reapRequests();
    ConduitFrameServerClient& client = c.client;
    size_t fromPeer = 0;
    for (const auto& r : requests_) fromPeer += r->peer == c.peer;
    const bool overShare = fromPeer >= addressShare(maxRequests_);
    if (overShare || requests_.size() >= maxRequests_) {
      if (overShare) {
        FS_WARN("Frame request for '%s' from %s refused: %d requests of that address are being served, its share",
                request.id.c_str(), c.peer.c_str(), static_cast<int>(fromPeer));
      } else {
        FS_WARN("Frame request for '%s' from %s refused: %d requests are being served", request.id.c_str(),
                c.peer.c_str(), static_cast<int>(requests_.size()));
      }
      // A file transfer is told so and the connection stays in step; another request, whose
      // reply cannot say it, ends the connection.
      std::string answer;
      if (request.code == FRAME_PULL_FILE) answer = std::string("0", 2);
      if (request.code == FRAME_PULL_FILE || request.code == FRAME_PUSH_FILE) answer += std::string(kBusy) + '\0';
      if (answer.empty() ||
          ::send(client.connection().id(), answer.data(), answer.size(), MSG_DONTWAIT | MSG_NOSIGNAL) !=
              static_cast<ssize_t>(answer.size())) {
        client.connection().close();
      }
      return;
    }
    client.takeOver();
    auto r = std::make_unique<RequestThread>();
    r->peer = c.peer;
    RequestThread* self = r.get();
    r->thread = std::thread([this, self, &client, request = std::move(request), handedMs = nowMs()] {
      ::pthread_setname_np(::pthread_self(), "Frame Request");
      tLastMoveMs = handedMs;
      bool handedOver = false;
      bool ok = false;
      try {
        ok = serve(client, request, handedOver);
      } catch (const std::exception& e) {
        FS_ERROR("Frame request '%s' failed: %s", request.id.c_str(), e.what());
      } catch (...) {
        FS_ERROR("Frame request '%s' failed", request.id.c_str());
      }
      if (!handedOver) {
        if (!ok) client.connection().close();
        client.handBack();
      }
      self->done = true;
    });
    requests_.push_back(std::move(r));
  }

  // ---- the request threads' I/O: every wait ends at the request's deadline or stall ----
  bool expired(CoIoTcpDescriptor& c, uint64_t deadline, const char* what, size_t n) {
    if (stopping_.load()) {
      FS_ERROR("Unable to %s %d bytes: %s", what, static_cast<int>(n), "The frame server is stopping");
      c.close();
      return true;
    }
    if (nowMs() < deadline) return false;
    FS_ERROR("Unable to %s %d bytes: %s", what, static_cast<int>(n), "The request's time is up");
    c.close();
    return true;
  }

  // Moves n bytes through step (which moves up to its first argument's bytes, waiting at most
  // its second argument's milliseconds, and answers how many it moved, 0 or -1 as the
  // descriptor's calls do). Fails at the request's deadline, at a stop, and when no byte moved
  // for the request time-out: a peer that stops sending or reading holds its request slot no
  // longer than that, however large the transfer it announced.
  template <typename Step>
  bool moveBytes(CoIoTcpDescriptor& c, size_t n, uint64_t deadline, bool reading, Step step) {
    const char* what = reading ? "read" : "write";
    uint64_t& lastMove = tLastMoveMs;
    while (n > 0) {
      if (expired(c, deadline, what, n)) return false;
      const unsigned chunk = static_cast<unsigned>(std::min<size_t>(n, 1u << 20));
      int moved = step(chunk, kWaitSliceMs);
      if (moved == 0 && nowMs() - lastMove >= static_cast<uint64_t>(timeoutMs_)) {
        // What became ready while the clock was read still counts as progress.
        moved = step(chunk, 0);
        if (moved == 0) {
          std::string peer;
          c.getPeerIP(peer);
          FS_WARN("Frame connection from %s closed: no byte %s for %d s (%d bytes left to %s)", peer.c_str(),
                  reading ? "arrived" : "was taken", timeoutMs_ / 1000, static_cast<int>(n), what);
          c.close();
          return false;
        }
      }
      if (moved == 0) continue;
      if (moved < 0) {
        FS_ERROR("Unable to %s %d bytes: %s", what, static_cast<int>(n), c.lastError().c_str());
        if (reading) c.close();
        return false;
      }
      lastMove = nowMs();
      n -= static_cast<size_t>(moved);
    }
    return true;
  }

  // Exactly n bytes (see moveBytes).
  bool readBytes(CoIoTcpDescriptor& c, char* buffer, size_t n, uint64_t deadline) {
    return moveBytes(c, n, deadline, true, [&](unsigned chunk, unsigned waitMs) {
      const int got = c.nonBlockingReadSelect(buffer, chunk, waitMs);
      if (got > 0) buffer += got;
      return got;
    });
  }

  bool writeBytes(CoIoTcpDescriptor& c, const char* data, size_t n, uint64_t deadline) {
    return moveBytes(c, n, deadline, false, [&](unsigned chunk, unsigned waitMs) {
      const int written = c.nonBlockingWriteSelect(data, chunk, waitMs);
      if (written > 0) data += written;
      return written;
    });
  }
  bool writeText(CoIoTcpDescriptor& c, const std::string& text, uint64_t deadline) {
    return writeBytes(c, text.c_str(), text.size() + 1, deadline);
  }
  bool writeNumber(CoIoTcpDescriptor& c, long long value, uint64_t deadline) {
    return writeText(c, std::to_string(value), deadline);
  }

  // The deadline of a request that moves this many bytes.
  uint64_t deadlineFor(const FrameRequest& r, long long bytes) const {
    const long long extra = std::max<long long>(bytes, 0) / ConduitFrameServer::kMinTransferRate * 1000;
    return r.startMs + static_cast<uint64_t>(timeoutMs_) + static_cast<uint64_t>(extra);
  }

  static bool validSize(long long size, bool zeroAllowed) {
    return size <= ConduitFrameServer::kMaxBufferSize && (size > 0 || (zeroAllowed && size == 0));
  }

  // ---- serving, on the request's thread ----
  // False when the connection is to be closed. handedOver tells that a cache worker took the
  // connection to write the reply (and hands it back itself).
  bool serve(ConduitFrameServerClient& client, const FrameRequest& r, bool& handedOver) {
    CoIoTcpDescriptor& c = client.connection();
    switch (r.code) {
      case FRAME_INVALIDATE_CACHE:
        return invalidate(c, deadlineFor(r, 0));
      case FRAME_READ:
      case FRAME_READ_NOACK:
      case FRAME_READ_PARAMS:
      case FRAME_READ_PARAMS_NOACK:
        return readFrame(client, r, r.code == FRAME_READ_PARAMS || r.code == FRAME_READ_PARAMS_NOACK,
                         r.code == FRAME_READ_NOACK || r.code == FRAME_READ_PARAMS_NOACK, handedOver);
      case FRAME_READ_AHEAD:
      case FRAME_READ_AHEAD_PARAMS:
      case FRAME_READ_AHEAD_REDIRECT:
        return readAhead(c, r, r.code != FRAME_READ_AHEAD, r.code == FRAME_READ_AHEAD_REDIRECT);
      case FRAME_WRITE:
        return writeFrame(c, r);
      case FRAME_PULL_FILE:
        return pullFile(c, r);
      case FRAME_PUSH_FILE:
        return pushFile(c, r);
      case FRAME_READ_STREAM:
        return readStream(c, r);
      default:
        return false;
    }
  }

  bool readParams(CoIoTcpDescriptor& c, long long size, std::vector<char>& params, uint64_t deadline) {
    if (!validSize(size, true)) {
      FS_ERROR("%s: parameters of %lld bytes", kBadSize, size);
      return false;
    }
    return readPayload(c, static_cast<size_t>(size), params, deadline);
  }

  // Exactly n bytes into out, which grows as they arrive: a request that announces a large
  // payload and sends it slowly, or not at all, holds no more memory than it sent.
  bool readPayload(CoIoTcpDescriptor& c, size_t n, std::vector<char>& out, uint64_t deadline) {
    out.clear();
    while (out.size() < n) {
      const size_t have = out.size();
      out.resize(have + std::min<size_t>(n - have, kPushChunk));
      if (!readBytes(c, out.data() + have, out.size() - have, deadline)) return false;
    }
    return true;
  }

  bool readFrame(ConduitFrameServerClient& client, const FrameRequest& r, bool withParams, bool notAcknowledged,
                 bool& handedOver) {
    FS_DEBUG("Calling readFrame( %s, %lld, %lld)", r.id.c_str(), r.i0, r.i1);
    if (!validSize(r.i0, false)) {
      // The client waits for that many bytes, which are not sent: the connection ends.
      FS_ERROR("%s: frame of %lld bytes", kBadSize, r.i0);
      return false;
    }
    std::vector<char> params;
    if (withParams && !readParams(client.connection(), r.i1, params, deadlineFor(r, r.i1))) return false;
    {
      std::lock_guard<std::mutex> guard(cacheMutex_);
      if (!cache_->readFrame(r.id, static_cast<int>(r.i0), std::move(params), &client, notAcknowledged)) return false;
    }
    handedOver = true;  // the worker answers and hands the connection back: no more use of it here
    FS_DEBUG("Done Calling readFrame( %s )", r.id.c_str());
    return true;
  }

  class TargetSource : public ConduitDaemonInfoMgr {
   public:
    explicit TargetSource(const ConduitDaemonInfo& info) : info_(info) {}
    void invalidate() override {}
    ConduitDaemonInfo* getDaemonInfo() override { return &info_; }
    const char* lastError() override { return ""; }

   private:
    ConduitDaemonInfo info_;
  };

  bool readAhead(CoIoTcpDescriptor& c, const FrameRequest& r, bool withParams, bool redirect) {
    FS_DEBUG("Calling readAhead( %s, %lld, %lld)", r.id.c_str(), r.i0, withParams ? r.i1 : 0);
    const uint64_t deadline = deadlineFor(r, withParams ? r.i1 : 0);
    std::vector<char> params;
    if (withParams && !readParams(c, r.i1, params, deadline)) return false;
    if (redirect) {
      try {
        ConduitServerInfo target;
        if (api_->redirectReadAhead(r.id.c_str(), params.empty() ? nullptr : params.data(),
                                    static_cast<int>(params.size()), target)) {
          TargetSource source(target.getDaemonInfo());
          ConduitFrameConnection connection(&source, 0, 0);
          ConduitFrameClientAPI forward(&connection, target.getDaemonInfo());
          FS_DEBUG("Redirecting readAhead( %s, %lld ) to '%s:%d'", r.id.c_str(), r.i0, target.getHostname(),
                   target.getDaemonInfo().getFramePort());
          bool further = false;
          ConduitDaemonInfo furtherTarget;
          forward.readAhead(ConduitFrameId(r.id.c_str()), params.empty() ? nullptr : params.data(),
                            static_cast<unsigned>(params.size()), static_cast<int>(r.i0), further, furtherTarget);
          const std::string stream =
              (further ? furtherTarget : target.getDaemonInfo()).toAttrStream().getStreamStr();
          return writeNumber(c, static_cast<long long>(stream.size()), deadline) &&
                 writeBytes(c, stream.data(), stream.size(), deadline);
        }
      } catch (const std::exception& e) {
        FS_DEBUG("Redirection of %s failed: %s", r.id.c_str(), e.what());
      } catch (...) {
      }
      if (!writeNumber(c, 0, deadline)) return false;
    }
    if (validSize(r.i0, false)) {
      try {
        std::lock_guard<std::mutex> guard(cacheMutex_);
        cache_->startReadAhead(r.id, static_cast<int>(r.i0), std::move(params));
      } catch (...) {
      }
    }
    return true;
  }

  bool writeFrame(CoIoTcpDescriptor& c, const FrameRequest& r) {
    const uint64_t deadline = deadlineFor(r, r.i0);
    if (!validSize(r.i0, true)) {
      FS_ERROR("%s: frame of %lld bytes", kBadSize, r.i0);
      writeText(c, kBadSize, deadline);
      return false;  // the frame bytes that follow cannot be taken
    }
    std::vector<char> buffer;
    if (!readPayload(c, static_cast<size_t>(r.i0), buffer, deadline)) return false;
    if (buffer.empty()) buffer.resize(1);
    FS_DEBUG("Calling writeFrame( %s, %p, %lld )", r.id.c_str(), static_cast<void*>(buffer.data()), r.i0);
    std::string status;
    try {
      api_->writeFrame(r.id.c_str(), buffer.data(), static_cast<int>(r.i0));
    } catch (const std::exception& e) {
      status = *e.what() != '\0' ? e.what() : "Unknown error";
      FS_WARN("%s", status.c_str());
    }
    return writeText(c, status, deadline);
  }

  bool readStream(CoIoTcpDescriptor& c, const FrameRequest& r) {
    const long long size = r.i0, a = r.i2, unit = r.i3, count = r.i4;
    FS_DEBUG("Calling readStream( %s, %lld, %lld, %lld, %lld )", r.id.c_str(), size, a, unit, count);
    const uint64_t deadline = deadlineFor(r, size);
    if (!validSize(size, true) || unit < 0 || count < 0 || unit > ConduitFrameServer::kMaxBufferSize ||
        count > ConduitFrameServer::kMaxBufferSize) {
      return writeText(c, kBadSize, deadline);
    }
    int delivered = static_cast<int>(count);
    std::vector<char> buffer(static_cast<size_t>(std::max<long long>(size, 1)));
    try {
      api_->readStream(r.id.c_str(), buffer.data(), static_cast<int>(size), static_cast<int>(a),
                       static_cast<int>(unit), delivered);
    } catch (const std::exception& e) {
      if (*e.what() != '\0') return writeText(c, e.what(), deadline);
      writeText(c, "Unknown error", deadline);
      return false;
    } catch (...) {
      writeText(c, "Unknown error", deadline);
      return false;
    }
    const long long bytes = static_cast<long long>(delivered) * unit;
    if (delivered < 0 || bytes > size) {
      FS_ERROR("Stream %s: %d units of %lld bytes do not fit a buffer of %lld bytes", r.id.c_str(), delivered, unit,
               size);
      return writeText(c, "Stream read exceeds its buffer", deadline);
    }
    return writeText(c, "", deadline) && writeNumber(c, delivered, deadline) &&
           writeBytes(c, buffer.data(), static_cast<size_t>(bytes), deadline);
  }

  bool invalidate(CoIoTcpDescriptor& c, uint64_t deadline) {
    FS_DEBUG("Calling invalidateCache()");
    {
      std::lock_guard<std::mutex> guard(cacheMutex_);
      cache_->invalidate();
    }
    std::string status;
    try {
      api_->invalidateCache();
    } catch (const std::exception& e) {
      status = e.what();
    }
    return writeText(c, status, deadline);
  }

  // The path of a transfer's stream, or the failure text (a refusal included).
  bool streamPath(CoIoTcpDescriptor& c, const FrameRequest& r, std::string& path, std::string& error) {
    ConduitFileTransfer transfer;
    transfer.push = r.code == FRAME_PUSH_FILE;
    transfer.size = transfer.push ? r.i0 : 0;
    c.getPeerIP(transfer.peerIp);
    try {
      path = api_->transferFilePath(r.id.c_str(), transfer).c_str();
      if (path.empty()) error = ConduitFrameInvalidStreamIdText();
    } catch (const std::exception& e) {
      error = *e.what() != '\0' ? e.what() : "Unknown error";
    }
    return error.empty();
  }

  bool pullFile(CoIoTcpDescriptor& c, const FrameRequest& r) {
    const long long chunk = r.i0;
    FS_DEBUG("Calling pullFile( %s, %lld )", r.id.c_str(), chunk);
    uint64_t deadline = deadlineFor(r, 0);
    std::string path, error;
    if (!validSize(chunk, false)) {
      FS_ERROR("%s: chunks of %lld bytes", kBadSize, chunk);
      return writeNumber(c, 0, deadline) && writeText(c, kBadSize, deadline);
    }
    if (!streamPath(c, r, path, error)) return writeNumber(c, 0, deadline) && writeText(c, error, deadline);
    FILE* file = std::fopen(path.c_str(), "rbe");
    struct stat st {};
    if (file == nullptr || ::fstat(::fileno(file), &st) != 0 || !S_ISREG(st.st_mode)) {
      error = file == nullptr ? std::strerror(errno) : "Not a regular file";
      if (file != nullptr) std::fclose(file);
      FS_ERROR("Unable to open file '%s' for reading: %s", path.c_str(), error.c_str());
      return writeNumber(c, 0, deadline) && writeText(c, error, deadline);
    }
    long long remaining = static_cast<long long>(st.st_size);
    deadline = deadlineFor(r, remaining);
    bool ok = writeNumber(c, remaining, deadline);
    std::vector<char> buffer(static_cast<size_t>(std::max<long long>(std::min(chunk, remaining), 1)));
    while (ok && remaining > 0) {
      const size_t n = static_cast<size_t>(std::min(chunk, remaining));
      if (error.empty() && std::fread(buffer.data(), 1, n, file) != n) {
        error = std::ferror(file) ? std::strerror(errno) : "File ended early";
        FS_ERROR("Unable to read file '%s': %s", path.c_str(), error.c_str());
      }
      if (!error.empty()) std::memset(buffer.data(), 0, n);
      ok = writeBytes(c, buffer.data(), n, deadline);
      remaining -= static_cast<long long>(n);
    }
    std::fclose(file);
    return ok && writeText(c, error, deadline);
  }

  // Why a push of size bytes to path cannot be taken, or "".
  std::string pushRefusal(const std::string& path, long long size) const {
    char text[256];
    if (size > maxPushSize_) {
      std::snprintf(text, sizeof text, "A file of %lld bytes exceeds the largest push of %lld bytes", size,
                    maxPushSize_);
      return text;
    }
    const size_t slash = path.find_last_of('/');
    const std::string folder = slash == std::string::npos ? std::string(".") : path.substr(0, slash + 1);
    struct statvfs fs {};
    if (::statvfs(folder.c_str(), &fs) == 0) {
      const long double space = static_cast<long double>(fs.f_bavail) * static_cast<long double>(fs.f_frsize);
      if (static_cast<long double>(size) > space) {
        std::snprintf(text, sizeof text, "A file of %lld bytes does not fit the %.0Lf bytes free for it", size, space);
        return text;
      }
    }
    return std::string();
  }

  bool pushFile(CoIoTcpDescriptor& c, const FrameRequest& r) {
    const long long size = r.i0;
    FS_DEBUG("Calling pushFile( %s, %lld )", r.id.c_str(), size);
    const uint64_t deadline = deadlineFor(r, size);
    std::string path, error;
    if (size < 0) return writeText(c, kBadSize, deadline);
    if (!streamPath(c, r, path, error)) {
      FS_WARN("Push to '%s' refused: %s", r.id.c_str(), error.c_str());
      return writeText(c, error, deadline);
    }
    error = pushRefusal(path, size);
    if (!error.empty()) {
      FS_ERROR("Push to '%s' refused: %s", path.c_str(), error.c_str());
      return writeText(c, error, deadline);
    }
    // The data goes to a temporary file beside the target, which is replaced only once every
    // byte arrived and was written.
    std::string temp = path + ".partXXXXXX";
    const int fd = ::mkostemp(&temp[0], O_CLOEXEC);
    if (fd < 0) {
      error = std::strerror(errno);
      FS_ERROR("Unable to open file '%s' for writing: %s", path.c_str(), error.c_str());
      return writeText(c, error, deadline);
    }
    struct stat old {};
    ::fchmod(fd, ::stat(path.c_str(), &old) == 0 ? (old.st_mode & 07777) : 0644);
    auto discard = [&] {
      ::close(fd);
      ::unlink(temp.c_str());
    };
    if (!writeText(c, "", deadline)) {
      discard();
      return false;
    }
    std::vector<char> buffer(static_cast<size_t>(std::max<long long>(std::min<long long>(kPushChunk, size), 1)));
    long long remaining = size;
    while (remaining > 0) {
      const size_t n = static_cast<size_t>(std::min<long long>(kPushChunk, remaining));
      if (!readBytes(c, buffer.data(), n, deadline)) {
        FS_ERROR("Transfer of '%s' ended after %lld of %lld bytes; the file is left as it was", path.c_str(),
                 size - remaining, size);
        discard();
        return false;
      }
      for (size_t done = 0; error.empty() && done < n;) {
        const ssize_t w = ::write(fd, buffer.data() + done, n - done);
        if (w < 0 && errno == EINTR) continue;
        if (w <= 0) {
          error = std::strerror(errno);
          FS_ERROR("Unable to write file '%s': %s", path.c_str(), error.c_str());
          break;
        }
        done += static_cast<size_t>(w);
      }
      remaining -= static_cast<long long>(n);
    }
    if (error.empty() && ::fsync(fd) != 0) error = std::strerror(errno);
    if (error.empty()) {
      if (::close(fd) != 0) error = std::strerror(errno);
      if (error.empty() && std::rename(temp.c_str(), path.c_str()) != 0) error = std::strerror(errno);
      if (!error.empty()) {
        FS_ERROR("Unable to write file '%s': %s", path.c_str(), error.c_str());
        ::unlink(temp.c_str());
      }
    } else {
      discard();
    }
    return writeText(c, error, deadline);
  }

  ConduitFrameServerAPI* api_;
  const ConduitFrameServer::Clock clock_;
  const int timeoutMs_;
  const long long maxPushSize_;
  const size_t maxRequests_;
  const size_t maxConnections_;
  conduit_frame_admission::FloodLog floodLog_;  // loop thread only
  Listener listener_;
  int wake_[2] = {-1, -1};
  std::atomic<bool> stopping_{false};
  std::mutex cacheMutex_;  // serialises the cache's operations (its workers are its own)
  std::unique_ptr<ConduitFrameCache> cache_;
  std::list<std::unique_ptr<Connection>> connections_;
  std::list<std::unique_ptr<RequestThread>> requests_;  // loop thread only
};


class ConduitFrameServer::Task : public Conduit::CoTask {
 public:
  explicit Task(ConduitFrameServer& s) : server_(s) {}
  void run(Conduit::CoThread*) override { server_.body(); }
  void stop(Conduit::CoThread*) override { server_.stop_ = true; }

 private:
  ConduitFrameServer& server_;
};

ConduitFrameServer::ConduitFrameServer(int readAheads, const ConduitDaemonInfo& info)
    : readAheads_(readAheads), firstPort_(info.getFramePort()), lastPort_(info.getFramePortLast()) {}

ConduitFrameServer::~ConduitFrameServer() {
  stop();
  context_.reset();
}

void ConduitFrameServer::start() {
  {
    std::lock_guard<std::mutex> guard(startMutex_);
    startReported_ = false;
  }
  thread_.reset(Conduit::CoThreadMgr::getInstance().createThread(std::make_unique<Task>(*this), "Conduit Frame Server",
                                                                  Conduit::CoThread::NEW_THREAD, false));
  thread_->start();
  std::unique_lock<std::mutex> lock(startMutex_);
  started_.wait(lock, [this] { return startReported_; });
}

void ConduitFrameServer::stop() {
  if (!thread_) return;
  stop_ = true;
  thread_->join();
  thread_.reset();
}

void ConduitFrameServer::body() {
  auto report = [this] {
    std::lock_guard<std::mutex> guard(startMutex_);
    startReported_ = true;
    started_.notify_all();
  };
  ConduitFrameServerAPI* api = ConduitFrameServerAPI::instance();
  if (api == nullptr) {
    FS_NOTICE("Conduit Frame Server API not installed.");
    report();
    return;
  }
  try {
    context_ = std::make_unique<ConduitFrameServerContext>(firstPort_, lastPort_ == 0 ? firstPort_ : lastPort_, api,
                                                           readAheads_, clock_);
    port_ = context_->port();
    report();
    while (!stop_.load()) context_->pass(200);
  } catch (const std::exception& e) {
    running_ = false;
    FS_ERROR("Failed running frame server: %s", *e.what() != '\0' ? e.what() : "unknown exception");
    report();
  } catch (...) {
    running_ = false;
    FS_ERROR("Failed running frame server: unknown exception");
    report();
  }
}
