// The document layer's limits: a document nested deeper than the limit, in any form and
// whichever of its two parses reads it, is refused while it is parsed (nothing deeper is
// read, no node is kept, the refusal is logged, naming the file when it came from one); a
// text that ends inside a multi-byte character is refused before any parse; a document at
// the limit reads whole.
#include <gtest/gtest.h>

#include <fstream>
#include <string>
#include <vector>

#include "foundation/core/globallog.h"
#include "foundation/xml/characterend.h"
#include "foundation/xml/depthparse.h"
#include "foundation/xml/nrxml.h"
#include "foundation/xml/plainparse.h"

namespace {

std::string Nested(int depth, const std::string& inner = "x") {
  std::string text;
  for (int i = 0; i < depth; ++i) text += "<a>";
  text += inner;
  for (int i = 0; i < depth; ++i) text += "</a>";
  return text;
}

class RecordingLog : public nrSysLogCB {
 public:
  RecordingLog() { QS_SetDefaultLoggerCB(this); }
  ~RecordingLog() override { QS_ResetDefaultLoggerForTests(); }
  void Log(uint32_t level, const wchar_t* text) override {
    if (level == LOG_ERROR) errors.push_back(text);
  }
  void LogComplete() override {}
  std::vector<std::wstring> errors;
};

TEST(XmlNesting, RefusesTextThatEndsInsideACharacter) {
  struct Case {
    std::string text;
    bool cut;
  };
  const Case cases[] = {
      {"<r>\xC3\xA9</r>", false},      // é whole, inside the element
      {"<r>\xC3\xA9", false},          // ends right after a whole character
      {"<r>\xE2\x82\xAC", false},      // € whole at the end
      {"<r>\xF0\x9F\x98\x80", false},  // a four-byte character whole at the end
      {"<r>\xC3", true},               // two-byte lead, nothing after it
      {"<r>\xE2\x82", true},           // three-byte character missing its last byte
      {"<r>\xE2" "a", true},           // a lead whose length reaches past the end
      {"<r>\xF0\x9F\x98", true},       // four-byte character missing its last byte
      {"\xC3", true},
      {"", false},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(nrXmlEndsInsideCharacter(c.text.data(), c.text.size()), c.cut) << ::testing::PrintToString(c.text);
  }
}

TEST(XmlNesting, TheQuickParseDeclinesPastTheLimit) {
  TiXmlDocument document;
  EXPECT_NE(nrParsePlainXml(Nested(3).c_str(), document, 3), nullptr);
  EXPECT_NE(nrParsePlainXml("<r><a><b><c/></b></a></r>", document, 3), nullptr);
  EXPECT_EQ(nrParsePlainXml(Nested(4).c_str(), document, 3), nullptr);
  EXPECT_EQ(document.FirstChild(), nullptr);
  EXPECT_EQ(nrParsePlainXml(Nested(200000).c_str(), document), nullptr);
}

// An element with count attributes a0="0" a1="1" ...; closing is "/>" or "><![CDATA[x]]></e>"
// (a form only TinyXML's parse reads).
std::string WithAttributes(int count, const std::string& closing = "/>") {
  std::string text = "<e";
  for (int i = 0; i < count; ++i) text += " a" + std::to_string(i) + "=\"" + std::to_string(i) + "\"";
  return text + closing;
}

// An element holds at most kXmlAttributeLimit attributes, in either parse: one at the limit is
// read whole, fifty thousand on one element are refused where the limit is passed (TinyXML's
// list of attributes made them cost minutes), and fifty thousand spread over elements are read.
TEST(XmlNesting, AnElementHoldsAtMostTheAttributeLimit) {
  const std::string cdata = "><![CDATA[x]]></e>";
  std::string spread = "<r>";
  for (int i = 0; i < 500; ++i) spread += WithAttributes(100);
  spread += "</r>";
  struct Case {
    const char* what;
    std::string text;
    bool read;
  };
  const Case cases[] = {
      {"at the limit, plain", WithAttributes(kXmlAttributeLimit), true},
      {"at the limit, TinyXML's form", WithAttributes(kXmlAttributeLimit, cdata), true},
      {"one more, plain", WithAttributes(kXmlAttributeLimit + 1), false},
      {"50000, plain", WithAttributes(50000), false},
      {"50000, TinyXML's form", WithAttributes(50000, cdata), false},
      {"50000 over 500 elements", spread, true},
  };
  for (const Case& c : cases) {
    nrXmlDocument document;
    EXPECT_EQ(document.Parse(c.text.c_str()) != nullptr, c.read) << c.what;
    EXPECT_EQ(document.Error(), !c.read) << c.what;
    if (c.read && c.text.rfind("<e", 0) == 0) {
      int attributes = 0;
      for (const TiXmlAttribute* a = document.RootElement()->FirstAttribute(); a != nullptr; a = a->Next()) ++attributes;
      EXPECT_EQ(attributes, kXmlAttributeLimit) << c.what;
    }
    TiXmlDocument limited;
    nrParseXmlWithinDepth(limited, c.text.c_str(), TIXML_ENCODING_UTF8);
    EXPECT_EQ(limited.Error(), !c.read) << c.what;
    TiXmlDocument plain;
    if (!c.read) {
      EXPECT_EQ(nrParsePlainXml(c.text.c_str(), plain), nullptr) << c.what;
    }
  }
}

TEST(XmlNesting, TheDocumentRefusesADeepDocumentAndStillReadsOneAtTheLimit) {
  RecordingLog log;
  nrXmlDocument document;
  const std::string atLimit = Nested(kXmlNestingLimit);
  ASSERT_NE(document.Parse(atLimit.c_str()), nullptr) << document.ErrorDesc();
  const TiXmlNode* node = document.RootElement();
  int depth = 0;
  for (; node != nullptr && node->ToElement() != nullptr; node = node->FirstChild()) ++depth;
  EXPECT_EQ(depth, kXmlNestingLimit);

  // Deep enough to exhaust a thread's stack in a recursive parse, plain or in the forms that
  // TinyXML's parse reads (a check before the parse that skipped "<?" up to "?>" let the
  // second one through): the parse fails instead, keeping nothing.
  const std::string deep[] = {
      Nested(kXmlNestingLimit + 1),
      Nested(200000),
      "<!-- c -->" + Nested(200000),
      "<?x>" + Nested(200000),
      "<?xml version=\"1.0\" >" + Nested(200000),
      "<r><?pi>" + Nested(200000) + "</r>",
      "<!DOCTYPE r>" + Nested(200000, "<![CDATA[x]]>"),
  };
  for (const std::string& text : deep) {
    EXPECT_EQ(document.Parse(text.c_str()), nullptr) << text.substr(0, 40);
    EXPECT_TRUE(document.Error());
    EXPECT_TRUE(document.TooDeep());
    EXPECT_EQ(document.RootElement(), nullptr);
  }
  // A document ending inside a character is refused whole.
  EXPECT_EQ(document.Parse("<r>t\xE2\x82"), nullptr);
  EXPECT_TRUE(document.EndsInsideCharacter());
  // The document reads again afterwards.
  ASSERT_NE(document.Parse("<r><a>\xE2\x82\xAC</a></r>"), nullptr);
  EXPECT_STREQ(document.RootElement()->FirstChildElement("a")->GetText(), "\xE2\x82\xAC");
  EXPECT_FALSE(document.TooDeep());

  // The layer's parses log the refusal; a file's names the file.
  nrXml xml;
  const std::string deepAfterInstruction = "<?xml version=\"1.0\" encoding=\"UTF-8\"?><?x>" + Nested(200000);
  EXPECT_FALSE(xml.Parse(deepAfterInstruction.c_str()));
  EXPECT_TRUE(xml.NoChildren());
  const std::string path = ::testing::TempDir() + "deep.xml";
  std::ofstream(path) << deepAfterInstruction;
  const std::wstring wide(path.begin(), path.end());
  EXPECT_FALSE(xml.OpenRead(wide.c_str()));
  xml.Close();
  std::remove(path.c_str());
  ASSERT_EQ(log.errors.size(), 2u);
  EXPECT_EQ(log.errors[0], L"An XML document was not read: its elements nest deeper than 256 levels.");
  EXPECT_EQ(log.errors[1], L"The file " + wide + L" was not read: its elements nest deeper than 256 levels.");
}

}  // namespace
