// The five predefined entities of XML (&amp; &lt; &gt; &quot; &apos;), written and read in one
// place for the Conduit library and the programs over it.
//
// appendXmlEscaped appends text with each of the characters it is asked to escape (any of
// & < > " ') written as its entity and every other byte as it stands; callers choose the set
// (element text needs & < >, an attribute value also the quote). unescapeXml is the reverse
// for all five: a '&' that starts no predefined entity, a numeric reference included, stays
// as it is. The XML scanner matches the same table, kXmlEntities, in its input. All functions
// are reentrant.
#pragma once

#include <string>
#include <string_view>

namespace Conduit {

struct XmlEntity {
  const char* text;  // "&lt;"
  char character;    // '<'
};
extern const XmlEntity kXmlEntities[5];

// The characters that XML text may not hold as they are: all five.
inline constexpr const char* kXmlMarkupCharacters = "&<>\"'";

void appendXmlEscaped(std::string& out, std::string_view text, const char* characters = kXmlMarkupCharacters);
std::string unescapeXml(std::string_view text);

}  // namespace Conduit
