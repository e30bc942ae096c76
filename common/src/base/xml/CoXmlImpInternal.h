// The internal implementation of the XML interface over the in-memory tree of
// xmldocumentmodel.h. An element handle points to one XmlElement (null: a null element) and
// never owns it; the document implementation owns its XmlDocument and its root handle.
#pragma once

#include <memory>

#include "xml/CoXmlImp.h"
#include "xml/XmlDocumentModel.h"

namespace Conduit {

// Declares the handles through which callers reach a parsed tree, and the conversions their typed
// accessors use. A document object is filled by one parse; its root handle then gives access to
// children through findChild or through an iterator. Both of these write their result into a
// handle that the caller supplies, so one handle can be moved from node to node without a new
// allocation. The object behind the document must outlive the handles in use, because they hold
// plain pointers into its tree.
class CoXmlElementImpInternal : public CoXmlElementImp {
public:
  CoXmlElementImpInternal() = default;
  explicit CoXmlElementImpInternal(XmlElement* element) : element_(element) {}
  // Copying is blocked; assign is the way to make one handle point where another does.
  CoXmlElementImpInternal(const CoXmlElementImpInternal&) = delete;
  CoXmlElementImpInternal& operator=(const CoXmlElementImpInternal&) = delete;

  XmlElement* getElement() const { return element_; }
  // Frees nothing: the node pointed to before stays in its tree.
  void setElement(XmlElement* element) { element_ = element; }

  void assign(const CoXmlElementImp* other) override;
  std::string getName() const override;
  int getAttributeCount() const override;
  bool getAttributeName(int index, std::string& name) const override;
  bool getAttributeValue(int index, std::string& value) const override;

  // The getters that return bool report whether the attribute was found and write value only then.
  bool getAttribute(const char* name, uint64_t& value) const override;
  bool getAttribute(const char* name, int64_t& value) const override;
  bool getAttribute(const char* name, std::string& value) const override;
  bool getAttribute(const char* name, float& value) const override;
  bool getAttribute(const char* name, double& value) const override;
  bool getAttribute(const char* name, unsigned& value) const override;
  bool getAttribute(const char* name, int& value) const override;
  bool getAttribute(const std::string& name, uint64_t& value) const override;
  bool getAttribute(const std::string& name, int64_t& value) const override;
  bool getAttribute(const std::string& name, std::string& value) const override;
  bool getAttribute(const std::string& name, float& value) const override;
  bool getAttribute(const std::string& name, double& value) const override;
  bool getAttribute(const std::string& name, unsigned& value) const override;
  bool getAttribute(const std::string& name, int& value) const override;
  // Returns a copy, so the result stays valid when the attribute is changed or removed later.
  std::string getAttribute(const char* name) const override;
  std::string getAttribute(const std::string& name) const override;

  void setAttribute(const std::string& name, uint64_t value) override;
  void setAttribute(const std::string& name, int64_t value) override;
  void setAttribute(const std::string& name, double value) override;
  void setAttribute(const std::string& name, unsigned value) override;
  void setAttribute(const std::string& name, int value) override;
  void setAttribute(const std::string& name, const std::string& value) override;

  bool getText(bool& value) const override;
  bool getText(uint64_t& value) const override;
  bool getText(int64_t& value) const override;
  bool getText(double& value) const override;
  bool getText(float& value) const override;
  bool getText(unsigned& value) const override;
  bool getText(int& value) const override;
  bool getText(void* buffer, size_t size) const override;
  // Unlike the numeric overloads, this one can return text gathered from the descendants.
  bool getText(std::string& text) const override;

  void setText(uint64_t value) override;
  void setText(int64_t value) override;
  void setText(double value) override;
  void setText(float value) override;
  void setText(unsigned value) override;
  void setText(int value) override;
  void setText(const std::string& value) override;

  void removeAttribute(const std::string& name) override;
  int getChildCount() const override;
  // The const on the arguments covers the handles only; the nodes behind them are moved.
  bool insertBefore(const CoXmlElementImp* newChild, const CoXmlElementImp* refChild) override;
  bool replaceChild(const CoXmlElementImp* newChild, const CoXmlElementImp* oldChild) override;
  bool removeChild(const CoXmlElementImp* child) override;
  // Returns nothing, so a caller that must know whether the link was made has to compare
  // getChildCount or use insertBefore.
  void appendChild(const CoXmlElementImp* child) override;
  bool findChild(CoXmlElementImp* child, const char* name) const override;
  CoXmlElementImpIterator* createIterator() const override;
  bool writeFile(const char* path) const override;

private:
  // The result points into the element's map and is valid until that attribute is removed or its
  // element is freed.
  const XmlAttribute* attribute(const char* name) const;
  // Both templates are defined in the .cpp file and can be used only there.
  template <typename T>
  bool readAttribute(const char* name, T& value) const;
  template <typename T>
  void writeAttribute(const std::string& name, const T& value);

  XmlElement* element_ = nullptr;
};

// Walks the direct children once, in list order; a second walk needs a new iterator.
class CoXmlElementImpInternalIterator : public CoXmlElementImpIterator {
public:
  CoXmlElementImpInternalIterator() = default;
  explicit CoXmlElementImpInternalIterator(XmlElement* parent);
  bool next(CoXmlElementImp* child) override;

private:
  // While this is true the two positions below were never set, so next must test it before it
  // compares them.
  bool empty_ = true;
  XmlElement::Children::const_iterator position_;
  XmlElement::Children::const_iterator end_;
};

// Holds at most one parsed document during its life.
class CoXmlDocumentImpInternal : public CoXmlDocumentImp {
public:
  CoXmlDocumentImpInternal() = default;
  ~CoXmlDocumentImpInternal() override;
  CoXmlDocumentImpInternal(const CoXmlDocumentImpInternal&) = delete;
  CoXmlDocumentImpInternal& operator=(const CoXmlDocumentImpInternal&) = delete;

  void parse(const char* source, int type) override;
  bool isValid() const override;
  void setRootElement(const CoXmlElementImp* element) override;
  // The handle stays owned by this object and must not be deleted by the caller. It is null until
  // a parse has built it.
  CoXmlElementImp* getRootElement() const override;
  bool findElement(CoXmlElementImp* element, const char* name) const override;

private:
  // Created after document_ and pointing into its tree, unless setRootElement has pointed it
  // elsewhere.
  CoXmlElementImpInternal* root_ = nullptr;
  XmlDocument* document_ = nullptr;
};

// Text to number and number to text, as the typed attribute and text accessors use them.
namespace XmlText {
// The type of value selects the overload. A new type for the accessors needs its read and write
// declared here, ahead of the templates that call them.
void read(const std::string& text, int& value);
void read(const std::string& text, unsigned& value);
void read(const std::string& text, int64_t& value);
void read(const std::string& text, uint64_t& value);
void read(const std::string& text, double& value);
void read(const std::string& text, float& value);
void read(const std::string& text, bool& value);
void read(const std::string& text, std::string& value);
std::string write(int value);
std::string write(unsigned value);
std::string write(int64_t value);
std::string write(uint64_t value);
std::string write(double value);
std::string write(float value);
std::string write(const std::string& value);
}  // namespace XmlText

}  // namespace Conduit
