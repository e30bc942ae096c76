// TinyXML's parse with the nesting of elements limited inside the parse itself.
//
// TinyXML reads an element's content by recursion (an element's parse reads its children,
// each child element's parse reads its own), so a document nested tens of thousands of
// levels deep exhausts the thread's stack; a check made on the text before the parse has to
// tokenise the text as TinyXML does and disagrees with it wherever it does not. This parse
// walks the elements with a loop and a stack of the open ones instead, counting the levels
// as it opens them. Everything that is not an element (declarations, comments, CDATA
// sections, texts, document types and other unknown nodes, attributes) it hands to
// TinyXML's own parse of that node, which reads no nested nodes; the structural steps
// between them (the document's loop, telling a node's kind from its first characters, the
// start tag, the content loop, the end tag) follow TinyXML's, rule for rule. So a document
// gives the same nodes, attributes in the same order, and the same error as TiXmlDocument's
// parse, except that nodes and errors carry no row and column.
//
// Nothing deeper than the limit is ever read: a start tag that would open one level more is
// an error (TIXML_ERROR_PARSING_ELEMENT), TooDeep tells it apart from the other errors, and
// the document is left without nodes.
//
// An element holds at most kXmlAttributeLimit attributes: one more is an error
// (TIXML_ERROR_PARSING_ELEMENT) found when it is read. TinyXML keeps an element's attributes
// in a list that it walks for each name added, so without a limit an element's attributes
// cost the square of their number (tens of thousands of them held a parse, and the program
// waiting on it, for minutes); with it a parse costs at most the limit per attribute.
#pragma once

#include <tinyxml.h>

// The deepest element nesting a document may have: the number of elements open at once (an
// empty-element tag opens none). Job, server and settings documents nest a few levels; this
// leaves room for any document a client writes by hand.
constexpr int kXmlNestingLimit = 256;

// The most attributes one element may have. The documents of the programs give an element a
// few; this leaves room for any a client writes by hand.
constexpr int kXmlAttributeLimit = 128;

// Parses text into document as TiXmlDocument::Parse does (appending to its nodes, clearing
// its error first) with at most limit elements open at once. Returns what TinyXML's parse
// returns: the position after the last node read, or null. *tooDeep (when given) tells
// whether the parse stopped at the limit; the document is then cleared.
const char* nrParseXmlWithinDepth(TiXmlDocument& document, const char* text, TiXmlEncoding encoding,
                                  int limit = kXmlNestingLimit, bool* tooDeep = nullptr);

// A TinyXML document whose every parse (Parse, and LoadFile through it) is the one above,
// with the limit kXmlNestingLimit. For documents that the programs read without the nrXml
// layer.
class nrDepthLimitedXmlDocument : public TiXmlDocument {
 public:
  nrDepthLimitedXmlDocument() = default;

  const char* Parse(const char* text, TiXmlParsingData* data = nullptr,
                    TiXmlEncoding encoding = TIXML_DEFAULT_ENCODING) override;
  // Whether the last parse stopped because the elements nest deeper than the limit.
  bool TooDeep() const { return tooDeep_; }

 private:
  bool tooDeep_ = false;
};
