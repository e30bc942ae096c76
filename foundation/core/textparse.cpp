// Typed text forms (CStrParse), the text buffer (CSimpleStream), the block allocator and
// the small scanners. Numbers are read and written without any locale: integers by hand,
// floating point through the "C" locale object (wcstod_l) and the library's formatter.
#include "foundation/core/textparse.h"

#include <locale.h>
#include <wchar.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <cwctype>

namespace {

// Holds typed values as text, trims and searches that text, collects it in a growing buffer and
// walks it token by token. CStrParse assignments format a value into the string, and its
// conversion operators read it back, numbers through ScanInteger and ScanDouble, which give 0 when
// no number is found. Trimming finds an index first and then cuts there. CSimpleStream owns one
// gMalloc block, which Add replaces when room runs out. nrRover and the scanners work on the
// caller's own text without copying it, and nrRover writes into it while walking.
bool IsBlank(wchar_t c) { return c == L'\t' || c == L'\n' || c == L'\r' || c == L' '; }

// Reads an integer as a wide scanner does: leading white space, an optional sign, decimal
// digits. No digits give 0. The magnitude wraps at 64 bits.
int64_t ScanInteger(const wchar_t* p) {
  if (p == nullptr) return 0;
  while (std::iswspace(static_cast<wint_t>(*p)) != 0) ++p;
  bool negative = false;
  if (*p == L'+' || *p == L'-') {
    negative = *p == L'-';
    ++p;
  }
  uint64_t v = 0;
  while (*p >= L'0' && *p <= L'9') {
    v = v * 10 + static_cast<uint64_t>(*p - L'0');
    ++p;
  }
  // The sign is applied to the unsigned value, where wrapping is defined, so
  // "-9223372036854775808" gives the smallest int64_t without a signed overflow.
  return static_cast<int64_t>(negative ? (0 - v) : v);
}

double ScanDouble(const wchar_t* p) {
  // Created on the first call and kept for the life of the process. A decimal point is thus read
  // the same way whatever locale the program has set.
  static locale_t c = newlocale(LC_ALL_MASK, "C", static_cast<locale_t>(nullptr));
  if (p == nullptr || *p == 0) return 0.0;
  wchar_t* end = nullptr;
  const double v = c != nullptr ? wcstod_l(p, &end, c) : 0.0;
  return end == p ? 0.0 : v;
}

}  // namespace

void* gMalloc(uint32_t n) {
  if (n >= 0x0FFFFFF8u) return nullptr;
  // Rounds up to a multiple of 8 that is always larger than n: 5 gives 8, and 8 gives 16. The
  // block is zeroed, so a text that fills all n bytes still has a zero byte behind it, and n = 0
  // gives a real block.
  const size_t bytes = (static_cast<size_t>(n) + 8) & ~static_cast<size_t>(7);
  return std::calloc(1, bytes);
}

void gFree(void* block) { std::free(block); }

// ---- CStrParse ----

CStrParse::CStrParse() = default;
CStrParse::CStrParse(const wchar_t* text) : CStr(text) {}
CStrParse::CStrParse(const CStrParse& other) : CStr(other) {}
CStrParse::CStrParse(const QSString::CStr& other) : CStr(other) {}
CStrParse::~CStrParse() = default;

CStrParse::CStrParse(const wchar_t* text, int n) {
  if (text == nullptr || n <= 0) return;
  // Stops at n characters or at the terminator, whichever comes first, so text need not be
  // terminated when it holds at least n characters.
  const size_t len = wcsnlen(text, static_cast<size_t>(n));
  if (len > 0) AssignBuffer(text, len);
}

CStrParse& CStrParse::operator=(const CStrParse& other) {
  CStr::operator=(other);
  return *this;
}

CStrParse& CStrParse::operator=(const wchar_t* text) {
  CStr::operator=(text);
  return *this;
}

CStrParse& CStrParse::operator=(const QSString::CStr& other) {
  CStr::operator=(other);
  return *this;
}

// These assignments return the value assigned, not the string, so a chained assignment passes on
// the number.
int CStrParse::operator=(int v) {
  Printf(L"%d", v);
  return v;
}

uint32_t CStrParse::operator=(uint32_t v) {
  Printf(L"%u", v);
  return v;
}

short CStrParse::operator=(short v) {
  Printf(L"%d", static_cast<int>(v));
  return v;
}

unsigned short CStrParse::operator=(unsigned short v) {
  Printf(L"%d", static_cast<int>(v));
  return v;
}

int64_t CStrParse::operator=(int64_t v) {
  Printf(L"%lld", static_cast<long long>(v));
  return v;
}

uint64_t CStrParse::operator=(uint64_t v) {
  Printf(L"%llu", static_cast<unsigned long long>(v));
  return v;
}

float CStrParse::operator=(float v) {
  Printf(L"%f", static_cast<double>(v));
  return v;
}

double CStrParse::operator=(double v) {
  Printf(L"%f", v);
  return v;
}

tag_GMAC CStrParse::operator=(tag_GMAC mac) {
  CStr::operator=(gMacToCondensedText(mac).c_str());
  return mac;
}

tag_GTIME CStrParse::operator=(const tag_GTIME& t) {
  CStr::operator=(gTimeToString(t).c_str());
  return t;
}

void CStrParse::SetBoolean(bool v) { CStr::operator=(v ? L"Yes" : L"No"); }

// Keeps the low 32 bits of the scanned number: "4294967295" reads as -1 here and as 4294967295
// through the uint32_t operator. The 16-bit operators cut in the same way.
CStrParse::operator int() const { return static_cast<int>(static_cast<uint32_t>(ScanInteger(Data()))); }
CStrParse::operator uint32_t() const { return static_cast<uint32_t>(ScanInteger(Data())); }
CStrParse::operator short() const { return static_cast<short>(static_cast<uint16_t>(ScanInteger(Data()))); }
CStrParse::operator unsigned short() const { return static_cast<uint16_t>(ScanInteger(Data())); }
CStrParse::operator int64_t() const { return ScanInteger(Data()); }
CStrParse::operator uint64_t() const { return static_cast<uint64_t>(ScanInteger(Data())); }
CStrParse::operator float() const { return static_cast<float>(ScanDouble(Data())); }
CStrParse::operator double() const { return ScanDouble(Data()); }

CStrParse::operator tag_GMAC() const {
  // Starts zeroed because the parser's outcome is not checked; whatever it leaves unwritten reads
  // as zero.
  tag_GMAC mac{};
  gStringCondensed2Mac(Data(), &mac);
  return mac;
}

CStrParse::operator tag_GTIME() const {
  tag_GTIME t{};
  gStringToTime(Data(), &t);
  return t;
}

// The first character alone decides, without skipping blanks. "Yes" from SetBoolean reads as true,
// "No" as false, and so does " Yes".
bool CStrParse::GetBoolean() const {
  const wchar_t c = Data()[0];
  return c == L'1' || c == L'Y' || c == L'y';
}

bool CStrParse::Boolean(int i) const {
  const int len = Length();
  if (i < 0 || i >= len) return false;
  wchar_t c = (*this)[i];
  // One opening quote is stepped over, so the value may be given as yes or as "yes"; a quote that
  // ends the text gives false.
  if (c == L'"' || c == L'\'') {
    if (i + 1 >= len) return false;
    c = (*this)[i + 1];
  }
  return c == L'1' || c == L'y' || c == L'Y';
}

void CStrParse::Reset() { Resize(0); }

// The string is emptied before text is read, so text must not point into this object's own buffer.
void CStrParse::NCopy(const wchar_t* text, int n) {
  Resize(0);
  if (text == nullptr || n <= 0) return;
  const size_t len = wcsnlen(text, static_cast<size_t>(n));
  if (len > 0) AssignBuffer(text, len);
}

// Returns the length when only blanks follow, but 0 when from is out of range, which looks the
// same as a hit at index 0.
int CStrParse::FirstNonBlank(int from) const {
  const int len = Length();
  if (len == 0 || from < 0 || from >= len) return 0;
  const wchar_t* p = Data();
  int i = from;
  while (i < len && IsBlank(p[i])) ++i;
  return i;
}

int CStrParse::FirstNonNumber(int from) const {
  const int len = Length();
  if (len == 0 || from < 0 || from >= len) return 0;
  const wchar_t* p = Data();
  int i = from;
  while (i < len && p[i] >= L'0' && p[i] <= L'9') ++i;
  return i;
}

// Removes the first `a` characters; a text that becomes empty loses its buffer.
static void DropLeading(CStrParse& s, int a) {
  const int len = s.Length();
  if (a <= 0) return;
  if (a >= len) {
    s.Reset();
    return;
  }
  // The tail lies inside the buffer of s itself, so it goes through a temporary string before s is
  // assigned.
  s = QSString::CStr(s.Data() + a);
}

void CStrParse::LTrim() {
  // For a text of blanks only, the index equals the length and DropLeading resets the string.
  if (Length() > 0) DropLeading(*this, FirstNonBlank(0));
}

void CStrParse::LTrimNumber() {
  if (Length() > 0) DropLeading(*this, FirstNonNumber(0));
}

void CStrParse::RTrim() {
  if (!HasBuffer()) return;
  wchar_t* p = Data();
  // One past the last non-blank seen so far, so blanks between words stay: "a b  " ends with keep
  // = 3. A text of blanks only ends with 0 and becomes empty.
  int keep = 0;
  for (int i = 0; p[i] != 0; ++i) {
    if (!IsBlank(p[i])) keep = i + 1;
  }
  p[keep] = 0;
}

void CStrParse::ClearLf() {
  if (!HasBuffer()) return;
  wchar_t* p = Data();
  if (wchar_t* cr = std::wcschr(p, L'\r')) *cr = 0;
  // Searched after the cut at the carriage return, so the text ends at whichever of the two comes
  // first: "ab\r\ncd" becomes "ab".
  if (wchar_t* lf = std::wcschr(p, L'\n')) *lf = 0;
}

int CStrParse::Find(const wchar_t* pattern, int from) const {
  const int len = Length();
  if (len == 0 || pattern == nullptr || from < 0 || from >= len) return -1;
  const wchar_t* p = Data();
  // The search starts at from, but the index returned counts from the start of the text. An empty
  // pattern matches at from itself.
  const wchar_t* hit = std::wcsstr(p + from, pattern);
  return hit != nullptr ? static_cast<int>(hit - p) : -1;
}

void CStrParse::Clean(CStrParse& out) const {
  // out is reset before the source is read, so cleaning into the object itself has to work from a
  // copy.
  if (&out == this) {
    CStrParse copy(*this);
    copy.Clean(out);
    return;
  }
  out.Reset();
  if (IsNull()) return;
  CStrParse copy(*this);
  const int len = copy.Length();
  const int a = copy.FirstNonBlank(0);
  int begin = a;
  if (a < len && (copy[a] == L'\'' || copy[a] == L'"')) {
    const wchar_t quote = copy[a];
    wchar_t* close = std::wcschr(copy.Data() + a + 1, quote);
    // Everything from the matching quote on is dropped: 'a b' x gives a b. Without a matching
    // quote only the opening one is removed.
    if (close != nullptr) *close = 0;
    begin = a + 1;
  }
  // Trimmed after the cut, so blanks just before the closing quote go too, while those after the
  // opening quote stay.
  copy.RTrim();
  out = copy.Substr(begin, copy.Length() - begin);
}

void CStrParse::Clean() {
  CStrParse out;
  Clean(out);
  *this = out;
}

bool CStrParse::operator==(const wchar_t* other) const {
  // A null or empty text equals nothing, not even an empty string, so operator!= returns true for
  // it.
  if (other == nullptr || other[0] == 0 || IsNull()) return false;
  return std::wcscmp(Data(), other) == 0;
}

bool CStrParse::operator!=(const wchar_t* other) const { return !(*this == other); }

// Without a buffer both character comparisons return false, so neither may be replaced by the
// negation of the other.
bool CStrParse::operator==(wchar_t c) const { return HasBuffer() && Data()[0] == c; }

bool CStrParse::operator!=(wchar_t c) const { return HasBuffer() && Data()[0] != c; }

// ---- CSimpleStream ----

CSimpleStream::CSimpleStream() = default;

CSimpleStream::~CSimpleStream() { gFree(buffer_); }

bool CSimpleStream::Init(int n) {
  gFree(buffer_);
  buffer_ = nullptr;
  capacity_ = 0;
  length_ = 0;
  if (n < 0) return false;
  // Computed in 64 bits and checked before the narrowing cast; a large n would otherwise wrap to a
  // small size and leave capacity_ larger than the block.
  const uint64_t bytes = static_cast<uint64_t>(n) * sizeof(wchar_t);
  if (bytes >= 0x0FFFFFF8u) return false;
  buffer_ = static_cast<wchar_t*>(gMalloc(static_cast<uint32_t>(bytes)));
  if (buffer_ == nullptr) return false;
  capacity_ = n;
  // The initial size is also the least step by which Add enlarges the buffer.
  grow_ = n;
  return true;
}

bool CSimpleStream::Add(const wchar_t* text) {
  if (text == nullptr) return true;
  const size_t n64 = std::wcslen(text);
  if (n64 >= 0x0FFFFFF8u / sizeof(wchar_t)) return false;
  const int n = static_cast<int>(n64);
  if (buffer_ == nullptr || static_cast<int64_t>(capacity_) < static_cast<int64_t>(length_) + n + 1) {
    // Grows by grow_, or by the new text and its terminator if that is more. With capacity 10,
    // grow_ 10, length 8 and a text of 5, 14 are needed and the capacity becomes 20.
    const int64_t g = std::max<int64_t>(grow_, static_cast<int64_t>(n) + 1);
    const int64_t newCapacity = capacity_ + g;
    const uint64_t bytes = static_cast<uint64_t>(newCapacity) * sizeof(wchar_t);
    if (bytes >= 0x0FFFFFF8u) return false;
    auto* fresh = static_cast<wchar_t*>(gMalloc(static_cast<uint32_t>(bytes)));
    if (fresh == nullptr) return false;
    // The old block is freed only after its text and terminator are copied; the failure returns
    // above leave the stream as it was.
    if (length_ != 0) std::wmemcpy(fresh, buffer_, static_cast<size_t>(length_) + 1);
    gFree(buffer_);
    buffer_ = fresh;
    capacity_ = static_cast<int>(newCapacity);
  }
  // Copies the terminator as well, so the buffer is a complete text after each call, while length_
  // does not count it.
  std::wmemcpy(buffer_ + length_, text, n64 + 1);
  length_ += n;
  return true;
}

bool CSimpleStream::AddCP(const char* text, uint32_t codePage) {
  if (text == nullptr) return true;
  const std::wstring wide = fc::CodePageToWide(codePage, text);
  return Add(wide.c_str());
}

// ---- nrRover ----

nrRover::nrRover(wchar_t* text, wchar_t delimiter) : text_(text), delimiter_(delimiter) {
  if (text_ == nullptr) done_ = true;  // nothing to walk
}

// Each token is cut in place and is a separate text only until the next call, which puts the
// delimiter back. "a,b" gives "a", then "b", then null, and is whole again at the end.
wchar_t* nrRover::Next() {
  if (done_) return nullptr;
  // After a leading delimiter pos_ is still 0 but start_ is 1, so both are needed to tell the
  // first call from a later one.
  if (pos_ != 0 || start_ != 0) {
    text_[pos_] = delimiter_;  // put back what the previous call cut
    ++pos_;
  }
  for (;; ++pos_) {
    // A delimiter of 0 never matches, so the whole text comes back as one token.
    if (text_[pos_] == delimiter_ && delimiter_ != 0) {
      text_[pos_] = 0;
      wchar_t* token = text_ + start_;
      start_ = pos_ + 1;
      return token;
    }
    if (text_[pos_] == 0) {
      done_ = true;
      // Null only for an empty text. A delimiter at the end gives one last empty token: "a,"
      // yields "a" and then "".
      return text_[0] == 0 ? nullptr : text_ + start_;
    }
  }
}

// ---- Scanners ----

wchar_t* gFirstBlank(wchar_t* p) {
  // Without a blank the result points at the terminator, not null, so callers can read through it.
  if (p == nullptr) return nullptr;
  while (*p != 0 && !IsBlank(*p)) ++p;
  return p;
}

const wchar_t* gFirstBlank(const wchar_t* p) { return gFirstBlank(const_cast<wchar_t*>(p)); }

wchar_t* gFirstNonBlank(wchar_t* p) {
  if (p == nullptr) return nullptr;
  while (*p != 0 && IsBlank(*p)) ++p;
  return p;
}

const wchar_t* gFirstNonBlank(const wchar_t* p) { return gFirstNonBlank(const_cast<wchar_t*>(p)); }

// Skips spaces only and stops at the first character outside 0-9 and A-F, so "1F" gives 31, but
// "1f" gives 1 and "0x1F" gives 0. Beyond eight digits only the last eight count, and "FFFFFFFF"
// returns -1.
int gParseHex(const wchar_t* text) {
  if (text == nullptr) return 0;
  while (*text == L' ') ++text;
  uint32_t v = 0;
  for (;; ++text) {
    if (*text >= L'0' && *text <= L'9') v = (v << 4) | static_cast<uint32_t>(*text - L'0');
    else if (*text >= L'A' && *text <= L'F') v = (v << 4) | static_cast<uint32_t>(*text - L'A' + 10);
    else break;
  }
  return static_cast<int>(v);
}
