// The internal implementation of the XML interface; see coxmlimpinternal.h.
#include "xml/CoXmlImpInternal.h"

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <sstream>
#include <strings.h>

#include "loggerBase/CoMsg.h"

namespace Conduit {

// Each integer is read in decimal first and again in hexadecimal only when that gives 0, so
// "0x1A" and "abc" read as 26 and 2748 while "010" stays 10.
namespace XmlText {
// Turns calls on element, iterator and document handles into reads and edits of the in-memory
// tree, converting between numbers and text on the way. A document parses its input once and then
// hands out its root handle; searches and iterators point handles supplied by the caller at other
// nodes of the same tree. Typed getters fetch an attribute or text and run it through the read
// functions, while setters go the other way through write. Handles share the nodes, so an edit
// made through one shows through the others, and a handle must not be used once its node or
// document is deleted.
void read(const std::string& text, int& value) {
  value = std::atoi(text.c_str());
  if (value == 0) value = (int)std::strtoul(text.c_str(), nullptr, 16);
}
void read(const std::string& text, unsigned& value) {
  value = (unsigned)std::strtoul(text.c_str(), nullptr, 10);
  if (value == 0) value = (unsigned)std::strtoul(text.c_str(), nullptr, 16);
}
void read(const std::string& text, int64_t& value) {
  value = std::strtoll(text.c_str(), nullptr, 10);
  // Parsed as unsigned so that all 64 bits can be given: "0xFFFFFFFFFFFFFFFF" becomes -1, where a
  // signed parse would stop at the largest positive value.
  if (value == 0) value = (int64_t)std::strtoull(text.c_str(), nullptr, 16);
}
void read(const std::string& text, uint64_t& value) {
  value = std::strtoull(text.c_str(), nullptr, 10);
  if (value == 0) value = std::strtoull(text.c_str(), nullptr, 16);
}
void read(const std::string& text, double& value) { value = std::atof(text.c_str()); }
// Text that does not start with a number leaves value as the caller set it, while the double
// version gives 0.
void read(const std::string& text, float& value) { std::sscanf(text.c_str(), "%f", &value); }
// Text other than the two words counts as the number it starts with: "2" is true; "0", "no" and
// "on" are false.
void read(const std::string& text, bool& value) {
  value = strcasecmp(text.c_str(), "true") == 0 || strcasecmp(text.c_str(), "yes") == 0 ||
          std::atoi(text.c_str()) != 0;
}
void read(const std::string& text, std::string& value) { value = text; }

// Uses the stream's default format, so a double keeps six significant digits: 1234567.0 is written
// as 1.23457e+06.
template <typename T>
static std::string streamed(T value) {
  std::ostringstream out;
  out << value;
  return out.str();
}
std::string write(int value) { return streamed(value); }
std::string write(unsigned value) { return streamed(value); }
std::string write(int64_t value) { return streamed(value); }
std::string write(uint64_t value) { return streamed(value); }
std::string write(double value) { return streamed(value); }
// Seven decimals, never an exponent: 0.5 becomes "0.5000000" and 0.00000001 becomes "0.0000000".
std::string write(float value) {
  // Large enough for the fixed-point text of every float.
  char buffer[64];
  std::snprintf(buffer, sizeof buffer, "%.7f", (double)value);
  return buffer;
}
std::string write(const std::string& value) { return value; }
}  // namespace XmlText

namespace {

// Gives null for a null handle, a handle of another implementation and a handle without an
// element, so callers need only one test.
XmlElement* elementOf(const CoXmlElementImp* imp) {
  auto internal = dynamic_cast<const CoXmlElementImpInternal*>(imp);
  return internal ? internal->getElement() : nullptr;
}

// Writes each descendant's text on its own line, indented four spaces per level, with one more
// newline after each group of children. For <a><b>x<c>y</c></b></a>, called on a at level 1, the
// result is "\n", 4 spaces, "x", "\n", 8 spaces, "y", "\n\n".
void appendDescendantText(const XmlElement& element, int level, std::string& out) {
  if (element.children().empty()) return;
  for (const XmlElement* child : element.children()) {
    out += '\n';
    out.append(4 * level, ' ');
    out += child->text();
    appendDescendantText(*child, level + 1, out);
  }
  out += '\n';
}

}  // namespace

// Copies the pointer, not the node. A null handle or one of another implementation leaves this
// handle as it was.
void CoXmlElementImpInternal::assign(const CoXmlElementImp* other) {
  auto internal = dynamic_cast<const CoXmlElementImpInternal*>(other);
  if (internal) element_ = internal->getElement();
}

std::string CoXmlElementImpInternal::getName() const { return element_ ? element_->name() : std::string(); }

int CoXmlElementImpInternal::getAttributeCount() const {
  return element_ ? (int)element_->attributes().size() : 0;
}

// A negative index counts as 0, which also makes the cast to size_t valid. Positions follow the
// sorted names, not the order of the input: with b="2" a="1", index 0 is a. Adding or removing an
// attribute can therefore shift the others.
bool CoXmlElementImpInternal::getAttributeName(int index, std::string& name) const {
  if (!element_) return false;
  if (index < 0) index = 0;
  if ((size_t)index >= element_->attributes().size()) return false;
  name = std::next(element_->attributes().begin(), index)->first;
  return true;
}

bool CoXmlElementImpInternal::getAttributeValue(int index, std::string& value) const {
  if (!element_) return false;
  if (index < 0) index = 0;
  if ((size_t)index >= element_->attributes().size()) return false;
  value = std::next(element_->attributes().begin(), index)->second->value();
  return true;
}

// The null test must come before find, which builds a std::string key from name.
const XmlAttribute* CoXmlElementImpInternal::attribute(const char* name) const {
  if (!element_ || !name) return nullptr;
  auto it = element_->attributes().find(name);
  return it == element_->attributes().end() ? nullptr : it->second.get();
}

// True means that the attribute exists, not that its text was a number. When it is missing, value
// is left untouched.
template <typename T>
bool CoXmlElementImpInternal::readAttribute(const char* name, T& value) const {
  const XmlAttribute* a = attribute(name);
  if (!a) return false;
  XmlText::read(a->value(), value);
  return true;
}

template <typename T>
void CoXmlElementImpInternal::writeAttribute(const std::string& name, const T& value) {
  if (!element_) return;
  // The lookup creates an empty slot for a new name, so a null slot below means that the attribute
  // did not exist yet.
  auto& slot = element_->attributes()[name];
  std::string text = XmlText::write(value);
  if (slot)
    slot->setValue(text);
  else
    slot = std::make_unique<XmlAttribute>(name, text);
}

// Each use defines the two overloads for one type; readAttribute then picks the conversion from
// the type of value.
#define CO_XML_READ_ATTRIBUTE(T)                                                          \
  bool CoXmlElementImpInternal::getAttribute(const char* name, T& value) const {          \
    return readAttribute(name, value);                                                    \
  }                                                                                       \
  bool CoXmlElementImpInternal::getAttribute(const std::string& name, T& value) const {   \
    return readAttribute(name.c_str(), value);                                            \
  }
CO_XML_READ_ATTRIBUTE(uint64_t)
CO_XML_READ_ATTRIBUTE(int64_t)
CO_XML_READ_ATTRIBUTE(std::string)
CO_XML_READ_ATTRIBUTE(float)
CO_XML_READ_ATTRIBUTE(double)
CO_XML_READ_ATTRIBUTE(unsigned)
CO_XML_READ_ATTRIBUTE(int)
#undef CO_XML_READ_ATTRIBUTE

std::string CoXmlElementImpInternal::getAttribute(const char* name) const {
  // A missing attribute and an empty one both give an empty string; the overloads that return bool
  // tell them apart.
  const XmlAttribute* a = attribute(name);
  return a ? a->value() : std::string();
}

std::string CoXmlElementImpInternal::getAttribute(const std::string& name) const {
  return getAttribute(name.c_str());
}

void CoXmlElementImpInternal::setAttribute(const std::string& name, uint64_t value) { writeAttribute(name, value); }
void CoXmlElementImpInternal::setAttribute(const std::string& name, int64_t value) { writeAttribute(name, value); }
// A float argument also ends up here by promotion, so it gets six significant digits and not the
// seven decimals of the float writer.
void CoXmlElementImpInternal::setAttribute(const std::string& name, double value) { writeAttribute(name, value); }
void CoXmlElementImpInternal::setAttribute(const std::string& name, unsigned value) { writeAttribute(name, value); }
void CoXmlElementImpInternal::setAttribute(const std::string& name, int value) { writeAttribute(name, value); }
void CoXmlElementImpInternal::setAttribute(const std::string& name, const std::string& value) {
  writeAttribute(name, value);
}

// Reads the element's own text only; the string version below is separate because it can fall back
// to the descendants.
#define CO_XML_READ_TEXT(T)                                   \
  bool CoXmlElementImpInternal::getText(T& value) const {     \
    if (!element_) return false;                              \
    XmlText::read(element_->text(), value);                   \
    return true;                                              \
  }
CO_XML_READ_TEXT(bool)
CO_XML_READ_TEXT(uint64_t)
CO_XML_READ_TEXT(int64_t)
CO_XML_READ_TEXT(double)
CO_XML_READ_TEXT(float)
CO_XML_READ_TEXT(unsigned)
CO_XML_READ_TEXT(int)
#undef CO_XML_READ_TEXT

bool CoXmlElementImpInternal::getText(void*, size_t) const {
  CoMsgBuilder<0>(__FILE__, __LINE__, CoMsg::postError)("Unimplemented.");
  return false;
}

bool CoXmlElementImpInternal::getText(std::string& text) const {
  if (!element_) return false;
  text = element_->text();
  // Only a completely empty text brings in the descendants; a single space is enough to be
  // returned as it is.
  if (text.empty()) appendDescendantText(*element_, 1, text);
  return true;
}

// Replaces the element's own text and leaves its children in place; a null element is ignored.
// There is no bool overload: setText(true) goes to the int one and stores "1", which the bool
// getter reads as true.
#define CO_XML_WRITE_TEXT(T)                                                  \
  void CoXmlElementImpInternal::setText(T value) {                            \
    if (element_) element_->text() = XmlText::write(value);                   \
  }
CO_XML_WRITE_TEXT(uint64_t)
CO_XML_WRITE_TEXT(int64_t)
CO_XML_WRITE_TEXT(double)
CO_XML_WRITE_TEXT(float)
CO_XML_WRITE_TEXT(unsigned)
CO_XML_WRITE_TEXT(int)
CO_XML_WRITE_TEXT(const std::string&)
#undef CO_XML_WRITE_TEXT

void CoXmlElementImpInternal::removeAttribute(const std::string& name) {
  if (!element_) {
    CoMsgBuilder<0>(__FILE__, __LINE__, CoMsg::postError)("Attribute not removed. Bad element.");
    return;
  }
  // Erasing a name that is not there does nothing and reports nothing.
  element_->attributes().erase(name);
}

int CoXmlElementImpInternal::getChildCount() const { return element_ ? (int)element_->children().size() : 0; }

// The tree edits link and unlink nodes, never copy them. A node linked here is first unlinked
// from its old place (another parent or a document's root), so it has one owner; a node is
// never linked into itself or its own subtree.
namespace {
// Returns true when the link must not be made. With b a child of a, linking a under b is refused,
// but linking b under a again is allowed and just moves it. Both pointers must be non-null.
bool refuseLinkWithin(const XmlElement* parent, const XmlElement* node) {
  if (!parent->isWithin(node)) return false;
  CoMsgBuilder<0>(__FILE__, __LINE__, CoMsg::postError)(
      "Cannot link element '%s' into itself or its own subtree.", node->name().c_str());
  return true;
}

// Relies on the parent pointer that linkChild and unlink maintain, so the child list need not be
// searched.
bool hasChild(const XmlElement* parent, const XmlElement* child) {
  return child != nullptr && child->parent() == parent;
}
}  // namespace

// Moves newChild in front of refChild. refChild must be a handle of this implementation, but it
// may point to no element, and then newChild goes to the end.
bool CoXmlElementImpInternal::insertBefore(const CoXmlElementImp* newChild, const CoXmlElementImp* refChild) {
  if (!element_ || !dynamic_cast<const CoXmlElementImpInternal*>(newChild) ||
      !dynamic_cast<const CoXmlElementImpInternal*>(refChild))
    return false;
  XmlElement* added = elementOf(newChild);
  XmlElement* ref = elementOf(refChild);
  if (!added) return false;  // nothing to link: a null entry would break every later walk
  if (ref && !hasChild(element_, ref)) return false;
  if (added == ref) return true;  // already in that place
  if (refuseLinkWithin(element_, added)) return false;
  element_->linkChild(added, ref);
  return true;
}

// On success the old node and what is left of its subtree are freed, so handles that point there
// must not be used again.
bool CoXmlElementImpInternal::replaceChild(const CoXmlElementImp* newChild, const CoXmlElementImp* oldChild) {
  if (!element_ || !dynamic_cast<const CoXmlElementImpInternal*>(newChild)) return false;
  XmlElement* old = elementOf(oldChild);
  XmlElement* added = elementOf(newChild);
  if (!added || !hasChild(element_, old)) return false;
  if (added == old) return true;  // replaced by itself: nothing changes, nothing is freed
  if (refuseLinkWithin(element_, added)) return false;
  // Linked before the old node, which then goes with its subtree (added was taken out of that
  // subtree first when it lived there).
  element_->linkChild(added, old);
  // Deleting a node does not take it out of its parent's list, so it has to be unlinked first;
  // otherwise the parent would keep the pointer and delete it again.
  old->unlink();
  delete old;
  return true;
}

// Accepts direct children only. The whole subtree is freed, while the handle passed in keeps its
// old pointer.
bool CoXmlElementImpInternal::removeChild(const CoXmlElementImp* child) {
  if (!element_) return false;
  XmlElement* gone = elementOf(child);
  if (!hasChild(element_, gone)) return false;
  gone->unlink();
  delete gone;
  return true;
}

void CoXmlElementImpInternal::appendChild(const CoXmlElementImp* child) {
  if (!element_) {
    CoMsgBuilder<0>(__FILE__, __LINE__, CoMsg::postError)("Cannot append child element to bad Parant element.");
    return;
  }
  // An element that already has a place is moved, even within the same parent, where it becomes
  // the last child.
  XmlElement* added = elementOf(child);
  if (!added || refuseLinkWithin(element_, added)) return;
  element_->linkChild(added);
}

// The handle changes only when a child is found. It may be this same handle, since element_ is no
// longer needed when it is set.
bool CoXmlElementImpInternal::findChild(CoXmlElementImp* child, const char* name) const {
  auto handle = dynamic_cast<CoXmlElementImpInternal*>(child);
  if (!element_ || !handle) return false;
  XmlElement* found = element_->findChild(name);
  if (!found) return false;
  handle->setElement(found);
  return true;
}

// The iterator is not kept here, so the caller owns it. A null element needs the default
// constructor because the other one reads the parent's list.
CoXmlElementImpIterator* CoXmlElementImpInternal::createIterator() const {
  return element_ ? new CoXmlElementImpInternalIterator(element_) : new CoXmlElementImpInternalIterator();
}

bool CoXmlElementImpInternal::writeFile(const char*) const {
  CoMsgBuilder<0>(__FILE__, __LINE__, CoMsg::postError)("Writing XML file is not implemented.");
  return false;
}

// List iterators survive insertions, so a child appended while children remain to be visited is
// still reached.
CoXmlElementImpInternalIterator::CoXmlElementImpInternalIterator(XmlElement* parent)
    : empty_(false), position_(parent->children().begin()), end_(parent->children().end()) {}

bool CoXmlElementImpInternalIterator::next(CoXmlElementImp* child) {
  auto handle = dynamic_cast<CoXmlElementImpInternal*>(child);
  if (empty_ || position_ == end_ || !handle) return false;
  handle->setElement(*position_);
  // Advanced before returning, so the child just handed out may be removed during the walk; the
  // one after it may not.
  ++position_;
  return true;
}

// Deleting root_ frees only the handle; the nodes go with document_.
CoXmlDocumentImpInternal::~CoXmlDocumentImpInternal() {
  delete root_;
  delete document_;
}

void CoXmlDocumentImpInternal::parse(const char* source, int type) {
  if (type != XML_FILENAME && type != XML_BUFFER) {
    CoMsgBuilder<0>(__FILE__, __LINE__, CoMsg::postError)("Unknown xml document type.");
    return;
  }
  // document_ is also set after a parse that ended in a syntax error, so that object cannot be
  // used again. If the XmlDocument constructor throws, document_ stays null and another parse is
  // accepted.
  if (document_) {
    CoMsgBuilder<0>(__FILE__, __LINE__, CoMsg::postError)("Xml document cannot be parsed twice");
    return;
  }
  if (!source || !*source) {
    CoMsgBuilder<0>(__FILE__, __LINE__, CoMsg::postError)(
        type == XML_BUFFER ? "Cannot parse empty buffer." : "Cannot parse file. Bad file name.");
    return;
  }
  try {
    if (type == XML_BUFFER) {
      document_ = new XmlDocument(source);
    } else {
      // An unopenable file reads as empty input, which the parser refuses. The descriptor is
      // close-on-exec, so a program started meanwhile does not inherit it. The parse reads the
      // file in blocks: the document never stands in memory whole besides its tree.
      FILE* file = std::fopen(source, "re");
      try {
        document_ = new XmlDocument(file);
      } catch (...) {
        if (file) std::fclose(file);
        // Passed on to the outer handler, which logs it, once the file is closed.
        throw;
      }
      if (file) std::fclose(file);
    }
    // Made even when the document has no root; the handle then exists but points to no element.
    root_ = new CoXmlElementImpInternal(document_->root());
  } catch (const std::exception& e) {
    CoMsgBuilder<0>(__FILE__, __LINE__, CoMsg::postError)("Cannot parse requested xml document : %s", e.what());
    delete root_;
    root_ = nullptr;
  }
}

// False before a parse too. A root may be present all the same, since it is attached at its own
// end tag.
bool CoXmlDocumentImpInternal::isValid() const { return document_ && document_->isValid(); }

// Only points the root handle elsewhere: the document keeps its own root, and findElement still
// searches from that one. Before a parse there is no handle and nothing happens.
void CoXmlDocumentImpInternal::setRootElement(const CoXmlElementImp* element) {
  if (root_) root_->assign(element);
}

CoXmlElementImp* CoXmlDocumentImpInternal::getRootElement() const { return root_; }

// Looks at the direct children of the document's root, not at the root itself or deeper levels.
bool CoXmlDocumentImpInternal::findElement(CoXmlElementImp* element, const char* name) const {
  auto handle = dynamic_cast<CoXmlElementImpInternal*>(element);
  if (!document_ || !handle) return false;
  XmlElement* found = document_->findElement(name);
  if (!found) return false;
  handle->setElement(found);
  return true;
}

}  // namespace Conduit
