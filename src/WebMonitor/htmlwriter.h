// HtmlWriter: the one way the web monitor's pages reach the response. Whatever it is given
// as text is escaped for HTML (html() of webtext.h); markup goes out as it stands only through
// a call whose name says markup.
//
//   text(s)                     element text or an attribute value, escaped.
//   markup(literal, args...)    the page's own markup, which must be a string literal, with
//                               its printf-style conversions filled from args:
//                                 a text (std::string, const char*) for %s is escaped;
//                                 a UiText (a text of the UI tables, markup-ready HTML) and a
//                                 Markup (markup the caller built from escaped pieces) go
//                                 in as they stand;
//                                 numbers take the conversion written (%d %u %lu %02u %.1f
//                                 %f %g ...); "%%" is a percent sign.
//                               An argument that does not suit its conversion writes "?" and
//                               a line on standard error (a programming error, which the page
//                               tests catch).
//   rawMarkup(s)                markup built at run time, as it stands.
//   headerLines(s)              the HTTP header lines before the page, as they stand.
//   setStatus(s)                the HTTP status of the response ("403 Forbidden"); the first
//                               one set counts, none means 200.
//
// The response is held until finish() (or the writer's end) writes it whole, so that a
// status found while the page is written still goes before the header lines written first;
// a page whose status is settled may send what it has written so far (streamFromHere).
// The writer does not own the stream; it is used on the request's one thread.
#pragma once

#include <cstdio>
#include <string>
#include <type_traits>
#include <vector>

namespace webmon {

// A text of the UI string tables: markup-ready HTML (character references included).
struct UiText {
  const char* text;
  operator const char*() const { return text; }
};

// Markup that the caller assembled from escaped pieces and UI texts.
struct Markup {
  std::string markup;
};
inline Markup asMarkup(std::string markup) { return Markup{std::move(markup)}; }

class HtmlWriter {
 public:
  explicit HtmlWriter(std::FILE* out) : out_(out) {}
  ~HtmlWriter() { finish(); }
  HtmlWriter(const HtmlWriter&) = delete;
  HtmlWriter& operator=(const HtmlWriter&) = delete;

  void text(const std::string& text);
  void rawMarkup(const std::string& markup);
  void headerLines(const std::string& lines);
  void setStatus(const char* status);
  // The status line (when one was set) and everything held, to the stream.
  void finish();
  // The page's status is settled: what is held goes to the stream now, and what follows a
  // part at a time as each fills, in the memory of the one part (a page of megabytes then
  // never holds them all). A status set after this is not sent (a line on standard error).
  void streamFromHere();

  template <size_t N, class... Args>
  void markup(const char (&literal)[N], const Args&... args) {
    const std::vector<Argument> list{argument(args)...};
    fill(literal, list);
  }

 private:
  struct Argument {
    enum Kind { Text, AsItStands, Signed, Unsigned, Real } kind;
    std::string text;
    long long whole = 0;
    unsigned long long positive = 0;
    double real = 0;
  };
  static Argument argument(const std::string& s) { return {Argument::Text, s}; }
  static Argument argument(const char* s) { return {Argument::Text, s == nullptr ? "" : s}; }
  static Argument argument(UiText t) { return {Argument::AsItStands, t.text == nullptr ? "" : t.text}; }
  static Argument argument(const Markup& m) { return {Argument::AsItStands, m.markup}; }
  template <class T, std::enable_if_t<std::is_integral_v<T> && std::is_signed_v<T>, int> = 0>
  static Argument argument(T v) {
    Argument a{Argument::Signed, {}};
    a.whole = v;
    return a;
  }
  template <class T, std::enable_if_t<std::is_integral_v<T> && std::is_unsigned_v<T>, int> = 0>
  static Argument argument(T v) {
    Argument a{Argument::Unsigned, {}};
    a.positive = v;
    return a;
  }
  template <class T, std::enable_if_t<std::is_floating_point_v<T>, int> = 0>
  static Argument argument(T v) {
    Argument a{Argument::Real, {}};
    a.real = static_cast<double>(v);
    return a;
  }
  void fill(const char* literal, const std::vector<Argument>& args);

  // The response is held in parts of about kPart bytes, so that a page of megabytes is
  // never copied to grow it: the parts before the last are full.
  static constexpr size_t kPart = size_t{1} << 20;
  // Starts a new part when the last one is full.
  void spill();

  std::FILE* out_;
  std::vector<std::string> full_;  // the full parts, in order
  std::string held_;    // the last part of the response so far
  std::string status_;  // empty: 200
  bool streaming_ = false;  // streamFromHere was called
};

}  // namespace webmon
