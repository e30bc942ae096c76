// Md5Digest: the MD5 message digest (RFC 1321) behind the web monitor's edit-conflict
// guard, and the HMAC (RFC 2104) over it that signs the monitor's change requests.
//
// A digest takes bytes with DigestUpdate until GetDigestString finishes it; the 32 lower-case
// hexadecimal digits are then fixed. Input after that is not added: the misuse line goes to
// the misuse stream (the page being written, standard output by default) instead.
//
// The guard: a form carries the digest of its record's editable state in the hidden field
// "md5"; the save applies the change only when the record's digest is still the same.
// jobFingerprint, serverGroupFingerprint and serverFingerprint give those texts, whole
// (never cut, so a change anywhere in a long description is seen), each item followed by a
// unit separator byte (0x1F) so that neighbouring items cannot trade digits.
#pragma once

#include <cstdint>
#include <cstdio>
#include <string>

namespace webmon {

class Md5Digest {
 public:
  explicit Md5Digest(std::FILE* misuse = stdout);
  Md5Digest(const Md5Digest&) = delete;
  Md5Digest& operator=(const Md5Digest&) = delete;

  void DigestUpdate(const void* bytes, size_t length);
  const char* GetDigestString();
  // The 16 digest bytes (finishes the digest).
  std::string rawDigest();

 private:
  void block(const uint8_t* p);
  uint32_t state_[4];
  uint64_t bits_ = 0;
  uint8_t buffer_[64] = {};
  size_t used_ = 0;
  bool finished_ = false;
  uint8_t digest_[16] = {};
  char text_[33] = {};
  std::FILE* misuse_;
};

std::string hmacMd5Hex(const std::string& key, const std::string& message);

// The guard's texts: the job's description, priority, flag word, number of listed servers
// and number of dependencies; the group's name, identifier, migrate flag, member count,
// rounded weight and suspend flag.
std::string jobFingerprint(const std::string& description, int priority, uint32_t flags, int servers, int depends);
std::string serverGroupFingerprint(const std::string& name, int id, bool migrate, int members, double weight,
                                   bool suspendExisting);

// The render server's record version, memory value, CPU count, IP address text and its seven
// weekly schedule masks, Sunday first.
std::string serverFingerprint(int version, int memory, long cpus, const std::string& ip, const int (&schedule)[7]);

// The word a new-group form sends in place of a digest; accepted by the group check only
// while a new group is being made.
inline constexpr const char* kNewGroupDigest = "__NEWGROUPMD__";

// A submitted digest equals the fingerprint's digest, byte for byte.
bool checkEditDigest(const std::string& fingerprint, const std::string& submitted);
// The group form's check: also the new-group word, but only while a new group is being made.
bool checkGroupDigest(const std::string& fingerprint, const std::string& submitted, bool newGroup);

}  // namespace webmon
