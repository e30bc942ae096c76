// The parsed document's nodes and the builder's callbacks.
#include "xml/XmlDocumentModel.h"

#include <algorithm>
#include <sstream>

#include "loggerBase/CoMsg.h"

namespace Conduit {

// Builds the element tree from parser callbacks and keeps its links consistent when it is edited
// later. A document's constructor runs the parser with a local builder; elements wait on the
// builder's stack while open, are linked to their parent when closed, and the root passes to the
// document at its end tag. Later edits go through linkChild and unlink, which update the child
// list, the parent pointer and the document's root together. A node is freed by whichever of
// parent, document, builder or caller owns it at that time.
XmlElement::~XmlElement() {
  // Recursive, since each child deletes its own children in turn.
  for (XmlElement* child : children_) delete child;
}

// The walk starts at this element, so an element counts as within itself. A null node gives false.
bool XmlElement::isWithin(const XmlElement* node) const {
  for (const XmlElement* e = this; e != nullptr; e = e->parent_)
    if (e == node) return true;
  return false;
}

void XmlElement::linkChild(XmlElement* child, const XmlElement* before) {
  // Must come first: unlink clears parent_, which is set again below, and takes the child out of
  // this same list when it is only being moved.
  child->unlink();
  auto at = before ? std::find(children_.begin(), children_.end(), before) : children_.end();
  children_.insert(at, child);
  child->parent_ = this;
}

void XmlElement::unlink() {
  if (parent_) {
    parent_->children_.remove(this);
    parent_ = nullptr;
  }
  if (document_) {
    // Without this the document would still delete a root that now belongs to someone else.
    if (document_->root_ == this) document_->root_ = nullptr;
    document_ = nullptr;
  }
}

XmlElement* XmlElement::findChild(const char* name) const {
  if (!name) return nullptr;
  for (XmlElement* child : children_)
    if (std::string(name) == "*" || child->name() == name) return child;
  return nullptr;
}

XmlDocument::XmlDocument(const char* text) {
  parse([&](XmlParserProtocol& builder) { return xmlParseText(builder, text ? text : ""); });
}

XmlDocument::XmlDocument(std::istream& in) {
  parse([&](XmlParserProtocol& builder) { return xmlParseStream(builder, in); });
}

XmlDocument::XmlDocument(std::FILE* file) {
  // With an item size of 1, fread returns the number of bytes read. A null file gives 0, the same
  // as the end of the input. The file is left open for the caller to close.
  auto reader = [file](char* into, size_t max) -> size_t { return file ? std::fread(into, 1, max, file) : 0; };
  parse([&](XmlParserProtocol& builder) { return xmlParseReader(builder, reader); });
}

XmlDocument::~XmlDocument() {
  delete documentType_;
  delete root_;
}

void XmlDocument::adoptRoot(XmlElement* root) {
  root_ = root;
  // The back pointer lets unlink clear root_ when the root is moved into another tree.
  root->document_ = this;
}

template <class Source>
void XmlDocument::parse(Source&& source) {
  XmlDocumentBuilder builder;
  // Needed before the source runs, because the callbacks use the document without testing it.
  builder.setDocument(this);
  valid_ = source(builder);
}

XmlDocumentBuilder::~XmlDocumentBuilder() {
  // Open elements were never attached: each is the only owner of what it holds.
  for (XmlElement* open : stack_) delete open;
  // After a failed parse the root may still be open; it then belongs to the builder, along with
  // the closed elements linked below it.
  if (!rootGiven_) delete root_;
}

void XmlDocumentBuilder::setDocument(XmlDocument* doc) {
  if (!doc) {
    CoMsgBuilder<0>(__FILE__, __LINE__, CoMsg::postError)("XmlDocumentBuilder: no document (doc)");
    return;
  }
  doc_ = doc;
}

bool XmlDocumentBuilder::xmlVersion(const std::string& version) {
  if (version == "1.0") return true;
  CoMsgBuilder<0>(__FILE__, __LINE__, CoMsg::postError)("Xml version not supported");
  return false;
}

bool XmlDocumentBuilder::docType(const std::string& name) {
  // A later document type replaces an earlier one.
  delete doc_->documentType_;
  doc_->documentType_ = new XmlDocumentType(name);
  return true;
}

// The first element becomes root_ and never goes on the stack. For <a><b><c>, root_ is a and the
// stack holds b, c.
bool XmlDocumentBuilder::startElement(const std::string& name) {
  XmlElement* element = new XmlElement(name);
  if (root_)
    stack_.push_back(element);
  else
    root_ = element;
  return true;
}

void XmlDocumentBuilder::closeTop() {
  XmlElement* done = stack_.back();
  // Popped before current() is called, so that it returns the parent: with b, c on the stack, c is
  // linked under b; with b alone, b goes under the root.
  stack_.pop_back();
  current()->linkChild(done);
}

bool XmlDocumentBuilder::endEmptyElement() {
  if (!stack_.empty()) {
    closeTop();
  } else {
    doc_->adoptRoot(root_);
    rootGiven_ = true;
  }
  return true;
}

// Nothing is left to do: startElement made the element, and attributes were added to it as they
// came.
bool XmlDocumentBuilder::closeStartTag() { return true; }

// An end tag must name the innermost open element. In <a><b></a> the stack holds b, so "a" is
// rejected.
bool XmlDocumentBuilder::endElement(const std::string& name) {
  if (!stack_.empty()) {
    if (stack_.back()->name() != name) {
      std::string detail = "\"" + name + "\" is not the top of the stack";
      CoMsgBuilder<0>(__FILE__, __LINE__, CoMsg::postDebug)("Xml Syntax error : %s", detail.c_str());
      return false;
    }
    closeTop();
    return true;
  }
  if (!root_ || root_->name() != name) {
    std::string detail = "\"" + name + "\" is not the root";
    CoMsgBuilder<0>(__FILE__, __LINE__, CoMsg::postDebug)("Xml Syntax error : %s", detail.c_str());
    return false;
  }
  doc_->adoptRoot(root_);
  rootGiven_ = true;
  return true;
}

bool XmlDocumentBuilder::attribute(const std::string& name, const std::string& value) {
  XmlElement* element = current();
  if (!element) {
    CoMsgBuilder<0>(__FILE__, __LINE__, CoMsg::postDebug)(
        "Xml Syntax error : Failed to add attribute to element stack or to root node");
    return false;
  }
  // When a name is repeated in one element, the last value wins.
  auto& slot = element->attributes()[name];
  if (slot)
    slot->setValue(value);
  else
    slot = std::make_unique<XmlAttribute>(name, value);
  return true;
}

bool XmlDocumentBuilder::appendText(const std::string& text) {
  XmlElement* element = current();
  if (!element) {
    CoMsgBuilder<0>(__FILE__, __LINE__, CoMsg::postDebug)("Xml Syntax error : Failed to set element's text data");
    return false;
  }
  // Adds to the text, so pieces that arrive around child elements join up: <a>x<b/>y</a> gives
  // "xy" if each piece comes through here.
  element->text() += text;
  return true;
}

bool XmlDocumentBuilder::setCharacterData(const std::string& text) {
  XmlElement* element = current();
  if (!element) {
    CoMsgBuilder<0>(__FILE__, __LINE__, CoMsg::postDebug)(
        "Xml Syntax error : Failed to set element's character data");
    return false;
  }
  // Replaces text collected so far, unlike appendText.
  element->text() = text;
  return true;
}

}  // namespace Conduit
