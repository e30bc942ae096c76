// The ASCII-safe form of job names: explicit UTF-16LE bytes in Base64, surrogate pairs
// included, and a decoder that refuses what no writer produces.
#include <gtest/gtest.h>

#include <string>

#include "datamodel/jobs/jobrecord.h"

namespace {

TEST(JobName, EscapedForms) {
  struct Case {
    const wchar_t* name;
    const wchar_t* escaped;
  };
  const Case cases[] = {
      {L"Grüße", L"UTF16_RwByAPwA3wBlAA"},
      {L"\U0001F600", L"UTF16_PdgA3g"},       // one surrogate pair: 3D D8 00 DE
      {L"ÿÿÿ", L"UTF16_.wD.AP8A"},          // "/" of the Base64 text written as "."
      {L"UTF16_x", L"UTF16_VQBUAEYAMQA2AF8AeAA"},  // a plain name that looks escaped
  };
  for (const Case& c : cases) {
    EXPECT_TRUE(JobNameNeedsEscape(c.name));
    EXPECT_EQ(EscapeJobName(c.name), c.escaped);
    std::wstring back;
    ASSERT_TRUE(DecodeJobName(c.escaped, back)) << c.escaped;
    EXPECT_EQ(back, c.name);
  }
  EXPECT_FALSE(JobNameNeedsEscape(L"Shot 12 ~ final"));
  std::wstring back;
  ASSERT_TRUE(DecodeJobName(L"UTF16_/wD/AP8A", back));  // "/" reads like "."
  EXPECT_EQ(back, L"ÿÿÿ");
}

TEST(JobName, DecoderRefusesDamagedText) {
  const wchar_t* bad[] = {
      L"Grüße",                 // no prefix
      L"UTF16_Rw!yAPwA",        // a character outside the alphabet
      L"UTF16_RwBy",            // three bytes: an odd count
      L"UTF16_Pdg",             // a high surrogate without its partner (3D D8)
      L"UTF16_AN4",             // a low surrogate alone (00 DE)
      L"UTF16_RwAAAGUA",        // a zero unit inside the name
  };
  for (const wchar_t* text : bad) {
    std::wstring out = L"unchanged";
    EXPECT_FALSE(DecodeJobName(text, out)) << text;
    EXPECT_TRUE(out.empty());
  }
  std::wstring out;
  EXPECT_TRUE(DecodeJobName(L"UTF16_.wD.AP8Ax", out));  // a single leftover is ignored
  EXPECT_EQ(out, L"ÿÿÿ");
}

TEST(JobName, SafeNamesFitTheRecord) {
  std::wstring safe;
  EXPECT_TRUE(MakeSafeJobName(std::wstring(93, L'é').c_str(), safe));
  EXPECT_EQ(safe.size(), 254u);
  EXPECT_FALSE(MakeSafeJobName(std::wstring(94, L'é').c_str(), safe));
  // The limit counts UTF-16 units: 46 pairs fit, 47 do not.
  std::wstring pairs;
  for (int i = 0; i < 46; ++i) pairs += L'\U0001F600';
  EXPECT_TRUE(MakeSafeJobName(pairs.c_str(), safe));
  pairs += L'\U0001F600';
  EXPECT_FALSE(MakeSafeJobName(pairs.c_str(), safe));
  EXPECT_TRUE(MakeSafeJobName(std::wstring(255, L'a').c_str(), safe));
  EXPECT_FALSE(MakeSafeJobName(std::wstring(256, L'a').c_str(), safe));
}

}  // namespace
