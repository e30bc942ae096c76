// The public XML classes forward every operation to the internal implementation.
#include "xml/CoXmlDocument.h"

#include "loggerBase/CoMsg.h"
#include "xml/CoXmlImpInternal.h"

namespace Conduit {

// Passes the calls on the public document, element and iterator classes to an implementation
// object that each public object holds for its whole life and deletes at its end. A document given
// a source parses it during construction, and queries come after that. Lookups do not hand out new
// elements: they rebind the implementation object already inside the caller's element. Edits
// likewise pass on the implementation objects of the elements involved.
CoXmlDocument::CoXmlDocument() : _xmlDocumentImp(new CoXmlDocumentImpInternal) {}

CoXmlDocument::CoXmlDocument(const char* source, int type, int flags)
    : _xmlDocumentImp(new CoXmlDocumentImpInternal) {
  // Must come before parse so that the option can affect it. Only bit 0 counts: flags 3 acts like
  // 1, and flags 2 does nothing.
  if (flags & 1) _xmlDocumentImp->applyOptionFlag();
  // Tested before the type, so an empty source with an unknown type posts no error. The document
  // is still usable as an object; it just has not parsed anything.
  if (!source || !*source) return;
  // The constructor does not throw for a wrong type; the caller sees an error message and a
  // document that never parsed.
  if (type != XML_FILENAME && type != XML_BUFFER) {
    CoMsgBuilder<0>(__FILE__, __LINE__, CoMsg::postError)("Unknown xml document type.");
    return;
  }
  _xmlDocumentImp->parse(source, type);
}

// No length is passed on, so XML_BUFFER text holding a zero byte is read only up to that byte.
CoXmlDocument::CoXmlDocument(const std::string& source, int type, int flags)
    : CoXmlDocument(source.c_str(), type, flags) {}

CoXmlDocument::~CoXmlDocument() { delete _xmlDocumentImp; }

bool CoXmlDocument::isValid() const { return _xmlDocumentImp->isValid(); }

// Binds through assign and leaves imp alone, because it still belongs to the document
// implementation. When there is no root object, root keeps its earlier binding.
bool CoXmlDocument::getRootElement(CoXmlElement& root) const {
  CoXmlElementImp* imp = _xmlDocumentImp->getRootElement();
  if (!imp) return false;
  root.assign(imp);
  return true;
}

void CoXmlDocument::setRootElement(const CoXmlElement& element) {
  _xmlDocumentImp->setRootElement(element._xmlElementImp);
}

// The pointer inside element stays the same; what changes is the node that its implementation
// object refers to.
bool CoXmlDocument::findElement(CoXmlElement& element, const char* name) const {
  return _xmlDocumentImp->findElement(element._xmlElementImp, name);
}

bool CoXmlDocument::findElement(CoXmlElement& element, const std::string& name) const {
  return findElement(element, name.c_str());
}

// The implementation object exists from the start, even for an element bound to nothing, so the
// forwarding methods need no null test.
CoXmlElement::CoXmlElement() : _xmlElementImp(new CoXmlElementImpInternal) {}
CoXmlElement::~CoXmlElement() { delete _xmlElementImp; }

// Changes what this handle refers to, not the content of the document.
void CoXmlElement::assign(const CoXmlElementImp* imp) { _xmlElementImp->assign(imp); }
std::string CoXmlElement::getName() const { return _xmlElementImp->getName(); }
int CoXmlElement::getAttributeCount() const { return _xmlElementImp->getAttributeCount(); }
bool CoXmlElement::getAttributeName(int index, std::string& name) const {
  return _xmlElementImp->getAttributeName(index, name);
}
bool CoXmlElement::getAttributeValue(int index, std::string& value) const {
  return _xmlElementImp->getAttributeValue(index, value);
}
std::string CoXmlElement::getAttribute(const char* name) const { return _xmlElementImp->getAttribute(name); }
std::string CoXmlElement::getAttribute(const std::string& name) const {
  return _xmlElementImp->getAttribute(name);
}
// The static type of the argument picks the overload. There is none for float here, so a float is
// promoted to double, and a bool goes to the int version.
void CoXmlElement::setAttribute(const std::string& name, uint64_t value) { _xmlElementImp->setAttribute(name, value); }
void CoXmlElement::setAttribute(const std::string& name, int64_t value) { _xmlElementImp->setAttribute(name, value); }
void CoXmlElement::setAttribute(const std::string& name, double value) { _xmlElementImp->setAttribute(name, value); }
void CoXmlElement::setAttribute(const std::string& name, unsigned value) { _xmlElementImp->setAttribute(name, value); }
void CoXmlElement::setAttribute(const std::string& name, int value) { _xmlElementImp->setAttribute(name, value); }
void CoXmlElement::setAttribute(const std::string& name, const std::string& value) {
  _xmlElementImp->setAttribute(name, value);
}
bool CoXmlElement::getText(void* buffer, size_t size) const { return _xmlElementImp->getText(buffer, size); }
void CoXmlElement::setText(uint64_t value) { _xmlElementImp->setText(value); }
void CoXmlElement::setText(int64_t value) { _xmlElementImp->setText(value); }
void CoXmlElement::setText(double value) { _xmlElementImp->setText(value); }
// Unlike setAttribute, setText has its own float version, so a float reaches the implementation
// without being widened first.
void CoXmlElement::setText(float value) { _xmlElementImp->setText(value); }
void CoXmlElement::setText(unsigned value) { _xmlElementImp->setText(value); }
void CoXmlElement::setText(int value) { _xmlElementImp->setText(value); }
void CoXmlElement::setText(const std::string& value) { _xmlElementImp->setText(value); }
void CoXmlElement::removeAttribute(const std::string& name) { _xmlElementImp->removeAttribute(name); }
int CoXmlElement::getChildCount() const { return _xmlElementImp->getChildCount(); }
// The new child comes first and the existing one second, here and in replaceChild; swapping them
// still compiles, since both have the same type.
bool CoXmlElement::insertBefore(const CoXmlElement& newChild, const CoXmlElement& refChild) {
  return _xmlElementImp->insertBefore(newChild._xmlElementImp, refChild._xmlElementImp);
}
bool CoXmlElement::replaceChild(const CoXmlElement& newChild, const CoXmlElement& oldChild) {
  return _xmlElementImp->replaceChild(newChild._xmlElementImp, oldChild._xmlElementImp);
}
bool CoXmlElement::removeChild(const CoXmlElement& child) { return _xmlElementImp->removeChild(child._xmlElementImp); }
void CoXmlElement::appendChild(const CoXmlElement& child) { _xmlElementImp->appendChild(child._xmlElementImp); }
bool CoXmlElement::findChild(CoXmlElement& child, const char* name) const {
  return _xmlElementImp->findChild(child._xmlElementImp, name);
}
bool CoXmlElement::findChild(CoXmlElement& child, const std::string& name) const {
  return findChild(child, name.c_str());
}
bool CoXmlElement::writeFile(const char* path) const { return _xmlElementImp->writeFile(path); }

// createIterator gives up ownership of the object it returns, which is why the destructor deletes
// it.
CoXmlElementIterator::CoXmlElementIterator(const CoXmlElement& parent)
    : _imp(parent._xmlElementImp->createIterator()) {}
CoXmlElementIterator::~CoXmlElementIterator() { delete _imp; }
// Rebinds the caller's element on each step, so one element can serve a whole loop; a caller that
// wants to keep a child needs a separate element for it.
bool CoXmlElementIterator::next(CoXmlElement& child) { return _imp->next(child._xmlElementImp); }

}  // namespace Conduit
