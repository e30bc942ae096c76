// The output encoders of webtext.h.
#include "src/WebMonitor/webtext.h"

#include <cstdio>
#include <cwctype>

#include "foundation/core/markup.h"
#include "foundation/core/textcodec.h"

namespace webmon {

namespace {

// Rewrites byte strings for the place where they land: markup, a query value, a script string or a
// cookie. The url, js and cookieEncode loops copy the bytes their target allows and pass the
// others to appendHex, which adds a prefix and two upper-case hexadecimal digits. Before that, js
// tries to read a whole character reference at each "&" and writes it as script escapes.
// cookieDecode reverses cookieEncode, and no function keeps state between calls.
void appendHex(std::string& out, const char* prefix, unsigned char c) {
  char buf[8];
  std::snprintf(buf, sizeof buf, "%s%02X", prefix, c);
  out += buf;
}

// Latin-1 names of the HTML character references, for the code points 0xC0 to 0xFF.
const char* const kLatinReferenceNames[64] = {
    "Agrave", "Aacute", "Acirc",  "Atilde", "Auml",   "Aring",  "AElig",  "Ccedil", "Egrave", "Eacute", "Ecirc",
    "Euml",   "Igrave", "Iacute", "Icirc",  "Iuml",   "ETH",    "Ntilde", "Ograve", "Oacute", "Ocirc",  "Otilde",
    "Ouml",   "times",  "Oslash", "Ugrave", "Uacute", "Ucirc",  "Uuml",   "Yacute", "THORN",  "szlig",  "agrave",
    "aacute", "acirc",  "atilde", "auml",   "aring",  "aelig",  "ccedil", "egrave", "eacute", "ecirc",  "euml",
    "igrave", "iacute", "icirc",  "iuml",   "eth",    "ntilde", "ograve", "oacute", "ocirc",  "otilde", "ouml",
    "divide", "oslash", "ugrave", "uacute", "ucirc",  "uuml",   "yacute", "thorn",  "yuml"};

// The code point of the character reference ("&eacute;", "&#20316;", "&#x4F5C;") that starts
// at text[at], with end set past its ';'; 0 when none starts there.
unsigned decodeCharacterReference(const std::string& text, size_t at, size_t& end) {
  const size_t semicolon = text.find(';', at);
  // The body between "&" and ";" must have 2 to 9 characters, so "&lt;" (distance 3) is the
  // shortest form accepted. The upper bound also limits a number to 8 decimal or 7 hexadecimal
  // digits, so cp cannot overflow below.
  if (semicolon == std::string::npos || semicolon - at > 10 || semicolon - at < 3) return 0;
  const std::string body = text.substr(at + 1, semicolon - at - 1);
  unsigned long cp = 0;
  if (body[0] == '#') {
    const bool hex = body.size() > 1 && (body[1] == 'x' || body[1] == 'X');
    const std::string digits = body.substr(hex ? 2 : 1);
    if (digits.empty()) return 0;
    for (const char d : digits) {
      const int v = d >= '0' && d <= '9' ? d - '0' : hex && d >= 'a' && d <= 'f' ? d - 'a' + 10
                                                   : hex && d >= 'A' && d <= 'F' ? d - 'A' + 10 : -1;
      if (v < 0) return 0;
      cp = cp * (hex ? 16 : 10) + static_cast<unsigned long>(v);
    }
  } else {
    static const struct {
      const char* name;
      unsigned cp;
    } kOthers[] = {{"amp", '&'}, {"lt", '<'}, {"gt", '>'}, {"quot", '"'}, {"apos", '\''}, {"nbsp", 0xA0},
                   {"deg", 0xB0}, {"laquo", 0xAB}, {"raquo", 0xBB}};
    for (unsigned k = 0; k < 64 && cp == 0; ++k) {
      // The table index is the offset from 0xC0: "eacute" stands at 41, which gives 0xE9. The
      // comparison is case-sensitive, because "Eacute" is another letter.
      if (body == kLatinReferenceNames[k]) cp = 0xC0 + k;
    }
    for (const auto& o : kOthers) {
      if (cp == 0 && body == o.name) cp = o.cp;
    }
  }
  // An unknown name leaves cp at 0 and is refused here, as are surrogates and numbers beyond
  // Unicode. end is still untouched then.
  if (cp == 0 || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) return 0;
  end = semicolon + 1;
  return static_cast<unsigned>(cp);
}

// One code point as the script escapes \uXXXX (a surrogate pair beyond 0xFFFF).
void appendScriptUnits(std::string& out, unsigned cp) {
  char buf[16];
  if (cp > 0xFFFF) {
    cp -= 0x10000;
    std::snprintf(buf, sizeof buf, "\\u%04X\\u%04X", 0xD800 + (cp >> 10), 0xDC00 + (cp & 0x3FF));
  } else {
    std::snprintf(buf, sizeof buf, "\\u%04X", cp);
  }
  out += buf;
}

}  // namespace

std::string html(const std::string& text) {
  std::string out;
  out.reserve(text.size());
  fc::AppendMarkupEscaped(out, text, fc::kHtmlMarkup);
  return out;
}

std::string url(const std::string& text) {
  std::string out;
  for (const char ch : text) {
    const unsigned char c = static_cast<unsigned char>(ch);
    if ((c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' || c == '.' ||
        c == '_' || c == '~') {
      out += ch;
    } else {
      appendHex(out, "%", c);
    }
  }
  return out;
}

std::string js(const std::string& text) {
  std::string out;
  for (size_t i = 0; i < text.size();) {
    // Where char is signed, a UTF-8 byte would be negative without this cast and pass the test for
    // c < 32 below, so each byte of a letter would be escaped separately.
    const unsigned char c = static_cast<unsigned char>(text[i]);
    if (c == '&') {
      size_t end = i;
      const unsigned cp = decodeCharacterReference(text, i, end);
      if (cp != 0) {
        appendScriptUnits(out, cp);
        i = end;
        continue;
      }
    }
    ++i;
    if (c < 32 || c == '\'' || c == '"' || c == '\\' || c == '<' || c == '>' || c == '&' || c == 127) {
      appendHex(out, "\\x", c);
    } else {
      out += static_cast<char>(c);
    }
  }
  return out;
}

std::string cookieEncode(const std::string& text) {
  std::string out;
  for (const char ch : text) {
    const unsigned char c = static_cast<unsigned char>(ch);
    // "%" must be encoded itself, or the round trip breaks: "%41" is written "%2541" and comes
    // back as "%41", not as "A".
    if (c <= 32 || c >= 127 || c == '"' || c == ',' || c == ';' || c == '\\' || c == '%') {
      appendHex(out, "%", c);
    } else {
      out += ch;
    }
  }
  return out;
}

namespace {
int hexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}
}  // namespace

std::string cookieDecode(const std::string& text) {
  std::string out;
  for (size_t i = 0; i < text.size(); ++i) {
    // A "%" without two hexadecimal digits after it is kept as it stands, so malformed input never
    // fails.
    if (text[i] == '%' && i + 2 < text.size() && hexValue(text[i + 1]) >= 0 && hexValue(text[i + 2]) >= 0) {
      out += static_cast<char>(hexValue(text[i + 1]) * 16 + hexValue(text[i + 2]));
      i += 2;
    } else {
      out += text[i];
    }
  }
  return out;
}

bool hasControl(const std::string& text) {
  for (const char ch : text) {
    const unsigned char c = static_cast<unsigned char>(ch);
    if (c < 32 || c == 127) return true;
  }
  return false;
}

std::string printable(std::string text) {
  for (char& c : text) {
    if (static_cast<unsigned char>(c) < 0x20 || c == 0x7F) c = '?';
  }
  return text;
}

std::string utf8(const wchar_t* text) { return fc::WideToUtf8(text == nullptr ? L"" : text); }

int compareWideNoCase(const wchar_t* x, const wchar_t* y) {
  for (;; ++x, ++y) {
    const wint_t cx = std::towlower(static_cast<wint_t>(*x));
    const wint_t cy = std::towlower(static_cast<wint_t>(*y));
    // The terminator compares as 0, so "ab" sorts before "abc". Texts of different length return
    // here, before either pointer passes its end.
    if (cx != cy) return cx < cy ? -1 : 1;
    if (cx == 0) return 0;
  }
}

}  // namespace webmon
