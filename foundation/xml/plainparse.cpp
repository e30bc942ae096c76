// The quick parse of plain documents (see plainparse.h). Every rule below reads a construct
// the way TinyXML's parse (with element white space kept) reads it; where the two could
// differ, the parse is declined instead.
#include "foundation/xml/plainparse.h"

#include <cstdint>
#include <cstring>
#include <memory>
#include <string>
#include <string_view>

#include "foundation/core/byteblocks.h"
#include "foundation/xml/keptmarkup.h"

namespace {

bool IsSpace(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\v' || c == '\f' || c == '\r'; }
bool IsNameStart(char c) { return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || c == '_'; }
bool IsNameByte(char c) {
  return IsNameStart(c) || (c >= '0' && c <= '9') || c == '-' || c == '.' || c == ':';
}

// Thrown (and caught in nrParsePlainXml) where the text leaves the plain form.
struct Declined {};

class PlainParser {
 public:
  PlainParser(const char* text, int limit, nrXmlParseStop* stop, const std::vector<std::string>* unread)
      : p_(text), end_(text + std::strlen(text)), limit_(limit), stop_(stop), unread_(unread) {}

  const char* Document(TiXmlDocument& document) {
    SkipSpace();
    bool first = true;
    while (*p_ != 0) {
      if (*p_ != '<') throw Declined{};
      if (first && StartsNoCase("<?xml")) {
        auto declaration = std::make_unique<TiXmlDeclaration>();
        const char* after = declaration->Parse(p_, nullptr, TIXML_ENCODING_UTF8);
        if (after == nullptr) throw Declined{};
        p_ = after;
        document.LinkEndChild(declaration.release());
      } else if (IsNameStart(p_[1])) {
        document.LinkEndChild(Element().release());
      } else if (p_[1] == '!') {
        document.LinkEndChild(Comment().release());
      } else {
        throw Declined{};
      }
      first = false;
      SkipSpace();
    }
    if (document.FirstChild() == nullptr) throw Declined{};
    return p_;
  }

 private:
  // White space between nodes. TinyXML also skips byte-order marks there: declined.
  void SkipSpace() {
    while (IsSpace(*p_)) ++p_;
    if (static_cast<unsigned char>(*p_) == 0xEF) throw Declined{};
  }

  bool StartsNoCase(const char* prefix) const {
    for (size_t i = 0; prefix[i] != 0; ++i) {
      char c = p_[i];
      if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
      if (c != prefix[i]) return false;
    }
    return true;
  }

  std::string Name() {
    if (!IsNameStart(*p_)) throw Declined{};
    const char* start = p_;
    while (IsNameByte(*p_)) ++p_;
    // A byte from 0x7F up would continue the name in TinyXML, or end it oddly.
    if (static_cast<unsigned char>(*p_) >= 0x7F) throw Declined{};
    return std::string(start, static_cast<size_t>(p_ - start));
  }

  // A step of the parse: the stop, when asked for, ends it.
  void Step() {
    if (stop_ != nullptr && stop_->Step()) throw Declined{};
  }

  // At '<' and a name start: the element, its attributes and its content.
  std::unique_ptr<TiXmlElement> Element() {
    Step();
    ++p_;
    auto element = std::make_unique<TiXmlElement>(Name());
    // Past the attribute limit the caller's parse refuses the document.
    for (int attributes = 0;; ++attributes) {
      SkipSpace();
      if (*p_ == '/') {
        if (p_[1] != '>') throw Declined{};
        p_ += 2;
        return element;
      }
      if (*p_ == '>') {
        ++p_;
        if (++open_ > limit_) throw Declined{};
        // The element lies on the unread path when its parent does and its name is the next.
        const bool onPath = unread_ != nullptr && onPath_ == open_ - 1 &&
                            static_cast<size_t>(onPath_) < unread_->size() && element->ValueStr() == (*unread_)[onPath_];
        if (onPath) ++onPath_;
        if (!(onPath && static_cast<size_t>(onPath_) == unread_->size() && KeptContent(*element))) Content(*element);
        if (onPath) --onPath_;
        --open_;
        return element;
      }
      if (attributes == kXmlAttributeLimit) throw Declined{};
      std::string name = Name();
      SkipSpace();
      if (*p_ != '=') throw Declined{};
      ++p_;
      SkipSpace();
      const char quote = *p_;
      if (quote != '"' && quote != '\'') throw Declined{};
      ++p_;
      std::string value;
      Text(quote, value);
      ++p_;  // the closing quote
      if (element->Attribute(name) != nullptr) throw Declined{};
      element->SetAttribute(name, value);
    }
  }

  // At "<!--": the comment up to the first "-->", its bytes kept as they are (no references
  // are read in a comment). Any other "<!" form, a comment without its end and a carriage
  // return in it decline.
  std::unique_ptr<TiXmlComment> Comment() {
    if (std::strncmp(p_, "<!--", 4) != 0) throw Declined{};
    const char* start = p_ + 4;
    const char* end = start;
    while (!(end[0] == '-' && end[1] == '-' && end[2] == '>')) {
      if (*end == 0 || *end == '\r') throw Declined{};
      ++end;
    }
    auto comment = std::make_unique<TiXmlComment>();
    comment->SetValue(std::string(start, static_cast<size_t>(end - start)));
    p_ = end + 3;
    return comment;
  }

  // After the start tag's '>': texts and child elements up to the matching end tag.
  void Content(TiXmlElement& element) {
    for (;;) {
      Step();
      const char* withSpace = p_;
      SkipSpace();
      if (*p_ == 0) throw Declined{};
      if (*p_ != '<') {
        // The text keeps the white space before it; text that is only white space is not
        // a node.
        p_ = withSpace;
        std::string text;
        // A reference is longer than its character: the text takes at most the bytes up to
        // the next '<', made room for at once (a long one, a job's task table, would
        // otherwise be copied over and over as it grew).
        const char* const next = std::strchr(p_, '<');
        if (next != nullptr) text.reserve(static_cast<size_t>(next - p_));
        Text('<', text);
        bool blank = true;
        for (const char c : text) {
          if (!IsSpace(c)) {
            blank = false;
            break;
          }
        }
        if (!blank) {
          // The node takes the text over: TinyXML would copy it.
          auto node = std::make_unique<TiXmlText>("");
          const_cast<std::string&>(node->ValueStr()).swap(text);
          element.LinkEndChild(node.release());
        }
        continue;
      }
      if (p_[1] == '/') break;
      if (p_[1] == '!') {
        element.LinkEndChild(Comment().release());
        continue;
      }
      if (!IsNameStart(p_[1])) throw Declined{};
      element.LinkEndChild(Element().release());
    }
    EndTag(element);
  }

  // At the element's end tag "</": reads it.
  void EndTag(const TiXmlElement& element) {
    p_ += 2;
    // The end tag's name, compared a byte at a time: it stops at the text's closing zero.
    for (const char c : element.ValueStr()) {
      if (*p_ != c) throw Declined{};
      ++p_;
    }
    SkipSpace();
    if (*p_ != '>') throw Declined{};
    ++p_;
  }

  // After the start tag's '>' of the unread element: where its content is in the kept form
  // (keptmarkup.h) and nests no deeper than the limit, the content becomes one kept node, the
  // end tag is read and true returned. Otherwise nothing is taken and the content is read as
  // nodes.
  bool KeptContent(TiXmlElement& element) {
    const char* const start = p_;
    const char* q = p_;
    // The open elements' names within the content.
    std::vector<std::string_view> names;
    bool elementsOnly = true;  // what the innermost open element holds so far
    for (;;) {
      if (q[0] != '<') return false;
      if (q[1] == '/') {
        if (names.empty()) break;  // the unread element's own end tag
        const std::string_view name = names.back();
        if (static_cast<size_t>(end_ - q) < name.size() + 3 || std::memcmp(q + 2, name.data(), name.size()) != 0 ||
            q[2 + name.size()] != '>') {
          return false;
        }
        q += 3 + name.size();
        names.pop_back();
        elementsOnly = true;
        continue;
      }
      if (!elementsOnly || !IsNameStart(q[1])) return false;
      Step();
      const char* const name = q + 1;
      q = name;
      while (IsNameByte(*q)) ++q;
      if (*q != '>') return false;
      names.emplace_back(name, static_cast<size_t>(q - name));
      if (open_ + static_cast<int>(names.size()) > limit_) return false;
      ++q;
      if (*q == '<') {
        if (q[1] == '/') return false;  // empty: printed "<name />", not as it stands
        continue;
      }
      q = KeptText(q);
      if (q == nullptr || q[1] != '/') return false;
      elementsOnly = false;
    }
    if (q == start) return false;
    element.LinkEndChild(new nrXmlKeptMarkup(std::string_view(start, static_cast<size_t>(q - start))));
    p_ = q;
    EndTag(element);
    return true;
  }

  // A text of kept content, from q: the '<' after it when it prints as it stands and is a
  // node (something in it other than white space), else null.
  const char* KeptText(const char* q) const {
    bool solid = false;
    for (;;) {
      // The next byte that is not printable ASCII other than & < > " ': sixteen at a time.
      for (; end_ - q >= static_cast<ptrdiff_t>(fc::kByteBlockSize); q += fc::kByteBlockSize) {
        const fc::ByteBlock v = fc::LoadByteBlock(q);
        const unsigned skip = fc::FirstMatch((v < 0x21) | (v == 0x7F) | (v == '&') | (v == '<') | (v == '>') |
                                             (v == '"') | (v == '\''));
        if (skip != 0) solid = true;
        if (skip < fc::kByteBlockSize) {
          q += skip;
          break;
        }
      }
      const auto c = static_cast<unsigned char>(*q);
      if (c == '<') return solid ? q : nullptr;
      if (c == ' ') {
        ++q;
      } else if (c == '&') {
        const size_t n = KeptReference(q, solid);
        if (n == 0) return nullptr;
        q += n;
      } else if (c > ' ' && c < 0x7F && c != '>' && c != '"' && c != '\'') {
        solid = true;
        ++q;
      } else {
        return nullptr;  // a byte the printer writes otherwise, or the text's end
      }
    }
  }

  // At '&' in kept text: the length of a reference the printer writes for the character it
  // stands for (a named one, or "&#xHH;" with upper-case digits for a byte from 1 to 0x1F),
  // else 0. solid is set when its character is not white space.
  static size_t KeptReference(const char* q, bool& solid) {
    static const char* const kNamed[] = {"&amp;", "&lt;", "&gt;", "&quot;", "&apos;"};
    for (const char* named : kNamed) {
      const size_t n = std::strlen(named);
      if (std::strncmp(q, named, n) == 0) {
        solid = true;
        return n;
      }
    }
    const auto digit = [](char c) { return (c >= '0' && c <= '9') ? c - '0' : (c >= 'A' && c <= 'F') ? c - 'A' + 10 : -1; };
    if (std::strncmp(q, "&#x", 3) != 0) return 0;
    const int high = digit(q[3]);
    const int low = high < 0 ? -1 : digit(q[4]);
    if (low < 0 || q[5] != ';') return 0;
    const int value = high * 16 + low;
    if (value == 0 || value >= 0x20) return 0;
    if (!IsSpace(static_cast<char>(value))) solid = true;
    return 6;
  }

  // Text up to the end byte (not taken), references resolved. The end of the document
  // before it declines.
  void Text(char end, std::string& out) {
    const char* run = p_;
    for (;;) {
      p_ = NextToRead(p_, end);
      const auto c = static_cast<unsigned char>(*p_);
      if (c == static_cast<unsigned char>(end)) break;
      if (c == 0 || c == '\r') throw Declined{};
      if (c == '&') {
        out.append(run, static_cast<size_t>(p_ - run));
        Reference(out);
        run = p_;
      } else {
        p_ += CharacterLength(c);
      }
    }
    out.append(run, static_cast<size_t>(p_ - run));
  }

  // The first byte from p on that a text must look at: the end byte, '&', a carriage return,
  // a byte from 0x80 up or the text's closing zero; the bytes before it are taken as they
  // are. Sixteen bytes are looked at together (a job's task table runs for hundreds of
  // kilobytes with a reference in every line), never past the closing zero.
  const char* NextToRead(const char* p, char end) const {
    for (; end_ - p >= static_cast<ptrdiff_t>(fc::kByteBlockSize); p += fc::kByteBlockSize) {
      const fc::ByteBlock v = fc::LoadByteBlock(p);
      const unsigned hit = fc::FirstMatch((v == static_cast<signed char>(end)) | (v == '&') | (v == '\r') | (v < 0));
      if (hit < fc::kByteBlockSize) return p + hit;
    }
    // Fewer than sixteen bytes are left: the closing zero ends the search.
    for (;; ++p) {
      const auto c = static_cast<unsigned char>(*p);
      if (c == static_cast<unsigned char>(end) || c == '&' || c == '\r' || c == 0 || c >= 0x80) return p;
    }
  }

  // A well-formed UTF-8 sequence from lead byte c at p_: its length.
  size_t CharacterLength(unsigned char c) const {
    size_t n = 0;
    if (c >= 0xC2 && c <= 0xDF) {
      n = 2;
    } else if (c >= 0xE0 && c <= 0xEF) {
      n = 3;
    } else if (c >= 0xF0 && c <= 0xF4) {
      n = 4;
    } else {
      throw Declined{};
    }
    for (size_t i = 1; i < n; ++i) {
      if ((static_cast<unsigned char>(p_[i]) & 0xC0) != 0x80) throw Declined{};
    }
    return n;
  }

  // At '&': a named entity or a numeric reference, appended as its character.
  void Reference(std::string& out) {
    static const struct {
      const char* text;
      char character;
    } kEntities[] = {{"&amp;", '&'}, {"&lt;", '<'}, {"&gt;", '>'}, {"&quot;", '"'}, {"&apos;", '\''}};
    if (p_[1] == '#') {
      NumericReference(out);
      return;
    }
    for (const auto& e : kEntities) {
      const size_t n = std::strlen(e.text);
      if (std::strncmp(p_, e.text, n) == 0) {
        out += e.character;
        p_ += n;
        return;
      }
    }
    // TinyXML's builds differ on such a '&' (kept or dropped): not read here.
    throw Declined{};
  }

  // "&#x" with one to six hex digits or "&#" with one to seven decimal digits, then ';':
  // the character in UTF-8 (a value from 0x200000 up gives nothing, as in TinyXML). Any
  // other form declines.
  void NumericReference(std::string& out) {
    const bool hex = p_[2] == 'x';
    const char* q = p_ + (hex ? 3 : 2);
    const char* digits = q;
    unsigned long value = 0;
    for (;; ++q) {
      const char c = *q;
      int digit = -1;
      if (c >= '0' && c <= '9') {
        digit = c - '0';
      } else if (hex && c >= 'a' && c <= 'f') {
        digit = c - 'a' + 10;
      } else if (hex && c >= 'A' && c <= 'F') {
        digit = c - 'A' + 10;
      }
      if (digit < 0) break;
      value = value * (hex ? 16 : 10) + static_cast<unsigned long>(digit);
    }
    const size_t count = static_cast<size_t>(q - digits);
    if (*q != ';' || count == 0 || count > (hex ? 6u : 7u)) throw Declined{};
    p_ = q + 1;
    AppendUtf8(value, out);
  }

  static void AppendUtf8(unsigned long c, std::string& out) {
    if (c < 0x80) {
      out += static_cast<char>(c);
    } else if (c < 0x800) {
      out += static_cast<char>(0xC0 | (c >> 6));
      out += static_cast<char>(0x80 | (c & 0x3F));
    } else if (c < 0x10000) {
      out += static_cast<char>(0xE0 | (c >> 12));
      out += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
      out += static_cast<char>(0x80 | (c & 0x3F));
    } else if (c < 0x200000) {
      out += static_cast<char>(0xF0 | (c >> 18));
      out += static_cast<char>(0x80 | ((c >> 12) & 0x3F));
      out += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
      out += static_cast<char>(0x80 | (c & 0x3F));
    }
  }

  const char* p_;
  const char* const end_;  // the text's closing zero
  const int limit_;
  nrXmlParseStop* const stop_;
  const std::vector<std::string>* const unread_;
  int open_ = 0;    // elements whose content is being read
  int onPath_ = 0;  // how many of them, from the root, are the unread path's
};

}  // namespace

const char* nrParsePlainXml(const char* text, TiXmlDocument& document, int limit, nrXmlParseStop* stop,
                            const std::vector<std::string>* unread) {
  document.Clear();
  document.ClearError();
  try {
    return PlainParser(text, limit, stop, unread).Document(document);
  } catch (const Declined&) {
    document.Clear();
    return nullptr;
  }
}
