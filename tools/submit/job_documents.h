// JobXmlWriter: the small XML text writer of the two job documents.
//
// A simple element is one line, "<name>text</name>", indented by one tab per depth level; a
// container's opening tag is indented and its closing tag stands at the start of its line.
// Text is UTF-8 and escaped (< > " ' &); other bytes pass unchanged. The documents carry no
// XML declaration. JobBuilder::BuildJobInfo writes the job's "info" document (top-level
// elements, no root) and JobBuilder::BuildCmdData the command-job document "cmdData".
#pragma once

#include <cstdint>
#include <deque>
#include <string>

namespace tasksubmit {

class JobXmlWriter {
 public:
  explicit JobXmlWriter(int32_t depth = 0) : depth_(depth) {}

  void reset();
  void open(const std::string& name);
  void close();
  void escaped(const std::string& text);
  void element(const std::string& name, const std::string& text);
  void element(const std::string& name, const char* text) { element(name, std::string(text)); }
  void element(const std::string& name, int32_t number);
  void element(const std::string& name, bool flag);
  const std::string& text() const { return text_; }

 private:
  int32_t depth_;
  std::string text_;
  std::deque<std::string> open_;
};

// The text between the first <tag> and the first </tag> of a document the gateway wrote;
// false when either is missing.
bool TagText(const std::string& document, const std::string& tag, std::string& text);

}  // namespace tasksubmit
