// QSString::CStr and CStr2. Every change allocates the new buffer before the old one is
// freed, so a failed allocation (std::bad_alloc) leaves the string as it was, and a text
// taken from the string itself (s = s.Data() + 1, s += s) stays valid while it is copied.
#include "foundation/core/cstr.h"

#include <cwchar>

namespace {

// The one text every string without a buffer reads; never written.
wchar_t g_emptyText[1] = {0};

// The terminator is written here, so the source needs none at n: Substr and PrintfV pass pieces of
// longer texts this way. The caller owns the array and releases it with delete[].
wchar_t* CopyText(const wchar_t* text, size_t n) {
  auto* b = new wchar_t[n + 1];
  if (n > 0) std::wmemcpy(b, text, n);
  b[n] = 0;
  return b;
}

// The first UTF-16 unit of a character (its high surrogate beyond U+FFFF).
uint32_t FirstUnit(uint32_t c) { return c < 0x10000 || c > 0x10FFFF ? c : 0xD800 + ((c - 0x10000) >> 10); }

}  // namespace

// Units are compared one at a time, and only a differing pair is reduced to its first UTF-16
// units. U+FFFD against U+1F600 gives 0xFFFD against 0xD83D, so the result is 1 although the code
// points order the other way.
int gCompareUtf16Order(const wchar_t* a, const wchar_t* b) {
  if (a == nullptr) a = g_emptyText;
  if (b == nullptr) b = g_emptyText;
  for (;; ++a, ++b) {
    const auto ca = static_cast<uint32_t>(*a);
    const auto cb = static_cast<uint32_t>(*b);
    if (ca != cb) {
      const uint32_t ua = FirstUnit(ca);
      const uint32_t ub = FirstUnit(cb);
      if (ua != ub) return ua < ub ? -1 : 1;
      return ca < cb ? -1 : 1;  // same high surrogate: the low ones keep the code order
    }
    // Both texts end together here. A text that is a prefix of the other has already returned
    // above, because its terminator 0 is smaller than the character facing it.
    if (ca == 0) return 0;
  }
}

namespace QSString {

CStr::CStr() = default;

// An empty text leaves the string without a buffer, whereas assigning an empty text creates one
// holding only the terminator. operator< tells the two states apart.
CStr::CStr(const wchar_t* text) {
  if (text != nullptr && text[0] != 0) buffer_ = CopyText(text, std::wcslen(text));
}

// A source whose buffer holds only the terminator yields a copy without a buffer, so the copy
// orders before its source. Copy assignment keeps the buffer instead.
CStr::CStr(const CStr& other) {
  if (other.buffer_ != nullptr && other.buffer_[0] != 0) buffer_ = CopyText(other.buffer_, std::wcslen(other.buffer_));
}

CStr::CStr(CStr&& other) noexcept : buffer_(other.buffer_) { other.buffer_ = nullptr; }

CStr::~CStr() { delete[] buffer_; }

wchar_t* CStr::Data() { return buffer_ != nullptr ? buffer_ : g_emptyText; }
const wchar_t* CStr::Data() const { return buffer_ != nullptr ? buffer_ : g_emptyText; }
CStr::operator wchar_t*() { return Data(); }
CStr::operator const wchar_t*() const { return Data(); }

// The length is not stored but scanned for on each call, so a zero written into the buffer
// shortens the string at once. Remove and Resize cut texts that way.
int CStr::Length() const { return buffer_ != nullptr ? static_cast<int>(std::wcslen(buffer_)) : 0; }
bool CStr::IsNull() const { return Length() == 0; }

wchar_t& CStr::operator[](int i) { return buffer_[i]; }
const wchar_t& CStr::operator[](int i) const { return buffer_[i]; }

void CStr::AssignBuffer(const wchar_t* text, size_t n) {
  wchar_t* fresh = CopyText(text, n);
  delete[] buffer_;
  buffer_ = fresh;
}

void CStr::AdoptBuffer(wchar_t* buffer) {
  // Without this test, adopting the string's own buffer would free it and then keep the dangling
  // pointer.
  if (buffer == buffer_) return;
  delete[] buffer_;
  buffer_ = buffer;
}

CStr& CStr::operator=(const CStr& other) {
  if (this == &other) return *this;
  if (other.buffer_ != nullptr) {
    AssignBuffer(other.buffer_, std::wcslen(other.buffer_));
  } else {
    // A source without a buffer takes this string's buffer away as well, so both hold the same
    // place in the ordering.
    delete[] buffer_;
    buffer_ = nullptr;
  }
  return *this;
}

CStr& CStr::operator=(CStr&& other) noexcept {
  // On a self-move the steps below would free the text and leave the string empty.
  if (this != &other) {
    delete[] buffer_;
    buffer_ = other.buffer_;
    other.buffer_ = nullptr;
  }
  return *this;
}

CStr& CStr::operator=(const wchar_t* text) {
  if (text == nullptr) {
    delete[] buffer_;
    buffer_ = nullptr;
  } else {
    AssignBuffer(text, std::wcslen(text));
  }
  return *this;
}

CStr& CStr::operator+=(const CStr& other) {
  if (buffer_ == nullptr) return *this = other;
  if (other.buffer_ == nullptr) return *this;
  const size_t a = std::wcslen(buffer_);
  const size_t b = std::wcslen(other.buffer_);
  auto* fresh = new wchar_t[a + b + 1];
  std::wmemcpy(fresh, buffer_, a);
  std::wmemcpy(fresh + a, other.buffer_, b);
  fresh[a + b] = 0;
  // The old buffer is freed only after both copies, since other may be this same string: for "ab"
  // added to itself, a and b are 2 and five units are allocated for "abab".
  AdoptBuffer(fresh);
  return *this;
}

CStr& CStr::Append(const CStr& other) { return *this += other; }

CStr& CStr::operator+=(const wchar_t* text) {
  if (buffer_ == nullptr) return *this = text;
  if (text == nullptr || text[0] == 0) return *this;
  const size_t a = std::wcslen(buffer_);
  const size_t b = std::wcslen(text);
  auto* fresh = new wchar_t[a + b + 1];
  std::wmemcpy(fresh, buffer_, a);
  std::wmemcpy(fresh + a, text, b);
  fresh[a + b] = 0;
  AdoptBuffer(fresh);
  return *this;
}

CStr CStr::operator+(const CStr& other) const {
  CStr result;
  // AssignBuffer is used rather than the copy constructor so that a left side holding only a
  // terminator keeps its buffer in the result.
  if (buffer_ != nullptr) result.AssignBuffer(buffer_, std::wcslen(buffer_));
  result += other;
  return result;
}

void CStr::Resize(int n) {
  if (n < 0) return;
  if (n == 0) {
    delete[] buffer_;
    buffer_ = nullptr;
    return;
  }
  const size_t len = buffer_ != nullptr ? std::wcslen(buffer_) : 0;
  // Growing needs a new array: "ab" resized to 5 gets six units, the text, three blanks and the
  // terminator. A text at least n long is cut in place below and keeps its allocation.
  if (buffer_ == nullptr || len < static_cast<size_t>(n)) {
    auto* fresh = new wchar_t[static_cast<size_t>(n) + 1];
    if (len > 0) std::wmemcpy(fresh, buffer_, len);
    for (size_t i = len; i < static_cast<size_t>(n); ++i) fresh[i] = L' ';
    fresh[n] = 0;
    AdoptBuffer(fresh);
    return;
  }
  buffer_[n] = 0;
}

CStr& CStr::Remove(int start) {
  // The range test also covers a string without a buffer, whose length is 0. Removing from 0
  // leaves a buffer with only the terminator, not a string without one.
  if (start >= 0 && start < Length()) buffer_[start] = 0;
  return *this;
}

CStr& CStr::Remove(int start, int count) {
  if (buffer_ == nullptr || start < 0 || count < 0) return *this;
  const int len = Length();
  // The sum is taken in 64 bits so that it cannot overflow. A range running past the end is
  // refused whole, not shortened: Remove(4, 3) on "abcdef" changes nothing.
  if (start + static_cast<int64_t>(count) > len) return *this;
  // The extra unit carries the terminator along. Remove(1, 2) on "abcdef" moves four units and
  // leaves "adef".
  std::wmemmove(buffer_ + start, buffer_ + start + count, static_cast<size_t>(len - start - count) + 1);
  return *this;
}

void CStr::ToUpper() {
  if (buffer_ == nullptr) return;
  for (wchar_t* p = buffer_; *p != 0; ++p) {
    if (*p >= L'a' && *p <= L'z') *p = static_cast<wchar_t>(*p - L'a' + L'A');
  }
}

void CStr::ToLower() {
  if (buffer_ == nullptr) return;
  for (wchar_t* p = buffer_; *p != 0; ++p) {
    if (*p >= L'A' && *p <= L'Z') *p = static_cast<wchar_t>(*p - L'A' + L'a');
  }
}

int CStr::PrintfV(const wchar_t* format, va_list args) {
  constexpr size_t kMaxChars = 511;
  // The result is built apart before the buffer changes, so an argument may point into this
  // string's own text.
  const std::wstring text = fc::WFormatV(format, args);
  if (text.size() > kMaxChars) {
    AssignBuffer(text.data(), kMaxChars);
    return -1;
  }
  AssignBuffer(text.data(), text.size());
  return static_cast<int>(text.size());
}

int CStr::Printf(const wchar_t* format, ...) {
  va_list ap;
  va_start(ap, format);
  const int n = PrintfV(format, ap);
  va_end(ap);
  return n;
}

CStr CStr::Substr(int start, int count) const {
  CStr result;
  const int len = Length();
  if (buffer_ == nullptr || start < 0 || start >= len || count <= 0) return result;
  // Comparing count with the remainder avoids overflowing start + count. Substr(4, 10) on "abcdef"
  // has 2 characters left and gives "ef".
  const int n = count > len - start ? len - start : count;
  result.AssignBuffer(buffer_ + start, static_cast<size_t>(n));
  return result;
}

// The scan stops at the terminator before comparing it, so searching for 0 gives -1.
int CStr::First(wchar_t c) const {
  if (buffer_ == nullptr) return -1;
  for (int i = 0; buffer_[i] != 0; ++i) {
    if (buffer_[i] == c) return i;
  }
  return -1;
}

int CStr::Last(wchar_t c) const {
  if (buffer_ == nullptr) return -1;
  int found = -1;
  for (int i = 0; buffer_[i] != 0; ++i) {
    if (buffer_[i] == c) found = i;
  }
  return found;
}

int CStr::Lines() const {
  if (buffer_ == nullptr || buffer_[0] == 0) return 0;
  int n = 0;
  for (const wchar_t* p = buffer_ + 1; *p != 0; ++p) {
    if (*p == L'\n') ++n;
  }
  return n;
}

bool CStr::operator==(const CStr& other) const { return std::wcscmp(Data(), other.Data()) == 0; }
bool CStr::operator!=(const CStr& other) const { return !(*this == other); }
bool CStr::operator==(const wchar_t* text) const { return std::wcscmp(Data(), text != nullptr ? text : g_emptyText) == 0; }
bool CStr::operator!=(const wchar_t* text) const { return !(*this == text); }

bool CStr::operator<(const CStr& other) const {
  // Two strings without buffers are not less than each other. Reading through Data() here would
  // make a missing buffer equal to an empty one.
  if (buffer_ == nullptr) return other.buffer_ != nullptr;
  if (other.buffer_ == nullptr) return false;
  return gCompareUtf16Order(buffer_, other.buffer_) < 0;
}

bool CStr::operator<=(const CStr& other) const {
  if (buffer_ == nullptr) return true;
  if (other.buffer_ == nullptr) return false;
  return gCompareUtf16Order(buffer_, other.buffer_) <= 0;
}

bool CStr::operator>(const CStr& other) const { return !(*this <= other); }
bool CStr::operator>=(const CStr& other) const { return !(*this < other); }

std::string CStr::Utf8() const { return fc::WideToUtf8(Data()); }

CStr CStr::FromUtf8(const char* text) {
  CStr result;
  const std::wstring w = fc::Utf8ToWide(text);
  if (!w.empty()) result.AssignBuffer(w.data(), w.size());
  return result;
}

CStr2::CStr2() = default;
CStr2::CStr2(const wchar_t* text) : CStr(text) {}
CStr2::CStr2(const CStr2& other) : CStr(other) {}
CStr2::CStr2(const CStr& other) : CStr(other) {}
CStr2::~CStr2() = default;

CStr2& CStr2::operator=(const CStr2& other) {
  CStr::operator=(other);
  return *this;
}

// Each call copies the whole text into a new array, so building a text of N characters this way
// costs on the order of N squared copies.
CStr2& CStr2::operator+=(wchar_t c) {
  const wchar_t* old = RawBuffer();
  const size_t len = old != nullptr ? std::wcslen(old) : 0;
  auto* fresh = new wchar_t[len + 2];
  if (len > 0) std::wmemcpy(fresh, old, len);
  fresh[len] = c;
  fresh[len + 1] = 0;
  AdoptBuffer(fresh);
  return *this;
}

CStr CStr2::GetLine(int n) const {
  CStr line;
  if (n < 0 || RawBuffer() == nullptr) return line;
  const wchar_t* p = Data();
  for (int k = 0; k < n; ++k) {
    p = std::wcschr(p, L'\n');
    if (p == nullptr) return line;
    ++p;
  }
  if (n > 0 && *p == L'\r') ++p;  // a line end written as LF CR
  const wchar_t* end = std::wcschr(p, L'\n');
  size_t len = end != nullptr ? static_cast<size_t>(end - p) : std::wcslen(p);
  if (len > 0 && p[len - 1] == L'\r') --len;
  // The slice goes through a std::wstring because the constructor needs a terminated text.
  if (len > 0) line = CStr(std::wstring(p, len).c_str());
  return line;
}

}  // namespace QSString
