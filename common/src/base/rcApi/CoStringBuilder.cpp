// CoStringBuilder: growing, appending to and cutting the byte buffer of a remote-call line.
#include "rcApi/CoStringBuilder.h"

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <new>

#include "loggerBase/CoMsg.h"
#include "osal/CoCheck.h"
#include "osal/CoException.h"

namespace Conduit {

namespace {

// Buffers are capped below 4 GiB: sizes and lengths are unsigned 32-bit numbers.
constexpr unsigned long long kMaxBufferSize = 0xFFFFFFFFull;

[[noreturn]] void throwNoMemory(int line, const char* detail, unsigned long long size) {
  CoException(line, __FILE__).fire(std::strerror(ENOMEM), detail, static_cast<int>(size));
  std::abort();  // fire() never returns
}

}  // namespace

CoStringBuilder::CoStringBuilder(unsigned size) : buffer_(nullptr), size_(0), length_(0) {
  // A size of 0 could not grow by multiples of itself, would make size_ - 1 wrap, and would be a
  // divisor in append and setValue.
  CO_CHECK(size != 0);
  buffer_ = static_cast<char*>(std::malloc(size));
  if (buffer_ == nullptr) {
    throwNoMemory(__LINE__, "Unable to allocate %d bytes.", size);
  }
  size_ = size;
}

CoStringBuilder::~CoStringBuilder() { std::free(buffer_); }

void CoStringBuilder::replaceBuffer(unsigned long long newSize, bool keepText, const char* detail) {
  if (newSize > kMaxBufferSize) {
    throwNoMemory(__LINE__, detail, newSize);
  }
  // buffer_ and size_ change only once the new block exists, so a throw leaves the old text
  // intact: a failed realloc keeps its block, and the malloc path frees the old buffer afterwards.
  char* fresh = static_cast<char*>(keepText ? std::realloc(buffer_, newSize) : std::malloc(newSize));
  if (fresh == nullptr) {
    throwNoMemory(__LINE__, detail, newSize);
  }
  if (!keepText) {
    std::free(buffer_);
  }
  buffer_ = fresh;
  size_ = static_cast<unsigned>(newSize);
}

CoStringBuilder& CoStringBuilder::operator+=(char c) {
  // One free byte is for c, the other for the terminator: size 4 with length 3 doubles to 8 first.
  if (size_ - length_ < 2) {
    replaceBuffer(2ull * size_, true, "Unable to grow string buffer to %d bytes.");
  }
  buffer_[length_++] = c;
  return *this;
}

void CoStringBuilder::append(const char* text, int n) {
  if (n <= 0) {
    return;
  }
  const unsigned long long count = static_cast<unsigned>(n);
  if (size_ - 1ull < length_ + count) {
    // With size 256, length 250 and 300 new bytes the factor is 557 / 256 + 1 = 3, and 768 bytes
    // hold the 550 and the terminator. The 64-bit types keep the product from wrapping before the
    // cap is tested.
    const unsigned long long factor = (size_ + count + 1) / size_ + 1;
    if (factor >= 2) {
      replaceBuffer(factor * size_, true, "Unable to grow string buffer to %d bytes.");
    }
  }
  std::memcpy(buffer_ + length_, text, count);
  length_ += static_cast<unsigned>(count);
}

CoStringBuilder& CoStringBuilder::operator+=(const std::string& text) {
  if (text.size() > kMaxBufferSize) {
    throwNoMemory(__LINE__, "Unable to grow string buffer to %d bytes.", text.size());
  }
  append(text.data(), static_cast<int>(text.size()));
  return *this;
}

void CoStringBuilder::setValue(const char* text) {
  CO_CHECK(text != nullptr);
  const size_t n = std::strlen(text);
  if (size_ - 1ull < n) {
    // A text of 255 bytes fits in size 256; one of 256 gives 257 / 256 + 1 = 2, so 512 bytes. The
    // old text is not carried over, as it is replaced as a whole.
    const unsigned long long newSize = size_ * ((n + 1) / size_ + 1ull);
    replaceBuffer(newSize, false, "Unable to allocate buffer of %d bytes.");
  }
  std::memcpy(buffer_, text, n);
  length_ = static_cast<unsigned>(n);
}

void CoStringBuilder::setValue(const std::string& text) {
  if (size_ - 1ull < text.size()) {
    const unsigned long long newSize = size_ * ((text.size() + 1) / size_ + 1ull);
    replaceBuffer(newSize, false, "Unable to allocate buffer of %d bytes.");
  }
  std::memcpy(buffer_, text.data(), text.size());
  length_ = static_cast<unsigned>(text.size());
}

const char* CoStringBuilder::c_str() const {
  // This byte exists because the growth tests above keep length_ below size_. The pointer is good
  // until a later append or setValue replaces the buffer.
  buffer_[length_] = '\0';
  return buffer_;
}

}  // namespace Conduit
