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

// A long text is looked at sixteen bytes at a time: each character to escape (and bytes one
// bit away from one, which stand) is found wherever it stands around those blocks, alone and
// beside another, as it is escaped in a text too short for blocks.
TEST(MarkupEscape, EveryCharacterToEscapeIsFoundWhereverItStands) {
  const char* const characters[] = {"&", "<", ">", "\"", "'", "\t", "\n", "\x01", "\x1F", "\xC3\xA9", "\xE4\xBD\x9C",
                                    "$", "=", "?", "#", "!", "(", " ", "\x7F", "\xC3"};
  const fc::MarkupForm forms[] = {fc::kXmlMarkup, fc::kHtmlMarkup, fc::kHtmlMarkupOnly};
  const auto escaped = [](const std::string& text, fc::MarkupForm form) {
    std::string out;
    fc::AppendMarkupEscaped(out, text, form);
    return out;
  };
  for (const fc::MarkupForm form : forms) {
    for (const char* c : characters) {
      const std::string alone = escaped(c, form);
      for (size_t at = 0; at < 40; ++at) {
        const std::string before(at, 'a');
        const std::string after(40 - at, 'b');
        EXPECT_EQ(escaped(before + c + after, form), before + alone + after) << "at " << at << " of " << c;
        // A second one further on, in the same block or the next.
        for (const size_t gap : {1u, 7u, 15u, 16u, 17u}) {
          const std::string text = before + c + std::string(gap, 'x') + "<" + after;
          EXPECT_EQ(escaped(text, form), before + alone + std::string(gap, 'x') + "&lt;" + after)
              << "at " << at << " gap " << gap << " of " << c;
        }
      }
    }
  }
}

TEST(MarkupEscape, WideTextKeepsEveryCharacterButTheFive) {
  std::wstring out;
  fc::AppendMarkupEscaped(out, L"<a href='x'>\u00E9\u4F5C\t&\"</a>", fc::kHtmlMarkupOnly);
  EXPECT_EQ(L"&lt;a href=&#39;x&#39;&gt;\u00E9\u4F5C\t&amp;&quot;&lt;/a&gt;", out);
}

}  // namespace
