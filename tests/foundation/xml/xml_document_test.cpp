// nrXml documents as bytes: the file form and its byte-order mark, the buffer forms, the
// choice of decoding for byte buffers, document type declarations, the atomic save and the
// compact form.
#include <gtest/gtest.h>
#include <malloc.h>

#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "foundation/core/globallog.h"
#include "foundation/core/textcodec.h"
#include "foundation/core/wformat.h"
#include "foundation/xml/nrxml.h"
#include "tests/foundation/xml/scratch_files.h"

namespace {

const char kDeclaration[] = "<?xml version=\"1.0\" encoding=\"UTF-8\" standalone=\"yes\" ?>";

// The document every output test builds: a declaration, text outside ASCII, an
// attribute and two levels of elements.
void BuildJob(nrXml& xml) {
  xml.createBasic();
  TiXmlNode* job = xml.ResetPath(L"/Job");
  xml.AddValue(job, L"Name", L"h\u00e9llo \u20ac");
  TiXmlNode* info = xml.AddItem(job, L"Info");
  xml.SetAttribute(info, L"flag", true);
  xml.AddValue(info, L"Count", 3);
}

// The file form of BuildJob: UTF-8, four blanks per level, CR LF.
const std::string kJobFile = std::string(kDeclaration) +
                             "\r\n"
                             "<Job>\r\n"
                             "    <Name>h\xC3\xA9llo \xE2\x82\xAC</Name>\r\n"
                             "    <Info flag=\"Yes\">\r\n"
                             "        <Count>3</Count>\r\n"
                             "    </Info>\r\n"
                             "</Job>\r\n";

TEST(XmlFile, WritesTheFileFormAndReadsItBackByteForByte) {
  ScratchFolder dir;
  {
    nrXml xml;
    BuildJob(xml);
    ASSERT_TRUE(xml.OpenWrite(dir.WideFile("job.xml").c_str()));
    ASSERT_TRUE(xml.Write());
    ASSERT_TRUE(xml.Close());
  }
  EXPECT_EQ(ReadBytes(dir.File("job.xml")), kJobFile);

  // Read back (no byte-order mark is remembered from a file) and written again.
  nrXml again;
  ASSERT_TRUE(again.OpenRead(dir.WideFile("job.xml").c_str()));
  again.Close();
  wchar_t name[32];
  ASSERT_TRUE(again.GetValue(again.FindPath(L"/Job"), L"Name", name));
  EXPECT_STREQ(name, L"h\u00e9llo \u20ac");
  ASSERT_TRUE(again.OpenWrite(dir.WideFile("copy.xml").c_str()));
  ASSERT_TRUE(again.Write());
  ASSERT_TRUE(again.Close());
  EXPECT_EQ(ReadBytes(dir.File("copy.xml")), kJobFile);
}

TEST(XmlFile, ByteOrderMarkIsWrittenOnlyForABufferThatHadOne) {
  ScratchFolder dir;
  const std::string body = std::string(kDeclaration) + "\n<A>x</A>\n";

  nrXml fromBuffer;
  ASSERT_TRUE(fromBuffer.Parse(("\xEF\xBB\xBF" + body).c_str()));
  ASSERT_TRUE(fromBuffer.OpenWrite(dir.WideFile("bom.xml").c_str()));
  ASSERT_TRUE(fromBuffer.Write());
  ASSERT_TRUE(fromBuffer.Close());
  EXPECT_EQ(ReadBytes(dir.File("bom.xml")), "\xEF\xBB\xBF" + std::string(kDeclaration) + "\r\n<A>x</A>\r\n");

  // The same bytes read from a file: the mark is skipped and not written back.
  nrXml fromFile;
  ASSERT_TRUE(fromFile.OpenRead(dir.WideFile("bom.xml").c_str()));
  fromFile.Close();
  ASSERT_TRUE(fromFile.OpenWrite(dir.WideFile("plain.xml").c_str()));
  ASSERT_TRUE(fromFile.Write());
  ASSERT_TRUE(fromFile.Close());
  EXPECT_EQ(ReadBytes(dir.File("plain.xml")), std::string(kDeclaration) + "\r\n<A>x</A>\r\n");

  // A wide buffer that begins with U+FEFF sets the flag too.
  nrXml wide;
  ASSERT_TRUE(wide.Parse(L"\uFEFF<A/>"));
  EXPECT_TRUE(wide.GetDocument()->HasByteOrderMark());
}

TEST(XmlFile, ReadAcceptsCrLfAndLoneCrAndIsAlwaysUtf8) {
  ScratchFolder dir;
  WriteBytes(dir.File("in.xml"),
             "<?xml version=\"1.0\" encoding=\"ISO-8859-1\"?>\r<A>\r\n<B>\xC3\xA9</B>\r</A>");
  nrXml xml;
  ASSERT_TRUE(xml.OpenRead(dir.WideFile("in.xml").c_str()));
  wchar_t text[8];
  ASSERT_TRUE(xml.GetValue(xml.FindPath(L"/A"), L"B", text));
  EXPECT_STREQ(text, L"\u00e9");

  // A file of plain ASCII takes a shorter way in: the same line ends, the same texts.
  WriteBytes(dir.File("ascii.xml"), "<?xml version=\"1.0\"?>\r<A>\r\n<B>x\ry\r\nz</B>\r</A>");
  ASSERT_TRUE(xml.OpenRead(dir.WideFile("ascii.xml").c_str()));
  ASSERT_TRUE(xml.GetValue(xml.FindPath(L"/A"), L"B", text));
  EXPECT_STREQ(text, L"x\ny\nz");
  // A malformed byte is read as U+FFFD, a byte-order mark is skipped.
  WriteBytes(dir.File("bad.xml"), "\xEF\xBB\xBF<A><B>a\xFF" "b</B></A>");
  ASSERT_TRUE(xml.OpenRead(dir.WideFile("bad.xml").c_str()));
  ASSERT_TRUE(xml.GetValue(xml.FindPath(L"/A"), L"B", text));
  EXPECT_STREQ(text, L"a\uFFFDb");
  EXPECT_FALSE(xml.GetDocument()->HasByteOrderMark());

  WriteBytes(dir.File("empty.xml"), "");
  EXPECT_FALSE(xml.OpenRead(dir.WideFile("empty.xml").c_str()));
  EXPECT_TRUE(xml.Error());
}

TEST(XmlFile, ConstructorFromAMissingOrBrokenFileThrowsError18) {
  ScratchFolder dir;
  WriteBytes(dir.File("broken.xml"), "<A><B></A>");
  for (const char* name : {"missing.xml", "broken.xml"}) {
    try {
      nrXml xml(dir.WideFile(name).c_str());
      ADD_FAILURE() << name << " loaded";
    } catch (doZad* error) {
      EXPECT_EQ(error->GetError(), FC_ERR_XML) << name;
      delete error;
    }
  }
  WriteBytes(dir.File("good.xml"), "<A><B>1</B></A>");
  nrXml good(dir.WideFile("good.xml").c_str());
  int b = 0;
  EXPECT_TRUE(good.GetValue(good.FindPath(L"/A"), L"B", &b));
  EXPECT_EQ(b, 1);
}

class CollectingLog : public nrSysLogCB {
 public:
  void Log(uint32_t level, const wchar_t* text) override { entries.emplace_back(level, text); }
  void LogComplete() override {}
  std::vector<std::pair<uint32_t, std::wstring>> entries;
};

TEST(XmlFile, FailedOpenIsLoggedAsAnError) {
  CollectingLog log;
  QS_SetDefaultLoggerCB(&log);
  nrXml xml;
  EXPECT_FALSE(xml.OpenRead(L"/nonexistent-folder/x.xml"));
  EXPECT_FALSE(xml.OpenWrite(L"/nonexistent-folder/y.xml"));
  QS_ResetDefaultLoggerForTests();
  ASSERT_EQ(log.entries.size(), 2u);
  EXPECT_EQ(log.entries[0].first, LOG_ERROR);
  EXPECT_EQ(log.entries[0].second.rfind(L"Failed to open /nonexistent-folder/x.xml: ", 0), 0u)
      << fc::WideToUtf8(log.entries[0].second);
  EXPECT_EQ(log.entries[1].second.rfind(L"Failed to open /nonexistent-folder/y.xml: ", 0), 0u);
}

TEST(XmlSave, OldFileStaysUntilTheNewOneIsComplete) {
  ScratchFolder dir;
  const std::string path = dir.File("state.xml");
  WriteBytes(path, "<Old/>\r\n");

  nrXml xml;
  xml.ResetPath(L"/New");
  ASSERT_TRUE(xml.OpenWrite(fc::Utf8ToWide(path).c_str()));
  EXPECT_EQ(ReadBytes(path), "<Old/>\r\n");  // opening truncates nothing
  ASSERT_TRUE(xml.Write());
  EXPECT_EQ(ReadBytes(path), "<Old/>\r\n");  // written beside it, not yet in place
  ASSERT_TRUE(xml.Close());
  EXPECT_EQ(ReadBytes(path), "<New />\r\n");

  // Opened for writing but nothing written: the file stays as it was, and no temporary
  // file is left in the folder.
  ASSERT_TRUE(xml.OpenWrite(fc::Utf8ToWide(path).c_str()));
  ASSERT_TRUE(xml.Close());
  EXPECT_EQ(ReadBytes(path), "<New />\r\n");
  size_t files = 0;
  for (const auto& entry : std::filesystem::directory_iterator(dir.Path())) {
    (void)entry;
    ++files;
  }
  EXPECT_EQ(files, 1u);
}

TEST(XmlBuffer, BytesAreUtf8OnlyWhenTheFirstDeclarationSaysSo) {
  fc::SetAnsiCodePage(1252);
  struct Case {
    const char* bytes;
    const wchar_t* text;
  } cases[] = {
      {"<?xml version='1.0' encoding='utf-8'?><A>\xC3\xA9</A>", L"\u00e9"},
      {"<?xml version='1.0' encoding='UTF8'?><A>\xC3\xA9</A>", L"\u00e9"},
      // No declaration: the ANSI code page, even though the bytes are UTF-8.
      {"<A>\xC3\xA9</A>", L"\u00c3\u00a9"},
      {"<?xml version='1.0' encoding='windows-1252'?><A>\xE9</A>", L"\u00e9"},
      // Only the first processing instruction counts.
      {"<?xml version='1.0'?><?other UTF-8?><A>\xE9</A>", L"\u00e9"},
  };
  for (const Case& c : cases) {
    nrXml xml;
    ASSERT_TRUE(xml.Parse(c.bytes)) << c.bytes;
    EXPECT_STREQ(xml.GetElementText(xml.FindPath(L"/A")), c.text) << c.bytes;
  }
}

TEST(XmlBuffer, WriteBufferPrintsWithLineFeedsAndReturnsLengthPlusOne) {
  nrXml declarationOnly;
  declarationOnly.createBasic();
  CSimpleStream stream;
  const std::wstring printed = fc::Utf8ToWide(std::string(kDeclaration) + "\n");
  EXPECT_EQ(declarationOnly.WriteBuffer(stream), static_cast<int>(printed.size()) + 1);
  EXPECT_EQ(std::wstring(stream.Buffer()), printed);

  nrXml job;
  BuildJob(job);
  CSimpleStream all;
  ASSERT_GT(job.WriteBuffer(all), 0);
  EXPECT_EQ(std::wstring(all.Buffer()),
            fc::Utf8ToWide(std::string(kDeclaration) +
                           "\n<Job>\n    <Name>h\xC3\xA9llo \xE2\x82\xAC</Name>\n    <Info flag=\"Yes\">\n"
                           "        <Count>3</Count>\n    </Info>\n</Job>\n"));

  CSimpleStream branch;
  EXPECT_TRUE(job.WriteBranch(branch, job.FindPath(L"/Job/Info")));
  EXPECT_STREQ(branch.Buffer(), L"<Info flag=\"Yes\">\n    <Count>3</Count>\n</Info>\n");
  EXPECT_FALSE(job.WriteBranch(branch, nullptr));
}

TEST(XmlBuffer, BranchContentKeepsWhatStandsBetweenTheTags) {
  nrXml xml;
  ASSERT_TRUE(xml.Parse(L"<Job><Details><A>1</A><B>2</B></Details></Job>"));
  QSString::CStr inner;
  ASSERT_TRUE(xml.WriteBranchContent(inner, xml.FindPath(L"/Job/Details")));
  EXPECT_STREQ(inner.Data(), L"\n    <A>1</A>\n    <B>2</B>\n");

  // The file form: a new element holding copies of the child elements, then a line end.
  ScratchFolder dir;
  ASSERT_TRUE(xml.OpenWrite(dir.WideFile("details.xml").c_str()));
  ASSERT_TRUE(xml.WriteBranchContent(xml.FindPath(L"/Job/Details"), L"details"));
  ASSERT_TRUE(xml.Close());
  EXPECT_EQ(ReadBytes(dir.File("details.xml")),
            "<details>\r\n    <A>1</A>\r\n    <B>2</B>\r\n</details>\r\n");
}

TEST(XmlDoctype, InternalSubsetOnTheSecondLineIsRemoved) {
  nrXml xml;
  ASSERT_TRUE(xml.Parse(
      "<?xml version=\"1.0\"?>\n<!DOCTYPE Job [\n<!ELEMENT Job (#PCDATA)>\n<!ATTLIST Job a CDATA #IMPLIED>\n]>\n"
      "<Job>x</Job>\n"));
  EXPECT_STREQ(xml.GetElementText(xml.FindPath(L"/Job")), L"x");
  // Nothing of the declaration is left in the document.
  CSimpleStream printed;
  xml.WriteBuffer(printed);
  EXPECT_EQ(std::wstring(printed.Buffer()).find(L"DOCTYPE"), std::wstring::npos);
}

TEST(XmlDoctype, DeclarationWithoutASubsetEndStillParses) {
  // An external document type: no line begins "]>", so the text is parsed as it stands
  // instead of loading as an empty document.
  nrXml xml;
  ASSERT_TRUE(xml.Parse("<?xml version=\"1.0\"?>\n<!DOCTYPE Job SYSTEM \"job.dtd\">\n<Job>x</Job>\n"));
  EXPECT_STREQ(xml.GetElementText(xml.FindPath(L"/Job")), L"x");

  // A subset the parser cannot skip, and stray text between elements: the parse fails
  // instead of succeeding with the rest of the document missing.
  for (const char* text : {"<?xml version=\"1.0\"?>\n<!DOCTYPE Job [ <!ENTITY e \"v\"> ]>\n<Job>x</Job>\n",
                           "<A/> stray <B/>"}) {
    nrXml odd;
    EXPECT_FALSE(odd.Parse(text)) << text;
    EXPECT_TRUE(odd.Error());
  }
}

TEST(XmlCopy, CopiesAreIndependentDeepCopies) {
  nrXml original;
  BuildJob(original);
  nrXml copy(original);
  nrXml assigned;
  assigned = original;
  original.ResetXml();
  EXPECT_TRUE(original.NoChildren());
  for (nrXml* xml : {&copy, &assigned}) {
    int count = 0;
    EXPECT_TRUE(xml->GetValue(xml->FindPath(L"/Job/Info"), L"Count", &count));
    EXPECT_EQ(count, 3);
  }

  // A subtree copied from another document.
  nrXml target;
  TiXmlNode* root = target.ResetPath(L"/Root");
  ASSERT_NE(target.AddChild(root, copy.FindPath(L"/Job/Info")), nullptr);
  copy.ResetXml();
  EXPECT_STREQ(target.GetAttribute(target.FindPath(L"/Root/Info"), L"flag"), L"Yes");
}

TEST(XmlCopy, ATakenDocumentMovesWithoutACopy) {
  nrXml source;
  BuildJob(source);
  source.GetDocument()->SetByteOrderMark(true);
  wchar_t name[32];
  ASSERT_TRUE(source.GetValue(source.FindPath(L"/Job"), L"Name", name));  // a text held by source
  const nrXmlDocument* parsed = source.GetDocument();

  nrXml taker;
  taker.ResetPath(L"/Old");
  taker.TakeDocument(source);
  EXPECT_EQ(taker.GetDocument(), parsed);
  EXPECT_TRUE(taker.GetDocument()->HasByteOrderMark());
  EXPECT_EQ(taker.FindPath(L"/Old"), nullptr);
  ASSERT_TRUE(taker.GetValue(taker.FindPath(L"/Job"), L"Name", name));
  EXPECT_STREQ(name, L"h\u00e9llo \u20ac");
  // The source is left empty and usable.
  EXPECT_TRUE(source.NoChildren());
  EXPECT_FALSE(source.GetDocument()->HasByteOrderMark());
  EXPECT_EQ(source.FindPath(L"/Job"), nullptr);
  BuildJob(source);
  EXPECT_NE(source.FindPath(L"/Job/Info"), nullptr);
  taker.TakeDocument(taker);  // itself: nothing changes
  EXPECT_NE(taker.FindPath(L"/Job/Info"), nullptr);
}

// ---- The compact form ----

// The printed forms of a document: the buffer form and the file form.
std::wstring Printed(nrXml& xml) {
  CSimpleStream stream;
  if (xml.WriteBuffer(stream) == 0) return L"(not printed)";
  return stream.Buffer() != nullptr ? stream.Buffer() : L"";
}

std::string FileForm(nrXml& xml, const ScratchFolder& dir) {
  if (!xml.OpenWrite(dir.WideFile("form.xml").c_str()) || !xml.Write() || !xml.Close()) return "(not written)";
  return ReadBytes(dir.File("form.xml"));
}

TEST(XmlCompact, ADocumentComesBackAsItWasInEveryForm) {
  // Each holds something that a careless printer changes: characters that need references
  // (a hexadecimal reference written as text among them), white space kept in texts and
  // attributes, mixed content, CDATA, comments, a document type and text outside ASCII.
  const wchar_t* documents[] = {
      L"<?xml version=\"1.0\" encoding=\"UTF-8\" standalone=\"yes\" ?><Job><Name>a &amp; b &lt;c&gt;</Name>"
      L"<Ref>&amp;#x41; &amp;#65; &amp;amp;</Ref><Q a=\"it's &quot;x&quot;\" b='say \"y\"'>'\"</Q></Job>",
      L"<Job><Table>\n0001\t0002\r\n0003 </Table><Lead>  two blanks before, one after </Lead>"
      L"<A x=\"line&#x0A;feed&#x09;tab\"/><Empty></Empty><Bare/></Job>",
      L"<Job>before<B>inner</B>  after <C/>\ttail</Job>",
      L"<Job><![CDATA[<not> & parsed\n]]><D><!-- a comment\nover lines --></D></Job><!-- after the root -->",
      L"<?xml version=\"1.0\"?>\n<!DOCTYPE Job SYSTEM \"job.dtd\">\n<Job>x</Job>",
      L"\uFEFF<Job><N>h\u00e9llo \u20ac \u4e2d</N><M attr=\"\u00fc\"/></Job>",
  };
  ScratchFolder dir;
  for (const wchar_t* text : documents) {
    SCOPED_TRACE(fc::WideToUtf8(text));
    nrXml xml;
    ASSERT_TRUE(xml.Parse(text));
    const std::wstring buffer = Printed(xml);
    const std::string file = FileForm(xml, dir);
    const bool bom = xml.GetDocument()->HasByteOrderMark();

    xml.Compact();
    EXPECT_TRUE(xml.IsCompact());
    EXPECT_FALSE(xml.NoChildren());
    EXPECT_FALSE(xml.Error());
    // Printing parses it again; compacted once more, it still prints the same.
    EXPECT_EQ(Printed(xml), buffer);
    EXPECT_FALSE(xml.IsCompact());
    xml.Compact();
    EXPECT_EQ(FileForm(xml, dir), file);
    EXPECT_EQ(xml.GetDocument()->HasByteOrderMark(), bom);
  }
}

// Inside a free-later scope, the nodes a compaction gives up are freed when the scope ends,
// not at the compaction (outside one, at once); the document is compact all the same and
// comes back as it was, its byte-order mark included.
TEST(XmlCompact, NodesGivenUpInAFreeLaterScopeAreFreedAtItsEnd) {
  constexpr int kTasks = 20000;
  std::wstring text = L"\uFEFF<Job><TaskList>";
  for (int i = 1; i <= kTasks; ++i) text += fc::WFormat(L"<Task><Params>{%d}</Params></Task>", i);
  text += L"</TaskList></Job>";
  // Three nodes a task, each far larger than this.
  constexpr int64_t kNodeBytes = 3 * kTasks * 32;
  const auto allocated = [] { return static_cast<int64_t>(mallinfo2().uordblks); };
  for (const bool later : {false, true}) {
    SCOPED_TRACE(later ? "in a scope" : "without one");
    nrXml xml;
    ASSERT_TRUE(xml.Parse(text.c_str()));
    const std::wstring printed = Printed(xml);
    int64_t parsed = 0;
    int64_t compacted = 0;
    {
      std::optional<nrXmlFreeLater> scope;
      if (later) scope.emplace();
      parsed = allocated();
      xml.Compact();
      ASSERT_TRUE(xml.IsCompact());
      compacted = allocated();
    }
    const int64_t ended = allocated();
    if (later) {
      EXPECT_GT(compacted + kNodeBytes, parsed);
      EXPECT_LT(ended + kNodeBytes, compacted);
    } else {
      EXPECT_LT(compacted + kNodeBytes, parsed);
    }
    EXPECT_EQ(nrXmlFreeLater::Current(), nullptr);
    EXPECT_TRUE(xml.GetDocument()->HasByteOrderMark());
    EXPECT_EQ(Printed(xml), printed);
  }
}

TEST(XmlCompact, PathsCopiesAndChangesReachTheCompactDocument) {
  nrXml xml;
  BuildJob(xml);
  xml.Compact();
  ASSERT_TRUE(xml.IsCompact());
  // Copies of a compact document, and a document taking it over, hold the same content.
  nrXml copy(xml);
  nrXml assigned;
  assigned = xml;
  nrXml taker;
  nrXml given(xml);
  taker.TakeDocument(given);
  EXPECT_TRUE(given.NoChildren());
  EXPECT_EQ(given.FindPath(L"/Job"), nullptr);
  for (nrXml* x : {&xml, &copy, &assigned, &taker}) {
    int count = 0;
    EXPECT_TRUE(x->GetValue(x->FindPath(L"/Job/Info"), L"Count", &count));
    EXPECT_EQ(count, 3);
  }
  // A change made after the document came back is kept through the next compaction.
  xml.AddValue(xml.ResetPath(L"/Job/Info"), L"Count", 4);
  xml.Compact();
  int count = 0;
  EXPECT_TRUE(xml.GetValue(xml.FindPath(L"/Job/Info"), L"Count", &count));
  EXPECT_EQ(count, 4);
  // Emptied or parsed anew, the compact text is gone with the old content.
  xml.Compact();
  xml.ResetXml();
  EXPECT_TRUE(xml.NoChildren());
  EXPECT_EQ(xml.FindPath(L"/Job"), nullptr);
  copy.Compact();
  ASSERT_TRUE(copy.Parse(L"<Other/>"));
  EXPECT_EQ(copy.FindPath(L"/Job"), nullptr);
  EXPECT_NE(copy.FindPath(L"/Other"), nullptr);
}

// A job's document: what comes before its task list, then an entry of the list and a line of
// the task table for each task, each with the extra text given.
std::wstring JobText(const std::wstring& head, int tasks, const std::wstring& extra) {
  std::wstring text = head + L"<TaskList>";
  for (int i = 1; i <= tasks; ++i) text += fc::WFormat(L"<Task><Params>{%d}%ls</Params></Task>", i, extra.c_str());
  text += L"</TaskList><JobTasks><Tasks>";
  for (int i = 1; i <= tasks; ++i) {
    text += fc::WFormat(L"%08X 00000000 00000000 %ls0 00000000 0000/00/00-00:00:00:0000-00 0000000000000000&#x0A;", i,
                        extra.c_str());
  }
  return text + L"</Tasks></JobTasks></Job>";
}

TEST(XmlCompact, AJobDocumentKeepsItsTextPacked) {
  // A job's document repeats its element names task after task: what it keeps compact is a
  // fraction of its text, and it comes back whole.
  const std::wstring text = JobText(L"<Job><JobInfo><Name>render</Name><User>*</User></JobInfo>", 10, L"");
  nrXml xml;
  ASSERT_TRUE(xml.Parse(text.c_str()));
  std::string compactText;
  ASSERT_TRUE(xml.GetDocument()->CompactText(compactText));
  const std::wstring printed = Printed(xml);
  EXPECT_EQ(xml.CompactBytes(), 0u);
  xml.Compact();
  ASSERT_TRUE(xml.IsCompact());
  EXPECT_GT(xml.CompactBytes(), 0u);
  EXPECT_LT(xml.CompactBytes() * 3, compactText.size());
  EXPECT_EQ(Printed(xml), printed);
  EXPECT_EQ(xml.CompactBytes(), 0u);
}

// A job's document as the manager keeps it: many elements and a text far longer than a piece
// of the packing (a task table, with characters outside ASCII), packed a piece at a time as
// it prints, with the dictionary a class of documents gives and without one. It comes back
// whole in every form.
TEST(XmlCompact, ALargeDocumentPackedAsItPrintsComesBackWhole) {
  class WithDictionary : public nrXml {
    std::string_view PackingDictionary() const override { return "<Task><Params></Params></Task>"; }
  };
  const std::wstring text =
      JobText(L"<?xml version=\"1.0\" encoding=\"UTF-8\" standalone=\"yes\" ?><Job><!--c-->", 4000, L" \u00e9\u20ac&amp; ");
  ScratchFolder dir;
  WithDictionary withDictionary;
  nrXml without;
  for (nrXml* xml : {static_cast<nrXml*>(&withDictionary), &without}) {
    SCOPED_TRACE(xml == &without ? "without a dictionary" : "with a dictionary");
    ASSERT_TRUE(xml->Parse(text.c_str()));
    std::string compactText;
    ASSERT_TRUE(xml->GetDocument()->CompactText(compactText));
    ASSERT_GT(compactText.size(), 256u * 1024);
    const std::wstring printed = Printed(*xml);
    const std::string file = FileForm(*xml, dir);
    xml->Compact();
    ASSERT_TRUE(xml->IsCompact());
    EXPECT_LT(xml->CompactBytes() * 3, compactText.size());
    EXPECT_EQ(FileForm(*xml, dir), file);
    xml->Compact();
    EXPECT_EQ(Printed(*xml), printed);
    std::string again;
    ASSERT_TRUE(xml->GetDocument()->CompactText(again));
    EXPECT_TRUE(again == compactText);
  }
}

TEST(XmlCompact, ASmallChangeKeepsThePackedBytesAndALargeOneIsPackedAgain) {
  // Each step edits the compact document and a parsed copy alike; the compact one, read back,
  // must print as the copy, whichever way it kept the change.
  struct Step {
    const char* what;
    std::function<void(nrXml&)> edit;
    bool packs;
  };
  const auto setCount = [](const char* value) {
    return [value](nrXml& x) { x.FindPath(L"/Job/Info/Count")->FirstChild()->SetValue(value); };
  };
  const std::wstring longText(400, L'y');
  const std::vector<Step> steps = {
      {"nothing", [](nrXml&) {}, false},
      {"a value of the same length", setCount("4"), false},
      {"a longer value", setCount("4000"), false},
      {"a shorter value", setCount("5"), false},
      {"a new element at the end", [](nrXml& x) { x.AddValue(x.FindPath(L"/Job"), L"Tail", 1); }, false},
      {"the first element removed",
       [](nrXml& x) { x.DeleteItem(x.FindPath(L"/Job"), x.FindPath(L"/Job")->FirstChild()); }, false},
      {"a long text", [&](nrXml& x) { x.AddValue(x.FindPath(L"/Job"), L"Long", longText.c_str()); }, true},
      {"nothing after packing", [](nrXml&) {}, false},
      {"a value after packing", setCount("6"), false},
  };
  nrXml xml;
  BuildJob(xml);
  nrXml reference(xml);
  xml.Compact();
  for (const Step& step : steps) {
    SCOPED_TRACE(step.what);
    step.edit(xml);
    step.edit(reference);
    const uint64_t before = nrXml::Packings();
    xml.Compact();
    ASSERT_TRUE(xml.IsCompact());
    EXPECT_EQ(nrXml::Packings(), before + (step.packs ? 1 : 0));
    EXPECT_EQ(Printed(xml), Printed(reference));
    // Copies of the compact form read back the same.
    xml.Compact();
    nrXml copy(xml);
    EXPECT_EQ(Printed(copy), Printed(reference));
  }
}

TEST(XmlCompact, AnEmptyOrBrokenDocumentStaysAsItIs) {
  nrXml empty;
  empty.Compact();
  EXPECT_FALSE(empty.IsCompact());
  EXPECT_TRUE(empty.NoChildren());
  nrXml broken;
  EXPECT_FALSE(broken.Parse(L"<A><B></A>"));
  broken.Compact();
  EXPECT_FALSE(broken.IsCompact());
  EXPECT_TRUE(broken.Error());
}

}  // namespace
