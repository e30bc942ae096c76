// The quick parse against TinyXML's: where it takes a document, the same nodes, values and
// attributes, and the same end; what it declines, TinyXML parses. Documents from a table of
// edge cases and from a generator of plain and not-so-plain text.
#include <gtest/gtest.h>

#include <functional>
#include <random>
#include <string>

#include "foundation/xml/nrxml.h"
#include "foundation/xml/plainparse.h"
#include "tests/foundation/xml/treediff.h"

namespace {

// Parses text both ways; true when the quick parse took it (and then matched TinyXML).
bool ExpectQuickParseSameAsTinyXml(const std::string& text) {
  TiXmlBase::SetCondenseWhiteSpace(false);  // as the layer parses
  TiXmlDocument library;
  const char* libraryEnd = library.Parse(text.c_str(), nullptr, TIXML_ENCODING_UTF8);
  TiXmlDocument quick;
  const char* quickEnd = nrParsePlainXml(text.c_str(), quick);
  if (quickEnd == nullptr) {
    EXPECT_EQ(quick.FirstChild(), nullptr) << text;
    return false;
  }
  EXPECT_FALSE(library.Error()) << text << "\n" << library.ErrorDesc();
  // TinyXML ends at null when nothing follows the last node.
  EXPECT_STREQ(quickEnd, libraryEnd != nullptr ? libraryEnd : "") << text;
  EXPECT_EQ(Difference(library, quick, ""), "") << text;
  return true;
}

TEST(XmlPlainParse, TakesPlainDocumentsAsTinyXmlReadsThem) {
  const char* documents[] = {
      "<A/>",
      "  \n\t<A />  \n",
      "<?xml version=\"1.0\" encoding=\"UTF-8\" standalone=\"yes\" ?>\n<Job><Name>a</Name></Job>\n",
      "<?XML version='1.0'?><A></A>",
      "<A><B>x &amp; y &lt;z&gt; &quot;q&quot; &apos;s&apos;</B></A>",
      "<A><T>&#x0A;00000001 0&#x0A;&#10;&#x41;&#65;&#x263A;&#x1F600;&#0;&#x0;</T></A>",
      "<A><T>\ttab\nline end </T><U>  </U><V>\n</V></A>",
      "<A>  lead and trail  <B/>  mid  <C/>\n</A>",
      "<A><T>h\xC3\xA9llo \xE2\x82\xAC \xF0\x9F\x98\x80</T></A>",
      "<A x=\"1\" y='say \"hi\"' z=\"it&apos;s\" w=\"a&amp;b&lt;\" v=\"<>\" u=''/>",
      "<A x = \"1\"\ty\n=\n'2'  ></A >",
      "<A x=\"1\"y=\"2\"/>",
      "<a.b-c:d_e F9=\"\xC3\xA9\"><_x/></a.b-c:d_e>",
      "<A><B><C><D><E>deep</E></D></C></B></A>",
      "<A/><B/>",
      "<A>\xEF\xBB\xBFtext</A>",
      "<A><!-- c --></A>",
      "<!-- c --><A/><!--after-->",
      "<A>x<!-- a -- b & <c> &amp; \xC3\xA9 -->y<!---->  <B/></A>",
      "<A><!-->--><!--->--></A>",
      "<A>\n    <!--hTask State Elapsed-->\n    <T>1</T>\n</A>",
  };
  int taken = 0;
  for (const char* text : documents) taken += ExpectQuickParseSameAsTinyXml(text);
  EXPECT_GE(taken, 20);
}

// Forms outside the plain one: declined (TinyXML parses them, or fails on them).
TEST(XmlPlainParse, DeclinesWhatItDoesNotRead) {
  const char* documents[] = {
      "",
      "   ",
      "text",
      "<A>",
      "<A>text",
      "<A></B>",
      "<A></AB>",
      "<A><!-- c",
      "<A><!-- c -></A>",
      "<A><!- c --></A>",
      "<A><!-- a\r\nb --></A>",
      "<A><![CDATA[x]]></A>",
      "<!DOCTYPE A><A/>",
      "<A/><?pi x?>",
      "<A x=1/>",
      "<A x=\"1\" x=\"2\"/>",
      "<A>a\r\nb</A>",
      "<A>&#X41;</A>",
      "<A>a &b; c</A>",
      "<A>a & c</A>",
      "<A>&amp</A>",
      "<A>&#x;</A>",
      "<A>&#x41</A>",
      "<A>&#x1234567;</A>",
      "<A>&#xZ;</A>",
      "<A>\xC3</A>",
      "<A>\xC3<B/></A>",
      "<A>\xFF</A>",
      "<\xC3\xA9/>",
      "<A\xC3\xA9/>",
      "\xEF\xBB\xBF<A/>",
      "<A/> trailing",
      "<A x=\"1/>",
      "<1/>",
  };
  for (const char* text : documents) EXPECT_FALSE(ExpectQuickParseSameAsTinyXml(text)) << text;
}

// The text and attribute scanner looks at a block of bytes at a time: each byte it must stop
// at, set at every place in a text and an attribute value and at every distance from the
// document's end, is read as TinyXML reads it, or declines the document as it did.
TEST(XmlPlainParse, EveryByteToStopAtIsFoundWhereverItStands) {
  const struct {
    const char* piece;
    bool inText;   // taken in element text
    bool inValue;  // taken in a double-quoted attribute value
  } pieces[] = {
      {"&amp;", true, true},    {"&#x0A;", true, true},       {"&#65;", true, true},
      {"\xC3\xA9", true, true}, {"\xE2\x82\xAC", true, true}, {"'", true, true},
      {"\"", true, false},      {"<", false, true},           {">", true, true},
      {"\r", false, false},     {"&", false, false},          {"\xFF", false, false},
      {"\xC3", false, false},
  };
  for (const auto& p : pieces) {
    for (int before = 0; before <= 34; ++before) {
      for (int after = 0; after <= 20; ++after) {
        const std::string text = std::string(before, 'a') + p.piece + std::string(after, 'b');
        const std::string inText = "<A>" + text + "</A>";
        const std::string inValue = "<A v=\"" + text + "\"/>";
        // A text of white space only is no node: a carriage return alone is passed over.
        const bool blank = before + after == 0 && std::string(p.piece) == "\r";
        EXPECT_EQ(ExpectQuickParseSameAsTinyXml(inText), p.inText || blank) << inText;
        EXPECT_EQ(ExpectQuickParseSameAsTinyXml(inValue), p.inValue) << inValue;
        // The document ends inside the text: the scan meets the closing zero.
        EXPECT_FALSE(ExpectQuickParseSameAsTinyXml("<A>" + text)) << text;
        if (HasFailure()) return;
      }
    }
  }
}

// Generated documents: names from a small alphabet, attributes with either quote, texts of
// white space, ASCII, UTF-8, named entities, references and stray '&', nested at random with
// comments among the elements; a few are spoilt at a random place.
TEST(XmlPlainParse, GeneratedDocumentsMatchTinyXml) {
  std::mt19937 random(1214);
  auto pick = [&](int n) { return static_cast<int>(random() % static_cast<unsigned>(n)); };
  const char* pieces[] = {" ", "\n", "\t", "a", "Zq", "0 1", "\xC3\xA9", "\xE2\x82\xAC", "\xF0\x9F\x98\x80", "&amp;",
                          "&lt;", "&gt;", "&quot;", "&apos;", "&#x0A;", "&#10;", "&#x263a;", "&#0;", "& ", "&x;",
                          "&am", ">", "'", "\"", "/", "=", "?"};
  auto text = [&](char quote) {
    std::string s;
    for (int i = 0, n = pick(6); i < n; ++i) {
      std::string piece = pieces[pick(sizeof pieces / sizeof pieces[0])];
      if (piece.size() == 1 && piece[0] == quote) piece = "&quot;";
      s += piece;
    }
    return s;
  };
  auto name = [&] { return std::string(1, static_cast<char>('a' + pick(3))) + (pick(2) ? "" : "-1.x"); };
  std::function<std::string(int)> element = [&](int depth) {
    const std::string n = name();
    std::string s = "<" + n;
    for (int i = 0, count = pick(3); i < count; ++i) {
      const char quote = pick(2) ? '"' : '\'';
      s += std::string(pick(2) ? " " : "\n ") + "k" + std::to_string(i) + (pick(4) ? "=" : " = ") + quote + text(quote) + quote;
    }
    if (pick(4) == 0) return s + (pick(2) ? "/>" : " />");
    s += ">";
    for (int i = 0, count = depth < 4 ? pick(4) : 0; i < count; ++i) {
      s += text('<');
      s += pick(5) ? element(depth + 1) : "<!--" + text('-') + "-->";
    }
    s += text('<');
    return s + "</" + n + (pick(5) ? ">" : " >");
  };
  int taken = 0;
  for (int round = 0; round < 2000; ++round) {
    std::string document = pick(3) ? "" : "<?xml version=\"1.0\" encoding=\"UTF-8\" ?>\n";
    document += element(0) + (pick(2) ? "\n" : "");
    if (pick(10) == 0) document.insert(static_cast<size_t>(pick(static_cast<int>(document.size()))), pick(2) ? "<" : "&#");
    taken += ExpectQuickParseSameAsTinyXml(document);
    if (HasFailure()) break;
  }
  EXPECT_GT(taken, 500);  // most are plain; the stray '&' pieces spoil the rest
}

}  // namespace
