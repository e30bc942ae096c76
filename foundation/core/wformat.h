// The one printf-style formatter of wide text.
//
// Formats keep the wide-printf meaning the system's texts were written for, whatever the
// Linux C library does with them:
//   %s, %ls, %ws   a wide string (const wchar_t*); null prints "(null)"
//   %S, %hs        a narrow string (const char*), read as UTF-8
//   %c, %lc, %wc   a wide character (passed as int / wint_t)
//   %C, %hc        a narrow character (passed as int)
//   %d %i %u %o %x %X   integers; length h, hh, l, ll, j, z, t, I, I32, I64
//   %f %F %e %E %g %G %a %A   double (L: long double)
//   %p             a pointer
//   %%             a percent sign
// Flags "-+ #0", width and precision (also "*") work as in C. Numbers are always
// printed in the "C" locale (decimal point "."), whatever locale the process or the
// thread has set; the process locale is never changed. %n is never honoured: it writes
// nothing (the va_list form passes its pointer over; the checked form refuses the format).
// An unknown conversion is printed as it stands.
// Length modifiers follow the Linux types of the arguments actually passed: "l" reads a
// long (64 bits here), "I32" an int, "I64" and "ll" a long long.
//
// Formats that come from outside the code (resource-string files) must go through the
// checked form: it compares each conversion with the kind of the argument given and,
// when any of them does not fit (or arguments are missing), returns the format text
// itself instead of reading arguments that are not there.
//
// Thread safety: every function is reentrant; nothing is shared between calls.
#pragma once

#include <cstdarg>
#include <cstddef>
#include <cstdint>
#include <initializer_list>
#include <string>
#include <type_traits>

namespace fc {

// Formats into a new string (no length limit).
std::wstring WFormat(const wchar_t* format, ...);

// Appends u as "%0<width>u" writes it, and v as "%0<width>d" does (the sign, then the digits,
// padded with zeros to the width in all): for lines written once per task or log entry,
// where a format would cost more than the line.
void AppendZeroPadded(std::wstring& out, uint32_t u, int width);
void AppendZeroPaddedSigned(std::wstring& out, int32_t v, int width);
std::wstring WFormatV(const wchar_t* format, va_list args);

// Formats into out[0..count-1] and always terminates (when count > 0). Returns the number
// of characters written without the terminator, or -1 when the result did not fit, in
// which case out holds its first count-1 characters.
int WFormatBuffer(wchar_t* out, size_t count, const wchar_t* format, ...);
int WFormatBufferV(wchar_t* out, size_t count, const wchar_t* format, va_list args);

// One argument of the checked form, with its kind.
struct FmtArg {
  enum class Kind { Signed, Unsigned, Double, Wide, Narrow, Pointer };
  Kind kind;
  union {
    int64_t i;
    uint64_t u;
    double d;
    const wchar_t* ws;
    const char* s;
    const void* p;
  };

  FmtArg(const wchar_t* v) : kind(Kind::Wide), ws(v) {}
  FmtArg(wchar_t* v) : kind(Kind::Wide), ws(v) {}
  FmtArg(const std::wstring& v) : kind(Kind::Wide), ws(v.c_str()) {}
  FmtArg(const char* v) : kind(Kind::Narrow), s(v) {}
  FmtArg(char* v) : kind(Kind::Narrow), s(v) {}
  FmtArg(const std::string& v) : kind(Kind::Narrow), s(v.c_str()) {}
  FmtArg(double v) : kind(Kind::Double), d(v) {}
  FmtArg(float v) : kind(Kind::Double), d(v) {}
  FmtArg(const void* v) : kind(Kind::Pointer), p(v) {}
  FmtArg(void* v) : kind(Kind::Pointer), p(v) {}
  // Any integer (wchar_t and bool included).
  template <class T, std::enable_if_t<std::is_integral_v<T>, int> = 0>
  FmtArg(T v) {
    if constexpr (std::is_signed_v<T>) {
      kind = Kind::Signed;
      i = static_cast<int64_t>(v);
    } else {
      kind = Kind::Unsigned;
      u = static_cast<uint64_t>(v);
    }
  }
  template <class T, std::enable_if_t<std::is_enum_v<T>, int> = 0>
  FmtArg(T v) : FmtArg(static_cast<std::underlying_type_t<T>>(v)) {}
};

// Checked form. Integer conversions (d i u o x X c C) take any integer argument, floating
// conversions take Double, %p takes Pointer or an integer, string conversions take Wide or
// Narrow (each printed as what it is). Returns the format text unchanged when a
// conversion does not fit its argument or an argument is missing; extra arguments are
// ignored.
std::wstring WFormatChecked(const wchar_t* format, const FmtArg* args, size_t count);
inline std::wstring WFormatChecked(const wchar_t* format, std::initializer_list<FmtArg> args) {
  return WFormatChecked(format, args.begin(), args.size());
}
// True when the format's conversions fit the argument kinds (as WFormatChecked decides).
bool WFormatFits(const wchar_t* format, const FmtArg* args, size_t count);

}  // namespace fc
