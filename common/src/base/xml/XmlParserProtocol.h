// The XML reader's callback interface and its parse entry.
//
// The reader accepts a subset of XML 1.0: one root element with attributes, nested elements,
// character data with the five predefined entity references and numeric references below 256,
// CDATA sections, comments, an optional declaration that names the version only and an optional
// DOCTYPE that names the root only. Bytes are characters: no character-set decoding happens.
//
// xmlParseStream reads the whole stream and calls the protocol's operations in input order, each
// as soon as the grammar has seen the last token it needs. Any operation returning false ends
// the parse with failure. The scanner state belongs to one parse, so parses may run on several
// threads at once and a parse may be started from inside a callback of another one.
#pragma once

#include <istream>
#include <string>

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

// True when the input is one complete document and no callback refused it.
bool xmlParseStream(XmlParserProtocol& protocol, std::istream& in);

// Reports a syntax error ("Syntax error : <message>" at error level); null reports nothing.
void xmlParserError(const char* message);

}  // namespace Conduit
