/*
 * Pins down what CStr and CStr2 do at their edges: missing versus empty buffers, ordering,
 * editing, searching, formatting and UTF-8. A text with no buffer and one with an allocated empty
 * buffer compare equal, so the tests tell them apart with HasBuffer(). Each test builds its own
 * values, so their order does not matter.
 */
#include "foundation/core/cstr.h"
#include "tests/foundation/core/cstr_printer.h"

#include <gtest/gtest.h>

#include <string>

namespace {

using QSString::CStr;
using QSString::CStr2;

CStr EmptyBuffer() {
  CStr s;
  // Constructing from L"" would leave the text without a buffer; assigning L"" allocates one.
  s = L"";
  return s;
}

TEST(CStr, NullAndEmptyTexts) {
  for (const wchar_t* source : {static_cast<const wchar_t*>(nullptr), L""}) {
    CStr s(source);
    EXPECT_FALSE(s.HasBuffer());
    EXPECT_STREQ(s.Data(), L"");
    EXPECT_EQ(s.Length(), 0);
    EXPECT_TRUE(s.IsNull());
  }
  const CStr emptySource = EmptyBuffer();
  CStr copyOfEmpty(emptySource);
  EXPECT_FALSE(copyOfEmpty.HasBuffer());  // copying an empty text allocates nothing

  CStr empty = EmptyBuffer();
  EXPECT_TRUE(empty.HasBuffer());
  EXPECT_TRUE(empty.IsNull());
  CStr assigned;
  assigned = empty;  // assignment keeps the allocated empty text
  EXPECT_TRUE(assigned.HasBuffer());
}

TEST(CStr, NoBufferOrdersBeforeEveryBuffer) {
  const CStr none;
  const CStr none2;
  const CStr empty = EmptyBuffer();
  const CStr a(L"a");
  // Equality sees only characters, while ordering also ranks a missing buffer first, so none ==
  // empty and none < empty hold together. Neither result can be derived from the other.
  EXPECT_TRUE(none == empty);
  EXPECT_FALSE(none != empty);
  // No buffer on this side.
  EXPECT_TRUE(none < empty);
  EXPECT_TRUE(none <= empty);
  EXPECT_FALSE(none > empty);
  EXPECT_FALSE(none >= empty);
  EXPECT_FALSE(none < none2);
  EXPECT_TRUE(none <= none2);
  EXPECT_TRUE(none >= none2);
  // A buffer on this side and none on the other.
  EXPECT_FALSE(empty < none);
  EXPECT_FALSE(empty <= none);
  EXPECT_TRUE(empty > none);
  EXPECT_TRUE(empty >= none);
  // Between buffers: by characters, a prefix first.
  EXPECT_TRUE(empty < a);
  EXPECT_TRUE(CStr(L"ab") < CStr(L"abc"));
  EXPECT_TRUE(CStr(L"abd") > CStr(L"abc"));
  EXPECT_TRUE(CStr(L"abc") <= CStr(L"abc"));
  EXPECT_FALSE(CStr(L"abc") < CStr(L"abc"));
}

TEST(CStr, OrderingFollowsUtf16Units) {
  // U+1F600 is D83D DE00 in UTF-16, so it sorts before U+FFFD although its code is larger.
  EXPECT_TRUE(CStr(L"\U0001F600") < CStr(L"\uFFFD"));
  EXPECT_TRUE(CStr(L"\uD7FF") < CStr(L"\U0001F600"));
  EXPECT_TRUE(CStr(L"\U0001F600") < CStr(L"\U0001F601"));
  // U+10000 is D800 DC00 in UTF-16, so its first unit sorts below E000 although the code point is
  // larger.
  EXPECT_LT(gCompareUtf16Order(L"\U00010000", L"\uE000"), 0);
  EXPECT_EQ(gCompareUtf16Order(nullptr, L""), 0);
}

// For Resize, a is the new length and b is unused; for Remove and Substr, a is the start and b the
// count.
struct EditCase {
  const wchar_t* text;
  int a;
  int b;
  const wchar_t* expected;
};

TEST(CStr, ResizeRemoveAndSubstr) {
  // Growing pads with spaces, even when there was no buffer before.
  for (const auto& c : std::initializer_list<EditCase>{{L"ab", 5, 0, L"ab   "}, {L"abc", 1, 0, L"a"}, {nullptr, 3, 0, L"   "}}) {
    CStr s(c.text);
    s.Resize(c.a);
    EXPECT_EQ(s, c.expected) << c.a;
  }
  CStr freed(L"abc");
  freed.Resize(0);
  EXPECT_FALSE(freed.HasBuffer());

  // A range that does not fit is ignored, not clipped: start 3 plus count 2 passes length 4, so
  // "abcd" stays whole.
  for (const auto& c : std::initializer_list<EditCase>{
           {L"abcd", 1, 2, L"ad"}, {L"abcd", 3, 2, L"abcd"}, {L"abcd", 0, 4, L""}, {L"abcd", -1, 1, L"abcd"}}) {
    CStr s(c.text);
    s.Remove(c.a, c.b);
    EXPECT_EQ(s, c.expected) << c.a << "," << c.b;
  }
  EXPECT_EQ(CStr(L"abcd").Remove(2), L"ab");
  EXPECT_EQ(CStr(L"abcd").Remove(4), L"abcd");

  // Unlike Remove, Substr clips the count: start 2 with count 10 yields the four characters left.
  for (const auto& c : std::initializer_list<EditCase>{
           {L"abcdef", 2, 10, L"cdef"}, {L"abcdef", 6, 1, L""}, {L"abcdef", -1, 2, L""}, {L"abcdef", 1, 0, L""}, {L"abcdef", 0, 3, L"abc"}}) {
    EXPECT_EQ(CStr(c.text).Substr(c.a, c.b), c.expected) << c.a << "," << c.b;
  }
  EXPECT_FALSE(CStr().Substr(0, 1).HasBuffer());
}

TEST(CStr, SearchAndLines) {
  const CStr path(L"a/b/c");
  EXPECT_EQ(path.First(L'/'), 1);
  EXPECT_EQ(path.Last(L'/'), 3);
  EXPECT_EQ(path.First(L'x'), -1);
  EXPECT_EQ(CStr().First(L'/'), -1);
  EXPECT_EQ(CStr().Last(L'/'), -1);
  EXPECT_EQ(CStr(L"\nab\ncd").Lines(), 1);  // a line feed in the first position is not counted
  // Line feeds are counted, not lines, so the one at the end counts too.
  EXPECT_EQ(CStr(L"ab\ncd\n").Lines(), 2);
  EXPECT_EQ(CStr().Lines(), 0);
}

TEST(CStr, AppendRules) {
  CStr s;
  s += L"";
  EXPECT_TRUE(s.HasBuffer());  // as operator=: an empty text gives an empty buffer
  CStr t;
  t += CStr();
  EXPECT_FALSE(t.HasBuffer());
  CStr u(L"ab");
  u += L"cd";
  u.Append(CStr(L"ef"));
  u += static_cast<const wchar_t*>(nullptr);
  EXPECT_EQ(u, L"abcdef");
  EXPECT_EQ(u + CStr(L"!"), L"abcdef!");
  // The source lies in the buffer being extended, so its characters must outlive any reallocation.
  u += u;  // appending itself
  EXPECT_EQ(u, L"abcdefabcdef");
  u = u.Data() + 6;  // assigning a text out of its own buffer
  EXPECT_EQ(u, L"abcdef");
}

TEST(CStr, CaseChangesOnlyAsciiLetters) {
  CStr s(L"abc\u00e9XYZ1");
  s.ToUpper();
  EXPECT_EQ(s, L"ABC\u00e9XYZ1");
  s.ToLower();
  EXPECT_EQ(s, L"abc\u00e9xyz1");
}

TEST(CStr, PrintfCutsAt511) {
  CStr s;
  EXPECT_EQ(s.Printf(L"%d-%s", 7, L"x"), 3);
  EXPECT_EQ(s, L"7-x");
  const std::wstring big(600, L'x');
  // A cut result returns -1 but keeps the first 511 characters, so the return value cannot serve
  // as the length.
  EXPECT_EQ(s.Printf(L"%s", big.c_str()), -1);
  EXPECT_EQ(s.Length(), 511);
  EXPECT_EQ(s.Printf(L"%s", std::wstring(511, L'y').c_str()), 511);
  EXPECT_EQ(s.Printf(L""), 0);
  EXPECT_TRUE(s.HasBuffer());
}

TEST(CStr, Utf8Forms) {
  const CStr s = CStr::FromUtf8("caf\xC3\xA9 \xF0\x9F\x98\x80");
  EXPECT_EQ(s, L"caf\u00e9 \U0001F600");
  EXPECT_EQ(s.Utf8(), "caf\xC3\xA9 \xF0\x9F\x98\x80");
}

TEST(CStr2, AppendCharacterAndLines) {
  CStr2 s;
  s += L'x';
  EXPECT_EQ(s, L"x");
  s += L'y';
  EXPECT_EQ(s, L"xy");
  s += L"z";
  EXPECT_EQ(s, L"xyz");

  // Both \r\n and \n\r count as one break; otherwise an extra empty line would shift the later
  // indexes.
  const CStr2 text(L"one\r\ntwo\n\rthree\nfour");
  EXPECT_EQ(text.GetLine(0), L"one");
  EXPECT_EQ(text.GetLine(1), L"two");
  EXPECT_EQ(text.GetLine(2), L"three");
  EXPECT_EQ(text.GetLine(3), L"four");
  EXPECT_FALSE(text.GetLine(4).HasBuffer());
  EXPECT_FALSE(CStr2().GetLine(0).HasBuffer());
}

}  // namespace
