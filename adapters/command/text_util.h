// Small text helpers of taskrunner. All text is UTF-8 in std::string: the details file,
// the command line and the task logs are UTF-8, so nothing is converted on the way.
// Lengths that the adapter's rules count in characters (field widths, the minimum length
// between braces) count Unicode code points; a byte that is not valid UTF-8 counts as one.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

namespace fc::taskrunner {

// A list of texts that keeps its own copies, in insertion order.
class StringList {
 public:
  void add(std::string text) { items_.push_back(std::move(text)); }
  // The text at index; an index outside the list gives an empty text.
  const std::string& at(size_t index) const;
  size_t count() const { return items_.size(); }

 private:
  std::vector<std::string> items_;
};

// Reads a decimal number the way the job's numbers and the options have always been read:
// leading white space, an optional sign, then digits up to the first other character.
// No digits gives 0; a value beyond the 32-bit range saturates.
int32_t ParseInt32(const std::string& text);

// Number of characters (code points) of a UTF-8 text.
size_t Utf8Length(const std::string& text);

// The part of `text` between its first "{" and its last "}". Fails when either brace is
// missing, they are in the wrong order, or fewer than one character lies between them.
bool StripBraces(const std::string& text, std::string* inner);

// Splits a task line into its tab-separated columns; empty columns are kept.
std::vector<std::string> SplitColumns(const std::string& line);

// The C library's text for an errno value.
std::string ErrorText(int error);

}  // namespace fc::taskrunner
