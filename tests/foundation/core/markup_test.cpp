// The one markup escaper, in each of the forms its writers rely on byte for byte: the XML
// files' (controls as hex references, "&apos;"), the web pages' (non-ASCII as decimal
// references, "&#39;") and the wide page templates' (the five characters only).
#include "foundation/core/markup.h"

#include <gtest/gtest.h>

#include <string>

namespace {

TEST(MarkupEscape, EachFormWritesItsOwnBytes) {
  struct Row {
    const char* text;
    const char* xml;
    const char* html;
  };
  const Row rows[] = {
      {"", "", ""},
      {"plain text", "plain text", "plain text"},
      {"a&b<c>d\"e'f", "a&amp;b&lt;c&gt;d&quot;e&apos;f", "a&amp;b&lt;c&gt;d&quot;e&#39;f"},
      // Controls: references in XML, as they stand in HTML; DEL stands in both.
      {"t\tl\nr\r\x01\x1F\x7F", "t&#x09;l&#x0A;r&#x0D;&#x01;&#x1F;\x7F", "t\tl\nr\r\x01\x1F\x7F"},
      // UTF-8 of two, three and four bytes: as it stands in XML, decimal references in HTML.
      {"\xC3\xA9\xE4\xBD\x9C\xF0\x9F\x98\x80", "\xC3\xA9\xE4\xBD\x9C\xF0\x9F\x98\x80", "&#233;&#20316;&#128512;"},
      // Bytes that start no well-formed sequence stand for themselves (Latin-1) in HTML: a lone
      // continuation byte, an overlong lead, a lead past U+10FFFF, a cut sequence at the end.
      {"\x80\xC0\xAF\xF5\x80\xE4\xBD", "\x80\xC0\xAF\xF5\x80\xE4\xBD", "&#128;&#192;&#175;&#245;&#128;&#228;&#189;"},
      {"\xC3<", "\xC3&lt;", "&#195;&lt;"},
  };
  for (const Row& r : rows) {
    std::string xml = "kept:";
    fc::AppendMarkupEscaped(xml, r.text, fc::kXmlMarkup);
    EXPECT_EQ(std::string("kept:") + r.xml, xml) << r.text;
    std::string html;
    fc::AppendMarkupEscaped(html, r.text, fc::kHtmlMarkup);
    EXPECT_EQ(r.html, html) << r.text;
  }
}

TEST(MarkupEscape, WideTextKeepsEveryCharacterButTheFive) {
  std::wstring out;
  fc::AppendMarkupEscaped(out, L"<a href='x'>\u00E9\u4F5C\t&\"</a>", fc::kHtmlMarkupOnly);
  EXPECT_EQ(L"&lt;a href=&#39;x&#39;&gt;\u00E9\u4F5C\t&amp;&quot;&lt;/a&gt;", out);
}

}  // namespace
