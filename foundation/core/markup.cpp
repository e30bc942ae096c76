// The escaping of markup.h.
#include "foundation/core/markup.h"

#include <array>
#include <type_traits>

#include "foundation/core/byteblocks.h"

namespace fc {

namespace {

// The reference of one of & < > " ', or nullptr for any other character.
const char* MarkupReference(unsigned long c, MarkupForm form) {
  switch (c) {
    case '&': return "&amp;";
    case '<': return "&lt;";
    case '>': return "&gt;";
    case '"': return "&quot;";
    case '\'': return form.htmlApostrophe ? "&#39;" : "&apos;";
    default: return nullptr;
  }
}

void AppendAscii(std::string& out, const char* text) { out += text; }
void AppendAscii(std::wstring& out, const char* text) {
  for (; *text != '\0'; ++text) out += static_cast<wchar_t>(*text);
}

// The UTF-8 character at text[i], with i moved past it; a byte that starts no well-formed
// sequence (overlong two-byte leads, leads past U+10FFFF, a cut or broken sequence) is
// returned as itself and i moves one byte.
unsigned long NextCharacter(std::string_view text, size_t& i) {
  const auto b = [&](size_t k) { return static_cast<unsigned char>(text[k]); };
  const unsigned c = b(i);
  int extra = 0;
  unsigned long cp = 0;
  if (c >= 0xF0 && c < 0xF5) {
    extra = 3;
    cp = c & 0x07;
  } else if (c >= 0xE0 && c < 0xF0) {
    extra = 2;
    cp = c & 0x0F;
  } else if (c >= 0xC2 && c < 0xE0) {
    extra = 1;
    cp = c & 0x1F;
  }
  for (int k = 1; k <= extra; ++k) {
    if (i + k >= text.size() || (b(i + k) & 0xC0) != 0x80) {
      extra = 0;
      break;
    }
    cp = (cp << 6) | (b(i + k) & 0x3F);
  }
  if (extra == 0) {
    ++i;
    return c;
  }
  i += static_cast<size_t>(extra) + 1;
  return cp;
}

unsigned long NextCharacter(std::wstring_view text, size_t& i) {
  return static_cast<unsigned long>(static_cast<std::make_unsigned_t<wchar_t>>(text[i++]));
}

// Whether a character stands as it is in the form.
bool StandsAsItIs(unsigned long u, MarkupForm form) {
  if (u < 0x20) return !form.controlsAsHex;
  if (u >= 0x80) return !form.nonAsciiAsDecimal;
  return u != '&' && u != '<' && u != '>' && u != '"' && u != '\'';
}

// StandsAsItIs for the bytes 0 to 255 of a form, a table for each of the eight forms made
// once: a long text (a job's task table) is scanned a byte at a time.
const bool* StandingBytes(MarkupForm form) {
  static const auto tables = [] {
    std::array<std::array<bool, 256>, 8> made{};
    for (unsigned f = 0; f < made.size(); ++f) {
      const MarkupForm each{(f & 1u) != 0, (f & 2u) != 0, (f & 4u) != 0};
      for (unsigned long u = 0; u < 256; ++u) made[f][u] = StandsAsItIs(u, each);
    }
    return made;
  }();
  return tables[(form.htmlApostrophe ? 1u : 0u) | (form.controlsAsHex ? 2u : 0u) | (form.nonAsciiAsDecimal ? 4u : 0u)]
      .data();
}

// The first byte of bytes[from, size) that does not stand as it is in the form; size when
// there is none. Sixteen bytes are looked at together (a job's task table runs for a megabyte,
// a reference in every line of about a hundred bytes), the last few one by one.
size_t FirstToEscape(const char* bytes, size_t from, size_t size, MarkupForm form, const bool* standing) {
  const ByteBlock none = {};
  const ByteBlock controls = form.controlsAsHex ? ~none : none;
  const ByteBlock wide = form.nonAsciiAsDecimal ? ~none : none;
  size_t at = from;
  for (; size - at >= kByteBlockSize; at += kByteBlockSize) {
    const ByteBlock v = LoadByteBlock(bytes + at);
    const unsigned hit = FirstMatch((v == '&') | (v == '<') | (v == '>') | (v == '"') | (v == '\'') |
                                    ((v >= 0) & (v < 0x20) & controls) | ((v < 0) & wide));
    if (hit < kByteBlockSize) return at + hit;
  }
  while (at < size && standing[static_cast<unsigned char>(bytes[at])]) ++at;
  return at;
}

template <class Char>
void AppendEscaped(std::basic_string<Char>& out, std::basic_string_view<Char> text, MarkupForm form) {
  static const char kHex[] = "0123456789ABCDEF";
  using Unit = std::make_unsigned_t<Char>;
  const bool* const standing = StandingBytes(form);
  const auto plain = [form, standing](Unit u) {
    if constexpr (sizeof(Unit) == 1) {
      return standing[u];
    } else {
      return u < 256 ? standing[u] : !form.nonAsciiAsDecimal;
    }
  };
  const size_t size = text.size();
  size_t i = 0;
  while (i < size) {
    // A run of characters that stand as they are is appended whole.
    size_t run = i;
    if constexpr (sizeof(Unit) == 1) {
      run = FirstToEscape(text.data(), i, size, form, standing);
    } else {
      while (run < size && plain(static_cast<Unit>(text[run]))) ++run;
    }
    if (run > i) {
      out.append(text, i, run - i);
      i = run;
      if (i == size) break;
    }
    const unsigned long c = NextCharacter(text, i);
    if (const char* reference = MarkupReference(c, form)) {
      AppendAscii(out, reference);
    } else if (c < 0x20) {
      AppendAscii(out, "&#x");
      out += static_cast<Char>(kHex[c >> 4]);
      out += static_cast<Char>(kHex[c & 0xF]);
      out += static_cast<Char>(';');
    } else {
      AppendAscii(out, ("&#" + std::to_string(c) + ";").c_str());
    }
  }
}

}  // namespace

void AppendMarkupEscaped(std::string& out, std::string_view text, MarkupForm form) {
  AppendEscaped(out, text, form);
}

void AppendMarkupEscaped(std::wstring& out, std::wstring_view text, MarkupForm form) {
  AppendEscaped(out, text, form);
}

}  // namespace fc
