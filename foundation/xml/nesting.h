// A check made before a document is parsed: TinyXML and the quick parser read nested elements
// by recursion, and TinyXML copies a multi-byte character whole, so a document nested tens of
// thousands of levels deep exhausts the thread's stack, and a text that ends inside a
// character is read past its end. Such text is refused before either parser sees it.
#pragma once

#include <cstddef>

// The deepest element nesting a document may have. Job, server and settings documents nest
// a few levels; this leaves room for any document a client writes by hand.
constexpr int kXmlNestingLimit = 256;

// Whether the UTF-8 text of length bytes nests its elements no deeper than limit and does
// not end inside a multi-byte character. Markup that holds no elements (comments, CDATA
// sections, declarations, processing instructions, quoted attribute values) is skipped
// as the parsers skip it.
bool nrXmlSafeToParse(const char* text, size_t length, int limit = kXmlNestingLimit);
