// Sixteen bytes of a text looked at together, with the compiler's vector types: the long
// texts of a job (its document, its task table, its file form) are searched and counted this
// way. Nothing beyond the baseline x86-64 instruction set is assumed.
#pragma once

#include <bit>
#include <cstdint>
#include <cstring>

namespace fc {

// Sixteen bytes; a comparison of a block gives 0xFF (minus one) in each byte that matches and
// zero in the others.
using ByteBlock = signed char __attribute__((vector_size(16)));

inline constexpr size_t kByteBlockSize = sizeof(ByteBlock);

// The sixteen bytes at p, which may lie at any address.
inline ByteBlock LoadByteBlock(const char* p) {
  ByteBlock block;
  std::memcpy(&block, p, sizeof block);
  return block;
}

// Where the first matching byte of a comparison's result lies: 0 to 15, or 16 when none
// matches.
inline unsigned FirstMatch(ByteBlock matches) {
  static_assert(std::endian::native == std::endian::little, "the first byte is the lowest");
  uint64_t halves[2];
  std::memcpy(halves, &matches, sizeof halves);
  if (halves[0] != 0) return static_cast<unsigned>(__builtin_ctzll(halves[0])) / 8;
  if (halves[1] != 0) return 8 + static_cast<unsigned>(__builtin_ctzll(halves[1])) / 8;
  return 16;
}

}  // namespace fc
