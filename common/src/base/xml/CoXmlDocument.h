// The library's XML reader, as callers see it.
//
// CoXmlDocument parses once, in its constructor, from a file (XML_FILENAME) or from text in
// memory (XML_BUFFER), and owns the whole element tree; isValid() tells whether the input was
// one complete document of the accepted language (see xmlparserprotocol.h).
// CoXmlElement is a handle on one element of a document: it never owns the element, starts as a
// null element bound to nothing, and is bound by getRootElement, findElement, findChild and the
// iterator's next. Two handles on one element see each other's changes; a handle must not be
// used after its document is destroyed. A null element answers every query with an empty or
// false result. CoXmlElementIterator walks an element's children in document order.
// None of these classes is locked; one thread uses a document and its handles at a time.
#pragma once

#include <cstdint>
#include <string>

#include "xml/CoXmlImp.h"

namespace Conduit {

class CoXmlElement;

class CoXmlDocument {
public:
  CoXmlDocument();
  // Bit 0 of flags reaches the implementation's option hook; a null or empty source parses nothing.
  CoXmlDocument(const char* source, int type, int flags = 0);
  CoXmlDocument(const std::string& source, int type, int flags = 0);
  ~CoXmlDocument();
  CoXmlDocument(const CoXmlDocument&) = delete;
  CoXmlDocument& operator=(const CoXmlDocument&) = delete;

  bool isValid() const;
  // True once a parse ran; root is then bound to the root element (a null element when the
  // input never closed its root).
  bool getRootElement(CoXmlElement& root) const;
  void setRootElement(const CoXmlElement& element);
  // Binds element to the first child of the root named name ("*": the first child).
  bool findElement(CoXmlElement& element, const char* name) const;
  bool findElement(CoXmlElement& element, const std::string& name) const;

private:
  CoXmlDocumentImp* _xmlDocumentImp;
};

class CoXmlElement {
public:
  CoXmlElement();
  ~CoXmlElement();
  CoXmlElement(const CoXmlElement&) = delete;
  CoXmlElement& operator=(const CoXmlElement&) = delete;

  void assign(const CoXmlElementImp* imp);

  std::string getName() const;
  int getAttributeCount() const;
  bool getAttributeName(int index, std::string& name) const;
  bool getAttributeValue(int index, std::string& value) const;

  // True and the converted value when the attribute exists; false and value untouched otherwise.
  template <typename T>
  bool getAttribute(const char* name, T& value) const {
    return _xmlElementImp->getAttribute(name, value);
  }
  template <typename T>
  bool getAttribute(const std::string& name, T& value) const {
    return _xmlElementImp->getAttribute(name, value);
  }
  std::string getAttribute(const char* name) const;
  std::string getAttribute(const std::string& name) const;

  void setAttribute(const std::string& name, uint64_t value);
  void setAttribute(const std::string& name, int64_t value);
  void setAttribute(const std::string& name, double value);
  void setAttribute(const std::string& name, unsigned value);
  void setAttribute(const std::string& name, int value);
  void setAttribute(const std::string& name, const std::string& value);

  template <typename T>
  bool getText(T& value) const {
    return _xmlElementImp->getText(value);
  }
  bool getText(void* buffer, size_t size) const;

  void setText(uint64_t value);
  void setText(int64_t value);
  void setText(double value);
  void setText(float value);
  void setText(unsigned value);
  void setText(int value);
  void setText(const std::string& value);

  void removeAttribute(const std::string& name);
  int getChildCount() const;
  // The three edits link and unlink nodes; a replaced or removed child is destroyed.
  bool insertBefore(const CoXmlElement& newChild, const CoXmlElement& refChild);
  bool replaceChild(const CoXmlElement& newChild, const CoXmlElement& oldChild);
  bool removeChild(const CoXmlElement& child);
  void appendChild(const CoXmlElement& child);
  bool findChild(CoXmlElement& child, const char* name) const;
  bool findChild(CoXmlElement& child, const std::string& name) const;
  bool writeFile(const char* path) const;

private:
  friend class CoXmlDocument;
  friend class CoXmlElementIterator;
  CoXmlElementImp* _xmlElementImp;
};

class CoXmlElementIterator {
public:
  explicit CoXmlElementIterator(const CoXmlElement& parent);
  ~CoXmlElementIterator();
  CoXmlElementIterator(const CoXmlElementIterator&) = delete;
  CoXmlElementIterator& operator=(const CoXmlElementIterator&) = delete;

  // Binds child to the next child element; false at the end, child unchanged.
  bool next(CoXmlElement& child);

private:
  CoXmlElementImpIterator* _imp;
};

}  // namespace Conduit
