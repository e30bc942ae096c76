// ConduitStr and ConduitStrList: the owned text and the string list, and the node and frame ids.
#include "ConduitStr.h"

#include <cstdlib>
#include <cstring>
#include <new>

#include "osal/CoCheck.h"

namespace {
char sharedEmpty[1] = {'\0'};  // never written: every writer allocates first
}

ConduitStr::ConduitStr(const char* text) : buff_(sharedEmpty) { assign(text); }
ConduitStr::ConduitStr(const ConduitStr& other) : buff_(sharedEmpty) { assign(other.buff_); }

ConduitStr& ConduitStr::operator=(const ConduitStr& other) {
  if (this != &other) assign(other.buff_);
  return *this;
}

ConduitStr& ConduitStr::operator=(const char* text) {
  assign(text);
  return *this;
}

ConduitStr::~ConduitStr() { reset(); }

void ConduitStr::assign(const char* text) {
  if (text == buff_) return;
  if (text == nullptr || text[0] == '\0') {
    reset();
    return;
  }
  size_t len = std::strlen(text);
  char* block = static_cast<char*>(std::malloc(len + 1));
  if (block != nullptr) std::memcpy(block, text, len + 1);
  reset();
  buff_ = block != nullptr ? block : sharedEmpty;
}

unsigned ConduitStr::length() const {
  CO_CHECK(buff_ != nullptr);
  return static_cast<unsigned>(std::strlen(buff_));
}

bool ConduitStr::operator==(const ConduitStr& other) const { return std::strcmp(buff_, other.buff_) == 0; }
bool ConduitStr::operator<(const ConduitStr& other) const { return std::strcmp(buff_, other.buff_) < 0; }
bool ConduitStr::operator==(const char* text) const { return text != nullptr && std::strcmp(buff_, text) == 0; }

void ConduitStr::reset() {
  CO_CHECK(buff_ != nullptr);
  if (buff_ != sharedEmpty) std::free(buff_);
  buff_ = sharedEmpty;
}

ConduitStrList::ConduitStrList() : list_(new std::vector<std::string>) {}
ConduitStrList::ConduitStrList(const ConduitStrList& other) : list_(new std::vector<std::string>(*other.list_)) {}
ConduitStrList& ConduitStrList::operator=(const ConduitStrList& other) {
  if (this != &other) *list_ = *other.list_;
  return *this;
}
ConduitStrList::~ConduitStrList() { delete list_; }

const char* ConduitStrList::getStr(unsigned index) const {
  CO_CHECK(index < size());
  return (*list_)[index].c_str();
}

void ConduitStrList::push_back(const char* text) { list_->push_back(text != nullptr ? text : ""); }
void ConduitStrList::reserve(int n) { list_->reserve(n > 0 ? static_cast<size_t>(n) : 0); }
void ConduitStrList::resize(int n) { list_->resize(n > 0 ? static_cast<size_t>(n) : 0); }
