// ConduitStr and ConduitStrList: the owned text and the string list, and the node and frame ids.
#include "ConduitStr.h"

#include <cstdlib>
#include <cstring>
#include <new>

#include "osal/CoCheck.h"

// Holds text and text lists in std::string storage while keeping embedded NULs out of what callers
// hand in. Pointers are read up to their NUL, with null taken as empty; strings given up by the
// caller are cut at the first NUL and then moved in. release moves the contents out again and
// leaves the object empty.
ConduitStr::ConduitStr(const char* text) { assign(text); }
ConduitStr::ConduitStr(const ConduitStr& other) = default;
// A moved-from std::string has an unspecified value, so the source is cleared to make it surely
// empty.
ConduitStr::ConduitStr(ConduitStr&& other) noexcept : text_(std::move(other.text_)) { other.text_.clear(); }

ConduitStr& ConduitStr::operator=(const ConduitStr& other) {
  if (this != &other) text_ = other.text_;
  return *this;
}

ConduitStr& ConduitStr::operator=(ConduitStr&& other) noexcept {
  if (this != &other) {
    text_ = std::move(other.text_);
    other.text_.clear();
  }
  return *this;
}

ConduitStr& ConduitStr::operator=(const char* text) {
  assign(text);
  return *this;
}

ConduitStr& ConduitStr::operator=(std::string&& text) {
  // For the five bytes "ab\0cd" the NUL is at offset 2, so the text is resized to "ab" before the
  // move.
  const void* nul = std::memchr(text.data(), '\0', text.size());
  if (nul != nullptr) text.resize(static_cast<size_t>(static_cast<const char*>(nul) - text.data()));
  text_ = std::move(text);
  return *this;
}

ConduitStr::~ConduitStr() = default;

std::string ConduitStr::release() {
  std::string out = std::move(text_);
  text_.clear();
  return out;
}

// Assigning a value its own c_str() is a no-op.
void ConduitStr::assign(const char* text) {
  if (text == nullptr) {
    text_.clear();
  } else if (text != text_.c_str()) {
    text_.assign(text);
  }
}

unsigned ConduitStr::length() const { return static_cast<unsigned>(text_.size()); }

bool ConduitStr::operator==(const ConduitStr& other) const { return std::strcmp(c_str(), other.c_str()) == 0; }
bool ConduitStr::operator<(const ConduitStr& other) const { return std::strcmp(c_str(), other.c_str()) < 0; }
// Null equals nothing here, not even an empty value.
bool ConduitStr::operator==(const char* text) const { return text != nullptr && std::strcmp(c_str(), text) == 0; }

void ConduitStr::reset() { text_.clear(); }

ConduitStrList::ConduitStrList() : list_(new std::vector<std::string>) {}
// Each list owns its vector, so a copy duplicates the strings; sharing the pointer would delete it
// twice.
ConduitStrList::ConduitStrList(const ConduitStrList& other) : list_(new std::vector<std::string>(*other.list_)) {}
ConduitStrList& ConduitStrList::operator=(const ConduitStrList& other) {
  if (this != &other) *list_ = *other.list_;
  return *this;
}
ConduitStrList::~ConduitStrList() { delete list_; }

// The pointer is into the stored string, so changing the list can invalidate it.
const char* ConduitStrList::getStr(unsigned index) const {
  CO_CHECK(index < size());
  return (*list_)[index].c_str();
}

void ConduitStrList::push_back(const char* text) { list_->push_back(text != nullptr ? text : ""); }
void ConduitStrList::push_back(std::string&& text) {
  const void* nul = std::memchr(text.data(), '\0', text.size());
  if (nul != nullptr) text.resize(static_cast<size_t>(static_cast<const char*>(nul) - text.data()));
  list_->push_back(std::move(text));
}
std::vector<std::string> ConduitStrList::release() {
  std::vector<std::string> out = std::move(*list_);
  list_->clear();
  return out;
}
void ConduitStrList::reserve(int n) { list_->reserve(n > 0 ? static_cast<size_t>(n) : 0); }
// A negative count acts as 0 and empties the list; growth adds empty texts.
void ConduitStrList::resize(int n) { list_->resize(n > 0 ? static_cast<size_t>(n) : 0); }
