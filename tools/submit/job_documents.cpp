// JobXmlWriter, the writer of the job documents.
#include "tools/submit/job_documents.h"

#include "xml/XmlEntities.h"

namespace tasksubmit {

// Depth goes back to 0, even when the constructor was given another.
void JobXmlWriter::reset() {
  depth_ = 0;
  text_.clear();
  open_.clear();
}

void JobXmlWriter::open(const std::string& name) {
  // A container's opening tag has no line end yet, so its first child adds it here.
  if (!text_.empty() && text_.back() != '\n') text_ += '\n';
  text_.append(static_cast<size_t>(depth_ > 0 ? depth_ : 0), '\t');
  text_ += "<" + name + ">";
  open_.push_back(name);
  ++depth_;
}

void JobXmlWriter::close() {
  // An unmatched close is ignored, which keeps depth_ in step with open_.
  if (open_.empty()) return;
  text_ += "</" + open_.back() + ">\n";
  open_.pop_back();
  --depth_;
}

void JobXmlWriter::escaped(const std::string& text) { Conduit::appendXmlEscaped(text_, text); }

// Only the text is escaped; the name goes into both tags as given.
void JobXmlWriter::element(const std::string& name, const std::string& text) {
  open(name);
  escaped(text);
  close();
}

void JobXmlWriter::element(const std::string& name, int32_t number) { element(name, std::to_string(number)); }

void JobXmlWriter::element(const std::string& name, bool flag) { element(name, std::string(flag ? "1" : "0")); }

// Entities in the result stay escaped; on false, text is unchanged.
bool TagText(const std::string& document, const std::string& tag, std::string& text) {
  const std::string open = "<" + tag + ">";
  const std::string close = "</" + tag + ">";
  const size_t start = document.find(open);
  const size_t end = document.find(close);
  // A closing tag found before the opening one is refused, or the unsigned length below would
  // wrap.
  if (start == std::string::npos || end == std::string::npos || end < start + open.size()) return false;
  text = document.substr(start + open.size(), end - start - open.size());
  return true;
}

}  // namespace tasksubmit
