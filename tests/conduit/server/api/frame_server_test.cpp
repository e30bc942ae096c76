// The frame port on loopback over a fake frame API: file pulls and pushes byte for byte, the
// read-ahead cache (one implementation read for a read-ahead and its read, two after an
// invalidation) with one and with seven entries, failed reads, the token limits, and the
// refusal of hostile sizes and stalled clients.
#include <fcntl.h>
#include <sys/resource.h>
#include <sys/wait.h>

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "frame_rig.h"

using conduit_test::FrameClient;
using conduit_test::FrameRig;
using conduit_test::RawFrameClient;
using conduit_test::token;
using std::chrono::milliseconds;

namespace {

class FrameServerTest : public ::testing::Test {
 protected:
  void SetUp() override { ::setenv("KV_CONDUIT_FRAME_IO_REQUEST_TIMEOUT", "1", 1); }
};

std::string patterned(size_t size) {
  std::string s(size, '\0');
  for (size_t i = 0; i < size; ++i) s[i] = static_cast<char>((i * 31 + i / 977) & 0xFF);
  return s;
}

TEST_F(FrameServerTest, PushedAndPulledFilesAreByteIdentical) {
  FrameRig rig(1);
  ASSERT_TRUE(rig.running());
  FrameClient client(rig.info());
  for (size_t size : {size_t(0), size_t(1000), size_t(2621440)}) {
    SCOPED_TRACE(size);
    const std::string bytes = patterned(size);
    rig.folder().write("local", bytes);
    client.api().pushFile("file:remote", rig.folder().file("local").c_str());
    EXPECT_EQ(rig.folder().read("remote"), bytes);
    client.api().pullFile("file:remote", rig.folder().file("back").c_str());
    EXPECT_EQ(rig.folder().read("back"), bytes);
  }
  // Nothing is left beside the target.
  int parts = 0;
  for (const auto& e : std::filesystem::directory_iterator(rig.folder().path()))
    parts += e.path().filename().string().find(".part") != std::string::npos;
  EXPECT_EQ(parts, 0);
}

TEST_F(FrameServerTest, PullRepliesOnTheWire) {
  FrameRig rig(1);
  rig.folder().write("empty", "");
  RawFrameClient raw(rig.port());
  raw.send(token("PullFile") + token("file:empty") + token("262144"));
  EXPECT_EQ(raw.receive(3), std::string("0\0\0", 3));
  raw.send(token("PullFile") + token("nothing") + token("262144"));
  EXPECT_EQ(raw.receive(28), token("0") + token("Invalid stream identifier"));
  // NoOp gets no reply; the next request is served.
  raw.send(token("NoOp") + token("InvalidateCache"));
  EXPECT_EQ(raw.receive(2, milliseconds(500)), std::string(1, '\0'));
}

TEST_F(FrameServerTest, AnAbortedPushLeavesTheTargetAsItWas) {
  FrameRig rig(1);
  rig.folder().write("archive.zip", "the old archive");
  {
    RawFrameClient raw(rig.port());
    raw.send(token("PushFile") + token("file:archive.zip") + token("1000"));
    ASSERT_EQ(raw.receive(1), std::string(1, '\0'));  // the go-ahead
    raw.send(std::string(10, 'x'));
  }
  // The server notices the close, discards the partial data and serves the next client.
  RawFrameClient next(rig.port());
  next.send(token("InvalidateCache"));
  EXPECT_EQ(next.receive(1, milliseconds(3000)), std::string(1, '\0'));
  const auto deadline = std::chrono::steady_clock::now() + milliseconds(3000);
  int parts = 1;
  while (parts != 0 && std::chrono::steady_clock::now() < deadline) {
    parts = 0;
    for (const auto& e : std::filesystem::directory_iterator(rig.folder().path()))
      parts += e.path().filename().string().find(".part") != std::string::npos;
  }
  EXPECT_EQ(parts, 0);
  EXPECT_EQ(rig.folder().read("archive.zip"), "the old archive");
}

TEST_F(FrameServerTest, HostileSizesAreRefused) {
  FrameRig rig(1);
  rig.folder().write("f", "abc");
  struct Case {
    const char* name;
    std::string request;
    std::string reply;  // what arrives before the end
    bool closes;
  };
  const std::string bad = "Invalid size in frame request";
  const std::vector<Case> cases = {
      {"chunk 0", token("PullFile") + token("file:f") + token("0"), token("0") + token(bad), false},
      {"negative chunk", token("PullFile") + token("file:f") + token("-5"), token("0") + token(bad), false},
      {"huge chunk", token("PullFile") + token("file:f") + token("2147483647"), token("0") + token(bad), false},
      {"huge frame write", token("WriteFrame") + token("f") + token("1099511627776"), token(bad), true},
      {"negative push", token("PushFile") + token("file:f") + token("-1"), token(bad), false},
      {"huge stream buffer", token("ReadStream") + token("s") + token("2147483647") + token("0") + token("1") +
                                 token("1"),
       token(bad), false},
      {"huge frame read", token("ReadFrame") + token("f") + token("2147483648"), "", true},
      {"huge params", token("ReadFrameParams") + token("f") + token("100") + token("999999999999"), "", true},
      {"unknown command", token("Explode") + token("f") + token("1"), "", true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    RawFrameClient raw(rig.port());
    raw.send(c.request);
    EXPECT_EQ(raw.receive(c.reply.size()), c.reply);
    if (c.closes) {
      EXPECT_TRUE(raw.closedWithin(milliseconds(3000)));
    } else {
      raw.send(token("InvalidateCache"));
      EXPECT_EQ(raw.receive(1), std::string(1, '\0'));
    }
  }
}

TEST_F(FrameServerTest, AStreamReadNeverSendsMoreThanItsBuffer) {
  FrameRig rig(1);
  RawFrameClient raw(rig.port());
  rig.api().streamCount = 3;
  raw.send(token("ReadStream") + token("s") + token("16") + token("0") + token("4") + token("3"));
  std::string expected = token("") + token("3");
  for (int i = 0; i < 12; ++i) expected.push_back(static_cast<char>(i));
  EXPECT_EQ(raw.receive(expected.size()), expected);
  rig.api().streamCount = 5;  // 5 units of 4 bytes in a 16-byte buffer
  raw.send(token("ReadStream") + token("s") + token("16") + token("0") + token("4") + token("5"));
  EXPECT_EQ(raw.receive(31), token("Stream read exceeds its buffer"));
}

TEST_F(FrameServerTest, TokenLimits) {
  FrameRig rig(1);
  struct Case {
    const char* name;
    std::string request;
    bool served;
  };
  const std::vector<Case> cases = {
      {"id of 1023", token("PullFile") + token(std::string(1023, 'i')) + token("1"), true},
      {"id of 1024", token("PullFile") + token(std::string(1024, 'i')) + token("1"), false},
      {"integer of 63", token("PullFile") + token("i") + token(std::string(62, '0') + "1"), true},
      {"integer of 64", token("PullFile") + token("i") + token(std::string(63, '0') + "1"), false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    RawFrameClient raw(rig.port());
    raw.send(c.request);
    if (c.served) {
      EXPECT_EQ(raw.receive(28), token("0") + token("Invalid stream identifier"));
    } else {
      EXPECT_TRUE(raw.closedWithin(milliseconds(3000)));
    }
  }
}

TEST_F(FrameServerTest, AStalledClientIsDroppedAndOthersAreServed) {
  FrameRig rig(1);
  RawFrameClient stalled(rig.port());
  stalled.send("PullF");
  RawFrameClient other(rig.port());
  other.send(token("InvalidateCache"));
  EXPECT_EQ(other.receive(1, milliseconds(4000)), std::string(1, '\0'));
  EXPECT_TRUE(stalled.closedWithin(milliseconds(4000)));
  // A stalled payload too.
  RawFrameClient slowPush(rig.port());
  slowPush.send(token("PushFile") + token("file:x") + token("100"));
  EXPECT_EQ(slowPush.receive(1), std::string(1, '\0'));
  EXPECT_TRUE(slowPush.closedWithin(milliseconds(4000)));
  EXPECT_FALSE(std::filesystem::exists(rig.folder().file("x")));
}

TEST_F(FrameServerTest, AnnouncedPushSizesAreCheckedBeforeReading) {
  FrameRig rig(1);
  rig.folder().write("archive.zip", "old");
  struct Case {
    const char* name;
    const char* maxPush;  // KV_CONDUIT_FRAME_MAX_PUSH_SIZE
    std::string size;
    std::string reply;
  };
  const std::vector<Case> cases = {
      {"past the configured maximum", "1000", "1001",
       token("A file of 1001 bytes exceeds the largest push of 1000 bytes")},
      {"past the free space", "999999999999999999", "999999999999999",
       "A file of 999999999999999 bytes does not fit the "},
      {"the issue's 999,999,999,999 under the default maximum", nullptr, "999999999999", "A file of 999999999999 bytes"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    if (c.maxPush != nullptr) ::setenv("KV_CONDUIT_FRAME_MAX_PUSH_SIZE", c.maxPush, 1);
    FrameRig sized(1);
    ::unsetenv("KV_CONDUIT_FRAME_MAX_PUSH_SIZE");
    sized.folder().write("archive.zip", "old");
    RawFrameClient raw(sized.port());
    raw.send(token("PushFile") + token("file:archive.zip") + token(c.size));
    // The refusal comes at once, instead of the go-ahead; the connection stays usable.
    EXPECT_EQ(raw.receive(c.reply.size(), milliseconds(2000)), c.reply);
    raw.receive(200, milliseconds(200));
    raw.send(token("InvalidateCache"));
    EXPECT_EQ(raw.receive(1), std::string(1, '\0'));
    EXPECT_EQ(sized.folder().read("archive.zip"), "old");
  }
  // Within the limits the push is taken.
  FrameClient client(rig.info());
  rig.folder().write("local", "new bytes");
  client.api().pushFile("file:archive.zip", rig.folder().file("local").c_str());
  EXPECT_EQ(rig.folder().read("archive.zip"), "new bytes");
}

// A client that trickles its push keeps its own connection only: another client's pull is
// answered while the push goes on.
TEST_F(FrameServerTest, ASlowPushDoesNotDelayAnotherPull) {
  FrameRig rig(1);
  rig.folder().write("small", std::string(100, 's'));
  RawFrameClient slow(rig.port());
  slow.send(token("PushFile") + token("file:target") + token("1000"));
  ASSERT_EQ(slow.receive(1), std::string(1, '\0'));
  // The push goes on (a byte every 100 ms, far from its 1000) until the pulls are done, for
  // 30 s at most: a server that served the push alone would answer a pull only after it.
  std::atomic<bool> done{false};
  std::atomic<bool> pushing{true};
  std::thread dribble([&] {
    for (int i = 0; i < 300 && !done.load(); ++i) {
      slow.send("x");
      std::this_thread::sleep_for(milliseconds(100));
    }
    pushing = false;
  });
  for (int i = 0; i < 3; ++i) {
    RawFrameClient other(rig.port());
    other.send(token("PullFile") + token("file:small") + token("65536"));
    EXPECT_EQ(other.receive(4 + 100 + 1, milliseconds(8000)), token("100") + std::string(100, 's') + token(""));
    EXPECT_TRUE(pushing.load()) << "pull " << i << " was answered only once the push had stopped";
  }
  done = true;
  dribble.join();
}

// However the bytes trickle in, a request ends at its deadline: the request time-out plus
// the time its size allows at the slowest accepted rate.
TEST_F(FrameServerTest, ATransferEndsAtItsDeadlineWhateverTrickles) {
  std::atomic<uint64_t> now{1000000};
  FrameRig rig(1, [&] { return now.load(); });
  rig.folder().write("target", "as it was");
  RawFrameClient slow(rig.port());
  slow.send(token("PushFile") + token("file:target") + token("100"));
  ASSERT_EQ(slow.receive(1), std::string(1, '\0'));
  // A byte every 100 ms keeps each wait far within the time-out of 1 s; the request as a
  // whole has 1 s, and the server's clock says 5 s went by.
  std::atomic<bool> stop{false};
  std::thread dribble([&] {
    for (int i = 0; i < 40 && !stop.load(); ++i) {
      slow.send("x");
      std::this_thread::sleep_for(milliseconds(100));
    }
  });
  now += 5000;
  EXPECT_TRUE(slow.closedWithin(milliseconds(3000)));
  stop = true;
  dribble.join();
  EXPECT_EQ(rig.folder().read("target"), "as it was");

  // A header that never ends is closed at the same time-out, counted from its first byte.
  RawFrameClient header(rig.port());
  header.send("PushF");
  EXPECT_FALSE(header.closedWithin(milliseconds(300)));
  now += 1500;
  EXPECT_TRUE(header.closedWithin(milliseconds(2000)));
}

TEST_F(FrameServerTest, ConcurrentRequestsHaveACap) {
  ::setenv("KV_CONDUIT_FRAME_MAX_REQUESTS", "2", 1);
  ::setenv("KV_CONDUIT_FRAME_IO_REQUEST_TIMEOUT", "30", 1);
  FrameRig rig(1);
  ::unsetenv("KV_CONDUIT_FRAME_MAX_REQUESTS");
  rig.folder().write("small", "abc");
  const std::string busy = "The frame server is busy with other transfers; try again later";
  auto stalled = std::make_unique<std::vector<std::unique_ptr<RawFrameClient>>>();
  // From two addresses: one address has half the places.
  for (int i = 0; i < 2; ++i) {
    stalled->push_back(std::make_unique<RawFrameClient>(rig.port(), i == 0 ? "127.0.0.2" : "127.0.0.3"));
    stalled->back()->send(token("PushFile") + token("file:t" + std::to_string(i)) + token("10"));
    ASSERT_EQ(stalled->back()->receive(1), std::string(1, '\0'));
  }
  RawFrameClient third(rig.port());
  third.send(token("PushFile") + token("file:t2") + token("3"));
  EXPECT_EQ(third.receive(busy.size() + 1), token(busy));
  third.send(token("PullFile") + token("file:small") + token("100"));
  EXPECT_EQ(third.receive(2 + busy.size() + 1), token("0") + token(busy));
  // Once the stalled ones are gone the same connection is served.
  stalled.reset();
  std::string reply;
  const auto deadline = std::chrono::steady_clock::now() + milliseconds(3000);
  while (reply != token("3") + "abc" + token("") && std::chrono::steady_clock::now() < deadline) {
    third.send(token("PullFile") + token("file:small") + token("100"));
    reply = third.receive(6);
    if (reply != token("3") + "abc" + token("")) third.receive(200, milliseconds(100));
  }
  EXPECT_EQ(reply, token("3") + "abc" + token(""));
}

// One peer's silent pushes take at most half the request slots: another peer's pull is
// answered while they are held (the clock stands still, so no limit of time frees a slot).
TEST_F(FrameServerTest, SilentPushesOfOnePeerLeaveSlotsForOthers) {
  std::atomic<uint64_t> now{1000000};
  FrameRig rig(1, [&] { return now.load(); });
  rig.folder().write("small", "abc");
  const std::string busy = token("The frame server is busy with other transfers; try again later");
  std::vector<std::unique_ptr<RawFrameClient>> pushes;
  int held = 0;
  for (int i = 0; i < ConduitFrameServer::kDefaultMaxRequests; ++i) {
    pushes.push_back(std::make_unique<RawFrameClient>(rig.port(), "127.0.0.2"));
    pushes.back()->send(token("PushFile") + token("file:big" + std::to_string(i)) + token("104857600"));
    const std::string reply = pushes.back()->receive(1);
    if (reply == std::string(1, '\0')) {
      ++held;
    } else {
      EXPECT_EQ(reply + pushes.back()->receive(busy.size() - 1), busy);
    }
  }
  EXPECT_EQ(held, ConduitFrameServer::kDefaultMaxRequests / 2);
  RawFrameClient other(rig.port(), "127.0.0.3");
  other.send(token("PullFile") + token("file:small") + token("100"));
  EXPECT_EQ(other.receive(6), token("3") + "abc" + token(""));
}

// A transfer in which no byte moves for the request time-out is closed, whatever it
// announced: a push that sends nothing, a pull whose client reads nothing. With one request
// slot, another client's pull is answered once the slot is free.
TEST_F(FrameServerTest, ATransferThatStopsMovingIsClosed) {
  struct Case {
    const char* name;
    std::string request;
    size_t firstReply;  // what the client reads before it stops
  };
  const std::vector<Case> cases = {
      {"silent push of 100 MB", token("PushFile") + token("file:big") + token("104857600"), 1},
      {"pull that is not read", token("PullFile") + token("file:large") + token("1048576"), 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::atomic<uint64_t> now{1000000};
    ::setenv("KV_CONDUIT_FRAME_MAX_REQUESTS", "1", 1);
    FrameRig rig(1, [&] { return now.load(); });
    ::unsetenv("KV_CONDUIT_FRAME_MAX_REQUESTS");
    rig.folder().write("large", std::string(32u << 20, 'L'));  // more than the socket buffers hold
    rig.folder().write("small", "abc");
    RawFrameClient raw(rig.port());
    raw.send(c.request);
    if (c.firstReply > 0) {
      ASSERT_EQ(raw.receive(c.firstReply), std::string(1, '\0'));
    }
    RawFrameClient other(rig.port(), "127.0.0.2");
    const std::string busy = token("0") + token("The frame server is busy with other transfers; try again later");
    other.send(token("PullFile") + token("file:small") + token("100"));
    ASSERT_EQ(other.receive(busy.size()), busy);
    // The clock moves a time-out at a time, three times at most, far within the requests'
    // deadlines (the time-out plus 4 s for every MiB they move): the pull's first megabytes
    // may go into the socket buffers only after the first step.
    const std::string served = token("3") + "abc" + token("");
    std::string reply;
    for (int step = 0; step < 3 && reply != served; ++step) {
      now += 1000;
      const auto deadline = std::chrono::steady_clock::now() + milliseconds(5000);
      while (reply != served && std::chrono::steady_clock::now() < deadline) {
        other.send(token("PullFile") + token("file:small") + token("100"));
        reply = other.receive(6);
        if (reply != served) other.receive(busy.size() - 6, milliseconds(100));
      }
    }
    EXPECT_EQ(reply, served);
    if (c.firstReply > 0) {
      EXPECT_TRUE(raw.closedWithin(milliseconds(5000)));
    }
    EXPECT_FALSE(std::filesystem::exists(rig.folder().file("big")));
  }
}

// The process's peak resident size since the last ResetPeakResident (VmHWM), in bytes; 0
// when it cannot be read.
long long peakResidentBytes() {
  FILE* f = std::fopen("/proc/self/status", "re");
  if (f == nullptr) return 0;
  long long kb = 0;
  char line[256];
  while (std::fgets(line, sizeof line, f) != nullptr) {
    if (std::sscanf(line, "VmHWM: %lld kB", &kb) == 1) break;
  }
  std::fclose(f);
  return kb * 1024;
}

// Starts the peak resident size afresh from the current one.
bool resetPeakResident() {
  FILE* f = std::fopen("/proc/self/clear_refs", "we");
  if (f == nullptr) return false;
  const bool written = std::fputs("5", f) >= 0;
  return std::fclose(f) == 0 && written;
}

// Requests that announce the largest payloads (64 MiB) and send none of it take no memory
// for it: eight of them leave the process's peak resident size far below the 512 MiB
// announced. The peak covers each request from its start until its thread gave up the wait
// for the payload (the stall limit on the server's clock closes them), so no moment of it is
// missed, however the threads are scheduled.
TEST_F(FrameServerTest, AnnouncedPayloadsTakeMemoryOnlyAsTheirBytesArrive) {
  std::atomic<uint64_t> now{1000000};
  FrameRig rig(1, [&] { return now.load(); });
  rig.folder().write("small", "abc");
  if (!resetPeakResident() || peakResidentBytes() == 0) GTEST_SKIP() << "the peak resident size cannot be read here";
  const long long before = peakResidentBytes();
  const std::string size = std::to_string(ConduitFrameServer::kMaxBufferSize);
  std::vector<std::unique_ptr<RawFrameClient>> clients;
  for (int i = 0; i < ConduitFrameServer::kDefaultMaxRequests / 2; ++i) {
    clients.push_back(std::make_unique<RawFrameClient>(rig.port(), "127.0.0.2"));
    clients.back()->send(i % 2 == 0 ? token("WriteFrame") + token("f") + token(size)
                                    : token("ReadFrameParams") + token("f") + token("100") + token(size));
  }
  // The address's share of request slots is taken once all eight are being served.
  const std::string busy = token("0") + token("The frame server is busy with other transfers; try again later");
  RawFrameClient probe(rig.port(), "127.0.0.2");
  std::string reply;
  const auto deadline = std::chrono::steady_clock::now() + milliseconds(5000);
  while (reply != busy && std::chrono::steady_clock::now() < deadline) {
    probe.send(token("PullFile") + token("file:small") + token("100"));
    reply = probe.receive(2);
    reply += probe.receive(reply == token("0") ? busy.size() - 2 : 4);
  }
  ASSERT_EQ(reply, busy);
  // Every request waits for its payload until the server's clock passes its limits.
  now += 3600000;
  for (auto& client : clients) EXPECT_TRUE(client->closedWithin(milliseconds(10000)));
  EXPECT_LT(peakResidentBytes() - before, 128LL << 20);
}

// Payloads of several megabytes (taken as they arrive) reach the implementation whole: a
// frame's parameters and a written frame.
TEST_F(FrameServerTest, LargePayloadsArriveWhole) {
  FrameRig rig(1);
  FrameClient client(rig.info());
  const std::string params = patterned((5u << 20) / 2);
  std::vector<char> frame(1000);
  client.api().readFrame("p1", frame.data(), 1000, params.data(), static_cast<unsigned>(params.size()), nullptr,
                         nullptr, false);
  EXPECT_EQ(rig.api().received("p1"), params);
  EXPECT_EQ(frame[999], conduit_test::patternByte("p1", 999));
  const std::string written = patterned(3u << 20);
  client.api().writeFrame("w1", written.data(), static_cast<int>(written.size()));
  EXPECT_EQ(rig.api().received("w1"), written);
}

// A transfer that goes on moving outlasts the request time-out: a push of 1 MiB sent in ten
// pieces over 4 s of the server's clock (its deadline is 5 s) is taken whole.
TEST_F(FrameServerTest, AProgressingTransferOutlastsTheStallLimit) {
  std::atomic<uint64_t> now{1000000};
  FrameRig rig(1, [&] { return now.load(); });
  const std::string bytes = patterned(1u << 20);
  RawFrameClient raw(rig.port());
  raw.send(token("PushFile") + token("file:target") + token(std::to_string(bytes.size())));
  ASSERT_EQ(raw.receive(1), std::string(1, '\0'));
  const size_t piece = bytes.size() / 10 + 1;
  for (size_t done = 0; done < bytes.size(); done += piece) {
    // The clock moves less than the time-out between two pieces, and a piece follows each step.
    now += 400;
    raw.send(bytes.substr(done, piece));
  }
  EXPECT_EQ(raw.receive(1), std::string(1, '\0'));
  EXPECT_EQ(rig.folder().read("target"), bytes);
}

// A connection that has not begun a request within the request time-out is closed; one that
// has made a request stays, however quiet.
TEST_F(FrameServerTest, ANewConnectionMustBeginARequest) {
  std::atomic<uint64_t> now{1000000};
  FrameRig rig(1, [&] { return now.load(); });
  RawFrameClient quiet(rig.port());
  RawFrameClient client(rig.port());
  client.send(token("InvalidateCache"));
  ASSERT_EQ(client.receive(1), std::string(1, '\0'));
  EXPECT_FALSE(quiet.closedWithin(milliseconds(300)));
  now += 1000;
  EXPECT_TRUE(quiet.closedWithin(milliseconds(5000)));
  // Closed in the same pass, had it been closed.
  EXPECT_FALSE(client.closedNow());
  client.send(token("InvalidateCache"));
  EXPECT_EQ(client.receive(1), std::string(1, '\0'));
}

// A connection made without waiting for the handshake (a flood must not block the test);
// -1 when it is not made within limit.
int connectFrom(const char* source, int port, int limitMs) {
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
  sockaddr_in from{};
  from.sin_family = AF_INET;
  ::inet_pton(AF_INET, source, &from.sin_addr);
  ::bind(fd, reinterpret_cast<sockaddr*>(&from), sizeof from);
  sockaddr_in to{};
  to.sin_family = AF_INET;
  to.sin_port = htons(static_cast<uint16_t>(port));
  to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::connect(fd, reinterpret_cast<sockaddr*>(&to), sizeof to) == 0 || limitMs == 0) return fd;
  pollfd p{fd, POLLOUT, 0};
  int error = 0;
  socklen_t length = sizeof error;
  if (errno != EINPROGRESS || ::poll(&p, 1, limitMs) != 1 ||
      ::getsockopt(fd, SOL_SOCKET, SO_ERROR, &error, &length) != 0 || error != 0) {
    ::close(fd);
    return -1;
  }
  return fd;
}

// The child of FrameServerTest.NewClientsAreServedWhileIdleConnectionsFlood (run by main,
// not a test of its own): serves a frame server under an open-file limit of 4096, writes its
// port to one inherited pipe and ends when the other one closes. The clock stands still, so
// only the connection cap protects it. Exits with 0, or 1 when it could not serve.
int serveUnderAnOpenFileLimit(const char* pipes) {
  int portOut = -1, holdIn = -1;
  if (std::sscanf(pipes, "%d,%d", &portOut, &holdIn) != 2) return 1;
  rlimit files{};
  if (::getrlimit(RLIMIT_NOFILE, &files) != 0) return 1;
  files.rlim_cur = 4096;
  if (::setrlimit(RLIMIT_NOFILE, &files) != 0) return 1;
  FrameRig rig(1, [] { return uint64_t{1000000}; });
  rig.folder().write("small", "abc");
  const int port = rig.port();
  if (::write(portOut, &port, sizeof port) != static_cast<ssize_t>(sizeof port)) return 1;
  char byte = 0;
  while (::read(holdIn, &byte, 1) > 0) {
  }
  return 0;
}

constexpr const char* kFloodChildEnv = "FRAME_FLOOD_CHILD";

// 4200 idle connections from one address, against a server whose open-file limit is 4096:
// a new client from another address is still taken in and served.
TEST_F(FrameServerTest, NewClientsAreServedWhileIdleConnectionsFlood) {
  const int kFlood = 4200;
  rlimit files{};
  ASSERT_EQ(::getrlimit(RLIMIT_NOFILE, &files), 0);
  if (files.rlim_cur < kFlood + 256) {
    files.rlim_cur = std::min<rlim_t>(files.rlim_max, kFlood + 256);
    ::setrlimit(RLIMIT_NOFILE, &files);
  }
  if (files.rlim_cur < kFlood + 256) GTEST_SKIP() << "needs " << kFlood + 256 << " open files";
  int portPipe[2], holdPipe[2];
  ASSERT_EQ(::pipe2(portPipe, O_CLOEXEC), 0);
  ASSERT_EQ(::pipe2(holdPipe, O_CLOEXEC), 0);
  const std::string env = std::string(kFloodChildEnv) + "=" + std::to_string(portPipe[1]) + "," +
                          std::to_string(holdPipe[0]);
  const pid_t pid = ::fork();
  if (pid == 0) {
    ::fcntl(portPipe[1], F_SETFD, 0);
    ::fcntl(holdPipe[0], F_SETFD, 0);
    ::putenv(const_cast<char*>(env.c_str()));
    ::execl("/proc/self/exe", "child", static_cast<char*>(nullptr));
    ::_exit(127);
  }
  ::close(portPipe[1]);
  ::close(holdPipe[0]);
  int port = 0;
  const bool started = ::read(portPipe[0], &port, sizeof port) == static_cast<ssize_t>(sizeof port);
  ::close(portPipe[0]);
  std::vector<int> flood;
  if (started) {
    for (int i = 0; i < kFlood; ++i) flood.push_back(connectFrom("127.0.0.2", port, 0));
    // The server's clock stands still: no idle connection ever times out, so however long the
    // newcomer waits, only the connection cap gets it served. The wait is far past what a
    // sanitizer build on a loaded machine takes to work through the flood (over ten seconds).
    constexpr int kMustComeMs = 60000;
    const int fd = connectFrom("127.0.0.3", port, kMustComeMs);
    EXPECT_GE(fd, 0);
    if (fd >= 0) {
      const std::string request = token("PullFile") + token("file:small") + token("100");
      EXPECT_EQ(::send(fd, request.data(), request.size(), MSG_NOSIGNAL), static_cast<ssize_t>(request.size()));
      std::string reply;
      const auto deadline = std::chrono::steady_clock::now() + milliseconds(kMustComeMs);
      while (reply.size() < 6 && std::chrono::steady_clock::now() < deadline) {
        pollfd p{fd, POLLIN, 0};
        if (::poll(&p, 1, 100) != 1) continue;
        char buffer[16];
        const ssize_t n = ::recv(fd, buffer, sizeof buffer, 0);
        if (n <= 0) break;
        reply.append(buffer, static_cast<size_t>(n));
      }
      EXPECT_EQ(reply, token("3") + "abc" + token(""));
      ::close(fd);
    }
  }
  for (int fd : flood) {
    if (fd >= 0) ::close(fd);
  }
  ::close(holdPipe[1]);
  int status = 0;
  ::waitpid(pid, &status, 0);
  ASSERT_TRUE(started);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
}

class FrameCacheTest : public FrameServerTest, public ::testing::WithParamInterface<int> {};

TEST_P(FrameCacheTest, AReadAheadServesTheReadUntilInvalidated) {
  FrameRig rig(GetParam());
  FrameClient client(rig.info());
  const int size = 100000;
  std::vector<char> frame(size);
  client.api().readFrame("f1", frame.data(), size, nullptr, 0, "f1", nullptr, true);
  EXPECT_EQ(rig.api().reads("f1"), 1);
  for (int i = 0; i < size; i += 997) ASSERT_EQ(frame[i], conduit_test::patternByte("f1", i)) << i;
  // Another size is another frame.
  std::vector<char> smaller(size / 2);
  client.api().readFrame("f1", smaller.data(), size / 2, nullptr, 0, nullptr, nullptr, false);
  EXPECT_EQ(rig.api().reads("f1"), 2);
  client.api().invalidateCache();
  client.api().readFrame("f1", frame.data(), size, nullptr, 0, nullptr, nullptr, true);
  EXPECT_EQ(rig.api().reads("f1"), 3);
  for (int i = 0; i < size; i += 997) ASSERT_EQ(frame[i], conduit_test::patternByte("f1", i)) << i;
}

TEST_P(FrameCacheTest, AFailedReadAnswersTheErrorAndNoStaleBytes) {
  FrameRig rig(GetParam());
  FrameClient client(rig.info());
  std::vector<char> frame(8192);
  client.api().readFrame("good", frame.data(), 8192, nullptr, 0, nullptr, nullptr, true);
  // Acknowledged: the status carries the error.
  try {
    client.api().readFrame("bad1", frame.data(), 100, nullptr, 0, nullptr, nullptr, false);
    ADD_FAILURE() << "no error";
  } catch (const std::exception& e) {
    EXPECT_STREQ(e.what(), "boom");
  }
  // Unacknowledged: the marker and the text, then zeros.
  RawFrameClient raw(rig.port());
  raw.send(token("ReadFrameNoAck") + token("bad2") + token("8192"));
  const std::string data = raw.receive(8192);
  ASSERT_EQ(data.size(), 8192u);
  const std::string marker = std::string(ConduitFrameErrorPrefix) + "boom";
  EXPECT_EQ(data.substr(0, marker.size()), marker);
  EXPECT_EQ(data.find_first_not_of('\0', marker.size()), std::string::npos);
}

TEST_F(FrameServerTest, AnEntryWithoutBufferAnswersZerosAfterTheError) {
  FrameRig rig(1);
  const std::string size = std::to_string(conduit_test::FakeFrameAPI::kNoBuffer);
  RawFrameClient raw(rig.port());
  raw.send(token("ReadFrameNoAck") + token("f") + token(size));
  const std::string data = raw.receive(conduit_test::FakeFrameAPI::kNoBuffer);
  ASSERT_EQ(data.size(), static_cast<size_t>(conduit_test::FakeFrameAPI::kNoBuffer));
  EXPECT_EQ(data.rfind(ConduitFrameErrorPrefix, 0), 0u);
  EXPECT_NE(data.find("bad allocation"), std::string::npos);
  raw.send(token("ReadFrame") + token("f") + token(size));
  const std::string acknowledged = raw.receive(15 + conduit_test::FakeFrameAPI::kNoBuffer);
  EXPECT_EQ(acknowledged.substr(0, 15), token("bad allocation"));
  EXPECT_EQ(acknowledged.find_first_not_of('\0', 15), std::string::npos);
}

TEST_F(FrameServerTest, DeliveriesBeyondTheQueueLimitAreRefused) {
  // The frame must stay cached while seventy connections come in. They may all be taken in
  // on one pass of the loop, before any request thread has run: the cap on requests served at
  // once is raised above seventy, so that only the delivery queue's limit refuses any.
  ::setenv("CONDUIT_CACHE_TIMEOUT", "120", 1);
  ::setenv("KV_CONDUIT_FRAME_MAX_REQUESTS", "128", 1);
  FrameRig rig(1);
  ::unsetenv("CONDUIT_CACHE_TIMEOUT");
  ::unsetenv("KV_CONDUIT_FRAME_MAX_REQUESTS");
  std::vector<std::unique_ptr<RawFrameClient>> clients;
  for (int i = 0; i < 70; ++i) {
    clients.push_back(std::make_unique<RawFrameClient>(rig.port()));
    clients.back()->send(token("ReadFrame") + token("slow") + token("100"));
  }
  // The refused ones (whichever reached the cache last) are closed while the read still waits.
  std::vector<bool> refused(clients.size(), false);
  int closed = 0;
  const auto deadline = std::chrono::steady_clock::now() + milliseconds(5000);
  while (closed < 6 && std::chrono::steady_clock::now() < deadline) {
    closed = 0;
    for (size_t i = 0; i < clients.size(); ++i) closed += (refused[i] = refused[i] || clients[i]->closedNow());
    std::this_thread::sleep_for(milliseconds(10));
  }
  EXPECT_EQ(closed, 6);
  rig.api().open();
  int served = 0;
  for (size_t i = 0; i < clients.size(); ++i) {
    if (!refused[i]) served += clients[i]->receive(101).size() == 101;
  }
  EXPECT_EQ(served, 64);
  EXPECT_EQ(rig.api().reads("slow"), 1);
}

TEST_F(FrameServerTest, ARedirectedReadAheadNamesTheServerThatReadsIt) {
  FrameRig rig(1);
  std::unique_ptr<ConduitFrameServer> far = rig.another(1);
  ConduitDaemonInfo farInfo = rig.info();
  farInfo.setFramePort(far->port());
  farInfo.setDisplayName("far-node");
  rig.api().redirectOnce(farInfo);
  FrameClient client(rig.info());
  bool redirected = false;
  ConduitDaemonInfo target;
  client.api().readAhead(ConduitFrameId("f9"), nullptr, 0, 5000, redirected, target);
  ASSERT_TRUE(redirected);
  EXPECT_EQ(target.getFramePort(), far->port());
  EXPECT_STREQ(target.getDisplayName(), "far-node");
  // The far server read it ahead: its read is answered from its cache.
  FrameClient farClient(farInfo);
  std::vector<char> frame(5000);
  farClient.api().readFrame("f9", frame.data(), 5000, nullptr, 0, nullptr, nullptr, false);
  EXPECT_EQ(rig.api().reads("f9"), 1);
  EXPECT_EQ(frame[4999], conduit_test::patternByte("f9", 4999));
  // Without a redirect the answer is "0" and the read-ahead runs here.
  client.api().readAhead(ConduitFrameId("f10"), nullptr, 0, 5000, redirected, target);
  EXPECT_FALSE(redirected);
}

INSTANTIATE_TEST_SUITE_P(Entries, FrameCacheTest, ::testing::Values(1, 7));

}  // namespace

// The flood test's child is this program started again with kFloodChildEnv set: it serves
// instead of running the tests, so it is never listed as a test itself.
int main(int argc, char** argv) {
  if (const char* pipes = std::getenv(kFloodChildEnv)) return serveUnderAnOpenFileLimit(pipes);
  ::testing::InitGoogleTest(&argc, argv);
  return RUN_ALL_TESTS();
}
