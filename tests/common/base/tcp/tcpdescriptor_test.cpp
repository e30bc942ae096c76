// The TCP descriptor over real loopback sockets: connecting, time-outs, peer closes, stop from
// another thread, line reading and the error texts.
#include <atomic>
#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstring>
#include <netdb.h>
#include <string>
#include <thread>

#include <gtest/gtest.h>

#include "network/CoNetworkUtil.h"
#include "tcp/CoIoTcpDescriptor.h"
#include "tests/common/base/tcp/socket_helpers.h"

using Conduit::CoIoDescriptor;
using Conduit::CoIoTcpDescriptor;
using conduit_test::PlainListener;

namespace {

// These cases drive CoIoTcpDescriptor from one side and a plain socket from the other, so both
// ends of a connection are in the test's hands. Cases that need a live connection build a
// Connected, which listens, connects and accepts in its constructor. Failed calls leave a text in
// lastError(), and text() turns the expected errno value into the system's wording for comparison.
// The last cases need no connection and check the static helpers for error texts, host names and
// addresses.
std::string text(int err) { return std::strerror(err); }

using conduit_test::Clock;
using conduit_test::msSince;

// A connected pair: our descriptor on one side, a plain socket on the other.
struct Connected {
  PlainListener listener;
  // Members are destroyed in reverse order, so the descriptor goes before the listener. The
  // destructor body has closed the peer by then.
  std::unique_ptr<CoIoTcpDescriptor> ours;
  // Holds -1 while no socket is owned, and the destructor skips the close in that case.
  int peer = -1;
  Connected() {
    // One thread can do both ends: the kernel completes the handshake into the listen queue, so
    // the connect returns before acceptOne() is called.
    ours = std::make_unique<CoIoTcpDescriptor>("127.0.0.1", listener.port, 0, 0, 10);
    peer = listener.acceptOne();
  }
  ~Connected() {
    if (peer >= 0) {
      ::close(peer);
    }
  }
  void closePeer() {
    ::close(peer);
    // Descriptor numbers are reused, so a second close of the old number in the destructor could
    // hit an unrelated socket.
    peer = -1;
  }
};

TEST(TcpDescriptor, ConnectsAndExchangesBytes) {
  Connected c;
  // Checked ahead of isValid(), so a failed connect prints its error text and not just a false.
  ASSERT_EQ(c.ours->lastError(), "");
  ASSERT_TRUE(c.ours->isValid());
  ASSERT_GE(c.peer, 0);
  EXPECT_TRUE(c.ours->writeStr("hello\n"));
  char buf[16] = {};
  // Five letters and the newline make 6 bytes; the zero-filled rest of the buffer ends the string
  // for the comparison below.
  ASSERT_EQ(::recv(c.peer, buf, sizeof buf, 0), 6);
  EXPECT_STREQ(buf, "hello\n");
  std::string ip, peerIp;
  c.ours->getSocketIP(ip);
  c.ours->getPeerIP(peerIp);
  EXPECT_EQ(ip, "127.0.0.1");
  EXPECT_EQ(peerIp, "127.0.0.1");
}

TEST(TcpDescriptor, RefusedConnectionGivesTheSystemText) {
  const int port = conduit_test::closedPort();
  CoIoTcpDescriptor d("127.0.0.1", port, 0, 0, 10);
  EXPECT_FALSE(d.isValid());
  EXPECT_EQ(d.lastError(), text(ECONNREFUSED));
}

TEST(TcpDescriptor, ConnectionTimesOutOnAListenerThatNeverAccepts) {
  // Backlog 0 and a queue already full: further SYNs are dropped, the connect never completes.
  PlainListener full(0, 0);
  std::vector<int> fillers;
  for (int i = 0; i < 8; ++i) {
    // Non-blocking, because connects beyond the full queue would otherwise hang here. Their
    // results are ignored, since being left in progress is the expected outcome.
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    a.sin_port = htons(static_cast<uint16_t>(full.port));
    ::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
    // Kept open until the measurement is over, so the set of pending connections does not change
    // while the descriptor tries to connect.
    fillers.push_back(fd);
  }
  const auto start = Clock::now();
  CoIoTcpDescriptor d("127.0.0.1", full.port, 0, 0, 1);
  const long long elapsed = msSince(start);
  for (int fd : fillers) {
    ::close(fd);
  }
  EXPECT_FALSE(d.isValid());
  EXPECT_EQ(d.lastError(), text(ETIMEDOUT));
  // The time-out of 1 is in seconds; 900 ms instead of 1000 leaves room for timer rounding.
  EXPECT_GE(elapsed, 900);
  // The system's own connect time-out would take minutes.
  EXPECT_LT(elapsed, 30000);
}

TEST(TcpDescriptor, WriteToAClosedPeerFailsWithoutASignal) {
  Connected c;
  ASSERT_TRUE(c.ours->isValid());
  c.closePeer();
  // Even with the default SIGPIPE action the process must survive the write.
  struct sigaction dfl {}, saved {};
  dfl.sa_handler = SIG_DFL;
  ::sigaction(SIGPIPE, &dfl, &saved);
  const std::string block(65536, 'x');
  int result = 0;
  // The first writes after the close may succeed, because the local kernel only buffers them. The
  // peer's reset makes a later one fail, so the loop goes on until a negative result, for at most
  // 200 rounds.
  for (int i = 0; i < 200 && result >= 0; ++i) {
    result = c.ours->nonBlockingWrite(block.data(), static_cast<unsigned>(block.size()));
    if (result >= 0) {
      std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
  }
  ::sigaction(SIGPIPE, &saved, nullptr);
  EXPECT_EQ(result, -1);
  // Which error shows up depends on timing: the write either picks up the pending reset or finds
  // the connection already broken.
  EXPECT_TRUE(c.ours->lastError() == text(EPIPE) || c.ours->lastError() == text(ECONNRESET))
      << c.ours->lastError();
}

TEST(TcpDescriptor, ReadSelectReportsQuietAndClosedPeers) {
  Connected c;
  char buf[8];
  const auto start = Clock::now();
  // Three outcomes are kept apart: 0 for a time-out without data, a positive byte count, and -1
  // for a failure.
  EXPECT_EQ(c.ours->nonBlockingReadSelect(buf, sizeof buf, 150), 0);
  EXPECT_GE(msSince(start), 140);
  ASSERT_EQ(::send(c.peer, "ab", 2, 0), 2);
  EXPECT_EQ(c.ours->nonBlockingReadSelect(buf, sizeof buf, 1000), 2);
  c.closePeer();
  // An orderly close makes a plain recv return 0, which would look like a time-out here, so it has
  // to come back as -1 with an error text.
  EXPECT_EQ(c.ours->nonBlockingReadSelect(buf, sizeof buf, 1000), -1);
  EXPECT_EQ(c.ours->lastError(), text(ECONNRESET));
  EXPECT_FALSE(c.ours->isActive());
}

TEST(TcpDescriptor, IsActiveLeavesWaitingDataInPlace) {
  Connected c;
  EXPECT_TRUE(c.ours->isActive());
  ASSERT_EQ(::send(c.peer, "xyz", 3, 0), 3);
  // Waits until the bytes have reached our end, peeking so that they stay queued. Otherwise
  // isActive() could run before there is any data to disturb.
  ASSERT_TRUE(conduit_test::waitUntil([&] {
    char probe;
    return ::recv(c.ours->id(), &probe, 1, MSG_PEEK | MSG_DONTWAIT) == 1;
  }));
  EXPECT_TRUE(c.ours->isActive());
  char buf[4] = {};
  EXPECT_EQ(c.ours->blockingRead(buf, 3), 3);
  EXPECT_STREQ(buf, "xyz");
}

TEST(TcpDescriptor, ReadLineCutsAndKeepsCarriageReturns) {
  Connected c;
  const std::string lines = "abcdefghij\na\r\n\n";
  ASSERT_EQ(::send(c.peer, lines.data(), lines.size(), 0), static_cast<ssize_t>(lines.size()));
  char buf[8];
  // A buffer of 8 holds 7 characters and the terminator. The rest of the long line, "hij", is
  // dropped, as the next call already returns "a\r".
  EXPECT_EQ(c.ours->readLine(buf, 8), 7);
  EXPECT_STREQ(buf, "abcdefg");
  EXPECT_EQ(c.ours->readLine(buf, 8), 2);
  EXPECT_STREQ(buf, "a\r");
  EXPECT_EQ(c.ours->readLine(buf, 8), 0);
  EXPECT_EQ(c.ours->lastError(), "");
  c.closePeer();
  // A length of 0 is ambiguous: the empty line above gives it with no error, the closed peer gives
  // it with one. Callers have to look at lastError() to tell them apart.
  EXPECT_EQ(c.ours->readLine(buf, 8), 0);
  EXPECT_EQ(c.ours->lastError(), text(ECONNRESET));
}

TEST(TcpDescriptor, StopFromAnotherThreadEndsABlockingRead) {
  Connected c;
  std::atomic<bool> started{false};
  std::thread stopper([&] {
    while (!started.load()) {
      std::this_thread::yield();
    }
    // The flag is raised just before the read begins; the pause gives the main thread time to
    // block in it.
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    c.ours->stop();
  });
  char buf[4];
  started.store(true);
  const auto start = Clock::now();
  const int n = c.ours->blockingRead(buf, sizeof buf);
  const long long elapsed = msSince(start);
  // Joined before lastError() is read, so stop() has finished and no longer touches the
  // descriptor.
  stopper.join();
  EXPECT_EQ(n, -1);
  EXPECT_EQ(c.ours->lastError(), text(ECONNABORTED));
  // Without the stop the read would never end; the bound leaves room for a busy machine.
  EXPECT_LT(elapsed, 30000);
}

TEST(TcpDescriptor, OperationsWithoutASocket) {
  Connected c;
  c.ours->close();
  EXPECT_FALSE(c.ours->isValid());
  // Closing twice is no error.
  EXPECT_TRUE(c.ours->close());
  char buf[4];
  EXPECT_EQ(c.ours->nonBlockingReadSelect(buf, 4, 10), -1);
  EXPECT_EQ(c.ours->lastError(), text(ENOTCONN));
  EXPECT_EQ(c.ours->blockingWrite("x", 1), -1);
  EXPECT_FALSE(c.ours->isActive());
}

TEST(TcpDescriptor, ErrorTexts) {
  EXPECT_EQ(CoIoDescriptor::ioErrorText(CoIoDescriptor::IO_NO_ERROR), "");
  EXPECT_EQ(CoIoDescriptor::ioErrorText(CoIoDescriptor::IO_TIMED_OUT), text(ETIMEDOUT));
  EXPECT_EQ(CoIoDescriptor::ioErrorText(CoIoDescriptor::IO_CONNECTION_REFUSED), text(ECONNREFUSED));
  // A failed lookup has no errno value, so its text comes from the resolver's table.
  EXPECT_EQ(CoIoDescriptor::ioErrorText(CoIoDescriptor::IO_HOST_NOT_FOUND), gai_strerror(EAI_NONAME));
  EXPECT_EQ(CoIoDescriptor::ioErrorText(10061), text(ECONNREFUSED));  // the original's numbering
  EXPECT_EQ(CoIoDescriptor::ioErrorText(EADDRINUSE + 0), text(EADDRINUSE));
  char small[6];
  CoIoDescriptor::getIoError(CoIoDescriptor::IO_CONNECTION_RESET, small, sizeof small);
  // Six bytes leave five characters and the terminator, so the text is cut and still terminated.
  EXPECT_EQ(std::string(small), text(ECONNRESET).substr(0, 5));
  EXPECT_EQ(CoNetworkUtil::strerror(CoNetworkUtil::NETWORK_CONNECTION_ABORTED), text(ECONNABORTED));
  EXPECT_EQ(CoNetworkUtil::strerror(static_cast<CoNetworkUtil::NetworkError>(7)), text(0));
  EXPECT_EQ(CoNetworkUtil::strerror(CoNetworkUtil::NETWORK_NO_ERROR), "");
}

TEST(TcpDescriptor, HostNamesAndAddresses) {
  struct Case {
    const char* in;
    const char* out;
  };
  // Only names lose their domain: cutting the address at its first dot would leave "10".
  const Case cases[] = {{"10.0.0.12", "10.0.0.12"}, {"render7.studio.lan", "render7"}, {"plain", "plain"},
                        {"mac.local", "mac"}};
  for (const Case& c : cases) {
    std::string name = c.in;
    CoIoTcpDescriptor::makeDisplayableHostName(name);
    EXPECT_EQ(name, c.out);
  }
  // localhost resolves to loopback addresses only.
  std::string ip = "unchanged";
  // The two-argument form returns false and leaves the output alone; the one-argument form throws
  // instead.
  EXPECT_FALSE(CoIoTcpDescriptor::getIpAddrFromHostName("localhost", ip));
  EXPECT_EQ(ip, "unchanged");
  try {
    CoIoTcpDescriptor::getIpAddrFromHostName("localhost");
    FAIL() << "no exception";
  } catch (const std::exception& e) {
    EXPECT_EQ(std::string(e.what()), gai_strerror(EAI_NONAME));
  }
  // Names come from the hosts file here: no query leaves the machine.
  std::string name;
  EXPECT_TRUE(CoIoTcpDescriptor::getHostNameFromIpAddr("127.0.0.1", name, true));
  EXPECT_EQ(name, "localhost");
  const std::string host = CoIoTcpDescriptor::getHostName();
  EXPECT_FALSE(host.empty());
  if (host.find('.') != std::string::npos) {
    EXPECT_EQ(host.substr(host.find('.'), 6), ".local");
  }
  // The local address is never a loopback address while another interface is up.
  const std::string local = CoIoTcpDescriptor::getLocalIP();
  EXPECT_FALSE(local.empty());
  // Asked again and then once more after the reset, so a cached and a newly found address have to
  // agree.
  EXPECT_EQ(CoIoTcpDescriptor::getLocalIP(), local);
  CoIoTcpDescriptor::resetCachedValues();
  EXPECT_EQ(CoIoTcpDescriptor::getLocalIP(), local);
}

}  // namespace
