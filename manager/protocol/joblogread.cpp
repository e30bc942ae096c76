// Reading the requested part of a job log.
#include "manager/protocol/joblogread.h"

#include <fstream>
#include <iterator>

#include "foundation/system/files.h"

namespace {

constexpr size_t kLineBytes = 1023;
constexpr size_t kLineUnits = 511;

// Offset after skipping n pieces of a narrow log from start.
size_t SkipNarrow(const std::string& data, size_t start, int n) {
  size_t pos = start;
  for (int line = 0; line < n && pos < data.size(); ++line) {
    const size_t end = std::min(data.size(), pos + kLineBytes);
    size_t i = pos;
    while (i < end && data[i] != '\n') ++i;
    pos = i < end ? i + 1 : end;
  }
  return pos;
}

// The same in 16-bit units of a UTF-16LE log (start even).
size_t SkipUtf16(const std::string& data, size_t start, int n) {
  const size_t units = data.size() / 2;
  size_t pos = start / 2;
  for (int line = 0; line < n && pos < units; ++line) {
    const size_t end = std::min(units, pos + kLineUnits);
    size_t i = pos;
    while (i < end && !(data[2 * i] == '\n' && data[2 * i + 1] == '\0')) ++i;
    pos = i < end ? i + 1 : end;
  }
  return pos * 2;
}

}  // namespace

bool ReadJobLogPart(const std::wstring& path, int skipLines, size_t limit, std::string& out) {
  out.clear();
  std::ifstream in(gNativePath(path.c_str()), std::ios::binary);
  if (!in) return false;
  const std::string data((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  if (in.bad()) return false;
  if (skipLines < 0) skipLines = 0;

  const bool utf16 = data.size() >= 2 && static_cast<unsigned char>(data[0]) == 0xFF &&
                     static_cast<unsigned char>(data[1]) == 0xFE;
  if (!utf16) {
    size_t from = SkipNarrow(data, 0, skipLines);
    if (data.size() - from > limit) from = data.size() - limit;
    out = data.substr(from);
    return true;
  }
  // Whole units only: a byte left over at the end (a log cut while written) is not sent.
  const size_t end = data.size() & ~static_cast<size_t>(1);
  size_t from = SkipUtf16(data.substr(0, end), 2, skipLines);
  if (from >= end) return true;
  const size_t room = limit >= 2 ? (limit - 2) & ~static_cast<size_t>(1) : 0;
  if (end - from > room) from = end - room;
  out.reserve(end - from + 2);
  out.append("\xFF\xFE", 2);
  out.append(data, from, end - from);
  return true;
}
