// The frame server's thread runs its own poll loop over the listening socket, a wake pipe and
// every connection that no cache worker holds; requests are read token by token with a time
// limit and served on this thread, except the replies of frame reads (see ConduitFrameCache).
#include "ConduitFrameServer.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cinttypes>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <list>
#include <string>
#include <vector>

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

int environmentSetting(const char* name, int defaultValue) {
  const char* text = std::getenv(name);
  if (text == nullptr || *text == '\0') return defaultValue;
  return std::atoi(text);
}

const char* const kBadSize = "Invalid size in frame request";

}  // namespace

// The frame port's connections and their requests.
class ConduitFrameServerContext {
 public:
  ConduitFrameServerContext(int firstPort, int lastPort, ConduitFrameServerAPI* api, int readAheads)
      : api_(api),
        timeoutMs_(std::max(environmentSetting("KV_CONDUIT_FRAME_IO_REQUEST_TIMEOUT", 5), 1) * 1000),
        listener_(*this, firstPort, lastPort, environmentSetting("KV_CONDUIT_TCP_BUF_SIZE", 0)) {
    if (!listener_.error().empty()) Conduit::CoException(__LINE__, __FILE__).fire(listener_.error().c_str(), nullptr);
    if (::pipe2(wake_, O_CLOEXEC | O_NONBLOCK) != 0) wake_[0] = wake_[1] = -1;
    FS_DEBUG("Frame Server Handler listening on TCP port '%d'", listener_.port());
    cache_ = std::make_unique<ConduitFrameCache>(api, readAheads, timeoutMs_);
  }
  ConduitFrameServerContext(const ConduitFrameServerContext&) = delete;
  ConduitFrameServerContext& operator=(const ConduitFrameServerContext&) = delete;

  ~ConduitFrameServerContext() {
    cache_.reset();  // the workers answer what they hold and end before any connection goes
    clients_.clear();
    if (wake_[0] >= 0) ::close(wake_[0]);
    if (wake_[1] >= 0) ::close(wake_[1]);
  }

  int port() const { return listener_.port(); }

  // One pass of the loop: waits up to timeoutMs for a connection, a request or a wake-up.
  void pass(int timeoutMs) {
    std::vector<pollfd> fds;
    std::vector<ConduitFrameServerClient*> polled;
    fds.push_back({listener_.descriptor()->id(), POLLIN, 0});
    if (wake_[0] >= 0) fds.push_back({wake_[0], POLLIN, 0});
    for (auto& c : clients_) {
      if (c->workerOwned() || !c->connection().isValid()) continue;
      fds.push_back({c->connection().id(), POLLIN, 0});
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
        ConduitFrameServerClient& c = *polled[i];
        if (!serve(c) && !c.workerOwned()) c.connection().close();
      }
      if ((fds[0].revents & POLLIN) != 0) {
        // Every waiting connection, so that a burst of clients is not held in the short
        // listen queue.
        for (int i = 0; i < 64; ++i) {
          const size_t before = clients_.size();
          if (!listener_.handleRead() || clients_.size() == before) break;
        }
      }
    }
    removeDeadClients();
  }

  void accept(CoIoTcpDescriptor* connection) {
    removeDeadClients();
    const int fd = wake_[1];
    clients_.push_back(std::make_unique<ConduitFrameServerClient>(connection, [fd] {
      const char b = 1;
      if (fd >= 0 && ::write(fd, &b, 1) < 0) {
      }
    }));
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

  void removeDeadClients() {
    clients_.remove_if([](const std::unique_ptr<ConduitFrameServerClient>& c) {
      return !c->workerOwned() && !c->connection().isValid();
    });
  }

  // ---- reading ----
  enum TokenResult { TOKEN_OK, TOKEN_FAILED, TOKEN_TOO_LONG };

  // Reads a NUL-terminated token into text, at most capacity bytes with the NUL; the whole
  // token must arrive within the request time-out.
  TokenResult readToken(CoIoTcpDescriptor& c, std::string& text, size_t capacity) {
    const uint64_t deadline = nowMs() + static_cast<uint64_t>(timeoutMs_);
    while (text.size() < capacity) {
      const uint64_t now = nowMs();
      if (now >= deadline) {
        FS_ERROR("Cannot read from socket: %s", "Connection timed out");
        c.close();
        return TOKEN_FAILED;
      }
      char byte = 0;
      const int n = c.nonBlockingReadSelect(&byte, 1, static_cast<unsigned>(deadline - now));
      if (n == 0) continue;
      if (n < 0) {
        FS_ERROR("Cannot read from socket: %s", c.lastError().c_str());
        c.close();
        return TOKEN_FAILED;
      }
      if (byte == '\0') return TOKEN_OK;
      text.push_back(byte);
    }
    FS_ERROR("Invalid frame server command received.");
    return TOKEN_TOO_LONG;
  }

  bool readInteger(CoIoTcpDescriptor& c, long long& value) {
    std::string text;
    if (readToken(c, text, kIntegerToken) != TOKEN_OK) {
      FS_ERROR("Unable to read integer from input stream.");
      return false;
    }
    value = std::strtoll(text.c_str(), nullptr, 10);
    return true;
  }

  // Exactly n bytes; each wait for data limited to the request time-out.
  bool readBytes(CoIoTcpDescriptor& c, char* buffer, size_t n) {
    while (n > 0) {
      const unsigned chunk = static_cast<unsigned>(std::min<size_t>(n, 1u << 20));
      const int got = c.nonBlockingReadSelect(buffer, chunk, static_cast<unsigned>(timeoutMs_));
      if (got <= 0) {
        FS_ERROR("Unable to read %d bytes: %s", static_cast<int>(n), got == 0 ? "Connection timed out" : c.lastError().c_str());
        c.close();
        return false;
      }
      buffer += got;
      n -= static_cast<size_t>(got);
    }
    return true;
  }

  // ---- writing ----
  bool writeBytes(CoIoTcpDescriptor& c, const char* data, size_t n) {
    const size_t total = n;
    while (n > 0) {
      const unsigned chunk = static_cast<unsigned>(std::min<size_t>(n, 1u << 20));
      const int written = c.nonBlockingWriteSelect(data, chunk, static_cast<unsigned>(timeoutMs_));
      if (written <= 0) {
        FS_ERROR("Unable to write %d bytes: %s", static_cast<int>(total),
                 written == 0 ? "Connection timed out" : c.lastError().c_str());
        return false;
      }
      data += written;
      n -= static_cast<size_t>(written);
    }
    return true;
  }
  bool writeText(CoIoTcpDescriptor& c, const std::string& text) { return writeBytes(c, text.c_str(), text.size() + 1); }
  bool writeNumber(CoIoTcpDescriptor& c, long long value) { return writeText(c, std::to_string(value)); }

  static uint64_t nowMs();

  static bool validSize(long long size, bool zeroAllowed) {
    return size <= ConduitFrameServer::kMaxBufferSize && (size > 0 || (zeroAllowed && size == 0));
  }

  // ---- serving ----
  // Reads one request and serves it; false when the connection is to be closed.
  bool serve(ConduitFrameServerClient& client) {
    CoIoTcpDescriptor& c = client.connection();
    char first = 0;
    if (c.nonBlockingRead(&first, 1) <= 0) return false;
    std::string command(1, first);
    if (first != '\0' && readToken(c, command, kCommandToken) != TOKEN_OK) {
      FS_DEBUG("Error reading header information");
      return false;
    }
    if (first == '\0') command.clear();
    const int code = ConduitFrameCommandFromStr(command.c_str());
    if (code == FRAME_UNKNOWN) return false;
    if (code == FRAME_NOOP) return true;
    if (code == FRAME_INVALIDATE_CACHE) return invalidate(c);

    std::string id;
    if (readToken(c, id, kIdToken) != TOKEN_OK) return false;
    long long i0 = 0, i1 = 0, i2 = 0, i3 = 0, i4 = 0;
    if (!readInteger(c, i0)) return false;
    switch (code) {
      case FRAME_READ_STREAM:
        if (!readInteger(c, i2) || !readInteger(c, i3) || !readInteger(c, i4)) return false;
        break;
      case FRAME_READ_PARAMS:
      case FRAME_READ_AHEAD_PARAMS:
      case FRAME_READ_PARAMS_NOACK:
      case FRAME_READ_AHEAD_REDIRECT:
        if (!readInteger(c, i1)) return false;
        break;
      default:
        break;
    }
    switch (code) {
      case FRAME_READ:
      case FRAME_READ_NOACK:
      case FRAME_READ_PARAMS:
      case FRAME_READ_PARAMS_NOACK:
        return readFrame(client, id, i0, i1, code == FRAME_READ_PARAMS || code == FRAME_READ_PARAMS_NOACK,
                         code == FRAME_READ_NOACK || code == FRAME_READ_PARAMS_NOACK);
      case FRAME_READ_AHEAD:
      case FRAME_READ_AHEAD_PARAMS:
      case FRAME_READ_AHEAD_REDIRECT:
        return readAhead(c, id, i0, i1, code != FRAME_READ_AHEAD, code == FRAME_READ_AHEAD_REDIRECT);
      case FRAME_WRITE:
        return writeFrame(c, id, i0);
      case FRAME_PULL_FILE:
        return pullFile(c, id, i0);
      case FRAME_PUSH_FILE:
        return pushFile(c, id, i0);
      case FRAME_READ_STREAM:
        return readStream(c, id, i0, i2, i3, i4);
      default:
        return false;
    }
  }

  bool readParams(CoIoTcpDescriptor& c, long long size, std::vector<char>& params) {
    if (!validSize(size, true)) {
      FS_ERROR("%s: parameters of %lld bytes", kBadSize, size);
      return false;
    }
    params.resize(static_cast<size_t>(size));
    return size == 0 || readBytes(c, params.data(), params.size());
  }

  bool readFrame(ConduitFrameServerClient& client, const std::string& id, long long size, long long paramsSize,
                 bool withParams, bool notAcknowledged) {
    FS_DEBUG("Calling readFrame( %s, %lld, %lld)", id.c_str(), size, paramsSize);
    if (!validSize(size, false)) {
      // The client waits for that many bytes, which are not sent: the connection ends.
      FS_ERROR("%s: frame of %lld bytes", kBadSize, size);
      return false;
    }
    std::vector<char> params;
    if (withParams && !readParams(client.connection(), paramsSize, params)) return false;
    if (!cache_->readFrame(id, static_cast<int>(size), std::move(params), &client, notAcknowledged)) return false;
    FS_DEBUG("Done Calling readFrame( %s )", id.c_str());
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

  bool readAhead(CoIoTcpDescriptor& c, const std::string& id, long long size, long long paramsSize, bool withParams,
                 bool redirect) {
    FS_DEBUG("Calling readAhead( %s, %lld, %lld)", id.c_str(), size, withParams ? paramsSize : 0);
    std::vector<char> params;
    if (withParams && !readParams(c, paramsSize, params)) return false;
    if (redirect) {
      bool answered = false;
      try {
        ConduitServerInfo target;
        if (api_->redirectReadAhead(id.c_str(), params.empty() ? nullptr : params.data(),
                                    static_cast<int>(params.size()), target)) {
          TargetSource source(target.getDaemonInfo());
          ConduitFrameConnection connection(&source, 0, 0);
          ConduitFrameClientAPI forward(&connection, target.getDaemonInfo());
          FS_DEBUG("Redirecting readAhead( %s, %lld ) to '%s:%d'", id.c_str(), size, target.getHostname(),
                   target.getDaemonInfo().getFramePort());
          bool further = false;
          ConduitDaemonInfo furtherTarget;
          forward.readAhead(ConduitFrameId(id.c_str()), params.empty() ? nullptr : params.data(),
                            static_cast<unsigned>(params.size()), static_cast<int>(size), further, furtherTarget);
          const std::string stream =
              (further ? furtherTarget : target.getDaemonInfo()).toAttrStream().getStreamStr();
          if (!writeNumber(c, static_cast<long long>(stream.size()))) return false;
          if (!writeBytes(c, stream.data(), stream.size())) return false;
          return true;
        }
      } catch (const std::exception& e) {
        FS_DEBUG("Redirection of %s failed: %s", id.c_str(), e.what());
      } catch (...) {
      }
      if (!answered && !writeNumber(c, 0)) return false;
    }
    if (validSize(size, false)) {
      try {
        cache_->startReadAhead(id, static_cast<int>(size), std::move(params));
      } catch (...) {
      }
    }
    return true;
  }

  bool writeFrame(CoIoTcpDescriptor& c, const std::string& id, long long size) {
    if (!validSize(size, true)) {
      FS_ERROR("%s: frame of %lld bytes", kBadSize, size);
      writeText(c, kBadSize);
      return false;  // the frame bytes that follow cannot be taken
    }
    char* buffer = nullptr;
    try {
      buffer = cache_->getBuffer(static_cast<int>(std::max<long long>(size, 1)));
    } catch (const std::exception& e) {
      FS_ERROR("%s", e.what());
      return false;
    }
    if (!readBytes(c, buffer, static_cast<size_t>(size))) return false;
    FS_DEBUG("Calling writeFrame( %s, %p, %lld )", id.c_str(), static_cast<void*>(buffer), size);
    std::string status;
    try {
      api_->writeFrame(id.c_str(), buffer, static_cast<int>(size));
    } catch (const std::exception& e) {
      status = *e.what() != '\0' ? e.what() : "Unknown error";
      FS_WARN("%s", status.c_str());
    }
    return writeText(c, status);
  }

  bool readStream(CoIoTcpDescriptor& c, const std::string& id, long long size, long long a, long long unit,
                  long long count) {
    FS_DEBUG("Calling readStream( %s, %lld, %lld, %lld, %lld )", id.c_str(), size, a, unit, count);
    if (!validSize(size, true) || unit < 0 || count < 0 || unit > ConduitFrameServer::kMaxBufferSize ||
        count > ConduitFrameServer::kMaxBufferSize) {
      return writeText(c, kBadSize);
    }
    int delivered = static_cast<int>(count);
    char* buffer = nullptr;
    try {
      buffer = cache_->getBuffer(static_cast<int>(std::max<long long>(size, 1)));
      api_->readStream(id.c_str(), buffer, static_cast<int>(size), static_cast<int>(a), static_cast<int>(unit),
                       delivered);
    } catch (const std::exception& e) {
      if (*e.what() != '\0') return writeText(c, e.what());
      writeText(c, "Unknown error");
      return false;
    } catch (...) {
      writeText(c, "Unknown error");
      return false;
    }
    const long long bytes = static_cast<long long>(delivered) * unit;
    if (delivered < 0 || bytes > size) {
      FS_ERROR("Stream %s: %d units of %lld bytes do not fit a buffer of %lld bytes", id.c_str(), delivered, unit, size);
      return writeText(c, "Stream read exceeds its buffer");
    }
    return writeText(c, "") && writeNumber(c, delivered) && writeBytes(c, buffer, static_cast<size_t>(bytes));
  }

  bool invalidate(CoIoTcpDescriptor& c) {
    FS_DEBUG("Calling invalidateCache()");
    cache_->invalidate();
    std::string status;
    try {
      api_->invalidateCache();
    } catch (const std::exception& e) {
      status = e.what();
    }
    return writeText(c, status);
  }

  // The path of a stream id, or the failure text.
  bool streamPath(const std::string& id, std::string& path, std::string& error) {
    try {
      path = api_->streamIdToFilePath(id.c_str()).c_str();
      if (path.empty()) error = ConduitFrameInvalidStreamIdText();
    } catch (const std::exception& e) {
      error = *e.what() != '\0' ? e.what() : "Unknown error";
    }
    return error.empty();
  }

  bool pullFile(CoIoTcpDescriptor& c, const std::string& id, long long chunk) {
    FS_DEBUG("Calling pullFile( %s, %lld )", id.c_str(), chunk);
    std::string path, error;
    if (!validSize(chunk, false)) {
      FS_ERROR("%s: chunks of %lld bytes", kBadSize, chunk);
      return writeNumber(c, 0) && writeText(c, kBadSize);
    }
    if (!streamPath(id, path, error)) return writeNumber(c, 0) && writeText(c, error);
    FILE* file = std::fopen(path.c_str(), "rbe");
    struct stat st {};
    if (file == nullptr || ::fstat(::fileno(file), &st) != 0 || !S_ISREG(st.st_mode)) {
      error = file == nullptr ? std::strerror(errno) : "Not a regular file";
      if (file != nullptr) std::fclose(file);
      FS_ERROR("Unable to open file '%s' for reading: %s", path.c_str(), error.c_str());
      return writeNumber(c, 0) && writeText(c, error);
    }
    long long remaining = static_cast<long long>(st.st_size);
    bool ok = writeNumber(c, remaining);
    char* buffer = nullptr;
    try {
      buffer = ok ? cache_->getBuffer(static_cast<int>(chunk)) : nullptr;
    } catch (const std::exception& e) {
      FS_ERROR("%s", e.what());
      ok = false;
    }
    while (ok && remaining > 0) {
      const size_t n = static_cast<size_t>(std::min(chunk, remaining));
      if (error.empty() && std::fread(buffer, 1, n, file) != n) {
        error = std::ferror(file) ? std::strerror(errno) : "File ended early";
        FS_ERROR("Unable to read file '%s': %s", path.c_str(), error.c_str());
      }
      if (!error.empty()) std::memset(buffer, 0, n);
      ok = writeBytes(c, buffer, n);
      remaining -= static_cast<long long>(n);
    }
    std::fclose(file);
    return ok && writeText(c, error);
  }

  bool pushFile(CoIoTcpDescriptor& c, const std::string& id, long long size) {
    FS_DEBUG("Calling pushFile( %s, %lld )", id.c_str(), size);
    std::string path, error;
    if (size < 0) return writeText(c, kBadSize);
    if (!streamPath(id, path, error)) return writeText(c, error);
    // The data goes to a temporary file beside the target, which is replaced only once every
    // byte arrived and was written.
    std::string temp = path + ".partXXXXXX";
    const int fd = ::mkostemp(&temp[0], O_CLOEXEC);
    if (fd < 0) {
      error = std::strerror(errno);
      FS_ERROR("Unable to open file '%s' for writing: %s", path.c_str(), error.c_str());
      return writeText(c, error);
    }
    struct stat old {};
    ::fchmod(fd, ::stat(path.c_str(), &old) == 0 ? (old.st_mode & 07777) : 0644);
    auto discard = [&] {
      ::close(fd);
      ::unlink(temp.c_str());
    };
    if (!writeText(c, "")) {
      discard();
      return false;
    }
    char* buffer = nullptr;
    try {
      buffer = cache_->getBuffer(kPushChunk);
    } catch (const std::exception& e) {
      FS_ERROR("%s", e.what());
      discard();
      return false;
    }
    long long remaining = size;
    while (remaining > 0) {
      const size_t n = static_cast<size_t>(std::min<long long>(kPushChunk, remaining));
      if (!readBytes(c, buffer, n)) {
        FS_ERROR("Transfer of '%s' ended after %lld of %lld bytes; the file is left as it was", path.c_str(),
                 size - remaining, size);
        discard();
        return false;
      }
      for (size_t done = 0; error.empty() && done < n;) {
        const ssize_t w = ::write(fd, buffer + done, n - done);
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
    return writeText(c, error);
  }

  ConduitFrameServerAPI* api_;
  const int timeoutMs_;
  Listener listener_;
  int wake_[2] = {-1, -1};
  std::unique_ptr<ConduitFrameCache> cache_;
  std::list<std::unique_ptr<ConduitFrameServerClient>> clients_;
};

uint64_t ConduitFrameServerContext::nowMs() { return Conduit::CoTime::getMonotonicTime() / 1000; }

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
                                                           readAheads_);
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
