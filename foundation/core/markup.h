// Escaping text for XML and HTML: the core library's one writer of the references for
// & < > " and '.
//
// Every form writes & < > " as "&amp;" "&lt;" "&gt;" "&quot;". The apostrophe is "&apos;" in
// XML and "&#39;" in HTML (HTML 4 has no "&apos;"). A form may also write:
//   - each byte below 0x20 as "&#xHH;" (upper-case hex): an XML file keeps its tabs and line
//     ends that way, which a parse would otherwise normalise;
//   - each character from U+0080 as a decimal reference "&#N;", read from UTF-8 (a byte that
//     starts no well-formed sequence stands for itself, as Latin-1): pages then read the same
//     whatever charset a browser guesses.
// Everything else is appended as it stands. Runs that need no escaping are copied whole, as
// this is on the path of every job list. Reentrant.
#pragma once

#include <string>
#include <string_view>

namespace fc {

struct MarkupForm {
  bool htmlApostrophe = false;     // "&#39;" in place of "&apos;"
  bool controlsAsHex = false;      // bytes below 0x20 as "&#xHH;"
  bool nonAsciiAsDecimal = false;  // UTF-8 characters from U+0080 as "&#N;"
};

// The library's XML files and buffers: all five, control bytes as references.
inline constexpr MarkupForm kXmlMarkup{false, true, false};
// Web pages: all five with "&#39;", non-ASCII as decimal references.
inline constexpr MarkupForm kHtmlMarkup{true, false, true};
// Web page templates of wide text: all five with "&#39;", nothing else.
inline constexpr MarkupForm kHtmlMarkupOnly{true, false, false};

void AppendMarkupEscaped(std::string& out, std::string_view text, MarkupForm form);
// The wide form: a character from U+0080 (with nonAsciiAsDecimal) is its own code point.
void AppendMarkupEscaped(std::wstring& out, std::wstring_view text, MarkupForm form);

}  // namespace fc
