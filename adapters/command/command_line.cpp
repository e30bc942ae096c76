// Splitting a filled-in command line into the argument vector a task runs with.
#include "adapters/command/command_line.h"

namespace fc::taskrunner {

namespace {

bool IsSeparator(char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n'; }

}  // namespace

std::vector<std::string> SplitCommandLine(const std::string& line) {
  std::vector<std::string> args;
  std::string current;
  bool inArgument = false;  // an argument has begun (it may still be empty: "")
  bool quoted = false;
  for (size_t i = 0; i < line.size(); ++i) {
    const char c = line[i];
    // Tested before the plain quote case, so an escaped quote never toggles quoting. In a\\" the
    // first backslash is kept and the second pairs with the quote, giving a\".
    if (c == '\\' && i + 1 < line.size() && line[i + 1] == '"') {
      current += '"';
      inArgument = true;
      ++i;
    } else if (c == '"') {
      quoted = !quoted;
      inArgument = true;
    } else if (!quoted && IsSeparator(c)) {
      // Testing the flag rather than the text keeps "" as an argument while runs of separators add
      // none.
      if (inArgument) args.push_back(std::move(current));
      current.clear();
      inArgument = false;
    } else {
      current += c;
      inArgument = true;
    }
  }
  if (inArgument) args.push_back(std::move(current));
  return args;
}

std::string FolderWithSeparator(const std::string& path) {
  const size_t last = path.find_last_of("/\\");
  // "/a/b.zip" gives "/a/", and "/a/b/" comes back whole.
  return last == std::string::npos ? std::string() : path.substr(0, last + 1);
}

std::string PrefixFirstWord(const std::string& line, const std::string& folder) {
  std::string escaped;
  for (char c : folder) {
    // SplitCommandLine turns the pair back into a literal quote.
    if (c == '"') escaped += '\\';
    escaped += c;
  }
  // The word's own closing quote still ends it: "my tool" -x with /a/ becomes "/a/my tool" -x.
  if (!line.empty() && line[0] == '"') return "\"" + escaped + line.substr(1);
  const size_t blank = line.find(' ');
  if (blank == std::string::npos) return "\"" + escaped + line + "\"";
  // The added quotes keep a folder containing blanks within one argument.
  return "\"" + escaped + line.substr(0, blank) + "\"" + line.substr(blank);
}

}  // namespace fc::taskrunner
