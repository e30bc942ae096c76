// The remote-call server over real loopback connections: built-ins, admission, dispatch,
// delayed replies and the limits on what a peer may send.
#include <sys/ioctl.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <deque>
#include <filesystem>
#include <future>
#include <memory>
#include <string>
#include <thread>
#include <vector>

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

// A client that logs in and has an echo answered: the server still serves newcomers. A
// failure is fatal, so that a caller under ASSERT_NO_FATAL_FAILURE stops before it waits for
// what a refused newcomer would have brought about.
void ExpectServed(RawClient& client, const std::string& word) {
  client.send(loginLine());
  ASSERT_EQ(client.readLine(), "ok \n") << word;
  client.send("sync 0 echo " + word + "\n");
  ASSERT_EQ(client.readLine(), "ok " + word + "\n");
}

// Waits for the server to close one of the clients not yet marked gone, marks it and returns
// its index; -1 when none closes. A connection gives way before its newcomer is served, so
// after that newcomer's reply the wait ends at once, whichever connection it was.
int NextClosed(const std::vector<std::unique_ptr<RawClient>>& clients, std::vector<bool>& gone) {
  int found = -1;
  conduit_test::waitUntil([&] {
    for (size_t i = 0; i < clients.size() && found < 0; ++i) {
      if (!gone[i] && clients[i]->readable(0) && clients[i]->closedByPeer()) found = static_cast<int>(i);
    }
    return found >= 0;
  });
  if (found >= 0) gone[static_cast<size_t>(found)] = true;
  return found;
}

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
  // A reply of 10 MiB, more than the loopback holds.
  ASSERT_TRUE(hog.send("sync 0 fill " + std::to_string(10u << 20) + "\n"));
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
  ExpectServed(probe, "still");
}

// Requests behind an unread reply wait, unparsed: the count read in the same write as a
// large reply does not run while that reply is unread, and runs once it went out.
TEST(RcServer, RequestsBehindAnUnreadReplyWaitForIt) {
  TestServer server;
  ServerRunner runner(server);
  RawClient hog(server.getPort());
  hog.send(loginLine());
  ASSERT_EQ(hog.readLine(), "ok \n");
  const size_t size = 10u << 20;
  ASSERT_TRUE(hog.send("sync 0 fill " + std::to_string(size) + "\nsync 0 count \n"));
  // Others are served meanwhile, and the count has not run for them to see.
  for (int i = 0; i < 3; ++i) {
    RawClient other(server.getPort());
    other.send(loginLine());
    ASSERT_EQ(other.readLine(), "ok \n");
    other.send("sync 0 echo prompt\n");
    ASSERT_EQ(other.readLine(), "ok prompt\n");
  }
  runner.runOnLoop([] {});
  EXPECT_EQ(server.counter.load(), 0);
  const std::string reply = hog.readLine();
  EXPECT_EQ(reply.size(), size + 4);
  EXPECT_EQ(hog.readLine(), "ok 1\n");
}

// Long work runs on the worker: while one client's call is held there, the loop answers the
// others (the built-in ping, methods on the loop); the worker's call sees its own client,
// and a client's pipelined calls run one after the other, never side by side.
TEST(RcServer, WorkOnTheWorkerLeavesTheLoopServing) {
  TestServer server;
  ServerRunner runner(server);
  RawClient busy(server.getPort());
  busy.send(loginLine());
  ASSERT_EQ(busy.readLine(), "ok \n");
  busy.send("sync 0 gated \nsync 0 gated \n");
  ASSERT_TRUE(conduit_test::waitUntil([&] { return server.gatedEntered.load() == 1; }));
  RawClient other(server.getPort());
  other.send("sync 0 _ping \n");
  EXPECT_EQ(other.readLine(), "ok \n");
  RawClient third(server.getPort());
  third.send(loginLine());
  ASSERT_EQ(third.readLine(), "ok \n");
  third.send("sync 0 echo free\n");
  EXPECT_EQ(third.readLine(), "ok free\n");
  EXPECT_EQ(server.gatedEntered.load(), 1);
  EXPECT_FALSE(busy.readable(50));
  server.openGate();
  Conduit::rcConnectionInfo me;
  me.fillInfo(nullptr);
  EXPECT_EQ(busy.readLine(), "ok " + me.getUserName() + "\n");
  EXPECT_EQ(busy.readLine(), "ok " + me.getUserName() + "\n");
  EXPECT_EQ(server.gatedEntered.load(), 2);
}

// The worker sends its reply itself: it reaches the client while the loop is held, and the
// request read behind it waits for the loop. Replies larger than the socket takes at once
// (four listings of a mebibyte, unread until the last is asked) arrive whole and in order,
// their rest sent by the loop.
TEST(RcServer, TheWorkerSendsItsReplyWithoutTheLoop) {
  TestServer server;
  ServerRunner runner(server);
  RawClient client(server.getPort());
  client.send(loginLine());
  ASSERT_EQ(client.readLine(), "ok \n");
  client.send("sync 0 gated \nsync 0 echo after\n");
  ASSERT_TRUE(conduit_test::waitUntil([&] { return server.gatedEntered.load() == 1; }));

  std::atomic<bool> held{false};
  std::promise<void> release;
  std::shared_future<void> released = release.get_future().share();
  std::thread holder([&] {
    runner.runOnLoop([&] {
      held = true;
      released.wait();
    });
  });
  ASSERT_TRUE(conduit_test::waitUntil([&] { return held.load(); }));
  server.openGate();
  Conduit::rcConnectionInfo me;
  me.fillInfo(nullptr);
  EXPECT_EQ(client.readLine(), "ok " + me.getUserName() + "\n");
  EXPECT_FALSE(client.readable(50));
  release.set_value();
  holder.join();
  EXPECT_EQ(client.readLine(), "ok after\n");

  client.send("sync 0 listing \nsync 0 listing \nsync 0 listing \nsync 0 listing \n");
  for (int i = 0; i < 4; ++i) EXPECT_EQ(client.readLine(), "ok " + std::string(1u << 20, 'j') + "\n") << i;
  client.send("sync 0 echo again\n");
  EXPECT_EQ(client.readLine(), "ok again\n");
}

// A method's reply reaches the client as rcResult writes it, byte for byte, however long:
// a long value without escapes goes out as it was handed over, one with a tab, a backslash
// or a newline escaped in one line, and a NUL ends the value as it ends the text rcResult
// takes. The replies are longer than the socket takes at once and are read only after the
// next request is sent, so the loop sends their rest, in order.
TEST(RcServer, LongRepliesGoOutByteForByte) {
  TestServer server;
  ServerRunner runner(server);
  RawClient client(server.getPort());
  client.send(loginLine());
  ASSERT_EQ(client.readLine(), "ok \n");
  for (const char* what : {"plain", "tab", "backslash", "newline", "nul"}) {
    for (const unsigned jobs : {3u, 2000u, 100000u}) {
      const std::string request = std::to_string(jobs) + " " + what;
      Conduit::rcResult expected;
      expected.setStatus(Conduit::rcResult::OK);
      expected.setValue(TestServer::documentFor(request).c_str());
      ASSERT_TRUE(client.send(requestLine(true, 0, "document", request) + "sync 0 echo after\n"));
      EXPECT_EQ(client.readLine(), expected.toString()) << request;
      EXPECT_EQ(client.readLine(), "ok after\n") << request;
    }
  }
}

// Clients that never read their long listings and one that pipelines twenty of them leave
// another client's ping as quick as on an idle server. Each listing costs kListingMs of work:
// a loop that ran them would hold most pings for a listing at least, so half a listing bounds
// the median and one listing the 95th percentile.
TEST(RcServer, NonReadersAndPipelinersDoNotSlowOthers) {
  TestServer server;
  ServerRunner runner(server);
  // Everyone logs in before the load begins.
  RawClient pinger(server.getPort());
  pinger.send(loginLine());
  ASSERT_EQ(pinger.readLine(), "ok \n");
  std::vector<std::unique_ptr<RawClient>> nonReaders;
  for (int i = 0; i < 20; ++i) {
    nonReaders.push_back(std::make_unique<RawClient>(server.getPort()));
    nonReaders.back()->send(loginLine());
    ASSERT_EQ(nonReaders.back()->readLine(), "ok \n");
  }
  RawClient pipeliner(server.getPort());
  pipeliner.send(loginLine());
  ASSERT_EQ(pipeliner.readLine(), "ok \n");
  std::string listings;
  for (int j = 0; j < 20; ++j) listings += "sync 0 listing \n";
  for (auto& c : nonReaders) c->send(listings);
  pipeliner.send(listings);
  std::atomic<int> listed{0};
  std::atomic<bool> done{false};
  std::thread reader([&] {
    for (int j = 0; j < 20; ++j) {
      if (pipeliner.readLine().size() != (1u << 20) + 4) break;
      ++listed;
    }
    done = true;
  });
  // Pings while the pipeliner's listings are under way: its twenty take four seconds of work
  // at least, room for forty pings 25 ms apart unless the pings wait on the listings.
  std::vector<long> ms;
  while (!done.load()) {
    const auto start = std::chrono::steady_clock::now();
    pinger.send("sync 0 _ping \n");
    ASSERT_EQ(pinger.readLine(), "ok \n");
    if (done.load()) break;
    ms.push_back(static_cast<long>(
        std::chrono::duration_cast<std::chrono::microseconds>(std::chrono::steady_clock::now() - start).count()));
    std::this_thread::sleep_for(std::chrono::milliseconds(25));
  }
  reader.join();
  ASSERT_GE(ms.size(), 40u) << "pings answered while the listings ran";
  std::sort(ms.begin(), ms.end());
  const long median = ms[ms.size() / 2];
  const long p95 = ms[ms.size() * 95 / 100];
  std::printf("%zu pings: median %ld us, p95 %ld us, max %ld us; %d listings read\n", ms.size(), median, p95,
              ms.back(), listed.load());
  const long listingUs = TestServer::kListingMs * 1000L;
  EXPECT_LT(median, listingUs / 2);
  EXPECT_LT(p95, listingUs);
  EXPECT_EQ(listed.load(), 20);
}

// Twenty clients that queue listings on the worker and never read their replies: another
// client's request on the worker waits for about the listing under way, not for one of each
// of the twenty in arrival order. It is asked once every client has had a listing, so each of
// them has one waiting again. The bound, five listings, is a quarter of the twenty; a listing's
// cost is measured first (its work and its mebibyte of reply, slow under a sanitizer). A client
// that has had less worker time goes first, so the probe, which has had none, waits for the
// listing under way only.
TEST(RcServer, AnotherClientsWorkWaitsForAboutOneRequestOfEachOther) {
  TestServer server;
  ServerRunner runner(server);
  RawClient probe(server.getPort());
  probe.send(loginLine());
  ASSERT_EQ(probe.readLine(), "ok \n");
  // Measured by another client: the probe has had no worker time when it asks.
  RawClient measure(server.getPort());
  measure.send(loginLine());
  ASSERT_EQ(measure.readLine(), "ok \n");
  const auto alone = std::chrono::steady_clock::now();
  measure.send("sync 0 listing \n");
  ASSERT_EQ(measure.readLine().size(), (1u << 20) + 4);
  const long listingMs = static_cast<long>(
      std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - alone).count());
  std::vector<std::unique_ptr<RawClient>> nonReaders;
  for (int i = 0; i < 20; ++i) {
    nonReaders.push_back(std::make_unique<RawClient>(server.getPort()));
    nonReaders.back()->send(loginLine());
    ASSERT_EQ(nonReaders.back()->readLine(), "ok \n");
  }
  std::string listings;
  for (int j = 0; j < 20; ++j) listings += "sync 0 listing \n";
  for (auto& c : nonReaders) c->send(listings);
  ASSERT_TRUE(conduit_test::waitUntil([&] { return server.listingsStarted.load() > 21; }));
  const auto start = std::chrono::steady_clock::now();
  probe.send("sync 0 quick \n");
  EXPECT_EQ(probe.readLine(), "ok done\n");
  const long waitedMs = static_cast<long>(
      std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - start).count());
  std::printf("the request waited %ld ms, a listing takes %ld ms (%d listings started)\n", waitedMs, listingMs,
              server.listingsStarted.load());
  EXPECT_LT(waitedMs, 5 * listingMs);
  server.stopWorker();
}

// Clients that hang up (a reset) while their request is with the worker give back their
// places and descriptors: three hundred of them, more than the places, leave the server
// serving and holding no more descriptors than before. Half of them reset before the worker
// answers; the other half read the worker's reply and reset before the loop took the request
// back from the worker (the loop is held meanwhile).
TEST(RcServer, ClientsThatHangUpDuringARequestGiveBackTheirPlaces) {
  TestServer server;
  ServerRunner runner(server);
  auto openDescriptors = [] {
    std::error_code ec;
    long n = 0;
    for (std::filesystem::directory_iterator it("/proc/self/fd", ec), end; !ec && it != end; it.increment(ec)) ++n;
    return n;
  };
  const long before = openDescriptors();
  Conduit::rcConnectionInfo me;
  me.fillInfo(nullptr);
  for (int i = 0; i < 300; ++i) {
    RawClient c(server.getPort());
    c.send(loginLine());
    ASSERT_EQ(c.readLine(), "ok \n") << "client " << i;
    c.send("sync 0 gated \n");
    ASSERT_TRUE(conduit_test::waitUntil([&] { return server.gatedEntered.load() == i + 1; }));
    if (i % 2 == 0) {
      c.reset();
      // Two whole passes of the loop see the reset before the worker finishes.
      runner.runOnLoop([] {});
      runner.runOnLoop([] {});
      server.passGate();
      continue;
    }
    std::atomic<bool> held{false};
    std::promise<void> release;
    std::thread holder([&] {
      runner.runOnLoop([&] {
        held = true;
        release.get_future().wait();
      });
    });
    ASSERT_TRUE(conduit_test::waitUntil([&] { return held.load(); }));
    server.passGate();
    EXPECT_EQ(c.readLine(), "ok " + me.getUserName() + "\n");
    c.reset();
    release.set_value();
    holder.join();
  }
  EXPECT_TRUE(conduit_test::waitUntil([&] { return openDescriptors() <= before; }))
      << openDescriptors() << " descriptors, " << before << " before";
  RawClient next(server.getPort());
  ExpectServed(next, "served");
}

// Clients that hang up while their request waits for the worker (behind another client's)
// leave at once and their requests are never run: as many of them as one address's share
// leave that address a place while the worker is still busy.
TEST(RcServer, ClientsThatHangUpWhileTheirRequestWaitsLeaveAtOnce) {
  TestServer server;
  const size_t share = server.clientLimit() / 2;
  ServerRunner runner(server);
  RawClient holder(server.getPort());
  holder.send(loginLine());
  ASSERT_EQ(holder.readLine(), "ok \n");
  holder.send("sync 0 gated \n");
  ASSERT_TRUE(conduit_test::waitUntil([&] { return server.gatedEntered.load() == 1; }));
  for (size_t i = 0; i < share; ++i) {
    RawClient c(server.getPort(), "127.0.0.2");
    c.send(loginLine());
    ASSERT_EQ(c.readLine(), "ok \n") << "client " << i;
    c.send("sync 0 quick \n");
    // Two whole passes of the loop queue the request for the worker, two more see the reset.
    runner.runOnLoop([] {});
    runner.runOnLoop([] {});
    c.reset();
    runner.runOnLoop([] {});
    runner.runOnLoop([] {});
  }
  RawClient next(server.getPort(), "127.0.0.2");
  ExpectServed(next, "room");
  server.openGate();
  EXPECT_EQ(holder.readLine().rfind("ok ", 0), 0u);
  next.send("sync 0 quick \n");
  EXPECT_EQ(next.readLine(), "ok done\n");
  EXPECT_EQ(server.quickRuns.load(), 1);
}

// Three hundred quiet logged-in connections from one address hold at most half the places:
// the others are refused with an error line before the close, and a client from another
// address is served. At its share, a connection of that address that is not logged in gives
// way to a newcomer of the same address.
TEST(RcServer, OneAddressHoldsAtMostHalfThePlaces) {
  conduit_test::LogCapture log;
  TestServer server;
  server.setConnectionLimits(0, 30000, 10000);
  const size_t share = server.clientLimit() / 2;
  ServerRunner runner(server);
  std::vector<std::unique_ptr<RawClient>> flood;
  size_t admitted = 0;
  size_t refused = 0;
  for (int i = 0; i < 300; ++i) {
    flood.push_back(std::make_unique<RawClient>(server.getPort(), "127.0.0.2"));
    ASSERT_TRUE(flood.back()->ok());
    flood.back()->send(loginLine());
    const std::string reply = flood.back()->readLine();
    if (reply == "ok \n") {
      ++admitted;
    } else {
      EXPECT_EQ(reply.rfind(std::string("error ") + Conduit::kServerFullError + ": ", 0), 0u) << reply;
      ++refused;
    }
  }
  EXPECT_EQ(admitted, share);
  EXPECT_EQ(refused, 300 - share);
  EXPECT_TRUE(log.contains("connections from 127.0.0.2, its share of the"));
  RawClient other(server.getPort(), "127.0.0.1");
  ExpectServed(other, "served");

  // A quiet newcomer of the flooding address, in the place one of its clients left, gives way
  // to the next one of that address. The loop's handlers: its wake-up, its listener, the
  // other client and those of the flooding address.
  auto handlersAre = [&](size_t n) {
    return conduit_test::waitUntil([&] {
      bool are = false;
      runner.runOnLoop([&] { are = static_cast<size_t>(server.getNbHandlers()) == n; });
      return are;
    });
  };
  flood.erase(flood.begin());
  ASSERT_TRUE(handlersAre(3 + share - 1));
  flood.push_back(std::make_unique<RawClient>(server.getPort(), "127.0.0.2"));
  ASSERT_TRUE(handlersAre(3 + share));
  RawClient late(server.getPort(), "127.0.0.2");
  late.send(loginLine());
  EXPECT_EQ(late.readLine(), "ok \n");
  EXPECT_TRUE(flood.back()->closedByPeer());
  EXPECT_TRUE(log.contains("at its share of " + std::to_string(share) + " connections from one address"));
}

// The bytes waiting unread at the server's end of a connection of this process, -1 when it
// cannot be found.
int unreadByPeer(const RawClient& client) {
  sockaddr_in own{};
  socklen_t length = sizeof own;
  if (::getsockname(client.fd(), reinterpret_cast<sockaddr*>(&own), &length) != 0) return -1;
  std::error_code ec;
  for (std::filesystem::directory_iterator it("/proc/self/fd", ec), end; !ec && it != end; it.increment(ec)) {
    const int fd = std::atoi(it->path().filename().c_str());
    sockaddr_in peer{};
    socklen_t peerLength = sizeof peer;
    if (fd == client.fd() || ::getpeername(fd, reinterpret_cast<sockaddr*>(&peer), &peerLength) != 0 ||
        peer.sin_family != AF_INET || peer.sin_port != own.sin_port || peer.sin_addr.s_addr != own.sin_addr.s_addr) {
      continue;
    }
    int unread = 0;
    return ::ioctl(fd, FIONREAD, &unread) == 0 ? unread : -1;
  }
  return -1;
}

// The bytes of unfinished long lines count against one budget for the port: a second client
// whose line would take the port past it is closed, while the first one's line completes.
// Only a method that takes a value may have a line longer than kMaxShortLine.
TEST(RcServer, UnfinishedLinesShareOneBudget) {
  conduit_test::LogCapture log;
  TestServer server;
#if defined(__SANITIZE_THREAD__) || defined(__SANITIZE_ADDRESS__)
  // A sanitizer reads the 80 MiB of the port's own budget for minutes on a busy machine: an
  // eighth of it is shared the same way.
  const size_t budget = Conduit::rcServerContext::kMaxUnfinishedLineBytes / 8;
  server.setLineBudget(budget);
#else
  const size_t budget = Conduit::rcServerContext::kMaxUnfinishedLineBytes;
#endif
  ServerRunner runner(server);
  RawClient first(server.getPort());
  first.send(loginLine());
  ASSERT_EQ(first.readLine(), "ok \n");
  RawClient second(server.getPort());
  second.send(loginLine());
  ASSERT_EQ(second.readLine(), "ok \n");
  // Five eighths of the budget each. When the first send returns, what the server has yet to
  // read of it is in the sockets' buffers (a few MiB); the loop reads both clients in turn, so
  // the first line is whole in the server's memory well before the second passes the budget.
  const size_t part = budget / 8 * 5;
  ASSERT_TRUE(first.send("sync 0 fill 1" + std::string(part, 'x')));
  // The server (in this process) has read the first part once the client's socket has no
  // byte left to send and the server's end no byte unread.
  ASSERT_TRUE(conduit_test::waitUntil([&] { return first.unsent() == 0 && unreadByPeer(first) == 0; }));
  const bool sent = second.send("sync 0 fill 1" + std::string(part, 'y'));
  EXPECT_TRUE(!sent || second.closedByPeer());
  EXPECT_TRUE(log.contains("the unfinished long request lines of the port would pass"));
  first.send("\n");
  EXPECT_EQ(first.readLine(), "ok f\n");

  struct Case {
    const char* what;
    std::string line;
  };
  const Case cases[] = {
      {"a method that takes no value", "sync 0 count " + std::string(Conduit::kMaxShortLine, ' ')},
      {"an unknown method", "sync 0 " + std::string(Conduit::kMaxShortLine + 1, 'm')},
  };
  for (const Case& c : cases) {
    RawClient client(server.getPort());
    client.send(loginLine());
    ASSERT_EQ(client.readLine(), "ok \n");
    client.send(c.line + "\n");
    EXPECT_TRUE(client.closedByPeer()) << c.what;
  }
  EXPECT_EQ(server.counter.load(), 0);
}

// Connections that do not log in: closed when silent for the idle time before login, or when
// still not logged in at the login time (a dribble of bytes does not keep them), one log line
// each; a logged-in client stays however long it is quiet. Times on the server's clock.
TEST(RcServer, ConnectionsThatDoNotLogInAreClosedInTime) {
  conduit_test::LogCapture log;
  TestServer server;
  std::atomic<uint64_t> now{1000};
  server.setClock([&] { return now.load(); });
  server.setConnectionLimits(0, 30000, 10000);
  ServerRunner runner(server);
  RawClient monitor(server.getPort());
  monitor.send(loginLine());
  ASSERT_EQ(monitor.readLine(), "ok \n");
  RawClient silent(server.getPort());
  RawClient dribbler(server.getPort());
  ASSERT_TRUE(conduit_test::waitUntil([&] {
    bool both = false;
    runner.runOnLoop([&] { both = server.getNbHandlers() >= 4; });
    return both;
  }));
  // Half a login line a little at a time: never idle, never done.
  const std::string login = loginLine();
  for (int step = 0; step < 4; ++step) {
    now += 9000;
    dribbler.send(login.substr(static_cast<size_t>(step), 1));
    runner.runOnLoop([] {});
    runner.runOnLoop([] {});
    if (step == 1) {
      EXPECT_TRUE(silent.closedByPeer());
    }
  }
  EXPECT_TRUE(dribbler.closedByPeer());
  EXPECT_TRUE(log.contains("sent nothing for 10000 ms before logging in"));
  EXPECT_TRUE(log.contains("not logged in within 30000 ms"));
  now += 24u * 3600u * 1000u;
  runner.runOnLoop([] {});
  monitor.send("sync 0 echo still here\n");
  EXPECT_EQ(monitor.readLine(), "ok still here\n");
}

// Before login a line may hold kilobytes; once logged in, the long lines of metadata pass.
TEST(RcServer, LongLinesBeforeLoginAreRefused) {
  TestServer server;
  ServerRunner runner(server);
  RawClient early(server.getPort());
  early.send("sync 0 _login " + std::string(Conduit::kMaxLineBeforeLogin + 1, 'x'));
  EXPECT_TRUE(early.closedByPeer());
  RawClient client(server.getPort());
  client.send(loginLine());
  ASSERT_EQ(client.readLine(), "ok \n");
  const std::string text(4u << 20, 'm');
  client.send("sync 0 echo " + text + "\n");
  EXPECT_EQ(client.readLine(), "ok " + text + "\n");
}

// At the client limit a newcomer takes the place of the connection that waited longest
// without logging in; when every place is taken by a logged-in client, the newcomer gets an
// error line and is closed, and the logged-in clients go on. Each connection comes from an
// address of its own (a limit of 3 leaves one place to an address).
TEST(RcServer, AtTheLimitNewcomersTakeThePlaceOfConnectionsNotLoggedIn) {
  conduit_test::LogCapture log;
  TestServer server;
  std::atomic<uint64_t> now{1000};
  server.setClock([&] { return now.load(); });
  server.setConnectionLimits(3, 30000, 10000);
  ServerRunner runner(server);
  RawClient first(server.getPort(), "127.0.0.1");
  first.send(loginLine());
  ASSERT_EQ(first.readLine(), "ok \n");
  std::vector<std::unique_ptr<RawClient>> idle;
  for (const char* from : {"127.0.0.2", "127.0.0.3"}) {
    idle.push_back(std::make_unique<RawClient>(server.getPort(), from));
    ++now;  // the first idle one is the oldest
    ASSERT_TRUE(conduit_test::waitUntil([&] {
      bool in = false;
      runner.runOnLoop([&] { in = static_cast<size_t>(server.getNbHandlers()) >= 3 + idle.size(); });
      return in;
    }));
  }
  RawClient second(server.getPort(), "127.0.0.4");
  second.send(loginLine());
  EXPECT_EQ(second.readLine(), "ok \n");
  EXPECT_TRUE(idle[0]->closedByPeer());
  EXPECT_TRUE(log.contains("gives way to a connection from 127.0.0.4 at the limit of 3 connections"));
  RawClient third(server.getPort(), "127.0.0.5");
  third.send(loginLine());
  EXPECT_EQ(third.readLine(), "ok \n");
  EXPECT_TRUE(idle[1]->closedByPeer());
  RawClient fourth(server.getPort(), "127.0.0.6");
  fourth.send(loginLine());
  const std::string full =
      "all 3 places are taken by logged-in clients, and no other machine's address holds two more of them than "
      "127.0.0.6 (0)";
  EXPECT_EQ(fourth.readLine(), std::string("error ") + Conduit::kServerFullError + ": " + full + "\n");
  EXPECT_TRUE(fourth.closedByPeer());
  EXPECT_TRUE(log.contains(full));
  for (RawClient* c : {&first, &second, &third}) {
    c->send("sync 0 echo on\n");
    EXPECT_EQ(c->readLine(), "ok on\n");
  }
}

// Two farm machines that hold every place with quiet logged-in connections, each its share,
// leave the port open to a client of this machine and to one of an address that holds none:
// for each, the connection of the address that holds the most places that has been quiet
// longest gives way. The two cannot take those places back, and everybody else goes on.
TEST(RcServer, TwoCrowdedAddressesLeaveThisMachineAndAnotherAddressServed) {
  conduit_test::LogCapture log;
  TestServer server;
  // The default limit, made even so that the two shares fill it.
  server.setConnectionLimits(0, 30000, 10000);
  const size_t share = server.clientLimit() / 2;
  server.setConnectionLimits(2 * share, 30000, 10000);
  ServerRunner runner(server);
  std::vector<std::unique_ptr<RawClient>> crowd;
  for (const char* from : {"127.0.0.2", "127.0.0.3"}) {
    for (size_t i = 0; i < share; ++i) {
      crowd.push_back(std::make_unique<RawClient>(server.getPort(), from));
      ASSERT_TRUE(crowd.back()->ok());
      crowd.back()->send(loginLine());
      ASSERT_EQ(crowd.back()->readLine(), "ok \n") << from << " " << i;
    }
  }
  // The first of each address logged in first: it is the one quiet longest. .2 gives way to
  // this machine, then .3, which holds more than .2 now, to the fourth address.
  std::vector<bool> gone(crowd.size(), false);
  RawClient local(server.getPort(), "127.0.0.1");
  ASSERT_NO_FATAL_FAILURE(ExpectServed(local, "local"));
  EXPECT_EQ(NextClosed(crowd, gone), 0);
  RawClient fourth(server.getPort(), "127.0.0.4");
  ASSERT_NO_FATAL_FAILURE(ExpectServed(fourth, "fourth"));
  EXPECT_EQ(NextClosed(crowd, gone), static_cast<int>(share));
  EXPECT_TRUE(log.contains("gives way to a connection from 127.0.0.1 on this machine at the limit of " +
                           std::to_string(2 * share) + " connections, as 127.0.0.2 holds " + std::to_string(share)))
      << log.lines().back();
  for (const char* from : {"127.0.0.2", "127.0.0.3"}) {
    RawClient again(server.getPort(), from);
    again.send(loginLine());
    EXPECT_EQ(again.readLine().rfind(std::string("error ") + Conduit::kServerFullError + ": ", 0), 0u) << from;
  }
  for (RawClient* c : {&local, &fourth, crowd[1].get(), crowd.back().get()}) {
    c->send("sync 0 echo on\n");
    EXPECT_EQ(c->readLine(), "ok on\n");
  }
}

// This machine's connections (the administrator's) never give way to a newcomer of another
// address. 130 farm addresses hold two places each and this machine as many, its monitor the
// quietest connection of all: each newcomer of a fresh address takes a place of a crowded
// address, and once every other address holds one place the next newcomer is refused, while
// this machine's two connections stay served throughout.
TEST(RcServer, ThisMachinesQuietMonitorKeepsItsPlaceAgainstACrowdOfAddresses) {
  conduit_test::LogCapture log;
  TestServer server;
  std::atomic<uint64_t> now{1000};
  server.setClock([&] { return now.load(); });
  constexpr int kAddresses = 130;
  const size_t limit = 2 + 2 * kAddresses;
  server.setConnectionLimits(limit, 30000, 10000);
  ServerRunner runner(server);
  // Each one logs in later than the one before.
  auto join = [&](std::vector<std::unique_ptr<RawClient>>& into, const std::string& from) {
    into.push_back(std::make_unique<RawClient>(server.getPort(), from.c_str()));
    ++now;
    into.back()->send(loginLine());
    ASSERT_EQ(into.back()->readLine(), "ok \n") << from;
  };
  auto address = [](int net, int host) { return "127.0." + std::to_string(net) + "." + std::to_string(host); };
  std::vector<std::unique_ptr<RawClient>> local;  // the monitor, then another client
  ASSERT_NO_FATAL_FAILURE(join(local, "127.0.0.1"));
  ASSERT_NO_FATAL_FAILURE(join(local, "127.0.0.1"));
  std::vector<std::unique_ptr<RawClient>> crowd;  // two of each address, one after the other
  for (int a = 1; a <= kAddresses; ++a) {
    ASSERT_NO_FATAL_FAILURE(join(crowd, address(1, a)));
    ASSERT_NO_FATAL_FAILURE(join(crowd, address(1, a)));
  }
  ++now;
  local[1]->send("sync 0 echo busy\n");
  ASSERT_EQ(local[1]->readLine(), "ok busy\n");
  std::vector<std::unique_ptr<RawClient>> newcomers;
  for (int a = 1; a <= kAddresses; ++a) ASSERT_NO_FATAL_FAILURE(join(newcomers, address(2, a)));
  for (size_t i = 0; i < local.size(); ++i) {
    local[i]->send("sync 0 echo here\n");
    ASSERT_EQ(local[i]->readLine(), "ok here\n") << "this machine's connection " << i;
  }
  // The rule among the other addresses stays: each gave its quietest place, once.
  for (int a = 0; a < kAddresses; ++a) {
    const size_t first = 2 * static_cast<size_t>(a);
    EXPECT_TRUE(crowd[first]->closedByPeer()) << address(1, a + 1);
    crowd[first + 1]->send("sync 0 echo on\n");
    EXPECT_EQ(crowd[first + 1]->readLine(), "ok on\n") << address(1, a + 1);
  }
  RawClient refused(server.getPort(), "127.0.3.1");
  refused.send(loginLine());
  EXPECT_EQ(refused.readLine(), std::string("error ") + Conduit::kServerFullError + ": all " + std::to_string(limit) +
                                    " places are taken by logged-in clients, and no other machine's address holds "
                                    "two more of them than 127.0.3.1 (0)\n");
  for (const auto& c : local) {
    c->send("sync 0 echo still\n");
    EXPECT_EQ(c->readLine(), "ok still\n");
  }
}

// At the limit the places are shared out among the addresses, one at a time: a newcomer of an
// address that holds none takes the place of the quietest logged-in connection of the address
// that holds the most (not of the quietest one of all), but never of one that holds only one
// more; a lone quiet monitor keeps its place throughout, and nobody gives way while there is
// room. A connection not logged in gives way only to a newcomer of an address that holds fewer
// places than its own.
TEST(RcServer, AtTheLimitTheAddressThatHoldsTheMostGivesWay) {
  conduit_test::LogCapture log;
  TestServer server;
  std::atomic<uint64_t> now{1000};
  server.setClock([&] { return now.load(); });
  server.setConnectionLimits(6, 30000, 10000);
  ServerRunner runner(server);
  // Each one logs in later than the one before; a refused newcomer ends the test.
  auto join = [&](std::vector<std::unique_ptr<RawClient>>& into, const char* from) {
    into.push_back(std::make_unique<RawClient>(server.getPort(), from));
    ++now;
    into.back()->send(loginLine());
    ASSERT_EQ(into.back()->readLine(), "ok \n") << from;
  };
  std::vector<std::unique_ptr<RawClient>> monitor;
  ASSERT_NO_FATAL_FAILURE(join(monitor, "127.0.0.5"));
  // Two from .3, then three from .2: the limit. .3's are the quietest, .2 holds the most.
  std::vector<std::unique_ptr<RawClient>> crowd;
  for (const char* from : {"127.0.0.3", "127.0.0.3", "127.0.0.2", "127.0.0.2", "127.0.0.2"}) {
    ASSERT_NO_FATAL_FAILURE(join(crowd, from));
  }
  ++now;
  crowd[2]->send("sync 0 echo busy\n");
  ASSERT_EQ(crowd[2]->readLine(), "ok busy\n");
  // .4 takes a place of .2, which holds the most: its quietest. Then .6 one of those that hold
  // two (the quietest of either: .3's first), and .7 the one of .2, which holds more than .3.
  std::vector<bool> gone(crowd.size(), false);
  std::vector<std::unique_ptr<RawClient>> newcomers;
  const struct {
    const char* from;
    int givesWay;
  } steps[] = {{"127.0.0.4", 3}, {"127.0.0.6", 0}, {"127.0.0.7", 4}};
  for (const auto& step : steps) {
    ASSERT_NO_FATAL_FAILURE(join(newcomers, step.from));
    EXPECT_EQ(NextClosed(crowd, gone), step.givesWay) << step.from;
  }
  EXPECT_FALSE(crowd[1]->closedByPeer(100));
  EXPECT_FALSE(crowd[2]->closedByPeer(100));
  EXPECT_FALSE(monitor[0]->closedByPeer(100));
  // Every address holds one place now: the next is refused.
  RawClient refused(server.getPort(), "127.0.0.8");
  refused.send(loginLine());
  EXPECT_EQ(refused.readLine(), std::string("error ") + Conduit::kServerFullError +
                                    ": all 6 places are taken by logged-in clients, and no other machine's address "
                                    "holds two more of them than 127.0.0.8 (0)\n");
  // A place comes free; a newcomer of .9 takes it and has yet to log in when one of .2 comes:
  // it does not give way to that one, whose address holds as many.
  newcomers[0].reset();
  auto handlers = [&] {
    int n = 0;
    runner.runOnLoop([&] { n = server.getNbHandlers(); });
    return n;
  };
  // The loop's handlers: its wake-up, its listener and the six clients.
  ASSERT_TRUE(conduit_test::waitUntil([&] { return handlers() == 2 + 5; }));
  RawClient starting(server.getPort(), "127.0.0.9");
  ASSERT_TRUE(conduit_test::waitUntil([&] { return handlers() == 2 + 6; }));
  RawClient again(server.getPort(), "127.0.0.2");
  again.send(loginLine());
  EXPECT_EQ(again.readLine().rfind(std::string("error ") + Conduit::kServerFullError + ": ", 0), 0u);
  ExpectServed(starting, "started");
  for (RawClient* c : {monitor[0].get(), crowd[1].get(), crowd[2].get(), newcomers[1].get(), newcomers[2].get()}) {
    c->send("sync 0 echo on\n");
    EXPECT_EQ(c->readLine(), "ok on\n");
  }
}

// A flood of newcomers that are refused and of connections that give way logs one line of
// each kind a minute (the others at the debug level): a line that comes a minute later tells
// how many of its kind were held back, and so does a line of its own once the minute has
// passed without one.
TEST(RcServer, AFloodOfRefusalsAndGiveWaysLogsOneLineAMinute) {
  conduit_test::LogCapture log;
  Conduit::CoMsg::setFilterLevel(Conduit::CoMsg::NOTICE_LEVEL);  // the daemon's default
  TestServer server;
  std::atomic<uint64_t> now{1000};
  server.setClock([&] { return now.load(); });
  server.setConnectionLimits(4, 30000, 10000);
  ServerRunner runner(server);
  RawClient first(server.getPort(), "127.0.0.2");
  ExpectServed(first, "first");
  RawClient second(server.getPort(), "127.0.0.2");
  ExpectServed(second, "second");
  // 127.0.0.2 holds its share: each further connection of it is refused.
  constexpr int kConnects = 2500;
  for (int i = 0; i < kConnects; ++i) {
    RawClient c(server.getPort(), "127.0.0.2");
    ASSERT_EQ(c.readLine().rfind(std::string("error ") + Conduit::kServerFullError + ": ", 0), 0u) << i;
  }
  // 127.0.0.3 fills its share with connections that never log in; each further one takes the
  // place of the one that waited longest.
  std::deque<std::unique_ptr<RawClient>> waiting;
  int gaveWay = 0;
  for (int i = 0; i < kConnects; ++i) {
    waiting.push_back(std::make_unique<RawClient>(server.getPort(), "127.0.0.3"));
    ASSERT_TRUE(waiting.back()->ok());
    if (waiting.size() > 2) {
      ASSERT_TRUE(waiting.front()->closedByPeer()) << i;
      waiting.pop_front();
      ++gaveWay;
    }
  }
  EXPECT_EQ(log.countContaining("Closing a connection from 127.0.0.2"), 1);
  EXPECT_EQ(log.countContaining("not logged in, gives way"), 1);
  // A minute on, with the next newcomer of 127.0.0.3 already waiting to be taken: its
  // give-way line counts those held back; the refusals' own line comes with the same pass.
  runner.runOnLoop([&] {
    now += 60000;
    waiting.push_back(std::make_unique<RawClient>(server.getPort(), "127.0.0.3"));
  });
  ASSERT_TRUE(waiting.front()->closedByPeer());
  const std::string port = std::to_string(server.getPort());
  EXPECT_TRUE(conduit_test::waitUntil([&] {
    return log.contains("Port " + port + ": " + std::to_string(kConnects - 1) +
                        " more connections refused since the last such line 60 s ago");
  }));
  EXPECT_TRUE(log.contains("; " + std::to_string(gaveWay - 1) +
                           " more connections gave way since the last such line 60 s ago"));
  EXPECT_EQ(log.countContaining("Closing a connection from 127.0.0.2"), 1);
  EXPECT_EQ(log.countContaining("not logged in, gives way"), 2);
}

// A thousand connections that reset as soon as they are made leave no line in the log,
// whether the server takes them before the reset or after, and the port goes on serving.
TEST(RcServer, ConnectionsThatResetAtOnceLeaveNoLine) {
  conduit_test::LogCapture log;
  Conduit::CoMsg::setFilterLevel(Conduit::CoMsg::NOTICE_LEVEL);  // the daemon's default
  TestServer server;
  ServerRunner runner(server);
  for (int i = 0; i < 1000; ++i) {
    RawClient c(server.getPort(), "127.0.0.4");
    ASSERT_TRUE(c.ok()) << i;
    c.reset();
  }
  // Taken after all of them: the listener takes its backlog in order.
  RawClient next(server.getPort(), "127.0.0.5");
  ExpectServed(next, "next");
  for (const std::string& line : log.lines()) {
    EXPECT_EQ(line.rfind("Connection [", 0), 0u) << line;  // the login's line alone
  }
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
