// Time stamps, MAC address texts, the host name and the text of the last system error.
//
// tag_GTIME is the library's time record (local time, as the formats show it); it comes
// from the wall clock of platform/clock, which tests can replace. Its text form is
// "%04u/%02u/%02u-%02u:%02u:%02u:%04u-%02d" (year, month, day, hour, minute, second,
// millisecond, day of week). Timers and time-outs never use these records; they run on
// the monotonic clock (sync.h).
//
// tag_GMAC is the 8-byte machine identity: 6 adapter bytes and 2 further bytes. Only the
// first 6 decide whether it is null; equality compares all 8. Its usual text is 16
// upper-case hexadecimal digits.
//
// Every function is thread-safe; results are returned by value or written to the
// caller's buffer, never kept in shared storage.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string>

struct tag_GTIME {
  int32_t year;       // e.g. 2014
  int32_t month;      // 1-12
  int32_t dayOfWeek;  // 0 = Sunday
  int32_t day;        // 1-31
  int32_t hour;       // 0-23
  int32_t minute;
  int32_t second;
  int32_t millisecond;
};
static_assert(sizeof(tag_GTIME) == 32, "tag_GTIME is eight 32-bit integers");

struct tag_GMAC {
  uint8_t b[8];
};
static_assert(sizeof(tag_GMAC) == 8, "tag_GMAC is 8 bytes");

// The task manager's average-time record: the task's elapsed time and when it was
// assigned.
struct tagTASKSAVERAGE {
  uint32_t Elapsed;
  tag_GTIME Assigned;
};

// ---- Time ----

// Fills t from the wall clock in local time.
void gGetLocalTime(tag_GTIME* t);
// t for a given wall-clock reading (ms since 1970 UTC) in local time.
tag_GTIME gLocalTimeFromWallMs(int64_t wallMs);
// Milliseconds from start's time of day to now's, adding a day when now is earlier in the
// day (the date is ignored).
uint32_t gElapsed(const tag_GTIME* start);
// out = now - start in years, months, days, hours, minutes, seconds, milliseconds (out's
// day of week is 0). Days never come out negative.
void gTimeElapsed(const tag_GTIME* start, tag_GTIME* out);
// The same with "now" given (for tests and callers that already read the time).
void gTimeElapsedBetween(const tag_GTIME* start, const tag_GTIME* now, tag_GTIME* out);
// Seconds since 1970-01-01 UTC of t taken as local standard time (no daylight saving);
// -1 for null or a year of 1900 or less. Milliseconds are ignored.
int64_t gGTIME2Seconds(const tag_GTIME* t);
// qsort comparison of two tagTASKSAVERAGE records: newest Assigned first; the day of the
// week is not compared.
int gCompareTaskAverage(const void* a, const void* b);

// The time text "%04u/%02u/%02u-%02u:%02u:%02u:%04u-%02d" and its reader. The reader
// zero-fills the record, then reads as many fields as match; it returns how many did.
std::wstring gTimeToString(const tag_GTIME& t);
// Appends the same text to out (written by hand: task tables write it once per task).
void gAppendTimeText(std::wstring& out, const tag_GTIME& t);
int gStringToTime(const wchar_t* text, tag_GTIME* t);

// ---- MAC addresses ----

// "00:1A:2B:3C:4D:5E:00:00": 23 characters; out must hold 24.
void gMac2String(const tag_GMAC* mac, wchar_t* out);
// "001A2B3C4D5E0000": 16 characters; out must hold 17.
void gMac2StringCondensed(const tag_GMAC* mac, wchar_t* out);
void gMac2StringCondensed(const tag_GMAC& mac, unsigned char* out);
std::wstring gMacToText(const tag_GMAC& mac);            // the colon form
std::wstring gMacToCondensedText(const tag_GMAC& mac);   // the condensed form
// Zeroes mac, then reads pairs of hexadecimal digits (either case) into up to 8 bytes,
// stopping at the terminator or a white-space character.
void gStringCondensed2Mac(const wchar_t* text, tag_GMAC* mac);
// As above, also skipping one colon after each pair: reads both forms.
void gString2Mac(const wchar_t* text, tag_GMAC* mac);
bool gIsMacNull(const tag_GMAC* mac);  // bytes 0-5 all zero: no adapter address
bool gIsMacZero(const tag_GMAC& mac);  // all 8 bytes zero: no sender identity at all
bool gMatchMacAddress(const tag_GMAC* a, const tag_GMAC* b);  // all 8 bytes
bool operator==(const tag_GMAC& a, const tag_GMAC& b);
bool operator!=(const tag_GMAC& a, const tag_GMAC& b);
// The 8 bytes as one number (in the machine's byte order), the key of tables by identity:
// two identities have the same key exactly when they are equal.
inline uint64_t gMacKey(const tag_GMAC& mac) {
  uint64_t key = 0;
  std::memcpy(&key, mac.b, sizeof key);
  return key;
}

// ---- Names and error texts ----

// This machine's host name, cut at its first '.', into at most size characters
// (terminator included). False when it cannot be read or size is 0.
bool gGetHostName(wchar_t* out, uint32_t size);
// The message of the calling thread's last error (errno), the system's text alone.
void gSysError(std::wstring& out);
// The same, cut to 255 characters, into out (which must hold 256); returns out.
wchar_t* gSysError(wchar_t* out);
// The same for a given error number.
std::wstring gSysErrorText(int errorNumber);
