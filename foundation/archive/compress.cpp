// The compressed block format over zlib's one-shot calls.
#include "foundation/archive/compress.h"

#include <zlib.h>

#include <cstdlib>
#include <cstring>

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

bool g_Comp::Decompress(const void* block, uint32_t length) {
  Free();
  if (block == nullptr || length < 8) return false;
  const auto* head = static_cast<const unsigned char*>(block);
  const uint32_t announced = (uint32_t{head[0]} << 24) | (uint32_t{head[1]} << 16) |
                             (uint32_t{head[2]} << 8) | uint32_t{head[3]};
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
