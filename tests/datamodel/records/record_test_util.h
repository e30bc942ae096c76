// Helpers of the record tests: printing a document and parsing a body into one.
#pragma once

#include <string>

#include "foundation/core/textparse.h"
#include "foundation/xml/nrxml.h"

// The document as the manager prints a reply body ("\n" line ends, four blanks per level).
inline std::wstring Printed(nrXml& xml) {
  CSimpleStream stream;
  xml.WriteBuffer(stream);
  return stream.Buffer() != nullptr ? std::wstring(stream.Buffer()) : std::wstring();
}

inline const wchar_t* kDecl = L"<?xml version=\"1.0\" encoding=\"UTF-8\" standalone=\"yes\" ?>\n";
