// The predefined entities of XmlEntities.h.
#include "xml/XmlEntities.h"

#include <cstring>

namespace Conduit {

// Translates between the five reserved characters and their entity text by linear search of this
// table. Both directions make one pass and copy untouched runs whole, so text already produced is
// not looked at again.
const XmlEntity kXmlEntities[5] = {{"&lt;", '<'}, {"&gt;", '>'}, {"&amp;", '&'}, {"&apos;", '\''}, {"&quot;", '"'}};

void appendXmlEscaped(std::string& out, std::string_view text, const char* characters) {
  out.reserve(out.size() + text.size());
  size_t from = 0;
  for (;;) {
    const size_t at = text.find_first_of(characters, from);
    if (at == std::string_view::npos) break;
    out.append(text, from, at - from);
    const char* entity = nullptr;
    for (const XmlEntity& e : kXmlEntities) {
      // The scan runs on after a hit; this is harmless, since each character stands in the table
      // once.
      if (e.character == text[at]) entity = e.text;
    }
    if (entity != nullptr) {
      out += entity;
    } else {
      out += text[at];  // a character of the set that XML does not escape
    }
    from = at + 1;
  }
  out.append(text, from, std::string_view::npos);
}

std::string unescapeXml(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  size_t from = 0;
  for (;;) {
    const size_t at = text.find('&', from);
    if (at == std::string_view::npos) break;
    out.append(text, from, at - from);
    // Without a match only the '&' itself is consumed. Replaced text is not rescanned: "&amp;lt;"
    // becomes "&lt;", not "<".
    from = at + 1;
    char replaced = '&';
    for (const XmlEntity& e : kXmlEntities) {
      if (text.compare(at, std::strlen(e.text), e.text) == 0) {
        replaced = e.character;
        from = at + std::strlen(e.text);
        break;
      }
    }
    out += replaced;
  }
  out.append(text, from, std::string_view::npos);
  return out;
}

}  // namespace Conduit
