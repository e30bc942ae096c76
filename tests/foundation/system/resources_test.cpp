// Resource strings: the language-file reader, lookups, plug-in files, and the error texts
// of doZad that come from them.
#include <regex>

#include "foundation/system/dozad.h"
#include "foundation/system/resmgr.h"
#include "foundation/system/syspath.h"
#include "tests/foundation/system/test_util.h"

using systest::LogCapture;
using systest::ScratchDir;
using systest::WriteBytes;

namespace {

using systest::W;

// Installs a manager as the process's own for the length of a test.
class ManagerScope {
 public:
  // Swaps the manager in and keeps the one it replaced, which the destructor puts back. Declare
  // the scope after its manager: locals are destroyed in reverse order, so the process stops
  // pointing at the manager before it dies.
  explicit ManagerScope(nrResourceMgr* m) : previous_(nrSetResManager(m)) {}
  ~ManagerScope() { nrSetResManager(previous_); }

 private:
  // Not owned, and null when no manager was installed before.
  nrResourceMgr* previous_;
};

// Ids count up from the last number set. SECOND is 1001, NOTEXT uses up 1002 without storing a
// text, the indented comment takes 1003 and FOURTH 1004. FIFTH would be 1005, but the number in
// its comment makes it 2000, so SIXTH is 2001 and SEVENTH 2002.
TEST(ResourceFile, ReaderRules) {
  ScratchDir dir;
  WriteBytes(dir / "rules.dat",
             "// header text before the enumeration is ignored = 77 // not a text\r\n"
             "typedef enum\r\n"
             "{\r\n"
             "  FIRST = 1000, // First text\r\n"
             "  SECOND,       //   Second text  \r\n"
             "  NOTEXT,\r\n"
             "// a comment line passes over without counting\r\n"
             "  // an indented comment is an entry: id 1003\r\n"
             "  FOURTH, // Fourth // cut before a further pair of slashes\n"
             "  FIFTH, // text with = 2000 inside sets the id\n"
             "  SIXTH, //\n"
             "  SEVENTH, ///kept slashes\n"
             "  DUP = 1000, // Later duplicate\n"
             "  BADNUM = x, // No digits give id 0\n"
             "} NRRES;\n"
             "  AFTER = 3000, // after the closing brace\n");
  nrResourceMgr res;
  ASSERT_TRUE(res.Init(W(dir / "rules.dat").c_str(), 0));
  EXPECT_TRUE(res.IsStarted());
  // Blanks before a text are dropped but those after it stay, as ids 1001 and 1004 show.
  struct Case {
    int id;
    const wchar_t* text;
  } cases[] = {
      {1000, L"First text"},  // the earlier of two entries with the same id
      {1001, L"Second text  "},
      {1003, L"an indented comment is an entry: id 1003"},
      {1004, L"Fourth "},
      {2000, L"text with = 2000 inside sets the id"},
      {2002, L"///kept slashes"},
      {0, L"No digits give id 0"},
  };
  for (const Case& c : cases) EXPECT_STREQ(res.GetString(c.id), c.text) << c.id;
  // In order: a number before the enumeration, an entry without a comment, one with an empty
  // comment, one after the closing brace, and an id that appears nowhere.
  for (int missing : {77, 1002, 2001, 3000, 9999}) {
    EXPECT_EQ(std::wstring(res.GetString(missing)),
              L"@#$ missing message: " + std::to_wstring(missing) + L" $#@");
  }
  // Index 0 is the library's own file. An unknown index gives the short marker, which carries no
  // id, unlike the one from GetString.
  EXPECT_STREQ(res.GetPrivString(0, 1001), L"Second text  ");
  EXPECT_STREQ(res.GetPrivString(1, 1001), L"@#$$#@");
}

TEST(ResourceFile, WithoutEnumNothingLoadsAndMissingFilesAreLogged) {
  ScratchDir dir;
  WriteBytes(dir / "plain.dat", "{\n A = 1000, // text\n}\n");
  nrResourceMgr res;
  EXPECT_TRUE(res.Init(W(dir / "plain.dat").c_str(), 0));
  // Init reports only that the file could be read; IsStarted tells whether any texts were loaded
  // from it.
  EXPECT_FALSE(res.IsStarted());

  LogCapture log;
  EXPECT_FALSE(res.Init(W(dir / "none.dat").c_str(), 0));
  auto entries = log.Entries();
  ASSERT_EQ(entries.size(), 1u);
  EXPECT_EQ(entries[0].first, LOG_ERROR);
  EXPECT_EQ(entries[0].second.rfind(L"Unable to open " + W(dir / "none.dat") + L": ", 0), 0u);
}

// Both managers read the same bytes, so only the code page can make the difference. A manager
// built without paths decodes as 1252.
TEST(ResourceFile, DecodedWithTheLanguageCodePage) {
  ScratchDir dir;
  // "\xD6\xD0\xCE\xC4" is the GBK (code page 936) form of two Chinese characters; "\xE9" is
  // e-acute in code page 1252.
  WriteBytes(dir / "cp.dat", "enum {\n A = 1000, // \xD6\xD0\xCE\xC4\n B, // caf\xE9\n}\n");
  nrResourceMgr latin;
  ASSERT_TRUE(latin.Init(W(dir / "cp.dat").c_str(), 0));
  EXPECT_STREQ(latin.GetString(1001), L"caf\u00E9");

  nrSPathImp chinese;
  chinese.SetLanguage(L"CHS");
  nrResourceMgr res(&chinese);
  // The code page follows from the language of the path object. In 936 each of these characters
  // takes two bytes, so the four bytes give two characters.
  EXPECT_EQ(res.CodePage(), 936u);
  ASSERT_TRUE(res.Init(W(dir / "cp.dat").c_str(), 0));
  EXPECT_STREQ(res.GetString(1000), L"\u4E2D\u6587");
}

// AddResource returns the index that GetPrivString expects. Plug-in indices start at 1, which
// leaves 0 free to mean failure. Both files use id 5, so a shared table would mix up their texts.
TEST(ResourceFile, PluginFilesAreLoadedOnceUnderTheirIndex) {
  ScratchDir dir;
  std::filesystem::create_directory(dir / "apps");
  WriteBytes(dir / "one.dat", "enum {\n A = 5, // one\n}\n");
  WriteBytes(dir / "apps/two.dat", "enum {\n A = 5, // two\n}\n");
  nrSPathImp paths;
  ASSERT_TRUE(paths.AddAppPathMemory(W(dir / "apps").c_str()));
  nrResourceMgr res(&paths);

  int one = res.AddResource(W(dir / "one.dat").c_str());
  EXPECT_EQ(one, 1);
  EXPECT_EQ(res.AddResource(W(dir / "one.dat").c_str()), 1);
  // Not where it was named: found by its name in the application folders.
  int two = res.AddResource(L"/elsewhere/two.dat");
  EXPECT_EQ(two, 2);
  EXPECT_EQ(res.AddResource(L"/elsewhere/three.dat"), 0);
  EXPECT_EQ(res.AddResource(nullptr), 0);

  EXPECT_STREQ(res.GetPrivString(1, 5), L"one");
  EXPECT_STREQ(res.GetPrivString(2, 5), L"two");
  // Plug-in strings never answer the library's own lookups.
  EXPECT_EQ(std::wstring(res.GetString(5)), L"@#$ missing message: 5 $#@");
  // A registered name is not read again, even when its file has changed.
  WriteBytes(dir / "one.dat", "enum {\n A = 6, // six\n}\n");
  EXPECT_EQ(res.AddResource(W(dir / "one.dat").c_str()), 1);
  // Id 6 exists only in the rewritten file, so finding it would mean the file had been read a
  // second time.
  EXPECT_STREQ(res.GetPrivString(1, 6), L"@#$$#@");
}

TEST(ResourceFile, EnglishFileCoversTheLibraryTexts) {
  nrResourceMgr res;
  std::string file = systest::SourceDir() + "/resources/lan/ENG/nrres_ENG.dat";
  ASSERT_TRUE(res.Init(W(file).c_str(), 0));
  // Every declared entry loads under its own number with its whole text.
  std::istringstream lines(systest::ReadBytes(file));
  // Group 1 is the id and group 2 the text. Lines of any other shape are skipped by the loop.
  std::regex entry(R"(^  IDS_\w+ = (\d+), // (.+)$)");
  std::string line;
  int entries = 0;
  while (std::getline(lines, line)) {
    std::smatch m;
    if (!std::regex_match(line, m, entry)) continue;
    ++entries;
    // The file's raw bytes are compared with the loaded text turned into UTF-8, so a text that was
    // cut or filed under another id fails here.
    EXPECT_EQ(fc::WideToUtf8(res.GetString(std::stoi(m[1]))), m[2].str()) << line;
  }
  // Guards the loop itself: if the pattern stopped matching, the loop would check nothing and
  // still pass.
  EXPECT_GT(entries, 400);
  for (int id = 1000; id <= 1020; ++id) {
    EXPECT_EQ(std::wstring(res.GetString(id)).find(L"missing message"), std::wstring::npos) << id;
  }

  // Without an installed manager the values are ignored and the marker names the id, although res
  // is already loaded.
  EXPECT_EQ(FormatRes(1040, {3, 10}), L"@#$ missing message: 1040 $#@");  // no manager yet
  ManagerScope scope(&res);
  EXPECT_EQ(FormatRes(1040, {3, 10}), L"Task 3 of 10");
  EXPECT_EQ(FormatRes(1043, {L"scene.zip"}), L"The receiver did not confirm the whole of scene.zip.");
  // Empty-list replies carry their data size as text.
  EXPECT_EQ(FormatRes(1299, {}), L"0");
  EXPECT_EQ(FormatRes(1311, {}), L"0");
  // A text whose conversions do not fit the values prints as it stands.
  EXPECT_EQ(FormatRes(1040, {L"three"}), L"Task %d of %d");
}

// Loads a small error file but does not install it; each test picks the manager through
// ManagerScope. Only five ids are defined, so errors without a text of their own must fall back to
// 1020.
class ErrorTextTest : public ::testing::Test {
 protected:
  // The using-declarations make these two members public, so the tests can set and translate
  // errors without a real failure.
  struct Probe : doZad {
    using doZad::SetError;
    using doZad::TranslateError;
  };
  void SetUp() override {
    WriteBytes(dir_ / "err.dat",
               "enum\n{\n E0 = 1000, // No error.\n"
               " E3 = 1003, // General failure.\n"
               " E15 = 1015, // Connection refused.\n"
               " E17 = 1017, // Timed out.\n"
               " E20 = 1020, // Unknown error.\n}\n");
    ASSERT_TRUE(res_.Init(W(dir_ / "err.dat").c_str(), 0));
  }
  ScratchDir dir_;
  nrResourceMgr res_;
};

// With no manager the same fixed text is returned whatever the error is, even for none.
TEST_F(ErrorTextTest, NoResourcesNoText) {
  ManagerScope none(nullptr);
  Probe p;
  EXPECT_EQ(p.GetError(), FC_ERR_NONE);
  EXPECT_EQ(p.GetGError(), 0);
  EXPECT_STREQ(p.GetErrorText(), L"Unknown Error (Resources Not Loaded)");
  p.SetError(FC_ERR_REFUSED);
  EXPECT_STREQ(p.GetErrorText(), L"Unknown Error (Resources Not Loaded)");
}

TEST_F(ErrorTextTest, TranslationTableAndTexts) {
  ManagerScope scope(&res_);
  Probe p;
  EXPECT_STREQ(p.GetErrorText(), L"No error.");
  // System codes are kept as they are for GetGError, while the library's own codes report 0. Those
  // stand after 11004 in the table, so a value left over from an earlier row would be noticed.
  struct Case {
    int code;
    farmcore_error_t error;
    int sysError;
  } cases[] = {
      {10013, FC_ERR_ACCESS_DENIED, 10013},    {10036, FC_ERR_IN_PROGRESS, 10036},
      {10049, FC_ERR_ADDRESS, 10049},          {10051, FC_ERR_UNREACHABLE, 10051},
      {10065, FC_ERR_UNREACHABLE, 10065},      {10060, FC_ERR_TIMED_OUT, 10060},
      {10061, FC_ERR_REFUSED, 10061},          {10067, FC_ERR_TOO_MANY_PROCESSES, 10067},
      {10091, FC_ERR_NET_NOT_READY, 10091},    {10092, FC_ERR_VERSION, 10092},
      {11001, FC_ERR_HOST_NOT_FOUND, 11001},   {11004, FC_ERR_HOST_NOT_FOUND, 11004},
      {FC_SOCKET_TIMEOUT, FC_ERR_TIMED_OUT, 0}, {FC_INTERNAL_CODE_1, FC_ERR_INTERNAL_1, 0},
      {FC_INTERNAL_CODE_2, FC_ERR_INTERNAL_2, 0}, {12345, FC_ERR_OTHER, 12345},
  };
  for (const Case& c : cases) {
    // TranslateError must run before GetGError is read, because it also records the system code.
    EXPECT_EQ(p.TranslateError(c.code), c.error) << c.code;
    EXPECT_EQ(p.GetGError(), c.sysError) << c.code;
  }
  p.SetError(p.TranslateError(10061));
  EXPECT_STREQ(p.GetErrorText(), L"Connection refused.");
  p.SetError(p.TranslateError(12345));
  // An error without its own text gets the text of 1020 with a number in front.
  EXPECT_STREQ(p.GetErrorText(), L"#21 Unknown error.");
  p.SetError(FC_ERR_XML);
  EXPECT_STREQ(p.GetErrorText(), L"#18 Unknown error.");
  p.SetError(FC_ERR_UNREACHABLE);
  // The printed number is not the id less 1000: this error shows 17, while entry 1017 holds the
  // text for a time-out.
  EXPECT_STREQ(p.GetErrorText(), L"#17 Unknown error.");
  p.SetError(FC_ERR_TIMED_OUT);
  EXPECT_STREQ(p.GetErrorText(), L"Timed out.");
}

// The file defines only 1020, so the XML error takes the numbered form. "#18 " uses 4 of the 63
// characters, which leaves room for 59 of the 100 letters.
TEST_F(ErrorTextTest, NumberedTextIsCutToTheBuffer) {
  WriteBytes(dir_ / "long.dat",
             "enum {\n E20 = 1020, // " + std::string(100, 'x') + "\n}\n");
  nrResourceMgr res;
  ASSERT_TRUE(res.Init(W(dir_ / "long.dat").c_str(), 0));
  ManagerScope scope(&res);
  Probe p;
  p.SetError(FC_ERR_XML);
  std::wstring text = p.GetErrorText();
  EXPECT_EQ(text.size(), 63u);
  EXPECT_EQ(text.substr(0, 5), L"#18 x");
}

}  // namespace
