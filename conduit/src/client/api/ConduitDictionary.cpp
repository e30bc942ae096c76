// The client API's attribute-stream values: dictionary, metadata blob, node event and client info.
#include "ConduitDictionary.h"

#include "rcApi/rcAttrStream.h"

using Conduit::rcAttrStream;

// Wraps attribute streams for client code, so that callers deal in plain C strings and never see
// the stream class. Dictionary and blob each own their stream through a pointer and copy its
// content, so no two objects share state. Null texts become empty ones before they reach the
// stream.
ConduitDictionary::ConduitDictionary(const char* stream)
    : imp_(std::make_unique<rcAttrStream>(stream != nullptr ? stream : "")) {}
ConduitDictionary::ConduitDictionary(const ConduitDictionary& other)
    : imp_(std::make_unique<rcAttrStream>(*other.imp_)) {}
ConduitDictionary& ConduitDictionary::operator=(const ConduitDictionary& other) {
  if (this != &other) *imp_ = *other.imp_;
  return *this;
}
ConduitDictionary::~ConduitDictionary() = default;

// Reads into a local first, so value keeps its old content when the name is missing.
bool ConduitDictionary::getString(const char* name, ConduitStr& value) const {
  std::string text;
  if (!imp_->getStringValue(name, text)) return false;
  value = text.c_str();
  return true;
}

bool ConduitDictionary::getInteger(const char* name, int& value) const { return imp_->getIntValue(name, value); }

void ConduitDictionary::setString(const char* name, const char* value) {
  imp_->addStringValue(name, value != nullptr ? value : "");
}

void ConduitDictionary::setInteger(const char* name, int value) { imp_->addIntValue(name, value); }
const char* ConduitDictionary::getStream() const { return imp_->getStream(); }
bool ConduitDictionary::operator==(const ConduitDictionary& other) const { return *imp_ == *other.imp_; }

// data and format hold the texts whose pointers getData and getFormat return. They are mutable
// because those getters are const yet refill them on each call.
struct ConduitMetaData::Blob::Imp {
  rcAttrStream stream;
  mutable std::string data;
  mutable std::string format;
};

ConduitMetaData::Blob::Blob(const char* stream) : imp_(std::make_unique<Imp>()) {
  imp_->stream.setStream(stream != nullptr ? stream : "");
}

ConduitMetaData::Blob::Blob(const char* data, const char* format, int versionMajor, int versionMinor)
    : imp_(std::make_unique<Imp>()) {
  imp_->stream.addStringValue("FORMAT", format != nullptr ? format : "");
  imp_->stream.addIntValue("VERSION_MAJOR", versionMajor);
  imp_->stream.addIntValue("VERSION_MINOR", versionMinor);
  imp_->stream.addStringValue("DATA", data != nullptr ? data : "");
}

// Only the stream is copied; the two text buffers are scratch space that the getters fill again.
ConduitMetaData::Blob::Blob(const Blob& other) : imp_(std::make_unique<Imp>()) {
  imp_->stream = other.imp_->stream;
}

ConduitMetaData::Blob& ConduitMetaData::Blob::operator=(const Blob& other) {
  if (this != &other) imp_->stream = other.imp_->stream;
  return *this;
}

ConduitMetaData::Blob::~Blob() = default;

// Null means there is no DATA entry, as opposed to an empty one. The pointer lasts until the next
// getData call on this blob or the blob's end.
const char* ConduitMetaData::Blob::getData() const {
  if (!imp_->stream.getStringValue("DATA", imp_->data)) return nullptr;
  return imp_->data.c_str();
}

const char* ConduitMetaData::Blob::getFormat() const {
  if (!imp_->stream.getStringValue("FORMAT", imp_->format)) return nullptr;
  return imp_->format.c_str();
}

// Both numbers are needed for true. On false, major may already have been written, so use neither.
bool ConduitMetaData::Blob::getVersion(int& major, int& minor) const {
  if (!imp_->stream.getIntValue("VERSION_MAJOR", major)) return false;
  return imp_->stream.getIntValue("VERSION_MINOR", minor);
}

const char* ConduitMetaData::Blob::getRawData() const { return imp_->stream.getStream(); }
