// The abstract implementation classes behind CoXmlDocument, CoXmlElement and
// CoXmlElementIterator. Each public class forwards every operation to one of these; the only
// implementation is the internal one (coxmlimpinternal.h).
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

namespace Conduit {

// The two constants choose how parse takes its source, and the abstract classes below do the work
// of the public ones. A document implementation is given its source through parse and then answers
// for the root and its children. Lookups and iteration receive the element to bind as an argument
// and report success as a bool, so they create no element for the caller to free. The public
// classes delete their implementations through these base types, which is why the destructors are
// virtual.
const int XML_FILENAME = 0;  // the source is the name of a file to read
const int XML_BUFFER = 1;    // the source is the XML text itself

// Needed ahead of its definition because the iterator's next takes an element, while the element's
// createIterator returns an iterator.
class CoXmlElementImp;

// One walk over the children of an element; next rebinds the element passed in instead of
// returning a new one.
class CoXmlElementImpIterator {
public:
  virtual bool next(CoXmlElementImp* child) = 0;
  virtual ~CoXmlElementImpIterator() = default;
};

class CoXmlElementImp {
public:
  // Makes this object refer to what other refers to; CoXmlDocument::getRootElement uses it to bind
  // the caller's element.
  virtual void assign(const CoXmlElementImp* other) = 0;
  virtual std::string getName() const = 0;
  virtual int getAttributeCount() const = 0;
  virtual bool getAttributeName(int index, std::string& name) const = 0;
  virtual bool getAttributeValue(int index, std::string& value) const = 0;

  // CoXmlElement's getAttribute template forwards its T& to this set, and a non-const reference
  // needs an exact match. The types listed here are therefore the ones callers can use: a short or
  // bool variable does not compile.
  virtual bool getAttribute(const char* name, uint64_t& value) const = 0;
  virtual bool getAttribute(const char* name, int64_t& value) const = 0;
  virtual bool getAttribute(const char* name, std::string& value) const = 0;
  virtual bool getAttribute(const char* name, float& value) const = 0;
  virtual bool getAttribute(const char* name, double& value) const = 0;
  virtual bool getAttribute(const char* name, unsigned& value) const = 0;
  virtual bool getAttribute(const char* name, int& value) const = 0;
  // Mirrors the set above type by type, so that the template taking a std::string name accepts the
  // same value types.
  virtual bool getAttribute(const std::string& name, uint64_t& value) const = 0;
  virtual bool getAttribute(const std::string& name, int64_t& value) const = 0;
  virtual bool getAttribute(const std::string& name, std::string& value) const = 0;
  virtual bool getAttribute(const std::string& name, float& value) const = 0;
  virtual bool getAttribute(const std::string& name, double& value) const = 0;
  virtual bool getAttribute(const std::string& name, unsigned& value) const = 0;
  virtual bool getAttribute(const std::string& name, int& value) const = 0;
  virtual std::string getAttribute(const char* name) const = 0;
  virtual std::string getAttribute(const std::string& name) const = 0;

  // Values are passed by copy, so ordinary promotions apply, unlike in the getters: a float lands
  // in the double version.
  virtual void setAttribute(const std::string& name, uint64_t value) = 0;
  virtual void setAttribute(const std::string& name, int64_t value) = 0;
  virtual void setAttribute(const std::string& name, double value) = 0;
  virtual void setAttribute(const std::string& name, unsigned value) = 0;
  virtual void setAttribute(const std::string& name, int value) = 0;
  virtual void setAttribute(const std::string& name, const std::string& value) = 0;

  // getText accepts a bool although getAttribute does not; a type added to one set does not become
  // available in the other.
  virtual bool getText(bool& value) const = 0;
  virtual bool getText(uint64_t& value) const = 0;
  virtual bool getText(int64_t& value) const = 0;
  virtual bool getText(double& value) const = 0;
  virtual bool getText(float& value) const = 0;
  virtual bool getText(unsigned& value) const = 0;
  virtual bool getText(int& value) const = 0;
  virtual bool getText(void* buffer, size_t size) const = 0;  // not implemented
  virtual bool getText(std::string& text) const = 0;

  virtual void setText(uint64_t value) = 0;
  virtual void setText(int64_t value) = 0;
  virtual void setText(double value) = 0;
  virtual void setText(float value) = 0;
  virtual void setText(unsigned value) = 0;
  virtual void setText(int value) = 0;
  virtual void setText(const std::string& value) = 0;

  virtual void removeAttribute(const std::string& name) = 0;
  virtual int getChildCount() const = 0;
  // Both arguments are implementation objects taken out of public handles, which keep owning them;
  // an edit must not delete the objects passed in.
  virtual bool insertBefore(const CoXmlElementImp* newChild, const CoXmlElementImp* refChild) = 0;
  virtual bool replaceChild(const CoXmlElementImp* newChild, const CoXmlElementImp* oldChild) = 0;
  virtual bool removeChild(const CoXmlElementImp* child) = 0;
  virtual void appendChild(const CoXmlElementImp* child) = 0;
  // Only the C-string form is needed, since CoXmlElement converts a std::string name before it
  // forwards the call.
  virtual bool findChild(CoXmlElementImp* child, const char* name) const = 0;
  virtual ~CoXmlElementImp() = default;
  // The caller owns the result and deletes it, as CoXmlElementIterator does in its destructor.
  virtual CoXmlElementImpIterator* createIterator() const = 0;
  virtual bool writeFile(const char* path) const = 0;  // not implemented
};

class CoXmlDocumentImp {
public:
  // CoXmlDocument calls this at most once, and only with a non-empty source and one of the two
  // type constants.
  virtual void parse(const char* source, int type) = 0;
  virtual bool isValid() const = 0;
  virtual void setRootElement(const CoXmlElementImp* element) = 0;
  // The pointer stays the property of the implementation: CoXmlDocument copies the binding and
  // never deletes it. Null makes the public call return false.
  virtual CoXmlElementImp* getRootElement() const = 0;
  virtual bool findElement(CoXmlElementImp* element, const char* name) const = 0;
  virtual ~CoXmlDocumentImp() = default;
  // Has an empty body instead of being pure, so an implementation without options need not
  // override it. CoXmlDocument calls it before parse.
  virtual void applyOptionFlag() {}
};

}  // namespace Conduit
