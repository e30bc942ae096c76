// The character-end check for XML text (see characterend.h).
#include "foundation/xml/characterend.h"

namespace {

// The number of bytes TinyXML takes for a character that begins with this byte.
size_t CharacterLength(unsigned char lead) {
  if (lead < 0xC0) return 1;
  if (lead < 0xE0) return 2;
  if (lead < 0xF0) return 3;
  return 4;
}

}  // namespace

bool nrXmlEndsInsideCharacter(const char* text, size_t length) {
  if (text == nullptr) return false;
  const auto* bytes = reinterpret_cast<const unsigned char*>(text);
  const size_t first = length > 3 ? length - 3 : 0;
  for (size_t i = first; i < length; ++i) {
    if (i + CharacterLength(bytes[i]) > length) return true;
  }
  return false;
}
