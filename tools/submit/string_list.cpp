// StringList and the character-counting helpers of the submitter.
#include "tools/submit/string_list.h"

#include <stdexcept>

namespace tasksubmit {

namespace {
// Counts and cuts UTF-8 text by skipping continuation bytes (10xxxxxx), so that a cut falls in
// front of a lead byte and not inside a character. The list keeps its texts whole; at() alone
// applies the cut, while operator[] and iteration give the full text.
bool IsContinuation(unsigned char c) { return (c & 0xC0) == 0x80; }
}  // namespace

size_t CharCount(const std::string& text) {
  size_t count = 0;
  for (size_t i = 0; i < text.size(); ++i) {
    // The first byte counts even when it is a continuation byte, so non-empty text never counts 0.
    if (!IsContinuation(static_cast<unsigned char>(text[i])) || i == 0) ++count;
  }
  return count;
}

std::string CutToChars(const std::string& text, size_t limit) {
  size_t count = 0;
  for (size_t i = 0; i < text.size(); ++i) {
    if (i > 0 && IsContinuation(static_cast<unsigned char>(text[i]))) continue;
    if (count == limit) return text.substr(0, i);
    ++count;
  }
  return text;
}

std::string StringList::at(size_t index) const {
  if (index >= size()) throw std::out_of_range("invalid vector<T> subscript");
  return CutToChars((*this)[index], kMaxValueChars);
}

void StringList::insert(size_t index, const std::string& text) {
  if (index > size()) return;
  std::vector<std::string>::insert(begin() + static_cast<std::ptrdiff_t>(index), text);
}

void StringList::remove(size_t index) {
  if (index < size()) erase(begin() + static_cast<std::ptrdiff_t>(index));
}

void StringList::replace(size_t index, const std::string& text) {
  remove(index);
  // Tested after the removal: replacing index 2 of three elements leaves two, so the text is
  // appended.
  if (index < size()) {
    insert(index, text);
  } else {
    add(text);
  }
}

}  // namespace tasksubmit
