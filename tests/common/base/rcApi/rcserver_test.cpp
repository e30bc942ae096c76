// The remote-call server over real loopback connections: built-ins, admission, dispatch,
// delayed replies and the limits on what a peer may send.
#include <atomic>
#include <string>

#include <gtest/gtest.h>

#include "tests/common/base/rcApi/log_capture.h"
#include "tests/common/base/rcApi/server_runner.h"
#include "tests/common/base/rcApi/test_server.h"

using conduit_test::loginLine;
using conduit_test::RawClient;
using conduit_test::requestLine;
using conduit_test::ServerRunner;
using conduit_test::TestServer;

namespace {

TEST(RcServer, PingBeforeLoginIsAnsweredThenClosed) {
  TestServer server;
  ASSERT_TRUE(server.isValid());
  ServerRunner runner(server);
  RawClient c(server.getPort());
  ASSERT_TRUE(c.ok());
  c.send("sync 0 _ping \n");
  EXPECT_EQ(c.readLine(), "ok \n");
  EXPECT_TRUE(c.closedByPeer());
}

TEST(RcServer, RequestsBeforeLoginAreRefusedAndNotRun) {
  TestServer server;
  ServerRunner runner(server);
  {
    RawClient c(server.getPort());
    c.send("sync 0 count x\n");
    const std::string reply = c.readLine();
    EXPECT_EQ(reply.rfind("error ", 0), 0u) << reply;
    EXPECT_TRUE(c.closedByPeer());
  }
  {
    RawClient c(server.getPort());
    c.send("async 0 count x\nsync 0 count x\n");
    EXPECT_TRUE(c.closedByPeer());
  }
  EXPECT_EQ(server.counter.load(), 0);
}

TEST(RcServer, AdmittedClientsCallMethods) {
  TestServer server;
  ServerRunner runner(server);
  RawClient c(server.getPort());
  c.send(loginLine());
  EXPECT_EQ(c.readLine(), "ok \n");
  c.send(requestLine(true, 0, "echo", "a\tb\\c\nd"));
  EXPECT_EQ(c.readLine(), "ok a\\tb\\\\c\\nd\n");
  // The admitted record carries the peer address, not the one that was sent.
  c.send(requestLine(true, 0, "whoami", ""));
  const std::string who = c.readLine();
  EXPECT_NE(who.find("@127.0.0.1\n"), std::string::npos) << who;
  // Unknown methods and objects: an error reply, the connection stays.
  c.send("sync 0 nosuch \n");
  EXPECT_EQ(c.readLine(), "error Unknown method: nosuch\n");
  c.send("async 0 nosuch \n");
  c.send("sync 5 echo x\n");
  EXPECT_EQ(c.readLine(), "error Invalid Object: 5\n");
  // Two requests in one write are answered in order; asynchronous ones never.
  c.send("async 0 count \nsync 0 count \nsync 0 echo two\n");
  EXPECT_EQ(c.readLine(), "ok 2\n");
  EXPECT_EQ(c.readLine(), "ok two\n");
  EXPECT_EQ(c.readLine(300), "");
  EXPECT_EQ(server.counter.load(), 2);
}

TEST(RcServer, RegisteredObjectsReachTheHandler) {
  TestServer server;
  static char name[] = "seven";
  EXPECT_TRUE(server.registerObject(7, name));
  ServerRunner runner(server);
  RawClient c(server.getPort());
  c.send(loginLine());
  ASSERT_EQ(c.readLine(), "ok \n");
  c.send("sync 7 objname \nsync 0 objname \nsync x objname \n");
  EXPECT_EQ(c.readLine(), "ok seven\n");
  EXPECT_EQ(c.readLine(), "ok none\n");
  EXPECT_EQ(c.readLine(), "ok none\n");
  runner.runOnLoop([&] { EXPECT_TRUE(server.unregisterObject(7)); });
  c.send("sync 7 objname \n");
  EXPECT_EQ(c.readLine(), "error Invalid Object: 7\n");
}

TEST(RcServer, DamagedLoginRecordIsRefusedAndClosed) {
  TestServer server;
  ServerRunner runner(server);
  RawClient c(server.getPort());
  std::string line = loginLine();
  line.replace(line.find("IntCRC "), 7, "IntCRC 1 7IntXXX ");  // the checksum is now 7
  c.send(line);
  EXPECT_EQ(c.readLine(), "error Authentication failed for client's login information\n");
  EXPECT_TRUE(c.closedByPeer());
}

TEST(RcServer, RefusedLoginIsNotAdmitted) {
  TestServer server;
  server.refuseLogins = true;
  ServerRunner runner(server);
  RawClient c(server.getPort());
  c.send(loginLine() + "sync 0 count \n");
  EXPECT_EQ(c.readLine(), "error Authentication failed\n");
  EXPECT_TRUE(c.closedByPeer());
  EXPECT_EQ(server.counter.load(), 0);
  EXPECT_FALSE(server.lastLoginUser.empty());
}

TEST(RcServer, DelayedRepliesAreWrittenOnce) {
  TestServer server;
  ServerRunner runner(server);
  RawClient c(server.getPort());
  // The server accepts before the test makes its own login record: in a fresh process the
  // connection's record is then the first one made, and its id must still not be 0 (which
  // getCurrentClientId answers when there is no client).
  runner.runOnLoop([] {});
  runner.runOnLoop([] {});
  c.send(loginLine());
  ASSERT_EQ(c.readLine(), "ok \n");
  c.send("sync 0 later \n");
  ASSERT_TRUE(conduit_test::waitUntil([&] { return server.pendingClient.load() != 0; }));
  EXPECT_EQ(c.readLine(200), "");
  conduit_test::LogCapture log;
  runner.runOnLoop([&] {
    server.returnFromDelayedCommand(server.pendingClient, true, "done");
    server.returnFromDelayedCommand(server.pendingClient, false, "again");
    server.returnFromDelayedCommand(123456789, true, "nobody");
  });
  EXPECT_EQ(c.readLine(), "ok done\n");
  EXPECT_EQ(c.readLine(200), "");
  EXPECT_TRUE(log.contains("Trying to do a delayed return for a client that isn't waiting for it."));
}

TEST(RcServer, ClosedClientsAreForgotten) {
  TestServer server;
  ServerRunner runner(server);
  unsigned firstId = 0;
  {
    RawClient c(server.getPort());
    c.send(loginLine());
    ASSERT_EQ(c.readLine(), "ok \n");
    bool valid = false;
    runner.runOnLoop([&] {
      firstId = server.getCurrentClientId();
      valid = server.isIdValid(firstId);
    });
    EXPECT_TRUE(valid);
  }
  // The next connection deletes the closed client; nothing points at it afterwards.
  ASSERT_TRUE(conduit_test::waitUntil([&] {
    bool gone = false;
    runner.runOnLoop([&] { gone = !server.isIdValid(firstId); });
    return gone;
  }));
  RawClient next(server.getPort());
  next.send("async 0 nosuch \n");
  EXPECT_TRUE(next.closedByPeer());
  runner.runOnLoop([&] {
    const Conduit::rcConnectionInfo* info = server.getCurrentConnectionInfo();
    EXPECT_TRUE(info == nullptr || info->getSerial() != firstId);
  });
}

TEST(RcServer, AnEndlessLineClosesTheConnection) {
  TestServer server;
  ServerRunner runner(server);
  RawClient c(server.getPort());
  const std::string chunk(1 << 20, 'x');
  std::string prefix = "sync 0 echo ";
  ASSERT_TRUE(c.send(prefix));
  bool closed = false;
  for (unsigned sent = 0; sent <= Conduit::kMaxRemoteCallLine + chunk.size() && !closed; sent += chunk.size()) {
    closed = !c.send(chunk);
  }
  EXPECT_TRUE(closed || c.closedByPeer());
  // The server goes on serving others.
  RawClient other(server.getPort());
  other.send("sync 0 _ping \n");
  EXPECT_EQ(other.readLine(), "ok \n");
}

// A logged-in client that asks for a large reply and never reads it holds nobody but itself:
// the loop goes on serving the others, and the reader-less client is closed once its reply
// made no progress for the reply time-out (measured on the server's clock, moved here). The
// others' replies may take seconds (the loop reads and answers the hog's 10 MiB line first,
// slowly under a sanitizer); a loop that waited on the hog would never give them.
TEST(RcServer, AClientThatNeverReadsHoldsNobodyButItself) {
  TestServer server;
  std::atomic<uint64_t> now{1000};
  server.setClock([&] { return now.load(); });
  server.setOutputLimits(Conduit::rcServerContext::kMaxPendingOutput, 15000);
  ServerRunner runner(server);
  RawClient hog(server.getPort());
  hog.send(loginLine());
  ASSERT_EQ(hog.readLine(), "ok \n");
  // An unknown method's name comes back in the error: 10 MiB the loopback will not hold.
  ASSERT_TRUE(hog.send("sync 0 " + std::string(10u << 20, 'm') + " \n"));
  bool replied = false;
  for (int i = 0; i < 3 || !replied; ++i) {
    ASSERT_LT(i, 200) << "the hog's reply never began";
    replied = hog.readable(0);
    RawClient other(server.getPort());
    other.send(loginLine());
    ASSERT_EQ(other.readLine(), "ok \n");
    other.send("sync 0 echo prompt\n");
    ASSERT_EQ(other.readLine(), "ok prompt\n");
  }
  now += 16000;
  // A whole pass of the loop sees the new time before the hog reads anything.
  runner.runOnLoop([] {});
  runner.runOnLoop([] {});
  EXPECT_TRUE(hog.closedByPeer());
  // The others go on.
  RawClient probe(server.getPort());
  probe.send(loginLine());
  EXPECT_EQ(probe.readLine(), "ok \n");
  probe.send("sync 0 echo still\n");
  EXPECT_EQ(probe.readLine(), "ok still\n");
}

// Requests that keep coming behind an unread reply: the replies waiting for the client may
// not pass the output cap; the one that would is not queued and the connection is closed.
TEST(RcServer, UnreadRepliesHaveACap) {
  TestServer server;
  std::atomic<uint64_t> now{1000};
  server.setClock([&] { return now.load(); });  // never moved: no reply time-out here
  server.setOutputLimits(1u << 20, 15000);
  ServerRunner runner(server);
  RawClient hog(server.getPort());
  hog.send(loginLine());
  ASSERT_EQ(hog.readLine(), "ok \n");
  // A reply that finds the output empty is taken whatever its size; the echo behind it finds
  // megabytes waiting. Both requests go in one small write, so the server reads them
  // together: a request that came in a later read would wait, unread, behind the reply.
  ASSERT_TRUE(hog.send("sync 0 fill " + std::to_string(10u << 20) + "\nsync 0 echo more\n"));
  runner.runOnLoop([] {});
  EXPECT_TRUE(hog.closedByPeer());
  RawClient other(server.getPort());
  other.send(loginLine());
  EXPECT_EQ(other.readLine(), "ok \n");
}

TEST(RcServer, RegistrationRules) {
  conduit_test::LogCapture log;
  TestServer server;
  EXPECT_FALSE(server.registerMethod(Conduit::rcMethod(server, "echo", nullptr, Conduit::rcParamVoid::TYPE,
                                                      Conduit::rcMethod::dudParamList_)));
  EXPECT_TRUE(log.contains("Method 'echo' already registered"));
  int object = 0;
  EXPECT_FALSE(server.registerObject(0, &object));
  EXPECT_TRUE(log.contains("Reserved object Id"));
  EXPECT_TRUE(server.registerObject(3, &object));
  EXPECT_FALSE(server.registerObject(3, &object));
  EXPECT_TRUE(log.contains("Object '3' already registered"));
  EXPECT_FALSE(server.unregisterObject(4));
  EXPECT_EQ(server.getCurrentClientId(), 0u);
  EXPECT_EQ(server.getCurrentConnectionInfo(), nullptr);
}

TEST(RcServer, PortInUseLeavesTheContextInvalid) {
  TestServer first;
  conduit_test::LogCapture log;
  Conduit::rcServerContext second(first.getPort());
  EXPECT_FALSE(second.isValid());
  EXPECT_TRUE(log.contains("Unable to set-up port " + std::to_string(first.getPort()) + " to accept connections: "));
  Conduit::rcServerContext range(first.getPort(), first.getPort());
  EXPECT_FALSE(range.isValid());
  EXPECT_TRUE(log.contains("Unable to find port in range"));
}

}  // namespace
