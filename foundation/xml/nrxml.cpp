// The XML document layer over TinyXML (see nrxml.h): the document object, its copies, and
// the nodes reached through it (paths, typed values, items, attributes, navigation).
//
// The layer's other parts: reading and the parses (nrxmlread.cpp), printing and writing
// files (nrxmlwrite.cpp), the compact form (nrxmlcompact.cpp).
//
// TinyXML keeps UTF-8; this layer converts at its interface. Wide texts handed out are
// cached per UTF-8 storage address (the string inside the node), re-made when the text at
// that address changed and forgotten when the node is deleted through this layer.
#include "foundation/xml/nrxml.h"

#include <cstring>
#include <cwchar>

#include "foundation/core/textcodec.h"
#include "foundation/system/files.h"

namespace {

std::string Narrow(const wchar_t* text) { return fc::WideToUtf8(text); }

// A typed value (number, flag, MAC, time) without the white space around it.
std::wstring Trimmed(const std::wstring& text) {
  const wchar_t* blanks = L" \t\r\n";
  const size_t first = text.find_first_not_of(blanks);
  if (first == std::wstring::npos) return std::wstring();
  return text.substr(first, text.find_last_not_of(blanks) - first + 1);
}

}  // namespace

// ---- nrXml: construction and document I/O ----

nrXml::nrXml() : document_(std::make_unique<nrXmlDocument>()) {}

nrXml::nrXml(const nrXml& other) : doZad(), document_(std::make_unique<nrXmlDocument>()) {
  if (other.document_) *document_ = *other.document_;
  compact_ = other.compact_;
}

nrXml::nrXml(const wchar_t* fileName) : document_(std::make_unique<nrXmlDocument>(fileName)) {
  if (!OpenRead(fileName)) {
    Close();
    SetError(FC_ERR_XML);
    // The object is destroyed by the throw; the catcher receives (and owns) a copy of its
    // error part.
    throw static_cast<doZad*>(new doZad(static_cast<const doZad&>(*this)));
  }
  Close();
}

nrXml& nrXml::operator=(const nrXml& other) {
  if (this != &other) Copy(other);
  return *this;
}

nrXml::~nrXml() { Close(); }

void nrXml::ResetDocument() {
  texts_.clear();
  current_ = nullptr;
  compact_ = Packed();
  ForgetUnpacked();
}

void nrXml::ForgetUnpacked() { unpacked_.reset(); }

// A compact document is one that parsed without an error.
bool nrXml::Error() const { return compact_.bytes.empty() && document_->Error(); }

void nrXml::Copy(const nrXml& other) {
  if (this == &other || !other.document_) return;
  ResetDocument();
  *document_ = *other.document_;
  compact_ = other.compact_;
}

void nrXml::TakeDocument(nrXml& other) {
  if (this == &other || !other.document_) return;
  Packed compact = std::move(other.compact_);
  ResetDocument();
  other.ResetDocument();
  document_ = std::move(other.document_);
  compact_ = std::move(compact);
  other.document_ = std::make_unique<nrXmlDocument>();
}

void nrXml::CreateBasic() { Parsed().LinkEndChild(new TiXmlDeclaration("1.0", "UTF-8", "yes")); }

// ---- Path addressing ----

TiXmlNode* nrXml::FindPath(const wchar_t* path) {
  nrXmlDocument& document = Parsed();
  if (document.NoChildren()) return nullptr;
  current_ = &document;
  const wchar_t* p = path;
  for (;;) {
    if (p == nullptr || p[0] != L'/' || p[1] == 0) return current_;
    const wchar_t* stepEnd = std::wcschr(p + 1, L'/');
    const size_t stepLength = stepEnd ? static_cast<size_t>(stepEnd - (p + 1)) : std::wcslen(p + 1);
    if (stepLength == 0) return nullptr;  // two slashes in a row match nothing
    const std::string step = fc::WideToUtf8(p + 1, stepLength);
    TiXmlNode* found = nullptr;
    for (TiXmlNode* child = current_->FirstChild(); child != nullptr; child = child->NextSibling()) {
      if (child->ValueStr() == step) {
        found = child;
        break;
      }
    }
    if (found == nullptr) return nullptr;
    current_ = found;
    p += 1 + stepLength;
  }
}

TiXmlNode* nrXml::ResetPath(const wchar_t* path) {
  if (TiXmlNode* node = FindPath(path)) {
    for (TiXmlNode* child = node->FirstChild(); child != nullptr; child = child->NextSibling()) {
      ForgetTexts(child);
    }
    node->Clear();
    return node;
  }
  TiXmlNode* node = &Parsed();
  const wchar_t* p = path;
  while (p != nullptr && p[0] == L'/' && p[1] != 0) {
    const wchar_t* stepEnd = std::wcschr(p + 1, L'/');
    const size_t stepLength = stepEnd ? static_cast<size_t>(stepEnd - (p + 1)) : std::wcslen(p + 1);
    if (stepLength == 0) return nullptr;
    const std::string step = fc::WideToUtf8(p + 1, stepLength);
    TiXmlNode* found = nullptr;
    for (TiXmlNode* child = node->FirstChild(); child != nullptr; child = child->NextSibling()) {
      if (child->ValueStr() == step) {
        found = child;
        break;
      }
    }
    if (found == nullptr) found = node->LinkEndChild(new TiXmlElement(step));
    if (found == nullptr) return nullptr;
    node = found;
    p += 1 + stepLength;
  }
  current_ = node;
  return node;
}

TiXmlNode* nrXml::FindElement(TiXmlNode* parent, const wchar_t* name) {
  if (parent == nullptr || name == nullptr) return nullptr;
  const std::string wanted = Narrow(name);
  for (TiXmlNode* child = parent->FirstChild(); child != nullptr; child = child->NextSibling()) {
    if (child->ValueStr() == wanted) return child;
  }
  return nullptr;
}

TiXmlNode* nrXml::FindElement(const wchar_t* name, TiXmlNode* from) {
  return FindElement(from != nullptr ? from : &Parsed(), name);
}

// ---- Typed child values ----

TiXmlElement* nrXml::FirstChildElement(TiXmlNode* parent, const wchar_t* name) {
  if (parent == nullptr || name == nullptr) return nullptr;
  return parent->FirstChildElement(Narrow(name));
}

bool nrXml::ChildText(TiXmlNode* parent, const wchar_t* name, std::wstring* text) {
  TiXmlElement* element = FirstChildElement(parent, name);
  if (element == nullptr) return false;
  const char* value = element->GetText();
  *text = fc::Utf8ToWide(value != nullptr ? value : "");
  return true;
}

bool nrXml::GetValue(TiXmlNode* parent, const wchar_t* name, wchar_t* out, size_t outCount) {
  std::wstring text;
  if (out == nullptr || outCount == 0 || !ChildText(parent, name, &text)) return false;
  const size_t n = text.size() < outCount - 1 ? text.size() : outCount - 1;
  std::wmemcpy(out, text.data(), n);
  out[n] = 0;
  return true;
}

bool nrXml::GetValue(TiXmlNode* parent, const wchar_t* name, std::wstring& out) {
  TiXmlElement* element = FirstChildElement(parent, name);
  if (element == nullptr) return false;
  // GetText stops at a U+0000; the text node's value holds all of it.
  const TiXmlNode* child = element->FirstChild();
  const TiXmlText* text = child != nullptr ? child->ToText() : nullptr;
  out = text != nullptr ? fc::Utf8ToWide(text->ValueStr()) : std::wstring();
  return true;
}

bool nrXml::GetValue(TiXmlNode* parent, const wchar_t* name, CStrParse& out) {
  std::wstring text;
  if (!ChildText(parent, name, &text)) return false;
  out = text.c_str();
  return true;
}

template <class T>
bool nrXml::GetTyped(TiXmlNode* parent, const wchar_t* name, T* out) {
  std::wstring text;
  if (out == nullptr || !ChildText(parent, name, &text)) return false;
  *out = static_cast<T>(CStrParse(Trimmed(text).c_str()));
  return true;
}

bool nrXml::GetValue(TiXmlNode* parent, const wchar_t* name, tag_GMAC* out) { return GetTyped(parent, name, out); }

bool nrXml::GetValue(TiXmlNode* parent, const wchar_t* name, tag_GTIME* out) { return GetTyped(parent, name, out); }

bool nrXml::GetValue(TiXmlNode* parent, const wchar_t* name, float* out) { return GetTyped(parent, name, out); }

bool nrXml::GetValue(TiXmlNode* parent, const wchar_t* name, int* out) { return GetTyped(parent, name, out); }

bool nrXml::GetValue(TiXmlNode* parent, const wchar_t* name, uint32_t* out) { return GetTyped(parent, name, out); }

bool nrXml::GetValue(TiXmlNode* parent, const wchar_t* name, unsigned short* out) {
  return GetTyped(parent, name, out);
}

bool nrXml::GetValue(TiXmlNode* parent, const wchar_t* name, short* out) { return GetTyped(parent, name, out); }

bool nrXml::GetValue(TiXmlNode* parent, const wchar_t* name, bool* out) {
  std::wstring text;
  if (out == nullptr || !ChildText(parent, name, &text)) return false;
  *out = CStrParse(Trimmed(text).c_str()).GetBoolean();
  return true;
}

TiXmlNode* nrXml::AddTextElement(TiXmlNode* parent, const wchar_t* name, const std::wstring& text) {
  if (parent == nullptr || name == nullptr) return nullptr;
  auto* element = new TiXmlElement(Narrow(name));
  if (element->LinkEndChild(new TiXmlText(fc::WideToUtf8(text))) == nullptr) {
    delete element;
    return nullptr;
  }
  return parent->LinkEndChild(element);
}

namespace {

template <class T>
std::wstring TextForm(T value) {
  CStrParse text;
  text = value;
  return text.Data();
}

}  // namespace

TiXmlNode* nrXml::AddValue(TiXmlNode* parent, const wchar_t* name, int value) {
  return AddTextElement(parent, name, TextForm(value));
}

TiXmlNode* nrXml::AddValue(TiXmlNode* parent, const wchar_t* name, const wchar_t* value) {
  return AddTextElement(parent, name, value != nullptr ? value : L"");
}

TiXmlNode* nrXml::AddValue(TiXmlNode* parent, const wchar_t* name, bool value) {
  return AddTextElement(parent, name, value ? L"Yes" : L"No");
}

TiXmlNode* nrXml::AddValue(TiXmlNode* parent, const wchar_t* name, uint32_t value) {
  return AddTextElement(parent, name, TextForm(value));
}

TiXmlNode* nrXml::AddValue(TiXmlNode* parent, const wchar_t* name, unsigned short value) {
  return AddTextElement(parent, name, TextForm(value));
}

TiXmlNode* nrXml::AddValue(TiXmlNode* parent, const wchar_t* name, short value) {
  return AddTextElement(parent, name, TextForm(value));
}

TiXmlNode* nrXml::AddValue(TiXmlNode* parent, const wchar_t* name, tag_GMAC value) {
  return AddTextElement(parent, name, TextForm(value));
}

TiXmlNode* nrXml::AddValue(TiXmlNode* parent, const wchar_t* name, const tag_GTIME& value) {
  return AddTextElement(parent, name, gTimeToString(value));
}

TiXmlNode* nrXml::AddValue(TiXmlNode* parent, const wchar_t* name, float value) {
  return AddTextElement(parent, name, TextForm(value));
}

// ---- Items, text and comments ----

TiXmlNode* nrXml::AddItem(TiXmlNode* parent, const wchar_t* name) {
  if (parent == nullptr || name == nullptr) return nullptr;
  return parent->LinkEndChild(new TiXmlElement(Narrow(name)));
}

TiXmlNode* nrXml::AddItem(TiXmlNode* parent, const wchar_t* name, const wchar_t* text) {
  return AddTextElement(parent, name, text != nullptr ? text : L"");
}

TiXmlNode* nrXml::AddItem(TiXmlNode* parent, const wchar_t* name, const CStrParse& text) {
  return AddTextElement(parent, name, text.Data());
}

TiXmlNode* nrXml::AddItem(const wchar_t* path, const wchar_t* name) {
  TiXmlNode* node = FindPath(path);
  return node != nullptr ? AddItem(node, name) : nullptr;
}

TiXmlNode* nrXml::AddText(TiXmlNode* parent, const wchar_t* text) {
  if (parent == nullptr) return nullptr;
  return parent->LinkEndChild(new TiXmlText(Narrow(text)));
}

bool nrXml::AddComment(TiXmlNode* parent, const wchar_t* text) {
  if (parent == nullptr) return false;
  auto* comment = new TiXmlComment();
  comment->SetValue(Narrow(text));
  return parent->LinkEndChild(comment) != nullptr;
}

bool nrXml::AddComment(const wchar_t* path, const wchar_t* text) {
  TiXmlNode* node = FindPath(path);
  return node != nullptr && AddComment(node, text);
}

TiXmlNode* nrXml::AddChild(TiXmlNode* parent, TiXmlNode* child) {
  if (parent == nullptr || child == nullptr) return nullptr;
  TiXmlNode* copy = child->Clone();
  if (copy == nullptr) return nullptr;
  return parent->LinkEndChild(copy);
}

bool nrXml::DeleteItem(TiXmlNode* parent, TiXmlNode* child) {
  if (parent == nullptr || child == nullptr || child->Parent() != parent) return false;
  ForgetTexts(child);
  if (current_ == child) current_ = nullptr;
  return parent->RemoveChild(child);
}

void nrXml::ResetXml() {
  ResetDocument();
  document_->Clear();
}

// ---- Attributes ----

void nrXml::SetAttribute(TiXmlNode* element, const wchar_t* name, const wchar_t* value) {
  TiXmlElement* e = element != nullptr ? element->ToElement() : nullptr;
  if (e == nullptr || name == nullptr) return;
  e->SetAttribute(Narrow(name), Narrow(value));
}

void nrXml::SetAttribute(TiXmlNode* element, const wchar_t* name, int value) {
  TiXmlElement* e = element != nullptr ? element->ToElement() : nullptr;
  if (e == nullptr || name == nullptr) return;
  e->SetAttribute(Narrow(name), value);
}

void nrXml::SetAttribute(TiXmlNode* element, const wchar_t* name, bool value) {
  SetAttribute(element, name, value ? L"Yes" : L"No");
}

const wchar_t* nrXml::GetAttribute(TiXmlNode* element, const char* name) {
  const TiXmlElement* e = element != nullptr ? element->ToElement() : nullptr;
  if (e == nullptr || name == nullptr) return nullptr;
  const std::string* value = e->Attribute(std::string(name));
  return value != nullptr ? Widen(*value) : nullptr;
}

const wchar_t* nrXml::GetAttribute(TiXmlNode* element, const wchar_t* name) {
  if (name == nullptr) return nullptr;
  return GetAttribute(element, Narrow(name).c_str());
}

bool nrXml::GetAttribute(TiXmlNode* element, const wchar_t* name, bool& out) {
  const wchar_t* text = GetAttribute(element, name);
  if (text == nullptr) return false;
  out = text[0] == L'1' || text[0] == L'Y' || text[0] == L'y';
  return true;
}

bool nrXml::GetAttribute(TiXmlNode* element, const wchar_t* name, int& out) {
  const wchar_t* text = GetAttribute(element, name);
  if (text == nullptr) return false;
  out = static_cast<int>(CStrParse(text));
  return true;
}

bool nrXml::GetFlags(TiXmlNode* node, const wchar_t* name, bool& out) {
  if (node == nullptr) return false;
  const wchar_t* text = GetAttribute(current_, name);
  if (text == nullptr || text[0] == 0) return false;
  out = text[0] == L'1' || text[0] == L'Y' || text[0] == L'y';
  return true;
}

// ---- Navigation ----

TiXmlNode* nrXml::Root() { return &Parsed(); }

// A compact document has nodes: one without any is never compacted.
bool nrXml::NoChildren() const { return compact_.bytes.empty() && document_->NoChildren(); }

TiXmlNode* nrXml::GetFirstChild() { return Parsed().FirstChild(); }

TiXmlNode* nrXml::GetFirstChild(TiXmlNode* node) { return node != nullptr ? node->FirstChild() : nullptr; }

TiXmlNode* nrXml::GetFirstNoneTextChild(TiXmlNode* node) {
  TiXmlNode* child = node != nullptr ? node->FirstChild() : nullptr;
  return child != nullptr && child->ToText() == nullptr ? child : nullptr;
}

TiXmlNode* nrXml::GetNextSibling(TiXmlNode* node) { return node != nullptr ? node->NextSibling() : nullptr; }

bool nrXml::IsElement(TiXmlNode* node) { return node != nullptr && node->ToElement() != nullptr; }

const wchar_t* nrXml::GetElementText(TiXmlNode* node) {
  if (node == nullptr || node->ToElement() == nullptr) return nullptr;
  TiXmlNode* first = node->FirstChild();
  if (first == nullptr || first->ToText() == nullptr) return nullptr;
  return Widen(first->ValueStr());
}

const wchar_t* nrXml::GetNodeValue(TiXmlNode* node) {
  return node != nullptr ? Widen(node->ValueStr()) : nullptr;
}

// ---- Wide texts handed out ----

const wchar_t* nrXml::Widen(const std::string& text) {
  CachedText& cached = texts_[text.c_str()];
  if (cached.wide.empty() || cached.utf8 != text) {
    cached.utf8 = text;
    cached.wide = fc::Utf8ToWide(text);
  }
  return cached.wide.c_str();
}

void nrXml::ForgetTexts(const TiXmlNode* node) {
  if (node == nullptr || texts_.empty()) return;
  texts_.erase(node->ValueStr().c_str());
  if (const TiXmlElement* e = node->ToElement()) {
    for (const TiXmlAttribute* a = e->FirstAttribute(); a != nullptr; a = a->Next()) {
      texts_.erase(a->ValueStr().c_str());
    }
  }
  for (const TiXmlNode* child = node->FirstChild(); child != nullptr; child = child->NextSibling()) {
    ForgetTexts(child);
  }
}
