// The compressed block format: its bytes, and a reader that trusts nothing in a block.
#include <gtest/gtest.h>
#include <zlib.h>

#include <algorithm>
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

// A block written a piece at a time is one a reader takes whole: its head carries the length,
// its stream the data, whatever the pieces and the level; data that compress badly make the
// writer's room grow; a string used before keeps its room and the block starts at its front.
TEST(CompressedBlockWriter, PiecesMakeOneBlockThatReadsBack) {
  std::string text;
  for (int i = 0; text.size() < 400000; ++i) text += "<Job><Handle>" + std::to_string(i * 7919) + "</Handle></Job>\n";
  std::string noise(300000, '\0');
  std::mt19937 random(11);
  for (char& c : noise) c = static_cast<char>(random());
  const struct {
    const char* what;
    const std::string& data;
    int level;
    size_t piece;
  } cases[] = {
      {"text, fastest, single bytes", text, 1, 1},
      {"text, fastest, odd pieces", text, 1, 4099},
      {"text, level 9, whole", text, 9, text.size()},
      {"noise (the room grows), fastest", noise, 1, 65536},
      {"noise, level 6, odd pieces", noise, 6, 777},
  };
  std::string out;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    CompressedBlockWriter writer(out);
    ASSERT_TRUE(writer.Begin(static_cast<uint32_t>(c.data.size()), c.level));
    for (size_t at = 0; at < c.data.size(); at += c.piece) {
      ASSERT_TRUE(writer.Add(c.data.data() + at, std::min(c.piece, c.data.size() - at)));
    }
    ASSERT_TRUE(writer.Finish());
    ASSERT_LE(writer.Length(), out.size());
    const std::string block = out.substr(0, writer.Length());
    const auto* head = reinterpret_cast<const unsigned char*>(block.data());
    EXPECT_EQ((head[0] << 24) | (head[1] << 16) | (head[2] << 8) | head[3], static_cast<int>(c.data.size()));
    EXPECT_EQ(std::memcmp(head + 4, "\0\0\0\0", 4), 0);
    g_Comp comp;
    ASSERT_TRUE(comp.Decompress(block.data(), static_cast<uint32_t>(block.size())));
    EXPECT_TRUE(std::string(comp.Data(), comp.Length()) == c.data);
    std::string scanned;
    ASSERT_TRUE(g_Comp::Scan(block.data(), static_cast<uint32_t>(block.size()),
                             [&](const char* piece, size_t n) { scanned.append(piece, n); }));
    EXPECT_TRUE(scanned == c.data);
  }
  // The same bytes as the one-shot block at the same level: only the way in differs.
  CompressedBlockWriter writer(out);
  ASSERT_TRUE(writer.Begin(5, 9));
  ASSERT_TRUE(writer.Add("hel", 3));
  ASSERT_TRUE(writer.Add("lo", 2));
  ASSERT_TRUE(writer.Finish());
  EXPECT_EQ(out.substr(0, writer.Length()), kHelloBlock);
}

// A writer makes no block of another length than it announced, and refuses what the format
// cannot carry.
TEST(CompressedBlockWriter, ABlockOfAnotherLengthIsNotMade) {
  std::string out;
  CompressedBlockWriter writer(out);
  EXPECT_FALSE(writer.Add("x", 1)) << "not begun";
  EXPECT_FALSE(writer.Finish()) << "not begun";
  EXPECT_FALSE(writer.Begin(0, 1));
  EXPECT_FALSE(writer.Begin(g_Comp::kMaxBlockData + 1, 1));
  EXPECT_FALSE(writer.Begin(5, 0));
  EXPECT_FALSE(writer.Begin(5, 10));

  ASSERT_TRUE(writer.Begin(5, 1));
  ASSERT_TRUE(writer.Add("hell", 4));
  EXPECT_FALSE(writer.Finish()) << "a byte short";
  EXPECT_EQ(writer.Length(), 0u);

  ASSERT_TRUE(writer.Begin(5, 1));
  ASSERT_TRUE(writer.Add("hell", 4));
  EXPECT_FALSE(writer.Add("oo", 2)) << "a byte over";
  EXPECT_FALSE(writer.Add("", 0)) << "failed until begun again";
  EXPECT_FALSE(writer.Finish());
  EXPECT_EQ(writer.Length(), 0u);

  // Begun again, the writer makes a whole block.
  ASSERT_TRUE(writer.Begin(5, 1));
  ASSERT_TRUE(writer.Add("hello", 5));
  ASSERT_TRUE(writer.Finish());
  g_Comp comp;
  ASSERT_TRUE(comp.Decompress(out.data(), writer.Length()));
  EXPECT_EQ(std::string(comp.Data(), comp.Length()), "hello");
}

}  // namespace
