// Text files and the section/key-value format: exact bytes written, typed reads, exact
// key and section matching, whole-file replacement and sharing.
#include "foundation/system/kvfile.h"
#include "tests/foundation/system/test_util.h"

#include <chrono>
#include <thread>

using systest::LogCapture;
using systest::ReadBytes;
using systest::ScratchDir;
using systest::WriteBytes;

namespace {

using systest::W;

// Every overload writes one line ending in CR LF, and the whole file is compared at once, so an
// extra, missing or reordered byte fails the test.
TEST(KeyValueFile, WritesTheFormatByteForByte) {
  ScratchDir dir;
  std::string path = dir / "a.conf";
  nrFileVPairs f;
  ASSERT_TRUE(f.OpenWrite(W(path).c_str(), true));
  // All eight values differ, so two fields written in swapped order would show in the T line.
  tag_GTIME t{2014, 3, 5, 7, 8, 9, 10, 11};
  EXPECT_TRUE(f.WriteHeader(L"Sec"));
  // This is above the int32_t maximum of 2147483647; formatted as signed it would come out as
  // -294967296.
  EXPECT_TRUE(f.WritePair(L"U", uint32_t{4000000000u}));
  EXPECT_TRUE(f.WritePair(L"I", int32_t{-5}));
  EXPECT_TRUE(f.WritePair(L"B", true));
  EXPECT_TRUE(f.WritePair(L"S", int16_t{-7}));
  // The value is zero-padded to 18 characters with nine decimals: eight digits, the point, nine
  // digits. 1.5 has an exact binary form, so no rounding enters the expected text.
  EXPECT_TRUE(f.WritePair(L"F", 1.5f));
  EXPECT_TRUE(f.WritePair(L"P", L"C:\\jobs\\x"));
  EXPECT_TRUE(f.WritePair(L"Empty", L""));  // writes nothing
  EXPECT_TRUE(f.WritePair(L"T", &t));
  EXPECT_TRUE(f.WritePairHex(L"H", 0xBEEFu));
  EXPECT_TRUE(f.Write(L"free text"));
  // An empty or null key and a null value are refused, and none of these four calls may leave
  // bytes behind. The casts pick the overload, since a bare nullptr would fit both pointer types.
  EXPECT_FALSE(f.WritePair(L"", int32_t{1}));
  EXPECT_FALSE(f.WritePair(nullptr, int32_t{1}));
  EXPECT_FALSE(f.WritePair(L"N", static_cast<const wchar_t*>(nullptr)));
  EXPECT_FALSE(f.WritePair(L"N", static_cast<const tag_GTIME*>(nullptr)));
  ASSERT_TRUE(f.Close());
  // The path is read only after Close, because a rewritten file takes its place there at that
  // point.
  EXPECT_EQ(ReadBytes(path),
            "#\r\n[Sec]\r\n#\r\n"
            "U=4000000000\r\n"
            "I=-5\r\n"
            "B=1\r\n"
            "S=-7\r\n"
            "F=00000001.500000000\r\n"
            "P=C:/jobs/x\r\n"
            "T=2014 3 5 7 8 9 10 11\r\n"
            "H=0000BEEF\r\n"
            "free text\r\n");
}

// Lookups go by section and key, with the value converted to the type of the output argument. The
// input differs on purpose from what the writer produces: mixed line ends, blanks after "=",
// backslashes and lower-case hex digits.
TEST(KeyValueFile, ReadsTypedValues) {
  ScratchDir dir;
  std::string path = dir / "b.conf";
  // LF and CR LF line ends alike.
  WriteBytes(path,
             "#\n[Sec]\n#\r\n"
             "U=4000000000\n"
             "I= \t-5\r\n"
             "B=2\n"
             "S=70000\n"
             "F=00000001.500000000\n"
             "P=C:\\jobs\\x\r\n"
             "T=2014 3 5 7 8 9 10 11\n"
             "H=0000beef\n"
             "Junk=abc\n"
             "[Next]\n"
             "I=99\n");
  nrFileVPairs f;
  ASSERT_TRUE(f.OpenRead(W(path).c_str(), false));
  // The outputs start at values the file does not hold, so a read that returns true without
  // storing anything is caught.
  uint32_t u = 0;
  int32_t i = 0;
  bool b = false;
  int16_t s = 0;
  float fl = 0;
  wchar_t text[1024];
  tag_GTIME t;
  uint32_t h = 0;
  EXPECT_TRUE(f.ReadPair(L"Sec", L"U", u));
  EXPECT_EQ(u, 4000000000u);
  EXPECT_TRUE(f.ReadPair(L"Sec", L"I", i));
  EXPECT_EQ(i, -5);
  EXPECT_TRUE(f.ReadPair(L"Sec", L"B", b));
  // The file holds 2, so a nonzero number other than 1 also reads as true.
  EXPECT_TRUE(b);
  EXPECT_TRUE(f.ReadPair(L"Sec", L"S", s));
  // 70000 does not fit 16 bits and is cut rather than refused: 70000 - 65536 = 4464.
  EXPECT_EQ(s, static_cast<int16_t>(70000));
  EXPECT_TRUE(f.ReadPair(L"Sec", L"F", fl));
  EXPECT_EQ(fl, 1.5f);
  EXPECT_TRUE(f.ReadPair(L"Sec", L"P", text));
  // Backslashes turn into forward slashes on reading too, so paths from files not written by this
  // class come out in the same form.
  EXPECT_STREQ(text, L"C:/jobs/x");
  EXPECT_TRUE(f.ReadPair(L"Sec", L"T", &t));
  EXPECT_EQ(t.year, 2014);
  EXPECT_EQ(t.dayOfWeek, 5);
  EXPECT_EQ(t.millisecond, 11);
  EXPECT_TRUE(f.ReadPairHex(L"Sec", L"H", h));
  EXPECT_EQ(h, 0xBEEFu);

  // A value that does not convert: found, and the number keeps its value.
  i = 42;
  EXPECT_TRUE(f.ReadPair(L"Sec", L"Junk", i));
  EXPECT_EQ(i, 42);
  // Sections end at the next "[": the later I is not Sec's.
  EXPECT_FALSE(f.ReadPair(L"Sec", L"Missing", i));
  EXPECT_TRUE(f.ReadPair(L"Next", L"I", i));
  EXPECT_EQ(i, 99);
  EXPECT_FALSE(f.ReadPair(L"Nowhere", L"I", i));
  EXPECT_FALSE(f.ReadPair(L"Sec", L"", i));
  // P exists in Sec, so the false result comes from the null buffer and not from a failed search.
  EXPECT_FALSE(f.ReadPair(L"Sec", L"P", static_cast<wchar_t*>(nullptr)));
}

// A key counts only as the whole name at the start of a line, and a section only as a whole header
// line. The decoys stand before the real entries, so a plain substring search would hit them
// first.
TEST(KeyValueFile, KeysAndSectionsMatchWhole) {
  ScratchDir dir;
  std::string path = dir / "c.conf";
  WriteBytes(path,
             "#\n[SystemPath]\n#\n"
             "RootPath=/srv/TempPath=/x/\n"    // a value holding another key's name
             "NetworkPathOld=/old/\n"          // a key holding another key's name
             "NetworkPath = /net/\n"
             "TempPath=/tmp/farm/\n"
             "Note=see [Language] below\n"     // a value holding a section's name
             "#\n[Language]\n#\n"
             "LanguageValue=German\n"
             "#\n[Empty]\n#\n"
             "#\n[Last]\n#\n");
  nrFileVPairs f;
  ASSERT_TRUE(f.OpenRead(W(path).c_str(), false));
  wchar_t text[1024];
  ASSERT_TRUE(f.ReadPair(L"SystemPath", L"TempPath", text));
  EXPECT_STREQ(text, L"/tmp/farm/");
  // NetworkPath stands above TempPath, which was just read, so a lookup must start again from its
  // section and not from the last position. The blanks around "=" belong to neither key nor value.
  ASSERT_TRUE(f.ReadPair(L"SystemPath", L"NetworkPath", text));
  EXPECT_STREQ(text, L"/net/");
  // The section name may be given with its brackets or without.
  ASSERT_TRUE(f.ReadPair(L"[Language]", L"LanguageValue", text));
  EXPECT_STREQ(text, L"German");
  // The key exists only in the section before Empty; an empty section must not borrow from its
  // neighbours.
  EXPECT_FALSE(f.ReadPair(L"Empty", L"LanguageValue", text));
  EXPECT_FALSE(f.ReadPair(L"SystemPath", L"Path", text));
  EXPECT_FALSE(f.LocateSection(L"System"));
  EXPECT_FALSE(f.LocateSection(L""));
}

TEST(KeyValueFile, RepeatedKeysAndLines) {
  ScratchDir dir;
  std::string path = dir / "d.conf";
  std::string longValue(1500, 'v');
  WriteBytes(path,
             "#\n[PluginPaths]\n#\n"
             "PlugPath=/a/\n"
             "# a comment between\n"
             "\n"
             "PlugPath=\t/b/\r\n"
             "[ApplicationPaths]\n"
             "PlugPath=/not/\n"
             "Long=" + longValue + "\n");
  nrFileVPairs f;
  ASSERT_TRUE(f.OpenRead(W(path).c_str(), false));
  std::vector<std::wstring> found;
  // True starts at the top of the section and false goes on after the previous hit. The comment
  // and blank line in between do not end the walk, but the next header does, so /not/ is never
  // returned.
  for (const wchar_t* v = f.LocateValue(L"PluginPaths", L"PlugPath", true); v;
       v = f.LocateValue(L"PluginPaths", L"PlugPath", false)) {
    found.push_back(v);
  }
  EXPECT_EQ(found, (std::vector<std::wstring>{L"/a/", L"/b/"}));

  // GetLine skips comment lines only; a line of 1505 characters comes as 1023 + 482.
  f.Reset();
  wchar_t line[1024];
  std::vector<std::wstring> lines;
  while (f.GetLine(line)) lines.push_back(line);
  // The three "#" lines are dropped and the blank line is kept: two headers, three PlugPath lines,
  // one empty line and the two pieces of Long make eight.
  ASSERT_EQ(lines.size(), 8u);
  EXPECT_EQ(lines[0], L"[PluginPaths]");
  EXPECT_EQ(lines[2], L"");
  EXPECT_EQ(lines[3], L"PlugPath=\t/b/");
  EXPECT_EQ(lines[6].size(), 1023u);
  EXPECT_EQ(lines[7], std::wstring(1505 - 1023, L'v'));

  // With false only spaces are skipped, so the tab stops the scan; with true tabs are skipped as
  // well.
  EXPECT_STREQ(nrFileVPairs::FirstNonblank(L" \t x", false), L"\t x");
  EXPECT_STREQ(nrFileVPairs::FirstNonblank(L" \t x", true), L"x");
  EXPECT_STREQ(nrFileVPairs::FirstBlank(L"ab cd"), L" cd");
  EXPECT_STREQ(nrFileVPairs::NextValue(L"ab \t\r\ncd ef"), L"cd ef");
  // Leading blanks are dropped, the name ends at the line end, and its slashes are converted.
  EXPECT_TRUE(nrFileVPairs::ReadFilename(L" \tC:\\a\\b.txt\r\nrest", line));
  EXPECT_STREQ(line, L"C:/a/b.txt");
}

// Writing must not touch the existing file until Close puts the new content in its place; Abandon
// drops the new content instead.
TEST(KeyValueFile, RewriteKeepsTheOldFileUntilClose) {
  ScratchDir dir;
  std::string path = dir / "e.conf";
  WriteBytes(path, "old\r\n");
  nrFileVPairs f;
  ASSERT_TRUE(f.OpenWrite(W(path).c_str(), true));
  ASSERT_TRUE(f.Write(L"new"));
  EXPECT_EQ(ReadBytes(path), "old\r\n");
  f.Abandon();
  EXPECT_EQ(ReadBytes(path), "old\r\n");
  // The folder listing shows that no working file stays behind, here after Abandon and below after
  // Close.
  EXPECT_EQ(systest::Names(dir.str()), (std::vector<std::string>{"e.conf"}));

  ASSERT_TRUE(f.OpenWrite(W(path).c_str(), true));
  ASSERT_TRUE(f.Write(L"new"));
  ASSERT_TRUE(f.Close());
  EXPECT_EQ(ReadBytes(path), "new\r\n");
  EXPECT_EQ(systest::Names(dir.str()), (std::vector<std::string>{"e.conf"}));
}

TEST(KeyValueFile, SharingAndOpenFailures) {
  ScratchDir dir;
  std::string path = dir / "f.conf";
  WriteBytes(path, "x\n");
  LogCapture log;
  nrFile a, b, c;
  ASSERT_TRUE(a.OpenRead(W(path).c_str(), false));
  EXPECT_TRUE(b.OpenRead(W(path).c_str(), false));  // readers share
  EXPECT_FALSE(c.OpenWrite(W(path).c_str(), true));  // an exclusive writer does not
  b.Close();
  a.Close();
  ASSERT_TRUE(a.OpenRead(W(path).c_str(), true));
  EXPECT_FALSE(b.OpenRead(W(path).c_str(), false));
  a.Close();
  EXPECT_TRUE(b.OpenRead(W(path).c_str(), false));
  b.Close();

  EXPECT_FALSE(a.OpenRead(W(dir / "missing").c_str(), false));
  // An empty path fails without a log entry, which is why five failed opens give only four entries
  // below.
  EXPECT_FALSE(a.OpenRead(L"", false));
  EXPECT_FALSE(a.OpenWrite(W(dir / "no/such/folder").c_str(), false));
  auto entries = log.Entries();
  ASSERT_EQ(entries.size(), 4u);  // two refusals, the missing file, the missing folder
  for (const auto& e : entries) {
    EXPECT_EQ(e.first, LOG_ERROR);
    // Searching backwards from position 0 can match only at the start, so this is a prefix test.
    EXPECT_EQ(e.second.rfind(L"Failed to open ", 0), 0u);
  }
}

TEST(KeyValueFile, AnOpenThatMayWaitGetsTheFileWhenTheHolderLetsGo) {
  ScratchDir dir;
  std::string path = dir / "f.conf";
  WriteBytes(path, "x\n");
  nrFile holder, waiter, impatient;
  ASSERT_TRUE(holder.OpenRead(W(path).c_str(), true));
  LogCapture log;
  EXPECT_FALSE(impatient.OpenWrite(W(path).c_str(), true));  // no wait: refused at once
  // The thread uses holder by reference, so it must be joined before holder is opened again or
  // goes out of scope.
  std::thread release([&holder] {
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    holder.Close();
  });
  // The limit is set before the open it applies to. It is far larger than the one below, so a slow
  // machine does not fail the test.
  waiter.WaitForLock(10000);
  EXPECT_TRUE(waiter.OpenWrite(W(path).c_str(), true));
  release.join();
  waiter.Close();

  ASSERT_TRUE(holder.OpenRead(W(path).c_str(), true));
  waiter.WaitForLock(50);
  EXPECT_FALSE(waiter.OpenRead(W(path).c_str(), false));  // the wait is bounded
  // One entry is from the impatient writer and one from the wait that ran out; the open that
  // waited and succeeded logs nothing.
  EXPECT_EQ(log.Entries().size(), 2u);
}

}  // namespace
