/*
 * Fixes the exact output of the wide formatter against literal texts. WFormat and WFormatBuffer
 * take plain variable arguments and have to believe the format, while WFormatChecked gets typed
 * arguments and can refuse a conversion that does not fit. The zero-padding appenders are held to
 * the same output as the matching formats. The last test repeats number formatting and parsing
 * under a locale with a decimal comma, where the results must not change.
 */
#include "foundation/core/wformat.h"

#include <gtest/gtest.h>
#include <locale.h>

#include <cstdio>
#include <string>

#include "foundation/core/cstr.h"
#include "tests/foundation/core/cstr_printer.h"
#include "foundation/core/textparse.h"

namespace {

using fc::WFormat;

TEST(WFormat, StringsKeepTheWideMeaning) {
  // In this formatter %s and %ls take wide text, %S and %hs narrow text read as UTF-8, so the
  // bytes C3 A9 come out as one character.
  EXPECT_EQ(WFormat(L"%s|%ls|%S|%hs", L"wide", L"also", "narrow", "utf8 \xC3\xA9"),
            L"wide|also|narrow|utf8 \u00e9");
  EXPECT_EQ(WFormat(L"%c%c%C", L'a', 0x20AC, 'z'), L"a\u20acz");
  EXPECT_EQ(WFormat(L"[%5s][%-5s][%.2s][%.*s]", L"ab", L"ab", L"abcdef", 3, L"abcdef"), L"[   ab][ab   ][ab][abc]");
  // The casts matter: a variable argument carries no type, so a null must be passed as a real
  // pointer.
  EXPECT_EQ(WFormat(L"%s %hs", static_cast<const wchar_t*>(nullptr), static_cast<const char*>(nullptr)),
            L"(null) (null)");
  EXPECT_EQ(WFormat(L"%s", L"\U0001F600"), L"\U0001F600");
}

TEST(WFormat, IntegersAndLengthModifiers) {
  EXPECT_EQ(WFormat(L"%d %i %u %x %X %o", -5, 7, 4000000000u, 255, 255, 8), L"-5 7 4000000000 ff FF 10");
  EXPECT_EQ(WFormat(L"[%5d][%-5d][%05d][%+d][% d][%.3d][%#x]", 42, 42, 42, 42, 42, 7, 255),
            L"[   42][42   ][00042][+42][ 42][007][0xff]");
  // %ld reads 64 bits here, and I64 and I32 are accepted as size prefixes.
  EXPECT_EQ(WFormat(L"%ld %lld %I64d %I32d %zu", 1L << 40, -(1LL << 40), 1LL << 41, -3, static_cast<size_t>(9)),
            L"1099511627776 -1099511627776 2199023255552 -3 9");
  // The h and hh prefixes keep the low 16 or 8 bits: 70000 - 65536 = 4464 and 300 - 256 = 44.
  EXPECT_EQ(WFormat(L"%hd %hu %hhd", 70000, 70000, 300), L"4464 4464 44");
  EXPECT_EQ(WFormat(L"%u", -1), L"4294967295");
  EXPECT_EQ(WFormat(L"%08X", 0xFFAA0000u), L"FFAA0000");
  EXPECT_EQ(WFormat(L"[%*d][%-*d]", 4, 7, 3, 7), L"[   7][7  ]");
  // A negative width taken from the arguments means left alignment in the same width.
  EXPECT_EQ(WFormat(L"[%*d]", -4, 7), L"[7   ]");
}

TEST(WFormat, ZeroPaddedAppendersWriteWhatTheFormatWrites) {
  // Literal texts, so that a fault shared with the formatter would still show.
  const struct {
    int32_t v;
    int width;
    const wchar_t* d;  // "%0<width>d"
    const wchar_t* u;  // "%0<width>u"
  } cases[] = {
      {0, 2, L"00", L"00"},
      {7, 4, L"0007", L"0007"},
      {12345, 2, L"12345", L"12345"},
      {-5, 8, L"-0000005", L"4294967291"},
      {-1, 2, L"-1", L"4294967295"},
      {-42, 1, L"-42", L"4294967254"},
      {INT32_MIN, 2, L"-2147483648", L"2147483648"},
  };
  for (const auto& c : cases) {
    // The starting ">" shows that the appenders add to the text and do not replace it.
    std::wstring d = L">", u = L">";
    // The sign counts towards the width: -5 in width 8 has seven digits after it. INT32_MIN is
    // among the cases because its positive value does not fit in int32_t.
    fc::AppendZeroPaddedSigned(d, c.v, c.width);
    fc::AppendZeroPadded(u, static_cast<uint32_t>(c.v), c.width);
    EXPECT_EQ(d, std::wstring(L">") + c.d) << c.v;
    EXPECT_EQ(u, std::wstring(L">") + c.u) << c.v;
    EXPECT_EQ(d.substr(1), fc::WFormat(L"%0*d", c.width, c.v)) << c.v;
  }
}

TEST(WFormat, FloatingPoint) {
  EXPECT_EQ(WFormat(L"%.2f %f %e %g %G", 1.5, 2.25, 1500.0, 0.0001, 1e20), L"1.50 2.250000 1.500000e+03 0.0001 1E+20");
  EXPECT_EQ(WFormat(L"[%8.3f][%-8.1f][%+.0f]", 3.14159, 2.5, 2.0), L"[   3.142][2.5     ][+2]");
}

TEST(WFormat, LiteralsUnknownAndUnsafeConversions) {
  EXPECT_EQ(WFormat(L"100%%"), L"100%");
  EXPECT_EQ(WFormat(L"%y and %d", 5), L"%y and 5");  // an unknown conversion stays as written
  EXPECT_EQ(WFormat(L"tail %"), L"tail %");
  EXPECT_EQ(WFormat(L"tail %-0"), L"tail %-0");
  int written = 1234;
  // The pointer is still taken from the argument list although nothing is stored through it;
  // otherwise %d would read the pointer instead of 5.
  EXPECT_EQ(WFormat(L"a%nb%d", &written, 5), L"ab5");  // %n writes nothing
  EXPECT_EQ(written, 1234);
  EXPECT_EQ(WFormat(nullptr), L"");
}

TEST(WFormat, CountedBufferAlwaysTerminates) {
  wchar_t buf[4];
  // The size includes the terminator, so 4 leaves room for three characters. Longer output returns
  // -1 but keeps the part that fits; otherwise the result is the length without the terminator.
  EXPECT_EQ(fc::WFormatBuffer(buf, 4, L"%s", L"abcdef"), -1);
  EXPECT_STREQ(buf, L"abc");
  EXPECT_EQ(fc::WFormatBuffer(buf, 4, L"%d", 12), 2);
  EXPECT_STREQ(buf, L"12");
  EXPECT_EQ(fc::WFormatBuffer(buf, 4, L"abc"), 3);
  EXPECT_EQ(fc::WFormatBuffer(buf, 4, L"abcd"), -1);
  EXPECT_STREQ(buf, L"abc");
}

struct CheckedCase {
  const wchar_t* format;
  std::vector<fc::FmtArg> args;
  const wchar_t* expected;
};

TEST(WFormat, CheckedFormsPrintRawTextOnMismatch) {
  // One bad or missing argument is enough to return the raw format: "%d %d" with a single number
  // does not print that number. A width given by * is checked as well, so a text in its place is a
  // mismatch. 1.25 lies exactly between two results and rounds to the even digit, 1.2.
  const std::vector<CheckedCase> cases = {
      {L"#%d %s", {5, L"x"}, L"#5 x"},
      {L"%s", {5}, L"%s"},                      // a number where a text is expected
      {L"%d", {L"x"}, L"%d"},                   // a text where a number is expected
      {L"%d %d", {1}, L"%d %d"},                // an argument missing
      {L"%f", {1}, L"%f"},                      // an integer for a floating conversion
      {L"%.1f", {1.25}, L"1.2"},
      {L"%s and %S", {"utf8 \xC3\xA9", L"wide"}, L"utf8 \u00e9 and wide"},  // each string as what it is
      {L"%n", {static_cast<void*>(nullptr)}, L"%n"},
      {L"100%%", {}, L"100%"},
      {L"%*d|%-*s|", {3, 7, 4, L"ab"}, L"  7|ab  |"},
      {L"%*d", {L"3", 7}, L"%*d"},
      {L"%d", {1, 2}, L"1"},                    // extra arguments are ignored
      {L"%u %c %x", {-1, L'z', 255u}, L"4294967295 z ff"},
      {L"%p", {42}, L"000000000000002A"},
      {L"no conversions", {}, L"no conversions"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(fc::WFormatChecked(c.format, c.args.data(), c.args.size()), c.expected) << c.format;
  }
  EXPECT_EQ(fc::WFormatChecked(L"@#$ missing message: %d $#@", {9999}), L"@#$ missing message: 9999 $#@");
}

// Runs a test body under a decimal-comma locale for the whole process, restoring the
// previous one afterwards.
class DecimalCommaLocale : public ::testing::Test {
 protected:
  void SetUp() override {
    // With a null name setlocale only asks for the current setting. The answer is copied because
    // later calls may overwrite it, and it is taken first so that TearDown has a value to restore
    // even after a skip.
    previous_ = setlocale(LC_ALL, nullptr);
    if (setlocale(LC_ALL, "de_DE.UTF-8") == nullptr && setlocale(LC_ALL, "de_DE.utf8") == nullptr) {
      GTEST_SKIP() << "no decimal-comma locale (de_DE.UTF-8) is installed on this machine";
    }
    char probe[16];
    // Proves that the comma is really in force; under a locale with a point the test would pass
    // without showing anything.
    std::snprintf(probe, sizeof probe, "%.1f", 1.5);
    ASSERT_STREQ(probe, "1,5") << "the locale does not use a decimal comma";
  }
  void TearDown() override { setlocale(LC_ALL, previous_.c_str()); }
  std::string previous_;
};

TEST_F(DecimalCommaLocale, NumbersUseThePointWhateverTheLocale) {
  const std::string before = setlocale(LC_ALL, nullptr);
  EXPECT_EQ(WFormat(L"%.2f", 1.5), L"1.50");
  QSString::CStr s;
  s.Printf(L"%.2f|%g", 1.5, 0.25);
  EXPECT_EQ(s, L"1.50|0.25");
  CStrParse p;
  p = 2.25f;
  EXPECT_EQ(p, QSString::CStr(L"2.250000"));
  EXPECT_FLOAT_EQ(static_cast<float>(p), 2.25f);
  CStrParse q(L"1.75");
  // Reading needs the point too: a reader that followed the locale would stop at it and return 1.
  EXPECT_DOUBLE_EQ(static_cast<double>(q), 1.75);
  // The process locale is untouched.
  EXPECT_EQ(before, setlocale(LC_ALL, nullptr));
  char probe[16];
  // The C library still prints a comma, so the calls above did not get their point by switching
  // the process locale and leaving it switched.
  std::snprintf(probe, sizeof probe, "%.1f", 1.5);
  EXPECT_STREQ(probe, "1,5");
}

}  // namespace
