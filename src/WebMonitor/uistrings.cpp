// Language choice, headers and text lookup (uistrings.h).
//
// Each language has a full table of its own (uistrings_en.cpp, uistrings_fr.cpp, ...); text 0 of
// each is its LANG code.
#include "src/WebMonitor/uistrings.h"

#include "src/WebMonitor/valuelists.h"
#include "src/WebMonitor/webtext.h"

namespace webmon {

namespace {

// The code must equal the LANG value, the token is searched for inside Accept-Language pieces, and
// the last two fields are written into the response headers.
struct Language {
  const char* code;
  const char* token;
  const char* contentLanguage;
  const char* charset;
};

// Indexed by language number; 0 stands for English.
const Language kLanguages[7] = {
    {"EN", "en", "en", "iso-8859-1"}, {"EN", "en", "en", "iso-8859-1"}, {"FR", "fr", "fr", "ISO-8859-1"},
    {"ZH", "zh", "zh", "GB2312"},     {"JP", "jp", "jp", "Shift-JIS"},  {"KO", "ko", "ko", "Hangul"},
    {"DE", "de", "de", "ISO-8859-2"},
};

// Maps 0, negative numbers and anything above 6 to 1, so the result is a valid index into both
// kLanguages and kTables.
int served(int language) { return language >= 2 && language <= 6 ? language : 1; }

// Indexed by language number like kLanguages.
const char* const* const kTables[7] = {kEnglishUiStrings, kEnglishUiStrings, kFrenchUiStrings, kChineseUiStrings,
                                       kJapaneseUiStrings, kKoreanUiStrings, kGermanUiStrings};

}  // namespace

// Starts at 1 because entry 0 repeats English: "EN" must give 1, as 0 means that no language was
// recognised. Lower-case "en" gives 0.
int parseLanguageCode(const std::string& text) {
  if (text.size() < 2) return 0;
  for (int i = 1; i <= 6; ++i) {
    if (text == kLanguages[i].code) return i;
  }
  return 0;
}

// The order decides when a piece holds several tokens: "fr en" gives 1, since English is tested
// first. The search is case-sensitive.
int matchLanguageToken(const std::string& piece) {
  static const int order[6] = {1, 2, 6, 4, 3, 5};
  for (const int language : order) {
    if (piece.find(kLanguages[language].token) != std::string::npos) return language;
  }
  return 0;
}

int matchAcceptLanguage(const char* header) {
  if (header == nullptr) return 0;
  const std::string text = header;
  const auto pieces = splitValueList(text, ',');
  // An empty header gives no pieces and ends here too, with 0, because no token is found in it.
  if (pieces.size() <= 1) return matchLanguageToken(text);
  for (size_t i = 0; i < pieces.size(); ++i) {
    std::string piece = pieces[i];
    // Only pieces between the first and the last lose their parameters. Without a ';', find()
    // returns npos and substr() keeps the whole piece.
    if (i != 0 && i + 1 != pieces.size()) piece = piece.substr(0, piece.find(';'));
    if (const int language = matchLanguageToken(piece)) return language;
  }
  return 0;
}

std::string httpHeaders(int language) {
  const Language& l = kLanguages[served(language)];
  return std::string("Content-Language: ") + l.contentLanguage + "\r\nContent-Type: text/html; charset=" + l.charset +
         "\r\n\r\n";
}

// A number out of range gives an empty string, never null, so callers can write the result
// unchecked.
const char* lookupUiString(int language, int number) {
  if (number < 0 || number >= kUiStringCount) return "";
  const int lang = served(language);
  return kTables[lang][number];
}

// Inserted values are not scanned again, so a "%2" inside a value stays as it is. A place without
// a value is copied literally: with the single value "A", "%1 of %2" becomes "A of %2". Only one
// digit is read, so "%10" is place 1 followed by "0".
std::string fillUiText(const char* text, const std::vector<std::string>& values) {
  std::string out;
  for (const char* p = text; *p != '\0'; ++p) {
    const size_t place = p[0] == '%' && p[1] >= '1' && p[1] <= '9' ? static_cast<size_t>(p[1] - '1') : values.size();
    if (place < values.size()) {
      out += html(values[place]);
      ++p;
    } else {
      out += *p;
    }
  }
  return out;
}

}  // namespace webmon
