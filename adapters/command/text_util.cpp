// taskrunner's text helpers on UTF-8 strings.
#include "adapters/command/text_util.h"

#include <cstring>
#include <limits>

namespace fc::taskrunner {

// A static empty text keeps the returned reference valid after the call for an index past the end.
const std::string& StringList::at(size_t index) const {
  static const std::string kEmpty;
  return index < items_.size() ? items_[index] : kEmpty;
}

int32_t ParseInt32(const std::string& text) {
  size_t i = 0;
  while (i < text.size() && (text[i] == ' ' || (text[i] >= '\t' && text[i] <= '\r'))) ++i;
  bool negative = false;
  if (i < text.size() && (text[i] == '+' || text[i] == '-')) {
    negative = text[i] == '-';
    ++i;
  }
  int64_t value = 0;
  // Negating the minimum needs 64 bits: 2147483648 does not fit in int32_t.
  const int64_t limit = negative ? -static_cast<int64_t>(std::numeric_limits<int32_t>::min())
                                 : std::numeric_limits<int32_t>::max();
  for (; i < text.size() && text[i] >= '0' && text[i] <= '9'; ++i) {
    value = value * 10 + (text[i] - '0');
    // Clamping after every digit keeps the next multiplication by ten from overflowing, however
    // many digits follow; "99999999999" ends as 2147483647.
    if (value > limit) value = limit;
  }
  return static_cast<int32_t>(negative ? -value : value);
}

size_t Utf8Length(const std::string& text) {
  size_t count = 0;
  for (unsigned char c : text) {
    // Continuation bytes have the form 10xxxxxx and are skipped, so a two-byte character adds one.
    if ((c & 0xC0) != 0x80) ++count;
  }
  return count;
}

bool StripBraces(const std::string& text, std::string* inner) {
  const size_t open = text.find('{');
  const size_t close = text.rfind('}');
  if (open == std::string::npos || close == std::string::npos || close <= open) return false;
  // The outermost braces count: "a{b}c}" gives "b}c".
  std::string middle = text.substr(open + 1, close - open - 1);
  // Returning before the assignment leaves *inner untouched, as on "{}".
  if (Utf8Length(middle) < 1) return false;
  *inner = std::move(middle);
  return true;
}

std::vector<std::string> SplitColumns(const std::string& line) {
  std::vector<std::string> columns;
  size_t start = 0;
  for (;;) {
    const size_t tab = line.find('\t', start);
    if (tab == std::string::npos) {
      // What follows the last tab is a column too, so an empty line gives one empty column.
      columns.push_back(line.substr(start));
      return columns;
    }
    columns.push_back(line.substr(start, tab - start));
    start = tab + 1;
  }
}

std::string ErrorText(int error) {
  char buffer[256];
  // The GNU strerror_r returns its text, which may or may not live in the buffer.
  return strerror_r(error, buffer, sizeof buffer);
}

}  // namespace fc::taskrunner
