// TinyXML's parse with the element nesting limited (see depthparse.h). Each step below
// names the TinyXML function whose rules it follows; the helpers for white space, names and
// literals are TinyXML's own.
#include "foundation/xml/depthparse.h"

#include <memory>
#include <string>
#include <vector>

namespace {

// TinyXML's protected text helpers, reached through a class that derives from their owner
// (never made: it only opens them to this file).
struct TinyXmlText : TiXmlBase {
  using TiXmlBase::IsAlpha;
  using TiXmlBase::IsWhiteSpace;
  using TiXmlBase::ReadName;
  using TiXmlBase::SkipWhiteSpace;
  using TiXmlBase::StringEqual;
};

// TiXmlText::Blank: a text of white space only, which no parse keeps as a node.
bool Blank(const std::string& text) {
  for (const char c : text) {
    if (!TinyXmlText::IsWhiteSpace(c)) return false;
  }
  return true;
}

const char* Skip(const char* p, TiXmlEncoding encoding) { return TinyXmlText::SkipWhiteSpace(p, encoding); }

bool Begins(const char* p, const char* tag, TiXmlEncoding encoding, bool ignoreCase = false) {
  return TinyXmlText::StringEqual(p, tag, ignoreCase, encoding);
}

// TiXmlNode::Identify: the node that the markup at p begins, not yet parsed; null when p
// (after white space) is not at '<'.
TiXmlNode* Identify(const char* p, TiXmlEncoding encoding) {
  p = Skip(p, encoding);
  if (p == nullptr || *p != '<') return nullptr;
  if (Begins(p, "<?xml", encoding, true)) return new TiXmlDeclaration();
  if (Begins(p, "<!--", encoding)) return new TiXmlComment();
  if (Begins(p, "<![CDATA[", encoding)) {
    auto* text = new TiXmlText("");
    text->SetCDATA(true);
    return text;
  }
  if (Begins(p, "<!", encoding)) return new TiXmlUnknown();
  if (TinyXmlText::IsAlpha(static_cast<unsigned char>(p[1]), encoding) != 0 || p[1] == '_') {
    return new TiXmlElement("");
  }
  return new TiXmlUnknown();
}

class DepthLimitedParse {
 public:
  DepthLimitedParse(TiXmlDocument& document, TiXmlEncoding encoding, int limit)
      : document_(document), encoding_(encoding), limit_(limit) {}

  bool TooDeep() const { return tooDeep_; }

  // TiXmlDocument::Parse.
  const char* Document(const char* p) {
    document_.ClearError();
    if (p == nullptr || *p == 0) {
      document_.SetError(TiXmlBase::TIXML_ERROR_DOCUMENT_EMPTY, nullptr, nullptr, TIXML_ENCODING_UNKNOWN);
      return nullptr;
    }
    if (encoding_ == TIXML_ENCODING_UNKNOWN) {
      const auto* u = reinterpret_cast<const unsigned char*>(p);
      if (u[0] == 0xEF && u[1] == 0xBB && u[2] == 0xBF) {
        encoding_ = TIXML_ENCODING_UTF8;
        RememberByteOrderMark();
      }
    }
    p = Skip(p, encoding_);
    if (p == nullptr) {
      document_.SetError(TiXmlBase::TIXML_ERROR_DOCUMENT_EMPTY, nullptr, nullptr, TIXML_ENCODING_UNKNOWN);
      return nullptr;
    }
    while (p != nullptr && *p != 0) {
      TiXmlNode* node = Identify(p, encoding_);
      if (node == nullptr) break;
      document_.LinkEndChild(node);
      p = Node(*node, p);
      if (encoding_ == TIXML_ENCODING_UNKNOWN && node->ToDeclaration() != nullptr) {
        const char* named = node->ToDeclaration()->Encoding();
        if (*named == 0 || Begins(named, "UTF-8", TIXML_ENCODING_UNKNOWN, true) ||
            Begins(named, "UTF8", TIXML_ENCODING_UNKNOWN, true)) {
          encoding_ = TIXML_ENCODING_UTF8;
        } else {
          encoding_ = TIXML_ENCODING_LEGACY;
        }
      }
      p = Skip(p, encoding_);
    }
    if (document_.FirstChild() == nullptr) {
      document_.SetError(TiXmlBase::TIXML_ERROR_DOCUMENT_EMPTY, nullptr, nullptr, encoding_);
      return nullptr;
    }
    return p;
  }

 private:
  // An element whose start tag is read and whose content is being read.
  struct OpenElement {
    TiXmlElement* element;
    std::string endTag;  // "</" and its name
  };

  // A node just identified (and linked) at p: elements here, the others by TinyXML.
  const char* Node(TiXmlNode& node, const char* p) {
    if (TiXmlElement* element = node.ToElement()) return Elements(*element, p);
    return node.Parse(p, nullptr, encoding_);
  }

  // TiXmlElement::Parse and TiXmlElement::ReadValue for the element at p and every element
  // inside it: where TinyXML recurses into a child element, this loop pushes the element
  // onto the stack of open ones and goes on with the child's start tag.
  const char* Elements(TiXmlElement& first, const char* p) {
    std::vector<OpenElement> open;
    TiXmlElement* element = &first;  // the element whose start tag begins at p
    for (;;) {
      bool empty = false;
      p = StartTag(*element, p, &empty);
      if (p == nullptr) return nullptr;
      if (!empty) {
        if (static_cast<int>(open.size()) >= limit_) {
          tooDeep_ = true;
          document_.SetError(TiXmlBase::TIXML_ERROR_PARSING_ELEMENT, p, nullptr, encoding_);
          return nullptr;
        }
        open.push_back({element, "</" + element->ValueStr()});
      } else if (open.empty()) {
        return p;
      }
      // In the content of the innermost open element: read up to a child element's start
      // tag, or through end tags until the first element is closed.
      element = nullptr;
      while (element == nullptr) {
        const char* withWhiteSpace = p;
        p = Skip(p, encoding_);
        while (p != nullptr && *p != 0) {
          if (*p != '<') {
            auto text = std::make_unique<TiXmlText>("");
            p = text->Parse(TiXmlBase::IsWhiteSpaceCondensed() ? p : withWhiteSpace, nullptr, encoding_);
            if (!Blank(text->ValueStr())) open.back().element->LinkEndChild(text.release());
          } else if (Begins(p, "</", encoding_)) {
            break;
          } else {
            TiXmlNode* node = Identify(p, encoding_);
            if (node == nullptr) {
              document_.SetError(TiXmlBase::TIXML_ERROR_READING_END_TAG, nullptr, nullptr, encoding_);
              return nullptr;
            }
            open.back().element->LinkEndChild(node);
            element = node->ToElement();
            if (element != nullptr) break;
            p = node->Parse(p, nullptr, encoding_);
          }
          withWhiteSpace = p;
          p = Skip(p, encoding_);
        }
        if (element != nullptr) break;
        // The end of TiXmlElement::ReadValue, then the end tag as TiXmlElement::Parse reads it.
        if (p == nullptr) document_.SetError(TiXmlBase::TIXML_ERROR_READING_ELEMENT_VALUE, nullptr, nullptr, encoding_);
        if (p == nullptr || *p == 0) {
          document_.SetError(TiXmlBase::TIXML_ERROR_READING_END_TAG, p, nullptr, encoding_);
          return nullptr;
        }
        const std::string& endTag = open.back().endTag;
        if (!Begins(p, endTag.c_str(), encoding_)) {
          document_.SetError(TiXmlBase::TIXML_ERROR_READING_END_TAG, p, nullptr, encoding_);
          return nullptr;
        }
        p = Skip(p + endTag.size(), encoding_);
        if (p == nullptr || *p != '>') {
          document_.SetError(TiXmlBase::TIXML_ERROR_READING_END_TAG, p, nullptr, encoding_);
          return nullptr;
        }
        ++p;
        open.pop_back();
        if (open.empty()) return p;
      }
    }
  }

  // TiXmlElement::Parse up to the element's content: the name and the attributes. Returns
  // the position after the tag's '>', null on an error; *empty tells an empty-element tag.
  const char* StartTag(TiXmlElement& element, const char* p, bool* empty) {
    p = Skip(p, encoding_);
    if (p == nullptr || *p == 0) {
      document_.SetError(TiXmlBase::TIXML_ERROR_PARSING_ELEMENT, nullptr, nullptr, encoding_);
      return nullptr;
    }
    if (*p != '<') {
      document_.SetError(TiXmlBase::TIXML_ERROR_PARSING_ELEMENT, p, nullptr, encoding_);
      return nullptr;
    }
    p = Skip(p + 1, encoding_);
    const char* at = p;
    std::string name;
    p = TinyXmlText::ReadName(p, &name, encoding_);
    element.SetValue(name);
    if (p == nullptr || *p == 0) {
      document_.SetError(TiXmlBase::TIXML_ERROR_FAILED_TO_READ_ELEMENT_NAME, at, nullptr, encoding_);
      return nullptr;
    }
    int attributes = 0;
    while (p != nullptr && *p != 0) {
      at = p;
      p = Skip(p, encoding_);
      if (p == nullptr || *p == 0) {
        document_.SetError(TiXmlBase::TIXML_ERROR_READING_ATTRIBUTES, at, nullptr, encoding_);
        return nullptr;
      }
      if (*p == '/') {
        ++p;
        if (*p != '>') {
          document_.SetError(TiXmlBase::TIXML_ERROR_PARSING_EMPTY, p, nullptr, encoding_);
          return nullptr;
        }
        *empty = true;
        return p + 1;
      }
      if (*p == '>') {
        *empty = false;
        return p + 1;
      }
      if (++attributes > kXmlAttributeLimit) {
        // Each one more would cost a walk of the element's list (see the header).
        document_.SetError(TiXmlBase::TIXML_ERROR_PARSING_ELEMENT, p, nullptr, encoding_);
        return nullptr;
      }
      TiXmlAttribute attribute;
      attribute.SetDocument(&document_);
      at = p;
      p = attribute.Parse(p, nullptr, encoding_);
      if (p == nullptr || *p == 0 || element.Attribute(attribute.Name()) != nullptr) {
        // A value that runs to the end, or the same name twice.
        document_.SetError(TiXmlBase::TIXML_ERROR_PARSING_ELEMENT, at, nullptr, encoding_);
        return nullptr;
      }
      // Appended last, as TinyXML adds it.
      element.SetAttribute(attribute.NameTStr(), attribute.ValueStr());
    }
    *empty = true;
    return p;
  }

  // A text that begins with a byte-order mark sets TinyXML's private flag that makes the
  // document written back with one. Its own parse of a mark and an empty element sets it;
  // the element it adds is removed again.
  void RememberByteOrderMark() {
    TiXmlNode* last = document_.LastChild();
    document_.TiXmlDocument::Parse("\xEF\xBB\xBF<m/>", nullptr, TIXML_ENCODING_UNKNOWN);
    for (TiXmlNode* added = last != nullptr ? last->NextSibling() : document_.FirstChild(); added != nullptr;) {
      TiXmlNode* next = added->NextSibling();
      document_.RemoveChild(added);
      added = next;
    }
    document_.ClearError();
  }

  TiXmlDocument& document_;
  TiXmlEncoding encoding_;
  const int limit_;
  bool tooDeep_ = false;
};

}  // namespace

const char* nrParseXmlWithinDepth(TiXmlDocument& document, const char* text, TiXmlEncoding encoding, int limit,
                                  bool* tooDeep) {
  DepthLimitedParse parse(document, encoding, limit);
  const char* stop = parse.Document(text);
  if (parse.TooDeep()) document.Clear();
  if (tooDeep != nullptr) *tooDeep = parse.TooDeep();
  return stop;
}

const char* nrDepthLimitedXmlDocument::Parse(const char* text, TiXmlParsingData*, TiXmlEncoding encoding) {
  return nrParseXmlWithinDepth(*this, text, encoding, kXmlNestingLimit, &tooDeep_);
}
