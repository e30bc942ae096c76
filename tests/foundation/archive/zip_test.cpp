// Zip archives: what g_Zip writes (checked by unzip and by Python's zipfile), extraction
// with and without junk paths, names that would leave the target, integrity, time stamps
// and cancelling.
#include <gtest/gtest.h>
#include <minizip/zip.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <zlib.h>

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <filesystem>
#include <string>
#include <vector>

#include "foundation/archive/scenearchive.h"
#include "foundation/archive/zipfile.h"
#include "foundation/core/textcodec.h"
#include "tests/foundation/xml/scratch_files.h"

namespace {

namespace fs = std::filesystem;

// Runs a command; returns its exit code and appends its standard output to *out.
int RunCommand(const std::string& command, std::string* out = nullptr) {
  FILE* pipe = popen(command.c_str(), "r");
  if (pipe == nullptr) return -1;
  char buffer[4096];
  size_t n;
  while ((n = fread(buffer, 1, sizeof(buffer), pipe)) > 0) {
    if (out != nullptr) out->append(buffer, n);
  }
  const int status = pclose(pipe);
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

bool HaveTool(const char* name) { return RunCommand(std::string("command -v ") + name + " >/dev/null 2>&1") == 0; }

// Writes a zip archive straight through minizip, so that any entry name can be made:
// entries as name -> data (a name ending in "/" is a folder).
void MakeZip(const std::string& path, const std::vector<std::pair<std::string, std::string>>& entries) {
  zipFile zip = zipOpen(path.c_str(), APPEND_STATUS_CREATE);
  ASSERT_NE(zip, nullptr);
  for (const auto& e : entries) {
    zip_fileinfo info{};
    const time_t now = time(nullptr);
    struct tm local {};
    localtime_r(&now, &local);
    info.tmz_date = {static_cast<uInt>(local.tm_sec), static_cast<uInt>(local.tm_min),
                     static_cast<uInt>(local.tm_hour), static_cast<uInt>(local.tm_mday),
                     static_cast<uInt>(local.tm_mon), static_cast<uInt>(local.tm_year + 1900)};
    ASSERT_EQ(zipOpenNewFileInZip(zip, e.first.c_str(), &info, nullptr, 0, nullptr, 0, nullptr, Z_DEFLATED, 6), ZIP_OK);
    ASSERT_EQ(zipWriteInFileInZip(zip, e.second.data(), static_cast<unsigned>(e.second.size())), ZIP_OK);
    ASSERT_EQ(zipCloseFileInZip(zip), ZIP_OK);
  }
  ASSERT_EQ(zipClose(zip, nullptr), ZIP_OK);
}

// The system's Python where it exists (faster to start than a version manager's shim).
std::string Python() { return HaveTool("/usr/bin/python3") ? "/usr/bin/python3" : "python3"; }

std::vector<std::string> FolderNames(const std::string& path) {
  std::vector<std::string> names;
  for (const auto& entry : fs::recursive_directory_iterator(path)) {
    names.push_back(fs::relative(entry.path(), path).string());
  }
  std::sort(names.begin(), names.end());
  return names;
}

class ZipTest : public ::testing::Test {
 protected:
  ScratchFolder dir;
};

TEST_F(ZipTest, WrittenArchivesPassUnzipAndZipfile) {
  if (!HaveTool("python3") || !HaveTool("unzip")) GTEST_SKIP() << "python3 and unzip are needed to check archives";
  const std::string ascii = dir.File("plain.txt");
  const std::string accented = dir.File("sc\xC3\xA8ne.txt");
  WriteBytes(ascii, "plain text, plain text, plain text");
  WriteBytes(accented, "scene");
  const std::string archive = dir.File("out.zip");
  {
    g_Zip zip;
    ASSERT_TRUE(zip.Open(fc::Utf8ToWide(archive).c_str(), false));
    ASSERT_TRUE(zip.AddFile(fc::Utf8ToWide(ascii).c_str(), -1));
    ASSERT_TRUE(zip.AddFile(fc::Utf8ToWide(accented).c_str(), 0));
    EXPECT_FALSE(zip.AddFile(fc::Utf8ToWide(dir.File("missing.txt")).c_str(), 1));
  }
  EXPECT_EQ(RunCommand("unzip -tq '" + archive + "' >/dev/null"), 0);

  std::string report;
  const std::string check =
      "import sys, zipfile\n"
      "z = zipfile.ZipFile(sys.argv[1])\n"
      "assert z.testzip() is None\n"
      "for i in z.infolist(): print(i.filename, hex(i.flag_bits & 0x800), i.compress_type, i.file_size)\n";
  WriteBytes(dir.File("check.py"), check);
  ASSERT_EQ(RunCommand(Python() + " '" + dir.File("check.py") + "' '" + archive + "'", &report), 0);
  // Names are the paths as given, UTF-8; only the non-ASCII one carries flag bit 11.
  EXPECT_EQ(report, ascii + " 0x0 8 34\n" + accented + " 0x800 0 5\n");
}

TEST_F(ZipTest, TotalCountsEachFileInBlocksOf2048) {
  g_Zip zip;
  ASSERT_TRUE(zip.Open(fc::Utf8ToWide(dir.File("t.zip")).c_str(), false));
  size_t i = 0;
  for (size_t size : {0, 2047, 2048, 5000}) {
    const std::string file = dir.File("f" + std::to_string(i++));
    WriteBytes(file, std::string(size, 'x'));
    ASSERT_TRUE(zip.AddFile(fc::Utf8ToWide(file).c_str(), 1));
  }
  EXPECT_EQ(zip.Total(), 2048u + 2048u + 4096u + 6144u);
  ASSERT_TRUE(zip.Open(fc::Utf8ToWide(dir.File("u.zip")).c_str(), false));
  EXPECT_EQ(zip.Total(), 0u);
}

TEST_F(ZipTest, ExtractionWithAndWithoutFolders) {
  const std::string archive = dir.File("in.zip");
  MakeZip(archive, {{"a/same.txt", "first"}, {"b/same.txt", "second"}, {"c/", ""}, {"c/d/deep.txt", "deep"}});
  const std::string junk = dir.File("junk");
  const std::string full = dir.File("full");
  fs::create_directory(junk);
  fs::create_directory(full);

  g_UnZip unzip;
  ASSERT_TRUE(unzip.Open(fc::Utf8ToWide(archive).c_str(), fc::Utf8ToWide(junk).c_str()));
  EXPECT_EQ(unzip.Count(), 4u);
  g_ZipEntry entry;
  ASSERT_TRUE(unzip.GetEntry(2, &entry));
  EXPECT_STREQ(entry.Name, "c/");
  EXPECT_TRUE(entry.IsFolder);
  ASSERT_TRUE(unzip.GetEntry(3, &entry));
  EXPECT_EQ(entry.UncompressedSize, 4u);
  EXPECT_FALSE(unzip.GetEntry(4, &entry));

  EXPECT_EQ(unzip.ExtractAll(true, nullptr), 4u);  // into Open's folder; folders count
  EXPECT_EQ(ReadBytes(junk + "/same.txt"), "second");  // the later entry of that name wins
  EXPECT_EQ(FolderNames(junk), (std::vector<std::string>{"deep.txt", "same.txt"}));

  EXPECT_EQ(unzip.ExtractAll(false, fc::Utf8ToWide(full).c_str()), 4u);
  EXPECT_EQ(FolderNames(full), (std::vector<std::string>{"a", "a/same.txt", "b", "b/same.txt", "c", "c/d",
                                                        "c/d/deep.txt"}));
  // Entry times become the files' last-write times (DOS time: two-second steps).
  struct stat st {};
  ASSERT_EQ(stat((full + "/c/d/deep.txt").c_str(), &st), 0);
  EXPECT_LT(std::abs(static_cast<long>(st.st_mtime - time(nullptr))), 120);

  const std::string one = dir.File("one");
  fs::create_directory(one);
  EXPECT_TRUE(unzip.Extract(L"C/D/DEEP.TXT", true, fc::Utf8ToWide(one).c_str()));
  EXPECT_EQ(ReadBytes(one + "/deep.txt"), "deep");
  EXPECT_FALSE(unzip.Extract(L"nothing.txt", true, fc::Utf8ToWide(one).c_str()));
  // The process's current folder is never changed.
  EXPECT_NE(fs::current_path().string(), full);
}

TEST_F(ZipTest, NamesThatWouldLeaveTheTargetAreRefused) {
  const std::string target = dir.File("target");
  fs::create_directory(target);
  const struct {
    const char* name;
    bool junkRefused;  // also refused when folders are dropped
  } cases[] = {{"../x", false}, {"a/../../x", false}, {"/abs/x", false}, {"..\\\\x", false}, {"c:x", true},
               {"a/..", true}};
  for (const auto& c : cases) {
    const std::string archive = dir.File("evil.zip");
    fs::remove(archive);
    MakeZip(archive, {{"ok.txt", "ok"}, {c.name, "evil"}});
    g_UnZip unzip;
    ASSERT_TRUE(unzip.Open(fc::Utf8ToWide(archive).c_str(), fc::Utf8ToWide(target).c_str()));
    EXPECT_EQ(unzip.ExtractAll(false, nullptr), 0u) << c.name;
    EXPECT_TRUE(fs::is_empty(target)) << c.name;  // refused before anything was written
    EXPECT_EQ(unzip.ExtractAll(true, nullptr), c.junkRefused ? 0u : 2u) << c.name;
    fs::remove_all(target);
    fs::create_directory(target);
  }
  EXPECT_FALSE(fs::exists(dir.File("x")));
  EXPECT_FALSE(fs::exists("/abs/x"));
}

// The permission bits of a file (type bits and special bits included).
unsigned ModeOf(const std::string& path) {
  struct stat st {};
  return ::lstat(path.c_str(), &st) == 0 ? static_cast<unsigned>(st.st_mode & 07777) : 01000000u;
}

unsigned CurrentUmask() {
  const mode_t mask = ::umask(022);
  ::umask(mask);
  return static_cast<unsigned>(mask);
}

// Archives made by Info-ZIP's zip and by Python's zipfile: an entry made on Unix keeps its
// permission bits (zipfile gives a text it writes 0600), never set-user-id, set-group-id or
// sticky; an entry made elsewhere gets the usual 0666 less the umask; a link entry is a
// plain file.
TEST_F(ZipTest, EntriesMadeOnUnixKeepTheirPermissionBits) {
  if (!HaveTool("zip") || !HaveTool("python3")) GTEST_SKIP() << "zip and python3 are needed to make the archives";
  const unsigned plain = 0666 & ~CurrentUmask();
  const std::string source = dir.File("source");
  fs::create_directory(source);
  const struct {
    const char* name;
    unsigned mode;
    unsigned kept;
  } files[] = {{"tool.sh", 0755, 0755}, {"notes.txt", 0640, 0640}, {"setuid.sh", 04755, 0755},
               {"shared.sh", 03775, 0775}};
  for (const auto& f : files) {
    WriteBytes(source + "/" + f.name, "#!/bin/sh\necho ok\n");
    ASSERT_EQ(::chmod((source + "/" + f.name).c_str(), f.mode), 0) << f.name;
  }
  const std::string byZip = dir.File("byzip.zip");
  ASSERT_EQ(RunCommand("cd '" + source + "' && zip -q '" + byZip + "' tool.sh notes.txt setuid.sh shared.sh"), 0);

  const std::string byPython = dir.File("bypython.zip");
  const std::string make =
      "import sys, zipfile\n"
      "def entry(name, system, mode):\n"
      "    i = zipfile.ZipInfo(name)\n"
      "    i.create_system = system\n"
      "    i.external_attr = mode << 16\n"
      "    return i\n"
      "with zipfile.ZipFile(sys.argv[1], 'w') as z:\n"
      "    z.write(sys.argv[2] + '/tool.sh', 'tool.sh')\n"
      "    z.writestr(entry('run.sh', 3, 0o100750), 'echo run')\n"
      "    z.writestr(entry('sticky.sh', 3, 0o101777), 'echo sticky')\n"
      "    z.writestr(entry('fromdos.sh', 0, 0o100755), 'echo dos')\n"
      "    z.writestr('private.sh', 'echo private')\n"
      "    z.writestr(entry('link', 3, 0o120777), 'tool.sh')\n";
  WriteBytes(dir.File("make.py"), make);
  ASSERT_EQ(RunCommand(Python() + " '" + dir.File("make.py") + "' '" + byPython + "' '" + source + "'"), 0);

  const std::string fromZip = dir.File("fromzip");
  fs::create_directory(fromZip);
  EXPECT_TRUE(nrUnPrz(fc::Utf8ToWide(byZip).c_str(), fc::Utf8ToWide(fromZip).c_str()));
  for (const auto& f : files) EXPECT_EQ(ModeOf(fromZip + "/" + f.name), f.kept) << std::oct << f.name;
  EXPECT_EQ(RunCommand("'" + fromZip + "/tool.sh'"), 0);  // the program runs as it came

  const std::string fromPython = dir.File("frompython");
  fs::create_directory(fromPython);
  g_UnZipEx unzip;
  ASSERT_TRUE(unzip.Open(fc::Utf8ToWide(byPython).c_str(), fc::Utf8ToWide(fromPython).c_str()));
  std::atomic<int> cancel{0};
  EXPECT_EQ(unzip.ExtractAll(false, nullptr, &cancel), 6u);
  const struct {
    const char* name;
    unsigned kept;
  } expected[] = {{"tool.sh", 0755}, {"run.sh", 0750}, {"sticky.sh", 0777},
                  {"fromdos.sh", plain}, {"private.sh", 0600}, {"link", plain}};
  for (const auto& e : expected) EXPECT_EQ(ModeOf(fromPython + "/" + e.name), e.kept) << std::oct << e.name;
  EXPECT_EQ(ReadBytes(fromPython + "/link"), "tool.sh");

  // An existing file of the target takes the entry's mode; a link in the target that
  // points outside is not followed, so the file it points to keeps its mode and content.
  ASSERT_EQ(::chmod((fromPython + "/run.sh").c_str(), 0600), 0);
  ASSERT_TRUE(unzip.Extract(L"run.sh", false, fc::Utf8ToWide(fromPython).c_str(), &cancel));
  EXPECT_EQ(ModeOf(fromPython + "/run.sh"), 0750u);
  const std::string outside = dir.File("outside.sh");
  WriteBytes(outside, "outside");
  ASSERT_EQ(::chmod(outside.c_str(), 0600), 0);
  fs::remove(fromPython + "/tool.sh");
  fs::create_symlink(outside, fromPython + "/tool.sh");
  unzip.Extract(L"tool.sh", false, fc::Utf8ToWide(fromPython).c_str(), &cancel);
  EXPECT_EQ(ModeOf(outside), 0600u);
  EXPECT_EQ(ReadBytes(outside), "outside");
}

TEST_F(ZipTest, DamagedDataStopsTheExtraction) {
  const std::string source = dir.File("data.txt");
  WriteBytes(source, "0123456789 stored data");
  const std::string archive = dir.File("stored.zip");
  {
    g_Zip zip;
    ASSERT_TRUE(zip.Open(fc::Utf8ToWide(archive).c_str(), false));
    ASSERT_TRUE(zip.AddFile(fc::Utf8ToWide(source).c_str(), 0));
  }
  std::string bytes = ReadBytes(archive);
  const size_t at = bytes.find("0123456789 stored data");
  ASSERT_NE(at, std::string::npos);
  bytes[at] = 'X';
  WriteBytes(archive, bytes);
  const std::string target = dir.File("out");
  fs::create_directory(target);
  g_UnZip unzip;
  ASSERT_TRUE(unzip.Open(fc::Utf8ToWide(archive).c_str(), fc::Utf8ToWide(target).c_str()));
  EXPECT_EQ(unzip.ExtractAll(true, nullptr), 0u);  // the CRC does not match

  WriteBytes(dir.File("not.zip"), "not an archive at all");
  EXPECT_FALSE(unzip.Open(fc::Utf8ToWide(dir.File("not.zip")).c_str(), nullptr));
  EXPECT_EQ(unzip.Count(), 0u);
}

// Puts a little-endian 32-bit value into bytes at offset at.
void PutLE32(std::string& bytes, size_t at, uint32_t value) {
  for (int i = 0; i < 4; ++i) bytes[at + i] = static_cast<char>((value >> (8 * i)) & 0xFF);
}

// An entry that fails (its data damaged, its data cut, or cancelled) leaves a file of its
// name as it was, mode and all, and nothing beside it; a whole entry replaces the file,
// which keeps its permission bits when the entry brings none. A link in an entry's place is
// neither written through nor replaced.
TEST_F(ZipTest, AFailedEntryLeavesTheFileOfItsNameAsItWas) {
  // Text that deflates to tens of kilobytes, so that half of its stream is a cut one.
  std::string data;
  uint32_t seed = 12345;
  for (int i = 0; i < 200000; ++i) {
    seed = seed * 1103515245u + 12345u;
    data.push_back(static_cast<char>('a' + (seed >> 16) % 26));
  }
  const std::string whole = dir.File("whole.zip");
  MakeZip(whole, {{"data.txt", data}});
  const std::string original = ReadBytes(whole);
  const size_t local = original.find("PK\x03\x04");
  const size_t central = original.find("PK\x01\x02");
  ASSERT_NE(local, std::string::npos);
  ASSERT_NE(central, std::string::npos);
  const auto le = [&original](size_t at, int n) {
    size_t value = 0;
    for (int i = n - 1; i >= 0; --i) value = value << 8 | static_cast<unsigned char>(original[at + i]);
    return value;
  };
  const size_t stored = le(central + 20, 4);
  ASSERT_GT(stored, 1000u);
  ASSERT_LT(stored, data.size());
  // The entry's data begins after the local header (30 bytes), its name and extra field.
  const size_t begins = local + 30 + le(local + 26, 2) + le(local + 28, 2);

  const std::string target = dir.File("out");
  fs::create_directory(target);
  const std::string file = target + "/data.txt";
  const struct {
    const char* what;
    bool cancelled;
    std::string (*damage)(std::string bytes, size_t begins, size_t stored);
  } cases[] = {
      {"its data damaged", false,
       [](std::string bytes, size_t begins, size_t stored) {
         bytes[begins + stored / 2] = static_cast<char>(bytes[begins + stored / 2] ^ 0x55);
         return bytes;
       }},
      {"its data cut", false,
       [](std::string bytes, size_t, size_t stored) {
         // Both headers say the stream is half as long as it is.
         PutLE32(bytes, bytes.find("PK\x03\x04") + 18, static_cast<uint32_t>(stored / 2));
         PutLE32(bytes, bytes.find("PK\x01\x02") + 20, static_cast<uint32_t>(stored / 2));
         return bytes;
       }},
      {"cancelled", true, [](std::string bytes, size_t, size_t) { return bytes; }},
  };
  for (const auto& k : cases) {
    SCOPED_TRACE(k.what);
    WriteBytes(file, "kept");
    ASSERT_EQ(::chmod(file.c_str(), 0640), 0);
    const std::string archive = dir.File("failing.zip");
    WriteBytes(archive, k.damage(original, begins, stored));
    std::atomic<int> cancel{k.cancelled ? 1 : 0};
    g_UnZipEx unzip;
    ASSERT_TRUE(unzip.Open(fc::Utf8ToWide(archive).c_str(), fc::Utf8ToWide(target).c_str()));
    EXPECT_EQ(unzip.ExtractAll(true, nullptr, &cancel), 0u);
    const std::string left = ReadBytes(file);
    EXPECT_TRUE(left == "kept") << left.size() << " bytes: " << left.substr(0, 16);
    EXPECT_EQ(ModeOf(file), 0640u);
    EXPECT_EQ(FolderNames(target), std::vector<std::string>{"data.txt"});
  }

  // The whole archive replaces the file, which keeps its mode; through nrUnPrz as well.
  ASSERT_EQ(::chmod(file.c_str(), 0750), 0);
  g_UnZip unzip;
  ASSERT_TRUE(unzip.Open(fc::Utf8ToWide(whole).c_str(), fc::Utf8ToWide(target).c_str()));
  EXPECT_EQ(unzip.ExtractAll(true, nullptr), 1u);
  EXPECT_TRUE(ReadBytes(file) == data);
  EXPECT_EQ(ModeOf(file), 0750u);
  WriteBytes(file, "kept");
  EXPECT_TRUE(nrUnPrz(fc::Utf8ToWide(whole).c_str(), fc::Utf8ToWide(target).c_str()));
  EXPECT_TRUE(ReadBytes(file) == data);
  EXPECT_EQ(FolderNames(target), std::vector<std::string>{"data.txt"});

  // A link in the entry's place: passed over, left as a link, nothing written where it points.
  fs::remove(file);
  fs::create_symlink(dir.File("elsewhere"), file);
  EXPECT_EQ(unzip.ExtractAll(true, nullptr), 1u);
  EXPECT_TRUE(fs::is_symlink(file));
  EXPECT_FALSE(fs::exists(dir.File("elsewhere")));
  EXPECT_EQ(FolderNames(target), std::vector<std::string>{"data.txt"});
}

TEST_F(ZipTest, CancelStopsAtTheFirstEntryWithData) {
  const std::string archive = dir.File("c.zip");
  MakeZip(archive, {{"folder/", ""}, {"empty.txt", ""}, {"data.txt", "data"}, {"more.txt", "more"}});
  const std::string target = dir.File("out");
  fs::create_directory(target);
  std::atomic<int> cancel{1};
  g_UnZipEx unzip;
  ASSERT_TRUE(unzip.Open(fc::Utf8ToWide(archive).c_str(), fc::Utf8ToWide(target).c_str()));
  EXPECT_EQ(unzip.ExtractAll(false, nullptr, &cancel), 2u);
  EXPECT_FALSE(fs::exists(target + "/more.txt"));
  EXPECT_FALSE(nrUnPrzEx(fc::Utf8ToWide(archive).c_str(), fc::Utf8ToWide(target).c_str(), &cancel));
  cancel.store(0);
  EXPECT_TRUE(nrUnPrzEx(fc::Utf8ToWide(archive).c_str(), fc::Utf8ToWide(target).c_str(), &cancel));
  EXPECT_EQ(ReadBytes(target + "/more.txt"), "more");
}

}  // namespace
