// Time records, MAC texts, host name and system error texts.
#include "foundation/core/timetext.h"

#include <errno.h>
#include <string.h>
#include <time.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <cwchar>
#include <cwctype>

#include "foundation/core/textcodec.h"
#include "foundation/core/wformat.h"
#include "platform/clock/clock.h"

namespace {

// One day in milliseconds, added when a time of day is earlier than the start's, so a span across
// midnight stays positive: from 23:59:59.000 to 00:00:01.000 the difference is -86398000, and
// adding the day gives 2000.
constexpr int64_t kDayMs = 86'400'000;

// Ignores the date fields, so records of different days with the same clock time give the same
// number.
int64_t MsOfDay(const tag_GTIME& t) {
  return static_cast<int64_t>(t.hour) * 3'600'000 + static_cast<int64_t>(t.minute) * 60'000 +
         static_cast<int64_t>(t.second) * 1000 + t.millisecond;
}

// Century years are leap only when divisible by 400: 1900 is not, 2000 is.
bool IsLeap(int year) { return (year % 4 == 0 && year % 100 != 0) || year % 400 == 0; }

// The month must be at least 1, because 0 would index before the table; gTimeElapsedBetween wraps
// 0 to 12 before it calls.
int MonthDays(int month, int year) {
  static const int kDays[12] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
  if (month == 2 && IsLeap(year)) return 29;
  return kDays[(month - 1) % 12];
}

int HexValue(wchar_t c) {
  if (c >= L'0' && c <= L'9') return c - L'0';
  if (c >= L'a' && c <= L'f') return c - L'a' + 10;
  if (c >= L'A' && c <= L'F') return c - L'A' + 10;
  return 0;  // other characters are read as 0, not rejected
}

bool EndsMac(wchar_t c) { return c == 0 || std::iswspace(static_cast<wint_t>(c)) != 0; }

// Reads up to 8 bytes of hexadecimal pairs; with skipColons, one ':' after a pair is
// passed over.
void ReadMac(const wchar_t* text, tag_GMAC* mac, bool skipColons) {
  // Clearing all 8 bytes before reading means a short or null text leaves zeros in the bytes it
  // does not supply, never old contents.
  if (mac == nullptr) return;
  std::memset(mac->b, 0, sizeof mac->b);
  if (text == nullptr) return;
  const wchar_t* p = text;
  for (int i = 0; i < 8; ++i) {
    // p[0] has to be tested before p[1]: at the terminator there is no second character to look
    // at.
    if (EndsMac(p[0])) return;
    // A single digit left at the end becomes the low half of its byte, so "1A2" gives the bytes 1A
    // and 02.
    if (EndsMac(p[1])) {
      mac->b[i] = static_cast<uint8_t>(HexValue(p[0]));
      return;
    }
    mac->b[i] = static_cast<uint8_t>(HexValue(p[0]) * 16 + HexValue(p[1]));
    p += 2;
    // The colon is optional, which lets the same loop read "001A" and "00:1A".
    if (skipColons && *p == L':') ++p;
  }
}

}  // namespace

tag_GTIME gLocalTimeFromWallMs(int64_t wallMs) {
  int64_t sec = wallMs / 1000;
  int64_t ms = wallMs % 1000;
  // Integer division rounds towards zero, so readings before 1970 need a borrow: -1 ms divides
  // into 0 s and -1 ms, and becomes -1 s and 999 ms.
  if (ms < 0) {
    ms += 1000;
    --sec;
  }
  const time_t tt = static_cast<time_t>(sec);
  struct tm tmv {};
  localtime_r(&tt, &tmv);
  tag_GTIME t{};
  // struct tm counts years from 1900 and months from 0; gGTIME2Seconds applies the reverse
  // offsets.
  t.year = tmv.tm_year + 1900;
  t.month = tmv.tm_mon + 1;
  t.dayOfWeek = tmv.tm_wday;
  t.day = tmv.tm_mday;
  t.hour = tmv.tm_hour;
  t.minute = tmv.tm_min;
  t.second = tmv.tm_sec;
  t.millisecond = static_cast<int32_t>(ms);
  return t;
}

void gGetLocalTime(tag_GTIME* t) {
  if (t != nullptr) *t = gLocalTimeFromWallMs(fc::clock::WallMs());
}

// The result stays below one day when both times of day are in range, so whole days are lost: a
// start 25 hours ago gives 3600000. Callers that need longer spans have gTimeElapsed.
uint32_t gElapsed(const tag_GTIME* start) {
  if (start == nullptr) return 0;
  tag_GTIME now{};
  gGetLocalTime(&now);
  int64_t d = MsOfDay(now) - MsOfDay(*start);
  if (d < 0) d += kDayMs;
  return static_cast<uint32_t>(d);
}

void gTimeElapsedBetween(const tag_GTIME* start, const tag_GTIME* now, tag_GTIME* out) {
  // When a pointer is null, out is left as it was rather than cleared.
  if (start == nullptr || now == nullptr || out == nullptr) return;
  int64_t msNow = MsOfDay(*now);
  const int64_t msStart = MsOfDay(*start);
  bool crossedMidnight = false;
  if (msNow < msStart) {
    msNow += kDayMs;
    crossedMidnight = true;
  }
  int years = now->year - start->year;
  int months = now->month - start->month;
  int days = now->day - start->day;
  // The day that the time of day borrowed is taken before the months are normalised, so
  // the days can never come out negative.
  if (crossedMidnight) --days;
  // Days are borrowed from the month before now's, then from the ones before that. From 01/31 to
  // 03/01 of 2024 there are 2 months and -30 days; February adds 29, January 31, leaving 0 months
  // and 30 days. That is why this is a loop and not a single step.
  int m = now->month - 1;
  while (days < 0) {
    if (m <= 0) m = 12;
    days += MonthDays(m, now->year);
    --months;
    --m;
  }
  // Borrowed days can push the months below zero too, so the years are settled last.
  while (months < 0) {
    months += 12;
    --years;
  }
  // All inputs have been read by now, so out may be the same record as start or now.
  const int64_t d = msNow - msStart;
  *out = tag_GTIME{};
  out->year = years;
  out->month = months;
  out->day = days;
  out->hour = static_cast<int32_t>(d / 3'600'000);
  out->minute = static_cast<int32_t>((d % 3'600'000) / 60'000);
  out->second = static_cast<int32_t>((d % 60'000) / 1000);
  out->millisecond = static_cast<int32_t>(d % 1000);
}

void gTimeElapsed(const tag_GTIME* start, tag_GTIME* out) {
  tag_GTIME now{};
  gGetLocalTime(&now);
  gTimeElapsedBetween(start, &now, out);
}

int64_t gGTIME2Seconds(const tag_GTIME* t) {
  // mktime also gives -1 for a time it cannot represent, so callers cannot tell that case from a
  // rejected record.
  if (t == nullptr || t->year <= 1900) return -1;
  struct tm tmv {};
  tmv.tm_year = t->year - 1900;
  tmv.tm_mon = t->month - 1;
  tmv.tm_mday = t->day;
  tmv.tm_hour = t->hour;
  tmv.tm_min = t->minute;
  tmv.tm_sec = t->second;
  // Zero tells mktime to take the fields as standard time, even on a date when daylight saving
  // applies.
  tmv.tm_isdst = 0;
  return static_cast<int64_t>(mktime(&tmv));
}

// Fields are compared from the year down to the millisecond, and the first difference decides. A
// positive result moves a behind b, so the order is descending.
int gCompareTaskAverage(const void* a, const void* b) {
  const tag_GTIME& x = static_cast<const tagTASKSAVERAGE*>(a)->Assigned;
  const tag_GTIME& y = static_cast<const tagTASKSAVERAGE*>(b)->Assigned;
  const int32_t xs[7] = {x.year, x.month, x.day, x.hour, x.minute, x.second, x.millisecond};
  const int32_t ys[7] = {y.year, y.month, y.day, y.hour, y.minute, y.second, y.millisecond};
  for (int i = 0; i < 7; ++i) {
    if (xs[i] != ys[i]) return ys[i] > xs[i] ? 1 : -1;  // the later record first
  }
  return 0;
}

void gAppendTimeText(std::wstring& out, const tag_GTIME& t) {
  // Casting to unsigned matches the "%u" fields: a negative value prints as a large number, not
  // with a sign.
  fc::AppendZeroPadded(out, static_cast<uint32_t>(t.year), 4);
  out += L'/';
  fc::AppendZeroPadded(out, static_cast<uint32_t>(t.month), 2);
  out += L'/';
  fc::AppendZeroPadded(out, static_cast<uint32_t>(t.day), 2);
  out += L'-';
  fc::AppendZeroPadded(out, static_cast<uint32_t>(t.hour), 2);
  out += L':';
  fc::AppendZeroPadded(out, static_cast<uint32_t>(t.minute), 2);
  out += L':';
  fc::AppendZeroPadded(out, static_cast<uint32_t>(t.second), 2);
  out += L':';
  fc::AppendZeroPadded(out, static_cast<uint32_t>(t.millisecond), 4);
  out += L'-';
  // The day of the week is the one signed field: 3 prints as "03" and -1 as "-1".
  fc::AppendZeroPaddedSigned(out, t.dayOfWeek, 2);
}

std::wstring gTimeToString(const tag_GTIME& t) {
  std::wstring out;
  out.reserve(32);
  gAppendTimeText(out, t);
  return out;
}

int gStringToTime(const wchar_t* text, tag_GTIME* t) {
  if (t == nullptr) return 0;
  *t = tag_GTIME{};
  if (text == nullptr) return 0;
  // The text has the day of the week last, while the record keeps it third, so the fields are
  // reached through pointers in text order.
  int32_t* fields[8] = {&t->year, &t->month, &t->day, &t->hour, &t->minute, &t->second, &t->millisecond, &t->dayOfWeek};
  static const int kWidth[8] = {4, 2, 2, 2, 2, 2, 4, 2};
  static const wchar_t kSep[8] = {L'/', L'/', L'-', L':', L':', L':', L'-', 0};
  const wchar_t* p = text;
  for (int f = 0; f < 8; ++f) {
    while (std::iswspace(static_cast<wint_t>(*p)) != 0) ++p;  // as a scanner skips blanks
    // The width is a maximum, not a requirement: "2014/3/7-" reads as well as "2014/03/07-". A
    // sign uses up one place of it.
    int width = kWidth[f];
    bool negative = false;
    if (*p == L'+' || *p == L'-') {
      negative = *p == L'-';
      ++p;
      --width;
    }
    int64_t v = 0;
    int digits = 0;
    while (digits < width && *p >= L'0' && *p <= L'9') {
      v = v * 10 + (*p - L'0');
      ++p;
      ++digits;
    }
    // Fields read before the failure keep their values and the rest stay zero; f is the number
    // already stored.
    if (digits == 0) return f;
    *fields[f] = static_cast<int32_t>(negative ? -v : v);
    if (f < 7) {
      // The field before a wrong separator still counts: "2014-03" stores the year 2014 and
      // returns 1.
      if (*p != kSep[f]) return f + 1;
      ++p;
    }
  }
  return 8;
}

void gMac2String(const tag_GMAC* mac, wchar_t* out) {
  if (out == nullptr) return;
  // The buffer is emptied first, so a null mac yields an empty text and not stale characters.
  out[0] = 0;
  if (mac == nullptr) return;
  const std::wstring s = gMacToText(*mac);
  std::wmemcpy(out, s.c_str(), s.size() + 1);
}

void gMac2StringCondensed(const tag_GMAC* mac, wchar_t* out) {
  if (out == nullptr) return;
  out[0] = 0;
  if (mac == nullptr) return;
  const std::wstring s = gMacToCondensedText(*mac);
  std::wmemcpy(out, s.c_str(), s.size() + 1);
}

void gMac2StringCondensed(const tag_GMAC& mac, unsigned char* out) {
  if (out == nullptr) return;
  static const char kHex[] = "0123456789ABCDEF";
  for (int i = 0; i < 8; ++i) {
    // High half first: the byte 0x1A becomes '1' then 'A'. Byte i always lands at positions 2i and
    // 2i+1.
    out[2 * i] = static_cast<unsigned char>(kHex[mac.b[i] >> 4]);
    out[2 * i + 1] = static_cast<unsigned char>(kHex[mac.b[i] & 0x0F]);
  }
  out[16] = 0;
}

std::wstring gMacToText(const tag_GMAC& mac) {
  std::wstring s;
  for (int i = 0; i < 8; ++i) s += fc::WFormat(L"%02X:", static_cast<unsigned>(mac.b[i]));
  // Each byte was written with a colon after it; this drops the last one, leaving 23 characters.
  s.pop_back();
  return s;
}

std::wstring gMacToCondensedText(const tag_GMAC& mac) {
  unsigned char narrow[17];
  gMac2StringCondensed(mac, narrow);
  return std::wstring(narrow, narrow + 16);
}

void gStringCondensed2Mac(const wchar_t* text, tag_GMAC* mac) { ReadMac(text, mac, false); }
void gString2Mac(const wchar_t* text, tag_GMAC* mac) { ReadMac(text, mac, true); }

bool gIsMacNull(const tag_GMAC* mac) {
  if (mac == nullptr) return true;
  for (int i = 0; i < 6; ++i) {
    if (mac->b[i] != 0) return false;
  }
  return true;
}

bool gIsMacZero(const tag_GMAC& mac) {
  for (uint8_t b : mac.b) {
    if (b != 0) return false;
  }
  return true;
}

bool gMatchMacAddress(const tag_GMAC* a, const tag_GMAC* b) {
  // Two null pointers match each other; a null never matches an address.
  if (a == nullptr || b == nullptr) return a == b;
  return std::memcmp(a->b, b->b, 8) == 0;
}

bool operator==(const tag_GMAC& a, const tag_GMAC& b) { return std::memcmp(a.b, b.b, 8) == 0; }
bool operator!=(const tag_GMAC& a, const tag_GMAC& b) { return !(a == b); }

bool gGetHostName(wchar_t* out, uint32_t size) {
  if (out == nullptr || size == 0) return false;
  out[0] = 0;
  char name[256] = {};
  // One byte less than the zeroed array is offered, so the name stays terminated even if the
  // system cuts it.
  if (gethostname(name, sizeof name - 1) != 0) return false;
  std::wstring w = fc::Utf8ToWide(name);
  const size_t dot = w.find(L'.');
  if (dot != std::wstring::npos) w.resize(dot);
  // Size is at least 1 here, so the subtraction cannot wrap. A cut name still returns true.
  if (w.size() > size - 1) w.resize(size - 1);
  std::wmemcpy(out, w.c_str(), w.size() + 1);
  return true;
}

std::wstring gSysErrorText(int errorNumber) {
  char buf[256];
  // This form of strerror_r returns the message pointer and may leave buf unused, so only msg is
  // read.
  const char* msg = strerror_r(errorNumber, buf, sizeof buf);
  std::wstring out;
  if (msg == nullptr || std::strncmp(msg, "Unknown error", 13) == 0) {
    out = fc::WFormat(L"Error acquiring error for message: %d", errorNumber);
  } else {
    out = fc::WFormat(L"%hs", msg);
  }
  if (out.size() > 511) out.resize(511);
  return out;
}

void gSysError(std::wstring& out) {
  // errno is saved before the text is built, as the calls in between may change it, and put back
  // so the caller can still examine the same error.
  const int e = errno;
  out = gSysErrorText(e);
  errno = e;
}

wchar_t* gSysError(wchar_t* out) {
  if (out == nullptr) return out;
  const int e = errno;
  std::wstring text = gSysErrorText(e);
  // 255 characters and the terminator fill the 256 the caller must provide.
  if (text.size() > 255) text.resize(255);
  std::wmemcpy(out, text.c_str(), text.size() + 1);
  errno = e;
  return out;
}
