// String utilities: natural order, printf- and strftime-style formatting into std::string,
// boolean texts and the value conversions of attribute lists.
#include "osal/StringUtil.h"

#include <strings.h>

#include <charconv>
#include <cctype>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <vector>

namespace Conduit {

namespace {

// The upper-case form of c as a signed value, the order in which natural order compares
// other characters.
signed char upperSigned(char c) {
  // toupper needs a value in the unsigned char range; a negative char would be undefined. The
  // result goes back to signed, so bytes from 0x80 sort below the ASCII characters.
  return static_cast<signed char>(std::toupper(static_cast<unsigned char>(c)));
}

// Reads the digit run at *p as a 64-bit number; false when it does not fit. *p moves past it.
bool readRun(const char*& p, unsigned long long& value) {
  value = 0;
  bool fits = true;
  for (; isAsciiDigit(*p); ++p) {
    unsigned digit = static_cast<unsigned>(*p - '0');
    // Tests for overflow before multiplying. With value 1844674407370955161 a next digit of 5 just
    // fits and gives 18446744073709551615, while 6 does not. Once fits is false it stays false,
    // but the loop runs on so that p ends behind the whole run.
    if (value > (~0ULL - digit) / 10u) fits = false;
    if (fits) value = value * 10u + digit;
  }
  return fits;
}

int sign(int v) { return v < 0 ? -1 : (v > 0 ? 1 : 0); }

}  // namespace

int StringUtil::alphaNumCompare(const char* a, const char* b, bool caseSensitive) {
  // A null text sorts before every other text, even an empty one, and equals another null.
  if (a == nullptr) return b == nullptr ? 0 : -1;
  if (b == nullptr) return 1;
  for (;;) {
    if (*a == '\0') return *b == '\0' ? 0 : -1;
    if (*b == '\0') return 1;
    const bool da = isAsciiDigit(*a);
    const bool db = isAsciiDigit(*b);
    if (da && !db) return -1;
    if (db && !da) return 1;
    if (da) {
      if (*a == '0' && *b != '0') return -1;
      if (*a != '0' && *b == '0') return 1;
      // Leading zeros are matched one for one. 007 against 07 takes one zero from each, then 0
      // against 7 puts 007 first.
      if (*a == '0') {
        ++a;
        ++b;
        continue;
      }
      const char* restA = a;
      const char* restB = b;
      unsigned long long va = 0, vb = 0;
      const bool fitA = readRun(a, va);
      const bool fitB = readRun(b, vb);
      if (!fitA && !fitB)
        return sign(caseSensitive ? std::strcmp(restA, restB) : strcasecmp(restA, restB));
      if (!fitA) return 1;
      if (!fitB) return -1;
      // Equal values leave a and b behind their runs, and the comparison goes on there: a5b
      // against a5c is decided by b and c.
      if (va != vb) return va < vb ? -1 : 1;
      continue;
    }
    signed char ca = static_cast<signed char>(*a);
    signed char cb = static_cast<signed char>(*b);
    if (!caseSensitive) {
      ca = upperSigned(*a);
      cb = upperSigned(*b);
    }
    if (ca != cb) return ca < cb ? -1 : 1;
    ++a;
    ++b;
  }
}

int StringUtil::alphaNumCompare(const std::string& a, const std::string& b, bool caseSensitive) {
  return alphaNumCompare(a.c_str(), b.c_str(), caseSensitive);
}

void StringUtil::sprintf(std::string& out, const char* fmt, ...) {
  out.clear();
  if (fmt == nullptr) return;
  char small[256];
  va_list args;
  va_start(args, fmt);
  // vsnprintf answers the length the whole text needs, even when it cut the text. So 255
  // characters still fit in small beside the terminator, and 256 or more take the second pass.
  int n = std::vsnprintf(small, sizeof(small), fmt, args);
  va_end(args);
  if (n < 0) return;
  if (static_cast<size_t>(n) < sizeof(small)) {
    out.assign(small, static_cast<size_t>(n));
    return;
  }
  std::vector<char> big(static_cast<size_t>(n) + 1);
  // The first vsnprintf used up args, so the list is started afresh for the second.
  va_start(args, fmt);
  std::vsnprintf(big.data(), big.size(), fmt, args);
  va_end(args);
  out.assign(big.data(), static_cast<size_t>(n));
}

void StringUtil::strftime(std::string& out, const char* fmt, const tm* time) {
  out.clear();
  if (fmt == nullptr || time == nullptr) return;
  // The C strftime answers 0 both for a result that does not fit and for an empty one, so a larger
  // size is tried after either. A result of 40 characters fails at 32 and is taken at 64.
  for (size_t size : {32u, 64u, 128u, 256u, 512u}) {
    std::vector<char> buffer(size);
    size_t n = ::strftime(buffer.data(), size, fmt, time);
    if (n > 0) {
      out.assign(buffer.data(), n);
      return;
    }
  }
}

bool StringUtil::toBool(const std::string& text) {
  if (text == "true") return true;
  if (text == "false") return false;
  for (const char* word : {"1", "yes", "on", "true"})
    if (strcasecmp(text.c_str(), word) == 0) return true;
  return false;
}

std::string StringUtil::toLineFeeds(const std::string& text) {
  std::string out;
  out.reserve(text.size());
  for (size_t i = 0; i < text.size(); ++i) {
    if (text[i] == '\r') {
      out += '\n';
      // Skips the LF of a CR LF pair so that the pair yields one line end; CR CR LF gives two.
      if (i + 1 < text.size() && text[i + 1] == '\n') ++i;
    } else {
      out += text[i];
    }
  }
  return out;
}

template <> bool fromString<int>(const std::string& text, int& value) {
  value = std::atoi(text.c_str());
  return true;
}
// Floats are read and written without the process locale (a decimal comma never appears).
template <> bool fromString<float>(const std::string& text, float& value) {
  const char* p = text.c_str();
  while (std::isspace(static_cast<unsigned char>(*p))) ++p;
  // from_chars accepts a minus sign but neither a plus sign nor leading white space, so both are
  // passed over first.
  if (*p == '+') ++p;
  double parsed = 0.0;
  // from_chars reports an error for text without a number and for a number outside the range of
  // double; both read as 0.
  if (std::from_chars(p, text.c_str() + text.size(), parsed).ec != std::errc()) parsed = 0.0;
  value = static_cast<float>(parsed);
  return true;
}
template <> bool fromString<unsigned int>(const std::string& text, unsigned int& value) {
  // Base 16 holds without a prefix as well: 10 reads as 16. Where unsigned long has 64 bits, the
  // cast keeps the low 32.
  value = static_cast<unsigned int>(std::strtoul(text.c_str(), nullptr, 16));
  return true;
}
template <> bool fromString<unsigned long long>(const std::string& text, unsigned long long& value) {
  value = std::strtoull(text.c_str(), nullptr, 16);
  return true;
}
template <> bool fromString<unsigned long>(const std::string& text, unsigned long& value) {
  value = std::strtoul(text.c_str(), nullptr, 16);
  return true;
}
template <> bool fromString<bool>(const std::string& text, bool& value) {
  value = StringUtil::toBool(text);
  return true;
}
template <> bool fromString<std::string>(const std::string& text, std::string& value) {
  value = text;
  return true;
}

template <> std::string toString<int>(const int& value) {
  char buffer[32];
  std::snprintf(buffer, sizeof(buffer), "%d", value);
  return buffer;
}
template <> std::string toString<float>(const float& value) {
  char buffer[64];
  // Six significant digits, as %g writes them: 1234567 becomes 1.23457e+06. to_chars adds no
  // terminator, so the end of the text comes from result.ptr.
  auto result = std::to_chars(buffer, buffer + sizeof(buffer), value, std::chars_format::general, 6);
  return std::string(buffer, result.ptr);
}
template <> std::string toString<unsigned int>(const unsigned int& value) {
  char buffer[32];
  std::snprintf(buffer, sizeof(buffer), "0x%x", value);
  return buffer;
}
template <> std::string toString<unsigned long long>(const unsigned long long& value) {
  char buffer[32];
  std::snprintf(buffer, sizeof(buffer), "0x%llx", value);
  return buffer;
}
template <> std::string toString<unsigned long>(const unsigned long& value) {
  char buffer[32];
  std::snprintf(buffer, sizeof(buffer), "0x%lx", value);
  return buffer;
}
template <> std::string toString<bool>(const bool& value) { return value ? "1" : "0"; }
template <> std::string toString<std::string>(const std::string& value) { return value; }

}  // namespace Conduit
