// Languages and UI texts of the web monitor.
//
// Six languages, 1 English, 2 French, 3 Chinese, 4 Japanese, 5 Korean, 6 German (0: not yet
// chosen; any value but 2 to 6 is served as English). A request names its language with
// LANG (the exact upper-case code) or, without LANG, with its Accept-Language header, whose
// pieces are tested in order for "en", "fr", "de", "jp", "zh", "ko" as substrings (quality
// values are not weighed). Each language has one table of the texts 0 to 242; the texts are
// ASCII (other letters as HTML character references), so the response bytes do not depend
// on the charset that the header names. Text 0 is the LANG code, which links carry on.
//
// The texts are markup-ready HTML and are written without further escaping; inside a
// script string they still go through js() (webtext.h).
#pragma once

#include <string>
#include <vector>

namespace webmon {

inline constexpr int kUiStringCount = 243;

int parseLanguageCode(const std::string& text);
// 0 when the piece names none of the six.
int matchLanguageToken(const std::string& piece);
// The language the header names, or 0 (header null, empty or naming none).
int matchAcceptLanguage(const char* header);

// The two header lines that end the response's header block, byte for byte.
std::string httpHeaders(int language);
const char* lookupUiString(int language, int number);
// A UI text whose places "%1" to "%9" take the values in their order, each escaped for HTML
// (the languages put them where their sentences need them); the result is markup.
std::string fillUiText(const char* text, const std::vector<std::string>& values);

extern const char* const kEnglishUiStrings[kUiStringCount];
extern const char* const kFrenchUiStrings[kUiStringCount];
extern const char* const kGermanUiStrings[kUiStringCount];
extern const char* const kJapaneseUiStrings[kUiStringCount];
extern const char* const kChineseUiStrings[kUiStringCount];
extern const char* const kKoreanUiStrings[kUiStringCount];

}  // namespace webmon
