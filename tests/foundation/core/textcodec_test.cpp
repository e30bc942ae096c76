#include "foundation/core/textcodec.h"

#include <gtest/gtest.h>

#include <string>

namespace {

std::string Hex(const std::string& bytes) {
  static const char* digits = "0123456789ABCDEF";
  std::string out;
  for (unsigned char b : bytes) {
    if (!out.empty()) out += ' ';
    out += digits[b >> 4];
    out += digits[b & 15];
  }
  return out;
}

TEST(TextCodec, Utf16LittleEndianBytesWithSurrogates) {
  const std::wstring text = L"A\u00e9\u20ac\U0001F600";
  const std::string bytes = fc::WideToUtf16LE(text);
  EXPECT_EQ(Hex(bytes), "41 00 E9 00 AC 20 3D D8 00 DE");
  EXPECT_EQ(fc::Utf16LEToWide(bytes.data(), bytes.size()), text);
  // A lone surrogate decodes to U+FFFD; a trailing odd byte is ignored.
  const std::string lone("\x00\xD8\x41\x00\x42", 5);
  EXPECT_EQ(fc::Utf16LEToWide(lone.data(), lone.size()), L"\uFFFDA");
  // A value that is not a character is encoded as U+FFFD rather than as garbage.
  const wchar_t bad[] = {static_cast<wchar_t>(0x110000), static_cast<wchar_t>(0xD800), 0};
  EXPECT_EQ(Hex(fc::WideToUtf16LE(bad, 2)), "FD FF FD FF");
}

TEST(TextCodec, Utf16UnitCounts) {
  EXPECT_EQ(fc::Utf16Units(L"a\U0001F600b"), 4u);
  EXPECT_EQ(fc::Utf16Units(nullptr), 0u);
  EXPECT_EQ(fc::WideLengthWithinUtf16Units(L"ab\U0001F600c", 3), 2u);  // a pair is never split
  EXPECT_EQ(fc::WideLengthWithinUtf16Units(L"ab\U0001F600c", 4), 3u);
  EXPECT_EQ(fc::WideLengthWithinUtf16Units(L"abc", 10), 3u);
}

TEST(TextCodec, Utf8RoundTripAndMalformedInput) {
  const std::wstring text = L"x\u00e9\u4f60\U0001F600";
  EXPECT_EQ(fc::WideToUtf8(text), "x\xC3\xA9\xE4\xBD\xA0\xF0\x9F\x98\x80");
  EXPECT_EQ(fc::Utf8ToWide(fc::WideToUtf8(text)), text);
  EXPECT_EQ(fc::Utf8ToWide("a\xC3"), L"a\uFFFD");            // cut sequence
  EXPECT_EQ(fc::Utf8ToWide("\xC0\xAF"), L"\uFFFD\uFFFD");     // overlong
  EXPECT_EQ(fc::Utf8ToWide("\xED\xA0\x80"), L"\uFFFD\uFFFD\uFFFD");  // encoded surrogate
  EXPECT_EQ(fc::Utf8ToWide(static_cast<const char*>(nullptr)), L"");
  // ASCII before, between and after other characters, and a character no encoding has.
  const std::wstring mixed = std::wstring(L"<a>\u00e9</a>") + static_cast<wchar_t>(0x110000) + L"z";
  EXPECT_EQ(fc::WideToUtf8(mixed), "<a>\xC3\xA9</a>\xEF\xBF\xBDz");
  EXPECT_EQ(fc::Utf8ToWide("<a>\xC3\xA9</a>\xC3z"), L"<a>\u00e9</a>\uFFFDz");
  EXPECT_EQ(fc::WideToUtf8(L"plain"), "plain");
  EXPECT_EQ(fc::Utf8ToWide("plain"), L"plain");
}

struct CodePageCase {
  uint32_t codePage;
  const char* bytes;
  const wchar_t* text;
};

TEST(TextCodec, CodePagesThroughIconv) {
  const CodePageCase cases[] = {
      {1252, "\x80 caf\xE9", L"\u20ac caf\u00e9"},
      {936, "\xC4\xE3\xBA\xC3", L"\u4f60\u597d"},
      {932, "\x82\xA0\x83\x41", L"\u3042\u30a2"},
      {949, "\xC7\xD1", L"\ud55c"},
      {65001, "\xE2\x82\xAC", L"\u20ac"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(fc::CodePageToWide(c.codePage, c.bytes), c.text) << c.codePage;
    EXPECT_EQ(fc::WideToCodePage(c.codePage, c.text), c.bytes) << c.codePage;
  }
  // Characters the code page lacks become '?'; undecodable bytes become U+FFFD.
  EXPECT_EQ(fc::WideToCodePage(1252, L"a\u4f60b"), "a?b");
  EXPECT_EQ(fc::CodePageToWide(932, "a\x82"), L"a\uFFFD");
  std::wstring out = L"old";
  EXPECT_FALSE(fc::CodePageToWide(99999, "x", 1, out));
  EXPECT_TRUE(out.empty());
}

TEST(TextCodec, AnsiCodePageIsASetting) {
  // The "ANSI" code page is UTF-8 unless a program sets another one.
  EXPECT_EQ(fc::AnsiCodePage(), 65001u);
  EXPECT_EQ(fc::CodePageToWide(fc::kCodePageAnsi, "\xC3\xA9"), L"\u00e9");
  EXPECT_EQ(fc::CodePageIconvName(0), "UTF-8");
  fc::SetAnsiCodePage(1252);
  EXPECT_EQ(fc::CodePageToWide(fc::kCodePageAnsi, "\xE9"), L"\u00e9");
  EXPECT_EQ(fc::CodePageIconvName(0), "CP1252");
  fc::SetAnsiCodePage(0);
  EXPECT_EQ(fc::AnsiCodePage(), 65001u);
}

}  // namespace
