// Reading the task errors of a job log (tasklog.h).
#include "src/WebMonitor/tasklog.h"

namespace webmon {

namespace {

// Applies to the stored server word only; the message is still read from behind the full word,
// however long it is.
constexpr size_t kServerWordLimit = 256;

// Blank lines are kept, so a message of several lines keeps its gaps, but a final line feed adds
// no empty last line: "a\r\n\nb\n" gives "a", "" and "b".
std::vector<std::string> splitLines(const std::string& text) {
  std::vector<std::string> lines;
  size_t start = 0;
  while (start < text.size()) {
    size_t end = text.find('\n', start);
    if (end == std::string::npos) end = text.size();
    std::string line = text.substr(start, end - start);
    if (!line.empty() && line.back() == '\r') line.pop_back();
    lines.push_back(std::move(line));
    start = end + 1;
  }
  return lines;
}

// Text may stand before "ERR END", such as the date and time, but only blanks and tabs may follow
// it, so a message line like "ERR END of input" does not close the entry.
bool isEndLine(const std::string& line) {
  const size_t at = line.find("ERR END");
  if (at == std::string::npos) return false;
  for (size_t i = at + 7; i < line.size(); ++i) {
    if (line[i] != ' ' && line[i] != '\t') return false;
  }
  return true;
}

}  // namespace

std::map<int, std::vector<TaskError>> parseTaskErrors(const std::string& log) {
  std::map<int, std::vector<TaskError>> errors;
  const std::vector<std::string> lines = splitLines(log);
  for (size_t i = 0; i < lines.size(); ++i) {
    const std::string& line = lines[i];
    const size_t at = line.find("ERR TS:");
    if (at == std::string::npos) continue;
    // Where this entry's message ends: the END line after it, unless another entry starts first.
    size_t end = i + 1;
    // Stays false when another entry or the end of the log comes first; the message is then just
    // the rest of its own line.
    bool closed = false;
    for (; end < lines.size(); ++end) {
      if (isEndLine(lines[end])) {
        closed = true;
        break;
      }
      if (lines[end].find("ERR TS:") != std::string::npos) break;
    }
    // 7 is the length of "ERR TS:". The length test comes before the digit loop, which keeps
    // line[k] in range and also makes field + 8 a valid position for compare().
    const size_t field = at + 7;
    bool digits = line.size() >= field + 8;
    for (size_t k = field; digits && k < field + 8; ++k) digits = line[k] >= '0' && line[k] <= '9';
    if (!digits || line.compare(field + 8, 4, " SR:") != 0) continue;
    const size_t serverStart = field + 12;
    const size_t blank = line.find(' ', serverStart);
    if (blank == std::string::npos || line.compare(blank + 1, 3, "ER:") != 0) continue;
    TaskError e;
    e.server = line.substr(serverStart, std::min(blank - serverStart, kServerWordLimit));
    e.message = line.substr(blank + 4);
    if (closed) {
      for (size_t k = i + 1; k < end; ++k) e.message += "\n" + lines[k];
      // The loop's own ++i then steps past the END line. An entry skipped above never gets here,
      // so the lines after it are still scanned.
      i = end;
    }
    // Eight decimal digits fit an int, and leading zeros drop out: "00000012" is task 12.
    errors[std::stoi(line.substr(field, 8))].push_back(std::move(e));
  }
  return errors;
}

}  // namespace webmon
