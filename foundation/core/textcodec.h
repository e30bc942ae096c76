// Conversions between the library's wide text and the byte encodings it meets at files
// and on the network.
//
// Wide text (wchar_t) is UTF-32 in memory. UTF-16 exists only as bytes at the formats that
// hold it (logs, job logs, escaped names): characters beyond U+FFFF become surrogate pairs
// there. Limits that a format gives in "characters" count UTF-16 units (Utf16Units).
//
// Code pages are numbered as on the original platform: 65001 is UTF-8, 1200 is UTF-16LE,
// 1252, 936, 932, 949 and the others go through iconv ("CP<n>"). Code page 0 stands for
// the "ANSI" code page, which is a process setting (SetAnsiCodePage, default UTF-8).
//
// Malformed input never fails a conversion: a byte sequence that cannot be decoded gives
// U+FFFD, a character that cannot be encoded gives '?'. Every function is thread-safe.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

namespace fc {

constexpr uint32_t kCodePageAnsi = 0;
constexpr uint32_t kCodePageUtf16LE = 1200;
constexpr uint32_t kCodePage1252 = 1252;
constexpr uint32_t kCodePageUtf8 = 65001;

// UTF-8. A null text gives an empty result.
std::string WideToUtf8(const wchar_t* text);
std::string WideToUtf8(const wchar_t* text, size_t n);
std::string WideToUtf8(const std::wstring& text);
std::wstring Utf8ToWide(const char* text);
std::wstring Utf8ToWide(const char* text, size_t n);
std::wstring Utf8ToWide(const std::string& text);

// UTF-16 units (surrogate pairs beyond U+FFFF). Lone surrogates and values beyond
// U+10FFFF become U+FFFD.
std::u16string WideToUtf16(const wchar_t* text, size_t n);
std::u16string WideToUtf16(const std::wstring& text);
std::wstring Utf16ToWide(const char16_t* units, size_t n);
std::wstring Utf16ToWide(const std::u16string& units);

// UTF-16 little-endian bytes, no byte-order mark. A trailing odd byte is ignored.
std::string WideToUtf16LE(const wchar_t* text, size_t n);
std::string WideToUtf16LE(const std::wstring& text);
std::wstring Utf16LEToWide(const void* bytes, size_t byteCount);

// The number of UTF-16 units of a text (null: 0).
size_t Utf16Units(const wchar_t* text);
size_t Utf16Units(const wchar_t* text, size_t n);
// The number of leading characters of text whose UTF-16 form fits in maxUnits units
// (a character needing a surrogate pair is never split).
size_t WideLengthWithinUtf16Units(const wchar_t* text, size_t maxUnits);

// The "ANSI" code page (code page 0).
uint32_t AnsiCodePage();
void SetAnsiCodePage(uint32_t codePage);
// The iconv name of a code page ("UTF-8", "UTF-16LE", "CP1252", ...); 0 resolves to the
// ANSI setting.
std::string CodePageIconvName(uint32_t codePage);

// Code-page conversions. n is a byte or character count; the text need not be
// terminated. False (and an empty out) only when the code page is not known to iconv.
bool CodePageToWide(uint32_t codePage, const char* text, size_t n, std::wstring& out);
bool WideToCodePage(uint32_t codePage, const wchar_t* text, size_t n, std::string& out);
// Terminated-text shorthands; an unknown code page gives an empty result.
std::wstring CodePageToWide(uint32_t codePage, const char* text);
std::string WideToCodePage(uint32_t codePage, const wchar_t* text);

}  // namespace fc
