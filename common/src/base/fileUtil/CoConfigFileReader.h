// A sectioned text configuration in memory: named sections of named text variables, with the
// comment lines that stood before each item, read from and written back to a file in the order
// in which sections and variables first appeared.
//
// File format: lines end at LF, CR or CR LF; white space is cut from both ends of a line; an
// empty line or one beginning with '#' or ';' is a comment; "[name]" starts a section;
// "name = value" sets a variable of the current section (the value taken literally).
// Lines may be of any length.
//
// write() replaces the file atomically (a temporary file in the same directory, flushed, then
// renamed over it) with the line ends of the file that was read (its first line end), CR LF
// when none was read; a rewritten file keeps its permissions, a new one gets 0644 under the
// umask. put() refuses line breaks in names and values, which would read back as other items.
// Not locked: one thread uses an object at a time.
#pragma once

#include <map>
#include <string>
#include <vector>

namespace Conduit {

class CoConfigFileReader {
public:
  enum ReadFlags { KEEP_CONTENTS = 1, KEEP_DEFINED_VALUES = 2 };

  explicit CoConfigFileReader(const char* path = nullptr);

  // Returns 0, or the C error number of the failed open or read (what was read stays).
  int read(const char* path, int flags = 0);
  // Returns 0, or the C error number when the file cannot be written; the old file then stays.
  int write(const char* path) const;

  bool isDefined(const char* section, const char* name) const;
  bool get(const char* section, const char* name, std::string& value, const char* defaultValue) const;
  std::string get(const char* section, const char* name, const char* defaultValue) const;
  bool get(const char* section, const char* name, int& value, int defaultValue) const;
  int get(const char* section, const char* name, int defaultValue) const;
  bool get(const char* section, const char* name, unsigned& value, unsigned defaultValue) const;
  bool get(const char* section, const char* name, bool& value, bool defaultValue) const;
  bool get(const char* section, const char* name, bool defaultValue) const;
  bool get(const char* section, const char* name, float& value, float defaultValue) const;
  float get(const char* section, const char* name, float defaultValue) const;

  // Booleans read through StringUtil::toBool.
  // A comment, when given, replaces the variable's comment and is written as stored (end it
  // with a newline). False, with a warning, when the section, name or value holds CR or LF.
  bool put(const char* section, const char* name, const char* value, const char* comment = nullptr);
  bool put(const char* section, const char* name, int value, const char* comment = nullptr);
  bool put(const char* section, const char* name, bool value, const char* comment = nullptr);
  bool put(const char* section, const char* name, float value, const char* comment = nullptr);

  int getLastErrno() const { return lastErrno_; }

private:
  struct Variable {
    std::string comment;
    std::string value;
  };
  struct Section {
    std::string comment;
    std::map<std::string, Variable> variables;
    std::vector<std::string> order;
  };

  const Variable* find(const char* section, const char* name) const;
  void clear();

  std::map<std::string, Section> sections_;
  std::vector<std::string> order_;
  std::string trailingComment_;
  std::string lineEnd_ = "\r\n";  // what write() ends lines with
  bool lineEndFromFile_ = false;  // lineEnd_ was taken from a file read since the last clear
  int lastErrno_ = 0;
};

}  // namespace Conduit
