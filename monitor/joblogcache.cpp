// The job-log cache's files in the temporary folder and the error list of a log text.
#include "monitor/joblogcache.h"

#include <filesystem>
#include <system_error>

#include "foundation/core/wformat.h"
#include "monitor/monitortext.h"

namespace monitor {

namespace {

// Keeps log texts fetched from the manager as files and cuts error rows out of such a text.
// LogText looks the job up with FindJob, then brings the stored copy up to date or fetches the
// whole log, naming a new file through LogCacheFileName. InsideTemp is asked before a new file is
// written and before a file is deleted. ParseLogErrors works on the text alone and shares no state
// with the cache; ReadBlockHead gives it the task and server, OneLine the message.
constexpr size_t kMaxPath = 255;
constexpr size_t kPrefix = 20;
constexpr size_t kMaxErrorText = 256;
constexpr size_t kMaxServer = 255;
constexpr size_t kMaxDate = 63;

bool Blank(wchar_t c) { return c == L' ' || c == L'\t' || c == L'\r' || c == L'\n' || c == L'\v' || c == L'\f'; }

// "%08d SR:%s" at pos: the number (at most 8 characters, sign included) and the server
// (up to the first blank). Each value is set only when it was read.
void ReadBlockHead(const std::wstring& t, size_t pos, int32_t& task, std::wstring& server) {
  size_t i = pos;
  while (i < t.size() && Blank(t[i])) ++i;
  const size_t start = i;
  bool negative = false;
  if (i < t.size() && (t[i] == L'+' || t[i] == L'-')) negative = t[i++] == L'-';
  int64_t value = 0;
  size_t digits = 0;
  // The sign counts towards the eight characters, so "-0000012" gives -12 and a ninth character is
  // left unread.
  while (i < t.size() && i - start < 8 && t[i] >= L'0' && t[i] <= L'9') {
    value = value * 10 + (t[i++] - L'0');
    ++digits;
  }
  if (digits == 0) return;
  task = static_cast<int32_t>(negative ? -value : value);
  while (i < t.size() && Blank(t[i])) ++i;
  // "00000012 SR:node1 ER:" gives 12 and "node1". Without "SR:" the number is already set and the
  // server keeps its earlier value.
  if (t.compare(i, 3, L"SR:") != 0) return;
  i += 3;
  while (i < t.size() && Blank(t[i])) ++i;
  size_t end = i;
  while (end < t.size() && !Blank(t[end])) ++end;
  if (end > i) server = t.substr(i, std::min(end - i, kMaxServer));
}

}  // namespace

std::wstring OneLine(std::wstring text) {
  while (!text.empty() && (text.back() == L'\n' || text.back() == L'\r')) text.pop_back();
  std::wstring line;
  line.reserve(text.size());
  for (size_t i = 0; i < text.size(); ++i) {
    const wchar_t c = text[i];
    // Only the LF of a CR LF pair becomes a blank, so the pair does not leave two.
    if (c == L'\r' && i + 1 < text.size() && text[i + 1] == L'\n') continue;
    line.push_back(c == L'\n' || c == L'\r' ? L' ' : c);
  }
  return line;
}

std::vector<LogError> ParseLogErrors(const std::wstring& log, bool showDate, bool showTime) {
  std::vector<LogError> rows;
  // Both live outside the loop: a block whose head cannot be read takes over the values of the
  // block before it.
  int32_t task = 0;
  std::wstring server;
  size_t p = log.find(L"ERR");
  while (p != std::wstring::npos) {
    ReadBlockHead(log, p + 7, task, server);
    const size_t e = log.find(L"ER:", p + 7);
    if (e == std::wstring::npos) break;
    const size_t s = e + 3;
    const size_t a = log.find(L"ERR END", s);
    const size_t b = log.find(L"ERR TS:", s);
    size_t end, next;
    // An "ERR END" with no new "ERR TS:" before it closes a multi-line text. With s = 100, an "ERR
    // END" at 150 ends the text at 130; one at 110 leaves it empty.
    if (a != std::wstring::npos && (b == std::wstring::npos || b > a)) {
      // The text ends where the prefix of the "ERR END" line begins; never before it starts.
      end = a >= s + kPrefix ? a - kPrefix : s;
      // Steps past the "ERR" of "ERR END", which the next search would otherwise take for a new
      // block.
      next = a + 3;
    } else {
      end = log.find(L'\n', s);
      if (end == std::wstring::npos) break;
      next = s;
    }
    if (end - s > kMaxErrorText) break;
    LogError row;
    row.task = task;
    row.server = server;
    row.text = OneLine(log.substr(s, end - s));
    if ((showDate || showTime) && p >= kPrefix) {
      const std::wstring prefix = log.substr(p - kPrefix, kPrefix);
      if (showDate) row.date = prefix.substr(0, 10);
      if (showTime) row.date += L" " + prefix.substr(11, 8);
      if (row.date.size() > kMaxDate) row.date.resize(kMaxDate);
    }
    rows.push_back(std::move(row));
    p = log.find(L"ERR", next);
  }
  return rows;
}

std::wstring LogCacheFileName(const std::wstring& tempDir, const std::wstring& jobName, uint32_t handle) {
  std::wstring dir = tempDir;
  if (dir.empty() || dir.back() != L'/') dir += L'/';
  const std::wstring suffix = fc::WFormat(L"_%08X.log", handle);
  // The suffix has 13 characters and is never shortened, since the handle in it keeps jobs of the
  // same name apart.
  if (dir.size() + suffix.size() > kMaxPath) return L"";
  std::wstring name;
  for (wchar_t c : jobName) {
    const bool bad = c == L'/' || c == L'\\' || c == L':' || c < 0x20 || c == 0x7F;
    name += bad ? L'_' : c;
  }
  // Only the leading dots change: "..a.b" becomes "__a.b".
  for (wchar_t& c : name) {
    if (c != L'.') break;
    c = L'_';
  }
  // With "/tmp/" (5) and the suffix (13), 237 characters are left for the name.
  const size_t room = kMaxPath - dir.size() - suffix.size();
  if (name.size() > room) name.resize(room);
  return dir + name + suffix;
}

CGJobLogCache::CGJobLogCache(std::wstring tempDir) : tempDir_(std::move(tempDir)) {
  if (tempDir_.empty() || tempDir_.back() != L'/') tempDir_ += L'/';
}

bool CGJobLogCache::InsideTemp(const std::wstring& path) const {
  namespace fs = std::filesystem;
  // Folds ".." by text alone, without reading the disk: "/tmp/../etc/x" becomes "/etc/x" and does
  // not match "/tmp/".
  const fs::path file = fs::path(path).lexically_normal();
  const fs::path dir = fs::path(tempDir_).lexically_normal();
  // The empty component gives both sides a closing separator, so they compare equal; a file in a
  // subfolder has another parent and fails.
  return !file.filename().empty() && file.parent_path() / "" == dir / "";
}

int CGJobLogCache::FindJob(uint32_t handle) const {
  for (size_t i = 0; i < entries_.size(); ++i)
    if (entries_[i].job == handle) return static_cast<int>(i);
  return -1;
}

void CGJobLogCache::RemoveAt(int index) {
  // FindJob's -1 ends here, so RemoveJob does nothing for a job without an entry.
  if (index < 0 || index >= Count()) return;
  const std::wstring& file = entries_[index].file;
  std::error_code ec;
  // symlink_status does not follow a link, so a link is left in place. Errors go to ec instead of
  // being thrown, and the entry is dropped even when the file stays.
  if (InsideTemp(file) && std::filesystem::is_regular_file(std::filesystem::symlink_status(file, ec)))
    std::filesystem::remove(file, ec);
  entries_.erase(entries_.begin() + index);
}

void CGJobLogCache::RemoveAll() {
  while (!entries_.empty()) RemoveAt(Count() - 1);
}

std::wstring CGJobLogCache::LogText(nrManagerApi& api, uint32_t handle, const std::wstring& jobName) {
  CGLogStr log;
  const int i = FindJob(handle);
  if (i >= 0) {
    if (log.LoadFile(entries_[i].file)) {
      QSString::CStr text(log.text.c_str());
      // When the update fails, the stored text is returned as it was loaded.
      if (api.UpdateJobLog(text, handle)) {
        log.text = text.Data() != nullptr ? text.Data() : L"";
        log.SaveFile(entries_[i].file);
      }
      return log.text;
    }
    // The copy is gone: forget it and fetch the whole log again.
    RemoveAt(i);
  }
  QSString::CStr text;
  if (!api.GetJobLog(text, handle)) return L"";
  log.text = text.Data() != nullptr ? text.Data() : L"";
  const std::wstring path = LogCacheFileName(tempDir_, jobName, handle);
  // An entry is made only once its file is written. Otherwise the text is still returned, and the
  // next call fetches the whole log again.
  if (!path.empty() && InsideTemp(path) && log.SaveFile(path)) entries_.push_back(Entry{handle, path});
  return log.text;
}

}  // namespace monitor
