// The text forms of the task table: the task-state text, the completed-task ("progress")
// lines, and the task-name text of the job's ".tsk" file.
//
// The readers scan one line at a time and never past the end of the line or the text: a
// line that ends before its last field (a cut log or job file) is dropped, and so is a
// completed-task line without its second ":". A task-state line is whole when it holds
// the server's 16 digits, with or without its line feed. Blank lines are passed over;
// CR LF line ends read like LF.
#include <array>
#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <cwchar>
#include <string>
#include <vector>

#include "datamodel/jobs/taskmanager.h"
#include "foundation/core/globallog.h"
#include "foundation/core/byteblocks.h"
#include "foundation/core/textcodec.h"
#include "foundation/core/wformat.h"
#include "foundation/system/files.h"
#include "foundation/xml/nrxml.h"

const wchar_t* const kTaskStateColumns = L"hTask State Elapsed ContextSwitch AppSpecific Assigned Server";

namespace {

// The scanners read the task-state text as wide text (files, client updates) or as the UTF-8
// of the job document's element, which is not converted first: every character they look
// for is ASCII, and no byte of a longer UTF-8 sequence is one.
template <class Char>
bool IsBlank(Char c) {
  return c == ' ' || c == '\t' || c == '\r' || c == '\n';
}

// A word of the text as wide text.
std::wstring WideWord(const wchar_t* begin, const wchar_t* end) { return std::wstring(begin, end); }
std::wstring WideWord(const char* begin, const char* end) {
  return fc::Utf8ToWide(begin, static_cast<size_t>(end - begin));
}

int HexDigit(wchar_t c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  return -1;
}

// A server word whose first 16 characters are all hexadecimal digits, read as
// gStringCondensed2Mac reads it without making a wide copy of it first; false for any other
// word, which the caller reads the long way.
template <class Char>
bool ReadHexMac(const Char* begin, const Char* end, tag_GMAC& mac) {
  if (end - begin < 16) return false;
  for (int i = 0; i < 8; ++i) {
    const int high = HexDigit(begin[2 * i]);
    const int low = HexDigit(begin[2 * i + 1]);
    if (high < 0 || low < 0) return false;
    mac.b[i] = static_cast<uint8_t>(high * 16 + low);
  }
  return true;
}

// A scanner over one line [p, end) of a text.
template <class Char>
class LineScanner {
 public:
  LineScanner(const Char* begin, const Char* end) : p_(begin), end_(end) {}

  bool AtEnd() const { return p_ >= end_; }

  void SkipBlanks() {
    while (p_ < end_ && IsBlank(*p_)) ++p_;
  }

  // Upper-case hexadecimal after spaces, as the task-state files were always written:
  // the first other character (a lower-case letter included) ends the number.
  uint32_t Hex() {
    while (p_ < end_ && *p_ == ' ') ++p_;
    uint32_t v = 0;
    for (; p_ < end_; ++p_) {
      const Char c = *p_;
      if (c >= '0' && c <= '9') {
        v = (v << 4) | static_cast<uint32_t>(c - '0');
      } else if (c >= 'A' && c <= 'F') {
        v = (v << 4) | static_cast<uint32_t>(c - 'A' + 10);
      } else {
        break;
      }
    }
    return v;
  }

  // A decimal number after blanks (an optional sign); 0 when there are no digits.
  int64_t Decimal() {
    SkipBlanks();
    bool negative = false;
    if (p_ < end_ && (*p_ == '-' || *p_ == '+')) {
      negative = *p_ == '-';
      ++p_;
    }
    int64_t v = 0;
    for (; p_ < end_ && *p_ >= '0' && *p_ <= '9'; ++p_) {
      if (v < 0x100000000LL) v = v * 10 + (*p_ - '0');
    }
    return negative ? -v : v;
  }

  // Moves to the next blank; false when the line ends first.
  bool ToNextBlank() {
    while (p_ < end_ && !IsBlank(*p_)) ++p_;
    return p_ < end_;
  }

  // Moves past the next c; false when the line ends first.
  bool Past(wchar_t c) {
    while (p_ < end_ && *p_ != c) ++p_;
    if (p_ >= end_) return false;
    ++p_;
    return true;
  }

  const Char* Position() const { return p_; }

  Char Peek() const { return p_ < end_ ? *p_ : 0; }

 private:
  const Char* p_;
  const Char* end_;
};

// The length of a line as AppendStateLine writes it.
constexpr ptrdiff_t kWrittenLineLength = 82;

// Whether the kWrittenLineLength bytes at p hold no line feed, sixteen looked at together.
bool NoLineFeedInWrittenLength(const char* p) {
  static_assert(kWrittenLineLength == 5 * fc::kByteBlockSize + 2);
  fc::ByteBlock feeds = {};
  for (size_t at = 0; at < 5 * fc::kByteBlockSize; at += fc::kByteBlockSize) feeds |= fc::LoadByteBlock(p + at) == '\n';
  return fc::FirstMatch(feeds) == fc::kByteBlockSize && p[80] != '\n' && p[81] != '\n';
}

// The end of the line at p: its line feed or the text's closing zero at stop. A line as the
// table writes it is taken at its length when a line feed stands there and none before it;
// any other is found by the C library's search. A table holds a line per task, and a search
// for each of them cost more than reading it.
const char* LineEnd(const char* p, const char* stop) {
  if (stop - p > kWrittenLineLength && p[kWrittenLineLength] == '\n' && NoLineFeedInWrittenLength(p)) {
    return p + kWrittenLineLength;
  }
  return strchrnul(p, '\n');
}
const wchar_t* LineEnd(const wchar_t* p, const wchar_t*) { return wcschrnul(p, L'\n'); }


// Calls fn(begin, end) for every line of text that holds more than blanks, begin at its first
// other character. Blanks are passed over across line ends: a line is reached at its first
// character that is no blank, or not at all.
template <class Char, class Fn>
void ForEachLine(const Char* text, Fn fn) {
  if (text == nullptr) return;
  // Only a UTF-8 text's line ends are looked for at a written line's length, within its length.
  const Char* stop = nullptr;
  if constexpr (sizeof(Char) == 1) stop = text + std::strlen(text);
  const Char* p = text;
  for (;;) {
    while (IsBlank(*p)) ++p;
    if (*p == 0) return;
    const Char* const end = LineEnd(p, stop);
    fn(p, end);
    if (*end == 0) return;
    p = end + 1;
  }
}

// The value of c as an upper-case hexadecimal digit; 16 for any other character.
template <class Char>
uint32_t DigitValue(Char c) {
  static constexpr auto kValues = [] {
    std::array<uint8_t, 256> values{};
    for (int i = 0; i < 256; ++i) {
      values[i] = i >= '0' && i <= '9' ? i - '0' : i >= 'A' && i <= 'F' ? i - 'A' + 10 : 16;
    }
    return values;
  }();
  const auto u = static_cast<uint32_t>(c);
  return u < 256 ? kValues[u] : 16;
}

// The number in the n digits at p (upper-case hexadecimal with base 16); false when one of
// them is no such digit.
template <int n, uint32_t base, class Char>
bool FixedNumber(const Char* p, uint32_t& value) {
  uint32_t v = 0;
  for (int i = 0; i < n; ++i) {
    const uint32_t digit = DigitValue(p[i]);
    if (digit >= base) return false;
    v = v * base + digit;
  }
  value = v;
  return true;
}

// A line exactly as AppendStateLine writes it, every field at its place ("%08X %08X %08X %d
// %08X yyyy/mm/dd-hh:mm:ss:mmmm-ww" and the server's 16 digits), read without the scanner;
// false for any other line, which the scanner then reads to the same entry. Every table the
// manager wrote is read this way.
template <class Char>
bool ParseWrittenStateLine(const Char* begin, const Char* end, tagJOBTASKS& t) {
  constexpr ptrdiff_t kLength = kWrittenLineLength;
  const ptrdiff_t length = end - begin;
  if (length < kLength || (length > kLength && !IsBlank(begin[kLength]))) return false;
  // A waiting task's line, every field zero but the task's number: every line of a new job's
  // table is one, read with one comparison in place of the thirteen fields after the number.
  static constexpr char kWaiting[] = " 00000000 00000000 0 00000000 0000/00/00-00:00:00:0000-00 0000000000000000";
  static_assert(sizeof kWaiting - 1 == kLength - 8);
  bool waiting = true;
  if constexpr (sizeof(Char) == 1) {
    waiting = std::memcmp(begin + 8, kWaiting, kLength - 8) == 0;
  } else {
    for (ptrdiff_t i = 0; waiting && i < kLength - 8; ++i) waiting = begin[8 + i] == static_cast<Char>(kWaiting[i]);
  }
  if (waiting) {
    uint32_t task = 0;
    if (!FixedNumber<8, 16>(begin, task)) return false;
    t = tagJOBTASKS{};
    t.hTask = task;
    return true;
  }
  // The separators, by their place.
  static const struct {
    int at;
    char c;
  } kMarks[] = {{8, ' '},  {17, ' '}, {26, ' '}, {28, ' '}, {37, ' '}, {42, '/'}, {45, '/'},
                {48, '-'}, {51, ':'}, {54, ':'}, {57, ':'}, {62, '-'}, {65, ' '}};
  for (const auto& mark : kMarks) {
    if (begin[mark.at] != static_cast<Char>(mark.c)) return false;
  }
  uint32_t task = 0, state = 0, elapsed = 0, context = 0, own = 0;
  uint32_t year = 0, month = 0, day = 0, hour = 0, minute = 0, second = 0, ms = 0, weekday = 0;
  if (!(FixedNumber<8, 16>(begin, task) && FixedNumber<8, 16>(begin + 9, state) &&
        FixedNumber<8, 16>(begin + 18, elapsed) && FixedNumber<1, 10>(begin + 27, context) &&
        FixedNumber<8, 16>(begin + 29, own) && FixedNumber<4, 10>(begin + 38, year) &&
        FixedNumber<2, 10>(begin + 43, month) && FixedNumber<2, 10>(begin + 46, day) &&
        FixedNumber<2, 10>(begin + 49, hour) && FixedNumber<2, 10>(begin + 52, minute) &&
        FixedNumber<2, 10>(begin + 55, second) && FixedNumber<4, 10>(begin + 58, ms) &&
        FixedNumber<2, 10>(begin + 63, weekday) && ReadHexMac(begin + 66, begin + kLength, t.Server))) {
    return false;
  }
  t.hTask = task;
  t.State = static_cast<int32_t>(state);
  t.Elapsed = elapsed;
  t.ContextSwitch = context != 0;
  t.AppSpecific = static_cast<int32_t>(own);
  t.Assigned.year = static_cast<int32_t>(year);
  t.Assigned.month = static_cast<int32_t>(month);
  t.Assigned.day = static_cast<int32_t>(day);
  t.Assigned.hour = static_cast<int32_t>(hour);
  t.Assigned.minute = static_cast<int32_t>(minute);
  t.Assigned.second = static_cast<int32_t>(second);
  t.Assigned.millisecond = static_cast<int32_t>(ms);
  t.Assigned.dayOfWeek = static_cast<int32_t>(weekday);
  return true;
}

// One task-state line; false when the line ends before its last field.
template <class Char>
bool ParseStateLine(const Char* begin, const Char* end, tagJOBTASKS& t) {
  std::memset(static_cast<void*>(&t), 0, sizeof(t));
  if (ParseWrittenStateLine(begin, end, t)) return true;
  std::memset(static_cast<void*>(&t), 0, sizeof(t));
  LineScanner<Char> s(begin, end);
  t.hTask = s.Hex();
  if (!s.ToNextBlank()) return false;
  t.State = static_cast<int32_t>(s.Hex());
  if (!s.ToNextBlank()) return false;
  t.Elapsed = s.Hex();
  if (!s.ToNextBlank()) return false;
  t.ContextSwitch = s.Decimal() != 0;
  if (!s.ToNextBlank()) return false;
  t.AppSpecific = static_cast<int32_t>(s.Hex());
  if (!s.ToNextBlank()) return false;

  tag_GTIME& a = t.Assigned;
  a.year = static_cast<int32_t>(s.Decimal());
  if (!s.Past('/')) return false;
  a.month = static_cast<int32_t>(s.Decimal());
  if (!s.Past('/')) return false;
  a.day = static_cast<int32_t>(s.Decimal());
  if (!s.Past('-')) return false;
  a.hour = static_cast<int32_t>(s.Decimal());
  if (!s.Past(':')) return false;
  a.minute = static_cast<int32_t>(s.Decimal());
  if (!s.Past(':')) return false;
  a.second = static_cast<int32_t>(s.Decimal());
  if (!s.Past(':')) return false;
  a.millisecond = static_cast<int32_t>(s.Decimal());
  // The day of the week follows as "-%02d".
  if (s.Peek() == '-') {
    s.Past('-');
    a.dayOfWeek = static_cast<int32_t>(s.Decimal());
  }
  if (!s.ToNextBlank()) return false;

  s.SkipBlanks();
  if (s.AtEnd()) return false;
  // The server is written as 16 digits; fewer means the line was cut.
  const Char* word = s.Position();
  s.ToNextBlank();
  if (ReadHexMac(word, s.Position(), t.Server)) return true;
  const std::wstring mac = WideWord(word, s.Position());
  if (mac.size() < 16) return false;
  gStringCondensed2Mac(mac.c_str(), &t.Server);
  return true;
}

// One completed-task line: "<id> ...:<ms> ...:..."; false when it is incomplete.
bool ParseProgressLine(const wchar_t* begin, const wchar_t* end, uint32_t& id, uint32_t& ms) {
  LineScanner<wchar_t> s(begin, end);
  id = static_cast<uint32_t>(s.Decimal());
  if (!s.Past(L':')) return false;
  ms = static_cast<uint32_t>(s.Decimal());
  return s.Past(L':');
}

// The table's text: a line feed followed by one line per task; nothing for an empty table.
std::wstring TableText(LockedList<tagJOBTASKS, 0>& tasks) {
  std::wstring text;
  const int count = tasks.Count();
  if (count == 0) return text;
  text.reserve(static_cast<size_t>(count) * 80 + 1);
  text += L'\n';
  for (int i = 0; i < count; ++i) {
    nrTaskManager::AppendStateLine(text, tasks[i]);
    text += L'\n';
  }
  return text;
}

}  // namespace

namespace {

void AppendHex8(std::wstring& out, uint32_t v) {
  static const wchar_t kHex[] = L"0123456789ABCDEF";
  for (int shift = 28; shift >= 0; shift -= 4) out += kHex[(v >> shift) & 0x0F];
}

}  // namespace

void nrTaskManager::AppendStateLine(std::wstring& out, const tagJOBTASKS& t) {
  // "%08X %08X %08X %d %08X %s %s" with the time text and the server's 16 digits.
  AppendHex8(out, t.hTask);
  out += L' ';
  AppendHex8(out, static_cast<uint32_t>(t.State));
  out += L' ';
  AppendHex8(out, t.Elapsed);
  out += t.ContextSwitch ? L" 1 " : L" 0 ";
  AppendHex8(out, static_cast<uint32_t>(t.AppSpecific));
  out += L' ';
  gAppendTimeText(out, t.Assigned);
  out += L' ';
  unsigned char mac[17];
  gMac2StringCondensed(t.Server, mac);
  out.append(mac, mac + 16);
}

bool nrTaskManager::IsStateLine(const wchar_t* line, size_t length) {
  if (line == nullptr) return false;
  size_t at = 0;
  auto hex = [&](int n) {
    for (int i = 0; i < n; ++i, ++at) {
      if (at >= length) return false;
      const wchar_t c = line[at];
      if (!((c >= L'0' && c <= L'9') || (c >= L'A' && c <= L'F'))) return false;
    }
    return true;
  };
  // At least n decimal digits.
  auto digits = [&](size_t n) {
    const size_t from = at;
    while (at < length && line[at] >= L'0' && line[at] <= L'9') ++at;
    return at - from >= n;
  };
  auto is = [&](wchar_t c) {
    if (at >= length || line[at] != c) return false;
    ++at;
    return true;
  };
  if (!(hex(8) && is(L' ') && hex(8) && is(L' ') && hex(8) && is(L' '))) return false;
  if (!(is(L'0') || is(L'1')) || !is(L' ') || !hex(8) || !is(L' ')) return false;
  // The time text: year/month/day-hour:minute:second:millisecond-day of the week.
  if (!(digits(4) && is(L'/') && digits(2) && is(L'/') && digits(2) && is(L'-') && digits(2) && is(L':') &&
        digits(2) && is(L':') && digits(2) && is(L':') && digits(4) && is(L'-'))) {
    return false;
  }
  is(L'-');
  return digits(1) && is(L' ') && hex(16) && at == length;
}

bool nrTaskManager::SaveTaskState(CSimpleStream& stream) {
  const std::wstring text = TableText(tasks);
  return text.empty() || stream.Add(text.c_str());
}

bool nrTaskManager::SaveTaskState(TiXmlNode* element, nrXml& xml) {
  if (tasks.Count() == 0) return true;
  if (element == nullptr) return false;
  const std::wstring text = TableText(tasks);
  xml.AddComment(element, kTaskStateColumns);
  return xml.AddItem(element, L"Tasks", text.c_str()) != nullptr;
}

void nrTaskManager::ReadStateLines(const wchar_t* text) { ReadStateLinesOf(text); }

void nrTaskManager::ReadStateLines(const char* utf8) { ReadStateLinesOf(utf8); }

template <class Char>
void nrTaskManager::ReadStateLinesOf(const Char* text) {
  // The table is made at the count of its lines and each line is read once, straight into
  // its entry: a table growing in steps of 5000 entries would allocate and clear about 200 KB
  // for every job loaded, however few tasks it has, and a read through a vector first put
  // every entry into memory fresh to the process twice (a page fault per page). A table with
  // lines that hold no task is made again at the count read. The table ends as before:
  // exactly as large as its entries, growing in steps of 5000 when tasks are added later.
  int lines = 0;
  ForEachLine(text, [&lines](const Char*, const Char*) { ++lines; });
  tasks.Init(5000);
  if (lines > 0 && tasks.Allocate(lines) == lines) {
    tagJOBTASKS* table = tasks.Buffer();
    int count = 0;
    ForEachLine(text, [table, &count](const Char* begin, const Char* end) {
      if (ParseStateLine(begin, end, table[count])) ++count;
    });
    if (count < lines) {
      tasks.Delete(count, lines - count);
      tasks.Shrink();
    }
  }
  dirty = true;
}

bool nrTaskManager::LoadTaskState(TiXmlNode* element, nrXml& xml) {
  SimpleLockGuard guard(tasks);
  if (element == nullptr) {
    tasks.Init(5000);
    dirty = true;
    return false;
  }
  TiXmlNode* node = xml.FindElement(element, L"Tasks");
  // The lines are read straight from the element's UTF-8 text: neither a wide copy of the
  // whole table nor the document's cache of the wide texts it hands out is made for it.
  TiXmlNode* first = node != nullptr && node->ToElement() != nullptr ? node->FirstChild() : nullptr;
  if (first == nullptr || first->ToText() == nullptr) {
    ReadStateLines(static_cast<const wchar_t*>(nullptr));
  } else {
    ReadStateLines(first->ValueStr().c_str());
  }
  return true;
}

bool nrTaskManager::UpdateState(const wchar_t* text) {
  SimpleLockGuard guard(tasks);
  ReadStateLines(text);
  return true;
}

int nrTaskManager::RecoverState(const wchar_t* text) {
  SimpleLockGuard guard(tasks);
  int changed = 0;
  ForEachLine(text, [this, &changed](const wchar_t* begin, const wchar_t* end) {
    uint32_t id = 0;
    uint32_t ms = 0;
    // A line says that the task completed, whatever its time: a completion reported late
    // (the manager had not given the task out since it started) is written with time 0,
    // and a waiting task's Elapsed holds its failure count. Only a task that is complete
    // already keeps its time.
    if (!ParseProgressLine(begin, end, id, ms)) return;
    const int count = tasks.Count();
    for (int i = 0; i < count; ++i) {
      tagJOBTASKS& t = tasks[i];
      if (t.hTask != id || t.State == TASK_COMPLETE) continue;
      t.Elapsed = ms;
      t.State = TASK_COMPLETE;
      ++changed;
      break;
    }
  });
  dirty = true;
  tasks.Shrink();
  return changed;
}

bool nrTaskManager::SaveTaskNames(CSimpleStream& stream) {
  if (TaskCount() < 1) return true;
  std::wstring text;
  const int count = names.Count();
  for (int i = 0; i < count; ++i) {
    if (i > 0) text += L',';
    text += names[i].name;
  }
  return stream.Add(text.c_str());
}

bool nrTaskManager::LoadTaskNames(const wchar_t* text) {
  if (text == nullptr) return false;
  std::vector<wchar_t> buffer(text, text + std::wcslen(text) + 1);
  nrRover rover(buffer.data(), L',');
  bool ok = true;
  int index = 0;
  for (wchar_t* piece = rover.Next(); piece != nullptr; piece = rover.Next()) {
    tag_nrTaskName entry;
    std::memset(static_cast<void*>(&entry), 0, sizeof(entry));
    entry.index = ++index;
    std::wcsncpy(entry.name, piece, tag_nrTaskName::kNameSize - 1);
    ok = AddTaskName(entry) && ok;
  }
  return ok;
}

bool nrTaskManager::LoadTaskFile(const wchar_t* path) {
  taskFile = path != nullptr ? path : L"";
  if (taskFile.empty()) return true;
  FILE* file = std::fopen(gNativePath(taskFile.c_str()).c_str(), "rbe");
  if (file == nullptr) {
    if (errno == ENOENT) return true;  // no task file yet
    nrSysLogBase::GlobalLog(LOG_ERROR, L"Unable to process task entries from %s.", taskFile.c_str());
    return false;
  }
  std::string bytes;
  char chunk[4096];
  size_t n = 0;
  bool ok = true;
  while ((n = std::fread(chunk, 1, sizeof(chunk), file)) > 0) bytes.append(chunk, n);
  if (std::ferror(file)) ok = false;
  std::fclose(file);
  if (!ok) {
    nrSysLogBase::GlobalLog(LOG_ERROR, L"Unable to process task entries from %s.", taskFile.c_str());
    return false;
  }
  if (bytes.empty()) return true;
  return LoadTaskNames(fc::Utf8ToWide(bytes).c_str());
}

bool nrTaskManager::SaveTaskFile() {
  CSimpleStream stream;
  bool ok = !taskFile.empty() && SaveTaskNames(stream);
  if (ok) {
    const std::string bytes = fc::WideToUtf8(stream.Buffer() != nullptr ? stream.Buffer() : L"");
    ok = gWriteFileAtomic(taskFile.c_str(), bytes.data(), bytes.size());
  }
  if (!ok) {
    nrSysLogBase::GlobalLog(LOG_ERROR, L"Unable to process task entries to %s.", taskFile.c_str());
  }
  return ok;
}
