// Files, folders, temporary files, whole-file replacement, name lists, shared memory and
// library loading.
#include <fcntl.h>
#include <sys/fsuid.h>
#include <semaphore.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstring>
#include <fstream>
#include <regex>

#include "foundation/core/textcodec.h"
#include "foundation/system/dynalib.h"
#include "foundation/system/files.h"
#include "foundation/system/sharedmem.h"
#include "tests/foundation/system/test_util.h"

using systest::EnvGuard;
using systest::LogCapture;
using systest::ReadBytes;
using systest::ScratchDir;
using systest::WriteBytes;
namespace fs = std::filesystem;

// The renames of this program go through here: while set, one that would put an old
// file's second name back in place fails (EIO), as on a disk that cannot write the folder.
std::atomic<bool> gPutBackFails{false};
extern "C" int rename(const char* from, const char* to) noexcept {
  if (gPutBackFails && std::strstr(from, "/.fcold.") != nullptr) {
    errno = EIO;
    return -1;
  }
  return ::renameat(AT_FDCWD, from, AT_FDCWD, to);
}

namespace {

using systest::W;

TEST(PathText, SplitPath) {
  struct Case {
    const wchar_t* path;
    const wchar_t* dir;
    const wchar_t* name;
    const wchar_t* ext;
  } cases[] = {
      {L"C:\\jobs\\scene.final.zip", L"C:\\jobs\\", L"scene.final", L".zip"},
      {L"C:\\jobs\\readme", L"C:\\jobs\\", L"readme", L""},
      {L"D:file.txt", L"D:", L"file", L".txt"},
      {L"/jobs/scene.final.zip", L"/jobs/", L"scene.final", L".zip"},
      {L"/a.b/c", L"/a.b/", L"c", L""},
      {L"job:12.xml", L"", L"job:12", L".xml"},  // a colon inside a Linux name
      {L"mixed\\dir/name.tar", L"mixed\\dir/", L"name", L".tar"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(fc::WideToUtf8(c.path));
    wchar_t dir[256], name[256], ext[256];
    gSplitPath(c.path, dir, name, ext);
    EXPECT_STREQ(dir, c.dir);
    EXPECT_STREQ(name, c.name);
    EXPECT_STREQ(ext, c.ext);
  }
  gSplitPath(L"/x/y.z", nullptr, nullptr, nullptr);  // every output may be null
}

TEST(PathText, SlashesAndSeparators) {
  struct Case {
    const wchar_t* in;
    const wchar_t* appended;
    const wchar_t* removed;
  } cases[] = {
      {L"C:\\temp\\", L"C:\\temp\\", L"C:\\temp"},
      {L"C:/temp/", L"C:/temp/", L"C:/temp"},
      {L"/tmp/work", L"/tmp/work/", L"/tmp/work"},
  };
  for (const Case& c : cases) {
    wchar_t a[256], r[256];
    wcscpy(a, c.in);
    wcscpy(r, c.in);
    gAppendSlash(a);
    gRemoveSlash(r);
    EXPECT_STREQ(a, c.appended);
    EXPECT_STREQ(r, c.removed);
  }
  wchar_t p[] = L"a\\b/c\\";
  gSlashesToForward(p);
  EXPECT_STREQ(p, L"a/b/c/");
  gSlashesToBackward(p);
  EXPECT_STREQ(p, L"a\\b\\c\\");
  EXPECT_EQ(gNativePath(L"\\jobs\\Shot 1\\scene.xml"), "/jobs/Shot 1/scene.xml");
}

TEST(PathText, WildcardsIgnoreCase) {
  struct Case {
    const wchar_t* pattern;
    const wchar_t* name;
    bool match;
  } cases[] = {
      {L"*.xml", L"JOB.XML", true},   {L"*.xml", L"job.xmlx", false},
      {L"*.*", L"readme", true},      {L"*.*", L".svn", true},
      {L"job.*", L"job", true},       {L"a?c", L"ABC", true},
      {L"a?c", L"ac", false},         {L"$$$_*.tmp", L"$$$_srv_0A1B2.tmp", true},
      {L"*.tmp", L"x.tm", false},     {L"*a*b", L"xxaxxbxb", true},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(gMatchWildcard(c.pattern, c.name), c.match)
        << fc::WideToUtf8(c.pattern) << " ~ " << fc::WideToUtf8(c.name);
  }
}

class FolderTest : public ::testing::Test {
 protected:
  void SetUp() override {
    WriteBytes(dir_ / "b.txt", "bb");
    WriteBytes(dir_ / "A.TXT", "a");
    WriteBytes(dir_ / ".hidden", "h");
    fs::create_directory(dir_ / "data");
    fs::create_directory(dir_ / ".svn");
    WriteBytes(dir_ / "data/inner.txt", "i");
  }
  ScratchDir dir_;
};

TEST_F(FolderTest, CountLeavesOutDotFoldersOnly) {
  // b.txt, A.TXT, .hidden and data; ".svn", "." and ".." are left out.
  EXPECT_EQ(gFileCount(dir_.wstr().c_str(), nullptr), 4u);
  EXPECT_EQ(gFileCount((dir_.wstr() + L"/").c_str(), L"*.txt"), 2u);
  EXPECT_EQ(gFileCount((dir_.wstr() + L"/missing").c_str(), nullptr), 0u);
}

TEST_F(FolderTest, FindFileSortsAndNamesMatches) {
  g_FindFile find;
  EXPECT_FALSE(find.FindFirst(nullptr));  // no search open yet
  ASSERT_TRUE(find.FindFirst((dir_.wstr() + L"\\*.TXT").c_str()));
  EXPECT_TRUE(find.FindFirst(nullptr));
  EXPECT_STREQ(find.FileName(), L"A.TXT");
  EXPECT_EQ(find.FileSize(), 1u);
  EXPECT_FALSE(find.IsDir());
  EXPECT_EQ(std::wstring(find.FullFileName()), dir_.wstr() + L"\\A.TXT");
  wchar_t noExt[256];
  EXPECT_STREQ(find.FileNameNoExt(noExt), L"A");
  ASSERT_TRUE(find.FindNext());
  EXPECT_STREQ(find.FileName(), L"b.txt");
  EXPECT_EQ(find.FileSize(), 2u);
  EXPECT_FALSE(find.FindNext());
  EXPECT_FALSE(find.FindNext());

  std::vector<std::wstring> all;
  std::vector<bool> dots;
  for (bool more = find.FindFirst((dir_.wstr() + L"/*").c_str()); more; more = find.FindNext()) {
    all.push_back(find.FileName());
    dots.push_back(find.IsDot());
  }
  std::vector<std::wstring> expected = {L".", L"..", L".hidden", L".svn", L"A.TXT", L"b.txt", L"data"};
  EXPECT_EQ(all, expected);
  EXPECT_EQ(dots, (std::vector<bool>{true, true, false, true, false, false, false}));
}

TEST_F(FolderTest, FileSizeAndInfo) {
  uint32_t size = 99;
  EXPECT_TRUE(gFileSize((dir_.wstr() + L"/b.*").c_str(), &size));
  EXPECT_EQ(size, 2u);
  EXPECT_FALSE(gFileSize((dir_.wstr() + L"/none.*").c_str(), &size));
  EXPECT_EQ(size, 0u);

  tag_gFileInfo info;
  ASSERT_TRUE(gGetFileInfo((dir_.wstr() + L"/data").c_str(), &info));
  EXPECT_TRUE(info.Directory);
  ASSERT_TRUE(gGetFileInfo((dir_.wstr() + L"/b.txt").c_str(), &info));
  EXPECT_FALSE(info.Directory);
  EXPECT_EQ(info.SizeLow, 2u);
  EXPECT_EQ(info.SizeHigh, 0u);
  tag_GTIME now;
  gGetLocalTime(&now);
  EXPECT_EQ(info.LastWrite.year, now.year);
  EXPECT_FALSE(gGetFileInfo((dir_.wstr() + L"/nothing").c_str(), &info));
  EXPECT_EQ(info.SizeLow, 0u);

  EXPECT_TRUE(gIsFile((dir_.wstr() + L"/data").c_str()));
  EXPECT_TRUE(gIsFile((dir_.wstr() + L"\\b.txt").c_str()));
  EXPECT_FALSE(gIsFile((dir_.wstr() + L"/B.TXT").c_str()));  // plain names are exact
}

TEST_F(FolderTest, StampAndRenameThatReplacesNothing) {
  const std::wstring b = dir_.wstr() + L"/b.txt";
  int64_t size = -1;
  int64_t modified = -1;
  ASSERT_TRUE(gFileStamp(b.c_str(), &size, &modified));
  EXPECT_EQ(size, 2);
  struct stat st {};
  ASSERT_EQ(::stat((dir_ / "b.txt").c_str(), &st), 0);
  EXPECT_EQ(modified, static_cast<int64_t>(st.st_mtim.tv_sec) * 1000000000 + st.st_mtim.tv_nsec);
  EXPECT_FALSE(gFileStamp((dir_.wstr() + L"/nothing").c_str(), &size, &modified));
  EXPECT_EQ(size, 2);  // left as it was

  // A name that is taken, by a file or a folder, stays as it was.
  EXPECT_FALSE(gRenameNoReplace(b.c_str(), (dir_.wstr() + L"/A.TXT").c_str()));
  EXPECT_EQ(errno, EEXIST);
  EXPECT_FALSE(gRenameNoReplace(b.c_str(), (dir_.wstr() + L"/data").c_str()));
  EXPECT_EQ(ReadBytes(dir_ / "A.TXT"), "a");
  ASSERT_TRUE(gRenameNoReplace(b.c_str(), (dir_.wstr() + L"\\c.txt").c_str()));
  EXPECT_EQ(ReadBytes(dir_ / "c.txt"), "bb");
  EXPECT_FALSE(fs::exists(dir_ / "b.txt"));
}

TEST_F(FolderTest, ZapDirStopsAtReadOnlyFileAndSparesFolders) {
  WriteBytes(dir_ / "c.txt", "c");
  fs::permissions(dir_ / "b.txt", fs::perms::owner_read | fs::perms::group_read);
  EXPECT_FALSE(gZapDir(dir_.wstr().c_str(), L"*.txt"));
  // Name order: A.TXT goes, b.txt is read-only and stops the run, c.txt stays.
  EXPECT_FALSE(fs::exists(dir_ / "A.TXT"));
  EXPECT_TRUE(fs::exists(dir_ / "b.txt"));
  EXPECT_TRUE(fs::exists(dir_ / "c.txt"));

  fs::permissions(dir_ / "b.txt", fs::perms::owner_write, fs::perm_options::add);
  EXPECT_TRUE(gZapDir(dir_.wstr().c_str(), nullptr));
  EXPECT_EQ(systest::Names(dir_.str()), (std::vector<std::string>{".svn", "data"}));
  EXPECT_TRUE(fs::exists(dir_ / "data/inner.txt"));
  EXPECT_TRUE(gZapDir((dir_.wstr() + L"/missing").c_str(), nullptr));
}

TEST(DiskSpace, ReadsTheVolumeOfTheFolder) {
  ScratchDir dir;
  EXPECT_GT(gWrkDiskSpace((dir.wstr() + L"/anyfile").c_str()), 0u);
  EXPECT_EQ(gWrkDiskSpace(nullptr), 0u);
  EXPECT_EQ(gWrkDiskSpace(L"/no/such/folder/x"), 0u);
}

TEST(TempFiles, TempPathFollowsTheEnvironment) {
  struct Case {
    const char* temp;
    const char* tmp;
    const char* tmpdir;
    const wchar_t* expected;
  } cases[] = {
      {"/t1", "/t2", "/t3", L"/t1/"},
      {nullptr, "/t2/", "/t3", L"/t2/"},
      {nullptr, nullptr, "/t3", L"/t3/"},
      {nullptr, nullptr, nullptr, L"/tmp/"},
  };
  for (const Case& c : cases) {
    EnvGuard env;
    const char* names[] = {"TEMP", "TMP", "TMPDIR"};
    const char* values[] = {c.temp, c.tmp, c.tmpdir};
    for (int i = 0; i < 3; ++i) {
      if (values[i]) {
        env.Set(names[i], values[i]);
      } else {
        env.Clear(names[i]);
      }
    }
    wchar_t out[256];
    EXPECT_TRUE(gTempPath(out));
    EXPECT_STREQ(out, c.expected);
  }
}

TEST(TempFiles, NamesAreTakenExclusivelyAndPrivately) {
  ScratchDir dir;
  EnvGuard env;
  env.Set("TEMP", dir.str());
  wchar_t first[256], second[256];
  ASSERT_TRUE(gTempFile(first));
  ASSERT_TRUE(gTempFile(second));
  std::string a = fc::WideToUtf8(first);
  EXPECT_TRUE(std::regex_match(a, std::regex(dir.str() + "/__farmcore_temp_ *[0-9]+\\.tmp")));
  EXPECT_EQ(a.size(), dir.str().size() + std::string("/__farmcore_temp_").size() + 10 + 4);
  EXPECT_NE(a, fc::WideToUtf8(second));
  struct stat st;
  ASSERT_EQ(stat(a.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  EXPECT_EQ(st.st_size, 0);

  wchar_t third[256];
  int fd = gCreateTempFile(third);
  ASSERT_GE(fd, 0);
  EXPECT_NE(fcntl(fd, F_GETFD) & FD_CLOEXEC, 0);
  EXPECT_EQ(write(fd, "x", 1), 1);
  close(fd);
  EXPECT_EQ(ReadBytes(fc::WideToUtf8(third)), "x");

  // A name that exists, also as a link planted elsewhere, is never taken over.
  WriteBytes(dir / "target", "keep");
  fs::create_symlink(dir / "target", dir / "planted");
  EXPECT_LT(gCreateFileExclusive(W(dir / "planted").c_str()), 0);
  EXPECT_LT(gCreateFileExclusive(W(dir / "target").c_str()), 0);
  EXPECT_EQ(ReadBytes(dir / "target"), "keep");
}

TEST(Replace, NewVersionAppearsWholeOrNotAtAll) {
  ScratchDir dir;
  std::string path = dir / "state.xml";
  WriteBytes(path, "old");
  fs::permissions(path, fs::perms::owner_read | fs::perms::owner_write | fs::perms::group_read);
  {
    gFileReplacer r;
    ASSERT_TRUE(r.Open(W(path).c_str()));
    ASSERT_TRUE(r.Write("new ", 4));
    EXPECT_EQ(ReadBytes(path), "old");  // nothing reaches the file before the commit
    // Dropped without Commit: the old file stays and no temporary is left.
  }
  EXPECT_EQ(ReadBytes(path), "old");
  EXPECT_EQ(systest::Names(dir.str()), (std::vector<std::string>{"state.xml"}));

  ASSERT_TRUE(gWriteFileAtomic(W(path).c_str(), "new content", 11));
  EXPECT_EQ(ReadBytes(path), "new content");
  EXPECT_EQ(fs::status(path).permissions(),
            fs::perms::owner_read | fs::perms::owner_write | fs::perms::group_read);
  EXPECT_EQ(systest::Names(dir.str()), (std::vector<std::string>{"state.xml"}));
  EXPECT_FALSE(gWriteFileAtomic(W(dir / "missing/x").c_str(), "x", 1));
}

// A folder this thread may write into but not open, so that it cannot be flushed: mode
// 0300. As root, the thread takes another file-system user for the time being, which also
// drops its right to bypass permissions.
class UnreadableFolder {
 public:
  explicit UnreadableFolder(const ScratchDir& dir) : path_(dir / "unreadable") {
    fs::create_directory(path_);
    if (::geteuid() == 0) {
      fs::permissions(dir.str(), fs::perms::others_exec, fs::perm_options::add);
      EXPECT_EQ(::chown(path_.c_str(), kNobody, kNobody), 0);
      ::setfsgid(kNobody);
      ::setfsuid(kNobody);
      switched_ = true;
    }
    fs::permissions(path_, fs::perms::owner_write | fs::perms::owner_exec);
  }
  ~UnreadableFolder() {
    if (switched_) {
      ::setfsuid(0);
      ::setfsgid(0);
    }
    fs::permissions(path_, fs::perms::owner_all);
  }
  UnreadableFolder(const UnreadableFolder&) = delete;
  UnreadableFolder& operator=(const UnreadableFolder&) = delete;
  std::string operator/(const std::string& name) const { return path_ + "/" + name; }

 private:
  static constexpr uid_t kNobody = 65534;
  std::string path_;
  bool switched_ = false;
};

// The rename is durable only once its folder is flushed: a folder that cannot be flushed
// fails the replacement, and the file is then as it was (the old one put back, a new one
// removed), so that a caller that answers the failure finds on disk what it answered.
// Where the file system gives the old file no second name (here: a file of another owner
// under protected hard links), its bytes are put back.
TEST(Replace, AFolderThatCannotBeFlushedFailsTheCommitAndLeavesTheFileAsItWas) {
  ScratchDir dir;
  std::ifstream protectedLinks("/proc/sys/fs/protected_hardlinks");
  int linksProtected = 0;
  protectedLinks >> linksProtected;
  const bool otherOwner = ::geteuid() == 0 && linksProtected == 1;
  {
    UnreadableFolder folder(dir);
    const int fd = ::open((folder / ".").c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd >= 0) ::close(fd);
    ASSERT_LT(fd, 0) << "the folder can be opened";
    WriteBytes(folder / "state.xml", "old");
    EXPECT_FALSE(gWriteFileAtomic(W(folder / "state.xml").c_str(), "new", 3));
    EXPECT_EQ(ReadBytes(folder / "state.xml"), "old");
    EXPECT_FALSE(gWriteFileAtomic(W(folder / "fresh.xml").c_str(), "new", 3));
    EXPECT_FALSE(fs::exists(folder / "fresh.xml"));
    if (otherOwner) {
      ::setfsuid(0);
      WriteBytes(folder / "theirs.xml", "theirs");
      ::setfsuid(65534);
      EXPECT_NE(::link((folder / "theirs.xml").c_str(), (folder / "second").c_str()), 0);
      EXPECT_FALSE(gWriteFileAtomic(W(folder / "theirs.xml").c_str(), "new", 3));
      EXPECT_EQ(ReadBytes(folder / "theirs.xml"), "theirs");
    }
  }
  // No temporary file and no second name of an old file is left behind.
  const std::vector<std::string> expected =
      otherOwner ? std::vector<std::string>{"state.xml", "theirs.xml"} : std::vector<std::string>{"state.xml"};
  EXPECT_EQ(systest::Names(dir / "unreadable"), expected);
}

// When the folder cannot be flushed and the old file cannot be put back either, the old
// file's second name is the only place that holds it: it stays, and the log names it.
TEST(Replace, AnOldFileThatCannotBePutBackKeepsItsSecondNameAndTheLogSaysWhere) {
  ScratchDir dir;
  LogCapture log;
  {
    UnreadableFolder folder(dir);
    WriteBytes(folder / "state.xml", "old");
    gPutBackFails = true;
    EXPECT_FALSE(gWriteFileAtomic(W(folder / "state.xml").c_str(), "new", 3));
    gPutBackFails = false;
  }
  const std::vector<std::string> names = systest::Names(dir / "unreadable");
  ASSERT_EQ(names.size(), 2u);
  EXPECT_EQ(names[1], "state.xml");
  EXPECT_EQ(names[0].rfind(".fcold.", 0), 0u) << names[0];
  EXPECT_EQ(ReadBytes(dir / ("unreadable/" + names[0])), "old");
  std::wstring logged;
  for (const auto& entry : log.Entries()) logged += entry.second + L"\n";
  EXPECT_NE(logged.find(fc::Utf8ToWide((dir / ("unreadable/" + names[0])).c_str())), std::wstring::npos)
      << fc::WideToUtf8(logged);
}

TEST(NameList, DoubleNullTerminated) {
  gFileList list;
  EXPECT_EQ(list.Buffer(), nullptr);
  ASSERT_TRUE(list.Add(L"a"));
  ASSERT_TRUE(list.Add(L"bc"));
  EXPECT_EQ(list.Allocated(), 5u);
  const wchar_t* b = list.Buffer();
  EXPECT_EQ(std::wstring(b, 6), std::wstring(L"a\0bc\0\0", 6));
}

TEST(SharedMemory, LengthRules) {
  std::wstring name = L"fc_test_block_" + std::to_wstring(getpid());
  gMemMapFile writer(name.c_str(), (name + L"_lock").c_str());
  gMemMapFile reader(name.c_str(), (name + L"_lock").c_str());
  EXPECT_FALSE(reader.Open());  // nothing created yet
  ASSERT_TRUE(writer.Create(16));
  EXPECT_FALSE(writer.Create(16));
  EXPECT_FALSE(writer.Write("0123456789abc", 13));  // 13 + 4 > 16
  ASSERT_TRUE(writer.Write("hello", 5));

  ASSERT_TRUE(reader.Open());
  char buf[16] = {};
  uint32_t len = 0;
  EXPECT_TRUE(reader.Read(buf, len));
  EXPECT_EQ(len, 5u);
  len = 3;
  EXPECT_FALSE(reader.Read(buf, len));
  EXPECT_EQ(len, 5u);
  len = sizeof buf;
  ASSERT_TRUE(reader.Read(buf, len));
  EXPECT_EQ(std::string(buf, len), "hello");
  EXPECT_FALSE(reader.Read(nullptr, len));

  ASSERT_TRUE(reader.Lock());
  reader.Unlock();
  ASSERT_TRUE(writer.Lock());
  writer.Unlock();
  writer.Close();
  reader.Close();
  EXPECT_FALSE(reader.Open());  // the creator's close removed the block
  sem_unlink(("/" + fc::WideToUtf8(name) + "_lock").c_str());
}

TEST(DynamicLibraries, LoadsOnlyLibrariesOfThisArchitecture) {
  ScratchDir dir;
  LogCapture log;
  g_DynaLib lib;
  EXPECT_FALSE(lib.Open(W(dir / "missing.so").c_str()));
  WriteBytes(dir / "text.so", "not a library");
  EXPECT_FALSE(lib.Open(W(dir / "text.so").c_str()));
  // An ELF header of a 32-bit x86 library.
  std::string elf32("\x7f" "ELF\x01\x01\x01\0\0\0\0\0\0\0\0\0\x03\0\x03\0", 20);
  WriteBytes(dir / "old32.so", elf32 + std::string(64, '\0'));
  EXPECT_FALSE(lib.Open(W(dir / "old32.so").c_str()));
  EXPECT_TRUE(log.Entries().empty());  // refused images are not reported

  std::string dummy = std::string(FC_TEST_BINARY_DIR) + "/libfarmcore20.so";
  ASSERT_TRUE(lib.Open(W(dummy).c_str()));
  auto marker = reinterpret_cast<int (*)()>(lib.Symbol("farmcore20_marker"));
  ASSERT_NE(marker, nullptr);
  EXPECT_EQ(marker(), 20);
  EXPECT_EQ(lib.Symbol("no_such_symbol"), nullptr);
}

TEST(DynamicLibraries, ResourceModulesAreMappedData) {
  ScratchDir dir;
  LogCapture log;
  WriteBytes(dir / "monitor_ENG.res", "texts");
  g_DynaLib res;
  ASSERT_TRUE(res.OpenAsRes(W(dir / "monitor_ENG.res").c_str()));
  ASSERT_NE(res.Handle(), nullptr);
  EXPECT_EQ(std::string(static_cast<const char*>(res.Handle()), res.ResourceSize()), "texts");
  EXPECT_EQ(res.Symbol("anything"), nullptr);

  EXPECT_FALSE(res.OpenAsRes(W(dir / "missing.res").c_str()));
  auto entries = log.Entries();
  ASSERT_EQ(entries.size(), 1u);
  EXPECT_EQ(entries[0].first, LOG_ERROR);
  EXPECT_EQ(entries[0].second.rfind(L"Unable to open " + W(dir / "missing.res") + L": ", 0), 0u);
}

}  // namespace
