// The compressed block format over zlib: one-shot calls, a scan and a writer that
// compresses as it is given the data.
#include "foundation/archive/compress.h"

#include <zlib.h>

#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <new>

g_Comp::g_Comp() = default;

g_Comp::~g_Comp() { Free(); }

void g_Comp::Free() {
  std::free(buffer_);
  buffer_ = nullptr;
  length_ = 0;
}

bool g_Comp::Compress(const void* data, uint32_t length) {
  Free();
  if (data == nullptr || length == 0) return false;
  // Room for the head and a stream that does not shrink; computed in 64 bits so that no
  // length wraps.
  uint64_t room = length > 1027 ? uint64_t{length} + length / 4 : uint64_t{length} + 256;
  const uint64_t bound = compressBound(length);
  if (room < bound) room = bound;
  auto* buffer = static_cast<char*>(std::calloc(room + 8, 1));
  if (buffer == nullptr) return false;
  uLongf streamLength = static_cast<uLongf>(room);
  if (compress2(reinterpret_cast<Bytef*>(buffer + 8), &streamLength, static_cast<const Bytef*>(data),
                length, 9) != Z_OK) {
    std::free(buffer);
    return false;
  }
  buffer[0] = static_cast<char>(length >> 24);
  buffer[1] = static_cast<char>(length >> 16);
  buffer[2] = static_cast<char>(length >> 8);
  buffer[3] = static_cast<char>(length);
  buffer_ = buffer;
  length_ = static_cast<uint32_t>(streamLength + 8);
  return true;
}

namespace {

// The uncompressed length a block's head announces.
uint32_t AnnouncedLength(const unsigned char* head) {
  return (uint32_t{head[0]} << 24) | (uint32_t{head[1]} << 16) | (uint32_t{head[2]} << 8) | uint32_t{head[3]};
}

}  // namespace

bool g_Comp::Scan(const void* block, uint32_t length, const std::function<void(const char*, size_t)>& piece,
                  uint32_t* announcedOut) {
  if (block == nullptr || length < 8) return false;
  const auto* head = static_cast<const unsigned char*>(block);
  const uint32_t announced = AnnouncedLength(head);
  if (announced > kMaxBlockData) return false;
  z_stream z{};
  if (inflateInit(&z) != Z_OK) return false;
  z.next_in = const_cast<Bytef*>(head + 8);
  z.avail_in = length - 8;
  constexpr size_t kPiece = 64 * 1024;
  unsigned char out[kPiece];
  uint64_t produced = 0;
  int rc = Z_OK;
  while (rc == Z_OK) {
    z.next_out = out;
    z.avail_out = kPiece;
    rc = inflate(&z, Z_NO_FLUSH);
    const size_t n = kPiece - z.avail_out;
    produced += n;
    // Data past the announced length fail the block: none of it is handed on.
    if (produced > announced) break;
    if (n > 0) piece(reinterpret_cast<const char*>(out), n);
    if (rc == Z_BUF_ERROR && n > 0) rc = Z_OK;  // room was all that was missing
  }
  inflateEnd(&z);
  if (rc != Z_STREAM_END || produced != announced) return false;
  if (announcedOut != nullptr) *announcedOut = announced;
  return true;
}

bool g_Comp::Decompress(const void* block, uint32_t length) {
  Free();
  if (block == nullptr || length < 8) return false;
  const auto* head = static_cast<const unsigned char*>(block);
  const uint32_t announced = AnnouncedLength(head);
  if (announced > kMaxBlockData) return false;
  // One byte more than announced: a stream that would fill it is longer than announced.
  auto* buffer = static_cast<char*>(std::calloc(uint64_t{announced} + 2, 1));
  if (buffer == nullptr) return false;

  z_stream z{};
  if (inflateInit(&z) != Z_OK) {
    std::free(buffer);
    return false;
  }
  z.next_in = const_cast<Bytef*>(head + 8);
  z.avail_in = length - 8;
  z.next_out = reinterpret_cast<Bytef*>(buffer);
  z.avail_out = announced + 1;
  const int rc = inflate(&z, Z_FINISH);
  const uint64_t produced = z.total_out;
  inflateEnd(&z);
  if (rc != Z_STREAM_END || produced != announced) {
    std::free(buffer);
    return false;
  }
  buffer[announced] = 0;
  buffer_ = buffer;
  length_ = announced;
  return true;
}

struct CompressedBlockWriter::Stream {
  z_stream z{};
};

CompressedBlockWriter::CompressedBlockWriter(std::string& out) : out_(out) {}

CompressedBlockWriter::~CompressedBlockWriter() { End(); }

void CompressedBlockWriter::End() {
  if (stream_ != nullptr) deflateEnd(&stream_->z);
  stream_.reset();
}

bool CompressedBlockWriter::Fail() {
  End();
  used_ = 0;
  return false;
}

bool CompressedBlockWriter::Grow(size_t size) {
  try {
    out_.resize(size);
  } catch (const std::bad_alloc&) {
    return false;
  }
  return true;
}

bool CompressedBlockWriter::Begin(uint32_t length, int level) {
  Fail();
  added_ = 0;
  announced_ = length;
  if (length == 0 || length > g_Comp::kMaxBlockData || level < 1 || level > 9) return false;
  auto stream = std::make_unique<Stream>();
  if (deflateInit(&stream->z, level) != Z_OK) return false;
  stream_ = std::move(stream);
  // Room for the head and a stream of a sixteenth of the data to begin with; Run makes more
  // when a text compresses less.
  const size_t room = 8 + std::max<size_t>(64 * 1024, length / 16);
  if (out_.size() < room && !Grow(room)) return Fail();
  out_[0] = static_cast<char>(length >> 24);
  out_[1] = static_cast<char>(length >> 16);
  out_[2] = static_cast<char>(length >> 8);
  out_[3] = static_cast<char>(length);
  std::memset(&out_[4], 0, 4);
  used_ = 8;
  return true;
}

bool CompressedBlockWriter::Run(int flush) {
  z_stream& z = stream_->z;
  for (;;) {
    if (used_ == out_.size() && !Grow(out_.size() * 2)) return false;
    z.next_out = reinterpret_cast<Bytef*>(&out_[used_]);
    z.avail_out = static_cast<uInt>(std::min<size_t>(out_.size() - used_, UINT32_MAX));
    const uInt room = z.avail_out;
    const int rc = deflate(&z, flush);
    used_ += room - z.avail_out;
    if (rc == Z_STREAM_END) return true;
    if (rc != Z_OK && rc != Z_BUF_ERROR) return false;
    // Without a finish, done once the input is taken and the output had room to spare.
    if (flush != Z_FINISH && z.avail_in == 0 && z.avail_out > 0) return true;
    if (z.avail_out > 0) return false;  // stopped with room left: zlib can go no further
  }
}

bool CompressedBlockWriter::Add(const void* data, size_t n) {
  if (stream_ == nullptr) return false;
  added_ += n;
  if (added_ > announced_) return Fail();
  z_stream& z = stream_->z;
  z.next_in = static_cast<Bytef*>(const_cast<void*>(data));
  z.avail_in = static_cast<uInt>(n);
  return Run(Z_NO_FLUSH) || Fail();
}

bool CompressedBlockWriter::Finish() {
  if (stream_ == nullptr || added_ != announced_) return Fail();
  stream_->z.avail_in = 0;
  if (!Run(Z_FINISH)) return Fail();
  End();
  return true;
}
