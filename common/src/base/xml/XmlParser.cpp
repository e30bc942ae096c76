// The XML reader's parser: checks the token sequence against the grammar and calls the protocol.
//
// The grammar (nonterminals in lower case):
//   document        : prolog element misc
//   prolog          : declaration_opt misc doctype_opt
//   declaration     : XMLDECL_START VERSION_VALUE XMLDECL_END           -> xmlVersion
//   doctype_opt     : nothing | doctype misc
//   doctype         : DOCTYPE_START NAME TAG_CLOSE                      -> docType
//   element         : start_tag_begin element_rest
//   start_tag_begin : TAG_OPEN NAME                                     -> startElement
//   element_rest    : empty_tag_end | start_tag_end content end_tag
//   empty_tag_end   : attributes EMPTYTAG_CLOSE                         -> endEmptyElement
//   start_tag_end   : attributes TAG_CLOSE                              -> closeStartTag
//   attributes      : nothing | attributes SPACE attribute
//   attribute       : NAME EQUALS ATTVALUE                              -> attribute
//   content         : nothing | content content_item
//   content_item    : element | cdata | text | SPACE
//   text            : TEXT                                              -> appendText
//   cdata           : CDATA_START CDATA_TEXT CDATA_END                  -> setCharacterData
//   end_tag         : ENDTAG_OPEN NAME TAG_CLOSE                        -> endElement
//   misc            : nothing | misc SPACE
//
// The parser is written by hand as a recursive descent over this grammar. It keeps the depth
// that a shift-reduce parser's state stack would have at each step (one entry per symbol shifted
// or reduced, plus the start state) and fails with "parser stack overflow" when that depth
// reaches 200 entries: an open element takes three entries, so elements nest 64 levels deep
// with end tags and 65 when the innermost one is an empty-element tag without attributes.
// Each callback is made as soon as its rule is complete, before the next token is read.
#include "xml/XmlParserProtocol.h"

#include <string>

#include "loggerBase/CoMsg.h"
#include "xml/XmlScanner.h"

namespace Conduit {

namespace {

const int kStackEntries = 200;

class XmlParser {
public:
  XmlParser(XmlParserProtocol& protocol, XmlScanner& scanner) : protocol_(protocol), scanner_(scanner) {}

  bool parse() {
    try {
      document();
      return true;
    } catch (const Failure&) {
      return false;
    }
  }

private:
  struct Failure {};

  [[noreturn]] void syntaxError(const char* message) {
    xmlParserError(message);
    throw Failure();
  }

  [[noreturn]] void refused() { throw Failure(); }

  void read() { token_ = scanner_.next(value_); }

  // A shift or the goto of a reduction: one more state-stack entry.
  void push() {
    if (++depth_ >= kStackEntries) syntaxError("parser stack overflow");
  }

  // Shifts the current token when it is the expected one; the next token is not read.
  void expect(XmlToken t) {
    if (token_ != t) syntaxError("syntax error");
    push();
  }

  void check(bool accepted) {
    if (!accepted) refused();
  }

  void document() {
    depth_ = 1;  // the start state
    read();
    if (token_ == XmlToken::XmlDeclStart) {
      push();
      read();
      expect(XmlToken::VersionValue);
      std::string version = value_;
      read();
      expect(XmlToken::XmlDeclEnd);
      depth_ -= 2;  // declaration, then declaration_opt
      check(protocol_.xmlVersion(version));
      read();
    } else {
      push();  // declaration_opt: nothing
    }
    misc();
    if (token_ == XmlToken::DoctypeStart) {
      push();
      read();
      expect(XmlToken::Name);
      std::string name = value_;
      read();
      expect(XmlToken::TagClose);
      depth_ -= 2;  // doctype
      check(protocol_.docType(name));
      read();
      misc();
      depth_ -= 1;  // doctype_opt
    } else {
      push();  // doctype_opt: nothing
    }
    depth_ -= 2;  // prolog
    element();
    read();
    misc();
    if (token_ != XmlToken::End) syntaxError("syntax error");
  }

  // misc: nothing | misc SPACE. Leaves the first token after it in token_.
  void misc() {
    push();
    while (token_ == XmlToken::Space) {
      push();
      depth_ -= 1;
      read();
    }
  }

  // element, with TAG_OPEN as the current token; returns after its last token, without reading.
  void element() {
    expect(XmlToken::TagOpen);
    read();
    expect(XmlToken::Name);
    depth_ -= 1;  // start_tag_begin
    check(protocol_.startElement(value_));
    push();  // attributes: nothing
    read();
    while (token_ == XmlToken::Space) {
      push();
      read();
      expect(XmlToken::Name);
      std::string name = value_;
      read();
      expect(XmlToken::Equals);
      read();
      expect(XmlToken::AttValue);
      depth_ -= 2;  // attribute
      check(protocol_.attribute(name, value_));
      depth_ -= 2;  // attributes SPACE attribute -> attributes
      read();
    }
    if (token_ == XmlToken::EmptyTagClose) {
      push();
      depth_ -= 1;  // empty_tag_end
      check(protocol_.endEmptyElement());
      depth_ -= 1;  // element_rest, then element
      return;
    }
    expect(XmlToken::TagClose);
    depth_ -= 1;  // start_tag_end
    check(protocol_.closeStartTag());
    push();  // content: nothing
    for (;;) {
      read();
      switch (token_) {
        case XmlToken::TagOpen:
          element();
          depth_ -= 1;  // element -> content_item; content content_item -> content
          break;
        case XmlToken::Text:
          push();
          check(protocol_.appendText(value_));
          depth_ -= 1;
          break;
        case XmlToken::Space:
          push();
          depth_ -= 1;
          break;
        case XmlToken::CdataStart: {
          push();
          read();
          expect(XmlToken::CdataText);
          std::string text = value_;
          read();
          expect(XmlToken::CdataEnd);
          depth_ -= 2;  // cdata
          check(protocol_.setCharacterData(text));
          depth_ -= 1;
          break;
        }
        case XmlToken::EndTagOpen: {
          push();
          read();
          expect(XmlToken::Name);
          std::string name = value_;
          read();
          expect(XmlToken::TagClose);
          depth_ -= 2;  // end_tag
          check(protocol_.endElement(name));
          depth_ -= 3;  // element_rest, then element
          return;
        }
        default:
          syntaxError("syntax error");
      }
    }
  }

  XmlParserProtocol& protocol_;
  XmlScanner& scanner_;
  XmlToken token_ = XmlToken::End;
  std::string value_;
  int depth_ = 0;
};

}  // namespace

bool xmlParseStream(XmlParserProtocol& protocol, std::istream& in) {
  XmlScanner scanner(in);
  return XmlParser(protocol, scanner).parse();
}

bool xmlParseText(XmlParserProtocol& protocol, std::string_view text) {
  XmlScanner scanner(text);
  return XmlParser(protocol, scanner).parse();
}

bool xmlParseReader(XmlParserProtocol& protocol, const std::function<size_t(char*, size_t)>& reader) {
  XmlScanner scanner(reader);
  return XmlParser(protocol, scanner).parse();
}

void xmlParserError(const char* message) {
  if (!message) return;
  CoMsgBuilder<0>(__FILE__, __LINE__, CoMsg::postDebug)("xmlParser - yyerror()");
  CoMsgBuilder<0>(__FILE__, __LINE__, CoMsg::postError)("Syntax error : %s", message);
}

}  // namespace Conduit
