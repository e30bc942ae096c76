// The parsed XML document in memory, and the builder that makes it from the parser's callbacks.
//
// Ownership: an XmlDocument owns its document type and its root element; each element owns its
// attributes and its child elements. Handles (CoXmlElementImpInternal) only point into the tree.
// The builder lives for one parse: elements that were started but never closed (after a syntax
// error) belong to it and are freed with it; a root reaches the document only once it is closed.
#pragma once

#include <cstdio>
#include <istream>
#include <list>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "xml/XmlParserProtocol.h"

namespace Conduit {

class XmlDocument;

class XmlNode {
public:
  explicit XmlNode(const std::string& name) : name_(name) {}
  virtual ~XmlNode() = default;
  XmlNode(const XmlNode&) = delete;
  XmlNode& operator=(const XmlNode&) = delete;
  const std::string& name() const { return name_; }

private:
  std::string name_;
};

class XmlAttribute : public XmlNode {
public:
  XmlAttribute(const std::string& name, const std::string& value) : XmlNode(name), value_(value) {}
  const std::string& value() const { return value_; }
  void setValue(const std::string& value) { value_ = value; }

private:
  std::string value_;
};

class XmlElement : public XmlNode {
public:
  // Attributes by name; the map's order is the order of access by index.
  using Attributes = std::map<std::string, std::unique_ptr<XmlAttribute>>;
  using Children = std::list<XmlElement*>;  // owned

  explicit XmlElement(const std::string& name) : XmlNode(name) {}
  ~XmlElement() override;

  Attributes& attributes() { return attributes_; }
  const Attributes& attributes() const { return attributes_; }
  // The child list is changed only through the linking calls below, which keep each node's
  // parent (or owning document) right.
  const Children& children() const { return children_; }
  std::string& text() { return text_; }
  const std::string& text() const { return text_; }

  // The first child named name ("*": the first child); null when none.
  XmlElement* findChild(const char* name) const;

  // The element this one is a child of; null for a root or a free node.
  XmlElement* parent() const { return parent_; }
  // True when node is this element or one of its ancestors: linking node here would make
  // it part of its own subtree.
  bool isWithin(const XmlElement* node) const;
  // Links child as the last child, or just before before (which must be a child of this
  // element). The child is unlinked from wherever it was first, so no node has two owners.
  // The caller has checked that this element is not within child.
  void linkChild(XmlElement* child, const XmlElement* before = nullptr);
  // Unlinks this element from its parent's child list or from the document it is the root
  // of; it then belongs to the caller.
  void unlink();

private:
  friend class XmlDocument;
  friend class XmlDocumentBuilder;

  Attributes attributes_;
  Children children_;
  std::string text_;
  XmlElement* parent_ = nullptr;
  XmlDocument* document_ = nullptr;  // set on a document's root only
};

class XmlDocumentType : public XmlNode {
public:
  using XmlNode::XmlNode;
};

class XmlDocument {
public:
  // Each constructor runs one parse of the whole input. A text is parsed where it lies; a
  // stream or a file is read in blocks as the parse goes, never held whole.
  explicit XmlDocument(const char* text);
  explicit XmlDocument(std::istream& in);
  explicit XmlDocument(std::FILE* file);
  ~XmlDocument();
  XmlDocument(const XmlDocument&) = delete;
  XmlDocument& operator=(const XmlDocument&) = delete;

  XmlElement* findElement(const char* name) const { return root_ ? root_->findChild(name) : nullptr; }
  XmlElement* root() const { return root_; }
  const XmlDocumentType* documentType() const { return documentType_; }
  bool isValid() const { return valid_; }

private:
  friend class XmlDocumentBuilder;
  friend class XmlElement;
  template <class Source>
  void parse(Source&& source);
  void adoptRoot(XmlElement* root);

  XmlDocumentType* documentType_ = nullptr;
  XmlElement* root_ = nullptr;
  bool valid_ = false;
};

class XmlDocumentBuilder : public XmlParserProtocol {
public:
  XmlDocumentBuilder() = default;
  ~XmlDocumentBuilder() override;
  XmlDocumentBuilder(const XmlDocumentBuilder&) = delete;
  XmlDocumentBuilder& operator=(const XmlDocumentBuilder&) = delete;

  void setDocument(XmlDocument* doc);

  bool xmlVersion(const std::string& version) override;
  bool docType(const std::string& name) override;
  bool startElement(const std::string& name) override;
  bool endEmptyElement() override;
  bool closeStartTag() override;
  bool endElement(const std::string& name) override;
  bool attribute(const std::string& name, const std::string& value) override;
  bool appendText(const std::string& text) override;
  bool setCharacterData(const std::string& text) override;

private:
  XmlElement* current() const { return stack_.empty() ? root_ : stack_.back(); }
  void closeTop();

  XmlDocument* doc_ = nullptr;
  std::vector<XmlElement*> stack_;  // open elements below the root, innermost last
  XmlElement* root_ = nullptr;
  bool rootGiven_ = false;  // the document owns root_
};

}  // namespace Conduit
