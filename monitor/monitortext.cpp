// Size texts, the UTF-16 text order, equality ignoring case, calendar dates and the job-log
// file reading and writing.
#include "monitor/monitortext.h"

#include <cwctype>
#include <fstream>
#include <iterator>

#include "foundation/core/textcodec.h"
#include "foundation/core/wformat.h"

namespace monitor {

namespace {

// The unit has to be a wide string, since %ls takes a wchar_t pointer.
std::wstring Number(double value, const wchar_t* unit) { return fc::WFormat(L"%.2f%ls", value, unit); }

// The UTF-16 code unit sequence position of a character: surrogates sort below U+E000.
uint32_t SortKey(wchar_t c, bool* pair) {
  // Where wchar_t has 16 bits, u cannot exceed 0xFFFF and pair stays false, so units compare as
  // they stand. The flag matters where one wchar_t holds a whole code point.
  const uint32_t u = static_cast<uint32_t>(c);
  *pair = u > 0xFFFF;
  return u;
}

}  // namespace

std::wstring FormatKiloMega(uint32_t value, bool inKilobytes) {
  // Whole division drops the remainder: 1536 bytes become 1 and print "1.00k", while the float
  // overload prints "1.50k" for the same value.
  if (!inKilobytes) value /= 1024u;
  if (value > 1023u) return Number(static_cast<double>(value) / 1024.0, L"M");
  return Number(static_cast<double>(value), L"k");
}

std::wstring FormatKiloMega(float value, bool inKilobytes) {
  if (!inKilobytes) value /= 1024.0f;
  // The limit is tested before rounding, so 1023.5 kilobytes still print as "1023.50k" and 1024 is
  // the first value shown as "1.00M".
  if (value < 1024.0f) return Number(static_cast<double>(value), L"k");
  return Number(static_cast<double>(value / 1024.0f), L"M");
}

namespace {

bool ValidTime(const tag_GTIME& t, uint16_t* f) {
  const int32_t fields[] = {t.year, t.month, t.day, t.hour, t.minute, t.second};
  // The cast wraps modulo 65536, so -1 becomes 65535 and fails the checks below. The callers print
  // f, not t, so what was checked is what is shown.
  for (size_t i = 0; i < 6; ++i) f[i] = static_cast<uint16_t>(fields[i]);
  return ValidCalendarDate(f[0], f[1], f[2]) && f[3] < 24 && f[4] < 60 && f[5] < 60;
}

constexpr const wchar_t* kInvalidDate = L"Invalid date";

}  // namespace

bool ValidCalendarDate(int year, int month, int day) {
  if (year < 100 || year > 9999 || month < 1 || month > 12 || day < 1) return false;
  static const int kDays[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
  const bool leap = (year % 4 == 0 && year % 100 != 0) || year % 400 == 0;
  // The month was range-checked above, which keeps the index inside kDays. February 2024 allows 28
  // + 1 days; 1900 is no leap year, 2000 is.
  return day <= kDays[month - 1] + (month == 2 && leap ? 1 : 0);
}

std::wstring FormatQueueTime(const tag_GTIME& time) {
  uint16_t f[6];
  if (!ValidTime(time, f)) return kInvalidDate;
  return fc::WFormat(L"%04u-%02u-%02u %02u:%02u:%02u", unsigned{f[0]}, unsigned{f[1]}, unsigned{f[2]}, unsigned{f[3]},
                     unsigned{f[4]}, unsigned{f[5]});
}

std::wstring FormatQueueDate(const tag_GTIME& time) {
  uint16_t f[6];
  // The time of day counts here too: a good date with hour 24 shows the invalid text although no
  // hour is printed.
  if (!ValidTime(time, f)) return kInvalidDate;
  return fc::WFormat(L"%04u-%02u-%02u", unsigned{f[0]}, unsigned{f[1]}, unsigned{f[2]});
}

int CompareUtf16(const std::wstring& a, const std::wstring& b) {
  const size_t n = a.size() < b.size() ? a.size() : b.size();
  for (size_t i = 0; i < n; ++i) {
    if (a[i] == b[i]) continue;
    bool pa = false, pb = false;
    uint32_t ka = SortKey(a[i], &pa), kb = SortKey(b[i], &pb);
    // A character beyond U+FFFF starts with a high surrogate (D800..DBFF) in UTF-16.
    if (pa) ka = 0xD800 + ((ka - 0x10000) >> 10);
    // Example: U+1F600 gives 0xD800 + (0xF600 >> 10) = 0xD83D, which sorts below U+FF5E although
    // its code point is higher.
    if (pb) kb = 0xD800 + ((kb - 0x10000) >> 10);
    if (ka != kb) return ka < kb ? -1 : 1;
    // Same high surrogate: the low surrogates order as the code points do.
    return static_cast<uint32_t>(a[i]) < static_cast<uint32_t>(b[i]) ? -1 : 1;
  }
  // One text is a prefix of the other here, and the shorter sorts first.
  if (a.size() == b.size()) return 0;
  return a.size() < b.size() ? -1 : 1;
}

bool EqualNoCase(std::wstring_view a, std::wstring_view b) {
  // Characters are paired one to one, so texts of different length cannot match. The case mapping
  // follows the C locale in force.
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i) {
    if (std::towlower(static_cast<wint_t>(a[i])) != std::towlower(static_cast<wint_t>(b[i]))) return false;
  }
  return true;
}

bool CGLogStr::LoadFile(const std::wstring& path) {
  text.clear();
  std::ifstream in(fc::WideToUtf8(path), std::ios::binary);
  if (!in) return false;
  // The extra parentheses around the first iterator keep this from being parsed as a function
  // declaration.
  const std::string bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  const std::wstring all = fc::Utf8ToWide(bytes);
  text.reserve(all.size());
  for (size_t i = 0; i < all.size(); ++i) {
    // Only a CR directly before an LF is dropped; a lone CR stays, and CR CR LF becomes CR LF.
    if (all[i] == L'\r' && i + 1 < all.size() && all[i + 1] == L'\n') continue;
    text += all[i];
  }
  return true;
}

bool CGLogStr::SaveFile(const std::wstring& path) const {
  // Returning before the stream opens leaves a file already at that path untouched.
  if (text.empty()) return false;
  std::wstring lines;
  lines.reserve(text.size() + text.size() / 32);
  for (wchar_t c : text) {
    if (c == L'\n') lines += L'\r';
    lines += c;
  }
  const std::string bytes = fc::WideToUtf8(lines);
  // Binary mode keeps the runtime from translating the line ends written above a second time.
  std::ofstream out(fc::WideToUtf8(path), std::ios::binary | std::ios::trunc);
  if (!out) return false;
  out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
  // Flushing before the state is tested lets a failed write of buffered bytes show in the result.
  out.flush();
  return static_cast<bool>(out);
}

}  // namespace monitor
