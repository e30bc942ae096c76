// The frame client against a fake frame server on loopback: request bytes, acknowledgements
// and in-band errors, streams, file transfers both ways, and read-ahead redirections keyed by
// address and port.
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <fstream>
#include <mutex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "ConduitClient.h"
#include "ConduitFrameClient.h"
#include "osal/CoException.h"
#include "frame_server.h"
#include "rcApi/rcAttrStream.h"

using conduit_test::FakeFrameServer;

namespace {

// Gives the connection a fixed address, port and version, and counts the invalidate() calls so
// that a test can assert an error did not trigger one.
struct Owner : ConduitDaemonInfoMgr {
  Owner(const char* ip, int port, int major) {
    info.setFrameIP(0, ip);
    info.setFramePort(port);
    info.setVersion(major, 0, 0, 0);
  }
  void invalidate() override { ++invalidations; }
  ConduitDaemonInfo* getDaemonInfo() override { return &info; }
  const char* lastError() override { return ""; }
  ConduitDaemonInfo info;
  int invalidations = 0;
};

std::string readFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

}  // namespace

TEST(FrameClient, FramesAcknowledgementsAndInBandErrors) {
  FakeFrameServer server;
  Owner owner("127.0.0.1", server.port(), 2009);
  ConduitFrameConnection connection(&owner, 0, 0);
  ConduitFrameClientAPI client(&connection, owner.info);
  std::vector<char> buffer(8192);
  client.readFrame("f1", buffer.data(), 100, nullptr, 0, nullptr, nullptr, true);
  // The literal is split because \0100 would be read as the octal escape \010 and a 0. The length
  // is given since the string holds NULs: 10 + 3 + 4 = 17 bytes.
  EXPECT_EQ(std::string("ReadFrame\0f1\0" "100\0", 17), server.rawHeader());
  EXPECT_EQ("f1f1", std::string(buffer.data(), 4));
  // 4095 and 4096 sit on either side of a switch: with the last argument true, the larger read
  // goes out as ReadFrameNoAck. With it false, 4096 bytes still use an acknowledged form. The f4
  // call sends the read-ahead for a1 before its own read, so four calls make five requests.
  client.readFrame("f2", buffer.data(), 4095, nullptr, 0, nullptr, nullptr, true);
  client.readFrame("f3", buffer.data(), 4096, nullptr, 0, nullptr, nullptr, true);
  client.readFrame("f4", buffer.data(), 4096, "p", 1, "a1", nullptr, false);
  auto r = server.requests();
  ASSERT_EQ(5u, r.size());
  EXPECT_EQ("ReadFrame f2 4095", r[1]);
  EXPECT_EQ("ReadFrameNoAck f3 4096", r[2]);
  EXPECT_EQ("ReadAheadParams a1 4096", r[3]);
  EXPECT_EQ("ReadFrameParams f4 4096", r[4]);
  // The same refusal by both routes: at 4096 bytes the error comes inside the frame, at 10 bytes
  // as the status ahead of it. The caller must get the same text, without the prefix.
  try {
    client.readFrame("missing", buffer.data(), 4096, nullptr, 0, nullptr, nullptr, true);
    FAIL();
  } catch (const Conduit::CoException& e) {
    EXPECT_STREQ("No such frame", e.what());
  }
  try {
    client.readFrame("missing", buffer.data(), 10, nullptr, 0, nullptr, nullptr, true);
    FAIL();
  } catch (const Conduit::CoException& e) {
    EXPECT_STREQ("No such frame", e.what());
  }
  client.writeFrame("w1", buffer.data(), 64);
  // Three items of 4 bytes need 12, more than the buffer's 10, so the call throws; two items take
  // 8 and fit. The total of 2 connections leaves room for just one reconnect in the whole test.
  int count = 3;
  EXPECT_THROW(client.readStream("s", buffer.data(), 10, 0, 4, count), Conduit::CoException);
  count = 2;
  client.readStream("s", buffer.data(), 10, 0, 4, count);  // a fresh connection, no stale bytes
  EXPECT_EQ(2, count);
  EXPECT_EQ("ssssssss", std::string(buffer.data(), 8));
  EXPECT_EQ(2, server.connections());
}

TEST(FrameClient, FilesTravelWholeAndAFailedPullKeepsTheLocalFile) {
  FakeFrameServer server;
  Owner owner("127.0.0.1", server.port(), 2015);
  ConduitFrameConnection connection(&owner, 0, 0);
  ConduitFrameClientAPI client(&connection, owner.info);
  std::string dir = ::testing::TempDir();
  // An empty file, exactly 256 KiB, and a size that is no multiple of it. In the two larger ones
  // the pattern i * 7 runs through all 256 byte values, so a NUL or newline changed on the way
  // would show.
  for (size_t size : {size_t(0), size_t(262144), size_t(300000)}) {
    std::string local = dir + "/push_" + std::to_string(size);
    std::string body(size, '\0');
    for (size_t i = 0; i < size; ++i) body[i] = static_cast<char>(i * 7);
    std::ofstream(local, std::ios::binary) << body;
    client.pushFile(("r" + std::to_string(size)).c_str(), local.c_str());
    EXPECT_EQ(body, server.files("r" + std::to_string(size)));
    std::string back = dir + "/pull_" + std::to_string(size);
    client.pullFile(("r" + std::to_string(size)).c_str(), back.c_str());
    EXPECT_EQ(body, readFile(back));
  }
  std::string keep = dir + "/keep.txt";
  std::ofstream(keep) << "precious";
  // The server answers size 0 and then the error text, so a client that emptied the local file on
  // seeing the size would fail the last check.
  try {
    client.pullFile("nothing", keep.c_str());
    FAIL();
  } catch (const Conduit::CoException& e) {
    EXPECT_STREQ("No such file", e.what());
  }
  EXPECT_EQ("precious", readFile(keep));
}

// A refused read is followed by the frame's size in filler bytes; the client takes them, so
// the next request on the same connection reads its own reply.
TEST(FrameClient, ARefusedReadLeavesNothingForTheNextRequest) {
  FakeFrameServer server;
  Owner owner("127.0.0.1", server.port(), 2015);
  ConduitFrameConnection connection(&owner, 0, 0);
  ConduitFrameClientAPI client(&connection, owner.info);
  server.putFile("sixteen", "0123456789abcdef");
  std::vector<char> buffer(300000, 'k');
  // With the last argument false, all three sizes take the acknowledged form. Filler left unread
  // would be taken by pullFile() for its size token; the single connection counted at the end
  // shows that it was read, not shed by reconnecting.
  for (int size : {16, 4095, 300000}) {
    try {
      client.readFrame("missing", buffer.data(), size, nullptr, 0, nullptr, nullptr, false);
      FAIL() << size;
    } catch (const Conduit::CoException& e) {
      EXPECT_STREQ("No such frame", e.what());
    }
    EXPECT_EQ('k', buffer[0]);  // the caller's buffer is left alone
    const std::string local = ::testing::TempDir() + "/after_refusal_" + std::to_string(size);
    client.pullFile("sixteen", local.c_str());
    EXPECT_EQ("0123456789abcdef", readFile(local)) << size;
  }
  EXPECT_EQ(1, server.connections());
  EXPECT_EQ(0, owner.invalidations);
}

TEST(FrameClient, RedirectionsAreKeyedByAddressAndPort) {
  FakeFrameServer home;
  FakeFrameServer b("127.0.0.2");
  // Equal ports leave the address as the only difference: a client that kept connections by port
  // alone would send fc to b.
  FakeFrameServer c("127.0.0.3", b.port());  // same port, another machine
  if (!c.bound()) GTEST_SKIP() << "port " << b.port() << " is taken on 127.0.0.3";
  auto target = [](const char* ip, int port) {
    ConduitDaemonInfo d;
    d.setIP(0, ip);
    d.setFrameIP(0, ip);
    d.setFramePort(port);
    return std::string(d.toAttrStream().getStream());
  };
  Owner owner("127.0.0.1", home.port(), 2011);
  ConduitFrameConnection connection(&owner, 0, 0);
  ConduitFrameClientAPI client(&connection, owner.info);
  EXPECT_TRUE(ConduitFrameClientAPI::isExtended(owner.info));
  bool redirected = false;
  ConduitDaemonInfo where;
  home.redirectTo = target("127.0.0.2", b.port());
  client.readAhead(ConduitFrameId("fb"), nullptr, 0, 64, redirected, where);
  EXPECT_TRUE(redirected);
  home.redirectTo = target("127.0.0.3", c.port());
  client.readAhead(ConduitFrameId("fc"), nullptr, 0, 64, redirected, where);
  // An empty answer is sent as length 0, meaning no redirection, so fh stays with the home server.
  home.redirectTo.clear();
  client.readAhead(ConduitFrameId("fh"), nullptr, 0, 64, redirected, where);
  EXPECT_FALSE(redirected);
  std::vector<char> buffer(64);
  // The reads name no server; the client must remember from readAhead() where each frame went.
  client.readFrame("fb", buffer.data(), 64, nullptr, 0, nullptr, nullptr, false);
  client.readFrame("fc", buffer.data(), 64, nullptr, 0, nullptr, nullptr, false);
  client.readFrame("fh", buffer.data(), 64, nullptr, 0, nullptr, nullptr, false);
  ASSERT_EQ(1u, b.requests().size());
  EXPECT_EQ("ReadFrame fb 64", b.requests()[0]);
  ASSERT_EQ(1u, c.requests().size());
  EXPECT_EQ("ReadFrame fc 64", c.requests()[0]);
  EXPECT_EQ("ReadFrame fh 64", home.requests().back());
  ConduitDaemonInfo old;
  // The rule is not a simple minimum: 2010.1.2.0 is not extended, while the lower 2010.1.1.0 is.
  old.setVersion(2010, 1, 2, 0);
  EXPECT_FALSE(ConduitFrameClientAPI::isExtended(old));
  old.setVersion(2010, 1, 1, 0);
  EXPECT_TRUE(ConduitFrameClientAPI::isExtended(old));
  // Command names match by case, so the lower-case spelling is unknown.
  EXPECT_EQ(FRAME_UNKNOWN, ConduitFrameCommandFromStr("readframe"));
  EXPECT_EQ(FRAME_READ_AHEAD_REDIRECT, ConduitFrameCommandFromStr("ReadAheadRedirect"));
}
