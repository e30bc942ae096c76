// Job handles from text, numbered file names and server matching (see jobnames.h).
#include "foundation/archive/jobnames.h"

#include <cstdlib>
#include <cwchar>
#include <string>

#include "foundation/core/wformat.h"

namespace {

// Returns -1 for a character that is no digit in the base, so ReadUnsigned uses one call both to
// test a character and to get its value. In base 10, 'a' becomes 10, fails v < base and gives -1.
int DigitValue(wchar_t c, int base) {
  int v = -1;
  if (c >= L'0' && c <= L'9') v = c - L'0';
  if (c >= L'a' && c <= L'f') v = c - L'a' + 10;
  if (c >= L'A' && c <= L'F') v = c - L'A' + 10;
  return v < base ? v : -1;
}

// Reads an unsigned number as the C scanners do ("%u", "%X"): blanks skipped, an
// optional sign, then digits up to the first other character. A value beyond 32 bits
// gives 0xFFFFFFFF; a minus sign negates in 32 bits. False when there is no digit.
bool ReadUnsigned(const wchar_t* p, int base, uint32_t* out) {
  while (*p == L' ' || *p == L'\t' || *p == L'\n' || *p == L'\r' || *p == L'\v' || *p == L'\f') ++p;
  bool negative = false;
  if (*p == L'+' || *p == L'-') negative = *p++ == L'-';
  // The prefix is skipped only when a hexadecimal digit follows it. "0xg" keeps its "0", so it
  // reads as 0 and stops at the x.
  if (base == 16 && p[0] == L'0' && (p[1] == L'x' || p[1] == L'X') && DigitValue(p[2], 16) >= 0) p += 2;
  if (DigitValue(*p, base) < 0) return false;
  uint64_t value = 0;
  bool overflow = false;
  for (; DigitValue(*p, base) >= 0; ++p) {
    value = value * static_cast<uint64_t>(base) + static_cast<uint64_t>(DigitValue(*p, base));
    // Holding value at the 32-bit limit keeps the next multiplication within 64 bits, however many
    // digits follow.
    if (value > 0xFFFFFFFFull) {
      overflow = true;
      value = 0xFFFFFFFFull;
    }
  }
  uint32_t v = overflow ? 0xFFFFFFFFu : static_cast<uint32_t>(value);
  // "-1" gives 0xFFFFFFFF. An overflowed value is left alone, since negating 0xFFFFFFFF would turn
  // it into 1.
  if (negative && !overflow) v = 0u - v;
  *out = v;
  return true;
}

}  // namespace

uint32_t nrStringToJob(const wchar_t* text, bool hex) {
  if (text == nullptr) return 0xFFFFFFFFu;
  uint32_t value = 0;
  bool ok;
  // Testing text[0] first keeps text[1] inside an empty string. The prefix must stand at the very
  // start: " 0x1F" goes to the other branch, giving 31 when hex is true and 0 when it is false.
  if (text[0] != 0 && (text[1] == L'x' || text[1] == L'X')) {
    ok = ReadUnsigned(text + 2, 16, &value);
  } else {
    ok = ReadUnsigned(text, hex ? 16 : 10, &value);
  }
  return ok ? value : 0xFFFFFFFFu;
}

bool nrNumberedFilename(const wchar_t* path, wchar_t* out, size_t outCount, int number) {
  if (out == nullptr || outCount == 0) return false;
  // Emptied before the other checks, so that each later false return leaves a terminated string.
  out[0] = 0;
  if (path == nullptr) return false;
  const std::wstring whole(path);
  const size_t cut = whole.find_last_of(L"\\/:");
  const size_t nameStart = cut == std::wstring::npos ? 0 : cut + 1;
  const std::wstring folder = whole.substr(0, nameStart);
  std::wstring name = whole.substr(nameStart);
  std::wstring ext;
  // The dot is looked for in the name alone, so "a.b/name" has no extension and the number goes at
  // its end.
  const size_t dot = name.find_last_of(L'.');
  if (dot != std::wstring::npos) {
    ext = name.substr(dot);
    name.resize(dot);
  }
  std::wstring result;
  if (number < 0) {
    // Widened before negating, because the lowest int has no positive counterpart in 32 bits.
    const long long magnitude = -static_cast<long long>(number);
    result = fc::WFormat(L"%s%s-%03lld%s", folder.c_str(), name.c_str(), magnitude, ext.c_str());
  } else {
    result = fc::WFormat(L"%s%s%04d%s", folder.c_str(), name.c_str(), number, ext.c_str());
  }
  // The terminator needs a place too: "name0007.ext" has 12 characters and fits from an outCount
  // of 13.
  if (result.size() + 1 > outCount) return false;
  std::wmemcpy(out, result.c_str(), result.size() + 1);
  return true;
}

bool nrMatchServers(const tag_GMAC& a, const tag_GMAC& b) { return gMatchMacAddress(&a, &b); }

// Null compares as an empty name, so two nulls match.
bool nrMatchServers(const wchar_t* a, const wchar_t* b) {
  return std::wcscmp(a != nullptr ? a : L"", b != nullptr ? b : L"") == 0;
}
