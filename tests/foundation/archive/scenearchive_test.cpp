// Scene archives in the library's own two forms and as zip: the bytes written, what
// unpacking restores and refuses, and the job-identity helpers.
#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstring>
#include <filesystem>
#include <string>
#include <vector>

#include "foundation/archive/jobnames.h"
#include "foundation/archive/scenearchive.h"
#include "foundation/core/textcodec.h"
#include "tests/foundation/xml/scratch_files.h"

namespace {

namespace fs = std::filesystem;

// Builds archives byte by byte and compares them with what the three writers produce, then unpacks
// into a separate target folder to see what comes back. In the library's own forms a 72-byte head
// is followed by one 140-byte entry per listed file and then by the data in the same order. nrPrz
// writes the first form, nrPrz2 the second and nrPrz3 a zip; nrUnPrz reads the three. Hand-made or
// patched archives go through the same unpacking to test refusals. The JobNames tests at the end
// need no archive and check text, file name and address helpers.
std::string LE32(uint32_t v) {
  std::string out(4, '\0');
  for (int i = 0; i < 4; ++i) out[i] = static_cast<char>(v >> (8 * i));
  return out;
}

// Goes from the highest byte down. The cast to unsigned char matters: a plain char may be signed,
// and a byte such as 0xFE would then set the upper bits of v.
uint32_t ReadLE32(const std::string& bytes, size_t at) {
  uint32_t v = 0;
  for (int i = 3; i >= 0; --i) v = (v << 8) | static_cast<unsigned char>(bytes[at + i]);
  return v;
}

// Lays out one 140-byte table entry: the name padded with zeros to 128, then flag at 128, stored
// length at 132 and unpacked size at 136. resize would also cut a longer name, so the names given
// here must be shorter than 128 bytes.
std::string Entry(const std::string& name, uint32_t flag, uint32_t stored, uint32_t size) {
  std::string e = name;
  e.resize(128, '\0');
  return e + LE32(flag) + LE32(stored) + LE32(size);
}

// 4 + 4 + 64 = 72 bytes, hence the 72 in the offsets below: entry i starts at 72 + 140 * i.
std::string Head(uint32_t magic, uint32_t count) { return LE32(magic) + LE32(count) + std::string(64, '\0'); }

// A file list: paths, each zero-terminated, then an empty path.
std::wstring FileList(const std::vector<std::string>& paths) {
  std::wstring list;
  for (const std::string& p : paths) {
    list += fc::Utf8ToWide(p);
    list += L'\0';
  }
  // This extra zero is the empty path that ends the list; without paths the list is just this one.
  list += L'\0';
  return list;
}

// Text that compresses well.
std::string Compressible(size_t n) {
  std::string s;
  while (s.size() < n) s += "frame 0001 render pass ";
  s.resize(n);
  return s;
}

// googletest makes a new fixture object for each test, so the tests do not see one another's
// files.
class SceneArchive : public ::testing::Test {
 protected:
  std::wstring W(const std::string& s) { return fc::Utf8ToWide(s); }
  std::string Target() {
    // create_directories accepts a folder that is already there, so Target can be called again,
    // also after the folder was removed.
    const std::string t = dir.File("target");
    fs::create_directories(t);
    return t;
  }
  ScratchFolder dir;
};

TEST_F(SceneArchive, FirstFormBytesForOneSmallFile) {
  const std::string file = dir.File("f.txt");
  WriteBytes(file, "0123456789");
  uint32_t size = 0;
  ASSERT_TRUE(nrPrz(W(dir.File("a.prz")).c_str(), FileList({file}).c_str(), &size));
  // The reported size is not the archive's length, which is 72 + 140 + 10 = 222 bytes. It is the
  // file's size rounded up to a multiple of 4096: 10 becomes 4096.
  EXPECT_EQ(size, 4096u);
  EXPECT_EQ(ReadBytes(dir.File("a.prz")), Head(0x6612FE10, 1) + Entry("f.txt", 0, 10, 10) + "0123456789");

  const std::string target = Target();
  EXPECT_TRUE(nrUnPrz(W(dir.File("a.prz")).c_str(), W(target).c_str()));
  EXPECT_EQ(ReadBytes(target + "/f.txt"), "0123456789");
}

TEST_F(SceneArchive, JpgIsCompressedInTheFirstFormAndEverythingElseInTheSecond) {
  // The upper-case extension shows that the choice of what to compress ignores case.
  const std::string jpg = dir.File("PLATE.JPG");
  const std::string text = dir.File("scene.ma");
  WriteBytes(jpg, Compressible(20000));
  WriteBytes(text, Compressible(30000));
  const std::wstring list = FileList({jpg, text});
  const std::string target = Target();

  uint32_t size = 0;
  ASSERT_TRUE(nrPrz(W(dir.File("one.prz")).c_str(), list.c_str(), &size));
  // 20000 rounds up to 5 * 4096 = 20480 and 30000 to 8 * 4096 = 32768. The unpacked sizes count,
  // so compressing an entry does not lower the sum.
  EXPECT_EQ(size, 20480u + 32768u);
  std::string bytes = ReadBytes(dir.File("one.prz"));
  EXPECT_EQ(ReadLE32(bytes, 72 + 128), 1u);        // the .JPG: compressed (zlib)
  EXPECT_LT(ReadLE32(bytes, 72 + 132), 20000u);
  EXPECT_EQ(ReadLE32(bytes, 72 + 136), 20000u);
  // Two entries take 280 bytes, so the first entry's data starts at 72 + 280 = 352; 0x78 is the
  // usual first byte of a zlib stream.
  EXPECT_EQ(static_cast<unsigned char>(bytes[72 + 280]), 0x78);
  EXPECT_EQ(ReadLE32(bytes, 72 + 140 + 128), 0u);  // the text: stored
  EXPECT_EQ(ReadLE32(bytes, 72 + 140 + 132), 30000u);
  ASSERT_TRUE(nrUnPrz(W(dir.File("one.prz")).c_str(), W(target).c_str()));
  EXPECT_EQ(ReadBytes(target + "/PLATE.JPG"), ReadBytes(jpg));
  EXPECT_EQ(ReadBytes(target + "/scene.ma"), ReadBytes(text));

  // Clears the files of the first unpacking, which would otherwise satisfy the checks of the
  // second form even if it wrote nothing.
  fs::remove_all(target);
  Target();
  ASSERT_TRUE(nrPrz2(W(dir.File("two.prz")).c_str(), list.c_str(), &size));
  EXPECT_EQ(size, 20480u + 32768u);
  bytes = ReadBytes(dir.File("two.prz"));
  EXPECT_EQ(ReadLE32(bytes, 0), 0x6612FE11u);
  EXPECT_EQ(ReadLE32(bytes, 72 + 128), 0u);        // the .JPG: stored
  EXPECT_EQ(ReadLE32(bytes, 72 + 132), 20000u);
  EXPECT_EQ(ReadLE32(bytes, 72 + 140 + 128), 1u);  // the text: a gzip stream
  // The stored .JPG fills the first 20000 data bytes, so the text's stream starts at 72 + 280 +
  // 20000 = 20352.
  const size_t textData = 72 + 280 + 20000;
  EXPECT_EQ(bytes.substr(textData, 2), "\x1F\x8B");
  // The archive ends with the last entry's stored bytes; nothing follows them.
  EXPECT_EQ(bytes.size(), textData + ReadLE32(bytes, 72 + 140 + 132));
  ASSERT_TRUE(nrUnPrz(W(dir.File("two.prz")).c_str(), W(target).c_str()));
  EXPECT_EQ(ReadBytes(target + "/PLATE.JPG"), ReadBytes(jpg));
  EXPECT_EQ(ReadBytes(target + "/scene.ma"), ReadBytes(text));
}

TEST_F(SceneArchive, EmptyAndMissingFiles) {
  const std::string empty = dir.File("empty.txt");
  const std::string data = dir.File("data.txt");
  WriteBytes(empty, "");
  WriteBytes(data, "data");
  const std::string missing = dir.File("missing.txt");
  const std::string target = Target();

  // First form: an empty or missing file keeps an all-zero entry and is not recreated.
  ASSERT_TRUE(nrPrz(W(dir.File("a.prz")).c_str(), FileList({empty, missing, data}).c_str(), nullptr));
  // The count stays 3 although two files gave no data: their entries are 2 * 140 = 280 zero bytes,
  // names included, and unpacking passes over them.
  EXPECT_EQ(ReadBytes(dir.File("a.prz")), Head(0x6612FE10, 3) + std::string(280, '\0') +
                                               Entry("data.txt", 0, 4, 4) + "data");
  ASSERT_TRUE(nrUnPrz(W(dir.File("a.prz")).c_str(), W(target).c_str()));
  EXPECT_FALSE(fs::exists(target + "/empty.txt"));
  EXPECT_EQ(ReadBytes(target + "/data.txt"), "data");

  // Second form: an empty file keeps its name with sizes 0; a missing one fails the
  // archive, and nothing is left.
  ASSERT_TRUE(nrPrz2(W(dir.File("b.prz")).c_str(), FileList({empty, data}).c_str(), nullptr));
  EXPECT_EQ(ReadBytes(dir.File("b.prz")).substr(72, 140), Entry("empty.txt", 0, 0, 0));
  // The good file comes first, so the writer has something to archive before it meets the missing
  // one.
  EXPECT_FALSE(nrPrz2(W(dir.File("c.prz")).c_str(), FileList({data, missing}).c_str(), nullptr));
  EXPECT_FALSE(fs::exists(dir.File("c.prz")));

  for (auto writer : {nrPrz, nrPrz2, nrPrz3}) {
    // The list starts with the empty path that ends it, so it names no files. The three writers
    // refuse that and create no archive.
    EXPECT_FALSE(writer(W(dir.File("d.prz")).c_str(), L"\0", nullptr));
    EXPECT_FALSE(fs::exists(dir.File("d.prz")));
  }
}

TEST_F(SceneArchive, AFailedWriteLeavesTheEarlierFile) {
  const std::string archive = dir.File("job.prz");
  WriteBytes(archive, "earlier archive");
  const std::string folder = dir.File("a-folder");
  fs::create_directory(folder);
  // 130 + 4 = 134 bytes, more than the 128-byte name field holds.
  const std::string longName = dir.File(std::string(130, 'n') + ".txt");
  WriteBytes(longName, "x");
  for (auto writer : {nrPrz, nrPrz2, nrPrz3}) {
    // A folder is not a file that can be archived, and the earlier archive must survive the
    // attempt.
    EXPECT_FALSE(writer(W(archive).c_str(), FileList({folder}).c_str(), nullptr));
    EXPECT_EQ(ReadBytes(archive), "earlier archive");
  }
  // A name that does not fit the 128-byte field, or that the ANSI code page cannot
  // write, is refused rather than cut or changed.
  fc::SetAnsiCodePage(1252);
  // The UTF-8 bytes of U+65E5, a character that code page 1252 does not have.
  const std::string foreign = dir.File("\xE6\x97\xA5.txt");
  WriteBytes(foreign, "x");
  for (const std::string& name : {longName, foreign}) {
    EXPECT_FALSE(nrPrz(W(archive).c_str(), FileList({name}).c_str(), nullptr));
    EXPECT_EQ(ReadBytes(archive), "earlier archive");
  }
  // The four are the archive, the folder and the two files with refused names; a fifth would be a
  // leftover of a failed write.
  EXPECT_EQ(std::distance(fs::directory_iterator(dir.Path()), fs::directory_iterator()), 4);

  // A name the code page can write travels in it: "\u00e9" is the byte E9 in code page 1252.
  const std::string accented = dir.File("caf\xC3\xA9.txt");
  WriteBytes(accented, "cafe");
  ASSERT_TRUE(nrPrz(W(archive).c_str(), FileList({accented}).c_str(), nullptr));
  // The name field starts at 72. E9 takes one byte there where UTF-8 takes two, and unpacking
  // turns it back into the UTF-8 name.
  EXPECT_EQ(ReadBytes(archive).substr(72, 6), std::string("caf\xE9.t", 6));
  const std::string target = Target();
  ASSERT_TRUE(nrUnPrz(W(archive).c_str(), W(target).c_str()));
  EXPECT_EQ(ReadBytes(target + "/caf\xC3\xA9.txt"), "cafe");
}

TEST_F(SceneArchive, ZipFormRoundTrip) {
  const std::string a = dir.File("a.txt");
  const std::string b = dir.File("sub/b.bin");
  fs::create_directory(dir.File("sub"));
  WriteBytes(a, Compressible(5000));
  // The length is given because the data starts with a zero byte, at which a plain C string would
  // end.
  WriteBytes(b, std::string("\0\1\2\3", 4));
  uint32_t size = 0;
  ASSERT_TRUE(nrPrz3(W(dir.File("job.zip")).c_str(), FileList({a, b}).c_str(), &size));
  // The zip form rounds each file up to a multiple of 2048: 5000 gives 6144 and 4 gives 2048.
  // Rounding the total of 5004 would give only 6144.
  EXPECT_EQ(size, 6144u + 2048u);
  const std::string target = Target();
  ASSERT_TRUE(nrUnPrz(W(dir.File("job.zip")).c_str(), W(target).c_str()));
  EXPECT_EQ(ReadBytes(target + "/a.txt"), ReadBytes(a));
  // The folder "sub" is not kept: the file lands directly in the target under its last name part.
  EXPECT_EQ(ReadBytes(target + "/b.bin"), ReadBytes(b));
}

TEST_F(SceneArchive, UnpackingRefusesWhatItCannotTrust) {
  const std::string target = Target();
  // A valid entry placed ahead of the bad one. The target must still be empty afterwards, so the
  // whole table has to be checked before the first file is written.
  const std::string good = Entry("ok.txt", 0, 2, 2);
  // In the name cases the data "okx" fits the stored lengths 2 and 1, so the name is the only
  // thing wrong. The table of 1000 entries would need 72 + 140000 bytes, far more than the file
  // has.
  const struct {
    const char* what;
    std::string bytes;
  } cases[] = {
      {"a name leaving the folder", Head(0x6612FE10, 2) + good + Entry("../x", 0, 1, 1) + "okx"},
      {"a name with a folder", Head(0x6612FE11, 2) + good + Entry("sub/x", 0, 1, 1) + "okx"},
      {"an absolute name", Head(0x6612FE10, 2) + good + Entry("/tmp/x", 0, 1, 1) + "okx"},
      {"a name without its terminator", Head(0x6612FE10, 2) + good + std::string(128, 'x') + LE32(0) + LE32(1) +
                                             LE32(1) + "okx"},
      {"a table longer than the file", Head(0x6612FE10, 1000) + good + "ok"},
      {"no entries", Head(0x6612FE10, 0)},
      {"neither zip nor a known magic", Head(0x12345678, 1) + good + "ok"},
      {"shorter than a head", "short"},
  };
  for (const auto& c : cases) {
    WriteBytes(dir.File("bad.prz"), c.bytes);
    EXPECT_FALSE(nrUnPrz(W(dir.File("bad.prz")).c_str(), W(target).c_str())) << c.what;
    EXPECT_TRUE(fs::is_empty(target)) << c.what;  // nothing written
  }
  // "../x" taken literally would land here, beside the target folder.
  EXPECT_FALSE(fs::exists(dir.File("x")));
}

// An entry whose data is cut or does not expand to its size fails the unpacking, and a
// file of its name that was there stays as it was (the entry is written beside it first).
TEST_F(SceneArchive, DataMustMatchTheTable) {
  const std::string target = Target();
  WriteBytes(target + "/two.txt", "kept");
  // Data that ends before the second entry's stored size: the first entry is out, the
  // second fails.
  WriteBytes(dir.File("cut.prz"), Head(0x6612FE10, 2) + Entry("one.txt", 0, 3, 3) + Entry("two.txt", 0, 10, 10) +
                                      "one" + "tw");
  EXPECT_FALSE(nrUnPrz(W(dir.File("cut.prz")).c_str(), W(target).c_str()));
  // Entries are finished one at a time, so a failure in a later one does not take back those
  // already written.
  EXPECT_EQ(ReadBytes(target + "/one.txt"), "one");
  EXPECT_EQ(ReadBytes(target + "/two.txt"), "kept");
  // A link in the target's place is not written through, nor replaced.
  ASSERT_EQ(::symlink(dir.File("elsewhere").c_str(), (target + "/link.txt").c_str()), 0);
  WriteBytes(dir.File("link.prz"), Head(0x6612FE10, 1) + Entry("link.txt", 0, 3, 3) + "new");
  EXPECT_FALSE(nrUnPrz(W(dir.File("link.prz")).c_str(), W(target).c_str()));
  EXPECT_TRUE(fs::is_symlink(target + "/link.txt"));
  EXPECT_FALSE(fs::exists(dir.File("elsewhere")));
  // Removed so that the final listing holds regular files only.
  ASSERT_EQ(::unlink((target + "/link.txt").c_str()), 0);

  // A compressed entry must expand to exactly its recorded size.
  const std::string jpg = dir.File("x.jpg");
  WriteBytes(jpg, Compressible(4000));
  ASSERT_TRUE(nrPrz(W(dir.File("z.prz")).c_str(), FileList({jpg}).c_str(), nullptr));
  std::string bytes = ReadBytes(dir.File("z.prz"));
  // Makes sure the entry really is compressed; the size tests below are about expanding a stream.
  ASSERT_EQ(ReadLE32(bytes, 72 + 128), 1u);
  WriteBytes(target + "/x.jpg", "kept");
  for (uint32_t recorded : {3999u, 4001u, 0xFFFFFFFFu}) {
    // Only the recorded size changes, while the stream still expands to 4000 bytes. The values are
    // one too few, one too many and the largest the field can hold.
    bytes.replace(72 + 136, 4, LE32(recorded));
    WriteBytes(dir.File("z.prz"), bytes);
    EXPECT_FALSE(nrUnPrz(W(dir.File("z.prz")).c_str(), W(target).c_str())) << recorded;
    EXPECT_EQ(ReadBytes(target + "/x.jpg"), "kept") << recorded;
  }
  // No partial file is left beside them.
  std::vector<std::string> names;
  for (const auto& e : fs::directory_iterator(target)) names.push_back(e.path().filename());
  // Directory iteration has no fixed order, so the names are sorted before the comparison.
  std::sort(names.begin(), names.end());
  EXPECT_EQ(names, (std::vector<std::string>{"one.txt", "two.txt", "x.jpg"}));
}

TEST_F(SceneArchive, CancelStopsTheFirstFormAfterAnEntry) {
  const std::string one = dir.File("one.txt");
  const std::string two = dir.File("two.txt");
  WriteBytes(one, "1");
  WriteBytes(two, "2");
  ASSERT_TRUE(nrPrz(W(dir.File("c.prz")).c_str(), FileList({one, two}).c_str(), nullptr));
  const std::string target = Target();
  // Set before the call, yet "one.txt" is still unpacked: the flag takes effect after an entry,
  // not ahead of the first.
  std::atomic<int> cancel{1};
  EXPECT_FALSE(nrUnPrzEx(W(dir.File("c.prz")).c_str(), W(target).c_str(), &cancel));
  EXPECT_TRUE(fs::exists(target + "/one.txt"));
  EXPECT_FALSE(fs::exists(target + "/two.txt"));
  cancel.store(0);
  // With the flag cleared the same archive unpacks in full, even though "one.txt" already exists.
  EXPECT_TRUE(nrUnPrzEx(W(dir.File("c.prz")).c_str(), W(target).c_str(), &cancel));
  EXPECT_EQ(ReadBytes(target + "/two.txt"), "2");
}

TEST(JobNames, StringToJob) {
  // A 0x prefix means hexadecimal whatever the flag says. Otherwise the flag picks the base and
  // reading stops at the first character that is no digit, so "1F" gives 1 in decimal. 0xFFFFFFFF
  // stands for no number and for overflow, and cannot be told apart from the text "4294967295".
  const struct {
    const wchar_t* text;
    bool hex;
    uint32_t expected;
  } cases[] = {
      {L"0x1F", false, 31},       {L"0X1F", true, 31},          {L"1F", false, 1},
      {L"1F", true, 31},          {L"abc", false, 0xFFFFFFFF},  {L"abc", true, 0xABC},
      {L"", false, 0xFFFFFFFF},   {nullptr, true, 0xFFFFFFFF},  {L"  42", false, 42},
      {L"4294967295", false, 0xFFFFFFFF}, {L"99999999999", false, 0xFFFFFFFF}, {L"0x", false, 0xFFFFFFFF},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(nrStringToJob(c.text, c.hex), c.expected) << (c.text ? fc::WideToUtf8(c.text) : "null") << c.hex;
  }
}

TEST(JobNames, NumberedFilename) {
  wchar_t out[64];
  ASSERT_TRUE(nrNumberedFilename(L"C:\\out\\frame.exr", out, 7));
  EXPECT_STREQ(out, L"C:\\out\\frame0007.exr");
  // The width of four includes the sign, so -7 becomes "-007".
  ASSERT_TRUE(nrNumberedFilename(L"/out/frame.exr", out, -7));
  EXPECT_STREQ(out, L"/out/frame-007.exr");
  // The dot in "v1.2" belongs to a folder, so the number goes at the end of the name; 12345 is
  // wider than four digits and is not cut.
  ASSERT_TRUE(nrNumberedFilename(L"/out/v1.2/frame", out, 12345));
  EXPECT_STREQ(out, L"/out/v1.2/frame12345");
  wchar_t small[8];
  // The result would need 18 characters and a terminating zero, more than the 8 available. The
  // call fails and leaves an empty string rather than a cut path.
  EXPECT_FALSE(nrNumberedFilename(L"/out/frame.exr", small, 7));
  EXPECT_STREQ(small, L"");
}

TEST(JobNames, MatchServers) {
  const tag_GMAC a = {{0, 0x1A, 0x2B, 0x3C, 0x4D, 0x5E, 0, 0}};
  tag_GMAC b = a;
  EXPECT_TRUE(nrMatchServers(a, b));
  b.b[7] = 1;  // all eight bytes count
  EXPECT_FALSE(nrMatchServers(a, b));
  EXPECT_TRUE(nrMatchServers(L"render01", L"render01"));
  // Server names, like group names, match only with the same case.
  EXPECT_FALSE(nrMatchServers(L"render01", L"Render01"));
}

}  // namespace
