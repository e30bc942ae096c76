// The page writer (htmlwriter.h): escaped text, markup literals with their conversions
// filled in, and the calls that write markup as it stands.
#include "src/WebMonitor/htmlwriter.h"

#include <cstring>

#include "src/WebMonitor/webtext.h"

namespace webmon {

void HtmlWriter::text(const std::string& text) { held_ += html(text); }

void HtmlWriter::rawMarkup(const std::string& markup) { held_ += markup; }

void HtmlWriter::headerLines(const std::string& lines) { held_ += lines; }

void HtmlWriter::setStatus(const char* status) {
  if (status_.empty() && status != nullptr) status_ = status;
}

void HtmlWriter::finish() {
  // A CGI program names its status in a header line of its own; the web server sends it in
  // place of 200.
  if (!status_.empty() && !held_.empty()) std::fputs(("Status: " + status_ + "\r\n").c_str(), out_);
  std::fwrite(held_.data(), 1, held_.size(), out_);
  held_.clear();
  status_.clear();
}

void HtmlWriter::fill(const char* literal, const std::vector<Argument>& args) {
  std::string out;
  size_t next = 0;
  const auto mismatch = [&](const std::string& spec) {
    std::fprintf(stderr, "farmview: page markup \"%.40s\": no fitting argument for %s\n", literal, spec.c_str());
    out += '?';
  };
  for (const char* p = literal; *p != '\0'; ++p) {
    if (*p != '%') {
      out += *p;
      continue;
    }
    if (p[1] == '%') {
      out += '%';
      ++p;
      continue;
    }
    // One conversion: flags, width and precision are kept, length modifiers dropped.
    std::string spec = "%";
    ++p;
    while (*p != '\0' && std::strchr("-+ #0123456789.", *p) != nullptr) spec += *p++;
    while (*p == 'h' || *p == 'l' || *p == 'z') ++p;
    const char conversion = *p;
    if (conversion == '\0') break;
    if (next >= args.size()) {
      mismatch(spec + conversion);
      continue;
    }
    const Argument& a = args[next++];
    char number[128];
    switch (conversion) {
      case 's':
        if (a.kind == Argument::Text) {
          out += html(a.text);
        } else if (a.kind == Argument::AsItStands) {
          out += a.text;
        } else {
          mismatch(spec + conversion);
        }
        break;
      case 'd':
      case 'i':
        if (a.kind == Argument::Signed || a.kind == Argument::Unsigned) {
          const long long v = a.kind == Argument::Signed ? a.whole : static_cast<long long>(a.positive);
          std::snprintf(number, sizeof number, (spec + "lld").c_str(), v);
          out += number;
        } else {
          mismatch(spec + conversion);
        }
        break;
      case 'u':
      case 'x':
      case 'X':
        if (a.kind == Argument::Signed || a.kind == Argument::Unsigned) {
          const unsigned long long v = a.kind == Argument::Unsigned ? a.positive : static_cast<unsigned long long>(a.whole);
          std::snprintf(number, sizeof number, (spec + "ll" + conversion).c_str(), v);
          out += number;
        } else {
          mismatch(spec + conversion);
        }
        break;
      case 'f':
      case 'g':
      case 'e':
        if (a.kind == Argument::Real) {
          std::snprintf(number, sizeof number, (spec + conversion).c_str(), a.real);
          out += number;
        } else {
          mismatch(spec + conversion);
        }
        break;
      default:
        mismatch(spec + conversion);
    }
  }
  held_ += out;
}

}  // namespace webmon
