// The compressed block format: its bytes, and a reader that trusts nothing in a block.
#include <gtest/gtest.h>
#include <zlib.h>

#include <cstring>
#include <random>
#include <string>
#include <vector>

#include "foundation/archive/compress.h"

namespace {

std::string Bytes(std::initializer_list<int> list) {
  std::string out;
  for (int b : list) out += static_cast<char>(b);
  return out;
}

// "hello": head (5, big-endian; 4 zero bytes) and the zlib stream at level 9.
const std::string kHelloBlock = Bytes({0x00, 0x00, 0x00, 0x05, 0x00, 0x00, 0x00, 0x00, 0x78, 0xda, 0xcb, 0x48,
                                       0xcd, 0xc9, 0xc9, 0x07, 0x00, 0x06, 0x2c, 0x02, 0x15});

TEST(CompressedBlock, WrittenHeadAndStream) {
  g_Comp comp;
  ASSERT_TRUE(comp.Compress("hello", 5));
  const std::string block(comp.Data(), comp.Length());
  EXPECT_EQ(block, kHelloBlock);

  // A larger body: the head carries its length; zlib itself restores the data.
  std::vector<char> data(100000);
  std::mt19937 random(7);
  for (size_t i = 0; i < data.size(); ++i) data[i] = static_cast<char>(i % 97 == 0 ? random() : 'a' + i % 7);
  ASSERT_TRUE(comp.Compress(data.data(), static_cast<uint32_t>(data.size())));
  const auto* head = reinterpret_cast<const unsigned char*>(comp.Data());
  EXPECT_EQ((head[0] << 24) | (head[1] << 16) | (head[2] << 8) | head[3], 100000);
  EXPECT_EQ(std::memcmp(head + 4, "\0\0\0\0", 4), 0);
  std::vector<char> back(data.size());
  uLongf backLength = back.size();
  ASSERT_EQ(uncompress(reinterpret_cast<Bytef*>(back.data()), &backLength, head + 8, comp.Length() - 8), Z_OK);
  EXPECT_EQ(back, data);

  EXPECT_FALSE(comp.Compress(nullptr, 5));
  EXPECT_FALSE(comp.Compress("x", 0));
  EXPECT_EQ(comp.Length(), 0u);
}

TEST(CompressedBlock, ReadBackWithATerminatingZero) {
  g_Comp comp;
  ASSERT_TRUE(comp.Decompress(kHelloBlock.data(), static_cast<uint32_t>(kHelloBlock.size())));
  EXPECT_EQ(comp.Length(), 5u);
  EXPECT_EQ(std::string(comp.Data(), 6), std::string("hello\0", 6));

  // Head 0 with the stream of no data.
  const std::string empty = Bytes({0, 0, 0, 0, 0, 0, 0, 0, 0x78, 0xda, 0x03, 0x00, 0x00, 0x00, 0x00, 0x01});
  ASSERT_TRUE(comp.Decompress(empty.data(), static_cast<uint32_t>(empty.size())));
  EXPECT_EQ(comp.Length(), 0u);
  EXPECT_EQ(comp.Data()[0], 0);
}

// A scan hands on the data of a block in pieces, in order, without keeping them: a block of
// several pieces' length reads back whole.
TEST(CompressedBlock, ScannedInPieces) {
  std::string data;
  for (int i = 0; data.size() < 300000; ++i) data += std::to_string(i * 7919) + ",";
  g_Comp comp;
  ASSERT_TRUE(comp.Compress(data.data(), static_cast<uint32_t>(data.size())));
  std::string back;
  int pieces = 0;
  uint32_t announced = 0;
  ASSERT_TRUE(g_Comp::Scan(comp.Data(), comp.Length(), [&](const char* piece, size_t n) {
    back.append(piece, n);
    ++pieces;
  }, &announced));
  EXPECT_EQ(back, data);
  EXPECT_EQ(announced, data.size());
  EXPECT_GE(pieces, 4);
  back.clear();
  ASSERT_TRUE(g_Comp::Scan(kHelloBlock.data(), static_cast<uint32_t>(kHelloBlock.size()),
                           [&](const char* piece, size_t n) { back.append(piece, n); }));
  EXPECT_EQ(back, "hello");
}

TEST(CompressedBlock, BlocksThatLieAreRefused) {
  auto withLength = [](uint32_t n) {
    std::string block = kHelloBlock;
    block[0] = static_cast<char>(n >> 24);
    block[1] = static_cast<char>(n >> 16);
    block[2] = static_cast<char>(n >> 8);
    block[3] = static_cast<char>(n);
    return block;
  };
  std::string garbage = kHelloBlock;
  garbage[12] = static_cast<char>(garbage[12] ^ 0x55);
  const struct {
    const char* what;
    std::string block;
  } cases[] = {
      {"head understates the length", withLength(4)},
      {"head overstates the length", withLength(6)},
      {"a length of about 4 GiB from 21 bytes", withLength(0xFFFFFFFF)},
      {"a length just over the cap", withLength(g_Comp::kMaxBlockData + 1)},
      {"a corrupted stream", garbage},
      {"a stream cut short", kHelloBlock.substr(0, 14)},
      {"no more than a head", kHelloBlock.substr(0, 8)},
      {"shorter than a head", kHelloBlock.substr(0, 7)},
  };
  for (const auto& c : cases) {
    g_Comp comp;
    EXPECT_FALSE(comp.Decompress(c.block.data(), static_cast<uint32_t>(c.block.size()))) << c.what;
    EXPECT_EQ(comp.Length(), 0u) << c.what;
    // A scan refuses what Decompress refuses, and hands on nothing past the announced length.
    size_t handed = 0;
    EXPECT_FALSE(g_Comp::Scan(c.block.data(), static_cast<uint32_t>(c.block.size()),
                              [&](const char*, size_t n) { handed += n; }))
        << c.what;
    EXPECT_LE(handed, 5u) << c.what;
  }
  g_Comp comp;
  EXPECT_FALSE(comp.Decompress(nullptr, 20));
}

}  // namespace
