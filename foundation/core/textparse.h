// Typed text forms and text buffers.
//
// CStrParse is a CStr that reads and writes the system's text forms of values: booleans
// "Yes"/"No" (true when the text begins with '1', 'Y' or 'y'), integers "%d", unsigned
// numbers "%u", floating point "%f", MAC addresses as 16 hexadecimal digits and times
// "%04u/%02u/%02u-%02u:%02u:%02u:%04u-%02d". Every XML value of the data model uses
// them. Numbers are read and written without regard to any locale ("." always).
// Readers never fail: unreadable text gives 0, false, the zero MAC or the zero time.
//
// CSimpleStream is the growable wide-text buffer that writers print long texts into.
// gMalloc/gFree are the zero-filling block allocator under the lists and buffers.
// nrRover walks the tokens of a writable text in place and puts it back together.
//
// "Blank" means tab, line feed, carriage return and space throughout.
//
// Thread safety: none of these objects is locked; separate objects are independent.
#pragma once

#include <cstdint>

#include "foundation/core/cstr.h"
#include "foundation/core/gmalloc.h"
#include "foundation/core/timetext.h"

class CStrParse : public QSString::CStr {
 public:
  CStrParse();
  CStrParse(const wchar_t* text);  // NOLINT
  CStrParse(const wchar_t* text, int n);  // the first n characters (n >= 1)
  CStrParse(const CStrParse& other);
  CStrParse(const QSString::CStr& other);  // NOLINT
  ~CStrParse() override;
  CStrParse& operator=(const CStrParse& other);
  CStrParse& operator=(const wchar_t* text);
  CStrParse& operator=(const QSString::CStr& other);

  // Typed writers: each replaces the text and returns the value.
  int operator=(int v);                      // "%d"
  uint32_t operator=(uint32_t v);            // "%u"
  short operator=(short v);                  // "%d"
  unsigned short operator=(unsigned short v);  // "%d"
  int64_t operator=(int64_t v);              // "%lld" (Linux long)
  uint64_t operator=(uint64_t v);            // "%llu" (Linux unsigned long)
  float operator=(float v);                  // "%f", e.g. 1.500000
  double operator=(double v);                // "%f"
  tag_GMAC operator=(tag_GMAC mac);          // 16 upper-case hex digits
  tag_GTIME operator=(const tag_GTIME& t);   // the time text
  void SetBoolean(bool v);                   // "Yes" / "No"

  // Typed readers (the text is not changed).
  operator int() const;             // "%d"; out-of-range values keep their low 32 bits
  operator uint32_t() const;        // "%u"; "-1" gives 0xFFFFFFFF as in C
  operator short() const;           // low 16 bits of "%d"
  operator unsigned short() const;  // low 16 bits of "%u"
  operator int64_t() const;
  operator uint64_t() const;
  operator float() const;
  operator double() const;
  operator tag_GMAC() const;   // all-zero, then pairs of hex digits
  operator tag_GTIME() const;  // zero record, then the time text's fields
  bool GetBoolean() const;
  // Character i, or i+1 when character i is a quote; true for '1', 'y', 'Y'. Indices
  // outside the text give false.
  bool Boolean(int i) const;

  // Editing and searching.
  void Reset();
  void NCopy(const wchar_t* text, int n);
  int FirstNonBlank(int from) const;
  int FirstNonNumber(int from) const;
  void LTrim();
  void LTrimNumber();
  void RTrim();
  void ClearLf();
  int Find(const wchar_t* pattern, int from) const;
  void Clean(CStrParse& out) const;
  void Clean();

  using QSString::CStr::operator==;
  using QSString::CStr::operator!=;
  // Text equality, as for QSString::CStr.
  bool operator==(const CStrParse& other) const { return QSString::CStr::operator==(other); }
  bool operator!=(const CStrParse& other) const { return QSString::CStr::operator!=(other); }
  // 1 only when both texts are non-empty and equal (two empty texts are not equal).
  bool operator==(const wchar_t* other) const;
  bool operator!=(const wchar_t* other) const;
  // With a buffer: whether the first character is (is not) c; without one both are false.
  bool operator==(wchar_t c) const;
  bool operator!=(wchar_t c) const;
};

class CSimpleStream {
 public:
  CSimpleStream();
  ~CSimpleStream();
  CSimpleStream(const CSimpleStream&) = delete;
  CSimpleStream& operator=(const CSimpleStream&) = delete;

  // Frees any buffer and allocates n zeroed characters; capacity and grow step become n.
  // False when the buffer cannot be allocated (the stream is then empty, without one).
  bool Init(int n);
  // Appends text (null adds nothing). False, with the text unchanged, when the buffer
  // cannot grow.
  bool Add(const wchar_t* text);
  // Converts a terminated multibyte text of the code page (0 = ANSI, 65001 = UTF-8) and
  // appends it.
  bool AddCP(const char* text, uint32_t codePage);
  uint32_t Length() const { return static_cast<uint32_t>(length_); }
  wchar_t* Buffer() const { return buffer_; }  // null before the first allocation
  int Capacity() const { return capacity_; }
  int GrowStep() const { return grow_; }

 private:
  int grow_ = 256;
  int capacity_ = 0;
  int length_ = 0;
  wchar_t* buffer_ = nullptr;
};

// In-place tokenizer over a writable text with one delimiter. Single pass; a walk that
// runs to the end leaves the text whole again.
class nrRover {
 public:
  nrRover(wchar_t* text, wchar_t delimiter);
  wchar_t* Next();

 private:
  wchar_t* text_;
  wchar_t delimiter_;
  int start_ = 0;
  int pos_ = 0;
  bool done_ = false;
};

// Pointer to the first blank of p or to its terminator; null for null.
wchar_t* gFirstBlank(wchar_t* p);
const wchar_t* gFirstBlank(const wchar_t* p);
// Pointer past p's leading blanks; null for null.
wchar_t* gFirstNonBlank(wchar_t* p);
const wchar_t* gFirstNonBlank(const wchar_t* p);
// Skips leading spaces (U+0020), then reads upper-case hexadecimal digits ('0'-'9',
// 'A'-'F') up to the first other character; 0 when there are none. Lower-case digits end
// the number, as the task-state files were always written in upper case.
int gParseHex(const wchar_t* text);
