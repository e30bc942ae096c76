// UTF-8 and UTF-16 are converted here by hand (they are exact and hot); every other code
// page goes through iconv, opened per call so that no conversion state is shared between
// threads.
#include "foundation/core/textcodec.h"

#include <errno.h>
#include <iconv.h>

#include <atomic>
#include <cstring>
#include <cwchar>

namespace fc {
namespace {

// Turns wide text into UTF-8, UTF-16 or code-page bytes and back. The counted functions do the
// work; the overloads for strings and terminated text only supply the length. AppendUtf8,
// DecodeUtf8 and AppendUtf16 handle one character each and share the same surrogate and range
// checks, so a value that is no valid character becomes kReplacement. CodePageToWide and
// WideToCodePage first resolve the number to an iconv name, then call the UTF-8 or UTF-16LE
// functions or RunIconv. The only state kept between calls is the ANSI code page, which is atomic.
constexpr wchar_t kReplacement = 0xFFFD;

// Never holds kCodePageAnsi: SetAnsiCodePage maps that value to UTF-8, so resolving code page 0
// takes one step.
std::atomic<uint32_t> g_ansiCodePage{kCodePageUtf8};

bool IsSurrogate(uint32_t c) { return c >= 0xD800 && c <= 0xDFFF; }

// The bit length of c picks one to four bytes; the first byte tells the length and each later one
// carries six bits. U+20AC takes the three-byte branch and gives E2 82 AC.
void AppendUtf8(std::string& out, uint32_t c) {
  if (c > 0x10FFFF || IsSurrogate(c)) c = kReplacement;
  if (c < 0x80) {
    out.push_back(static_cast<char>(c));
  } else if (c < 0x800) {
    out.push_back(static_cast<char>(0xC0 | (c >> 6)));
    out.push_back(static_cast<char>(0x80 | (c & 0x3F)));
  } else if (c < 0x10000) {
    out.push_back(static_cast<char>(0xE0 | (c >> 12)));
    out.push_back(static_cast<char>(0x80 | ((c >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (c & 0x3F)));
  } else {
    out.push_back(static_cast<char>(0xF0 | (c >> 18)));
    out.push_back(static_cast<char>(0x80 | ((c >> 12) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | ((c >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (c & 0x3F)));
  }
}

// Decodes one UTF-8 sequence at s[i] (i < n), advancing i. Malformed input (overlong,
// surrogates, beyond U+10FFFF, truncated) gives U+FFFD and consumes one byte.
uint32_t DecodeUtf8(const unsigned char* s, size_t n, size_t& i) {
  const unsigned char b0 = s[i];
  if (b0 < 0x80) {
    ++i;
    return b0;
  }
  int extra;
  uint32_t c;
  uint32_t min;
  // min is the smallest value that needs this many bytes. The check after the loop uses it to
  // reject overlong forms: C0 80 decodes to 0, which is below 0x80.
  if ((b0 & 0xE0) == 0xC0) { extra = 1; c = b0 & 0x1F; min = 0x80; }
  else if ((b0 & 0xF0) == 0xE0) { extra = 2; c = b0 & 0x0F; min = 0x800; }
  else if ((b0 & 0xF8) == 0xF0) { extra = 3; c = b0 & 0x07; min = 0x10000; }
  else { ++i; return kReplacement; }
  // The last byte needed is s[i + extra], so that index must be below n. With E2 82 at the end of
  // the input, i + 2 equals n and the sequence counts as truncated.
  if (i + static_cast<size_t>(extra) >= n) {
    ++i;
    return kReplacement;
  }
  for (int k = 1; k <= extra; ++k) {
    const unsigned char b = s[i + k];
    // Only the lead byte is consumed, so the byte that broke the sequence is decoded again on its
    // own: E2 41 gives U+FFFD and then 'A'.
    if ((b & 0xC0) != 0x80) { ++i; return kReplacement; }
    c = (c << 6) | (b & 0x3F);
  }
  // The lead-byte masks let some values beyond Unicode through, so the range is checked here: F4
  // 90 80 80 decodes to 0x110000 and is rejected.
  if (c < min || c > 0x10FFFF || IsSurrogate(c)) { ++i; return kReplacement; }
  i += static_cast<size_t>(extra) + 1;
  return c;
}

void AppendUtf16(std::u16string& out, uint32_t c) {
  if (c > 0x10FFFF || IsSurrogate(c)) c = kReplacement;
  if (c < 0x10000) {
    out.push_back(static_cast<char16_t>(c));
  } else {
    // The 20 bits left after subtracting 0x10000 are split into two halves of ten. U+1F600 leaves
    // 0xF600, which gives D83D and DE00.
    c -= 0x10000;
    out.push_back(static_cast<char16_t>(0xD800 + (c >> 10)));
    out.push_back(static_cast<char16_t>(0xDC00 + (c & 0x3FF)));
  }
}

// Must agree with AppendUtf16, or the counted limits would not match the text written. Values
// beyond U+10FFFF count 1 because they are written as the single unit U+FFFD.
size_t UnitsOf(wchar_t ch) {
  const uint32_t c = static_cast<uint32_t>(ch);
  return c >= 0x10000 && c <= 0x10FFFF ? 2 : 1;
}

// Runs iconv over the whole input. Undecodable input bytes/characters are replaced (via
// the callback) and skipped. Returns false when the conversion cannot be opened.
template <class OnInvalid>
bool RunIconv(const char* to, const char* from, const char* in, size_t inBytes, size_t unit,
              std::string& out, OnInvalid onInvalid) {
  iconv_t cd = iconv_open(to, from);
  if (cd == reinterpret_cast<iconv_t>(-1)) return false;
  out.clear();
  // iconv takes a non-const pointer to the input pointer; it moves src and left forward but does
  // not write to the text.
  char* src = const_cast<char*>(in);
  size_t left = inBytes;
  char buf[1024];
  while (left > 0) {
    char* dst = buf;
    size_t room = sizeof buf;
    const size_t r = iconv(cd, &src, &left, &dst, &room);
    // Appended before the error is looked at, so that what was converted ahead of a bad unit comes
    // before its replacement.
    out.append(buf, static_cast<size_t>(dst - buf));
    if (r == static_cast<size_t>(-1)) {
      // The output buffer was full, not the input bad. buf has just been emptied into out and src
      // stands at the first unconverted unit, so the loop simply goes on.
      if (errno == E2BIG) continue;
      // EILSEQ or EINVAL (incomplete at the end): replace and skip one input unit.
      onInvalid(out);
      // unit is 1 for byte input and sizeof(wchar_t) for wide input, which keeps src on a
      // character boundary in wide text. The minimum keeps left from wrapping below zero.
      const size_t skip = left < unit ? left : unit;
      src += skip;
      left -= skip;
    }
  }
  // Flush any shift state.
  char* dst = buf;
  size_t room = sizeof buf;
  // With a null input, iconv writes the bytes that return a stateful encoding to its initial
  // state. Without this call such output would end in a shifted state.
  iconv(cd, nullptr, nullptr, &dst, &room);
  out.append(buf, static_cast<size_t>(dst - buf));
  iconv_close(cd);
  return true;
}

}  // namespace

std::string WideToUtf8(const wchar_t* text, size_t n) {
  std::string out;
  if (text == nullptr) return out;
  // Documents are mostly ASCII: that run is copied a character a byte, the rest encoded.
  out.resize(n);
  size_t i = 0;
  for (; i < n && static_cast<uint32_t>(text[i]) < 0x80; ++i) out[i] = static_cast<char>(text[i]);
  // Cuts the string back to the ASCII run; the encoded rest is then appended and may grow beyond n
  // bytes.
  out.resize(i);
  for (; i < n; ++i) {
    const uint32_t c = static_cast<uint32_t>(text[i]);
    if (c < 0x80) {
      out.push_back(static_cast<char>(c));
    } else {
      AppendUtf8(out, c);
    }
  }
  return out;
}

std::string WideToUtf8(const wchar_t* text) {
  return text == nullptr ? std::string() : WideToUtf8(text, std::wcslen(text));
}

std::string WideToUtf8(const std::wstring& text) { return WideToUtf8(text.data(), text.size()); }

std::wstring Utf8ToWide(const char* text, size_t n) {
  std::wstring out;
  if (text == nullptr) return out;
  const auto* s = reinterpret_cast<const unsigned char*>(text);
  // The ASCII run first, a byte a character, then sequence by sequence.
  out.resize(n);
  size_t i = 0;
  for (; i < n && s[i] < 0x80; ++i) out[i] = static_cast<wchar_t>(s[i]);
  // The text never becomes longer than n characters, because each DecodeUtf8 call consumes at
  // least one byte and yields one character.
  out.resize(i);
  while (i < n) out.push_back(static_cast<wchar_t>(DecodeUtf8(s, n, i)));
  return out;
}

std::wstring Utf8ToWide(const char* text) {
  return text == nullptr ? std::wstring() : Utf8ToWide(text, std::strlen(text));
}

std::wstring Utf8ToWide(const std::string& text) { return Utf8ToWide(text.data(), text.size()); }

std::u16string WideToUtf16(const wchar_t* text, size_t n) {
  std::u16string out;
  if (text == nullptr) return out;
  out.reserve(n);
  for (size_t i = 0; i < n; ++i) AppendUtf16(out, static_cast<uint32_t>(text[i]));
  return out;
}

std::u16string WideToUtf16(const std::wstring& text) { return WideToUtf16(text.data(), text.size()); }

std::wstring Utf16ToWide(const char16_t* units, size_t n) {
  std::wstring out;
  if (units == nullptr) return out;
  out.reserve(n);
  for (size_t i = 0; i < n; ++i) {
    const uint32_t u = units[i];
    // A high unit counts as a pair only when a low unit follows within n; D83D DE00 joins to
    // U+1F600. A high unit at the very end falls to the surrogate branch.
    if (u >= 0xD800 && u <= 0xDBFF && i + 1 < n && units[i + 1] >= 0xDC00 && units[i + 1] <= 0xDFFF) {
      out.push_back(static_cast<wchar_t>(0x10000 + ((u - 0xD800) << 10) + (units[i + 1] - 0xDC00)));
      // Steps over the low unit, which would otherwise be read again as a lone surrogate.
      ++i;
    } else if (IsSurrogate(u)) {
      out.push_back(kReplacement);
    } else {
      out.push_back(static_cast<wchar_t>(u));
    }
  }
  return out;
}

std::wstring Utf16ToWide(const std::u16string& units) { return Utf16ToWide(units.data(), units.size()); }

std::string WideToUtf16LE(const wchar_t* text, size_t n) {
  const std::u16string units = WideToUtf16(text, n);
  std::string out;
  out.reserve(units.size() * 2);
  for (char16_t u : units) {
    // The low byte goes first whatever the byte order of the machine: 0x20AC is written as AC 20.
    out.push_back(static_cast<char>(u & 0xFF));
    out.push_back(static_cast<char>(u >> 8));
  }
  return out;
}

std::string WideToUtf16LE(const std::wstring& text) { return WideToUtf16LE(text.data(), text.size()); }

std::wstring Utf16LEToWide(const void* bytes, size_t byteCount) {
  if (bytes == nullptr) return std::wstring();
  const auto* b = static_cast<const unsigned char*>(bytes);
  std::u16string units;
  units.reserve(byteCount / 2);
  // Units are put together from single bytes, so the input needs no alignment. The test on i + 1
  // drops an odd last byte.
  for (size_t i = 0; i + 1 < byteCount; i += 2) units.push_back(static_cast<char16_t>(b[i] | (b[i + 1] << 8)));
  return Utf16ToWide(units);
}

size_t Utf16Units(const wchar_t* text, size_t n) {
  size_t units = 0;
  if (text == nullptr) return 0;
  for (size_t i = 0; i < n; ++i) units += UnitsOf(text[i]);
  return units;
}

size_t Utf16Units(const wchar_t* text) { return text == nullptr ? 0 : Utf16Units(text, std::wcslen(text)); }

// text must be terminated, as there is no count. The walk stops at the first character that does
// not fit, even if a narrower one follows: 'a' and U+1F600 with maxUnits 2 give 1.
size_t WideLengthWithinUtf16Units(const wchar_t* text, size_t maxUnits) {
  if (text == nullptr) return 0;
  size_t units = 0;
  size_t i = 0;
  for (; text[i] != 0; ++i) {
    const size_t u = UnitsOf(text[i]);
    if (units + u > maxUnits) break;
    units += u;
  }
  return i;
}

uint32_t AnsiCodePage() { return g_ansiCodePage.load(); }

void SetAnsiCodePage(uint32_t codePage) { g_ansiCodePage.store(codePage == kCodePageAnsi ? kCodePageUtf8 : codePage); }

// Any number without a case becomes "CP" and its digits, with no check that such a page exists;
// iconv_open decides that later.
std::string CodePageIconvName(uint32_t codePage) {
  if (codePage == kCodePageAnsi) codePage = AnsiCodePage();
  switch (codePage) {
    case kCodePageUtf8: return "UTF-8";
    case kCodePageUtf16LE: return "UTF-16LE";
    case 1201: return "UTF-16BE";
    case 20127: return "ASCII";
    case 28591: return "ISO-8859-1";
    case 936: return "GBK";
    case 949: return "CP949";
    default: return "CP" + std::to_string(codePage);
  }
}

bool CodePageToWide(uint32_t codePage, const char* text, size_t n, std::wstring& out) {
  out.clear();
  const std::string name = CodePageIconvName(codePage);
  // The name is compared, not the number, so code page 0 also takes this path when the ANSI
  // setting is UTF-8.
  if (name == "UTF-8") {
    out = Utf8ToWide(text, n);
    return true;
  }
  if (name == "UTF-16LE") {
    out = Utf16LEToWide(text, n);
    return true;
  }
  // The converter is opened even with nothing to convert, so an unknown code page returns false
  // for empty text too.
  if (text == nullptr || n == 0) {
    iconv_t cd = iconv_open("WCHAR_T", name.c_str());
    if (cd == reinterpret_cast<iconv_t>(-1)) return false;
    iconv_close(cd);
    return true;
  }
  std::string bytes;
  const wchar_t rep = kReplacement;
  // The output is raw wchar_t memory, so the replacement is appended as the bytes of one wchar_t
  // and the final cast reads it like any other character.
  const bool ok = RunIconv("WCHAR_T", name.c_str(), text, n, 1, bytes, [&](std::string& o) {
    o.append(reinterpret_cast<const char*>(&rep), sizeof rep);
  });
  if (!ok) return false;
  out.assign(reinterpret_cast<const wchar_t*>(bytes.data()), bytes.size() / sizeof(wchar_t));
  return true;
}

bool WideToCodePage(uint32_t codePage, const wchar_t* text, size_t n, std::string& out) {
  out.clear();
  const std::string name = CodePageIconvName(codePage);
  if (name == "UTF-8") {
    out = WideToUtf8(text, n);
    return true;
  }
  if (name == "UTF-16LE") {
    out = WideToUtf16LE(text, n);
    return true;
  }
  if (text == nullptr || n == 0) {
    iconv_t cd = iconv_open(name.c_str(), "WCHAR_T");
    if (cd == reinterpret_cast<iconv_t>(-1)) return false;
    iconv_close(cd);
    return true;
  }
  return RunIconv(name.c_str(), "WCHAR_T", reinterpret_cast<const char*>(text), n * sizeof(wchar_t),
                  sizeof(wchar_t), out, [](std::string& o) { o.push_back('?'); });
}

std::wstring CodePageToWide(uint32_t codePage, const char* text) {
  std::wstring out;
  // The result is not checked: out stays empty on failure, so callers cannot tell an unknown code
  // page from empty text.
  if (text != nullptr) CodePageToWide(codePage, text, std::strlen(text), out);
  return out;
}

std::string WideToCodePage(uint32_t codePage, const wchar_t* text) {
  std::string out;
  if (text != nullptr) WideToCodePage(codePage, text, std::wcslen(text), out);
  return out;
}

}  // namespace fc
