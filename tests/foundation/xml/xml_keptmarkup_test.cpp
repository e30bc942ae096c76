// An element's content kept as its markup by a parse told its path: kept only where the
// content prints back as it stands, and in every case the document prints (file form, the
// compact form, a copy) exactly as the same document parsed into nodes.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "foundation/system/files.h"
#include "foundation/xml/keptmarkup.h"
#include "foundation/xml/nrxml.h"
#include "foundation/xml/plainparse.h"
#include "tests/foundation/xml/scratch_files.h"

namespace {

const std::vector<std::string> kKeptPath = {"Job", "JobDetails", "cmdData", "TaskList"};

// A job document with the content under the path, and the same content in an element of the
// same name off the path.
std::string KeptDocument(const std::string& content) {
  return "<?xml version=\"1.0\" encoding=\"UTF-8\" standalone=\"yes\" ?>\n<Job><Name>n</Name><JobDetails><cmdData>"
         "<Arguments>{a}</Arguments><TaskList>" + content + "</TaskList><JobParams></JobParams></cmdData>"
         "</JobDetails><Other><TaskList>" + content + "</TaskList></Other></Job>\n";
}

// The first child of the element at the names, from the document's root element down.
const TiXmlNode* KeptContentOf(nrXml& xml, const std::vector<const char*>& names) {
  const TiXmlNode* node = xml.GetDocument()->RootElement();
  for (size_t i = 1; node != nullptr && i < names.size(); ++i) node = node->FirstChildElement(names[i]);
  return node != nullptr ? node->FirstChild() : nullptr;
}

struct KeptPrints {
  std::string file;     // written to a file
  std::string printed;  // the file form printed for the caller
  std::string compact;
  std::string copy;     // the file form of a copy (TinyXML copies a text only up to a zero byte)
};

KeptPrints KeptPrintsOf(nrXml& xml, const ScratchFolder& dir) {
  KeptPrints out;
  gFileReplacer file;
  EXPECT_TRUE(file.Open(dir.WideFile("job.xml").c_str()));
  EXPECT_TRUE(xml.WriteFileForm(file));
  EXPECT_TRUE(file.Commit());
  out.file = ReadBytes(dir.File("job.xml"));
  xml.PrintFile(out.printed);
  EXPECT_TRUE(xml.GetDocument()->CompactText(out.compact));
  nrXml copy;
  copy.Copy(xml);
  copy.PrintFile(out.copy);
  return out;
}

std::string KeptTasks(int count) {
  std::string list;
  for (int i = 1; i <= count; ++i) list += "<Task><Params>{" + std::to_string(i) + "&#x09;" + std::to_string(i) + "}</Params></Task>";
  return list;
}

TEST(XmlKeptMarkup, ContentIsKeptOnlyWhereItPrintsAsItStandsAndPrintsAsNodesWould) {
  const std::string longText(40, 'x');
  const struct {
    std::string content;
    bool kept;
  } cases[] = {
      {KeptTasks(2), true},
      {KeptTasks(3000), true},  // printed past many of the file's pieces
      {"<Task><Params>{1} &amp; &lt;&gt; &quot;&apos; &#x01;&#x0A;&#x1F;</Params></Task>", true},
      {"<Task><Params>{ a}</Params><More><Deep>x</Deep><Deep>y</Deep></More></Task><T2>z</T2>", true},
      {"<P>  a b </P>", true},
      {"<P>0</P>", true},
      {"<P>" + longText + "&amp;" + longText + "</P><Q>" + longText + "</Q>", true},
      {"<P>" + longText + "&#x0A;</P>", true},
      // Built as nodes: the form differs from what the printer writes, or is no element list.
      {"", false},
      {"x<P>1</P>", false},
      {" <P>1</P>", false},
      {"<P>1</P> <P>2</P>", false},
      {"<P>1</P>\n", false},
      {"<Task a=\"1\"><P>1</P></Task>", false},
      {"<Task/>", false},
      {"<Task></Task>", false},
      {"<Task><P></P></Task>", false},
      {"<Task>x<P>1</P></Task>", false},
      {"<Task><P>1</P>x</Task>", false},
      {"<Task><!--c--><P>1</P></Task>", false},
      {"<P>\xC3\xA9</P>", false},
      {"<P>a&#x0a;</P>", false},
      {"<P>a&#10;</P>", false},
      {"<P>a&#x41;</P>", false},
      {"<P>a&#x20;</P>", false},
      {"<P>a&#x0;</P>", false},
      {"<P>a>b</P>", false},
      {"<P>a\"b</P>", false},
      {"<P>a'b</P>", false},
      {"<P>a\tb</P>", false},
      {"<P>" + longText + "\t</P>", false},
      {"<P>a\x7F</P>", false},
      {"<P> </P>", false},
      {"<P>&#x09;</P>", false},
      {"<P> &#x0A; &#x0D;</P>", false},
      {"<Task><P>1</P ></Task>", false},
  };
  ScratchFolder dir;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.content.substr(0, 120));
    const std::string text = KeptDocument(c.content);
    nrXml nodes;
    ASSERT_TRUE(nodes.Parse(text.c_str()));
    nrXml kept;
    ASSERT_TRUE(kept.Parse(text.c_str(), &kKeptPath));
    const TiXmlNode* content = KeptContentOf(kept, {"Job", "JobDetails", "cmdData", "TaskList"});
    EXPECT_EQ(content != nullptr && nrXmlKeptMarkup::Of(*content) != nullptr, c.kept);
    // Off the path nothing is kept.
    const TiXmlNode* other = KeptContentOf(kept, {"Job", "Other", "TaskList"});
    EXPECT_TRUE(other == nullptr || nrXmlKeptMarkup::Of(*other) == nullptr);
    const KeptPrints expected = KeptPrintsOf(nodes, dir);
    const KeptPrints actual = KeptPrintsOf(kept, dir);
    EXPECT_TRUE(actual.file == expected.file) << actual.file.substr(0, 2000) << "\n----\n" << expected.file.substr(0, 2000);
    EXPECT_TRUE(actual.printed == expected.file);
    EXPECT_TRUE(actual.compact == expected.compact) << actual.compact.substr(0, 2000);
    EXPECT_TRUE(actual.copy == expected.copy);
  }
}

// A kept list is one node to the parse but still as many elements: it nests no deeper than the
// limit, and a stop asked for while it is read ends the parse.
TEST(XmlKeptMarkup, KeptContentKeepsTheNestingLimitAndTheStop) {
  const std::vector<std::string> path = {"A", "B"};
  const std::string deep = "<A><B><C><D><E>x</E></D></C></B></A>";  // five open at once
  for (const auto* unread : {static_cast<const std::vector<std::string>*>(nullptr), &path}) {
    TiXmlDocument document;
    EXPECT_EQ(nrParsePlainXml(deep.c_str(), document, 4, nullptr, unread), nullptr);
    EXPECT_NE(nrParsePlainXml(deep.c_str(), document, 5, nullptr, unread), nullptr);
  }
  TiXmlDocument document;
  ASSERT_NE(nrParsePlainXml(deep.c_str(), document, 5, nullptr, &path), nullptr);
  EXPECT_NE(nrXmlKeptMarkup::Of(*document.RootElement()->FirstChildElement("B")->FirstChild()), nullptr);

  std::string many = "<A><B>";
  for (int i = 0; i < 2 * static_cast<int>(kXmlStepsPerStopAsk); ++i) many += "<T>1</T>";
  many += "</B></A>";
  nrXmlParseStop stop([] { return true; });
  EXPECT_EQ(nrParsePlainXml(many.c_str(), document, kXmlNestingLimit, &stop, &path), nullptr);
  EXPECT_TRUE(stop.Stopped());
}

}  // namespace
