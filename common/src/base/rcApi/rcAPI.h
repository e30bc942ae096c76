// rcAPI: the client end of one remote-call connection.
//
// connect() opens a TCP connection (10-second connect time-out) and logs in with this
// process's login record through "_login" (servers without that method are accepted too).
// call() writes one request line and, for a synchronous call, reads the one reply line, all
// within a time limit in milliseconds measured on a monotonic clock.
//
// The connection is dropped on a write failure, a read failure, a stop, and also on a reply
// time-out: the late reply would otherwise be read by the next call as its own. timedOut()
// still tells that the last call ran out of time. A reply line longer than
// kMaxRemoteCallLine drops the connection too.
//
// One call at a time per object: callers that share a connection serialise their calls.
// stop() is the one operation meant for another thread: it wakes a waiting call within about
// 100 ms, which then fails with the stop reason (or the connection-aborted text) and drops the
// connection. A stop that comes while no call runs is forgotten when the next call starts.
#pragma once

#include <atomic>
#include <memory>
#include <mutex>
#include <string>

namespace Conduit {

class CoIoDescriptor;
class rcResult;

class rcAPI {
 public:
  static constexpr int DEFAULT_PORT = 10000;
  static constexpr unsigned RECEIVE_BUFFER_SIZE = 0x8000;

  rcAPI();
  virtual ~rcAPI();

  rcAPI(const rcAPI&) = delete;
  rcAPI& operator=(const rcAPI&) = delete;

  bool connect(const char* host, int port, unsigned timeoutMs);
  bool call(int objectId, const char* method, const char* value, bool sync, std::string& result,
            unsigned timeoutMs);
  void disconnect();
  bool isConnected() const;
  void stop(const char* reason);

  std::string lastError() const;
  void setLastError(const char* text);
  bool timedOut() const { return timedOut_; }
  bool stopped() const { return stopped_.load(); }

  // True for the replies of servers that do not know the method: "Unknown method: <name>"
  // or "Unknown method: '<name>'.".
  static bool isUnknownMethodReply(const std::string& reply, const char* method);

 private:
  bool fail(std::string& result, const std::string& text, bool drop);

  // Guards connection_ (stop() looks at it from another thread) and lastError_.
  mutable std::mutex mutex_;
  std::unique_ptr<CoIoDescriptor> connection_;
  std::unique_ptr<rcResult> reply_;
  std::string lastError_;
  std::unique_ptr<char[]> buffer_;
  bool timedOut_;
  std::atomic<bool> stopped_;
};

}  // namespace Conduit
