// g_Comp: the compressed block format of message bodies.
//
// A block is an 8-byte head followed by a zlib stream (level 9) of the data:
//   offset 0, 4 bytes  length of the uncompressed data, big-endian
//   offset 4, 4 bytes  zero when written, ignored when read
//   offset 8           the zlib stream
// Blocks come from peers, so Decompress trusts nothing in them: the announced length is
// capped (kMaxBlockData) and the stream must produce exactly that many bytes.
//
// A g_Comp owns one buffer, replaced by every Compress or Decompress. Not thread-safe;
// not copyable.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>

class g_Comp {
 public:
  // Largest uncompressed length a block may announce (256 MiB).
  static constexpr uint32_t kMaxBlockData = 256u * 1024u * 1024u;

  g_Comp();
  ~g_Comp();
  g_Comp(const g_Comp&) = delete;
  g_Comp& operator=(const g_Comp&) = delete;

  // Builds a block of length bytes of data into the buffer. False for no data, a length
  // of 0 or a failed allocation or compression.
  bool Compress(const void* data, uint32_t length);
  // Reads a block of length bytes. On success the buffer holds the data followed by one
  // zero byte (a text body is terminated) and Length() is the data's length. False for no
  // block, a block shorter than its head, an announced length above kMaxBlockData, a
  // stream that does not decompress, or one whose data is longer or shorter than
  // announced.
  bool Decompress(const void* block, uint32_t length);
  // Reads a block as Decompress does without keeping its data: the data are handed to
  // piece a part at a time (at most 64 KiB each), in order. True when the block is whole
  // and its data are exactly as long as announced (*announced receives the length then).
  // Costs the time of a Decompress and a few hundred KiB of memory, whatever the length.
  static bool Scan(const void* block, uint32_t length, const std::function<void(const char*, size_t)>& piece,
                   uint32_t* announced = nullptr);

  // Frees the buffer (Data() null, Length() 0).
  void Clear() { Free(); }

  char* Data() { return buffer_; }
  const char* Data() const { return buffer_; }
  uint32_t Length() const { return length_; }

 private:
  void Free();

  char* buffer_ = nullptr;
  uint32_t length_ = 0;
};

// Writes a block of the same format from data given a piece at a time, so that a long text
// is compressed as it is made rather than held whole first. The head comes first and holds
// the data's length, which must be known at the start. The level is the caller's: a reader
// of blocks takes any zlib stream, and for a long text made again at each request a fast
// level costs a fraction of level 9 for a block little larger. The block is written into a
// string the caller owns (its room is kept for the next block). Not thread-safe; not
// copyable.
class CompressedBlockWriter {
 public:
  explicit CompressedBlockWriter(std::string& out);
  ~CompressedBlockWriter();
  CompressedBlockWriter(const CompressedBlockWriter&) = delete;
  CompressedBlockWriter& operator=(const CompressedBlockWriter&) = delete;

  // Starts a block of length bytes at the zlib level (1 fastest to 9 smallest). False for a
  // length of 0 or above g_Comp::kMaxBlockData, a level out of range or a failed allocation.
  bool Begin(uint32_t length, int level);
  // Compresses the next n bytes. False when the block was not begun, has failed, or would
  // hold more than its announced length; a block that failed stays failed (Length() 0)
  // until the next Begin.
  bool Add(const void* data, size_t n);
  // Ends the block. True when exactly the announced length was added: the caller's string
  // then holds the block's Length() bytes from its start (it may be longer). Else Length()
  // is 0.
  bool Finish();
  uint32_t Length() const { return static_cast<uint32_t>(used_); }

 private:
  // Compresses what the stream holds with flush, making room as it goes.
  bool Run(int flush);
  void End();
  // Makes the caller's string size bytes long; false when that fails.
  bool Grow(size_t size);
  // Ends the stream and leaves no block; false.
  bool Fail();

  std::string& out_;
  struct Stream;
  std::unique_ptr<Stream> stream_;  // while a block is begun and has not failed
  size_t used_ = 0;
  uint64_t added_ = 0;
  uint32_t announced_ = 0;
};
