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
//
// Input. A text already in memory is scanned where it lies, without a copy. A stream or a
// reader is taken in blocks of 8 KiB into a buffer that keeps only the bytes from the start of
// the current token on, so a large document never stands in memory whole: the buffer grows
// only as far as the longest single token (a long run of text) needs.
#pragma once

#include <cstddef>
#include <functional>
#include <istream>
#include <string>
#include <string_view>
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
  // Fills into with at most max bytes of input; 0 at the end (or on a read error).
  using Reader = std::function<size_t(char* into, size_t max)>;
  static constexpr size_t kBlockSize = 8192;

  // Scans the text where it lies; the text must outlive the scanner.
  explicit XmlScanner(std::string_view text);
  // Reads the input block by block as the tokens need it.
  explicit XmlScanner(Reader reader);
  // The stream through a reader; an unreadable stream is empty input.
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
  size_t matchWhitespace(size_t at);
  size_t matchLiteral(size_t at, const char* text);
  size_t matchXmlDeclStart();
  size_t matchComment();
  size_t matchText();
  // Entity reference: returns its length and the character in ch.
  size_t matchEntity(char& ch);
  // Numeric reference: returns its length, the value in number (clamped) and the text.
  size_t matchNumericRef(unsigned long& number);

  void push(Condition c);
  void pop();
  void drop(size_t count);
  static std::string cutAtNul(std::string_view text);

  // Whether the input holds a byte at index at (reading more when it can), and that byte.
  bool has(size_t at) {
    while (at >= input_.size() && fill()) {
    }
    return at < input_.size();
  }
  unsigned char byte(size_t at) const { return static_cast<unsigned char>(input_[at]); }
  // Reads one more block into the buffer; false at the end of input.
  bool fill();
  // Drops the bytes before pos_ from the buffer (between tokens only).
  void compact();

  Reader reader_;  // empty when the whole input is in input_ already
  bool atEnd_ = false;
  std::string buffer_;  // the bytes read and not yet dropped (reader input)
  std::string_view input_;  // the text, or buffer_
  size_t pos_ = 0;
  size_t dropped_ = 0;  // bytes dropped from the buffer's front: offsets in messages count them
  Condition condition_ = Content;
  std::vector<Condition> conditions_;
  std::string attValue_;
};

}  // namespace Conduit
