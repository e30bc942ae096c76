// The check before a parse: documents nested deeper than the limit, or whose text ends inside
// a multi-byte character, are refused; every other markup is counted as the parsers read it.
#include <gtest/gtest.h>

#include <string>

#include "foundation/xml/nesting.h"
#include "foundation/xml/nrxml.h"

namespace {

std::string Nested(int depth, const std::string& inner = "x") {
  std::string text;
  for (int i = 0; i < depth; ++i) text += "<a>";
  text += inner;
  for (int i = 0; i < depth; ++i) text += "</a>";
  return text;
}

bool Safe(const std::string& text, int limit) { return nrXmlSafeToParse(text.data(), text.size(), limit); }

TEST(XmlNesting, CountsOnlyTheLevelsElementsOpen) {
  struct Case {
    const char* name;
    std::string text;
    bool safe;
  };
  const Case cases[] = {
      {"at the limit", Nested(3), true},
      {"one past the limit", Nested(4), false},
      {"siblings do not add up", "<r><a></a><a></a><a></a><a></a><a/></r>", true},
      {"empty elements open no level", "<r><a><b><c/><c/><c /><c x='1'/></b></a></r>", true},
      {"a comment's tags are text", "<r><!-- <a><a><a><a> --></r>", true},
      {"a CDATA section's tags are text", "<r><![CDATA[<a><a><a><a>]]></r>", true},
      {"a processing instruction holds none", "<?xml version=\"1.0\"?><?p <a><a><a><a>?><r/>", true},
      {"a declaration holds none", "<!DOCTYPE r><r><a><b/></a></r>", true},
      {"quoted '>' and '/' stay in the value", "<r a='>'><b c=\"/>\"><d e='x/'>t</d></b></r>", true},
      {"a quoted \"/>\" does not close the tag", "<a x='/>'><a x=\"/>\"><a><a x='/>'>", false},
      {"an unfinished start tag counts", "<a><a><a><a", false},
      {"end tags close levels", "<a><a><a></a></a></a><a><a><a></a></a></a>", true},
      {"a stray end tag does not give room", "</a></a><a><a><a><a>", false},
      {"text without markup", "plain text", true},
      {"empty text", "", true},
  };
  for (const Case& c : cases) EXPECT_EQ(Safe(c.text, 3), c.safe) << c.name << ": " << c.text;
}

TEST(XmlNesting, RefusesTextThatEndsInsideACharacter) {
  struct Case {
    std::string text;
    bool safe;
  };
  const Case cases[] = {
      {"<r>\xC3\xA9</r>", true},                 // é whole, inside the element
      {"<r>\xC3\xA9", true},                     // ends right after a whole character
      {"<r>\xE2\x82\xAC", true},                 // € whole at the end
      {"<r>\xF0\x9F\x98\x80", true},             // a four-byte character whole at the end
      {"<r>\xC3", false},                        // two-byte lead, nothing after it
      {"<r>\xE2\x82", false},                    // three-byte character missing its last byte
      {"<r>\xE2" "a", false},                    // a lead whose length reaches past the end
      {"<r>\xF0\x9F\x98", false},                // four-byte character missing its last byte
      {"\xC3", false},
  };
  for (const Case& c : cases) EXPECT_EQ(Safe(c.text, 10), c.safe) << ::testing::PrintToString(c.text);
}

TEST(XmlNesting, TheDocumentRefusesADeepDocumentAndStillReadsOneAtTheLimit) {
  nrXmlDocument document;
  const std::string atLimit = Nested(kXmlNestingLimit);
  ASSERT_NE(document.Parse(atLimit.c_str()), nullptr) << document.ErrorDesc();
  const TiXmlNode* node = document.RootElement();
  int depth = 0;
  for (; node != nullptr && node->ToElement() != nullptr; node = node->FirstChild()) ++depth;
  EXPECT_EQ(depth, kXmlNestingLimit);

  // Deep enough to exhaust a thread's stack in either parser: the parse fails instead.
  const std::string deep = Nested(200000);
  EXPECT_EQ(document.Parse(deep.c_str()), nullptr);
  EXPECT_TRUE(document.Error());
  EXPECT_EQ(document.RootElement(), nullptr);
  // Not in the plain form (a comment), so TinyXML would have read it: refused all the same.
  const std::string deepWithComment = "<!-- c -->" + Nested(200000);
  EXPECT_EQ(document.Parse(deepWithComment.c_str()), nullptr);

  // A document ending inside a character is refused whole.
  EXPECT_EQ(document.Parse("<r>t\xE2\x82"), nullptr);
  // The document reads again afterwards.
  ASSERT_NE(document.Parse("<r><a>\xE2\x82\xAC</a></r>"), nullptr);
  EXPECT_STREQ(document.RootElement()->FirstChildElement("a")->GetText(), "\xE2\x82\xAC");
}

}  // namespace
