// The XML reader's scanner: cuts the input bytes into tokens.
//
// In each scanner condition (content, inside a tag, inside a quoted attribute value, inside the
// XML declaration, inside a CDATA section) the scanner takes the longest prefix of the remaining
// input that one of the condition's patterns matches; when two patterns match the same length,
// the one listed first wins. A stack of conditions records where to return.
//
// One scanner serves one parse and holds all of its state; nothing is shared between parses.
// Bytes that no pattern takes are dropped and reported at debug level; the scanner never writes
// to standard output and never ends the process.
#pragma once

#include <istream>
#include <string>
#include <vector>

namespace Conduit {

enum class XmlToken {
  End,
  XmlDeclStart,
  VersionValue,
  XmlDeclEnd,
  DoctypeStart,
  TagOpen,
  EndTagOpen,
  Name,
  Equals,
  AttValue,
  TagClose,
  EmptyTagClose,
  Space,
  Text,
  CdataStart,
  CdataText,
  CdataEnd,
  Error,  // a numeric reference above 255: a token no grammar rule accepts
};

class XmlScanner {
public:
  // Reads the whole stream; an unreadable stream is empty input.
  explicit XmlScanner(std::istream& in);
  XmlScanner(const XmlScanner&) = delete;
  XmlScanner& operator=(const XmlScanner&) = delete;

  // The next token; its string value (cut before its first NUL byte) goes to value.
  XmlToken next(std::string& value);

private:
  enum Condition { Content, Tag, AttValueDq, AttValueSq, XmlDecl, Cdata };

  XmlToken scanContent(std::string& value);
  XmlToken scanTag(std::string& value);
  // Returns true when the value is complete (closing quote read).
  bool scanAttValue(char quote, XmlToken& token, std::string& value);
  XmlToken scanXmlDecl(std::string& value);
  XmlToken scanCdata(std::string& value);

  // Lengths of pattern matches at the current position (0: no match).
  size_t matchWhitespace(size_t at) const;
  size_t matchLiteral(size_t at, const char* text) const;
  size_t matchXmlDeclStart() const;
  size_t matchComment() const;
  size_t matchText() const;
  // Entity reference: returns its length and the character in ch.
  size_t matchEntity(char& ch) const;
  // Numeric reference: returns its length, the value in number (clamped) and the text.
  size_t matchNumericRef(unsigned long& number) const;

  void push(Condition c);
  void pop();
  void drop(size_t count);
  static std::string cutAtNul(const std::string& text);

  std::string input_;
  size_t pos_ = 0;
  Condition condition_ = Content;
  std::vector<Condition> conditions_;
  std::string attValue_;
};

}  // namespace Conduit
