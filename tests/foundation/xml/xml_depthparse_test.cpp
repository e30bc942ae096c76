// TinyXML's parse with the nesting limited, against TinyXML's own parse: the same nodes, end,
// error and byte-order-mark flag for documents of every form TinyXML reads (and for broken
// ones), in each encoding and white-space setting; and, in every form of nesting, a document
// at the limit read as TinyXML reads it, one level more refused inside the parse, and one
// nested far past any stack refused without reading it deeper.
#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <functional>
#include <random>
#include <string>
#include <vector>

#include "foundation/xml/characterend.h"
#include "foundation/xml/depthparse.h"
#include "tests/foundation/xml/treediff.h"

namespace {

// The document as SaveFile writes it (a byte-order mark first when the parse saw one).
std::string Saved(const TiXmlDocument& document) {
  char* data = nullptr;
  size_t size = 0;
  FILE* file = open_memstream(&data, &size);
  document.SaveFile(file);
  std::fclose(file);
  std::string text(data, size);
  std::free(data);
  return text;
}

long Offset(const char* end, const std::string& text) { return end == nullptr ? -1 : end - text.c_str(); }

// Parses text with TinyXML and with the limited parse, in one encoding; every difference
// fails the test.
void ExpectLimitedParseSameAsTinyXml(const std::string& text, TiXmlEncoding encoding) {
  TiXmlDocument library;
  const char* libraryEnd = library.Parse(text.c_str(), nullptr, encoding);
  TiXmlDocument limited;
  bool tooDeep = true;
  const char* limitedEnd = nrParseXmlWithinDepth(limited, text.c_str(), encoding, kXmlNestingLimit, &tooDeep);
  const std::string where = ::testing::PrintToString(text) + " in encoding " + std::to_string(encoding) +
                            (TiXmlBase::IsWhiteSpaceCondensed() ? ", condensed" : "");
  EXPECT_FALSE(tooDeep) << where;
  EXPECT_EQ(Offset(limitedEnd, text), Offset(libraryEnd, text)) << where;
  EXPECT_EQ(limited.Error(), library.Error()) << where;
  EXPECT_EQ(limited.ErrorId(), library.ErrorId()) << where << ": " << library.ErrorDesc();
  EXPECT_EQ(Difference(library, limited, ""), "") << where;
  EXPECT_EQ(Saved(limited), Saved(library)) << where;
}

void ExpectSameInEverySetting(const std::string& text) {
  for (const bool condense : {false, true}) {
    TiXmlBase::SetCondenseWhiteSpace(condense);
    for (const TiXmlEncoding encoding : {TIXML_ENCODING_UNKNOWN, TIXML_ENCODING_UTF8, TIXML_ENCODING_LEGACY}) {
      ExpectLimitedParseSameAsTinyXml(text, encoding);
    }
  }
  TiXmlBase::SetCondenseWhiteSpace(false);
}

TEST(XmlDepthParse, ReadsEveryFormAsTinyXmlDoes) {
  const char* documents[] = {
      // Plain documents.
      "<A/>", "  \n\t<A />  \n", "<?xml version=\"1.0\" encoding=\"UTF-8\" standalone=\"yes\" ?>\n<Job><N>a</N></Job>\n",
      "<?XML version='1.0'?><A></A>", "<A><B>x &amp; y &lt;z&gt; &quot;q&quot; &apos;s&apos;</B></A>",
      "<A><T>&#x0A;0&#10;&#x41;&#65;&#x263A;&#x1F600;&#0;</T></A>", "<A>  lead and trail  <B/>  mid  <C/>\n</A>",
      "<A><T>h\xC3\xA9llo \xE2\x82\xAC \xF0\x9F\x98\x80</T></A>",
      "<A x=\"1\" y='say \"hi\"' z=\"it&apos;s\" w=\"a&amp;b&lt;\" v=\"<>\" u=''/>", "<A x = \"1\"\ty\n=\n'2'  ></A >",
      "<A x=\"1\"y=\"2\"/>", "<a.b-c:d_e F9=\"\xC3\xA9\"><_x/></a.b-c:d_e>", "<A/><B/>",
      // Processing instructions, declarations and unknown nodes, which end at the first '>'.
      "<?x><r/>", "<?x?><r/>", "<?pi a > b ?><r/>", "<?xml version=\"1.0\" ><r/>", "<?xml?><r/>",
      "<?xml version='1.0' encoding='ISO-8859-1'?><r>\xE9</r>", "<?xml version='1.0' encoding='utf8'?><r>\xC3\xA9</r>",
      "<?xml version='1.0' encoding=''?><r/>", "<?xml version='1.0' foo bar='1' ?><r/>", "<r><?pi></r>",
      "<r><?pi?>t</r>", "<r><?xml version='1.0'?></r>", "<r><!x></r>", "<r><!x y='>'>z</r>", "< r/>", "<r>< a/></r>",
      "<r><1/></r>", "<r><-/></r>",
      // Comments and CDATA sections.
      "<!-- c --><r/>", "<r><!-- <a><a> --></r>", "<r><!-- a -- b ---></r>", "<r><![CDATA[<a>]]></r>",
      "<r>t<![CDATA[ x ]]>u</r>", "<r><![CDATA[]]></r>", "<!--c--><!DOCTYPE x><?p?><r/><!--after-->",
      // Document types.
      "<!DOCTYPE r><r/>", "<!DOCTYPE r SYSTEM \"r.dtd\"><r/>", "<!DOCTYPE r [<!ELEMENT r ANY>]><r/>",
      // White space, marks and references.
      "\xEF\xBB\xBF<r/>", "\xEF\xBB\xBF<?xml version='1.0' encoding='ISO-8859-1'?><r>\xE9</r>", "<r>\xEF\xBF\xBE</r>",
      "<\xEF\xBB\xBFr/>", "<r>\xEF\xBB\xBFtext</r>", "<r>a &unknown; b &#x41; &#65; &amp</r>", "<r x='&amp;&#x3C;'/>",
      "<r>a\r\nb</r>", "<r>\n  \n</r>", "<r> <a/> </r>", "<r>&#X41;&#x;&#x41</r>", "<r a='>'/>",
      // Broken documents: each ends with TinyXML's error, or TinyXML's quiet stop.
      "", "   ", "text", "<", "<r", "<r/", "<r/x>", "<r>", "<r>text", "<r><a>", "<r></b>", "<r></rr>", "<r></ r>",
      "<r></r", "<r a='1' a='2'/>", "<r a=1 b=2/>", "<r a=1\"/>", "<r a=\"x/>", "<r a='x'", "<r a/>", "<r a=/>",
      "<r/> tail", "<r/><", "<r><![CDATA[open", "<r><!-- open", "<r><?xml ", "<?xml version='1.0'", "<r><!x",
      "<r/><![CDATA[x]]>", "]]><r/>", "<r>\xC3</r>", "<\xC3\xA9/>", "<r\xC3\xA9/>", "<r>\xFF</r>",
  };
  for (const char* text : documents) ExpectSameInEverySetting(text);
}

// Generated documents of every node kind, nested at random, some of them spoilt at a random
// place by a piece of markup or cut short.
TEST(XmlDepthParse, GeneratedDocumentsMatchTinyXml) {
  std::mt19937 random(5713);
  auto pick = [&](int n) { return static_cast<int>(random() % static_cast<unsigned>(n)); };
  const char* texts[] = {" ", "\n", "\t", "a", "Zq", "\xC3\xA9", "\xE2\x82\xAC", "&amp;", "&lt;", "&#x41;",
                         "&#10;", "& ", "&x;", ">", "'", "\"", "/", "=", "?", "]]"};
  const char* markup[] = {"<!-- c -->", "<!--<a>-->", "<![CDATA[<b>x</b>]]>", "<?pi x?>", "<?p>", "<!x>",
                          "<!DOCTYPE d>", "<?xml version='1.0'?>", "<", "</", "<!", "<?", "<![CDATA[", "<!--",
                          "/>", ">", "'", "\"", "&#", "\xEF\xBB\xBF", "\r\n"};
  auto text = [&](char quote) {
    std::string s;
    for (int i = 0, n = pick(4); i < n; ++i) {
      std::string piece = texts[pick(sizeof texts / sizeof texts[0])];
      if (piece.size() == 1 && piece[0] == quote) piece = "&quot;";
      s += piece;
    }
    return s;
  };
  auto name = [&] { return std::string(1, static_cast<char>('a' + pick(3))) + (pick(3) ? "" : "-1.x"); };
  std::function<std::string(int)> element = [&](int depth) {
    const std::string n = name();
    std::string s = "<" + n;
    for (int i = 0, count = pick(3); i < count; ++i) {
      const char quote = pick(2) ? '"' : '\'';
      s += std::string(pick(2) ? " " : "\n ") + "k" + std::to_string(i) + (pick(4) ? "=" : " = ") + quote + text(quote) +
           quote;
    }
    if (pick(4) == 0) return s + (pick(2) ? "/>" : " />");
    s += ">";
    for (int i = 0, count = depth < 5 ? pick(5) : 0; i < count; ++i) {
      s += text('<');
      if (pick(3) == 0) {
        s += markup[pick(8)];  // a whole comment, CDATA section, instruction or unknown node
      } else {
        s += element(depth + 1);
      }
    }
    s += text('<');
    return s + "</" + n + (pick(5) ? ">" : " >");
  };
  for (int round = 0; round < 1500; ++round) {
    std::string document;
    if (pick(3) == 0) document += markup[pick(8)];
    if (pick(3) == 0) document += "<?xml version=\"1.0\" encoding=\"UTF-8\" ?>\n";
    document += element(0);
    if (pick(4) == 0) document += markup[pick(8)];
    switch (pick(6)) {
      case 0:
        document.insert(static_cast<size_t>(pick(static_cast<int>(document.size()))),
                        markup[pick(sizeof markup / sizeof markup[0])]);
        break;
      case 1:
        document.resize(static_cast<size_t>(pick(static_cast<int>(document.size()))));
        break;
      default:
        break;
    }
    // TinyXML reads a character cut at the end past the text's end: the layer refuses such
    // text before any parse, so neither parse is run on it here.
    if (nrXmlEndsInsideCharacter(document.c_str(), document.size())) continue;
    ExpectSameInEverySetting(document);
    if (HasFailure()) break;
  }
}

// A way to nest elements: the text of a document with the given number of elements open at
// the deepest point.
struct Nesting {
  const char* name;
  std::function<std::string(int)> text;
};

std::string Repeated(const std::string& piece, int times) {
  std::string text;
  text.reserve(piece.size() * static_cast<size_t>(times > 0 ? times : 0));
  for (int i = 0; i < times; ++i) text += piece;
  return text;
}

// levels elements open, each level written as open ... close.
std::function<std::string(int)> Levels(const std::string& before, const std::string& open, const std::string& close,
                                       const std::string& after = "") {
  return [=](int levels) { return before + Repeated(open, levels) + "x" + Repeated(close, levels) + after; };
}

const std::vector<Nesting>& Nestings() {
  static const std::vector<Nesting> nestings = {
      {"plain elements", Levels("", "<a>", "</a>")},
      {"after an instruction that ends at its first '>'", Levels("<?x>", "<a>", "</a>")},
      {"after a declaration with a blank before its end", Levels("<?xml version=\"1.0\" >", "<a>", "</a>")},
      {"after an instruction inside the root",
       [](int levels) { return "<r><?pi>" + Levels("", "<a>", "</a>")(levels - 1) + "</r>"; }},
      {"after a comment that holds tags", Levels("<!-- <a><a> -->", "<a>", "</a>")},
      {"a comment on every level", Levels("", "<a><!-- </a> -->", "</a>")},
      {"a CDATA section on every level", Levels("", "<a><![CDATA[</a>]]>", "</a>")},
      {"after a document type", Levels("<!DOCTYPE a SYSTEM \"a.dtd\">", "<a>", "</a>")},
      {"an unknown node on every level", Levels("", "<a><!x y='>'>", "</a>")},
      {"an instruction on every level", Levels("", "<a><?p <b> ?>", "</a>")},
      {"attributes holding '>' and \"/>\"", Levels("", "<a x='/>' y=\">\">", "</a >")},
      {"an empty element on every level", Levels("", "<a><e/>", "</a>")},
  };
  return nestings;
}

TEST(XmlDepthParse, EveryFormOfNestingIsCountedInsideTheParse) {
  for (const Nesting& n : Nestings()) {
    SCOPED_TRACE(n.name);
    // At the limit: as TinyXML reads it.
    ExpectSameInEverySetting(n.text(kXmlNestingLimit));
    // One level more: refused, nothing kept.
    for (const int levels : {kXmlNestingLimit + 1, 200000}) {
      const std::string text = n.text(levels);
      nrDepthLimitedXmlDocument document;
      EXPECT_EQ(document.Parse(text.c_str()), nullptr) << levels;
      EXPECT_TRUE(document.Error());
      EXPECT_TRUE(document.TooDeep());
      EXPECT_EQ(document.FirstChild(), nullptr);
      // The document reads again afterwards.
      document.Parse(n.text(3).c_str());
      EXPECT_FALSE(document.Error()) << document.ErrorDesc();
      EXPECT_FALSE(document.TooDeep());
      EXPECT_NE(document.RootElement(), nullptr);
    }
  }
}

TEST(XmlDepthParse, CountsTheElementsOpenAtOnce) {
  struct Case {
    const char* name;
    std::string text;
    bool tooDeep;
  };
  const Case cases[] = {
      {"at the limit", "<a><a><a>x</a></a></a>", false},
      {"one past the limit", "<a><a><a><a>x</a></a></a></a>", true},
      {"siblings do not add up", "<r><a></a><a></a><a></a><a></a><a/></r>", false},
      {"empty elements open no level", "<r><a><b><c/><c/><c /><c x='1'/></b></a></r>", false},
      {"end tags close levels", "<r><a><b></b></a><a><b></b></a></r>", false},
      {"a quoted \"/>\" does not close the tag", "<a x='/>'><a x=\"/>\"><a><a x='/>'>", true},
      {"an unfinished fourth start tag is an error first", "<a><a><a><a", false},
  };
  for (const Case& c : cases) {
    TiXmlDocument document;
    bool tooDeep = !c.tooDeep;
    nrParseXmlWithinDepth(document, c.text.c_str(), TIXML_ENCODING_UTF8, 3, &tooDeep);
    EXPECT_EQ(tooDeep, c.tooDeep) << c.name;
    if (c.tooDeep) {
      EXPECT_EQ(document.FirstChild(), nullptr) << c.name;
    }
  }
}

TEST(XmlDepthParse, AFileLoadedThroughTheDocumentIsLimitedToo) {
  std::string name = ::testing::TempDir() + "xmldepthXXXXXX";
  const int fd = mkstemp(name.data());
  ASSERT_GE(fd, 0);
  FILE* file = fdopen(fd, "w");
  const std::string deep = Nestings()[1].text(200000);
  std::fwrite(deep.data(), 1, deep.size(), file);
  std::fclose(file);
  nrDepthLimitedXmlDocument document;
  EXPECT_FALSE(document.LoadFile(name.c_str(), TIXML_ENCODING_UTF8));
  EXPECT_TRUE(document.TooDeep());
  std::remove(name.c_str());
}

}  // namespace
