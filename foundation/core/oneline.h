// Text that others gave (a client's job name or command, a render server's name) shown on
// one line of a reply, a listing or a log: no such text may end the line it is shown on,
// begin a line of its own, or drive the terminal or viewer that shows it.
#pragma once

#include <algorithm>
#include <string>

namespace fc {

// A character that ends or breaks a line for some reader, or drives a terminal: the C0
// controls (CR, LF and ESC among them), DEL, the C1 controls (NEL among them) and the
// Unicode line and paragraph separators.
inline bool BreaksLines(wchar_t c) {
  return c < 0x20 || (c >= 0x7F && c <= 0x9F) || c == 0x2028 || c == 0x2029;
}

// A character that makes a viewer show the text around it in another order: the
// bidirectional embeddings, overrides and isolates.
inline bool ReordersText(wchar_t c) { return (c >= 0x202A && c <= 0x202E) || (c >= 0x2066 && c <= 0x2069); }

// The text with each character that breaks lines shown as '?' (a tab kept with keepTabs).
inline std::wstring ShownOnOneLine(std::wstring text, bool keepTabs = false) {
  std::replace_if(
      text.begin(), text.end(), [keepTabs](wchar_t c) { return BreaksLines(c) && !(keepTabs && c == L'\t'); }, L'?');
  return text;
}

// A name taken from the network (a render server's, as it announced or described itself)
// as it is kept and shown: each character that breaks lines or reorders the text around it
// becomes '?'.
inline std::wstring CleanNetworkName(std::wstring name) {
  std::replace_if(name.begin(), name.end(), [](wchar_t c) { return BreaksLines(c) || ReordersText(c); }, L'?');
  return name;
}

}  // namespace fc
