// The output encoders of webtext.h.
#include "src/WebMonitor/webtext.h"

#include <cstdio>
#include <cwctype>

#include "foundation/core/textcodec.h"

namespace webmon {

namespace {

void appendHex(std::string& out, const char* prefix, unsigned char c) {
  char buf[8];
  std::snprintf(buf, sizeof buf, "%s%02X", prefix, c);
  out += buf;
}

// Decodes one UTF-8 sequence at text[i]; a malformed byte stands for itself (as Latin-1).
unsigned decodeUtf8(const std::string& text, size_t& i) {
  const auto b = [&](size_t k) { return static_cast<unsigned char>(text[k]); };
  const unsigned c = b(i);
  int extra = 0;
  unsigned cp = 0;
  if (c >= 0xF0 && c < 0xF5) { extra = 3; cp = c & 0x07; }
  else if (c >= 0xE0 && c < 0xF0) { extra = 2; cp = c & 0x0F; }
  else if (c >= 0xC2 && c < 0xE0) { extra = 1; cp = c & 0x1F; }
  if (extra == 0) {
    ++i;
    return c;
  }
  for (int k = 1; k <= extra; ++k) {
    if (i + k >= text.size() || (b(i + k) & 0xC0) != 0x80) {
      ++i;
      return c;
    }
    cp = (cp << 6) | (b(i + k) & 0x3F);
  }
  i += static_cast<size_t>(extra) + 1;
  return cp;
}

}  // namespace

std::string html(const std::string& text) {
  std::string out;
  out.reserve(text.size());
  for (size_t i = 0; i < text.size();) {
    const unsigned char c = static_cast<unsigned char>(text[i]);
    if (c >= 0x80) {
      out += "&#" + std::to_string(decodeUtf8(text, i)) + ";";
      continue;
    }
    ++i;
    switch (c) {
      case '&': out += "&amp;"; break;
      case '<': out += "&lt;"; break;
      case '>': out += "&gt;"; break;
      case '"': out += "&quot;"; break;
      case '\'': out += "&#39;"; break;
      default: out += static_cast<char>(c);
    }
  }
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
  for (const char ch : text) {
    const unsigned char c = static_cast<unsigned char>(ch);
    if (c < 32 || c == '\'' || c == '"' || c == '\\' || c == '<' || c == '>' || c == '&' || c == 127) {
      appendHex(out, "\\x", c);
    } else {
      out += ch;
    }
  }
  return out;
}

std::string cookieEncode(const std::string& text) {
  std::string out;
  for (const char ch : text) {
    const unsigned char c = static_cast<unsigned char>(ch);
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

std::string utf8(const wchar_t* text) { return fc::WideToUtf8(text == nullptr ? L"" : text); }

int compareWideNoCase(const wchar_t* x, const wchar_t* y) {
  for (;; ++x, ++y) {
    const wint_t cx = std::towlower(static_cast<wint_t>(*x));
    const wint_t cy = std::towlower(static_cast<wint_t>(*y));
    if (cx != cy) return cx < cy ? -1 : 1;
    if (cx == 0) return 0;
  }
}

}  // namespace webmon
