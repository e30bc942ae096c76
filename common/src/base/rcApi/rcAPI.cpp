// rcAPI: connecting and logging in, and the synchronous calls of a remote-call client.
#include "rcApi/rcAPI.h"

#include <algorithm>
#include <cstring>
#include <new>

#include "network/CoNetworkUtil.h"
#include "osal/CoTime.h"
#include "rcApi/rcCommand.h"
#include "rcApi/rcConnectionInfo.h"
#include "rcApi/rcNumberText.h"
#include "tcp/CoIoTcpDescriptor.h"

namespace Conduit {

namespace {

// The longest single wait of a call, so that a stop from another thread is seen soon.
constexpr unsigned kStopSliceMs = 100;
constexpr int kConnectTimeoutSeconds = 10;

}  // namespace

rcAPI::rcAPI() : reply_(new rcResult), timedOut_(false), stopped_(false) { CoIoTcpDescriptor::init(); }

rcAPI::~rcAPI() { disconnect(); }

std::string rcAPI::lastError() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return lastError_;
}

void rcAPI::setLastError(const char* text) {
  std::lock_guard<std::mutex> lock(mutex_);
  lastError_ = text != nullptr ? text : "";
}

void rcAPI::disconnect() {
  std::lock_guard<std::mutex> lock(mutex_);
  connection_.reset();
  buffer_.reset();
}

bool rcAPI::isConnected() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return connection_ != nullptr && connection_->isActive();
}

void rcAPI::stop(const char* reason) {
  std::lock_guard<std::mutex> lock(mutex_);
  // connect() stores connection_ only after the TCP connect, so a stop during that phase has no
  // effect.
  if (connection_ == nullptr) {
    return;
  }
  // All of this happens under the mutex: disconnect() cannot free the connection during its
  // stop(), and a call that sees stopped_ waits in lastError() until the reason below is stored.
  stopped_.store(true);
  connection_->stop();
  lastError_ = reason != nullptr ? reason : CoNetworkUtil::strerror(CoNetworkUtil::NETWORK_CONNECTION_ABORTED);
}

bool rcAPI::isUnknownMethodReply(const std::string& reply, const char* method) {
  const std::string name = method != nullptr ? method : "";
  return reply == "Unknown method: " + name || reply == "Unknown method: '" + name + "'.";
}

// The text is stored before the drop, so nothing is read from it once the connection is gone. The
// answer is always false, so that callers can return it directly.
bool rcAPI::fail(std::string& result, const std::string& text, bool drop) {
  setLastError(text.c_str());
  result = text;
  if (drop) {
    disconnect();
  }
  return false;
}

bool rcAPI::connect(const char* host, int port, unsigned timeoutMs) {
  // The old connection goes first, so a failed connect leaves the object disconnected.
  disconnect();
  timedOut_ = false;
  stopped_.store(false);
  std::unique_ptr<char[]> buffer(new (std::nothrow) char[RECEIVE_BUFFER_SIZE]);
  if (buffer == nullptr) {
    setLastError("Cannot allocate result buffer.");
    return false;
  }
  auto connection = std::make_unique<CoIoTcpDescriptor>(host, port, 0, 0, kConnectTimeoutSeconds);
  if (!connection->lastError().empty()) {
    setLastError(connection->lastError().c_str());
    return false;
  }
  {
    std::lock_guard<std::mutex> lock(mutex_);
    connection_ = std::move(connection);
    buffer_ = std::move(buffer);
  }
  rcConnectionInfo info;
  info.fillInfo(connection_.get());
  std::string result;
  // timeoutMs covers only the login. The TCP connect before it has its own limit of 10 seconds, so
  // a connect with 2000 ms may take about 12 seconds.
  if (call(0, "_login", info.toAttrStream(), true, result, timeoutMs)) {
    return true;
  }
  bool stillConnected;
  {
    // call() drops the connection on a transport failure and keeps it when the server answers with
    // an error. Only the second can mean an unknown _login, which counts as connected.
    std::lock_guard<std::mutex> lock(mutex_);
    stillConnected = connection_ != nullptr;
  }
  if (stillConnected && isUnknownMethodReply(result, "_login")) {
    setLastError("");
    return true;
  }
  setLastError(result.c_str());
  disconnect();
  return false;
}

// After an error reply from the server the connection stays open and result holds the reply's
// text; a failed transfer, a time-out or a stop drops it.
bool rcAPI::call(int objectId, const char* method, const char* value, bool sync, std::string& result,
                 unsigned timeoutMs) {
  timedOut_ = false;
  stopped_.store(false);
  CoIoDescriptor* conn;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    conn = connection_.get();
  }
  if (conn == nullptr || !conn->isActive()) {
    return fail(result, "Connection not established.", false);
  }
  const uint64_t deadline = CoTime::getMonotonicTime() + static_cast<uint64_t>(timeoutMs) * 1000;
  auto remainingMs = [deadline]() -> unsigned {
    const uint64_t now = CoTime::getMonotonicTime();
    // The difference is in microseconds. Rounding down means that 1500 of them leave 1 ms and 999
    // leave 0, which counts as expired.
    return now >= deadline ? 0 : static_cast<unsigned>((deadline - now) / 1000);
  };
  auto stoppedResult = [&]() {
    std::string text = lastError();
    if (text.empty()) {
      text = std::string(method != nullptr ? method : "") + " command stopped.";
    }
    return fail(result, text, true);
  };

  rcCommand request;
  request.setMode(sync ? rcCommand::SYNC : rcCommand::ASYNC);
  request.setObjectId(NumberText::formatInt(objectId).c_str());
  request.setMethod(method != nullptr ? method : "");
  request.setValue(value != nullptr ? value : "");
  const std::string line = request.toString();

  size_t written = 0;
  unsigned waitMs = timeoutMs;
  while (written < line.size()) {
    // The count written comes back as an int, so one write is offered at most 0x7FFFFFFF bytes.
    const size_t left = std::min<size_t>(line.size() - written, 0x7FFFFFFF);
    const int n = conn->nonBlockingWriteSelect(line.data() + written, static_cast<unsigned>(left),
                                               std::min(waitMs, kStopSliceMs));
    // Tested before n, because a stop may also make the write fail, and the caller then gets the
    // stop reason instead of the I/O error.
    if (stopped_.load()) {
      return stoppedResult();
    }
    if (n < 0) {
      return fail(result, conn->lastError(), true);
    }
    written += static_cast<size_t>(n);
    waitMs = remainingMs();
    // Running out of time matters here only while bytes are left; a line fully written goes on to
    // the reply.
    if (written < line.size() && waitMs == 0) {
      return fail(result, CoIoDescriptor::ioErrorText(CoIoDescriptor::IO_TIMED_OUT), true);
    }
  }
  if (!sync) {
    result.clear();
    return true;
  }

  // reply_ lives as long as the object, so what an earlier call parsed is cleared first.
  reply_->reset();
  // Gives the read a first wait of at least 1 ms even when the write used up the time.
  waitMs = std::max(remainingMs(), 1u);
  bool complete = false;
  for (;;) {
    const int n = conn->nonBlockingReadSelect(buffer_.get(), RECEIVE_BUFFER_SIZE, std::min(waitMs, kStopSliceMs));
    if (n > 0) {
      // Bytes behind the reply's newline are not the reply's: they are dropped.
      size_t used = 0;
      complete = reply_->parse(buffer_.get(), static_cast<size_t>(n), used);
    }
    if (stopped_.load()) {
      return stoppedResult();
    }
    // The limit is tested while the line is still incomplete, so an endless reply is cut off as it
    // grows.
    if (!complete && reply_->lineBytes() > kMaxRemoteCallLine) {
      return fail(result, "Reply line too long.", true);
    }
    if (complete) {
      break;
    }
    if (n < 0) {
      return fail(result, conn->lastError(), true);
    }
    waitMs = remainingMs();
    if (waitMs == 0) {
      timedOut_ = true;
      // The reply may still come: drop the connection so that no later call reads it.
      return fail(result, CoIoDescriptor::ioErrorText(CoIoDescriptor::IO_TIMED_OUT), true);
    }
  }
  // The reply is handed over, not copied: it may be a document of tens of megabytes.
  result = reply_->takeValue();
  if (reply_->isError()) {
    setLastError(result.c_str());
    return false;
  }
  return true;
}

}  // namespace Conduit
