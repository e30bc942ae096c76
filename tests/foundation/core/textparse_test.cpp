/*
 * Pins down the behaviour of the text parsing helpers, with unusual results written out as
 * expected values. CStrParse turns booleans, numbers, MAC addresses and times into text and back;
 * the tests after it cover its trimming, searching and unquoting. nrRover is driven over writable
 * arrays because it changes the text while it walks. The remaining tests follow the growth of
 * CSimpleStream, the hex and blank scanners and the zero-filled allocator. Each test builds its
 * own objects, so their order does not matter.
 */
#include "foundation/core/textparse.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "tests/foundation/core/cstr_printer.h"

namespace {

using QSString::CStr;

TEST(CStrParse, Booleans) {
  CStrParse p;
  p.SetBoolean(true);
  EXPECT_EQ(p, CStr(L"Yes"));
  p.SetBoolean(false);
  EXPECT_EQ(p, CStr(L"No"));
  // Only the first character decides: y, Y or 1 means true. So "y..." is true while "true" is
  // false, and " Y" is false because the leading blank is not skipped.
  for (const wchar_t* t : {L"yes", L"Y", L"1", L"y..."}) EXPECT_TRUE(CStrParse(t).GetBoolean()) << t;
  for (const wchar_t* t : {L"0", L"N", L"true", L"", L" Y"}) EXPECT_FALSE(CStrParse(t).GetBoolean()) << t;
  const CStrParse quoted(L"a='Y' b=\"n\" c=1");
  // Positions count from 0: the opening quotes are at 2 and 8, the bare 1 is at 14, and 15 is the
  // length of the text.
  EXPECT_TRUE(quoted.Boolean(2));   // the quote is passed over
  EXPECT_FALSE(quoted.Boolean(8));
  EXPECT_TRUE(quoted.Boolean(14));
  EXPECT_FALSE(quoted.Boolean(15));  // past the end
  EXPECT_FALSE(quoted.Boolean(-1));
}

TEST(CStrParse, NumberWriters) {
  CStrParse p;
  EXPECT_EQ(p = -5, -5);
  EXPECT_EQ(p, CStr(L"-5"));
  p = 4294967295u;
  EXPECT_EQ(p, CStr(L"4294967295"));
  p = static_cast<short>(-2);
  EXPECT_EQ(p, CStr(L"-2"));
  p = static_cast<unsigned short>(65535);
  EXPECT_EQ(p, CStr(L"65535"));
  p = 2.25f;
  EXPECT_EQ(p, CStr(L"2.250000"));
  p = 1.5;
  EXPECT_EQ(p, CStr(L"1.500000"));
  // The value is -2^40, which does not fit in 32 bits, so a writer that narrowed it would fail
  // here.
  p = static_cast<int64_t>(-(1LL << 40));
  EXPECT_EQ(p, CStr(L"-1099511627776"));
}

TEST(CStrParse, NumberReaders) {
  EXPECT_EQ(static_cast<int>(CStrParse(L"  42xyz")), 42);
  EXPECT_EQ(static_cast<int>(CStrParse(L"-17")), -17);
  EXPECT_EQ(static_cast<int>(CStrParse(L"abc")), 0);
  EXPECT_EQ(static_cast<int>(CStrParse()), 0);
  // A negative text read as unsigned wraps modulo 2^32, so "-1" gives the largest value.
  EXPECT_EQ(static_cast<uint32_t>(CStrParse(L"-1")), 0xFFFFFFFFu);
  EXPECT_EQ(static_cast<uint32_t>(CStrParse(L"4294967295")), 0xFFFFFFFFu);
  // The short forms keep the low 16 bits: 70000 - 65536 = 4464, and 65537 - 65536 = 1.
  EXPECT_EQ(static_cast<short>(CStrParse(L"70000")), 4464);
  EXPECT_EQ(static_cast<unsigned short>(CStrParse(L"65537")), 1);
  EXPECT_EQ(static_cast<int64_t>(CStrParse(L"1099511627776")), 1099511627776LL);
  EXPECT_FLOAT_EQ(static_cast<float>(CStrParse(L"2.25")), 2.25f);
  EXPECT_DOUBLE_EQ(static_cast<double>(CStrParse(L" 1e3")), 1000.0);
  EXPECT_DOUBLE_EQ(static_cast<double>(CStrParse(L"1,5")), 1.0);  // the decimal point is always "."
  EXPECT_DOUBLE_EQ(static_cast<double>(CStrParse(L"x")), 0.0);
}

TEST(CStrParse, MacAndTimeForms) {
  const tag_GMAC mac{{0x00, 0x1A, 0x2B, 0x3C, 0x4D, 0x5E, 0x00, 0x00}};
  CStrParse p;
  p = mac;
  EXPECT_EQ(p, CStr(L"001A2B3C4D5E0000"));
  EXPECT_TRUE(static_cast<tag_GMAC>(CStrParse(L"001a2b3c4d5e0000")) == mac);
  // An empty text must give a zero address, not leave the bytes unset.
  const tag_GMAC zeroMac = CStrParse(L"");
  EXPECT_TRUE(gIsMacNull(&zeroMac));

  // The third field is the day of the week and the fourth the day of the month. The text puts the
  // day of the week last, so 3 becomes the closing "-03" and 5 the day in the date.
  const tag_GTIME t{2014, 3, 3, 5, 7, 8, 9, 10};
  p = t;
  EXPECT_EQ(p, CStr(L"2014/03/05-07:08:09:0010-03"));
  const tag_GTIME back = p;
  EXPECT_EQ(0, std::memcmp(&back, &t, sizeof t));
  // Text that is no time yields zero fields, with no error to check.
  const tag_GTIME zero = CStrParse(L"garbage");
  EXPECT_EQ(zero.year, 0);
  EXPECT_EQ(zero.millisecond, 0);
}

TEST(CStrParse, EqualityQuirks) {
  EXPECT_FALSE(CStrParse() == L"");       // two empty texts are not equal
  EXPECT_FALSE(CStrParse(L"") == L"");
  EXPECT_TRUE(CStrParse() != L"");
  EXPECT_TRUE(CStrParse(L"abc") == L"abc");
  EXPECT_FALSE(CStrParse(L"abc") == L"abcd");
  // Comparing with one character looks at the first character only, so "xy" equals 'x'.
  EXPECT_TRUE(CStrParse(L"xy") == L'x');
  EXPECT_TRUE(CStrParse(L"xy") != L'y');
  EXPECT_FALSE(CStrParse() == L'x');
  EXPECT_FALSE(CStrParse() != L'x');  // without a buffer both are false
  EXPECT_TRUE(CStrParse(L"abc") == CStrParse(L"abc"));
}

TEST(CStrParse, BlanksTrimsAndFind) {
  // The result is an index, and a text of blanks only gives the index of its terminator. A start
  // beyond the end gives 0 instead, as the next line shows, so 0 does not prove that a character
  // was found there.
  EXPECT_EQ(CStrParse(L"   ").FirstNonBlank(0), 3);
  EXPECT_EQ(CStrParse(L"abc").FirstNonBlank(5), 0);
  EXPECT_EQ(CStrParse(L"a \t\r\nb").FirstNonBlank(1), 5);
  EXPECT_EQ(CStrParse(L"123ab").FirstNonNumber(0), 3);
  EXPECT_EQ(CStrParse(L"123").FirstNonNumber(1), 3);

  // On a text of blanks only, LTrim gives up the buffer while RTrim keeps it with length 0.
  // Callers that test HasBuffer see the difference.
  CStrParse l(L" \t ");
  l.LTrim();
  EXPECT_FALSE(l.HasBuffer());
  CStrParse r(L"   ");
  r.RTrim();
  EXPECT_TRUE(r.HasBuffer());
  EXPECT_EQ(r.Length(), 0);
  CStrParse both(L"  ab c \r\n");
  both.LTrim();
  both.RTrim();
  EXPECT_EQ(both, CStr(L"ab c"));
  CStrParse num(L"0042x");
  num.LTrimNumber();
  EXPECT_EQ(num, CStr(L"x"));

  // ClearLf cuts at the first CR or LF and drops all that follows, not just the line-end
  // characters.
  CStrParse crlf(L"ab\r\ncd");
  crlf.ClearLf();
  EXPECT_EQ(crlf, CStr(L"ab"));
  CStrParse lf(L"ab\ncd\r");
  lf.ClearLf();
  EXPECT_EQ(lf, CStr(L"ab"));

  const CStrParse hay(L"abcabc");
  EXPECT_EQ(hay.Find(L"bc", 0), 1);
  // The search starts at the given index, but the result still counts from the start of the text:
  // from 2, the match is reported at 4.
  EXPECT_EQ(hay.Find(L"bc", 2), 4);
  EXPECT_EQ(hay.Find(L"bc", 6), -1);
  EXPECT_EQ(hay.Find(L"zz", 0), -1);
  EXPECT_EQ(CStrParse().Find(L"a", 0), -1);

  CStrParse n;
  n.NCopy(L"abcdef", 3);
  EXPECT_EQ(n, CStr(L"abc"));
  // The count is an upper limit, so a shorter source ends the copy at its terminator. A null
  // source leaves no buffer at all.
  n.NCopy(L"ab", 10);
  EXPECT_EQ(n, CStr(L"ab"));
  n.NCopy(nullptr, 3);
  EXPECT_FALSE(n.HasBuffer());
  EXPECT_EQ(CStrParse(L"abcdef", 2), CStr(L"ab"));
  EXPECT_EQ(CStrParse(L"ab", 5), CStr(L"ab"));
}

TEST(CStrParse, Clean) {
  // Leading blanks go first. If a quote follows, the text runs to the matching quote, or to the
  // end when there is none, and what follows the closing quote is dropped. Blanks at the end of
  // the result go too, even inside quotes: " 'ab '" gives "ab".
  const std::vector<std::pair<const wchar_t*, const wchar_t*>> cases = {
      {L" 'ab '", L"ab"},      {L"ab   ", L"ab"},        {L"   ", L""},
      {L"\"x y\" z", L"x y"},  {L"'abc", L"abc"},         {L"\t\"q\"", L"q"},
      {L"plain", L"plain"},    {L"''", L""},
  };
  for (const auto& [in, expected] : cases) {
    const CStrParse source(in);
    // The old content shows that Clean replaces its target and does not append to it.
    CStrParse out(L"old");
    source.Clean(out);
    EXPECT_EQ(out, CStr(expected)) << "[" << CStr(in).Utf8() << "]";
    EXPECT_EQ(source, CStr(in));  // the source is unchanged
    CStrParse self(in);
    self.Clean();
    EXPECT_EQ(self, CStr(expected));
  }
}

TEST(NrRover, WalksTokensAndRestoresTheText) {
  wchar_t text[] = L"a,,b,";
  nrRover rover(text, L',');
  // Next returns a pointer into the walked text, ended by a terminator written over the separator.
  // The next call puts that separator back, so each token is copied before the walk goes on.
  std::vector<std::wstring> tokens;
  while (wchar_t* t = rover.Next()) tokens.emplace_back(t);
  EXPECT_EQ(tokens, (std::vector<std::wstring>{L"a", L"", L"b", L""}));
  EXPECT_STREQ(text, L"a,,b,");
  EXPECT_EQ(rover.Next(), nullptr);  // single pass

  // An empty text has no tokens, although an empty piece before, between or after separators
  // counts as one.
  wchar_t empty[] = L"";
  EXPECT_EQ(nrRover(empty, L',').Next(), nullptr);

  wchar_t one[] = L"abc";
  nrRover single(one, L',');
  EXPECT_STREQ(single.Next(), L"abc");
  EXPECT_EQ(single.Next(), nullptr);

  wchar_t lead[] = L",x";
  nrRover leading(lead, L',');
  EXPECT_STREQ(leading.Next(), L"");
  EXPECT_STREQ(leading.Next(), L"x");
  EXPECT_EQ(leading.Next(), nullptr);
  EXPECT_STREQ(lead, L",x");

  wchar_t abandoned[] = L"p,q,r";
  nrRover partial(abandoned, L',');
  partial.Next();
  partial.Next();
  // The first comma is back, but the second is still a terminator because no third call restored
  // it. The explicit length 5 makes the comparison go past that embedded zero.
  EXPECT_EQ(std::wstring(abandoned, 5), std::wstring(L"p,q\0r", 5));  // cut after the last token taken
}

TEST(CSimpleStream, GrowthAndConversion) {
  CSimpleStream s;
  EXPECT_EQ(s.Buffer(), nullptr);
  EXPECT_EQ(s.Length(), 0u);
  ASSERT_TRUE(s.Init(4));
  ASSERT_TRUE(s.Add(L"0123456789"));
  EXPECT_EQ(s.Capacity(), 15);  // 4 + max(4, 11)
  EXPECT_EQ(s.Length(), 10u);
  EXPECT_STREQ(s.Buffer(), L"0123456789");
  ASSERT_TRUE(s.Add(L"ab"));
  EXPECT_EQ(s.Capacity(), 15);
  ASSERT_TRUE(s.Add(L"cd"));  // 14 characters and the terminator still fit
  EXPECT_EQ(s.Capacity(), 15);
  // Fifteen characters and the terminator need 16 places, one more than the 15 available, so the
  // capacity becomes 15 + 4 = 19.
  ASSERT_TRUE(s.Add(L"e"));  // now it grows by the step (4)
  EXPECT_EQ(s.Capacity(), 19);
  EXPECT_STREQ(s.Buffer(), L"0123456789abcde");

  CSimpleStream fresh;
  ASSERT_TRUE(fresh.Add(L"xyz"));
  // Without Init, the first short text brings the capacity to 256.
  EXPECT_EQ(fresh.Capacity(), 256);
  // The second argument is the code page of the bytes: E9 is one character in 1252, and the three
  // bytes E2 82 AC are one in UTF-8 (65001). Length counts wide characters: 3 + 4 + 2 = 9.
  ASSERT_TRUE(fresh.AddCP("caf\xE9", 1252));
  ASSERT_TRUE(fresh.AddCP(" \xE2\x82\xAC", 65001));
  EXPECT_STREQ(fresh.Buffer(), L"xyzcaf\u00e9 \u20ac");
  EXPECT_EQ(fresh.Length(), 9u);
}

TEST(TextScanners, HexAndBlanks) {
  // Only spaces are skipped in front, not tabs, and only upper-case letters count as digits: "1f"
  // stops after the 1. Eight F digits fill all 32 bits and read as -1.
  const std::vector<std::pair<const wchar_t*, int>> hex = {
      {L"  1F", 31}, {L"1f", 1}, {L"", 0}, {L"G1", 0}, {L"\t1F", 0}, {L"FFFFFFFF", -1}, {L"0A B", 10}};
  for (const auto& [text, value] : hex) EXPECT_EQ(gParseHex(text), value) << CStr(text).Utf8();
  EXPECT_EQ(gParseHex(nullptr), 0);

  wchar_t text[] = L" \t ab cd";
  EXPECT_EQ(gFirstNonBlank(text), text + 3);
  EXPECT_EQ(gFirstBlank(text + 3), text + 5);
  // With no blank left, the result points at the terminator and is not null.
  EXPECT_EQ(*gFirstBlank(text + 6), 0);
  EXPECT_EQ(gFirstBlank(static_cast<wchar_t*>(nullptr)), nullptr);
  EXPECT_EQ(gFirstNonBlank(static_cast<wchar_t*>(nullptr)), nullptr);
}

TEST(GMalloc, ZeroFilledAndBounded) {
  auto* p = static_cast<unsigned char*>(gMalloc(13));
  ASSERT_NE(p, nullptr);
  for (int i = 0; i < 16; ++i) EXPECT_EQ(p[i], 0) << i;  // (13 + 8) rounded down to 8: 16 bytes
  gFree(p);
  // A size of 0 still gives a block that must be freed.
  void* zero = gMalloc(0);
  EXPECT_NE(zero, nullptr);
  gFree(zero);
  EXPECT_EQ(gMalloc(0x0FFFFFF8u), nullptr);
  gFree(nullptr);
}

}  // namespace
