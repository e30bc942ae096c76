// The page writer (htmlwriter.h): escaped text, markup literals with their conversions
// filled in, and the calls that write markup as it stands.
#include "src/WebMonitor/htmlwriter.h"

#include <cstring>

#include "foundation/core/markup.h"

#include "src/WebMonitor/webtext.h"

namespace webmon {

void HtmlWriter::spill() {
  if (held_.size() < kPart) return;
  if (streaming_) {
    std::fwrite(held_.data(), 1, held_.size(), out_);
    held_.clear();
    return;
  }
  full_.push_back(std::move(held_));
  held_ = std::string();
  held_.reserve(kPart + kPart / 4);
}

void HtmlWriter::text(const std::string& text) {
  fc::AppendMarkupEscaped(held_, text, fc::kHtmlMarkup);
  spill();
}

void HtmlWriter::rawMarkup(const std::string& markup) {
  held_ += markup;
  spill();
}

void HtmlWriter::headerLines(const std::string& lines) {
  held_ += lines;
  spill();
}

void HtmlWriter::setStatus(const char* status) {
  if (streaming_ && status != nullptr) {
    std::fprintf(stderr, "farmview: the status \"%s\" came after the page was sent; it is not sent\n", status);
    return;
  }
  if (status_.empty() && status != nullptr) status_ = status;
}

void HtmlWriter::streamFromHere() {
  finish();
  streaming_ = true;
  if (held_.capacity() < kPart + kPart / 4) held_.reserve(kPart + kPart / 4);
}

void HtmlWriter::finish() {
  // A CGI program names its status in a header line of its own; the web server sends it in
  // place of 200.
  if (!status_.empty() && (!full_.empty() || !held_.empty())) {
    std::fputs(("Status: " + status_ + "\r\n").c_str(), out_);
  }
  for (const std::string& part : full_) std::fwrite(part.data(), 1, part.size(), out_);
  std::fwrite(held_.data(), 1, held_.size(), out_);
  full_.clear();
  held_.clear();
  status_.clear();
}

void HtmlWriter::fill(const char* literal, const std::vector<Argument>& args) {
  // Written straight into the response: a page of a long queue fills it a hundred thousand
  // times.
  std::string& out = held_;
  size_t next = 0;
  const auto mismatch = [&](const std::string& spec) {
    std::fprintf(stderr, "farmview: page markup \"%.40s\": no fitting argument for %s\n", literal, spec.c_str());
    out += '?';
  };
  for (const char* p = literal; *p != '\0'; ++p) {
    if (*p != '%') {
      // The literal's run up to its next conversion, whole.
      const char* percent = std::strchr(p, '%');
      const size_t run = percent != nullptr ? static_cast<size_t>(percent - p) : std::strlen(p);
      out.append(p, run);
      p += run - 1;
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
          fc::AppendMarkupEscaped(out, a.text, fc::kHtmlMarkup);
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
  spill();
}

}  // namespace webmon
