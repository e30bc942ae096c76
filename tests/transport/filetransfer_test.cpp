// Files across a loopback connection: sizes at the block edges, refusals without stray
// bytes, broken connections, files too large for the size field, and the error texts.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <thread>

#include "foundation/system/resmgr.h"
#include "tests/transport/testkit.h"
#include "transport/bytes.h"
#include "transport/filetransfer.h"

namespace {

// Both ends are given the same block size, and the tested file sizes are chosen around it.
constexpr int kBlock = 4096;

// Stream buffer iterators copy the bytes without skipping white space. A missing file reads as an
// empty string, so tests that care about absence use Exists.
std::string ReadAll(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

void WriteFile(const std::string& path, const std::string& bytes) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out << bytes;
}

bool Exists(const std::string& path) { return ::access(path.c_str(), F_OK) == 0; }

// Widens each char by itself, which is right only for ASCII text such as the temporary paths used
// here.
std::wstring W(const std::string& s) { return std::wstring(s.begin(), s.end()); }

// Gives each test a scratch directory and a connected pair of sockets: sender_ is the client end
// and receiver_ the accepted end. A test runs the real functions on both ends or plays one end by
// hand to force a failure.
class FileTransferTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // mkdtemp replaces the X characters in place, so the template must be a writable array.
    char tmpl[] = "/tmp/fc_transfer_XXXXXX";
    ASSERT_NE(mkdtemp(tmpl), nullptr);
    dir_ = tmpl;
    uint16_t port = testkit::FreePort();
    // The server has to listen before the client connects. Connecting and accepting can then
    // follow each other on one thread, because the kernel queues the finished connection until
    // Accept takes it.
    server_ = std::make_unique<TCPServer>(GAF_INET, testkit::Loopback(0).Storage(), port);
    sender_ = std::make_unique<TCPClient>(testkit::Loopback(port));
    int fd = server_->Accept(nullptr, static_cast<const std::atomic<bool>*>(nullptr));
    ASSERT_GE(fd, 0);
    receiver_ = std::make_unique<GSocket>(fd);
  }
  void TearDown() override { std::filesystem::remove_all(dir_); }

  std::string Path(const std::string& name) { return dir_ + "/" + name; }

  // Runs gRecvFile on a thread and gSendFile here.
  std::pair<int, int> Transfer(const std::string& from, const std::string& to) {
    // Starts at -1, which is none of the transfer results, so a receiver that never stored its
    // result cannot pass for a success.
    std::atomic<int> received{-1};
    // Both ends must run at the same time, since they wait for each other: the sender gives a
    // four-byte size, the receiver acknowledges it, the body follows, and the receiver confirms
    // the complete file.
    std::thread receiver([&] { received = gRecvFile(receiver_.get(), W(to).c_str(), kBlock); });
    int sent = gSendFile(sender_.get(), W(from).c_str(), kBlock);
    receiver.join();
    return {sent, received.load()};
  }

  // The next byte on each side is the one the other side sends now: nothing is left over.
  void ExpectNoStrayBytes() {
    // Each side sends a different letter. An acknowledgement or size byte left over from the
    // transfer would be read first and show up in place of the letter.
    receiver_->Write("R", 1, 1000);
    sender_->Write("S", 1, 1000);
    char a = 0, b = 0;
    ASSERT_EQ(sender_->ReadWait(&a, 1, 2000), 1);
    ASSERT_EQ(receiver_->ReadWait(&b, 1, 2000), 1);
    EXPECT_EQ(a, 'R');
    EXPECT_EQ(b, 'S');
  }

  testkit::LogCapture log_;
  std::string dir_;
  std::unique_ptr<TCPServer> server_;
  std::unique_ptr<TCPClient> sender_;
  std::unique_ptr<GSocket> receiver_;
};

TEST_F(FileTransferTest, SizesAroundTheBlockArriveIntact) {
  // The sizes are 1, 4095, 4096, 4097 and 12295 bytes, so the last block is in turn tiny, one
  // short, exactly full, a single extra byte, and a short rest after three full blocks.
  for (size_t size : {size_t(1), size_t(kBlock - 1), size_t(kBlock), size_t(kBlock + 1), size_t(3 * kBlock + 7)}) {
    std::string bytes(size, '\0');
    // As 131 is odd, 256 consecutive positions run through all byte values, zero included, so code
    // that treats the content as text would damage it.
    for (size_t i = 0; i < size; ++i) bytes[i] = static_cast<char>((i * 131 + 7) & 0xFF);
    WriteFile(Path("in"), bytes);
    // The same connection and the same target file serve all sizes, so a byte left over from one
    // round would spoil the next.
    auto [sent, received] = Transfer(Path("in"), Path("out"));
    EXPECT_EQ(sent, 0) << size;
    EXPECT_EQ(received, 0) << size;
    EXPECT_EQ(ReadAll(Path("out")), bytes) << size;
  }
  // The sender's socket ends non-blocking again.
  EXPECT_TRUE(fcntl(sender_->Socket(), F_GETFL) & O_NONBLOCK);
  ExpectNoStrayBytes();
}

TEST_F(FileTransferTest, EmptyFileIsRefusedWithoutAStrayByte) {
  WriteFile(Path("empty"), "");
  auto [sent, received] = Transfer(Path("empty"), Path("out"));
  // The sender reports 5 for an empty file but 2 for one it cannot open, while the receiver gets 4
  // both times: it sees only that no usable size came.
  EXPECT_EQ(sent, 5);
  EXPECT_EQ(received, 4);
  EXPECT_FALSE(Exists(Path("out")));
  ExpectNoStrayBytes();
}

TEST_F(FileTransferTest, MissingSourceSendsSizeZero) {
  auto [sent, received] = Transfer(Path("missing"), Path("out"));
  EXPECT_EQ(sent, 2);
  EXPECT_EQ(received, 4);
  // The log names the path and goes on after the colon; the reason behind it depends on the
  // system, so it is not compared.
  EXPECT_TRUE(log_.Has(L"Unable to open " + W(Path("missing")) + L": "));
  ExpectNoStrayBytes();
}

TEST_F(FileTransferTest, ReceiverThatCannotCreateTheFileRefuses) {
  WriteFile(Path("in"), "data");
  auto [sent, received] = Transfer(Path("in"), Path("no/such/dir/out"));
  // The end with the local problem reports 2, cannot open, and the other end sees just a refusal,
  // 5. The connection itself stays usable.
  EXPECT_EQ(sent, 5);
  EXPECT_EQ(received, 2);
  ExpectNoStrayBytes();
}

TEST_F(FileTransferTest, FilesOf2GiBAreRefused) {
  int fd = ::open(Path("huge").c_str(), O_CREAT | O_WRONLY | O_CLOEXEC, 0600);
  ASSERT_GE(fd, 0);
  // 0x80000000 is 2147483648, one more than the largest signed 32-bit value, and so the smallest
  // size to be refused.
  ASSERT_EQ(::ftruncate(fd, 0x80000000LL), 0);  // sparse: no disk space used
  ::close(fd);
  auto [sent, received] = Transfer(Path("huge"), Path("out"));
  EXPECT_EQ(sent, 5);
  EXPECT_EQ(received, 4);
  EXPECT_TRUE(log_.Has(L"2 GB"));
  ExpectNoStrayBytes();
}

TEST_F(FileTransferTest, ReceiverRefusingTheCompleteFileGivesThree) {
  WriteFile(Path("in"), std::string(100, 'x'));
  // Plays the receiver by hand: it accepts the size, takes the whole body and then sends a refusal
  // where the final acknowledgement belongs.
  std::thread fakeReceiver([&] {
    uint8_t size[4];
    receiver_->ReadWait(size, 4, 2000);
    receiver_->SendAck();
    // The size arrives low byte first, so 100 comes as 64 00 00 00. It must be decoded before the
    // body can be read to its exact length.
    std::string body(fcbytes::GetLE32(size), '\0');
    receiver_->ReadWait(body.data(), static_cast<uint32_t>(body.size()), 2000);
    receiver_->SendNack();
  });
  EXPECT_EQ(gSendFile(sender_.get(), W(Path("in")).c_str(), kBlock), 3);
  fakeReceiver.join();
}

TEST_F(FileTransferTest, BrokenConnectionGivesFiveAndLeavesNoPartialFile) {
  std::atomic<int> received{-1};
  std::thread receiver([&] { received = gRecvFile(receiver_.get(), W(Path("out")).c_str(), kBlock); });
  uint8_t size[4];
  // Announces 10000 bytes although only 5000 will follow, so the real receiver is still waiting
  // for data when the connection ends.
  fcbytes::PutLE32(size, 10000);
  sender_->Write(size, 4, 1000);
  // The acknowledgement must be taken before the body is sent, as gSendFile does it; it also shows
  // that the receiver accepted the size.
  EXPECT_TRUE(sender_->WaitAck(2000));
  std::string half(5000, 'h');
  sender_->Write(half.data(), 5000, 1000);
  sender_->EndSocket();
  receiver.join();
  EXPECT_EQ(received.load(), 5);
  // The receiver had already begun the file, so it has to remove it again when the transfer
  // breaks.
  EXPECT_FALSE(Exists(Path("out")));
}

TEST_F(FileTransferTest, SenderSeesFiveWhenTheReceiverGoesAway) {
  WriteFile(Path("in"), std::string(3 * kBlock, 'y'));
  std::thread fakeReceiver([&] {
    uint8_t size[4];
    receiver_->ReadWait(size, 4, 2000);
    receiver_->SendAck();
    receiver_->EndSocket();
  });
  // Three blocks may fit into the socket buffers, so the break can show during a write or only
  // while waiting for the final answer. The result is 5 in both cases.
  EXPECT_EQ(gSendFile(sender_.get(), W(Path("in")).c_str(), kBlock), 5);
  fakeReceiver.join();
}

TEST(FileTransferErrorTest, ResultsOneToFiveGiveTheirResourceText) {
  char tmpl[] = "/tmp/fc_res_XXXXXX";
  int fd = mkstemp(tmpl);
  ASSERT_GE(fd, 0);
  // The resource file has the form of a C enum with each text in the comment behind its name.
  // Numbering runs on from 1041, so result 3 finds its text at 1043 and result 5 at 1045.
  std::string file = "enum\n{\n"
                     "T1 = 1041, // No memory to transfer %s\n"
                     "T2, // Cannot open %s\n"
                     "T3, // %s was not acknowledged\n"
                     "T4, // Nothing was sent for %s\n"
                     "T5, // Transfer of %s failed\n"
                     "}\n";
  ASSERT_EQ(::write(fd, file.data(), file.size()), static_cast<ssize_t>(file.size()));
  ::close(fd);
  nrResourceMgr strings;
  ASSERT_TRUE(strings.Init(W(tmpl).c_str(), 0));
  // The manager is a process-wide pointer to a local object, so the previous one is put back
  // before this test ends.
  nrResourceMgr* previous = nrSetResManager(&strings);

  QSString::CStr out(L"unchanged");
  gFileTransferError(3, L"job.xml", out);
  EXPECT_STREQ(out.Data(), L"job.xml was not acknowledged");
  gFileTransferError(5, L"a.zip", out);
  EXPECT_STREQ(out.Data(), L"Transfer of a.zip failed");
  out = L"unchanged";
  // 0 is success and 6 lies past the last result, so neither has a text and the output keeps what
  // it held.
  gFileTransferError(0, L"x", out);
  gFileTransferError(6, L"x", out);
  EXPECT_STREQ(out.Data(), L"unchanged");

  nrSetResManager(previous);
  ::unlink(tmpl);
}

}  // namespace
