// The wide formatter: parses wide-printf formats with the meaning the system's texts were
// written for and formats each conversion itself. Integer and floating conversions are
// handed to the C library's narrow snprintf under a thread-local "C" locale (uselocale),
// so the decimal point is "." whatever locale the process runs under, and no other thread
// is affected. Strings and characters are placed directly, so "%s" can never be read as
// a narrow pointer by mistake.
#include "foundation/core/wformat.h"

#include <locale.h>

#include <cstdio>
#include <cstring>
#include <cwchar>

#include "foundation/core/textcodec.h"

namespace fc {
namespace {

enum class Len { None, hh, h, l, ll, L, j, z, t, I64, I32, I, w };

// One parsed conversion. A width or prec of -1 means none was written; with widthStar or precStar
// set, the number comes from the arguments when Run reaches it.
struct Spec {
  bool left = false, plus = false, space = false, alt = false, zero = false;
  bool widthStar = false, precStar = false;
  int width = -1;
  int prec = -1;
  Len len = Len::None;
  wchar_t conv = 0;
};

// What a conversion needs from its argument.
enum class Need { None, Signed, Unsigned, Double, WideStr, NarrowStr, WideChar, NarrowChar, Pointer, Count, Unknown };

// Decides the argument type from the letter and length together. "%s" and "%c" are wide unless h
// or hh is given; "%S" and "%C" are narrow unless l or w is given. Run and WFormatFits both rely
// on this answer, so a letter added here needs handling in Run's switch and in Fits.
Need NeedOf(const Spec& s) {
  const bool narrowLen = s.len == Len::h || s.len == Len::hh;
  const bool wideLen = s.len == Len::l || s.len == Len::w;
  switch (s.conv) {
    case L'd': case L'i': return Need::Signed;
    case L'u': case L'o': case L'x': case L'X': return Need::Unsigned;
    case L'f': case L'F': case L'e': case L'E': case L'g': case L'G': case L'a': case L'A':
      return Need::Double;
    case L's': return narrowLen ? Need::NarrowStr : Need::WideStr;
    case L'S': return wideLen ? Need::WideStr : Need::NarrowStr;
    case L'c': return narrowLen ? Need::NarrowChar : Need::WideChar;
    case L'C': return wideLen ? Need::WideChar : Need::NarrowChar;
    case L'p': return Need::Pointer;
    case L'n': return Need::Count;
    case L'%': return Need::None;
    default: return Need::Unknown;
  }
}

// Parses one conversion starting at f[i] == '%'. On success i is past the conversion.
bool ParseSpec(const wchar_t* f, size_t& i, Spec& s) {
  // Works on k and leaves i alone until the conversion is complete, so on failure the caller still
  // knows where the '%' stood.
  size_t k = i + 1;
  for (;; ++k) {
    const wchar_t c = f[k];
    // Flags may come in any order and repeat. Leading zeros are consumed here, so a width never
    // begins with '0'.
    if (c == L'-') s.left = true;
    else if (c == L'+') s.plus = true;
    else if (c == L' ') s.space = true;
    else if (c == L'#') s.alt = true;
    else if (c == L'0') s.zero = true;
    else break;
  }
  if (f[k] == L'*') {
    s.widthStar = true;
    ++k;
  } else if (f[k] >= L'0' && f[k] <= L'9') {
    long w = 0;
    while (f[k] >= L'0' && f[k] <= L'9') {
      // Growth stops once the value has six digits, so a long run of digits cannot overflow; the
      // remaining digits are still consumed. "%1234567d" gets the width 123456.
      if (w < 100000) w = w * 10 + (f[k] - L'0');
      ++k;
    }
    s.width = static_cast<int>(w);
  }
  if (f[k] == L'.') {
    ++k;
    if (f[k] == L'*') {
      s.precStar = true;
      ++k;
    } else {
      // A '.' with no digits after it leaves p at 0, which is an explicit precision of zero and
      // not a missing one.
      long p = 0;
      while (f[k] >= L'0' && f[k] <= L'9') {
        if (p < 100000) p = p * 10 + (f[k] - L'0');
        ++k;
      }
      s.prec = static_cast<int>(p);
    }
  }
  switch (f[k]) {
    case L'h':
      if (f[k + 1] == L'h') { s.len = Len::hh; k += 2; } else { s.len = Len::h; ++k; }
      break;
    case L'l':
      if (f[k + 1] == L'l') { s.len = Len::ll; k += 2; } else { s.len = Len::l; ++k; }
      break;
    case L'L': s.len = Len::L; ++k; break;
    case L'q': s.len = Len::ll; ++k; break;
    case L'j': s.len = Len::j; ++k; break;
    case L'z': s.len = Len::z; ++k; break;
    case L't': s.len = Len::t; ++k; break;
    case L'w': s.len = Len::w; ++k; break;
    case L'I':
      // The lookahead is safe at the end of the text: each character is tested only after the one
      // before it matched, so the terminator stops it. "I64" and "I32" must be tried before the
      // bare "I".
      if (f[k + 1] == L'6' && f[k + 2] == L'4') { s.len = Len::I64; k += 3; }
      else if (f[k + 1] == L'3' && f[k + 2] == L'2') { s.len = Len::I32; k += 3; }
      else { s.len = Len::I; ++k; }
      break;
    default: break;
  }
  // The text ended before a conversion letter, as in "50%" or "%-5l".
  if (f[k] == 0) return false;
  s.conv = f[k];
  i = k + 1;
  return true;
}

// Cuts a value to the size its length prefix names, as C does after promotion: "%hd" of 70000
// prints 4464. For checked arguments, which are read as 64 bits, this also makes "%d" keep the low
// 32 bits, so 5000000000 prints as 705032704.
int64_t NarrowSigned(int64_t v, Len len) {
  switch (len) {
    case Len::hh: return static_cast<signed char>(v);
    case Len::h: return static_cast<short>(v);
    case Len::None: case Len::I32: return static_cast<int>(v);
    default: return v;
  }
}

// The unsigned counterpart: "%hhu" of 300 prints 44.
uint64_t NarrowUnsigned(uint64_t v, Len len) {
  switch (len) {
    case Len::hh: return static_cast<unsigned char>(v);
    case Len::h: return static_cast<unsigned short>(v);
    case Len::None: case Len::I32: return static_cast<unsigned int>(v);
    default: return v;
  }
}

// Where the values come from: a va_list or a checked argument array.
class ArgSource {
 public:
  virtual ~ArgSource() = default;
  virtual int StarInt() = 0;
  virtual int64_t Signed(Len len) = 0;
  virtual uint64_t Unsigned(Len len) = 0;
  virtual long double Float(Len len) = 0;
  // A string: exactly one of wide/narrow is meaningful; isWide tells which.
  virtual void String(Need need, const wchar_t*& wide, const char*& narrow, bool& isWide) = 0;
  virtual uint32_t Char(Need need) = 0;
  virtual uint64_t Pointer() = 0;
  virtual void SkipCount() = 0;
};

class VaSource final : public ArgSource {
 public:
  // Reads from its own copy, so the caller's va_list is not advanced; the destructor ends only the
  // copy.
  explicit VaSource(va_list ap) { va_copy(ap_, ap); }
  ~VaSource() override { va_end(ap_); }
  int StarInt() override { return va_arg(ap_, int); }
  int64_t Signed(Len len) override {
    switch (len) {
      case Len::l: return va_arg(ap_, long);
      case Len::ll: case Len::I64: return va_arg(ap_, long long);
      case Len::j: return va_arg(ap_, intmax_t);
      case Len::z: case Len::t: case Len::I: return va_arg(ap_, ptrdiff_t);
      // char and short arguments arrive promoted to int, so they must be fetched as int and
      // narrowed afterwards. Fetching the wrong size would misread every later argument.
      default: return NarrowSigned(va_arg(ap_, int), len);
    }
  }
  uint64_t Unsigned(Len len) override {
    switch (len) {
      case Len::l: return va_arg(ap_, unsigned long);
      case Len::ll: case Len::I64: return va_arg(ap_, unsigned long long);
      case Len::j: return va_arg(ap_, uintmax_t);
      case Len::z: case Len::t: case Len::I: return va_arg(ap_, size_t);
      default: return NarrowUnsigned(va_arg(ap_, unsigned int), len);
    }
  }
  long double Float(Len len) override {
    if (len == Len::L) return va_arg(ap_, long double);
    // A float is promoted to double in a variable argument list, so double covers both.
    return va_arg(ap_, double);
  }
  void String(Need need, const wchar_t*& wide, const char*& narrow, bool& isWide) override {
    isWide = need == Need::WideStr;
    if (isWide) wide = va_arg(ap_, const wchar_t*);
    else narrow = va_arg(ap_, const char*);
  }
  uint32_t Char(Need need) override {
    const int v = va_arg(ap_, int);
    return need == Need::NarrowChar ? static_cast<unsigned char>(v) : static_cast<uint32_t>(v);
  }
  uint64_t Pointer() override { return reinterpret_cast<uintptr_t>(va_arg(ap_, void*)); }
  void SkipCount() override { (void)va_arg(ap_, void*); }

 private:
  va_list ap_;
};

// Reads a typed argument array. It does not check kinds itself: WFormatFits has to accept the
// format and the array first, as WFormatChecked ensures.
class CheckedSource final : public ArgSource {
 public:
  CheckedSource(const FmtArg* args, size_t n) : args_(args), n_(n) {}
  int StarInt() override { return static_cast<int>(Next().i); }
  int64_t Signed(Len len) override { return NarrowSigned(Next().i, len); }
  uint64_t Unsigned(Len len) override { return NarrowUnsigned(Next().u, len); }
  long double Float(Len) override { return Next().d; }
  void String(Need, const wchar_t*& wide, const char*& narrow, bool& isWide) override {
    const FmtArg& a = Next();
    // The argument's own kind decides, not the conversion letter, so "%s" prints a wide or a
    // narrow string correctly.
    isWide = a.kind == FmtArg::Kind::Wide;
    if (isWide) wide = a.ws;
    else narrow = a.s;
  }
  uint32_t Char(Need need) override {
    const uint64_t v = Next().u;
    return need == Need::NarrowChar ? static_cast<unsigned char>(v) : static_cast<uint32_t>(v);
  }
  uint64_t Pointer() override {
    const FmtArg& a = Next();
    return a.kind == FmtArg::Kind::Pointer ? reinterpret_cast<uintptr_t>(a.p) : a.u;
  }
  // Nothing is consumed, because WFormatFits refuses any format with "%n" before this class is
  // used.
  void SkipCount() override {}

 private:
  // Stays on the last element once it is reached, so the index never leaves the array. This needs
  // n_ of at least 1: with 0, n_ - 1 would wrap to a huge number.
  const FmtArg& Next() { return args_[pos_ < n_ - 1 ? pos_++ : pos_]; }
  const FmtArg* args_;
  size_t n_;
  size_t pos_ = 0;
};

locale_t CLocale() {
  // Created once, on first use, and kept for the life of the process. Null if it cannot be
  // created, in which case ThreadCLocale leaves the thread's locale alone.
  static locale_t c = newlocale(LC_ALL_MASK, "C", static_cast<locale_t>(nullptr));
  return c;
}

// Switches the calling thread (only) to the "C" locale for the scope.
class ThreadCLocale {
 public:
  ThreadCLocale() : previous_(CLocale() != nullptr ? uselocale(CLocale()) : nullptr) {}
  ~ThreadCLocale() {
    // uselocale returned the locale in force before the switch; restoring it keeps the caller's
    // setting, including when the thread was following the global locale.
    if (previous_ != nullptr) uselocale(previous_);
  }

 private:
  locale_t previous_;
};

// Formats one numeric conversion through snprintf under the "C" locale.
void AppendNumber(std::wstring& out, const Spec& s, int width, int prec, char conv, const char* lenMod,
                  const void* value, int kind /*0 int64, 1 uint64, 2 long double*/) {
  // The longest specification is 12 characters (the '%', five flags, "*.*", "ll" and the letter)
  // plus the terminator, well inside the array.
  char spec[32];
  size_t k = 0;
  spec[k++] = '%';
  if (s.left) spec[k++] = '-';
  if (s.plus) spec[k++] = '+';
  if (s.space) spec[k++] = ' ';
  if (s.alt) spec[k++] = '#';
  if (s.zero) spec[k++] = '0';
  // Width and precision are passed as arguments and not printed into the specification. A
  // precision of -1 needs no special case, since C treats a negative one as absent, and a width of
  // 0 asks for no padding.
  spec[k++] = '*';
  spec[k++] = '.';
  spec[k++] = '*';
  for (const char* m = lenMod; *m; ++m) spec[k++] = *m;
  spec[k++] = conv;
  spec[k] = 0;
  const int w = width < 0 ? 0 : width;
  char small[128];
  ThreadCLocale c;
  auto run = [&](char* buf, size_t size) -> int {
    // The kind must agree with both the type behind value and lenMod: 0 and 1 go with "ll", 2 with
    // "L". A mismatch would make snprintf read the wrong type.
    switch (kind) {
      case 0: return std::snprintf(buf, size, spec, w, prec, *static_cast<const long long*>(value));
      case 1: return std::snprintf(buf, size, spec, w, prec, *static_cast<const unsigned long long*>(value));
      default: return std::snprintf(buf, size, spec, w, prec, *static_cast<const long double*>(value));
    }
  };
  // A number in the "C" locale is ASCII text: each byte is its own character.
  const int n = run(small, sizeof small);
  // A conversion that snprintf rejects adds nothing, and the rest of the format still prints.
  if (n < 0) return;
  if (static_cast<size_t>(n) < sizeof small) {
    out.append(small, small + n);
    return;
  }
  // snprintf returned the full length it needed, so a second run into a buffer of that size plus
  // the terminator gets everything. Large "%f" values and wide fields come here.
  std::string big(static_cast<size_t>(n) + 1, '\0');
  run(big.data(), big.size());
  out.append(big.data(), big.data() + n);
}

void AppendPadded(std::wstring& out, const wchar_t* text, size_t n, int width, bool left) {
  // The comparison comes before the subtraction so the unsigned difference cannot wrap. Text
  // longer than the width is never cut; precision has been applied by the caller.
  const size_t pad = width > 0 && static_cast<size_t>(width) > n ? static_cast<size_t>(width) - n : 0;
  if (!left) out.append(pad, L' ');
  out.append(text, n);
  if (left) out.append(pad, L' ');
}

// Formats the whole format with the given source. Returns the number of conversions
// that consumed arguments (unused here but handy for checks).
void Run(const wchar_t* f, ArgSource& src, std::wstring& out) {
  if (f == nullptr) return;
  size_t i = 0;
  while (f[i] != 0) {
    if (f[i] != L'%') {
      size_t j = i;
      while (f[j] != 0 && f[j] != L'%') ++j;
      // Literal text is copied a whole stretch at a time, up to the next '%' or the end.
      out.append(f + i, j - i);
      i = j;
      continue;
    }
    const size_t begin = i;
    Spec s;
    if (!ParseSpec(f, i, s)) {
      out.append(f + begin);  // an unfinished conversion at the end prints as it stands
      return;
    }
    const Need need = NeedOf(s);
    if (need == Need::Unknown) {
      // An unknown conversion is printed as written and takes no argument, so those after it still
      // match theirs.
      out.append(f + begin, i - begin);
      continue;
    }
    // "%%" prints one sign and ignores any flags or width between the two.
    if (need == Need::None) {
      out.push_back(L'%');
      continue;
    }
    int width = s.width;
    int prec = s.prec;
    bool left = s.left;
    if (s.widthStar) {
      width = src.StarInt();
      // A negative star width means left alignment with its absolute value: -6 acts like "%-6".
      // INT32_MIN has no positive counterpart in an int, so it becomes the largest one.
      if (width < 0) {
        left = true;
        width = width == INT32_MIN ? INT32_MAX : -width;
      }
    }
    if (s.precStar) {
      prec = src.StarInt();
      if (prec < 0) prec = -1;
    }
    Spec eff = s;
    eff.left = left;
    switch (need) {
      case Need::Signed: {
        const long long v = src.Signed(s.len);
        // With a precision the zero flag gives way, as in C: "%05.3d" of 7 prints two spaces and
        // "007".
        if (prec >= 0) eff.zero = false;
        // Values are widened to long long by now, so one letter and the "ll" prefix serve every
        // signed length, and "%i" prints through 'd' too.
        AppendNumber(out, eff, width, prec, 'd', "ll", &v, 0);
        break;
      }
      case Need::Unsigned: {
        const unsigned long long v = src.Unsigned(s.len);
        if (prec >= 0) eff.zero = false;
        AppendNumber(out, eff, width, prec, static_cast<char>(s.conv), "ll", &v, 1);
        break;
      }
      case Need::Double: {
        const long double v = src.Float(s.len);
        AppendNumber(out, eff, width, prec, static_cast<char>(s.conv), "L", &v, 2);
        break;
      }
      case Need::WideStr:
      case Need::NarrowStr: {
        const wchar_t* wide = nullptr;
        const char* narrow = nullptr;
        bool isWide = true;
        src.String(need, wide, narrow, isWide);
        // Declared outside the branch because text may point into it until AppendPadded has copied
        // the characters.
        std::wstring converted;
        const wchar_t* text;
        if (isWide) {
          // A null string prints as "(null)", and width and precision apply to it like any other
          // text: "%.3s" gives "(nu".
          text = wide != nullptr ? wide : L"(null)";
        } else {
          converted = narrow != nullptr ? Utf8ToWide(narrow) : std::wstring(L"(null)");
          text = converted.c_str();
        }
        // Precision counts wide characters after conversion, not bytes of the narrow text, so it
        // cannot split a multibyte character.
        size_t n = 0;
        while (text[n] != 0 && (prec < 0 || n < static_cast<size_t>(prec))) ++n;
        AppendPadded(out, text, n, width, left);
        break;
      }
      case Need::WideChar:
      case Need::NarrowChar: {
        const uint32_t c = src.Char(need);
        wchar_t ch = static_cast<wchar_t>(c);
        if (need == Need::NarrowChar && c >= 0x80) {
          // A lone byte of a multibyte text: show it as the code page setting reads it.
          const char b = static_cast<char>(c);
          const std::wstring w = CodePageToWide(kCodePageAnsi, std::string(1, b).c_str());
          ch = w.empty() ? L'?' : w[0];
        }
        // A zero character adds no character of its own, only the padding, which keeps terminators
        // out of the result.
        AppendPadded(out, &ch, ch == 0 ? 0 : 1, width, left);
        break;
      }
      case Need::Pointer: {
        const unsigned long long v = src.Pointer();
        Spec ps;
        ps.left = left;
        // Pointers print as at least 16 upper-case digits: 0x7F gives "000000000000007F". With
        // left alignment the zeros are dropped and spaces follow the digits instead.
        ps.zero = !left;
        AppendNumber(out, ps, width < 16 ? 16 : width, -1, 'X', "ll", &v, 1);
        break;
      }
      case Need::Count:
        // "%n" stores nothing through its pointer; the argument is only stepped over so that the
        // next ones stay in line.
        src.SkipCount();
        break;
      default:
        break;
    }
  }
}

// Signed and unsigned integers are interchangeable here, as are wide and narrow strings, because
// CheckedSource handles either. Integers never fit a floating conversion, nor the reverse.
bool Fits(FmtArg::Kind kind, Need need) {
  using K = FmtArg::Kind;
  const bool integer = kind == K::Signed || kind == K::Unsigned;
  switch (need) {
    case Need::Signed: case Need::Unsigned: case Need::WideChar: case Need::NarrowChar:
      return integer;
    case Need::Double: return kind == K::Double;
    case Need::WideStr: case Need::NarrowStr: return kind == K::Wide || kind == K::Narrow;
    case Need::Pointer: return kind == K::Pointer || integer;
    default: return false;
  }
}

}  // namespace

void AppendZeroPadded(std::wstring& out, uint32_t u, int width) {
  // Ten digits hold the largest 32-bit value, 4294967295.
  wchar_t digits[10];
  int n = 0;
  // Digits are collected lowest first and written out backwards. The loop runs at least once, so 0
  // yields a digit. Width is a minimum: 7 in width 2 gives "07", while 12345 in width 4 stays
  // whole.
  do {
    digits[n++] = static_cast<wchar_t>(L'0' + u % 10);
    u /= 10;
  } while (u != 0);
  for (int pad = width - n; pad > 0; --pad) out += L'0';
  while (n > 0) out += digits[--n];
}

void AppendZeroPaddedSigned(std::wstring& out, int32_t v, int width) {
  if (v >= 0) {
    AppendZeroPadded(out, static_cast<uint32_t>(v), width);
    return;
  }
  out += L'-';
  // The sign takes one place of the width, so -5 in width 3 gives "-05". Negating in unsigned
  // arithmetic also works for INT32_MIN, whose magnitude does not fit an int32_t.
  AppendZeroPadded(out, 0u - static_cast<uint32_t>(v), width - 1);
}

std::wstring WFormatV(const wchar_t* format, va_list args) {
  std::wstring out;
  VaSource src(args);
  Run(format, src, out);
  return out;
}

std::wstring WFormat(const wchar_t* format, ...) {
  va_list ap;
  va_start(ap, format);
  std::wstring out = WFormatV(format, ap);
  va_end(ap);
  return out;
}

int WFormatBufferV(wchar_t* out, size_t count, const wchar_t* format, va_list args) {
  // The text is complete before out is touched, so an argument may point into out itself.
  const std::wstring text = WFormatV(format, args);
  // Nothing can be written here, not even a terminator. The result is 0 only for an empty text
  // with a non-null out, otherwise -1.
  if (out == nullptr || count == 0) return text.size() == 0 && out != nullptr ? 0 : -1;
  // Strictly less, to leave room for the terminator: with count 4, "abc" fits and returns 3, while
  // "abcd" is stored as "abc" and returns -1.
  if (text.size() < count) {
    std::wmemcpy(out, text.data(), text.size());
    out[text.size()] = 0;
    return static_cast<int>(text.size());
  }
  std::wmemcpy(out, text.data(), count - 1);
  out[count - 1] = 0;
  return -1;
}

int WFormatBuffer(wchar_t* out, size_t count, const wchar_t* format, ...) {
  va_list ap;
  va_start(ap, format);
  const int n = WFormatBufferV(out, count, format, ap);
  va_end(ap);
  return n;
}

// Walks the format with the same ParseSpec and NeedOf as Run, so both agree on which arguments are
// taken and in what order. Surplus arguments are accepted; missing ones or wrong kinds are not.
bool WFormatFits(const wchar_t* format, const FmtArg* args, size_t count) {
  if (format == nullptr) return true;
  size_t used = 0;
  auto take = [&](Need need) {
    if (used >= count || args == nullptr) return false;
    return Fits(args[used++].kind, need);
  };
  size_t i = 0;
  while (format[i] != 0) {
    if (format[i] != L'%') {
      ++i;
      continue;
    }
    Spec s;
    // Run prints an unfinished conversion literally and stops there, so nothing after this point
    // needs an argument.
    if (!ParseSpec(format, i, s)) return true;  // printed as it stands
    const Need need = NeedOf(s);
    if (need == Need::Unknown || need == Need::None) continue;
    if (need == Need::Count) return false;
    // Stars take their integers before the value does, in the order Run fetches them: "%*.*f"
    // needs two integers and then a double.
    if (s.widthStar && !take(Need::Signed)) return false;
    if (s.precStar && !take(Need::Signed)) return false;
    if (!take(need)) return false;
  }
  return true;
}

std::wstring WFormatChecked(const wchar_t* format, const FmtArg* args, size_t count) {
  if (format == nullptr) return std::wstring();
  // On a mismatch the caller gets the format itself, unformatted, so a message is still readable
  // and no argument is misread.
  if (!WFormatFits(format, args, count)) return std::wstring(format);
  std::wstring out;
  if (count == 0) {
    // No arguments: only literal text and "%%" remain.
    static const FmtArg none(0);
    // CheckedSource needs at least one element, hence the placeholder. Run never fetches it, since
    // WFormatFits has already refused any conversion that takes an argument.
    CheckedSource src(&none, 1);
    Run(format, src, out);
    return out;
  }
  CheckedSource src(args, count);
  Run(format, src, out);
  return out;
}

}  // namespace fc
