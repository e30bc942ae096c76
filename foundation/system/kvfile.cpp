// Text files and the section/key-value format (see kvfile.h).
#include "foundation/system/kvfile.h"

#include <sys/file.h>
#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <charconv>
#include <cstdlib>
#include <cstring>
#include <cwchar>
#include <thread>

#include "foundation/core/globallog.h"
#include "foundation/core/textcodec.h"
#include "foundation/core/timetext.h"
#include "foundation/core/wformat.h"

namespace {

// These four characters are the blanks of the key-value format: trimming, number parsing and the
// text helpers share this set, so a change here shifts how sections, keys and values are
// recognised.
bool IsKeyValueBlank(wchar_t c) { return c == L' ' || c == L'\t' || c == L'\r' || c == L'\n'; }

// Logs why an open failed; errno stays as the failure left it, for the caller's message.
void LogOpenFailure(const wchar_t* name) {
  const int error = errno;
  std::wstring why;
  gSysError(why);
  nrSysLogBase::GlobalLog(LOG_ERROR, L"Failed to open %s: %s.", name, why.c_str());
  errno = error;
}

// Takes an advisory lock, trying again every 10 ms for up to waitMs while another holder
// conflicts; false (EWOULDBLOCK) when the conflict outlasts the wait.
bool LockFd(int fd, bool exclusive, int waitMs) {
  // Measured on the steady clock, so a change of the system time neither shortens nor stretches
  // the wait.
  auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(waitMs);
  for (;;) {
    int rc;
    do {
      // LOCK_NB keeps flock from blocking, so the deadline below stays in force; an interrupted
      // call is simply repeated.
      rc = flock(fd, (exclusive ? LOCK_EX : LOCK_SH) | LOCK_NB);
    } while (rc != 0 && errno == EINTR);
    if (rc == 0) return true;
    // The lock is tried before the deadline is checked, so a wait of 0 still makes one attempt.
    // Errors other than a conflict give up at once.
    if (errno != EWOULDBLOCK || std::chrono::steady_clock::now() >= deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
}

// Text made up of blanks alone gives an empty result, because b stops at e.
std::wstring Trim(const std::wstring& s) {
  size_t b = 0;
  size_t e = s.size();
  while (b < e && IsKeyValueBlank(s[b])) ++b;
  while (e > b && IsKeyValueBlank(s[e - 1])) --e;
  return s.substr(b, e - b);
}

// Copies at most 1023 characters of text into out, cut at the first CR or LF, with every
// "\" turned into "/".
void CopyValue(const wchar_t* text, wchar_t* out) {
  // The caller's buffer must hold 1024 characters: up to 1023 copied plus the terminator.
  size_t n = 0;
  for (; text[n] && text[n] != L'\r' && text[n] != L'\n' && n < 1023; ++n) {
    out[n] = text[n] == L'\\' ? L'/' : text[n];
  }
  out[n] = 0;
}

// Reads a signed decimal (or hexadecimal) number the way scanf's integer conversions do:
// leading white space, an optional sign, digits. False when there are no digits.
bool ParseInteger(const wchar_t* text, int base, long long& out) {
  while (IsKeyValueBlank(*text)) ++text;
  bool negative = false;
  if (*text == L'+' || *text == L'-') negative = *text++ == L'-';
  // The prefix is optional and comes after the sign, so "0x1F", "1F" and "+0x1F" all give 31 in
  // base 16.
  if (base == 16 && text[0] == L'0' && (text[1] == L'x' || text[1] == L'X')) text += 2;
  unsigned long long v = 0;
  bool any = false;
  for (;; ++text) {
    int d;
    if (*text >= L'0' && *text <= L'9') {
      d = *text - L'0';
    } else if (base == 16 && *text >= L'a' && *text <= L'f') {
      d = *text - L'a' + 10;
    } else if (base == 16 && *text >= L'A' && *text <= L'F') {
      d = *text - L'A' + 10;
    } else {
      break;
    }
    v = v * static_cast<unsigned>(base) + static_cast<unsigned>(d);
    // Clamping after each digit also keeps the 64-bit product from overflowing on long digit
    // strings. "4294967296" becomes 4294967295.
    if (v > 0xFFFFFFFFull) v = 0xFFFFFFFFull;  // saturate, the result is cut to 32 bits
    any = true;
  }
  // out is written only when a digit was found; text after the digits is ignored, so "12 mm" gives
  // 12.
  if (!any) return false;
  out = negative ? -static_cast<long long>(v) : static_cast<long long>(v);
  return true;
}

bool ParseFloat(const wchar_t* text, float& out) {
  while (IsKeyValueBlank(*text)) ++text;
  // std::from_chars does not accept a leading plus sign, so it is skipped here.
  if (*text == L'+') ++text;
  std::string ascii;
  for (; *text && *text < 0x80 && !IsKeyValueBlank(*text); ++text) ascii += static_cast<char>(*text);
  float v = 0;
  // from_chars ignores the locale, so the decimal separator is always a point. "1.5mm" gives 1.5,
  // while a value out of float's range fails and leaves out alone.
  auto [end, ec] = std::from_chars(ascii.data(), ascii.data() + ascii.size(), v);
  if (ec != std::errc() || end == ascii.data()) return false;
  out = v;
  return true;
}

}  // namespace

// ---- nrFile ----

nrFile::~nrFile() { Close(); }

// The lock belongs to the stream's descriptor and is released when Close closes the stream. in_ is
// set only once the lock is held, so a failed open leaves no stream behind.
bool nrFile::OpenRead(const wchar_t* name, bool exclusive) {
  Close();
  if (!name || !*name) return false;
  FILE* in = fopen(gNativePath(name).c_str(), "rbe");
  if (!in) {
    LogOpenFailure(name);
    return false;
  }
  if (!LockFd(fileno(in), exclusive, lockWaitMs_)) {
    LogOpenFailure(name);
    // fclose may change errno, so the reason for the failure is carried across it.
    const int error = errno;
    fclose(in);
    errno = error;
    return false;
  }
  in_ = in;
  name_ = name;
  pendingValid_ = false;
  return true;
}

// The text goes through out_ into a temporary file, so the file under name keeps its old content
// until Close commits.
bool nrFile::OpenWrite(const wchar_t* name, bool exclusive) {
  Close();
  if (!name || !*name) return false;
  // The lock is held on the file being replaced, so readers and writers of the current
  // version see the same sharing rules as on the original platform.
  int lockFd = open(gNativePath(name).c_str(), O_RDONLY | O_CLOEXEC);
  // A file that does not exist yet has nothing to lock: lockFd stays -1 and the write goes on
  // without one.
  if (lockFd >= 0 && !LockFd(lockFd, exclusive, lockWaitMs_)) {
    LogOpenFailure(name);
    const int error = errno;
    close(lockFd);
    errno = error;
    return false;
  }
  if (!out_.Open(name)) {
    LogOpenFailure(name);
    const int error = errno;
    if (lockFd >= 0) close(lockFd);
    errno = error;
    return false;
  }
  lockFd_ = lockFd;
  name_ = name;
  return true;
}

// Ends reading or writing; for a writer this is the step that puts the new file in place, so its
// result must be checked. The open functions call it first, which commits a write still in
// progress.
bool nrFile::Close() {
  bool ok = true;
  if (in_) {
    ok = fclose(in_) == 0;
    in_ = nullptr;
  }
  if (out_.IsOpen()) ok = out_.Commit();
  const int error = errno;
  if (!ok) {
    std::wstring why;
    gSysError(why);
    nrSysLogBase::GlobalLog(LOG_ERROR, L"Failed to close file: %s.", why.c_str());
  }
  // The lock is released only after the commit, so it covers the replacement of the file.
  if (lockFd_ >= 0) {
    close(lockFd_);
    lockFd_ = -1;
  }
  pendingValid_ = false;
  errno = error;  // a failure's reason, for the caller's message
  return ok;
}

// Drops the text written so far without touching the target; a later Close then finds nothing to
// commit.
void nrFile::Abandon() {
  out_.Abandon();
  if (lockFd_ >= 0) {
    close(lockFd_);
    lockFd_ = -1;
  }
}

// Goes back to the start of the file and discards the rest of an overlong line, which would
// otherwise be returned first.
void nrFile::Reset() {
  if (in_) rewind(in_);
  pendingValid_ = false;
  pending_.clear();
}

// Puts the next line, without its line ending, into line_. The reading methods all advance through
// here and so share one file position.
bool nrFile::ReadLine() {
  std::wstring line;
  if (pendingValid_) {
    line.swap(pending_);
    pendingValid_ = false;
  } else {
    if (!in_) return false;
    char* buf = nullptr;
    size_t cap = 0;
    ssize_t n = getline(&buf, &cap, in_);
    if (n < 0) {
      // getline may allocate the buffer even when it fails, so it is freed on this path too.
      free(buf);
      return false;
    }
    size_t len = static_cast<size_t>(n);
    // The line feed goes first, then a carriage return before it, so both "\n" and "\r\n" endings
    // are accepted.
    if (len > 0 && buf[len - 1] == '\n') --len;
    if (len > 0 && buf[len - 1] == '\r') --len;
    line = fc::Utf8ToWide(buf, len);
    free(buf);
  }
  // A longer line is handed out in pieces by successive calls: 2500 characters arrive as 1023,
  // 1023 and 454.
  if (line.size() > 1023) {
    pending_ = line.substr(1023);
    pendingValid_ = true;
    line.resize(1023);
  }
  wmemcpy(line_, line.c_str(), line.size() + 1);
  return true;
}

// Callers pass bare "\n"; each one is stored as "\r\n" and the text is encoded as UTF-8.
bool nrFile::WriteText(const std::wstring& text) {
  if (!out_.IsOpen()) return false;
  std::wstring crlf;
  crlf.reserve(text.size() + 8);
  for (wchar_t c : text) {
    if (c == L'\n') crlf += L'\r';
    crlf += c;
  }
  std::string bytes = fc::WideToUtf8(crlf);
  return out_.Write(bytes.data(), bytes.size());
}

// ---- nrFileVPairs: writing ----

bool nrFileVPairs::WriteHeader(const wchar_t* name) {
  // The "#" lines around the header are comments to the reading side, which skips them.
  if (!name) return false;
  return WriteText(fc::WFormat(L"#\n[%s]\n#\n", name));
}

bool nrFileVPairs::Write(const wchar_t* text) {
  if (!text) return false;
  return WriteText(fc::WFormat(L"%s\n", text));
}

bool nrFileVPairs::WritePair(const wchar_t* key, uint32_t value) {
  if (!key || !*key) return false;
  return WriteText(fc::WFormat(L"%s=%u\n", key, value));
}

bool nrFileVPairs::WritePair(const wchar_t* key, int32_t value) {
  if (!key || !*key) return false;
  return WriteText(fc::WFormat(L"%s=%d\n", key, value));
}

bool nrFileVPairs::WritePair(const wchar_t* key, bool value) {
  return WritePair(key, static_cast<int32_t>(value ? 1 : 0));
}

bool nrFileVPairs::WritePair(const wchar_t* key, int16_t value) {
  return WritePair(key, static_cast<int32_t>(value));
}

bool nrFileVPairs::WritePair(const wchar_t* key, float value) {
  if (!key || !*key) return false;
  // Padded with zeros to 18 characters with nine decimals: 1.5 is written as 00000001.500000000.
  return WriteText(fc::WFormat(L"%s=%018.9f\n", key, static_cast<double>(value)));
}

bool nrFileVPairs::WritePair(const wchar_t* key, const wchar_t* value) {
  if (!key || !*key || !value) return false;
  // An empty value counts as success but writes no line, so reading the key back reports it as
  // missing.
  if (!*value) return true;
  std::wstring text = value;
  for (wchar_t& c : text) {
    if (c == L'\\') c = L'/';
  }
  return WriteText(fc::WFormat(L"%s=%s\n", key, text.c_str()));
}

bool nrFileVPairs::WritePair(const wchar_t* key, const tag_GTIME* t) {
  if (!key || !*key || !t) return false;
  // The order of the fields must match the list in the tag_GTIME overload of ReadPair.
  return WriteText(fc::WFormat(L"%s=%u %u %u %u %u %u %u %u\n", key, t->year, t->month,
                               t->dayOfWeek, t->day, t->hour, t->minute, t->second,
                               t->millisecond));
}

bool nrFileVPairs::WritePairHex(const wchar_t* key, uint32_t value) {
  if (!key || !*key) return false;
  return WriteText(fc::WFormat(L"%s=%08X\n", key, value));
}

// ---- nrFileVPairs: reading ----

bool nrFileVPairs::LocateSection(const wchar_t* name) {
  if (!name || !*name) return false;
  // The name may be given with or without its brackets: "Job" and "[Job]" find the same section.
  std::wstring bracketed = name[0] == L'[' ? std::wstring(name) : L"[" + std::wstring(name) + L"]";
  if (bracketed.size() > 255) return false;
  // Each search starts at the top of the file, so sections can be requested in any order and the
  // first one with the name wins.
  Reset();
  while (ReadLine()) {
    if (line_[0] == L'#' || line_[0] == 0) continue;
    if (Trim(line_) == bracketed) return true;
  }
  return false;
}

// Searches from the current position to the next section header, comparing keys exactly, case
// included. The result points into value_ and is overwritten by the next successful search.
const wchar_t* nrFileVPairs::FindValue(const wchar_t* key) {
  while (ReadLine()) {
    if (line_[0] == L'#' || line_[0] == 0) continue;
    if (line_[0] == L'[') return nullptr;
    // The first "=" separates key and value, so a value may contain "=" itself.
    const wchar_t* eq = wcschr(line_, L'=');
    if (!eq) continue;
    if (Trim(std::wstring(line_, static_cast<size_t>(eq - line_))) != key) continue;
    const wchar_t* v = FirstNonblank(eq + 1, true);
    size_t n = 0;
    for (; v[n] && v[n] != L'\r' && v[n] != L'\n'; ++n) value_[n] = v[n];
    value_[n] = 0;
    return value_;
  }
  return nullptr;
}

// With locate false the section is not looked up: the search goes on after the last line read, so
// keys must then be requested in file order.
const wchar_t* nrFileVPairs::LocateValue(const wchar_t* section, const wchar_t* key,
                                         bool locate) {
  if (!key || !*key) return nullptr;
  if (locate && !LocateSection(section)) return nullptr;
  return FindValue(key);
}

// The return value tells whether the key exists, converted whether its text held a number. value
// is set only when converted is true.
bool nrFileVPairs::ReadInteger(const wchar_t* section, const wchar_t* key, int base,
                               long long& value, bool& converted) {
  const wchar_t* v = LocateValue(section, key, true);
  if (!v) return false;
  converted = ParseInteger(v, base, value);
  return true;
}

bool nrFileVPairs::ReadPair(const wchar_t* section, const wchar_t* key, uint32_t& out) {
  long long n;
  bool converted;
  if (!ReadInteger(section, key, 10, n, converted)) return false;
  // A key whose text is no number still returns true and leaves out as it was, so callers can
  // preset a default. "-1" is stored as 4294967295.
  if (converted) out = static_cast<uint32_t>(n);
  return true;
}

bool nrFileVPairs::ReadPair(const wchar_t* section, const wchar_t* key, int32_t& out) {
  long long n;
  bool converted;
  if (!ReadInteger(section, key, 10, n, converted)) return false;
  if (converted) out = static_cast<int32_t>(n);
  return true;
}

bool nrFileVPairs::ReadPair(const wchar_t* section, const wchar_t* key, bool& out) {
  long long n;
  bool converted;
  if (!ReadInteger(section, key, 10, n, converted)) return false;
  // Any nonzero number counts as true; a word such as "yes" is no number and leaves out unchanged.
  if (converted) out = static_cast<int32_t>(n) != 0;
  return true;
}

bool nrFileVPairs::ReadPair(const wchar_t* section, const wchar_t* key, int16_t& out) {
  long long n;
  bool converted;
  if (!ReadInteger(section, key, 10, n, converted)) return false;
  // Only the low 16 bits are kept: 70000 becomes 4464.
  if (converted) out = static_cast<int16_t>(n);
  return true;
}

bool nrFileVPairs::ReadPair(const wchar_t* section, const wchar_t* key, float& out) {
  const wchar_t* v = LocateValue(section, key, true);
  if (!v) return false;
  // The result is ignored on purpose of the same rule as for integers: unreadable text keeps the
  // caller's value and the key still counts as found.
  ParseFloat(v, out);
  return true;
}

// out needs room for 1024 characters and is untouched when the key is missing.
bool nrFileVPairs::ReadPair(const wchar_t* section, const wchar_t* key, wchar_t* out) {
  if (!out) return false;
  const wchar_t* v = LocateValue(section, key, true);
  if (!v) return false;
  CopyValue(v, out);
  return true;
}

bool nrFileVPairs::ReadPair(const wchar_t* section, const wchar_t* key, tag_GTIME* out) {
  if (!out) return false;
  const wchar_t* v = LocateValue(section, key, true);
  if (!v) return false;
  // Cleared only after the key was found, so a missing key leaves the caller's time intact.
  memset(out, 0, sizeof *out);
  int32_t* fields[] = {&out->year, &out->month,  &out->dayOfWeek, &out->day,
                       &out->hour, &out->minute, &out->second,    &out->millisecond};
  const wchar_t* p = v;
  for (int32_t* field : fields) {
    long long n;
    while (*p == L' ') ++p;
    // A short or damaged value keeps the fields read so far and leaves the others at 0: "2024 5"
    // sets year and month only.
    if (!ParseInteger(p, 10, n)) break;
    *field = static_cast<int32_t>(n);
    p = FirstBlank(p);
  }
  return true;
}

bool nrFileVPairs::ReadPairHex(const wchar_t* section, const wchar_t* key, uint32_t& out) {
  long long n;
  bool converted;
  if (!ReadInteger(section, key, 16, n, converted)) return false;
  if (converted) out = static_cast<uint32_t>(n);
  return true;
}

// Skips comment lines but returns empty ones. With a null out the result is line_ itself, valid
// until the next read; otherwise out needs room for 1024 characters.
const wchar_t* nrFileVPairs::GetLine(wchar_t* out) {
  while (ReadLine()) {
    if (line_[0] == L'#') continue;
    if (!out) return line_;
    wcscpy(out, line_);
    return out;
  }
  return nullptr;
}

// ---- text helpers ----

const wchar_t* nrFileVPairs::FirstNonblank(const wchar_t* text, bool all) {
  if (!text) return text;
  while (*text == L' ' || (all && IsKeyValueBlank(*text))) ++text;
  return text;
}

const wchar_t* nrFileVPairs::FirstBlank(const wchar_t* text) {
  if (!text) return text;
  while (*text && *text != L' ') ++text;
  return text;
}

// Skips the rest of the current word and the blanks after it; at the last word it returns the
// terminator, not null.
const wchar_t* nrFileVPairs::NextValue(const wchar_t* text) {
  if (!text) return text;
  while (*text && !IsKeyValueBlank(*text)) ++text;
  while (IsKeyValueBlank(*text)) ++text;
  return text;
}

bool nrFileVPairs::ReadFilename(const wchar_t* text, wchar_t* out) {
  if (!out) return false;
  // A null text is treated as empty, so out becomes an empty text and the call still succeeds.
  CopyValue(FirstNonblank(text ? text : L"", true), out);
  return true;
}
