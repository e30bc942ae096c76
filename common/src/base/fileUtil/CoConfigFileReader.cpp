// Reading and writing sectioned configuration files; see coconfigfilereader.h.
#include "fileUtil/CoConfigFileReader.h"

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <strings.h>
#include <sys/stat.h>
#include <unistd.h>

#include "loggerBase/CoMsg.h"
#include "osal/StringUtil.h"

namespace Conduit {

namespace {

// Narrows the range [b, e) from both ends. For a text of nothing but space b meets e, and the
// result is empty.
std::string trim(const std::string& s) {
  size_t b = 0, e = s.size();
  while (b < e && isAsciiSpace(s[b])) ++b;
  while (e > b && isAsciiSpace(s[e - 1])) --e;
  return s.substr(b, e - b);
}

bool hasLineBreak(const char* text) { return text && std::strpbrk(text, "\r\n"); }

// Text written to a file: every line end of the text (LF, or CR LF from a caller's comment)
// becomes lineEnd.
void appendWithLineEnds(std::string& out, const std::string& text, const std::string& lineEnd) {
  for (size_t i = 0; i < text.size(); ++i) {
    // Only a CR directly before an LF is dropped, and the LF then writes lineEnd. With lineEnd
    // "\n", "a\r\nb" becomes "a\nb"; a CR standing alone is copied as it is.
    if (text[i] == '\r' && i + 1 < text.size() && text[i + 1] == '\n') continue;
    if (text[i] == '\n')
      out += lineEnd;
    else
      out += text[i];
  }
}

// The permissions of a newly made file: 0644 under the process's umask. The umask is read
// from /proc, since umask() itself changes it and would race with other threads.
mode_t newFileMode() {
  // Used when the status file can't be opened or has no Umask line. It gives 0644, while a umask
  // of 077 read below would give 0600.
  mode_t mask = 022;
  if (FILE* status = std::fopen("/proc/self/status", "re")) {
    char line[256];
    while (std::fgets(line, sizeof line, status)) {
      unsigned value = 0;
      if (std::sscanf(line, "Umask: %o", &value) == 1) {
        mask = static_cast<mode_t>(value);
        break;
      }
    }
    std::fclose(status);
  }
  return 0644 & ~mask;
}

}  // namespace

// A failed read doesn't throw: the error number is kept in lastErrno_, and 0 means success or no
// path given.
CoConfigFileReader::CoConfigFileReader(const char* path) { lastErrno_ = read(path, 0); }

void CoConfigFileReader::clear() {
  sections_.clear();
  order_.clear();
  trailingComment_.clear();
  lineEnd_ = "\r\n";
  lineEndFromFile_ = false;
}

// Returns 0 or an errno value. Without KEEP_CONTENTS the old contents go before the file is
// opened, so a failed open leaves the reader empty. With it, the file is merged in, and its values
// replace existing ones unless KEEP_DEFINED_VALUES is also set.
int CoConfigFileReader::read(const char* path, int flags) {
  if (!(flags & KEEP_CONTENTS)) clear();
  if (!path || !*path) return 0;
  FILE* in = std::fopen(path, "re");
  if (!in) return errno;

  // Gathers comment and blank lines until a section header or variable takes them as its comment,
  // which is how they return to the same place when written.
  std::string pending;
  Section* current = nullptr;
  int lineNumber = 0;
  auto warn = [&](const char* fmt) { CoMsgBuilder<0>(__FILE__, __LINE__, CoMsg::postWarning)(fmt, lineNumber, path); };

  auto handleLine = [&](const std::string& raw) {
    ++lineNumber;
    const std::string line = trim(raw);
    if (line.empty() || line[0] == '#' || line[0] == ';') {
      // Stored with a plain LF whatever the file uses; appendWithLineEnds turns it into the file's
      // own form on writing.
      pending += line + "\n";
      return;
    }
    if (line[0] == '[') {
      const std::string name = line.size() >= 2 ? line.substr(1, line.size() - 2) : std::string();
      // A repeated header reopens the existing section, so its variables are added to the first
      // one and order_ lists the name once.
      auto [it, created] = sections_.try_emplace(name);
      if (created) order_.push_back(name);
      current = &it->second;
      // With nothing pending, the section keeps the comment it already had.
      if (!pending.empty()) {
        current->comment = pending;
        pending.clear();
      }
      return;
    }
    if (!current) {
      warn("Invalid syntax: Not in section. Ignoring line %d of '%s'");
      return;
    }
    // Only the first '=' separates, so "opt = a=b" gives the name "opt" and the value "a=b".
    const size_t eq = line.find('=');
    if (eq == std::string::npos) {
      warn("Invalid syntax: No variable value. Ignoring line %d of '%s'");
      return;
    }
    const std::string name = trim(line.substr(0, eq));
    if (name.empty()) {
      warn("Invalid syntax: No variable name. Ignoring line %d of '%s'");
      return;
    }
    if ((flags & KEEP_DEFINED_VALUES) && current->variables.count(name)) return;
    // A name repeated within a section takes the later value but keeps its first position in the
    // order.
    auto [it, created] = current->variables.try_emplace(name);
    if (created) current->order.push_back(name);
    it->second.value = trim(line.substr(eq + 1));
    if (!pending.empty()) {
      it->second.comment = pending;
      pending.clear();
    }
  };

  // LF, CR and CR LF each end one line; a last line without its end still counts.
  std::string line;
  bool haveLine = false;
  int c;
  while ((c = std::getc(in)) != EOF) {
    if (c == '\r' || c == '\n') {
      std::string end(1, (char)c);
      if (c == '\r') {
        // Looks one character ahead to tell CR LF from a lone CR. Any other character is pushed
        // back, as it belongs to the next line.
        int next = std::getc(in);
        if (next == '\n')
          end += '\n';
        else if (next != EOF)
          std::ungetc(next, in);
      }
      // The file's first line end is the form in which it is written back.
      if (!lineEndFromFile_) {
        // As only clear() resets the flag, with KEEP_CONTENTS the first file read that has a line
        // end decides the form for those merged after it.
        lineEnd_ = end;
        lineEndFromFile_ = true;
      }
      handleLine(line);
      line.clear();
      haveLine = false;
      continue;
    }
    line += (char)c;
    haveLine = true;
  }
  // Taken before fclose, which may change errno. EIO stands in when the stream failed but errno is
  // 0, so that a failure is never reported as success.
  const int error = std::ferror(in) ? (errno ? errno : EIO) : 0;
  std::fclose(in);
  // Lines handled before the failure stay in the reader, while the unfinished line and the pending
  // comments are dropped.
  if (error) return error;
  if (haveLine) handleLine(line);
  // Comments after the last item belong to no variable, so they are kept apart and written at the
  // end of the file.
  trailingComment_ = pending;
  return 0;
}

// Builds the whole text in memory before touching the disk. Each name in order_ and in a section's
// order must exist in the matching map, since at() throws otherwise; read and put add to both
// together.
int CoConfigFileReader::write(const char* path) const {
  if (!path || !*path) {
    CoMsgBuilder<0>(__FILE__, __LINE__, CoMsg::postError)("CoConfigFileReader::write: no file name (filename && filename[ 0 ])");
    return EINVAL;
  }
  std::string text;
  for (const std::string& sectionName : order_) {
    const Section& section = sections_.at(sectionName);
    appendWithLineEnds(text, section.comment, lineEnd_);
    text += "[" + sectionName + "]" + lineEnd_;
    for (const std::string& name : section.order) {
      const Variable& v = section.variables.at(name);
      appendWithLineEnds(text, v.comment, lineEnd_);
      text += name + "=" + v.value + lineEnd_;
    }
  }
  appendWithLineEnds(text, trailingComment_, lineEnd_);

  // Write beside the target and rename over it, so a failure never leaves a partial file.
  std::string temp = std::string(path) + ".XXXXXX";
  // mkostemp replaces the X's in temp with the name it chose, which rename and unlink use later.
  // Being in the target's directory keeps the rename within one file system.
  int fd = ::mkostemp(&temp[0], O_CLOEXEC);
  if (fd < 0) return errno;
  int error = 0;
  size_t done = 0;
  while (done < text.size()) {
    // A write may take only part of the data, so the loop goes on from done; an interrupted call
    // is simply repeated.
    ssize_t n = ::write(fd, text.data() + done, text.size() - done);
    if (n < 0) {
      if (errno == EINTR) continue;
      error = errno;
      break;
    }
    done += (size_t)n;
  }
  // A rewritten file keeps its permissions; a new one gets 0644 under the umask, as a file
  // made by open() would. The temporary file stays owner-only until it is complete.
  struct stat old;
  const mode_t mode = ::stat(path, &old) == 0 ? (old.st_mode & 07777) : newFileMode();
  if (!error && ::fchmod(fd, mode) != 0) error = errno;
  // The data must reach the disk before the rename, or a crash could leave the target's name on an
  // incomplete file. Each step runs only if no error came before it, except close, which must
  // always release the descriptor, and the first error is the one returned.
  if (!error && ::fsync(fd) != 0) error = errno;
  if (::close(fd) != 0 && !error) error = errno;
  if (!error && ::rename(temp.c_str(), path) != 0) error = errno;
  // Also covers a failed rename; the old target is still untouched in each of these cases.
  if (error) ::unlink(temp.c_str());
  return error;
}

// The result points into the reader's own maps, so it must not be kept across a clear or a new
// read. Null means the section or the variable is absent, or an argument was null.
const CoConfigFileReader::Variable* CoConfigFileReader::find(const char* section, const char* name) const {
  if (!section || !name) return nullptr;
  auto s = sections_.find(section);
  if (s == sections_.end()) return nullptr;
  auto v = s->second.variables.find(name);
  return v == s->second.variables.end() ? nullptr : &v->second;
}

bool CoConfigFileReader::isDefined(const char* section, const char* name) const { return find(section, name); }

// value is always assigned; the return value tells whether the item was found or the default was
// used. A null default counts as empty text.
bool CoConfigFileReader::get(const char* section, const char* name, std::string& value, const char* defaultValue) const {
  const Variable* v = find(section, name);
  value = v ? v->value : std::string(defaultValue ? defaultValue : "");
  return v;
}

std::string CoConfigFileReader::get(const char* section, const char* name, const char* defaultValue) const {
  std::string value;
  get(section, name, value, defaultValue);
  return value;
}

bool CoConfigFileReader::get(const char* section, const char* name, int& value, int defaultValue) const {
  const Variable* v = find(section, name);
  // The default applies only to an absent item. A value of "12abc" gives 12 and "abc" gives 0,
  // both with a return of true.
  value = v ? std::atoi(v->value.c_str()) : defaultValue;
  return v;
}

int CoConfigFileReader::get(const char* section, const char* name, int defaultValue) const {
  int value;
  get(section, name, value, defaultValue);
  return value;
}

bool CoConfigFileReader::get(const char* section, const char* name, unsigned& value, unsigned defaultValue) const {
  const Variable* v = find(section, name);
  unsigned parsed = 0;
  // Unlike the int form, a value that doesn't start with a number counts as absent: the default is
  // used and false returned.
  if (v && std::sscanf(v->value.c_str(), "%u", &parsed) == 1) {
    value = parsed;
    return true;
  }
  value = defaultValue;
  return false;
}

bool CoConfigFileReader::get(const char* section, const char* name, bool& value, bool defaultValue) const {
  const Variable* v = find(section, name);
  value = v ? StringUtil::toBool(v->value) : defaultValue;
  return v;
}

bool CoConfigFileReader::get(const char* section, const char* name, bool defaultValue) const {
  bool value;
  get(section, name, value, defaultValue);
  return value;
}

bool CoConfigFileReader::get(const char* section, const char* name, float& value, float defaultValue) const {
  const Variable* v = find(section, name);
  // As with int, text that is no number gives 0, not the default.
  value = v ? (float)std::atof(v->value.c_str()) : defaultValue;
  return v;
}

float CoConfigFileReader::get(const char* section, const char* name, float defaultValue) const {
  float value;
  get(section, name, value, defaultValue);
  return value;
}

// Adds or replaces one item in memory; write() must follow to save it. A null value is stored as
// empty text, and a null comment keeps the existing one. A comment is written directly before the
// item, so it needs its own '#' and a closing line end.
bool CoConfigFileReader::put(const char* section, const char* name, const char* value, const char* comment) {
  if (!section || !name) return false;
  if (hasLineBreak(section) || hasLineBreak(name) || hasLineBreak(value)) {
    CoMsgBuilder<0>(__FILE__, __LINE__, CoMsg::postWarning)(
        "Refusing configuration item [%s] %s: a line break in a name or value would change the file's items", section,
        name);
    return false;
  }
  auto [s, sectionCreated] = sections_.try_emplace(section);
  // Names are appended only when newly created, so that write() puts out each section and variable
  // once, at its first position.
  if (sectionCreated) order_.push_back(section);
  auto [v, created] = s->second.variables.try_emplace(name);
  if (created) s->second.order.push_back(name);
  v->second.value = value ? value : "";
  if (comment) v->second.comment = comment;
  return true;
}

bool CoConfigFileReader::put(const char* section, const char* name, int value, const char* comment) {
  return put(section, name, std::to_string(value).c_str(), comment);
}

bool CoConfigFileReader::put(const char* section, const char* name, bool value, const char* comment) {
  return put(section, name, value ? "1" : "0", comment);
}

bool CoConfigFileReader::put(const char* section, const char* name, float value, const char* comment) {
  char buffer[64];
  // Six decimals are kept, so 0.5 becomes "0.500000" and 0.0000001 becomes "0.000000". The largest
  // float needs 39 digits before the point, which fits the buffer.
  std::snprintf(buffer, sizeof buffer, "%f", (double)value);
  return put(section, name, buffer, comment);
}

}  // namespace Conduit
