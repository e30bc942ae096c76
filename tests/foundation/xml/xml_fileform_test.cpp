// The file-form printer against TinyXML's own Print: the same bytes for parsed documents
// and for trees built through the API, escapes, references, control bytes, non-ASCII text,
// quotes in attributes, CDATA, comments, unknown nodes and declarations included.
#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <random>
#include <string>

#include "foundation/core/textcodec.h"
#include "foundation/xml/nrxml.h"
#include "tests/foundation/xml/scratch_files.h"

namespace {

std::string LibraryPrint(const TiXmlNode& node) {
  char* buffer = nullptr;
  size_t length = 0;
  FILE* memory = open_memstream(&buffer, &length);
  EXPECT_NE(memory, nullptr);
  if (memory == nullptr) return std::string();
  node.Print(memory, 0);
  std::fclose(memory);
  std::string out(buffer != nullptr ? buffer : "", length);
  std::free(buffer);
  return out;
}

std::string OurPrint(const TiXmlNode& node) {
  std::string out;
  nrXmlAppendFileForm(node, out);
  return out;
}

// Both printers over a document and over each of its elements (a branch prints alone).
void ExpectSameEverywhere(const TiXmlNode& node, const std::string& label) {
  EXPECT_EQ(OurPrint(node), LibraryPrint(node)) << label;
  for (const TiXmlNode* child = node.FirstChild(); child != nullptr; child = child->NextSibling()) {
    if (child->ToElement() != nullptr) ExpectSameEverywhere(*child, label);
  }
}

// The escapes as bytes: every '&' as an entity (a reference in a value is not passed on),
// control bytes as upper-case hex references, bytes from 0x7F up as they are.
TEST(XmlFileForm, EscapesAreTheseBytes) {
  TiXmlElement element("E");
  element.SetAttribute("a", "say \"&#x41;\"");
  element.LinkEndChild(new TiXmlText("<&#x41;>\t\n\x1f\x7f\xC3\xA9'"));
  EXPECT_EQ(OurPrint(element),
            "<E a='say &quot;&amp;#x41;&quot;'>&lt;&amp;#x41;&gt;&#x09;&#x0A;&#x1F;\x7f\xC3\xA9&apos;</E>");
}

TEST(XmlFileForm, ParsedDocumentsPrintAsTheLibraryPrintsThem) {
  TiXmlBase::SetCondenseWhiteSpace(false);  // as this layer parses
  const char* documents[] = {
      "<?xml version=\"1.0\" encoding=\"UTF-8\" standalone=\"yes\" ?>\n<Job><Name>a</Name></Job>",
      "<?xml version=\"1.0\"?><A/>",
      "<?xml encoding=\"UTF-8\"?><A></A>",
      "<A><B>x &amp; y &lt;z&gt; &quot;q&quot; &apos;s&apos;</B></A>",
      "<A><T>&#x0A;00000001 0 0&#x0A;00000002 0 0&#x0A;</T></A>",
      "<A><T>\ttab\nline\r\nend </T><U>  </U></A>",
      "<A><T>h\xC3\xA9llo \xE2\x82\xAC \xF0\x9F\x98\x80</T></A>",
      "<A x=\"1\" y='say \"hi\"' z=\"it&apos;s\" w=\"a&amp;b&lt;\"/>",
      "<A e=\"\"><B f=\"\xC3\xA9\">t</B></A>",
      "<A>before<B/>between<C>c</C>after</A>",
      "<A><![CDATA[raw <b> & stuff]]></A>",
      "<A><B>text</B><![CDATA[x]]><C/></A>",
      "<!-- top comment --><A><!--inner--><B/></A>",
      "<!DOCTYPE A><A/>",
      "<A><B><C><D><E>deep</E></D></C></B></A>",
      "<A><B></B><C> </C><D>&#x41;&#x3c;</D></A>",
      "<A>&#x263A;&#9786;</A>",
      "<A><B>1</B><B>2</B><B>3</B></A>",
  };
  for (const char* text : documents) {
    TiXmlDocument document;
    document.Parse(text, nullptr, TIXML_ENCODING_UTF8);
    ASSERT_FALSE(document.Error()) << text << ": " << document.ErrorDesc();
    ExpectSameEverywhere(document, text);
  }
}

// Values set through the API reach the printer unescaped: references without their ';',
// a '&' near the end, every control byte, a zero byte (the library's "%s" stops there).
TEST(XmlFileForm, ValuesSetThroughTheApiPrintAsTheLibraryPrintsThem) {
  const std::string values[] = {
      "&#x41;",   "&#x41",      "&#x",       "&#",     "a&#xZ;b&",  "&#x;;",     "x&#x1234567",
      "&&&#x2;;", std::string("a\0b", 3), std::string("&#x\0;z", 6), "\x01\x02\x1f\x20\x7f\x80\xff",
      "\"'<>&",   "",           "plain text",
  };
  for (const std::string& value : values) {
    TiXmlDocument document;
    document.LinkEndChild(new TiXmlDeclaration("1.0", "", "no"));
    auto* root = new TiXmlElement("Root");
    document.LinkEndChild(root);
    root->SetAttribute("v", value.c_str());
    auto* raw = new TiXmlElement("Raw");
    root->LinkEndChild(raw);
    raw->LinkEndChild(new TiXmlText(value));
    auto* mixed = new TiXmlElement("Mixed");
    root->LinkEndChild(mixed);
    mixed->LinkEndChild(new TiXmlText(value));
    mixed->LinkEndChild(new TiXmlElement("E"));
    auto* cdata = new TiXmlText(value);
    cdata->SetCDATA(true);
    mixed->LinkEndChild(cdata);
    raw->SetAttribute("n", value);
    ExpectSameEverywhere(document, "value of " + std::to_string(value.size()) + " bytes");
  }
}

// Random trees of random bytes: names from a small alphabet, texts and attribute values from
// every byte but zero, with '&', '#', 'x' and ';' frequent so that references are cut in
// every way.
TEST(XmlFileForm, RandomTreesPrintAsTheLibraryPrintsThem) {
  std::mt19937 random(20261214);
  auto pick = [&](int n) { return static_cast<int>(random() % static_cast<unsigned>(n)); };
  auto text = [&] {
    std::string s;
    const int n = pick(12);
    for (int i = 0; i < n; ++i) {
      const char frequent[] = {'&', '#', 'x', ';', '"', '\'', '<', '>', '\n', '\t', 'a', '\xC3', '\xA9'};
      s += pick(2) == 0 ? frequent[pick(sizeof frequent)] : static_cast<char>(1 + pick(255));
    }
    return s;
  };
  auto name = [&] { return std::string(1, static_cast<char>('a' + pick(3))) + std::to_string(pick(10)); };
  for (int round = 0; round < 300; ++round) {
    TiXmlDocument document;
    if (pick(2) == 0) document.LinkEndChild(new TiXmlDeclaration(pick(2) ? "1.0" : "", pick(2) ? "UTF-8" : "", pick(2) ? "yes" : ""));
    auto* root = new TiXmlElement(name());
    document.LinkEndChild(root);
    std::vector<TiXmlElement*> open = {root};
    for (int step = 0, steps = pick(25); step < steps; ++step) {
      TiXmlElement* parent = open[static_cast<size_t>(pick(static_cast<int>(open.size())))];
      switch (pick(6)) {
        case 0: parent->SetAttribute(name(), text()); break;
        case 1: {
          auto* child = new TiXmlElement(name());
          parent->LinkEndChild(child);
          open.push_back(child);
          break;
        }
        case 2: {
          auto* t = new TiXmlText(text());
          t->SetCDATA(pick(4) == 0);
          parent->LinkEndChild(t);
          break;
        }
        case 3: {
          auto* c = new TiXmlComment();
          c->SetValue(text());
          parent->LinkEndChild(c);
          break;
        }
        default: parent->LinkEndChild(new TiXmlText(text())); break;
      }
    }
    if (pick(3) == 0) {
      auto* c = new TiXmlComment();
      c->SetValue("after");
      document.LinkEndChild(c);
    }
    ExpectSameEverywhere(document, "round " + std::to_string(round));
    if (HasFailure()) break;
  }
}

std::string WithCrLf(const std::string& text) {
  std::string out;
  for (const char c : text) {
    if (c == '\n') out += '\r';
    out += c;
  }
  return out;
}

// A document of several hundred kilobytes goes to the file in pieces, and is printed for a
// caller at once (and so does a text many pieces long): both hold the library's print in the CR LF form, a line feed inside a
// comment or CDATA section included, whichever piece it falls in; with a byte-order mark
// it begins with EF BB BF.
TEST(XmlFileForm, LargeDocumentsAreWrittenAsTheLibraryPrintsThemWithCrLf) {
  std::string text = "<?xml version=\"1.0\" encoding=\"UTF-8\" standalone=\"yes\" ?>\n<Job>";
  for (int i = 0; i < 8000; ++i) {
    text += "<Task n=\"" + std::to_string(i) + "\"><Params>{" + std::to_string(i) + "}&#x0A;\xC3\xA9</Params>";
    if (i % 7 == 0) text += "<!-- line\nbreak -->";
    if (i % 11 == 0) text += "<![CDATA[raw\nline]]>";
    text += "</Task>";
  }
  // A text many pieces long, printed a slice at a time: references and characters outside
  // ASCII fall on every boundary.
  text += "<Tasks>&#x0A;";
  for (int i = 0; i < 3000; ++i) text += std::to_string(i) + " \xE2\x82\xAC&lt;0&#x0A;";
  text += "</Tasks></Job>";
  TiXmlBase::SetCondenseWhiteSpace(false);  // as the layer parses
  TiXmlDocument reference;
  reference.Parse(text.c_str(), nullptr, TIXML_ENCODING_UTF8);
  ASSERT_FALSE(reference.Error());
  const std::string expected = WithCrLf(LibraryPrint(reference));
  ASSERT_GT(expected.size(), 512u * 1024);

  ScratchFolder dir;
  for (const bool bom : {false, true}) {
    nrXml xml;
    ASSERT_TRUE(bom ? xml.Parse((L"\uFEFF" + fc::Utf8ToWide(text)).c_str()) : xml.Parse(text.c_str()));
    ASSERT_TRUE(xml.OpenWrite(dir.WideFile("large.xml").c_str()));
    ASSERT_TRUE(xml.Write());
    ASSERT_TRUE(xml.Close());
    EXPECT_EQ(ReadBytes(dir.File("large.xml")), (bom ? "\xEF\xBB\xBF" : "") + expected) << "byte-order mark " << bom;
    // The same bytes printed for a caller that writes them itself.
    std::string printed = "left over";
    xml.PrintFile(printed);
    EXPECT_TRUE(printed == (bom ? "\xEF\xBB\xBF" : "") + expected) << "byte-order mark " << bom;
  }
}

}  // namespace
