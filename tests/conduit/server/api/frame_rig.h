// A frame server on a free loopback port over a fake frame API: readFrame fills the buffer
// with a pattern of the frame id and counts its calls (ids starting "bad" fail), stream ids
// "file:<name>" map to files of a temporary folder, readStream answers what the test set.
// RawFrameClient speaks the frame protocol byte by byte, for requests no real client sends.
#pragma once

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <mutex>
#include <string>

#include "ConduitClient.h"
#include "ConduitFrameClient.h"
#include "ConduitFrameServer.h"
#include "ConduitFrameServerAPI.h"
#include "osal/CoException.h"

namespace conduit_test {

inline char patternByte(const std::string& id, size_t i) { return static_cast<char>((i * 7 + id.size() * 13) & 0xFF); }

class FakeFrameAPI : public ConduitFrameServerAPI {
 public:
  explicit FakeFrameAPI(std::string folder) : folder_(std::move(folder)) {}
  // Sizes of kNoBuffer bytes get no buffer.
  static constexpr int kNoBuffer = 77777;
  char* allocateBuffer(int size) override { return size == kNoBuffer ? nullptr : ConduitFrameServerAPI::allocateBuffer(size); }
  // Ids starting "slow" wait until open() is called.
  void open() {
    std::lock_guard<std::mutex> guard(mutex_);
    open_ = true;
    gate_.notify_all();
  }
  void readFrame(const char* frameId, char* buffer, int size) override {
    const std::string id = frameId;
    {
      std::unique_lock<std::mutex> lock(mutex_);
      ++reads_[frameId];
      if (id.rfind("slow", 0) == 0) gate_.wait(lock, [this] { return open_; });
    }
    if (id.rfind("bad", 0) == 0) Conduit::CoException(__LINE__, __FILE__).fire("boom", nullptr);
    for (int i = 0; i < size; ++i) buffer[i] = patternByte(id, static_cast<size_t>(i));
  }
  // Frames with parameters record them (written frames their bytes) under the frame id.
  void readFrame(const char* frameId, const void* params, int paramsSize, char* buffer, int size) override {
    {
      std::lock_guard<std::mutex> guard(mutex_);
      received_[frameId].assign(static_cast<const char*>(params), static_cast<size_t>(paramsSize));
    }
    readFrame(frameId, buffer, size);
  }
  void writeFrame(const char* frameId, const char* data, int size) override {
    std::lock_guard<std::mutex> guard(mutex_);
    received_[frameId].assign(data, static_cast<size_t>(size));
  }
  std::string received(const std::string& id) {
    std::lock_guard<std::mutex> guard(mutex_);
    return received_[id];
  }
  void readStream(const char*, char* buffer, int bufferSize, int, int unitSize, int& count) override {
    for (int i = 0; i < bufferSize; ++i) buffer[i] = static_cast<char>(i);
    (void)unitSize;
    count = streamCount.load();
  }
  ConduitStr streamIdToFilePath(const char* streamId) override {
    const std::string id = streamId;
    if (id.rfind("file:", 0) != 0) return ConduitStr("");
    return ConduitStr((folder_ + "/" + id.substr(5)).c_str());
  }
  // Read-aheads are redirected to redirectTo while redirects stay above 0 (one each).
  bool redirectReadAhead(const char*, const void*, int, ConduitServerInfo& target) override {
    std::lock_guard<std::mutex> guard(mutex_);
    if (redirects <= 0) return false;
    --redirects;
    target = redirectTo;
    return true;
  }
  int redirects = 0;                // guarded by mutex_ once servers run
  ConduitDaemonInfo redirectTo;     // guarded by mutex_ once servers run
  void redirectOnce(const ConduitDaemonInfo& to) {
    std::lock_guard<std::mutex> guard(mutex_);
    redirectTo = to;
    redirects = 1;
  }
  int reads(const std::string& id) {
    std::lock_guard<std::mutex> guard(mutex_);
    return reads_[id];
  }
  std::atomic<int> streamCount{0};

 private:
  std::string folder_;
  std::mutex mutex_;
  std::condition_variable gate_;
  bool open_ = false;
  std::map<std::string, int> reads_;
  std::map<std::string, std::string> received_;
};

// A temporary folder removed with the object.
class TempFolder {
 public:
  TempFolder() {
    char name[] = "/tmp/conduit-frame-XXXXXX";
    path_ = ::mkdtemp(name);
  }
  ~TempFolder() {
    std::error_code e;
    std::filesystem::remove_all(path_, e);
  }
  const std::string& path() const { return path_; }
  std::string file(const std::string& name) const { return path_ + "/" + name; }
  void write(const std::string& name, const std::string& bytes) const {
    std::ofstream(file(name), std::ios::binary) << bytes;
  }
  std::string read(const std::string& name) const {
    std::ifstream in(file(name), std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
  }

 private:
  std::string path_;
};

class FrameRig {
 public:
  // clock: the server's monotonic clock in milliseconds (empty: the real one).
  explicit FrameRig(int readAheads, ConduitFrameServer::Clock clock = {}) : api_(folder_.path()) {
    ConduitClientInit();
    ConduitDaemonInfo info;
    info.setFramePort(-1);  // any free port
    info.setFramePortLast(-1);
    server_ = std::make_unique<ConduitFrameServer>(readAheads, info);
    if (clock) server_->setClock(std::move(clock));
    server_->start();
  }
  ~FrameRig() {
    server_.reset();
    ConduitClientUninit();
  }
  int port() const { return server_->port(); }
  bool running() const { return server_->running(); }
  FakeFrameAPI& api() { return api_; }
  // A second frame server of the process, on the same frame API.
  std::unique_ptr<ConduitFrameServer> another(int readAheads) {
    ConduitDaemonInfo info;
    info.setFramePort(-1);
    info.setFramePortLast(-1);
    auto s = std::make_unique<ConduitFrameServer>(readAheads, info);
    s->start();
    return s;
  }
  TempFolder& folder() { return folder_; }
  // The description a frame client needs to reach this server.
  ConduitDaemonInfo info() const {
    ConduitDaemonInfo d;
    d.setFrameIP(0, "127.0.0.1");
    d.setFramePort(port());
    return d;
  }

 private:
  TempFolder folder_;
  FakeFrameAPI api_;
  std::unique_ptr<ConduitFrameServer> server_;
};

// A frame client on a fixed description.
class FrameClient : public ConduitDaemonInfoMgr {
 public:
  explicit FrameClient(const ConduitDaemonInfo& info) : info_(info), connection_(this, 0, 0), api_(&connection_, info_) {}
  void invalidate() override {}
  ConduitDaemonInfo* getDaemonInfo() override { return &info_; }
  const char* lastError() override { return ""; }
  ConduitFrameClientAPI& api() { return api_; }

 private:
  ConduitDaemonInfo info_;
  ConduitFrameConnection connection_;
  ConduitFrameClientAPI api_;
};

// A plain TCP client with byte-level reads and a deadline on each.
class RawFrameClient {
 public:
  // source: the local address to connect from (another loopback address stands for another
  // machine); null for any.
  explicit RawFrameClient(int port, const char* source = nullptr) {
    fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (source != nullptr) {
      sockaddr_in from{};
      from.sin_family = AF_INET;
      ::inet_pton(AF_INET, source, &from.sin_addr);
      ::bind(fd_, reinterpret_cast<sockaddr*>(&from), sizeof from);
    }
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(static_cast<uint16_t>(port));
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    connected_ = ::connect(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
  }
  ~RawFrameClient() {
    if (fd_ >= 0) ::close(fd_);
  }
  bool connected() const { return connected_; }
  void send(const std::string& bytes) {
    size_t done = 0;
    while (done < bytes.size()) {
      const ssize_t n = ::send(fd_, bytes.data() + done, bytes.size() - done, MSG_NOSIGNAL);
      if (n <= 0) return;
      done += static_cast<size_t>(n);
    }
  }
  // Up to n bytes, as many as arrive before the deadline or the peer's close.
  std::string receive(size_t n, std::chrono::milliseconds limit = std::chrono::milliseconds(5000)) {
    std::string out;
    const auto deadline = std::chrono::steady_clock::now() + limit;
    while (out.size() < n) {
      const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
      if (left.count() <= 0) break;
      pollfd p{fd_, POLLIN, 0};
      if (::poll(&p, 1, static_cast<int>(left.count())) <= 0) break;
      char buf[65536];
      const ssize_t got = ::recv(fd_, buf, std::min(sizeof buf, n - out.size()), 0);
      if (got <= 0) {
        closedByPeer_ = true;
        break;
      }
      out.append(buf, static_cast<size_t>(got));
    }
    return out;
  }
  // True when the server has closed the connection by now (no wait; nothing is consumed).
  bool closedNow() {
    pollfd p{fd_, POLLIN, 0};
    if (::poll(&p, 1, 0) <= 0) return false;
    char byte = 0;
    return ::recv(fd_, &byte, 1, MSG_PEEK | MSG_DONTWAIT) == 0;
  }
  // True when the server closes the connection before the deadline.
  bool closedWithin(std::chrono::milliseconds limit) {
    receive(1 << 20, limit);
    return closedByPeer_;
  }

 private:
  int fd_ = -1;
  bool connected_ = false;
  bool closedByPeer_ = false;
};

inline std::string token(const std::string& text) { return text + std::string(1, '\0'); }

}  // namespace conduit_test
