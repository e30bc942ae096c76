// String utilities of the Conduit library: natural ("alphanumeric") order, printf- and
// strftime-style formatting into std::string, boolean text, line ends, two output adapters and the
// value/text conversions used by attribute lists, and the locale-free character classes the
// library's parsers share. All functions are reentrant.
//
// Natural order (alphaNumCompare): digit runs compare by value (file2 < file10), a run that
// starts with '0' sorts before one that does not (a01 < a1), digits sort before other
// characters, and other characters compare one by one (upper-cased when case is ignored) by
// signed character value. A text that ends first sorts first. Runs too long for 64 bits sort
// after any number; when both are, the rest of the texts decides.
#pragma once

#include <ctime>
#include <string>

namespace Conduit {

class StringUtil {
 public:
  static int alphaNumCompare(const char* a, const char* b, bool caseSensitive);
  static int alphaNumCompare(const std::string& a, const std::string& b, bool caseSensitive);
  // out becomes the formatted text, whatever its length; a null fmt empties out.
  static void sprintf(std::string& out, const char* fmt, ...) __attribute__((format(printf, 2, 3)));
  // out becomes the formatted time; empty when fmt or time is null, or the result is empty or
  // longer than 511 characters.
  static void strftime(std::string& out, const char* fmt, const tm* time);
  // "true" and "1", "yes", "on" in any letter case are true; anything else is false.
  static bool toBool(const std::string& text);
  // text with every line end (CR LF, or a CR alone) made a single LF.
  static std::string toLineFeeds(const std::string& text);
};

// Character classes that hold whatever the process's locale: the decimal digits, and white
// space (' ', '\t', '\n', '\v', '\f', '\r'). A char or an unsigned char may be passed; bytes
// from 0x80 are neither.
inline bool isAsciiDigit(int c) { return c >= '0' && c <= '9'; }
inline bool isAsciiSpace(int c) { return c == ' ' || (c >= '\t' && c <= '\r'); }

// Strict-weak-order predicates over alphaNumCompare (default: ignoring case, ascending).
class AlphaNumStringSorter {
 public:
  AlphaNumStringSorter() = default;
  AlphaNumStringSorter(bool caseSensitive, bool ascending) : caseSensitive_(caseSensitive), ascending_(ascending) {}
  bool operator()(const std::string& a, const std::string& b) const {
    int c = StringUtil::alphaNumCompare(a, b, caseSensitive_);
    return ascending_ ? c < 0 : c > 0;
  }

 private:
  bool caseSensitive_ = false;
  bool ascending_ = true;
};

class AlphaNumCharSorter {
 public:
  AlphaNumCharSorter() = default;
  AlphaNumCharSorter(bool caseSensitive, bool ascending) : caseSensitive_(caseSensitive), ascending_(ascending) {}
  bool operator()(const char* a, const char* b) const {
    int c = StringUtil::alphaNumCompare(a, b, caseSensitive_);
    return ascending_ ? c < 0 : c > 0;
  }

 private:
  bool caseSensitive_ = false;
  bool ascending_ = true;
};

// Lets one routine write into a caller's character buffer (which must be large enough)...
class CharStringWrapper {
 public:
  explicit CharStringWrapper(char* buffer) : buffer_(buffer), count_(0) {}
  void clear() {
    buffer_[0] = '\0';
    count_ = 0;
  }
  void push_back(char c) { buffer_[count_++] = c; }
  void push_terminator() { buffer_[count_] = '\0'; }
  const char* c_str() const { return buffer_; }
  char* get() const { return buffer_; }

 private:
  char* buffer_;
  size_t count_;
};

// ...or into a std::string (emptied when the wrapper is made).
class StdStringWrapper {
 public:
  explicit StdStringWrapper(std::string& text) : text_(text) { text_.clear(); }
  void clear() { text_.clear(); }
  void push_back(char c) { text_.push_back(c); }
  void push_terminator() {}
  const char* c_str() const { return text_.c_str(); }
  std::string& get() const { return text_; }

 private:
  std::string& text_;
};

// Value <-> text. fromString always succeeds (text that is not a number reads as 0):
// int decimal, float as atof, unsigned int and uint64_t hexadecimal (optional 0x), bool by
// StringUtil::toBool. toString: "%d", "%g", "0x%x", "0x%llx", "1"/"0".
template <class T> bool fromString(const std::string& text, T& value);
template <class T> std::string toString(const T& value);

template <> bool fromString<int>(const std::string& text, int& value);
template <> bool fromString<float>(const std::string& text, float& value);
template <> bool fromString<unsigned int>(const std::string& text, unsigned int& value);
template <> bool fromString<unsigned long long>(const std::string& text, unsigned long long& value);
template <> bool fromString<unsigned long>(const std::string& text, unsigned long& value);
template <> bool fromString<bool>(const std::string& text, bool& value);
template <> bool fromString<std::string>(const std::string& text, std::string& value);

template <> std::string toString<int>(const int& value);
template <> std::string toString<float>(const float& value);
template <> std::string toString<unsigned int>(const unsigned int& value);
template <> std::string toString<unsigned long long>(const unsigned long long& value);
template <> std::string toString<unsigned long>(const unsigned long& value);
template <> std::string toString<bool>(const bool& value);
template <> std::string toString<std::string>(const std::string& value);

}  // namespace Conduit
