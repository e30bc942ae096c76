// A check made before a document is parsed: TinyXML copies a multi-byte character whole and
// steps past it, so a text that ends inside a character is read past its end. Such text is
// refused before the parser sees it.
#pragma once

#include <cstddef>

// Whether the UTF-8 text of length bytes ends inside a multi-byte character (one whose lead
// byte, as TinyXML counts its length, reaches past the end).
bool nrXmlEndsInsideCharacter(const char* text, size_t length);
