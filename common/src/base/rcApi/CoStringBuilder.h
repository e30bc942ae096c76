// CoStringBuilder: a growable byte buffer, the building block of the remote-call lines.
//
// The buffer has a size (bytes allocated, always at least 1) and a length (bytes used). The
// text is NUL-terminated only when c_str() asks for it, so one byte is always kept free for
// that terminator. The size only ever grows by whole multiples of itself:
//   - appending one byte doubles the size when fewer than two bytes are free;
//   - appending n bytes that do not fit multiplies the size by (size + n + 1) / size + 1;
//   - setValue of a text of length n that does not fit allocates size * ((n + 1) / size + 1).
// A multiplier below 2 leaves the size as it is. A size that would pass 4 GiB, or an
// allocation that fails, throws CoException with the system's out-of-memory text.
//
// Not thread-safe; copying is disabled (each builder owns its buffer).
#pragma once

#include <string>

namespace Conduit {

class CoStringBuilder {
 public:
  explicit CoStringBuilder(unsigned size = 256);
  virtual ~CoStringBuilder();

  CoStringBuilder(const CoStringBuilder&) = delete;
  CoStringBuilder& operator=(const CoStringBuilder&) = delete;

  CoStringBuilder& operator+=(char c);
  CoStringBuilder& operator+=(const std::string& text);
  void append(const char* text, int n);

  void setValue(const char* text);
  void setValue(const std::string& text);
  CoStringBuilder& operator=(const char* text) {
    setValue(text);
    return *this;
  }

  void clear() { length_ = 0; }

  const char* c_str() const;
  operator const char*() const { return c_str(); }

  unsigned length() const { return length_; }
  unsigned size() const { return size_; }

 private:
  void replaceBuffer(unsigned long long newSize, bool keepText, const char* detail);

  char* buffer_;
  unsigned size_;
  unsigned length_;
};

}  // namespace Conduit
