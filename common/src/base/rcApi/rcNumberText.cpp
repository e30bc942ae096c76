// Numbers to text and back in the C locale, whatever the process's locale.
#include "rcApi/rcNumberText.h"

#include <charconv>
#include <climits>
#include <cmath>

#include "osal/StringUtil.h"

namespace Conduit {
namespace NumberText {

namespace {

// Skips leading white space and an optional sign; true when the sign was '-'.
bool skipSpaceAndSign(const char*& text) {
  // The caller's pointer itself moves on. One sign at most is taken, so "--5" leaves "-5", which
  // has no leading digit and reads as 0.
  while (isAsciiSpace(*text)) {
    ++text;
  }
  bool negative = false;
  if (*text == '+' || *text == '-') {
    negative = (*text == '-');
    ++text;
  }
  return negative;
}

std::string charsOf(const char* first, const char* last) { return std::string(first, last); }

}  // namespace

std::string formatInt(long long value) {
  char buffer[32];
  // to_chars writes no terminating zero, so r.ptr marks the end. The longest result, LLONG_MIN,
  // has 20 characters and fits.
  auto r = std::to_chars(buffer, buffer + sizeof buffer, value);
  return charsOf(buffer, r.ptr);
}

std::string formatUnsigned(unsigned long long value) {
  char buffer[32];
  auto r = std::to_chars(buffer, buffer + sizeof buffer, value);
  return charsOf(buffer, r.ptr);
}

std::string formatHex(unsigned long long value) {
  char buffer[32] = {'0', 'x'};
  // Writes behind the "0x" prefix; 64 bits need at most 16 digits, 18 characters in all.
  auto r = std::to_chars(buffer + 2, buffer + sizeof buffer, value, 16);
  return charsOf(buffer, r.ptr);
}

std::string formatGeneral(double value) {
  char buffer[64];
  // Six significant digits, as %g has by default: 1234567 becomes "1.23457e+06".
  auto r = std::to_chars(buffer, buffer + sizeof buffer, value, std::chars_format::general, 6);
  return charsOf(buffer, r.ptr);
}

std::string formatFixed(double value) {
  // %f of a large value is long: 309 digits before the point at most for a double.
  char buffer[400];
  // Sign, 309 digits, point and six decimals make 317 characters at most, so the buffer suffices.
  auto r = std::to_chars(buffer, buffer + sizeof buffer, value, std::chars_format::fixed, 6);
  return charsOf(buffer, r.ptr);
}

// Collects the digits unsigned and applies the sign last: " -12ab" gives magnitude 12, stops at
// 'a' and returns -12.
long long parseInt(const char* text) {
  if (text == nullptr) {
    return 0;
  }
  const bool negative = skipSpaceAndSign(text);
  unsigned long long magnitude = 0;
  bool overflow = false;
  for (; *text >= '0' && *text <= '9'; ++text) {
    const unsigned digit = static_cast<unsigned>(*text - '0');
    // Tests before multiplying, as unsigned arithmetic would wrap silently. At 1844674407370955161
    // a further 5 still fits (it gives ULLONG_MAX), a 6 does not.
    if (magnitude > (ULLONG_MAX - digit) / 10) {
      overflow = true;
      break;
    }
    magnitude = magnitude * 10 + digit;
  }
  if (negative) {
    // The negative range reaches one further than the positive, hence the + 1.
    if (overflow || magnitude > static_cast<unsigned long long>(LLONG_MAX) + 1) {
      return LLONG_MIN;
    }
    // Negating while still unsigned avoids signed overflow for the magnitude of LLONG_MIN.
    return static_cast<long long>(0 - magnitude);
  }
  if (overflow || magnitude > static_cast<unsigned long long>(LLONG_MAX)) {
    return LLONG_MAX;
  }
  return static_cast<long long>(magnitude);
}

unsigned long long parseHex(const char* text) {
  if (text == nullptr) {
    return 0;
  }
  const bool negative = skipSpaceAndSign(text);
  // The prefix counts only with a hex digit behind it; in "0xg" the 0 is the number and the x ends
  // it. Each test runs only if the one before held, so nothing past the terminator is read.
  if (text[0] == '0' && (text[1] == 'x' || text[1] == 'X')) {
    const char d = text[2];
    const bool hexDigit = (d >= '0' && d <= '9') || (d >= 'a' && d <= 'f') || (d >= 'A' && d <= 'F');
    if (hexDigit) {
      text += 2;
    }
  }
  unsigned long long value = 0;
  for (;; ++text) {
    unsigned digit;
    const char c = *text;
    if (c >= '0' && c <= '9') {
      digit = static_cast<unsigned>(c - '0');
    } else if (c >= 'a' && c <= 'f') {
      digit = static_cast<unsigned>(c - 'a' + 10);
    } else if (c >= 'A' && c <= 'F') {
      digit = static_cast<unsigned>(c - 'A' + 10);
    } else {
      break;
    }
    // If any of the top four bits is set, the shift would lose it, so the result is clamped,
    // whatever the sign.
    if (value > (ULLONG_MAX >> 4)) {
      return ULLONG_MAX;
    }
    value = (value << 4) | digit;
  }
  // A minus wraps around as in strtoull: "-1" gives ULLONG_MAX.
  return negative ? 0 - value : value;
}

double parseFloat(const char* text) {
  if (text == nullptr) {
    return 0;
  }
  while (isAsciiSpace(*text)) {
    ++text;
  }
  // from_chars accepts a leading minus but no plus, so the plus is skipped here.
  if (*text == '+') {
    ++text;
  }
  // from_chars needs an end pointer, not a terminator. It ignores the locale, so "1,5" reads as 1.
  const char* end = text;
  while (*end != '\0') {
    ++end;
  }
  double value = 0;
  auto r = std::from_chars(text, end, value, std::chars_format::general);
  if (r.ec == std::errc::result_out_of_range) {
    // from_chars leaves the value untouched on overflow; strtod gives +-HUGE_VAL or 0.
    return 0;
  }
  // Reached for text without a number, which reads as 0.
  if (r.ec != std::errc()) {
    return 0;
  }
  return value;
}

}  // namespace NumberText
}  // namespace Conduit
