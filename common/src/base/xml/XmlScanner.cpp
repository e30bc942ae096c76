// The XML scanner's patterns, condition by condition; see xmlscanner.h for the matching rule.
#include "xml/XmlScanner.h"

#include <cstring>
#include <iterator>

#include "loggerBase/CoMsg.h"
#include "osal/StringUtil.h"
#include "xml/XmlEntities.h"

namespace Conduit {

namespace {

// Cuts XML input into tokens on demand. next() picks a scan function by the current condition;
// that function measures its patterns at pos_, consumes the winner and may push or pop a
// condition, which decides how the following bytes are read. The match functions only measure and
// leave pos_ alone, but looking ahead can call fill(), which may move the buffer. Positions are
// therefore kept as indices into input_, not as pointers. compact() shifts those indices, so it
// runs only between scan steps.
bool isWs(unsigned char c) { return c == 0x09 || c == 0x0A || c == 0x0D || c == 0x20; }

// Bytes from 0xC0 up count as Latin-1 letters; 0xD7 and 0xF7, the multiplication and division
// signs there, are left out.
bool isNameStart(unsigned char c) {
  return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || c == '_' || c == ':' ||
         (c >= 0xC0 && c <= 0xD6) || (c >= 0xD8 && c <= 0xF6) || c >= 0xF8;
}

bool isNameChar(unsigned char c) {
  return isNameStart(c) || (c >= '0' && c <= '9') || c == '.' || c == '-' || c == 0xB7;
}

bool isVersionChar(unsigned char c) {
  return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '_' ||
         c == '.' || c == ':' || c == '-';
}

bool isHexDigit(unsigned char c) {
  return isAsciiDigit(c) || (c >= 'A' && c <= 'F') || (c >= 'a' && c <= 'f');
}

// Expects a byte that isHexDigit accepted: whatever is neither a digit nor a to f is taken as A to
// F, so 'B' gives 11.
int hexValue(unsigned char c) {
  if (isAsciiDigit(c)) return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  return c - 'A' + 10;
}

}  // namespace

XmlScanner::XmlScanner(std::string_view text) : input_(text) {}

XmlScanner::XmlScanner(Reader reader) : reader_(std::move(reader)) {}

// The lambda holds a reference, so the stream must outlive the scanner. A short last read sets the
// stream's fail state but its bytes still count through gcount(); the call after it returns 0.
XmlScanner::XmlScanner(std::istream& in)
    : reader_([&in](char* into, size_t max) -> size_t {
        if (!in) return 0;
        in.read(into, static_cast<std::streamsize>(max));
        return static_cast<size_t>(in.gcount());
      }) {}

bool XmlScanner::fill() {
  if (!reader_ || atEnd_) return false;
  const size_t old = buffer_.size();
  // The buffer grows by a full block for the reader to write into, then shrinks to what arrived.
  // With 100 bytes held and 50 read, it goes to 8292 and back to 150.
  buffer_.resize(old + kBlockSize);
  const size_t n = reader_(&buffer_[old], kBlockSize);
  buffer_.resize(old + n);
  // Resizing may have moved the storage, so the view must be taken again, even when nothing was
  // read.
  input_ = buffer_;
  if (n == 0) atEnd_ = true;
  return n > 0;
}

// Waiting until a whole block is consumed avoids shifting the buffer for each token. The sum
// dropped_ + pos_ is the same before and after, which keeps reported offsets true to the whole
// input.
void XmlScanner::compact() {
  // Only what the next token may use is kept; the buffer keeps its room for the blocks to come.
  if (!reader_ || pos_ < kBlockSize) return;
  buffer_.erase(0, pos_);
  input_ = buffer_;
  dropped_ += pos_;
  pos_ = 0;
}

std::string XmlScanner::cutAtNul(std::string_view text) {
  return std::string(text.substr(0, text.find('\0')));
}

// The active condition lives in condition_; the vector holds only the ones to return to.
void XmlScanner::push(Condition c) {
  conditions_.push_back(condition_);
  condition_ = c;
}

void XmlScanner::pop() {
  // An unbalanced pop cannot come from the patterns; stay in content rather than fail.
  if (conditions_.empty()) {
    condition_ = Content;
    return;
  }
  condition_ = conditions_.back();
  conditions_.pop_back();
}

// The caller must know that count bytes are present, since input_ is indexed here without has().
void XmlScanner::drop(size_t count) {
  for (size_t i = 0; i < count; ++i)
    CoMsgBuilder<0>(__FILE__, __LINE__, CoMsg::postDebug)(
        "Xml scanner dropped byte 0x%02x at offset %zu", (unsigned char)input_[pos_ + i], dropped_ + pos_ + i);
  pos_ += count;
}

size_t XmlScanner::matchWhitespace(size_t at) {
  size_t n = 0;
  while (has(at + n) && isWs(byte(at + n))) ++n;
  return n;
}

// Stops at the first mismatch, so a block is read only when the bytes so far agree. A length of 0
// means no match, and callers use it as false.
size_t XmlScanner::matchLiteral(size_t at, const char* text) {
  const size_t len = std::strlen(text);
  for (size_t i = 0; i < len; ++i)
    if (!has(at + i) || input_[at + i] != text[i]) return 0;
  return len;
}

// The match runs through the whitespace after '=', so that the quoted version comes next: `<?xml
// version = "1.0"?>` matches 16 bytes, up to the quote.
size_t XmlScanner::matchXmlDeclStart() {
  size_t n = matchLiteral(pos_, "<?xml");
  if (!n) return 0;
  size_t ws = matchWhitespace(pos_ + n);
  if (!ws) return 0;
  n += ws;
  size_t v = matchLiteral(pos_ + n, "version");
  if (!v) return 0;
  n += v;
  n += matchWhitespace(pos_ + n);
  if (!matchLiteral(pos_ + n, "=")) return 0;
  n += 1;
  n += matchWhitespace(pos_ + n);
  return n;
}

// Returns the whole length including "-->", or 0 when "--" is followed by anything but '>' or the
// input ends first. `<!--a-b-->` gives 10.
size_t XmlScanner::matchComment() {
  if (!matchLiteral(pos_, "<!--")) return 0;
  size_t i = pos_ + 4;
  // Body: every '-' is followed by a byte other than '-'; then "-->".
  while (has(i)) {
    if (input_[i] != '-') {
      ++i;
      continue;
    }
    if (!has(i + 1)) return 0;
    if (input_[i + 1] != '-') {
      // The byte after a single '-' is known not to be '-', so both can be skipped.
      i += 2;
      continue;
    }
    return has(i + 2) && input_[i + 2] == '>' ? i + 3 - pos_ : 0;
  }
  return 0;
}

// Whitespace counts as text here too; scanContent settles the tie. For "x]]>" the run is "x]]",
// and the next one starts at '>'. At "]]>" itself the run is 2 bytes, so the 3-byte section end
// wins.
size_t XmlScanner::matchText() {
  size_t i = pos_;
  while (has(i) && input_[i] != '<' && input_[i] != '&') {
    // The run may not contain "]]>": it ends before that '>'.
    if (input_[i] == '>' && i >= pos_ + 2 && input_[i - 1] == ']' && input_[i - 2] == ']') break;
    ++i;
  }
  return i - pos_;
}

size_t XmlScanner::matchEntity(char& ch) {
  for (const XmlEntity& e : kXmlEntities)
    if (size_t n = matchLiteral(pos_, e.text)) {
      ch = e.character;
      return n;
    }
  return 0;
}

// Accepts decimal digits, or hex digits after a lower-case 'x', and needs at least one digit and
// the ';'. "&#x41;" gives 65 with length 6.
size_t XmlScanner::matchNumericRef(unsigned long& number) {
  if (!matchLiteral(pos_, "&#")) return 0;
  size_t i = pos_ + 2;
  bool hex = has(i) && input_[i] == 'x';
  if (hex) ++i;
  size_t digitsStart = i;
  number = 0;
  while (has(i) && (hex ? isHexDigit(input_[i]) : isAsciiDigit(input_[i]))) {
    // Clamp: any value above 255 is refused alike, however large.
    if (number <= 0xFFFF) number = number * (hex ? 16 : 10) + (hex ? hexValue(input_[i]) : input_[i] - '0');
    ++i;
  }
  if (i == digitsStart || !has(i) || input_[i] != ';') return 0;
  return i + 1 - pos_;
}

// A scan function also returns End after a step that yields no token, such as a comment or an
// opening quote. Only when no byte is left does End reach the caller; otherwise the loop goes on,
// possibly in another condition. Input that stops inside a tag or value thus gives End as well.
XmlToken XmlScanner::next(std::string& value) {
  value.clear();
  for (;;) {
    compact();
    if (!has(pos_)) return XmlToken::End;
    switch (condition_) {
      case Content: {
        XmlToken t = scanContent(value);
        if (t != XmlToken::End || !has(pos_)) return t;
        break;  // a skipped comment or dropped byte: scan on
      }
      case Tag: {
        XmlToken t = scanTag(value);
        if (t != XmlToken::End || !has(pos_)) return t;
        break;
      }
      case AttValueDq:
      case AttValueSq: {
        XmlToken t;
        if (scanAttValue(condition_ == AttValueDq ? '"' : '\'', t, value)) return t;
        break;
      }
      case XmlDecl: {
        XmlToken t = scanXmlDecl(value);
        if (t != XmlToken::End || !has(pos_)) return t;
        break;
      }
      case Cdata:
        return scanCdata(value);
    }
  }
}

// Returns End without reaching the end of input when it skipped something and must scan on.
XmlToken XmlScanner::scanContent(std::string& value) {
  const size_t lenDecl = matchXmlDeclStart();
  const size_t lenComment = matchComment();
  const size_t lenDoctype = [&]() -> size_t {
    size_t n = matchLiteral(pos_, "<!DOCTYPE");
    if (!n) return 0;
    size_t ws = matchWhitespace(pos_ + n);
    return ws ? n + ws : 0;
  }();
  const size_t lenCdataStart = matchLiteral(pos_, "<![CDATA[");
  const size_t lenCdataEnd = matchLiteral(pos_, "]]>");
  const size_t lenTagOpen = matchLiteral(pos_, "<");
  const size_t lenEndTagOpen = matchLiteral(pos_, "</");
  const size_t lenSpace = matchWhitespace(pos_);
  const size_t lenText = matchText();
  char entityChar = 0;
  const size_t lenEntity = matchEntity(entityChar);
  unsigned long number = 0;
  const size_t lenNumeric = matchNumericRef(number);

  // Patterns in priority order; the longest wins, the first listed on a tie.
  const size_t lengths[] = {lenDecl,    lenComment, lenDoctype, lenCdataStart, lenCdataEnd, lenTagOpen,
                            lenEndTagOpen, lenSpace, lenText,    lenEntity,     lenNumeric};
  size_t best = 0, rule = 0;
  for (size_t r = 0; r < std::size(lengths); ++r)
    if (lengths[r] > best) {
      best = lengths[r];
      rule = r;
    }
  if (best == 0) {
    drop(1);
    return XmlToken::End;
  }
  const size_t start = pos_;
  pos_ += best;
  switch (rule) {
    case 0: push(XmlDecl); return XmlToken::XmlDeclStart;
    case 1: return XmlToken::End;  // comment: skipped
    case 2: push(Tag); return XmlToken::DoctypeStart;
    case 3: push(Cdata); return XmlToken::CdataStart;
    // No pop here: scanCdata has already returned to content before this token is read.
    case 4: return XmlToken::CdataEnd;
    case 5: push(Tag); return XmlToken::TagOpen;
    case 6: push(Tag); return XmlToken::EndTagOpen;
    case 7: return XmlToken::Space;
    case 8: value = cutAtNul(input_.substr(start, best)); return XmlToken::Text;
    case 9: value.assign(1, entityChar); return XmlToken::Text;
    default:
      if (number > 255) {
        // The reported reference leaves out its ';', as in "&#300".
        std::string ref(input_.substr(start, best - 1));
        CoMsgBuilder<0>(__FILE__, __LINE__, CoMsg::postError)("Lexical error %s", ref.c_str());
        return XmlToken::Error;
      }
      // "&#0;" yields a Text token with an empty value.
      if (number != 0) value.assign(1, (char)number);
      return XmlToken::Text;
  }
}

// Whitespace before '>', "/>" or '=' belongs to that token, so Space is returned only where none
// of them follows. The parser relies on this, since it takes Space as the start of an attribute. `
// a = "x">` gives Space, Name, Equals, AttValue, TagClose.
XmlToken XmlScanner::scanTag(std::string& value) {
  const size_t ws = matchWhitespace(pos_);
  const size_t lenClose = matchLiteral(pos_ + ws, ">") ? ws + 1 : 0;
  const size_t lenEmptyClose = matchLiteral(pos_ + ws, "/>") ? ws + 2 : 0;
  size_t lenName = 0;
  if (isNameStart(input_[pos_])) {
    lenName = 1;
    while (has(pos_ + lenName) && isNameChar(byte(pos_ + lenName))) ++lenName;
  }
  size_t lenEquals = 0;
  if (matchLiteral(pos_ + ws, "=")) lenEquals = ws + 1 + matchWhitespace(pos_ + ws + 1);
  const size_t lenDq = input_[pos_] == '"' ? 1 : 0;
  const size_t lenSq = input_[pos_] == '\'' ? 1 : 0;
  const size_t lengths[] = {lenClose, lenEmptyClose, lenName, lenEquals, lenDq, lenSq, ws};
  size_t best = 0, rule = 0;
  for (size_t r = 0; r < std::size(lengths); ++r)
    if (lengths[r] > best) {
      best = lengths[r];
      rule = r;
    }
  if (best == 0) {
    drop(1);
    return XmlToken::End;
  }
  const size_t start = pos_;
  pos_ += best;
  switch (rule) {
    case 0: pop(); return XmlToken::TagClose;
    case 1: pop(); return XmlToken::EmptyTagClose;
    case 2: value = cutAtNul(input_.substr(start, best)); return XmlToken::Name;
    case 3: return XmlToken::Equals;
    // The opening quote gives no token. The value is gathered in attValue_ over several steps, so
    // it must be emptied first.
    case 4: attValue_.clear(); push(AttValueDq); return XmlToken::End;
    case 5: attValue_.clear(); push(AttValueSq); return XmlToken::End;
    default: return XmlToken::Space;
  }
}

// Each call takes one piece: the closing quote, a plain run, a reference or a dropped byte. False
// means to scan on, and token is then not set. `"1&lt;2"` takes four calls and yields 1<2.
bool XmlScanner::scanAttValue(char quote, XmlToken& token, std::string& value) {
  const char c = input_[pos_];
  if (c == quote) {
    ++pos_;
    pop();
    value = cutAtNul(attValue_);
    token = XmlToken::AttValue;
    return true;
  }
  size_t run = 0;
  while (has(pos_ + run)) {
    char r = input_[pos_ + run];
    if (r == quote || r == '&' || r == '<' || r == '>') break;
    ++run;
  }
  if (run) {
    attValue_ += cutAtNul(input_.substr(pos_, run));
    pos_ += run;
    return false;
  }
  char entityChar = 0;
  size_t lenEntity = matchEntity(entityChar);
  unsigned long number = 0;
  size_t lenNumeric = matchNumericRef(number);
  if (lenEntity) {
    attValue_ += entityChar;
    pos_ += lenEntity;
    return false;
  }
  if (lenNumeric) {
    const size_t start = pos_;
    pos_ += lenNumeric;
    if (number > 255) {
      std::string ref(input_.substr(start, lenNumeric - 1));
      CoMsgBuilder<0>(__FILE__, __LINE__, CoMsg::postError)("Lexical error %s", ref.c_str());
      token = XmlToken::Error;
      return true;
    }
    // A zero byte from "&#0;" is stored here, and the cut at the closing quote then ends the value
    // before it: "x&#0;y" yields "x".
    attValue_ += (char)number;
    return false;
  }
  drop(1);
  return false;
}

// Whitespace before "?>" is part of XmlDeclEnd. Any other whitespace becomes Space, which the
// parser does not accept within a declaration, so an encoding after the version fails the parse.
XmlToken XmlScanner::scanXmlDecl(std::string& value) {
  const size_t ws = matchWhitespace(pos_);
  size_t lenQuoted = 0;
  const char c = input_[pos_];
  if (c == '"' || c == '\'') {
    size_t n = 1;
    while (has(pos_ + n) && isVersionChar(byte(pos_ + n))) ++n;
    // At least one version character and the same quote at both ends are needed. For "1.0" in
    // quotes n stops at 4, the length is 5 and the value is the 3 bytes between.
    if (n > 1 && has(pos_ + n) && input_[pos_ + n] == c) lenQuoted = n + 1;
  }
  const size_t lenEnd = matchLiteral(pos_ + ws, "?>") ? ws + 2 : 0;
  if (ws >= lenQuoted && ws >= lenEnd && ws) {
    pos_ += ws;
    return XmlToken::Space;
  }
  if (lenQuoted >= lenEnd && lenQuoted) {
    value = std::string(input_.substr(pos_ + 1, lenQuoted - 2));
    pos_ += lenQuoted;
    return XmlToken::VersionValue;
  }
  if (lenEnd) {
    pos_ += lenEnd;
    pop();
    return XmlToken::XmlDeclEnd;
  }
  drop(1);
  return XmlToken::End;
}

// Returns the section as one token, so all of it stays in the buffer until its end is found. An
// empty section still yields CdataText with an empty value, which the grammar requires.
XmlToken XmlScanner::scanCdata(std::string& value) {
  size_t from = pos_;
  size_t end;
  while ((end = input_.find("]]>", from)) == std::string_view::npos) {
    // A "]]>" may begin in the last two bytes read so far.
    from = input_.size() >= pos_ + 2 ? input_.size() - 2 : pos_;
    if (!fill()) {
      // The section never ends: the rest of the input is unusable.
      pos_ = input_.size();
      return XmlToken::Error;
    }
  }
  value = cutAtNul(input_.substr(pos_, end - pos_));
  pos_ = end;  // "]]>" is read again in content as the section's end
  pop();
  return XmlToken::CdataText;
}

}  // namespace Conduit
