// The five translated UI tables against the English one: every text keeps the English text's
// printf conversions and markup tags in order, is plain ASCII with well-formed character
// references in its own script, and is translated wherever the language has a word of its
// own. The few texts that stay as in English are listed per language below.
#include <gtest/gtest.h>

#include <regex>
#include <set>
#include <string>
#include <vector>

#include "src/WebMonitor/uistrings.h"

using namespace webmon;

namespace {

// The printf conversions and the markup tags of a text, in order.
std::vector<std::string> specifiersAndTags(const std::string& text) {
  static const std::regex pattern(R"(%[-+ #0]*[0-9*]*(\.[0-9*]+)?(hh|h|ll|l|L|z|j|t)?[diouxXeEfFgGaAcspnS%]|<[^>]*>)");
  std::vector<std::string> out;
  for (auto it = std::sregex_iterator(text.begin(), text.end(), pattern); it != std::sregex_iterator(); ++it) {
    out.push_back(it->str());
  }
  return out;
}

struct Reference {
  bool named;
  std::string name;  // the name, or the decimal number of a numeric reference
};

// Splits a text's character references out; false when an '&' starts a malformed one. A bare
// '&' followed by a blank (as in "Apply & Restart") is text, not a reference.
bool collectReferences(const std::string& text, std::vector<Reference>& refs) {
  static const std::regex named(R"(&([A-Za-z]+);)");
  static const std::regex numeric(R"(&#([0-9]{2,7});)");
  for (size_t at = text.find('&'); at != std::string::npos; at = text.find('&', at + 1)) {
    if (at + 1 < text.size() && text[at + 1] == ' ') continue;
    std::smatch m;
    const std::string rest = text.substr(at);
    if (std::regex_search(rest, m, numeric, std::regex_constants::match_continuous)) {
      refs.push_back({false, m[1].str()});
    } else if (std::regex_search(rest, m, named, std::regex_constants::match_continuous)) {
      refs.push_back({true, m[1].str()});
    } else {
      return false;
    }
  }
  return true;
}

// Latin letters with accents (e.g. eacute, Agrave, ouml), the sharp s and the degree sign:
// the references French and German texts need.
bool isLatinLetterName(const std::string& name) {
  static const std::regex letter("[A-Za-z](acute|grave|circ|uml|cedil|tilde|ring)|szlig|AElig|aelig|OElig|oelig|deg");
  return std::regex_match(name, letter);
}

struct Script {
  unsigned low;
  unsigned high;
};

struct LanguageCase {
  int language;
  const char* code;
  // Numbers whose text is the same as in English in this language: names, codes,
  // punctuation, and words the language shares with English.
  std::set<int> sameAsEnglish;
  bool numericReferences;       // CJK: decimal references; French and German: named ones
  std::vector<Script> scripts;  // the code points the numeric references may name
};

// 101 the API's name, 145 the separator ": ", 176 the version mark "v.", 188 empty in every
// language, 227 the line under the column choice.
const std::set<int> kNamesAndCodes = {101, 145, 176, 188, 227};

std::set<int> with(std::set<int> more) {
  more.insert(kNamesAndCodes.begin(), kNamesAndCodes.end());
  return more;
}

const std::vector<LanguageCase>& languageCases() {
  // Kana, CJK punctuation, unified ideographs, full-width forms, Hangul syllables.
  static const Script kCjkPunctuation{0x3000, 0x303F}, kKana{0x3040, 0x30FF}, kIdeographs{0x4E00, 0x9FFF},
      kFullWidth{0xFF00, 0xFFEF}, kHangul{0xAC00, 0xD7A3};
  static const std::vector<LanguageCase> cases = {
      // Archives, Notifications, Description, Client, Version, Absent, Type, Normal.
      {2, "FR", with({4, 20, 27, 102, 104, 109, 117, 118, 194}), false, {}},
      // Server, Status, Manager, Client, Version, Build, Normal.
      {6, "DE", with({78, 98, 100, 102, 104, 105, 140, 142, 194, 230}), false, {}},
      {4, "JP", with({}), true, {kCjkPunctuation, kKana, kIdeographs, kFullWidth}},
      {3, "ZH", with({}), true, {kCjkPunctuation, kIdeographs, kFullWidth}},
      {5, "KO", with({}), true, {kHangul}},
  };
  return cases;
}

}  // namespace

TEST(Translations, EveryTextKeepsTheEnglishConversionsAndMarkup) {
  for (const LanguageCase& lc : languageCases()) {
    for (int n = 0; n < kUiStringCount; ++n) {
      const std::string english = kEnglishUiStrings[n];
      const std::string text = lookupUiString(lc.language, n);
      EXPECT_EQ(specifiersAndTags(text), specifiersAndTags(english)) << lc.code << " " << n << ": " << text;
      // Leading and trailing blanks join the text to what the page writes next to it.
      if (text.empty() || english.empty()) continue;
      EXPECT_EQ(text.front() == ' ', english.front() == ' ') << lc.code << " " << n;
      EXPECT_EQ(text.back() == ' ', english.back() == ' ') << lc.code << " " << n;
    }
  }
}

TEST(Translations, TextsAreAsciiWithReferencesInTheirOwnScript) {
  for (const LanguageCase& lc : languageCases()) {
    for (int n = 0; n < kUiStringCount; ++n) {
      const std::string text = lookupUiString(lc.language, n);
      for (const char c : text) {
        EXPECT_TRUE(c >= 0x20 && c < 0x7F) << lc.code << " " << n << ": byte " << static_cast<int>(c);
      }
      std::vector<Reference> refs;
      ASSERT_TRUE(collectReferences(text, refs)) << lc.code << " " << n << ": malformed reference in " << text;
      for (const Reference& r : refs) {
        if (!lc.numericReferences) {
          EXPECT_TRUE(r.named && isLatinLetterName(r.name)) << lc.code << " " << n << ": &" << r.name << ";";
          continue;
        }
        ASSERT_FALSE(r.named) << lc.code << " " << n << ": &" << r.name << ";";
        const unsigned long cp = std::stoul(r.name);
        bool inScript = false;
        for (const Script& s : lc.scripts) inScript = inScript || (cp >= s.low && cp <= s.high);
        EXPECT_TRUE(inScript) << lc.code << " " << n << ": &#" << r.name << ";";
      }
      // A CJK text that is not a name or code is written in its script (Japanese and Korean
      // put a dash between the date and the time where English says "at").
      if (lc.numericReferences && lc.sameAsEnglish.count(n) == 0 && n != 0 && text != "-") {
        EXPECT_FALSE(refs.empty()) << lc.code << " " << n << ": " << text;
      }
    }
  }
}

TEST(Translations, TranslatedWhereTheLanguageHasAWord) {
  for (const LanguageCase& lc : languageCases()) {
    EXPECT_STREQ(lookupUiString(lc.language, 0), lc.code);
    for (int n = 1; n < kUiStringCount; ++n) {
      const std::string english = kEnglishUiStrings[n];
      const std::string text = lookupUiString(lc.language, n);
      if (lc.sameAsEnglish.count(n) != 0) {
        EXPECT_EQ(text, english) << lc.code << " " << n;
      } else {
        EXPECT_NE(text, english) << lc.code << " " << n << " is left in English";
      }
    }
  }
  // French writes times on the 24-hour clock: no morning or afternoon mark after them.
  EXPECT_STREQ(lookupUiString(2, 155), "");
  EXPECT_STREQ(lookupUiString(2, 156), "");
  // Numbers outside the table and languages outside the six.
  EXPECT_STREQ(lookupUiString(2, kUiStringCount), "");
  EXPECT_STREQ(lookupUiString(2, -1), "");
  EXPECT_STREQ(lookupUiString(7, 1), kEnglishUiStrings[1]);
}
