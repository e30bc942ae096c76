// The content of an element that nobody reads node by node, kept as its markup.
//
// A large job's document holds a list with an entry per task that only the render servers'
// job type reads; the manager only stores it. Built as nodes, such a list is three nodes a
// task, made, printed twice and freed again for nothing. A parse told the element's path keeps its content
// as one node instead, where that content is in the form the compact print writes (see
// nrXmlDocument::CompactText): elements without attributes, nothing between them, each
// holding either elements or a text that prints as it stands (ASCII, and only the references
// the printer writes). Any other content is built as nodes as usual.
//
// The node is an unknown node whose value is the markup without its first '<' and last '>':
// the compact print and TinyXML's print write an unknown node as "<value>", which is the
// markup itself, and the file form prints the elements the markup holds, line by line, as it
// prints the same elements built as nodes.
#pragma once

#include <tinyxml.h>

#include <cstring>
#include <string>
#include <string_view>

class nrXmlKeptMarkup : public TiXmlUnknown {
 public:
  // markup: the content, beginning with '<' and ending with '>'.
  explicit nrXmlKeptMarkup(std::string_view markup);

  // A copy is kept markup too (an unknown node's own copy would be printed on one line).
  TiXmlNode* Clone() const override;

  // The node as kept markup, or null for any other node.
  static const nrXmlKeptMarkup* Of(const TiXmlNode& node);

  // Calls use(bytes) with the file form of the elements it holds, piece by piece: the first
  // element's start tag at depth (four blanks each), lineEnd and the next line's indent
  // between lines; no line end before the first line or after the last.
  template <class Use>
  void ForEachFileFormPiece(int depth, std::string_view lineEnd, Use use) const;
};

template <class Use>
void nrXmlKeptMarkup::ForEachFileFormPiece(int depth, std::string_view lineEnd, Use use) const {
  // A line end and an indent, passed as one piece.
  constexpr size_t kMostIndent = 64;
  char lineStart[8 + kMostIndent * 4];
  const size_t endBytes = lineEnd.size() < 8 ? lineEnd.size() : 8;
  std::memcpy(lineStart, lineEnd.data(), endBytes);
  std::memset(lineStart + endBytes, ' ', kMostIndent * 4);
  const auto newLine = [&](int level, bool withEnd) {
    size_t blanks = static_cast<size_t>(level > 0 ? level : 0) * 4;
    const size_t first = blanks < kMostIndent * 4 ? blanks : kMostIndent * 4;
    if (withEnd) {
      use(std::string_view(lineStart, endBytes + first));
    } else if (first > 0) {
      use(std::string_view(lineStart + endBytes, first));
    }
    for (blanks -= first; blanks > 0;) {
      const size_t part = blanks < kMostIndent * 4 ? blanks : kMostIndent * 4;
      use(std::string_view(lineStart + endBytes, part));
      blanks -= part;
    }
  };
  const std::string& inner = ValueStr();
  const char* const bytes = inner.data();
  const size_t size = inner.size();
  // Whether the start tag at a position is followed by its text (not by an element).
  const auto textFollows = [&](size_t tag) {
    const void* close = std::memchr(bytes + tag, '>', size - tag);
    const size_t after = close != nullptr ? static_cast<size_t>(static_cast<const char*>(close) - bytes) + 1 : size;
    return after < size && bytes[after] != '<';
  };
  // The value lacks the markup's first '<': the first start tag is read from position 0.
  newLine(depth, false);
  use(std::string_view("<", 1));
  int level = depth + 1;
  bool afterText = textFollows(0);  // the last tag was a start tag followed by its text
  size_t run = 0;                   // where the bytes not yet passed on begin
  for (size_t at = 0; at + 1 < size;) {
    const void* found = std::memchr(bytes + at + 1, '<', size - at - 1);
    if (found == nullptr) break;
    const size_t tag = static_cast<size_t>(static_cast<const char*>(found) - bytes);
    const bool isEnd = tag + 1 < size && bytes[tag + 1] == '/';
    if (isEnd) --level;
    // Each start tag begins a line, and so does the end tag of an element of elements; the
    // end tag after a text stays on its line.
    if (!isEnd || !afterText) {
      use(std::string_view(bytes + run, tag - run));
      run = tag;
      newLine(level, true);
    }
    if (!isEnd) ++level;
    afterText = !isEnd && textFollows(tag);
    at = tag;
  }
  use(std::string_view(bytes + run, size - run));
  // The value lacks the markup's last '>'.
  use(std::string_view(">", 1));
}
