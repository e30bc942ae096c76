// StringList: the submitter's list of texts (UTF-8) with index access.
//
// Every text read back through at() is a copy cut to its first 999 characters: that is the
// longest value an option, a task row, a task name or a parameter can carry into the job
// documents. The copy is the caller's own, so two reads in one expression never alias.
// insert() at the end position appends (the option-file reader inserts behind the last token).
#pragma once

#include <cstddef>
#include <string>
#include <vector>

namespace tasksubmit {

// The longest text, in characters, that the submitter keeps of one value.
constexpr size_t kMaxValueChars = 999;

// The first `limit` characters (code points) of a UTF-8 text.
std::string CutToChars(const std::string& text, size_t limit);
// Number of characters (code points) of a UTF-8 text; a stray byte counts as one.
size_t CharCount(const std::string& text);

class StringList : public std::vector<std::string> {
 public:
  virtual ~StringList() = default;

  // Element `index` cut to 999 characters; an index past the end throws std::out_of_range.
  std::string at(size_t index) const;
  void add(const std::string& text) { push_back(text); }
  // Inserts before element `index`; at the end position appends; past it does nothing.
  void insert(size_t index, const std::string& text);
  // Removes element `index` when there is one.
  void remove(size_t index);
  // Removes element `index`, then inserts `text` there (or appends it when now past the end).
  void replace(size_t index, const std::string& text);
};

}  // namespace tasksubmit
