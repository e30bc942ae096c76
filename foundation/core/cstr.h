// QSString::CStr, the library's own wide string, and QSString::CStr2.
//
// A CStr owns at most one heap buffer holding a terminated wide text. No buffer is the
// usual empty string; a buffer holding only the terminator is an empty text that still
// differs in the ordering (a string without a buffer orders before every string with
// one, even an empty one) while operator== treats both as equal. Every change of length
// allocates a buffer of exactly the needed size; long texts belong in CSimpleStream
// (textparse.h). Reads of a string without a buffer see one shared, read-only empty text.
//
// Text comparisons and ordering use UTF-16 unit order, so texts order as they did on the
// original platform even where characters beyond U+FFFF are involved. Printf formats with
// the library's formatter (wformat.h): "%s" is wide, numbers use the "C" locale, and the
// result is cut at 511 characters.
//
// Thread safety: a string is not locked; separate strings are independent.
#pragma once

#include <cstdarg>
#include <string>

#include "foundation/core/textcodec.h"
#include "foundation/core/wformat.h"

namespace QSString {

class CStr {
 public:
  CStr();
  CStr(const wchar_t* text);  // NOLINT: implicit by design, as texts are passed everywhere
  CStr(const CStr& other);
  CStr(CStr&& other) noexcept;
  virtual ~CStr();

  // The text, or the shared empty text when there is no buffer (never write to it).
  wchar_t* Data();
  const wchar_t* Data() const;
  operator wchar_t*();
  operator const wchar_t*() const;
  int Length() const;
  bool IsNull() const;  // Length() == 0, with or without a buffer
  bool HasBuffer() const { return buffer_ != nullptr; }
  // No bounds check: 0 <= i <= Length() on a string that has a buffer.
  wchar_t& operator[](int i);
  const wchar_t& operator[](int i) const;

  CStr& operator=(const CStr& other);
  CStr& operator=(CStr&& other) noexcept;
  CStr& operator=(const wchar_t* text);  // null: no buffer; empty: a buffer with only the terminator
  CStr& operator+=(const CStr& other);
  CStr& Append(const CStr& other);
  CStr& operator+=(const wchar_t* text);
  CStr operator+(const CStr& other) const;

  void Resize(int n);  // 0 frees; pads with blanks or cuts at n; n must not be negative
  CStr& Remove(int start);
  CStr& Remove(int start, int count);
  void ToUpper();  // ASCII letters only ("C" locale rules)
  void ToLower();
  // Formats into at most 511 characters and assigns the result. Returns the number of
  // characters, or -1 when the result was cut.
  int Printf(const wchar_t* format, ...);
  int PrintfV(const wchar_t* format, va_list args);

  CStr Substr(int start, int count) const;
  int First(wchar_t c) const;
  int Last(wchar_t c) const;
  int Lines() const;

  // Equality of the texts (no buffer equals an empty text).
  bool operator==(const CStr& other) const;
  bool operator!=(const CStr& other) const;
  bool operator==(const wchar_t* text) const;
  bool operator!=(const wchar_t* text) const;
  // The ordering described above.
  bool operator<(const CStr& other) const;
  bool operator<=(const CStr& other) const;
  bool operator>(const CStr& other) const;
  bool operator>=(const CStr& other) const;

  // UTF-8 forms, for files and the network.
  std::string Utf8() const;
  static CStr FromUtf8(const char* text);
  std::wstring Wstr() const { return std::wstring(Data()); }

 protected:
  // Replaces the buffer by a copy of n characters of text (a buffer even when n is 0).
  void AssignBuffer(const wchar_t* text, size_t n);
  // Takes ownership of a buffer made with new wchar_t[].
  void AdoptBuffer(wchar_t* buffer);
  wchar_t* RawBuffer() const { return buffer_; }

 private:
  wchar_t* buffer_ = nullptr;
};

class CStr2 : public CStr {
 public:
  CStr2();
  CStr2(const wchar_t* text);  // NOLINT
  CStr2(const CStr2& other);
  CStr2(const CStr& other);  // NOLINT
  ~CStr2() override;
  CStr2& operator=(const CStr2& other);
  using CStr::operator=;
  using CStr::operator+=;
  // Appends one character.
  CStr2& operator+=(wchar_t c);
  // Line n (0-based) without its line end (LF, or CR LF); empty past the last line.
  CStr GetLine(int n) const;
};

}  // namespace QSString

// Compares two wide texts as UTF-16 unit sequences (negative, 0 or positive); null counts
// as the empty text.
int gCompareUtf16Order(const wchar_t* a, const wchar_t* b);
