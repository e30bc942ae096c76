// MD5 (RFC 1321), its HMAC and the edit-guard fingerprints (md5digest.h).
#include "src/WebMonitor/md5digest.h"

#include <algorithm>
#include <cmath>
#include <cstring>

namespace webmon {

namespace {

// Turns bytes into an MD5 digest, builds an HMAC on that digest, and makes and checks the
// edit-guard texts. DigestUpdate collects input in a 64-byte buffer and passes each full buffer to
// block, which mixes it into the four state words. GetDigestString adds the padding through the
// same path, then fixes the text; rawDigest relies on it. The HMAC and checkEditDigest build a
// fresh Md5Digest for each hash, since a finished one takes no more input.
constexpr int kShift[64] = {7, 12, 17, 22, 7, 12, 17, 22, 7, 12, 17, 22, 7, 12, 17, 22,
                            5, 9,  14, 20, 5, 9,  14, 20, 5, 9,  14, 20, 5, 9,  14, 20,
                            4, 11, 16, 23, 4, 11, 16, 23, 4, 11, 16, 23, 4, 11, 16, 23,
                            6, 10, 15, 21, 6, 10, 15, 21, 6, 10, 15, 21, 6, 10, 15, 21};

// The sine table of the algorithm: the integer part of 2^32 * |sin(i + 1)|.
struct SineTable {
  uint32_t k[64];
  SineTable() {
    // The argument is in radians. For i = 0, sin(1) is about 0.84147, which gives 3614090360, or
    // 0xd76aa478.
    for (int i = 0; i < 64; ++i) k[i] = static_cast<uint32_t>(std::floor(std::fabs(std::sin(i + 1.0)) * 4294967296.0));
  }
};
// The table is built on the first call and then shared by all digests in the process.
const SineTable& sines() {
  static const SineTable table;
  return table;
}

// c must stay between 1 and 31, because a shift by 32 is undefined; kShift holds 4 to 23.
uint32_t rotl(uint32_t x, int c) { return (x << c) | (x >> (32 - c)); }

}  // namespace

Md5Digest::Md5Digest(std::FILE* misuse)
    : state_{0x67452301u, 0xefcdab89u, 0x98badcfeu, 0x10325476u}, misuse_(misuse) {}

void Md5Digest::block(const uint8_t* p) {
  uint32_t m[16];
  for (int i = 0; i < 16; ++i) {
    // Words are assembled low byte first, whatever the machine's own byte order: bytes 01 02 03 04
    // give 0x04030201.
    m[i] = static_cast<uint32_t>(p[i * 4]) | static_cast<uint32_t>(p[i * 4 + 1]) << 8 |
           static_cast<uint32_t>(p[i * 4 + 2]) << 16 | static_cast<uint32_t>(p[i * 4 + 3]) << 24;
  }
  uint32_t a = state_[0], b = state_[1], c = state_[2], d = state_[3];
  for (int i = 0; i < 64; ++i) {
    uint32_t f;
    int g;
    // Each run of 16 steps has its own mixing function and visits all 16 message words once in its
    // own order; step 17 takes word (5 * 17 + 1) % 16 = 6.
    if (i < 16) { f = (b & c) | (~b & d); g = i; }
    else if (i < 32) { f = (d & b) | (~d & c); g = (5 * i + 1) % 16; }
    else if (i < 48) { f = b ^ c ^ d; g = (3 * i + 5) % 16; }
    else { f = c ^ (b | ~d); g = (7 * i) % 16; }
    // The old d is kept because it becomes a only after the new b has been computed from the old
    // a.
    const uint32_t next = d;
    d = c;
    c = b;
    b = b + rotl(a + f + sines().k[i] + m[g], kShift[i]);
    a = next;
  }
  state_[0] += a;
  state_[1] += b;
  state_[2] += c;
  state_[3] += d;
}

void Md5Digest::DigestUpdate(const void* bytes, size_t length) {
  if (finished_) {
    if (misuse_ != nullptr) std::fputs("libztmd5: DigestUpdate() called after GetDigestString()\n", misuse_);
    return;
  }
  const auto* p = static_cast<const uint8_t*>(bytes);
  bits_ += static_cast<uint64_t>(length) * 8;
  while (length > 0) {
    const size_t take = std::min(length, sizeof buffer_ - used_);
    std::memcpy(buffer_ + used_, p, take);
    used_ += take;
    p += take;
    length -= take;
    // A full buffer is hashed at once, so used_ is below 64 whenever this method returns.
    if (used_ == sizeof buffer_) {
      block(buffer_);
      used_ = 0;
    }
  }
}

const char* Md5Digest::GetDigestString() {
  if (!finished_) {
    // The message length is saved first, because the padding also goes through DigestUpdate and
    // raises bits_.
    const uint64_t bits = bits_;
    const uint8_t pad = 0x80;
    // One 0x80 byte, then zeros until 8 bytes of the block are left for the length. "abc" fills 3
    // bytes, so the marker and 52 zeros reach 56. When more than 55 bytes are in use, the zeros
    // run over into another block.
    DigestUpdate(&pad, 1);
    const uint8_t zero = 0;
    while (used_ != 56) DigestUpdate(&zero, 1);
    uint8_t length[8];
    for (int i = 0; i < 8; ++i) length[i] = static_cast<uint8_t>(bits >> (8 * i));
    DigestUpdate(length, 8);
    for (int i = 0; i < 4; ++i) {
      for (int j = 0; j < 4; ++j) digest_[i * 4 + j] = static_cast<uint8_t>(state_[i] >> (8 * j));
    }
    for (int i = 0; i < 16; ++i) std::snprintf(text_ + 2 * i, 3, "%02x", digest_[i]);
    // Set last: DigestUpdate refuses input once this is true, and the padding above needs it.
    finished_ = true;
  }
  return text_;
}

std::string Md5Digest::rawDigest() {
  GetDigestString();
  return std::string(reinterpret_cast<const char*>(digest_), 16);
}

std::string hmacMd5Hex(const std::string& key, const std::string& message) {
  std::string k = key;
  // A key longer than one block is replaced by its 16-byte digest; either way it is then filled
  // with zero bytes to 64.
  if (k.size() > 64) {
    Md5Digest d(nullptr);
    d.DigestUpdate(k.data(), k.size());
    k = d.rawDigest();
  }
  k.resize(64, '\0');
  std::string inner(64, '\0');
  std::string outer(64, '\0');
  for (int i = 0; i < 64; ++i) {
    inner[i] = static_cast<char>(k[i] ^ 0x36);
    outer[i] = static_cast<char>(k[i] ^ 0x5c);
  }
  Md5Digest first(nullptr);
  first.DigestUpdate(inner.data(), inner.size());
  first.DigestUpdate(message.data(), message.size());
  const std::string innerDigest = first.rawDigest();
  Md5Digest second(nullptr);
  second.DigestUpdate(outer.data(), outer.size());
  second.DigestUpdate(innerDigest.data(), innerDigest.size());
  return second.GetDigestString();
}

namespace {

// Items are joined with a unit separator, so that no two different records give one text
// ("desc1" with priority 23 and "desc12" with priority 3 differ).
constexpr char kItemSeparator = '\x1f';

template <class... Items>
std::string joinItems(const Items&... items) {
  std::string text;
  ((text += items, text += kItemSeparator), ...);
  return text;
}

}  // namespace

std::string jobFingerprint(const std::string& description, int priority, uint32_t flags, int servers, int depends) {
  // The whole description counts: a change past its first 255 bytes is a change too.
  return joinItems(description, std::to_string(priority), std::to_string(static_cast<int>(flags)),
                   std::to_string(servers), std::to_string(depends));
}

std::string serverGroupFingerprint(const std::string& name, int id, bool migrate, int members, double weight,
                                   bool suspendExisting) {
  char number[64];
  // The weight counts as a whole number, so 2.2 and 2.4 both give "2" and a change between them is
  // not seen.
  std::snprintf(number, sizeof number, "%.0f", weight);
  return joinItems(name, std::to_string(id), std::string(migrate ? "1" : "0"), std::to_string(members),
                   std::string(number), std::string(suspendExisting ? "1" : "0"));
}

std::string serverFingerprint(int version, int memory, long cpus, const std::string& ip, const int (&schedule)[7]) {
  std::string text = joinItems(std::to_string(version), std::to_string(memory), std::to_string(cpus), ip);
  for (const int mask : schedule) text += joinItems(std::to_string(mask));
  return text;
}

bool checkGroupDigest(const std::string& fingerprint, const std::string& submitted, bool newGroup) {
  if (newGroup && submitted == kNewGroupDigest) return true;
  return checkEditDigest(fingerprint, submitted);
}

bool checkEditDigest(const std::string& fingerprint, const std::string& submitted) {
  Md5Digest d(nullptr);
  d.DigestUpdate(fingerprint.data(), fingerprint.size());
  return submitted == d.GetDigestString();
}

}  // namespace webmon
