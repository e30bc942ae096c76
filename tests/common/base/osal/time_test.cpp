// CoTime: stamps with millisecond resolution, their parts, and the local time strings.
#include <gtest/gtest.h>

#include <cstdlib>
#include <ctime>

#include "osal/CoTime.h"

using namespace Conduit;

namespace {

// Checks the clock, the sleep and the text forms of stamps, which count microseconds since 1970 in
// whole milliseconds. The text tests run in a fixture that sets the process to UTC, so the
// expected strings hold on any machine.
TEST(cobase_spine_Time, StampsHaveMillisecondResolution) {
  for (int i = 0; i < 50; ++i) EXPECT_EQ(0u, CoTime::getTime() % 1000u);
  const uint64_t now = CoTime::getTime();
  const uint64_t system = static_cast<uint64_t>(std::time(nullptr)) * 1000000u;
  // The smaller value is subtracted from the larger because unsigned numbers would wrap. Two
  // seconds are allowed, as std::time() drops the fraction.
  EXPECT_LE(now > system ? now - system : system - now, 2000000u);
}

TEST(cobase_spine_Time, MillisecondsOfAStamp) {
  // 1234567890 microseconds are 1234567 whole milliseconds, of which 567 lie past the last full
  // second.
  EXPECT_EQ(567, CoTime::getMsFromTime(1234567890u));
  EXPECT_EQ(0, CoTime::getMsFromTime(0));
  EXPECT_EQ(999, CoTime::getMsFromTime(999999u));
}

TEST(cobase_spine_Time, SleepWaitsAndANegativeSleepOnlyYields) {
  uint64_t start = CoTime::getMonotonicTime();
  CoTime::sleepMs(-5);
  CoTime::sleepMs(0);
  EXPECT_LT(CoTime::getMonotonicTime() - start, 50000u);
  start = CoTime::getMonotonicTime();
  CoTime::sleepMs(30);
  EXPECT_GE(CoTime::getMonotonicTime() - start, 30000u);
}

class cobase_spine_TimeZone : public ::testing::Test {
 protected:
  void SetUp() override {
    const char* tz = std::getenv("TZ");
    saved_ = tz != nullptr ? tz : "";
    // Remembers whether TZ was set at all, since an empty TZ is not the same as none.
    hadZone_ = tz != nullptr;
    setenv("TZ", "UTC", 1);
    // Makes the C library take up the changed variable.
    tzset();
  }
  void TearDown() override {
    if (hadZone_)
      setenv("TZ", saved_.c_str(), 1);
    else
      unsetenv("TZ");
    tzset();
  }
  std::string saved_;
  bool hadZone_ = false;
};

TEST_F(cobase_spine_TimeZone, TimeStringsInLocalTime) {
  EXPECT_EQ("00:00:00", CoTime::getTimeStr(0, nullptr));
  EXPECT_EQ("01/01/70", CoTime::getDateStr(0, nullptr));
  // 2001-09-09 01:46:40.250 UTC
  const uint64_t stamp = 1000000000250000u;
  // A null format selects the default form, and the 250 milliseconds do not appear.
  EXPECT_EQ("01:46:40", CoTime::getTimeStr(stamp, nullptr));
  EXPECT_EQ("2001-09-09", CoTime::getDateStr(stamp, "%Y-%m-%d"));
  std::string out = "old";
  CoTime::getTimeStr(out, stamp, "%H");
  EXPECT_EQ("01", out);
  tm local{};
  CoTime::getLocalTime(stamp, local);
  EXPECT_EQ(101, local.tm_year);
  EXPECT_EQ(40, local.tm_sec);
  // More than 63 characters, and an empty result, give an empty string.
  EXPECT_EQ("", CoTime::getTimeStr(stamp, std::string(64, 'x').c_str()));
  EXPECT_EQ(std::string(63, 'x'), CoTime::getTimeStr(stamp, std::string(63, 'x').c_str()));
  EXPECT_EQ("", CoTime::getTimeStr(stamp, ""));
  EXPECT_EQ(8u, CoTime::getCurrentTimeStr(nullptr).size());
}

}  // namespace
