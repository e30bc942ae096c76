// Nesting and character-end check for XML text (see nesting.h).
#include "foundation/xml/nesting.h"

#include <cstring>

namespace {

// The number of bytes TinyXML takes for a character that begins with this byte.
size_t CharacterLength(unsigned char lead) {
  if (lead < 0xC0) return 1;
  if (lead < 0xE0) return 2;
  if (lead < 0xF0) return 3;
  return 4;
}

// Whether a multi-byte character begun in the last three bytes reaches past the end.
bool EndsInsideCharacter(const unsigned char* text, size_t length) {
  const size_t first = length > 3 ? length - 3 : 0;
  for (size_t i = first; i < length; ++i) {
    if (i + CharacterLength(text[i]) > length) return true;
  }
  return false;
}

// The position after the first occurrence of marker at or after from, or end.
const char* After(const char* from, const char* end, const char* marker) {
  const size_t markerLength = std::strlen(marker);
  for (const char* p = from; p + markerLength <= end; ++p) {
    if (std::memcmp(p, marker, markerLength) == 0) return p + markerLength;
  }
  return end;
}

bool BeginsWith(const char* p, const char* end, const char* prefix) {
  const size_t prefixLength = std::strlen(prefix);
  return static_cast<size_t>(end - p) >= prefixLength && std::memcmp(p, prefix, prefixLength) == 0;
}

}  // namespace

bool nrXmlSafeToParse(const char* text, size_t length, int limit) {
  if (text == nullptr) return true;
  if (EndsInsideCharacter(reinterpret_cast<const unsigned char*>(text), length)) return false;
  const char* p = text;
  const char* const end = text + length;
  int depth = 0;
  while (p < end) {
    const char* open = static_cast<const char*>(std::memchr(p, '<', static_cast<size_t>(end - p)));
    if (open == nullptr) break;
    p = open + 1;
    if (BeginsWith(open, end, "<!--")) {
      p = After(open + 4, end, "-->");
    } else if (BeginsWith(open, end, "<![CDATA[")) {
      p = After(open + 9, end, "]]>");
    } else if (BeginsWith(open, end, "<?")) {
      p = After(open + 2, end, "?>");
    } else if (BeginsWith(open, end, "<!")) {
      p = After(open + 2, end, ">");
    } else if (BeginsWith(open, end, "</")) {
      if (depth > 0) --depth;
      p = After(open + 2, end, ">");
    } else {
      // A start tag: its attribute values may hold '>' and '/', so the tag ends at the first
      // '>' outside quotes; one that ends in "/>" opens no level.
      char quote = 0;
      bool empty = false;
      for (; p < end; ++p) {
        if (quote != 0) {
          if (*p == quote) quote = 0;
        } else if (*p == '"' || *p == '\'') {
          quote = *p;
        } else if (*p == '>') {
          empty = p[-1] == '/';
          ++p;
          break;
        }
      }
      if (!empty && ++depth > limit) return false;
    }
  }
  return true;
}
