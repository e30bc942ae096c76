// The XML reader's callback interface and its parse entry.
//
// The reader accepts a subset of XML 1.0: one root element with attributes, nested elements,
// character data with the five predefined entity references and numeric references below 256,
// CDATA sections, comments, an optional declaration that names the version only and an optional
// DOCTYPE that names the root only. Bytes are characters: no character-set decoding happens.
//
// The parse entries read the input and call the protocol's operations in input order, each
// as soon as the grammar has seen the last token it needs. Any operation returning false ends
// the parse with failure. The scanner state belongs to one parse, so parses may run on several
// threads at once and a parse may be started from inside a callback of another one.
#pragma once

#include <cstddef>
#include <functional>
#include <istream>
#include <string>
#include <string_view>

namespace Conduit {

class XmlParserProtocol {
public:
  virtual bool xmlVersion(const std::string& version) = 0;
  virtual bool docType(const std::string& name) = 0;
  virtual bool startElement(const std::string& name) = 0;
  virtual bool endEmptyElement() = 0;
  virtual bool closeStartTag() = 0;
  virtual bool endElement(const std::string& name) = 0;
  virtual bool attribute(const std::string& name, const std::string& value) = 0;
  virtual bool appendText(const std::string& text) = 0;
  virtual bool setCharacterData(const std::string& text) = 0;
  virtual ~XmlParserProtocol() = default;
};

// True when the input is one complete document and no callback refused it. A stream or a
// reader is read in blocks of 8 KiB as the parse goes; a text is parsed where it lies.
bool xmlParseStream(XmlParserProtocol& protocol, std::istream& in);
bool xmlParseText(XmlParserProtocol& protocol, std::string_view text);
// reader(into, max) fills into with at most max bytes, 0 at the end of input.
bool xmlParseReader(XmlParserProtocol& protocol, const std::function<size_t(char*, size_t)>& reader);

// Reports a syntax error ("Syntax error : <message>" at error level); null reports nothing.
void xmlParserError(const char* message);

}  // namespace Conduit
