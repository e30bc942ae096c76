// String utilities: natural order, formatting into strings, boolean text and the value/text
// conversions.
#include <gtest/gtest.h>

#include <algorithm>
#include <clocale>
#include <cstdint>
#include <utility>
#include <vector>

#include "osal/StringUtil.h"

using namespace Conduit;

namespace {

// Runs the string helpers over tables of inputs, with most of the weight on edge cases: leading
// zeros, numbers too large for 64 bits, null pointers, and results at a length limit. The
// comparison promises a sign rather than a size, so signOf() reduces its result to -1, 0 or 1
// before the table check. Output strings often start with old text, to show that a call replaces
// the content even when the result is empty. One test changes the locale of the whole process and
// has to restore it.
int signOf(int v) { return v < 0 ? -1 : (v > 0 ? 1 : 0); }

TEST(cobase_strings_Natural, CompareTable) {
  // Digit runs compare by value, so "file2" comes before "file10". Leading zeros still count:
  // "a01" and "a1" are not equal, and "007" comes before "7".
  struct Row {
    const char* a;
    const char* b;
    bool caseSensitive;
    int expected;
  } rows[] = {
      {"file2", "file10", true, -1},
      {"a01", "a1", true, -1},
      {"007", "7", true, -1},
      {"7", "07", true, 1},
      {"00", "0", true, 1},       // both start with '0': the longer run continues past the shorter
      {"a9", "a10", true, -1},
      {"a", "a0", true, -1},
      {"a0", "a", true, 1},
      {"", "", true, 0},
      {"", "x", true, -1},
      {"B", "a", true, -1},
      {"B", "a", false, 1},
      {"A", "a", false, 0},
      {"A", "a", true, -1},
      {"x1y", "x1y", true, 0},
      {"1", "a", true, -1},       // digits before other characters
      {"a", "1", true, 1},
      {"img12b", "img12a", true, 1},
      {"v18446744073709551615", "v18446744073709551616", true, -1},  // the largest 64-bit run fits
      {"v99999999999999999999x", "v5", true, 1},                     // too large sorts last
      {"v5", "v99999999999999999999x", true, -1},
      {"v99999999999999999999b", "v99999999999999999999a", true, 1},  // both too large: the rest
      {"v99999999999999999999A", "v99999999999999999999a", false, 0},
      {"\xc3\xa9", "e", true, -1},  // bytes above 127 compare as negative characters
      {"\xc3\xa9", "e", false, -1},
  };
  for (const Row& row : rows)
    EXPECT_EQ(row.expected, signOf(StringUtil::alphaNumCompare(row.a, row.b, row.caseSensitive)))
        << row.a << " vs " << row.b << (row.caseSensitive ? " case" : " nocase");
  // Null is accepted and sorts before text, and two nulls are equal. These checks skip signOf(),
  // so exactly -1, 0 and 1 are expected.
  EXPECT_EQ(0, StringUtil::alphaNumCompare(nullptr, nullptr, true));
  EXPECT_EQ(-1, StringUtil::alphaNumCompare(nullptr, "a", true));
  EXPECT_EQ(1, StringUtil::alphaNumCompare("a", nullptr, true));
  EXPECT_EQ(-1, signOf(StringUtil::alphaNumCompare(std::string("x2"), std::string("x10"), true)));
}

TEST(cobase_strings_Natural, Sorters) {
  std::vector<std::string> names{"img10", "img2", "img1", "IMG3"};
  // The default order ignores case, which puts "IMG3" between 2 and 10.
  std::sort(names.begin(), names.end(), AlphaNumStringSorter());
  EXPECT_EQ((std::vector<std::string>{"img1", "img2", "IMG3", "img10"}), names);
  // With case counted, the capital "I" sorts before every "i", whatever number follows.
  std::sort(names.begin(), names.end(), AlphaNumStringSorter(true, true));
  EXPECT_EQ((std::vector<std::string>{"IMG3", "img1", "img2", "img10"}), names);
  std::vector<const char*> chars{"b2", "a", "b10"};
  // Two false arguments turn the order round, so the numerically largest "b" comes first.
  std::sort(chars.begin(), chars.end(), AlphaNumCharSorter(false, false));
  EXPECT_STREQ("b10", chars[0]);
  EXPECT_STREQ("b2", chars[1]);
  EXPECT_STREQ("a", chars[2]);
}

TEST(cobase_strings_Format, SprintfAndStrftime) {
  std::string out = "old";
  // The result is 302 characters long. The short one that follows must leave none of it behind.
  StringUtil::sprintf(out, "%s-%d", std::string(300, 'x').c_str(), 5);
  EXPECT_EQ(std::string(300, 'x') + "-5", out);
  StringUtil::sprintf(out, "%d", 12);
  EXPECT_EQ("12", out);
  // A null format empties the string instead of leaving "12" in it.
  StringUtil::sprintf(out, nullptr);
  EXPECT_EQ("", out);

  tm t{};
  // tm counts years from 1900 and months from 0, so 101 and 8 mean September 2001.
  t.tm_year = 101;
  t.tm_mon = 8;
  t.tm_mday = 9;
  t.tm_hour = 1;
  StringUtil::strftime(out, "%Y-%m-%d %H", &t);
  EXPECT_EQ("2001-09-09 01", out);
  out = "old";
  StringUtil::strftime(out, "", &t);
  EXPECT_EQ("", out);
  // 511 characters is the longest result. One more gives an empty string, not a cut one.
  StringUtil::strftime(out, std::string(511, 'y').c_str(), &t);
  EXPECT_EQ(511u, out.size());
  StringUtil::strftime(out, std::string(512, 'y').c_str(), &t);
  EXPECT_EQ("", out);
  StringUtil::strftime(out, "%Y", nullptr);
  EXPECT_EQ("", out);
}

TEST(cobase_strings_Conversions, BooleanText) {
  // Case does not matter. The text is matched, not read as a number, so "2" is false although it
  // is not zero.
  struct Row {
    const char* text;
    bool value;
  } rows[] = {{"true", true}, {"TRUE", true}, {"1", true},   {"yes", true}, {"On", true},
              {"false", false}, {"0", false}, {"no", false}, {"", false},   {"2", false}};
  for (const Row& row : rows) EXPECT_EQ(row.value, StringUtil::toBool(row.text)) << row.text;
}

TEST(cobase_strings_Conversions, ToAndFromString) {
  // Unsigned values are written in hexadecimal with "0x" and no padding, signed ones in decimal.
  EXPECT_EQ("0xff", toString<unsigned int>(255u));
  EXPECT_EQ("0x0", toString<unsigned int>(0u));
  EXPECT_EQ("0x1234567890abcdef", toString<uint64_t>(0x1234567890abcdefULL));
  EXPECT_EQ("-17", toString<int>(-17));
  EXPECT_EQ("1.5", toString<float>(1.5f));
  EXPECT_EQ("1e+10", toString<float>(1e10f));
  EXPECT_EQ("1", toString<bool>(true));
  EXPECT_EQ("0", toString<bool>(false));
  EXPECT_EQ("text", toString<std::string>("text"));

  unsigned int u = 0;
  // Unsigned text is read as hexadecimal with or without the prefix.
  EXPECT_TRUE(fromString<unsigned int>("ff", u));
  EXPECT_EQ(255u, u);
  EXPECT_TRUE(fromString<unsigned int>("0xff", u));
  EXPECT_EQ(255u, u);
  // Text without a usable digit still returns true and sets zero, so the return value does not
  // tell a caller that the text was bad.
  EXPECT_TRUE(fromString<unsigned int>("zz", u));
  EXPECT_EQ(0u, u);
  uint64_t big = 0;
  fromString<uint64_t>("0x1234567890abcdef", big);
  EXPECT_EQ(0x1234567890abcdefULL, big);
  int i = 1;
  // Reading stops at the first character that does not belong to the number.
  fromString<int>("-42x", i);
  EXPECT_EQ(-42, i);
  fromString<int>("nope", i);
  EXPECT_EQ(0, i);
  float f = 0;
  fromString<float>(" 2.25", f);
  EXPECT_EQ(2.25f, f);
  fromString<float>("x", f);
  EXPECT_EQ(0.0f, f);
  bool b = false;
  fromString<bool>("yes", b);
  EXPECT_TRUE(b);
  std::string s;
  fromString<std::string>("copy", s);
  EXPECT_EQ("copy", s);
}

TEST(cobase_strings_Conversions, FloatsIgnoreTheProcessLocale) {
  const char* previous = std::setlocale(LC_NUMERIC, nullptr);
  // Copied because a later setlocale() call may overwrite the string it returned.
  std::string saved = previous != nullptr ? previous : "C";
  if (std::setlocale(LC_NUMERIC, "de_DE.UTF-8") == nullptr) GTEST_SKIP() << "de_DE.UTF-8 is not installed";
  // German writes a decimal comma, so a conversion that followed the locale would give "1,5" here
  // and stop at the point in "2.5" below.
  EXPECT_EQ("1.5", toString<float>(1.5f));
  float f = 0;
  fromString<float>("2.5", f);
  EXPECT_EQ(2.5f, f);
  std::setlocale(LC_NUMERIC, saved.c_str());
}

TEST(cobase_strings_Wrappers, CharAndStdString) {
  char buffer[8];
  CharStringWrapper chars(buffer);
  // The buffer starts uninitialised, so it must be cleared before it is read as text.
  chars.clear();
  EXPECT_STREQ("", chars.c_str());
  chars.push_back('o');
  chars.push_back('k');
  chars.push_terminator();
  EXPECT_STREQ("ok", chars.get());
  std::string text = "old";
  StdStringWrapper str(text);
  // Wrapping a string empties it at once, before anything is pushed.
  EXPECT_EQ("", text);
  str.push_back('h');
  str.push_back('i');
  str.push_terminator();
  EXPECT_EQ("hi", str.get());
  str.clear();
  EXPECT_STREQ("", str.c_str());
}

TEST(cobase_strings_Conversions, LineEndsBecomeSingleLineFeeds) {
  // A CR LF pair gives one line feed and a lone CR gives one too, so "\r\r\n\n\r" splits into CR,
  // CR LF, LF, CR and gives four. The last row passes its lengths because the embedded zero would
  // otherwise end the text.
  const std::pair<std::string, std::string> rows[] = {
      {"", ""},
      {"a\r\nb\rc\nd", "a\nb\nc\nd"},
      {"\r\r\n\n\r", "\n\n\n\n"},
      {"end\r", "end\n"},
      {std::string("nul\0\r\n", 6), std::string("nul\0\n", 5)},
  };
  for (const auto& [text, expected] : rows) EXPECT_EQ(expected, StringUtil::toLineFeeds(text));
}

}  // namespace
