// Language choice, headers and text lookup (uistrings.h).
//
// The French, German, Chinese, Japanese and Korean tables are English with their own code as
// text 0 and the translations written so far laid over it (kTranslations); every number has a
// text in every language.
#include "src/WebMonitor/uistrings.h"

#include <map>
#include <vector>

#include "src/WebMonitor/valuelists.h"

namespace webmon {

namespace {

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

int served(int language) { return language >= 2 && language <= 6 ? language : 1; }

struct Translation {
  int number;
  const char* text;
};

const std::map<int, std::vector<Translation>>& translations() {
  static const std::map<int, std::vector<Translation>> table = {
      {2,
       {{1, "T&acirc;ches"}, {2, "Serveurs"}, {3, "Groupes de serveurs"}, {4, "Archives"},
        {5, "Journal du gestionnaire"}, {6, "&Agrave; propos"}, {11, "&Eacute;tat"}, {155, ""}, {156, ""},
        {152, "Connexion au gestionnaire impossible"}, {222, "Erreur : authentification requise pour cette op&eacute;ration."},
        {223, "Erreur : contr&ocirc;le de la file requis pour cette op&eacute;ration."}, {234, "Actualiser"}}},
      {6,
       {{1, "Auftr&auml;ge"}, {2, "Server"}, {3, "Servergruppen"}, {4, "Archiv"}, {5, "Manager-Protokoll"},
        {6, "Info"}, {152, "Keine Verbindung zum Manager"}, {234, "Aktualisieren"}}},
      {3, {{1, "&#20316;&#19994;"}, {2, "&#26381;&#21153;&#22120;"}}},
      {4, {{1, "&#12472;&#12519;&#12502;"}, {2, "&#12469;&#12540;&#12496;"}}},
      {5, {{1, "&#51089;&#50629;"}, {2, "&#49436;&#48260;"}}},
  };
  return table;
}

}  // namespace

int parseLanguageCode(const std::string& text) {
  if (text.size() < 2) return 0;
  for (int i = 1; i <= 6; ++i) {
    if (text == kLanguages[i].code) return i;
  }
  return 0;
}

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
  if (pieces.size() <= 1) return matchLanguageToken(text);
  for (size_t i = 0; i < pieces.size(); ++i) {
    std::string piece = pieces[i];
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

const char* lookupUiString(int language, int number) {
  if (number < 0 || number >= kUiStringCount) return "";
  const int lang = served(language);
  if (number == 0) return kLanguages[lang].code;
  const auto it = translations().find(lang);
  if (it != translations().end()) {
    for (const Translation& t : it->second) {
      if (t.number == number) return t.text;
    }
  }
  return kEnglishUiStrings[number];
}

}  // namespace webmon
