// The remote-call client against our server and against scripted peers: login, calls,
// time-outs, late replies and a stop from another thread.
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <functional>
#include <string>
#include <thread>

#include <gtest/gtest.h>

#include "rcApi/rcAPI.h"
#include "tests/common/base/rcApi/server_runner.h"
#include "tests/common/base/rcApi/test_server.h"

using Conduit::rcAPI;
using conduit_test::ServerRunner;
using conduit_test::TestServer;

namespace {

using conduit_test::Clock;
using conduit_test::msSince;

// A peer that accepts connections one after the other and answers each received line with
// what respond returns ("" = no answer).
class ScriptedPeer {
 public:
  // The thread starts in the body, when the listener, the callback and the atomics exist, because
  // run uses them at once. respond runs on this thread, so what it captures must outlive the peer
  // and be fit for use from two threads.
  explicit ScriptedPeer(std::function<std::string(const std::string&)> respond) : respond_(std::move(respond)) {
    thread_ = std::thread([this] { run(); });
    pthread_setname_np(thread_.native_handle(), "rc scripted peer");
  }
  // Both loops look at stop_ at least every 20 ms while idle, so the join is short unless respond
  // itself is still busy.
  ~ScriptedPeer() {
    stop_.store(true);
    thread_.join();
  }
  int port() const { return listener_.port; }
  int lines() const { return lines_.load(); }

 private:
  void run() {
    while (!stop_.load()) {
      pollfd p{listener_.fd, POLLIN, 0};
      // Polls with a time limit because a blocking accept could not notice stop_.
      if (::poll(&p, 1, 20) <= 0) {
        continue;
      }
      const int fd = listener_.acceptOne();
      std::string pending;
      // Serves one connection until the client closes it; a second client waits in the listener's
      // queue until then.
      while (!stop_.load()) {
        pollfd q{fd, POLLIN, 0};
        if (::poll(&q, 1, 20) <= 0) {
          continue;
        }
        char buf[4096];
        const ssize_t n = ::recv(fd, buf, sizeof buf, 0);
        if (n <= 0) {
          break;
        }
        pending.append(buf, static_cast<size_t>(n));
        // One recv may bring part of a line or several lines. Complete ones are answered in order
        // and the rest stays in pending: "ab\ncd" handles "ab\n" and keeps "cd".
        for (size_t nl; (nl = pending.find('\n')) != std::string::npos;) {
          const std::string line = pending.substr(0, nl + 1);
          pending.erase(0, nl + 1);
          // Counted before the answer, so lines() already includes a line whose reply is delayed
          // or absent.
          ++lines_;
          const std::string reply = respond_(line);
          if (!reply.empty()) {
            ::send(fd, reply.data(), reply.size(), MSG_NOSIGNAL);
          }
        }
      }
      ::close(fd);
    }
  }

  conduit_test::PlainListener listener_;
  std::function<std::string(const std::string&)> respond_;
  std::atomic<bool> stop_{false};
  std::atomic<int> lines_{0};
  std::thread thread_;
};

// With a start position of 0, rfind tests only the beginning of the line; the blank at the end
// keeps longer method names from matching.
bool isLogin(const std::string& line) { return line.rfind("sync 0 _login ", 0) == 0; }

TEST(RcClient, LogsInAndCallsSynchronouslyAndAsynchronously) {
  TestServer server;
  ServerRunner runner(server);
  rcAPI api;
  ASSERT_TRUE(api.connect("127.0.0.1", server.getPort(), 5000)) << api.lastError();
  EXPECT_TRUE(api.isConnected());
  std::string result;
  // Calls travel as lines, so a line feed inside the value must not end the request; tab,
  // backslash and quotes have to come back unchanged too.
  EXPECT_TRUE(api.call(0, "echo", "a\tb \\ \"q\"\n", true, result, 5000));
  EXPECT_EQ(result, "a\tb \\ \"q\"\n");
  EXPECT_TRUE(api.call(0, "count", "", false, result, 5000));
  // True means here only that the request was sent; no reply is read and the result is emptied.
  EXPECT_EQ(result, "");
  EXPECT_TRUE(api.call(0, "count", "", true, result, 5000));
  // The answer 2 proves that the asynchronous call ran as well, and before this one.
  EXPECT_EQ(result, "2");
  EXPECT_FALSE(api.call(5, "echo", "x", true, result, 5000));
  EXPECT_EQ(result, "Invalid Object: 5");
  EXPECT_EQ(api.lastError(), "Invalid Object: 5");
  // An error reply is a normal answer: the call fails, but the connection stays usable.
  EXPECT_TRUE(api.isConnected());
  api.disconnect();
  EXPECT_FALSE(api.isConnected());
  EXPECT_FALSE(api.call(0, "echo", "x", true, result, 1000));
  EXPECT_EQ(result, "Connection not established.");
}

TEST(RcClient, RefusedLoginsAndRefusedConnections) {
  TestServer server;
  server.refuseLogins = true;
  ServerRunner runner(server);
  rcAPI api;
  EXPECT_FALSE(api.connect("127.0.0.1", server.getPort(), 5000));
  EXPECT_EQ(api.lastError(), "Authentication failed");
  EXPECT_FALSE(api.isConnected());

  rcAPI refused;
  EXPECT_FALSE(refused.connect("127.0.0.1", conduit_test::closedPort(), 1000));
  // When no connection comes about, the error is the system's text, not one from the protocol.
  EXPECT_EQ(refused.lastError(), std::strerror(ECONNREFUSED));
}

TEST(RcClient, ServersWithoutLoginAreAccepted) {
  // Two wordings of the error mean that the server knows no login, and the client then goes on
  // without one.
  for (const char* answer : {"error Unknown method: _login\n", "error Unknown method: '_login'.\n"}) {
    ScriptedPeer peer([&](const std::string& line) {
      return isLogin(line) ? std::string(answer) : std::string("ok fine\n");
    });
    rcAPI api;
    ASSERT_TRUE(api.connect("127.0.0.1", peer.port(), 5000)) << api.lastError();
    std::string result;
    EXPECT_TRUE(api.call(0, "m", "", true, result, 5000));
    EXPECT_EQ(result, "fine");
  }
  // Begins like an accepted answer but names another method, so a comparison of the beginning only
  // would let it pass.
  ScriptedPeer other([](const std::string&) { return std::string("error Unknown method: _login2\n"); });
  rcAPI api;
  EXPECT_FALSE(api.connect("127.0.0.1", other.port(), 5000));
  EXPECT_EQ(api.lastError(), "Unknown method: _login2");
}

TEST(RcClient, ALateReplyIsNeverTakenForTheNextOne) {
  std::atomic<int> calls{0};
  ScriptedPeer peer([&](const std::string& line) -> std::string {
    if (isLogin(line)) {
      return "ok \n";
    }
    if (++calls == 1) {
      // Longer than the client's 150 ms, so the reply is written after the call has given up.
      std::this_thread::sleep_for(std::chrono::milliseconds(400));
      return "ok stale\n";
    }
    return "ok fresh\n";
  });
  rcAPI api;
  ASSERT_TRUE(api.connect("127.0.0.1", peer.port(), 5000));
  std::string result;
  const auto start = Clock::now();
  EXPECT_FALSE(api.call(0, "slow", "", true, result, 150));
  // A call that waited for the late reply would take it: timedOut and the result say so.
  EXPECT_LT(msSince(start), 30000);
  EXPECT_TRUE(api.timedOut());
  EXPECT_EQ(result, std::strerror(ETIMEDOUT));
  // The time-out closes the connection, and this is what keeps the stale reply from being read as
  // the answer to the next call.
  EXPECT_FALSE(api.isConnected());
  EXPECT_FALSE(api.call(0, "next", "", true, result, 1000));
  EXPECT_EQ(result, "Connection not established.");
  // The peer serves one connection at a time, so this login waits until its sleep is over and it
  // sees the old connection closed.
  ASSERT_TRUE(api.connect("127.0.0.1", peer.port(), 5000));
  EXPECT_FALSE(api.timedOut());
  EXPECT_TRUE(api.call(0, "next", "", true, result, 5000));
  EXPECT_EQ(result, "fresh");
}

TEST(RcClient, AsynchronousCallsDoNotWait) {
  ScriptedPeer peer([](const std::string& line) { return isLogin(line) ? std::string("ok \n") : std::string(); });
  rcAPI api;
  ASSERT_TRUE(api.connect("127.0.0.1", peer.port(), 5000));
  // Not empty beforehand, so the check below shows that an asynchronous call clears it.
  std::string result = "x";
  const auto start = Clock::now();
  // A call that waited would wait its whole time for a reply that never comes.
  EXPECT_TRUE(api.call(0, "quiet", "v", false, result, 120000));
  EXPECT_LT(msSince(start), 60000);
  EXPECT_EQ(result, "");
  // A synchronous call with no time at all still waits a moment, then times out.
  EXPECT_FALSE(api.call(0, "quiet", "", true, result, 0));
  EXPECT_TRUE(api.timedOut());
}

TEST(RcClient, StopFromAnotherThreadEndsAWaitingCall) {
  ScriptedPeer peer([](const std::string& line) { return isLogin(line) ? std::string("ok \n") : std::string(); });
  // The cast gives both elements of the list the same type; a bare nullptr beside a string literal
  // would not compile.
  for (const char* reason : {static_cast<const char*>(nullptr), "shutting down"}) {
    rcAPI api;
    ASSERT_TRUE(api.connect("127.0.0.1", peer.port(), 5000));
    std::atomic<bool> calling{false};
    std::thread stopper([&] {
      while (!calling.load()) {
        std::this_thread::yield();
      }
      // The flag is set just before the call, so this pause gives the call time to send its
      // request and start waiting.
      std::this_thread::sleep_for(std::chrono::milliseconds(150));
      api.stop(reason);
    });
    pthread_setname_np(stopper.native_handle(), "rc stopper");
    std::string result;
    calling.store(true);
    const auto start = Clock::now();
    // Without the stop the call would wait its whole time.
    const bool ok = api.call(0, "hang", "", true, result, 120000);
    const long long elapsed = msSince(start);
    // Joined before the checks and before api goes out of scope, since the stopper still uses it.
    stopper.join();
    EXPECT_FALSE(ok);
    EXPECT_TRUE(api.stopped());
    EXPECT_LT(elapsed, 60000);
    // With no reason given, the result is the system's text for an aborted connection.
    EXPECT_EQ(result, reason != nullptr ? std::string(reason) : std::string(std::strerror(ECONNABORTED)));
    EXPECT_FALSE(api.isConnected());
  }
}

TEST(RcClient, AServerThatGoesAwayFailsTheNextCall) {
  auto server = std::make_unique<TestServer>();
  auto runner = std::make_unique<ServerRunner>(*server);
  rcAPI api;
  ASSERT_TRUE(api.connect("127.0.0.1", server->getPort(), 5000));
  // The runner goes first because it works on the server by reference; the smart pointers allow
  // both to end in the middle of the test.
  runner.reset();
  server.reset();
  std::string result;
  EXPECT_FALSE(api.call(0, "echo", "x", true, result, 2000));
  // The text is left open, since the loss may show while sending or while waiting for the reply.
  EXPECT_FALSE(result.empty());
  EXPECT_FALSE(api.isConnected());
}

}  // namespace
