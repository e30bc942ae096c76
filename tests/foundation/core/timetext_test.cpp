/*
 * Checks the text forms of MAC addresses and times, the arithmetic on broken-down local times, and
 * the system error and host name texts. Times travel as tag_GTIME records: they are written and
 * parsed, subtracted, turned into seconds and sorted. Tests that depend on the time zone or the
 * wall clock install their own through scope objects, which put the previous state back when the
 * scope ends. The zone is a setting of the whole process, so such tests must not run beside other
 * threads that use local time.
 */
#include "foundation/core/timetext.h"

#include <errno.h>
#include <gtest/gtest.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "platform/clock/clock.h"

namespace {

// Runs a test in a given time zone and restores the previous one.
class InTimeZone {
 public:
  explicit InTimeZone(const char* tz) {
    const char* old = std::getenv("TZ");
    had_ = old != nullptr;
    // The value is copied before setenv runs, because the pointer from getenv may not survive a
    // change to the environment.
    if (had_) old_ = old;
    setenv("TZ", tz, 1);
    // The C library keeps the zone it has read; tzset makes it look at TZ again.
    tzset();
  }
  ~InTimeZone() {
    if (had_) setenv("TZ", old_.c_str(), 1);
    else unsetenv("TZ");
    tzset();
  }

 private:
  // Tells an unset TZ from an empty one, which the C library treats differently, so that the
  // destructor restores the right state.
  bool had_ = false;
  std::string old_;
};

// The last two bytes are zero, so a text with only the six adapter bytes can match once the rest
// is zero-filled.
const tag_GMAC kMac{{0x00, 0x1A, 0x2B, 0x3C, 0x4D, 0x5E, 0x00, 0x00}};

TEST(MacText, WrittenForms) {
  // Eight bytes need 16 digits and 7 colons, 23 characters plus the terminator; the condensed form
  // needs 16 plus the terminator.
  wchar_t colon[24];
  wchar_t condensed[17];
  unsigned char narrow[17];
  gMac2String(&kMac, colon);
  gMac2StringCondensed(&kMac, condensed);
  gMac2StringCondensed(kMac, narrow);
  EXPECT_STREQ(colon, L"00:1A:2B:3C:4D:5E:00:00");
  EXPECT_STREQ(condensed, L"001A2B3C4D5E0000");
  EXPECT_STREQ(reinterpret_cast<char*>(narrow), "001A2B3C4D5E0000");
  const tag_GMAC high{{0xFF, 0xAB, 0x01, 0x00, 0x00, 0x00, 0x12, 0x34}};
  EXPECT_EQ(gMacToText(high), L"FF:AB:01:00:00:00:12:34");
  EXPECT_EQ(gMacToCondensedText(high), L"FFAB010000001234");
}

TEST(MacText, ReadForms) {
  const std::vector<const wchar_t*> condensedTexts = {L"001a2b3c4d5e0000", L"001A2B3C4D5E more", L"001A2B3C4D5E"};
  for (const wchar_t* text : condensedTexts) {
    // The bytes start as 9 so that the comparison fails if the reader leaves the missing last two
    // untouched.
    tag_GMAC mac{{9, 9, 9, 9, 9, 9, 9, 9}};
    gStringCondensed2Mac(text, &mac);
    EXPECT_TRUE(mac == kMac) << text;
  }
  // This reader takes the text with or without colons, and digits in either case.
  for (const wchar_t* text : {L"00:1A:2B:3C:4D:5E", L"001A2B3C4D5E", L"00:1a:2b:3c:4d:5e:00:00"}) {
    tag_GMAC mac{{9, 9, 9, 9, 9, 9, 9, 9}};
    gString2Mac(text, &mac);
    EXPECT_TRUE(mac == kMac) << text;
  }
  tag_GMAC mac{};
  gStringCondensed2Mac(L"0102\t0304", &mac);  // stops at white space
  EXPECT_EQ(gMacToCondensedText(mac), L"0102000000000000");
  gStringCondensed2Mac(L"0102030405060708090A", &mac);  // at most 8 bytes
  EXPECT_EQ(gMacToCondensedText(mac), L"0102030405060708");
}

TEST(MacText, NullAndEquality) {
  const tag_GMAC nullish{{0, 0, 0, 0, 0, 0, 0x12, 0x34}};
  EXPECT_TRUE(gIsMacNull(&nullish));  // only the adapter bytes count
  EXPECT_FALSE(gIsMacNull(&kMac));
  EXPECT_FALSE(gIsMacZero(nullish));  // no identity at all: every byte counts
  EXPECT_TRUE(gIsMacZero(tag_GMAC{}));
  tag_GMAC other = kMac;
  EXPECT_TRUE(gMatchMacAddress(&other, &kMac));
  other.b[7] = 1;  // equality compares all 8 bytes
  EXPECT_FALSE(gMatchMacAddress(&other, &kMac));
  EXPECT_TRUE(other != kMac);
}

TEST(TimeText, BothWays) {
  const tag_GTIME t{2014, 3, 3, 5, 7, 8, 9, 10};
  EXPECT_EQ(gTimeToString(t), L"2014/03/05-07:08:09:0010-03");
  tag_GTIME back{};
  // The return value is the number of fields read. Those that were not read are set to zero:
  // "2014/03/05" returns 3 and clears the hour that the call before had stored.
  EXPECT_EQ(gStringToTime(L"2014/03/05-07:08:09:0010-03", &back), 8);
  EXPECT_EQ(0, std::memcmp(&back, &t, sizeof t));
  EXPECT_EQ(gStringToTime(L"2014/03/05", &back), 3);
  EXPECT_EQ(back.day, 5);
  EXPECT_EQ(back.hour, 0);
  EXPECT_EQ(gStringToTime(L"x", &back), 0);
  EXPECT_EQ(back.year, 0);
}

TEST(TimeText, FieldsOutsideTheirRangeAreWrittenAsTheFormatWrites) {
  // The text is written by hand: it must stay "%04u/%02u/%02u-%02u:%02u:%02u:%04u-%02d" for
  // any record (one read from a damaged file included).
  struct Case {
    tag_GTIME t;
    const wchar_t* text;
  } cases[] = {
      {{12345, 1, 0, 1, 0, 0, 0, 0}, L"12345/01/01-00:00:00:0000-00"},
      {{7, 0, 6, 0, 24, 60, 61, 12345}, L"0007/00/00-24:60:61:12345-06"},
      {{2014, 3, -1, 5, 7, 8, 9, 10}, L"2014/03/05-07:08:09:0010--1"},
      {{2014, 3, -12, 5, 7, 8, 9, 10}, L"2014/03/05-07:08:09:0010--12"},
      {{-1, 3, 3, 5, 7, 8, 9, -2}, L"4294967295/03/05-07:08:09:4294967294-03"},
  };
  // The widths are minimums, so a long value is never cut. Negative values wrap to unsigned, so
  // year -1 becomes 4294967295, except for the day of the week, which keeps its sign and gives
  // "--1" after the dash.
  for (const Case& c : cases) {
    EXPECT_EQ(gTimeToString(c.t), c.text);
    std::wstring appended = L"x ";
    gAppendTimeText(appended, c.t);
    EXPECT_EQ(appended, std::wstring(L"x ") + c.text);
  }
}

TEST(LocalTime, ComesFromTheReplaceableWallClock) {
  InTimeZone utc("UTC");
  fc::clock::ManualClock manual;  // 2014-03-05 07:08:09.010 UTC, a Wednesday
  // Declared after the clock it refers to, so it is destroyed first and the previous source is
  // back before the clock goes away.
  fc::clock::ScopedClockSource scope(manual);
  tag_GTIME now{};
  gGetLocalTime(&now);
  EXPECT_EQ(gTimeToString(now), L"2014/03/05-07:08:09:0010-03");

  // gElapsed ignores the date and wraps once at midnight.
  manual.SetWallMs(1'394'063'999'500);  // 23:59:59.500
  tag_GTIME start{};
  gGetLocalTime(&start);
  // The clock moves to 00:00:00.250 of the next day. The time of day drops from 86,399,500 ms to
  // 250 ms, and adding one day of 86,400,000 ms gives the expected 750.
  manual.AdvanceMs(750);
  EXPECT_EQ(gElapsed(&start), 750u);
}

struct ElapsedCase {
  tag_GTIME start;
  tag_GTIME now;
  int years, months, days, hours, minutes;
};

// Fills the day of the week, the seconds and the milliseconds with 0, as the cases differ only
// from the minute upwards.
tag_GTIME At(int y, int mo, int d, int h, int mi) { return tag_GTIME{y, mo, 0, d, h, mi, 0, 0}; }

TEST(TimeElapsed, CalendarDifference) {
  // The first case spans 30 days less one hour across a leap February. It counts as no full month,
  // so 29 days and 23 hours are expected.
  const ElapsedCase cases[] = {
      {At(2012, 1, 31, 10, 0), At(2012, 3, 1, 9, 0), 0, 0, 29, 23, 0},
      {At(2013, 12, 31, 23, 0), At(2014, 1, 1, 1, 0), 0, 0, 0, 2, 0},
      // The day borrowed at midnight is taken before the months are normalised: never
      // a negative day count.
      {At(2014, 3, 5, 23, 0), At(2014, 4, 5, 1, 0), 0, 0, 30, 2, 0},
      {At(2014, 1, 31, 23, 30), At(2014, 3, 1, 0, 15), 0, 0, 28, 0, 45},
      {At(2010, 6, 15, 8, 0), At(2014, 6, 15, 9, 30), 4, 0, 0, 1, 30},
  };
  for (const auto& c : cases) {
    tag_GTIME out{};
    gTimeElapsedBetween(&c.start, &c.now, &out);
    const std::wstring label = gTimeToString(c.start) + L" -> " + gTimeToString(c.now);
    EXPECT_EQ(out.year, c.years) << label.size();
    EXPECT_EQ(out.month, c.months);
    EXPECT_EQ(out.day, c.days);
    EXPECT_EQ(out.hour, c.hours);
    EXPECT_EQ(out.minute, c.minutes);
    EXPECT_GE(out.day, 0);
  }
}

TEST(TimeSeconds, LocalStandardTime) {
  EXPECT_EQ(gGTIME2Seconds(nullptr), -1);
  tag_GTIME t1900{1900, 12, 0, 31, 0, 0, 0, 0};
  EXPECT_EQ(gGTIME2Seconds(&t1900), -1);
  {
    InTimeZone utc("UTC");
    // The 999 ms are dropped, not rounded up: the result is 1.
    const tag_GTIME epoch{1970, 1, 4, 1, 0, 0, 1, 999};
    EXPECT_EQ(gGTIME2Seconds(&epoch), 1);
  }
  {
    InTimeZone berlin("Europe/Berlin");
    // A summer date is still read as standard time (UTC+1).
    const tag_GTIME july{2014, 7, 0, 1, 12, 0, 0, 0};
    // 1404216000 is noon UTC on that day. Standard time is one hour ahead, so 3600 is taken off;
    // with summer time it would be 7200.
    EXPECT_EQ(gGTIME2Seconds(&july), 1404216000 - 3600);
  }
}

TEST(TimeOrder, NewestFirst) {
  // The first field serves here as a label to read the order back. Record 2 is one millisecond
  // newer than record 1, and record 4 one millisecond older, so the comparison must reach down to
  // the last field.
  std::vector<tagTASKSAVERAGE> records = {
      {1, {2014, 3, 0, 5, 7, 0, 0, 0}},
      {2, {2014, 3, 6, 5, 7, 0, 0, 1}},  // the day of week is not compared
      {3, {2015, 1, 0, 1, 0, 0, 0, 0}},
      {4, {2014, 3, 0, 5, 6, 59, 59, 999}},
  };
  std::qsort(records.data(), records.size(), sizeof(tagTASKSAVERAGE), gCompareTaskAverage);
  std::vector<uint32_t> order;
  for (const auto& r : records) order.push_back(r.Elapsed);
  EXPECT_EQ(order, (std::vector<uint32_t>{3, 2, 1, 4}));
}

TEST(SystemTexts, ErrorTexts) {
  EXPECT_EQ(gSysErrorText(ENOENT), L"No such file or directory");
  // A code the system does not know still gives a text, with the number in it.
  EXPECT_EQ(gSysErrorText(99999), L"Error acquiring error for message: 99999");
  errno = EACCES;
  std::wstring text;
  // The text comes from the current errno, which must still hold the same value afterwards.
  gSysError(text);
  EXPECT_EQ(text, L"Permission denied");
  EXPECT_EQ(errno, EACCES);
  wchar_t buf[256];
  errno = ENOENT;
  EXPECT_STREQ(gSysError(buf), L"No such file or directory");
}

TEST(SystemTexts, HostName) {
  // The array starts as zeros and the call gets one byte less, so the name is terminated even if
  // it fills the space.
  char raw[256] = {};
  ASSERT_EQ(gethostname(raw, sizeof raw - 1), 0);
  std::string expected(raw);
  // Only the part before the first dot is expected. Without a dot, find returns npos and the whole
  // name stays.
  expected = expected.substr(0, expected.find('.'));
  wchar_t name[256];
  ASSERT_TRUE(gGetHostName(name, 256));
  EXPECT_EQ(std::wstring(name), std::wstring(expected.begin(), expected.end()));
  wchar_t small[3];
  ASSERT_TRUE(gGetHostName(small, 3));
  // Three places hold two characters and the terminator: a long name is cut and still counts as
  // success. The minimum covers a host name of one character.
  EXPECT_EQ(std::wstring(small), std::wstring(expected.begin(), expected.begin() + std::min<size_t>(2, expected.size())));
  EXPECT_FALSE(gGetHostName(small, 0));
}

}  // namespace
