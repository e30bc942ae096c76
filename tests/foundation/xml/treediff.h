// The difference between two TinyXML trees, for tests that compare a parse with TinyXML's.
#pragma once

#include <tinyxml.h>

#include <string>

// Every difference between two trees, as text (empty when they are the same).
inline std::string Difference(const TiXmlNode& a, const TiXmlNode& b, const std::string& where) {
  // Checked first because the code below converts b with ToText, ToDeclaration and ToElement and
  // uses the result without a null test, relying on both nodes being of one type.
  if (a.Type() != b.Type()) return where + ": node types differ";
  if (a.ValueStr() != b.ValueStr()) return where + ": values differ: [" + a.ValueStr() + "] [" + b.ValueStr() + "]";
  if (a.ToText() != nullptr && a.ToText()->CDATA() != b.ToText()->CDATA()) return where + ": CDATA flags differ";
  if (const TiXmlDeclaration* d = a.ToDeclaration()) {
    const TiXmlDeclaration* e = b.ToDeclaration();
    // Wrapped in std::string so that the characters are compared, not the pointers.
    if (std::string(d->Version()) != e->Version() || std::string(d->Encoding()) != e->Encoding() ||
        std::string(d->Standalone()) != e->Standalone()) {
      return where + ": declarations differ";
    }
  }
  if (const TiXmlElement* x = a.ToElement()) {
    const TiXmlAttribute* p = x->FirstAttribute();
    const TiXmlAttribute* q = b.ToElement()->FirstAttribute();
    // Attributes are paired by position, so the same ones in another order count as a difference.
    for (; p != nullptr && q != nullptr; p = p->Next(), q = q->Next()) {
      if (p->NameTStr() != q->NameTStr() || p->ValueStr() != q->ValueStr()) {
        return where + ": attributes differ: " + p->NameTStr() + "=[" + p->ValueStr() + "] " + q->NameTStr() + "=[" +
               q->ValueStr() + "]";
      }
    }
    // The loop stops at the shorter list; a pointer still set means the other has more.
    if (p != nullptr || q != nullptr) return where + ": attribute counts differ";
  }
  const TiXmlNode* c = a.FirstChild();
  const TiXmlNode* d = b.FirstChild();
  for (int i = 0; c != nullptr && d != nullptr; c = c->NextSibling(), d = d->NextSibling(), ++i) {
    // The path grows by index and value: from an empty start, B as second child of root A gives
    // "/0A/1B". The first difference found ends the search.
    std::string inner = Difference(*c, *d, where + "/" + std::to_string(i) + c->ValueStr());
    if (!inner.empty()) return inner;
  }
  if (c != nullptr || d != nullptr) return where + ": child counts differ";
  return std::string();
}
