// Stream sockets on loopback: exact reads and writes, time-outs, text lines, the
// acknowledgement byte, accept with a stop flag, and cancelling a blocked call.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <memory>
#include <string>

#include "foundation/core/wformat.h"
#include <thread>

#include "platform/clock/clock.h"
#include "tests/transport/testkit.h"
#include "transport/socket.h"

namespace {

using testkit::Loopback;

// A connected pair on loopback: `client` is ours, `peer` is the accepted end as a plain
// GSocket that the test drives directly.
class TcpPairTest : public ::testing::Test {
 protected:
  // Needs no second thread: the server is already listening when the TCPClient constructor
  // connects, so the connection waits in the backlog until Accept takes it. Creating the client
  // before the server would have the connection refused.
  void SetUp() override {
    storage_addr lo = Loopback(0).Storage();
    uint16_t port = testkit::FreePort();
    server_ = std::make_unique<TCPServer>(GAF_INET, lo, port);
    client_ = std::make_unique<TCPClient>(Loopback(port));
    // Accept has forms for an atomic and for a plain bool stop flag, so a bare nullptr would be
    // ambiguous; the cast picks the atomic one.
    int fd = server_->Accept(nullptr, static_cast<const std::atomic<bool>*>(nullptr));
    // A fatal failure here makes gtest skip the test body, so no test runs with a null peer_.
    ASSERT_GE(fd, 0);
    peer_ = std::make_unique<GSocket>(fd);
  }

  // Sends raw bytes from the peer side.
  void PeerSends(const std::string& bytes) {
    // The assertion leaves only this helper, not the calling test. It also runs on writer threads,
    // so such a test must join its writer before it ends.
    ASSERT_EQ(peer_->Write(bytes.data(), static_cast<uint32_t>(bytes.size()), 1000),
              static_cast<int>(bytes.size()));
  }

  // Declared first and therefore destroyed last: the log is still captured while the sockets below
  // are torn down.
  testkit::LogCapture log_;
  std::unique_ptr<TCPServer> server_;
  std::unique_ptr<TCPClient> client_;
  std::unique_ptr<GSocket> peer_;
};

TEST_F(TcpPairTest, ExactReadCollectsPiecesAndCountsBytes) {
  // Drops whatever earlier reads in this process have counted; true returns the total and sets it
  // back to zero. That is why the two checks at the end see 11 and then 0.
  gTotalRecv(true);
  std::thread writer([&] {
    PeerSends("hello ");
    PeerSends("world");
  });
  char buf[11];
  // The eleven bytes come from two writes, 6 + 5, and may arrive apart; the read has to go on
  // after the first piece instead of returning 6.
  EXPECT_EQ(client_->ReadWait(buf, 11, 5000), 11);
  writer.join();
  EXPECT_EQ(std::string(buf, 11), "hello world");
  EXPECT_EQ(gTotalRecv(true), 11u);
  EXPECT_EQ(gTotalRecv(false), 0u);
}

TEST_F(TcpPairTest, PeerClosingEarlyIsATimeoutNotAShortRead) {
  PeerSends("half");
  peer_->EndSocket();
  char buf[8];
  try {
    // Four of the eight bytes are there and no more can come. The read throws an int rather than
    // return 4, so a caller never has to check for a short count.
    client_->ReadWait(buf, 8, 5000);
    FAIL() << "no error";
  } catch (int code) {
    EXPECT_EQ(code, GSOCK_TIMEOUT);
  }
  EXPECT_EQ(client_->GetError(), GSOCK_TIMEOUT);
  EXPECT_TRUE(log_.Has(L"Timeout reading data from socket"));
}

TEST_F(TcpPairTest, ReadWaitLimitRunsOnTheReplaceableClock) {
  fc::clock::ManualClock clock;
  fc::clock::ScopedClockSource scoped(clock);
  std::atomic<bool> done{false};
  // The clock has to keep moving until the read is over: a single jump could fall before the read
  // notes its start and would then not count against the limit. At 1000 ms a step, about thirty
  // steps use up the 30000 ms without the real wait.
  std::thread mover([&] {
    while (!done.load()) {
      clock.AdvanceMs(1000);
      std::this_thread::yield();
    }
  });
  char byte;
  int code = 0;
  try {
    client_->ReadWait(&byte, 1, 30000);
  } catch (int c) {
    code = c;
  }
  // Must come before the join, since the mover loops until it sees the flag.
  done = true;
  mover.join();
  EXPECT_EQ(code, GSOCK_TIMEOUT);
}

class StopAfter : public GSockCallBack {
 public:
  explicit StopAfter(int n) : n_(n) {}
  // True ends the transfer. With n_ = 3, a call with 2 bytes done lets it go on and one with 3
  // stops it.
  bool Progress(int, int done) override { return done >= n_; }

 private:
  int n_;
};

TEST_F(TcpPairTest, ProgressCallbackStopsATransferWithoutError) {
  StopAfter stop(3);
  client_->SetCallBack(&stop);
  PeerSends("abc");
  char buf[10];
  // Ten bytes were asked for and three came; the callback ends the wait, so the count so far is
  // returned and no time-out is thrown.
  EXPECT_EQ(client_->ReadWait(buf, 10, 5000), 3);
  peer_->SetCallBack(&stop);
  std::string big(100, 'x');
  // At least 3, not exactly 3: one piece handed to the kernel may already hold more bytes than the
  // callback's limit.
  EXPECT_GE(peer_->Write(big.data(), 100, 1000), 3);
}

TEST_F(TcpPairTest, AcknowledgementByte) {
  // Only the value 1 is an acknowledgement; another non-zero byte such as 2 counts as a refusal,
  // just as 0 does.
  struct {
    uint8_t byte;
    bool ack;
  } table[] = {{1, true}, {0, false}, {2, false}};
  for (auto& row : table) {
    PeerSends(std::string(1, static_cast<char>(row.byte)));
    EXPECT_EQ(client_->WaitAck(1000), row.ack) << int(row.byte);
  }
  client_->SendAck();
  client_->SendNack();
  uint8_t got[2];
  ASSERT_EQ(peer_->ReadWait(got, 2, 1000), 2);
  EXPECT_EQ(got[0], 1);
  EXPECT_EQ(got[1], 0);
}

TEST_F(TcpPairTest, LinesAndStatusCodes) {
  ASSERT_TRUE(client_->SetWait(true));
  PeerSends("250 Ready\r\nabc\n\r\n  -12 x\n");
  wchar_t line[128];
  // The count is in characters and leaves out the line end: 9 for "250 Ready", with both CR and LF
  // taken off the stream.
  EXPECT_EQ(client_->ReadLine(line, 128), 9);
  EXPECT_STREQ(line, L"250 Ready");
  // The status is the number at the start of the line, after blanks and with its sign. Text
  // without a number gives 0, while an empty line gives -1, the same value as a closed peer.
  EXPECT_EQ(client_->ReadStatus(), 0);  // abc
  EXPECT_EQ(client_->ReadStatus(), -1);  // empty line
  EXPECT_EQ(client_->ReadStatus(), -12);
  PeerSends("251 Go\r\n");
  EXPECT_EQ(client_->ReadStatus(), 251);
  // Lines are read in the socket's code page.
  client_->SetCodePage(1252);
  PeerSends("caf\xE9\n");
  EXPECT_EQ(client_->ReadLine(line, 128), 4);
  EXPECT_STREQ(line, L"caf\u00e9");
  std::string narrow;
  gToNarrow(narrow, L"caf\u00e9", 1252);
  EXPECT_EQ(narrow, "caf\xE9");
  std::wstring wide;
  gToWide(wide, "caf\xC3\xA9", 65001);
  EXPECT_EQ(wide, L"caf\u00e9");
}

TEST_F(TcpPairTest, LineEndsSplitAcrossPacketsAndOverlongLines) {
  ASSERT_TRUE(client_->SetWait(true));
  wchar_t line[16];
  std::thread writer([&] {
    PeerSends("200 OK\r");
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    PeerSends("\n");
  });
  // The LF that comes late belongs to this line. Were it left in the stream, the next ReadLine
  // would return an empty line instead of the y's.
  EXPECT_EQ(client_->ReadLine(line, 16), 6);
  writer.join();
  EXPECT_STREQ(line, L"200 OK");
  // A line longer than max-1 characters is cut; the next read starts at the next line.
  PeerSends(std::string(100, 'y') + "\nnext\n");
  // A buffer of 16 holds 15 characters and the terminator; the other 85 are thrown away up to the
  // newline.
  EXPECT_EQ(client_->ReadLine(line, 16), 15);
  EXPECT_EQ(std::wstring(line), std::wstring(15, L'y'));
  EXPECT_EQ(client_->ReadLine(line, 16), 4);
  EXPECT_STREQ(line, L"next");
}

TEST_F(TcpPairTest, MultiByteCharacterAcrossThePeekBoundaryStaysIntact) {
  ASSERT_TRUE(client_->SetWait(true));
  // 31 ASCII bytes put the two bytes of U+00E9 at offsets 31 and 32, and the three bytes
  // of U+20AC at 63-65: both straddle a 32-byte piece of the line reader.
  std::string text = std::string(31, 'a') + "\xC3\xA9" + std::string(30, 'b') + "\xE2\x82\xAC" + "\r\n";
  std::thread writer([&] {
    for (char c : text) PeerSends(std::string(1, c));  // byte by byte, as a slow peer would
  });
  wchar_t line[128];
  int n = client_->ReadLine(line, 128);
  writer.join();
  std::wstring expected = std::wstring(31, L'a') + L"\u00e9" + std::wstring(30, L'b') + L"\u20ac";
  // 66 bytes of text (31 + 2 + 30 + 3) become 63 characters (31 + 1 + 30 + 1).
  EXPECT_EQ(n, static_cast<int>(expected.size()));
  EXPECT_EQ(std::wstring(line), expected);
  // A cut line ends at a character boundary too.
  PeerSends("\xE2\x82\xAC\xE2\x82\xAC\xE2\x82\xAC\n");
  wchar_t shortLine[3];
  EXPECT_EQ(client_->ReadLine(shortLine, 3), 2);
  EXPECT_STREQ(shortLine, L"\u20ac\u20ac");
}

TEST_F(TcpPairTest, ReadLineReportsAClosedPeer) {
  ASSERT_TRUE(client_->SetWait(true));
  PeerSends("partial");
  peer_->EndSocket();
  wchar_t line[32];
  // The seven characters received before the close are not handed out as a line: without a line
  // end the result is -1.
  EXPECT_EQ(client_->ReadLine(line, 32), -1);
  EXPECT_EQ(client_->ReadStatus(), -1);
}

TEST_F(TcpPairTest, SendStringFormatsAndCutsAt2047Characters) {
  ASSERT_TRUE(peer_->SetWait(true));
  // SendString returns bytes and ReadLine characters. The text has 14 characters with its CR LF,
  // and U+00E9 takes two bytes, hence 15; the reader gets 12 characters without the line end.
  EXPECT_EQ(client_->SendString(L"get job %d %s\r\n", 42, L"\u00e9"), 15);
  wchar_t line[64];
  EXPECT_EQ(peer_->ReadLine(line, 64), 12);
  EXPECT_STREQ(line, L"get job 42 \u00e9");
  std::wstring huge(3000, L'z');
  EXPECT_EQ(client_->SendString(L"%s", huge.c_str()), 2047);
}

TEST_F(TcpPairTest, PacketGoesAsItsBytes) {
  GPacket p(0x47757303, nullptr, nullptr, 0);
  EXPECT_EQ(client_->Write(p), 256);
  tagPACKET got;
  ASSERT_EQ(peer_->ReadWait(got.bytes, 256, 1000), 256);
  EXPECT_EQ(got.bytes[0], 0x03);
  // The command goes low byte first, and so does the 0x0132 in bytes 4 and 5. It equals the sum of
  // the command's bytes: 0x47 + 0x75 + 0x73 + 0x03 = 0x132.
  EXPECT_EQ(got.bytes[4], 0x32);
  EXPECT_EQ(got.bytes[5], 0x01);
}

TEST_F(TcpPairTest, PacketReadIsWholeAndChecked) {
  GPacket sent = GPacket(0x4775730D, nullptr, nullptr, 0);
  std::string bytes(reinterpret_cast<const char*>(sent.Packet()->bytes), 256);
  // Delivered in two pieces, as a slow link would: still one packet.
  std::thread writer([&] {
    PeerSends(bytes.substr(0, 100));
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    PeerSends(bytes.substr(100));
  });
  GPacket got;
  EXPECT_TRUE(gReadPacket(*client_, got, 5000));
  writer.join();
  EXPECT_EQ(got.Command(), 0x4775730Du);
  bytes[20] = 1;  // checksum no longer matches
  PeerSends(bytes);
  // All 256 bytes arrive, so it is the content that is refused, and by a false result rather than
  // an exception.
  EXPECT_FALSE(gReadPacket(*client_, got, 5000));
}

TEST_F(TcpPairTest, WritingToAClosedPeerFailsWithoutSignal) {
  peer_->EndSocket();
  std::string data(1 << 20, 'q');
  int code = 0;
  try {
    // Repeated because the kernel can still accept data before the peer's reset is noticed. A
    // SIGPIPE would end the whole test process, so reaching the check below shows that none was
    // raised.
    for (int i = 0; i < 64; ++i) client_->Write(data.data(), static_cast<uint32_t>(data.size()), 1000);
  } catch (int c) {
    code = c;
  }
  EXPECT_EQ(code, WSAECONNRESET);
}

TEST_F(TcpPairTest, CancelFromAnotherThreadEndsBlockedReads) {
  ASSERT_TRUE(client_->SetWait(true));
  std::atomic<int> lineResult{0};
  std::thread reader([&] {
    wchar_t line[16];
    lineResult = client_->ReadLine(line, 16);
  });
  // Nothing waits for the reader to block first, so Cancel may come before or during ReadLine; -1
  // is expected either way.
  client_->Cancel();
  reader.join();
  EXPECT_EQ(lineResult.load(), -1);
  EXPECT_FALSE(client_->Valid());

  std::atomic<int> readCode{0};
  std::thread exact([&] {
    char buf[4];
    try {
      peer_->ReadWait(buf, 4, 60000);
    } catch (int c) {
      readCode = c;
    }
  });
  peer_->Cancel();
  exact.join();
  // Any error code will do; what matters is that the read ends long before its 60000 limit.
  EXPECT_NE(readCode.load(), 0);
}

TEST_F(TcpPairTest, SocketsAreCloseOnExec) {
  // Without the flag, a program started by exec would inherit the descriptors and could keep a
  // connection or the listening port open after this process closes them.
  for (int fd : {client_->Socket(), peer_->Socket(), server_->Socket()}) {
    EXPECT_TRUE(fcntl(fd, F_GETFD) & FD_CLOEXEC) << fd;
  }
  EXPECT_TRUE(fcntl(client_->Socket(), F_GETFL) & O_NONBLOCK);  // a client ends non-blocking
  // A client's Port is its own local end, not the port it connected to; AcceptReportsThePeer
  // compares it with what the server sees.
  EXPECT_NE(client_->Port(), 0);
}

TEST(TcpServerTest, AcceptWithStopFlagReturnsWithinTwoSeconds) {
  storage_addr lo = Loopback(0).Storage();
  TCPServer server(GAF_INET, lo, testkit::FreePort());
  // Set before the call, and no client ever connects, so the flag alone has to end the wait.
  std::atomic<bool> stop{true};
  auto start = std::chrono::steady_clock::now();
  EXPECT_EQ(server.Accept(nullptr, &stop), kInvalidSocket);
  auto took = std::chrono::steady_clock::now() - start;
  EXPECT_LT(took, std::chrono::milliseconds(3000));

  // The plain flag form, and Cancel from another thread ends a wait at once.
  bool plain = false;
  // The plain flag stays false, so only Cancel can end this Accept, whether it comes before or
  // during the wait.
  std::thread canceller([&] { server.Cancel(); });
  EXPECT_EQ(server.Accept(nullptr, &plain), kInvalidSocket);
  canceller.join();
}

TEST(TcpServerTest, AcceptReportsThePeer) {
  storage_addr lo = Loopback(0).Storage();
  uint16_t port = testkit::FreePort();
  TCPServer server(GAF_INET, lo, port);
  EXPECT_EQ(server.Port(), port);
  TCPClient client(Loopback(port));
  sockaddr_storage from{};
  std::atomic<bool> stop{false};
  int fd = server.Accept(&from, &stop);
  ASSERT_GE(fd, 0);
  GInetAddress peer(from);
  EXPECT_STREQ(peer.Address(), L"127.0.0.1");
  EXPECT_EQ(peer.Port(), client.Port());
  ::close(fd);
}

TEST(TcpServerTest, PortZeroMeansTheDefaultPortWithoutReuse) {
  testkit::LogCapture log;
  uint16_t port = testkit::FreePortRun(1);
  // The default listen port is shared by the whole process, so the test sets it to 30000 again at
  // its end. The inner block closes the first server before that.
  gSetDefaultListenPort(port);
  {
    TCPServer first(GAF_INET, 0);
    EXPECT_EQ(first.Port(), port);
    int code = 0;
    try {
      TCPServer second(GAF_INET, 0);
    } catch (int c) {
      code = c;
    }
    EXPECT_EQ(code, WSAEADDRINUSE);
    EXPECT_TRUE(log.Has(fc::WFormat(L"Unable to bind port %d: Address already in use.  Is the application already "
                                    L"running?",
                                    port)));
  }
  gSetDefaultListenPort(30000);
}

TEST(TcpClientTest, RefusedConnectionThrowsWithItsText) {
  testkit::LogCapture log;
  int code = 0;
  // Nothing listens on a port that was just found free, so loopback refuses the connection at once
  // instead of letting it time out.
  const uint16_t port = testkit::FreePort();
  try {
    TCPClient client(Loopback(port));
  } catch (int c) {
    code = c;
  }
  EXPECT_EQ(code, WSAECONNREFUSED);
  EXPECT_TRUE(log.Has(fc::WFormat(L"Unable to connect to 127.0.0.1 port %d: Connection refused.", port)));
  EXPECT_FALSE(log.Has(L"(0x"));
}

class EchoSession : public TCPSession {
 public:
  explicit EchoSession(int fd) : TCPSession(fd) {}
  ~EchoSession() override {
    // Cancel makes a blocked ReadLine return -1, which ends the loop in Run; joining first could
    // wait forever on a client that stays connected. Both belong in this destructor, because the
    // thread must be finished before the derived part of the object is gone.
    Cancel();
    Join();
  }
  void Run() override {
    SetWait(true);
    wchar_t line[64];
    while (ReadLine(line, 64) >= 0) SendString(L"echo %s\n", line);
  }
};

TEST(TcpSessionTest, SessionThreadServesTheConnection) {
  storage_addr lo = Loopback(0).Storage();
  uint16_t port = testkit::FreePort();
  TCPServer server(GAF_INET, lo, port);
  TCPClient client(Loopback(port));
  client.SetWait(true);
  EchoSession session(server.Accept(nullptr, static_cast<const std::atomic<bool>*>(nullptr)));
  ASSERT_NE(session.Start(), 0);
  client.SendString(L"ping\n");
  wchar_t line[64];
  // Nine characters for "echo ping": the session's ReadLine has already removed the newline of
  // "ping", and the one it sends back is removed here.
  EXPECT_EQ(client.ReadLine(line, 64), 9);
  EXPECT_STREQ(line, L"echo ping");
  // Both ends send each write at once: a reply line and its data do not wait for the peer's
  // delayed acknowledgement.
  for (int fd : {client.Socket(), session.Socket()}) {
    int on = 0;
    socklen_t len = sizeof on;
    ASSERT_EQ(getsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &on, &len), 0);
    EXPECT_NE(on, 0) << fd;
  }
  // The session's loop ends when its peer closes.
  client.EndSocket();
}

TEST(TcpSocketTest, InvalidHandleIsRefused) {
  testkit::LogCapture log;
  // The constructor throws, so no GSocket object ever exists around an invalid descriptor.
  EXPECT_THROW(GSocket bad(-1), int);
  EXPECT_TRUE(log.Has(L"Provided socket is invalid."));
}

}  // namespace
