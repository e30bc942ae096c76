// File paths: the text rules as one table, the file-system operations, directory scanning with
// filters and sorting, the letter-case lookup, and file I/O.
#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <sys/stat.h>
#include <unistd.h>

#include "../capturing_router.h"
#include "../temp_dir.h"
#include "fileUtil/CoFileIO.h"
#include "fileUtil/CoFilePath.h"
#include "fileUtil/CoFileScanner.h"
#include "osal/CoException.h"

using namespace Conduit;

// Each row builds a path, applies the one operation its op string selects, and compares the text.
// Only join, appendToBase and appendExtension read arg, so the other rows may leave it null. An op
// string that matches no branch leaves got empty, so the spelling of a new row's op matters.
TEST(CobaseFilePath, TextRules) {
  struct Case {
    const char* op;
    const char* path;
    const char* arg;
    const char* result;
  } cases[] = {
      {"join", "dir/", "/file", "dir/file"},
      {"join", "", "/file", "/file"},
      {"join", "a", "//x", "a//x"},
      {"join", "a\\", "b", "a\\b"},
      {"clean", "a\\\\b/./c//", nullptr, "a/b/c/"},
      {"clean", "a/../b", nullptr, "a/../b"},
      {"clean", "a/.", nullptr, "a/."},
      {"clean", "./a//././/b", nullptr, "./a/b"},
      {"clean", "\\\\server\\share", nullptr, "/server/share"},
      {"ext", "archive.tar.gz", nullptr, "gz"},
      {"ext", "a/.profile", nullptr, ""},
      {"ext", ".profile", nullptr, ""},
      {"ext", "name.", nullptr, ""},
      {"ext", "a.b/c", nullptr, ""},
      {"prune", "x.y.z", nullptr, "x.y"},
      {"prune", "a.b/c", nullptr, "a.b/c"},
      {"appendToBase", "shot.0001.dpx", "_2", "shot.0001_2.dpx"},
      {"appendToBase", "dir/file", "_2", "dir/file_2"},
      {"appendExtension", "a", "txt", "a.txt"},
      {"appendExtension", "a", ".txt", "a.txt"},
      {"appendExtension", "a", "", "a."},
      {"base", "a/b/c", nullptr, "c"},
      {"base", "a/b/", nullptr, "b"},
      {"base", "/", nullptr, ""},
      {"base", "a//", nullptr, ""},
      {"base", "c:\\dir\\f.txt", nullptr, "f.txt"},
      {"name", "a/b.tar.gz", nullptr, "b.tar"},
      {"dir", "a/b/c", nullptr, "a/b"},
      {"dir", "a/b/", nullptr, "a"},
      {"dir", "/a", nullptr, "/"},
      {"dir", "/", nullptr, "/"},
      {"dir", "a/", nullptr, "."},
      {"dir", "a", nullptr, "."},
      {"dir", "", nullptr, "."},
      {"dir", "..", nullptr, "."},
      {"dir", "/a/", nullptr, "/"},
      {"generic", "a\\b/c", nullptr, "a/b/c"},
  };
  for (const Case& c : cases) {
    // All rows share one EXPECT_EQ, so the trace is what tells a failing row from its neighbours.
    SCOPED_TRACE(std::string(c.op) + " " + c.path);
    CoFilePath p{std::string(c.path)};
    std::string op = c.op, got;
    // At most one separator is dropped at the joint: "dir/" and "/file" give "dir/file", while "a"
    // and "//x" keep both slashes because the left side brings none. An empty left side leaves the
    // right side absolute.
    if (op == "join") got = p.concatenate(c.arg).getPath();
    if (op == "clean") got = p.clean().getPath();
    if (op == "ext") got = p.extension();
    if (op == "prune") got = p.pruneExtension().getPath();
    if (op == "appendToBase") got = p.appendToBase(c.arg).getPath();
    if (op == "appendExtension") got = p.appendExtension(c.arg).getPath();
    if (op == "base") got = p.baseName();
    if (op == "name") got = p.name();
    if (op == "dir") got = p.directoryName();
    // genericPath hands back its text through the argument, unlike the other operations.
    if (op == "generic") p.genericPath(got);
    EXPECT_EQ(got, c.result);
  }
  // A null middle part is skipped and leaves no extra separator behind.
  EXPECT_EQ(CoFilePath("dir", nullptr, "x").getPath(), "dir/x");
  // A leading backslash counts as a root, but a drive letter does not.
  EXPECT_TRUE(CoFilePath("\\x").isAbsolute());
  EXPECT_FALSE(CoFilePath("c:/x").isAbsolute());
  EXPECT_TRUE(CoFilePath("a*b").pathContainsInvalidChars());
  EXPECT_FALSE(CoFilePath("a/b.c").pathContainsInvalidChars());
}

TEST(CobaseFilePath, ExpandReplacesVariablesAndRefusesUndefinedOnes) {
  ::setenv("COBASE_TEST_HOME", "h", 1);
  // The variable's value gives "h//x", and the expected "h/x" shows that expand also collapses
  // doubled separators.
  EXPECT_EQ(CoFilePath("$COBASE_TEST_HOME//x").expand().getPath(), "h/x");
  ::unsetenv("COBASE_TEST_UNSET");
  // Replacing an undefined variable with nothing would turn this relative text into "/x", a path
  // at the root, so expand throws instead.
  CoFilePath bad("$COBASE_TEST_UNSET/x");
  EXPECT_THROW(bad.expand(), CoException);
  // A '$' directly before a separator names no variable and is refused in the same way.
  CoFilePath empty("a/$/x");
  EXPECT_THROW(empty.expand(), CoException);
}

TEST(CobaseFilePath, FileSystemOperations) {
  TempDir tmp;
  CoFilePath dir(tmp.path().c_str(), "x/y/z");
  // The true argument lets createDir make the missing parents x and x/y on the way to z.
  dir.createDir(CoFilePath::Permissions(3), true);
  EXPECT_TRUE(dir.isDirectory());
  EXPECT_THROW(dir.createDir(), CoException);  // exists already
  struct stat st;
  ASSERT_EQ(::stat(dir.path(), &st), 0);
  // st_mode also holds the file type, so the mask keeps just the permission bits for the
  // comparison.
  EXPECT_EQ(st.st_mode & 0777, 0700u);  // read, write and search for the owner

  CoFilePath file(dir.path(), "f.txt");
  // Permission value 1 stands for reading by the owner alone, which gives mode 0400.
  file.createFile(CoFilePath::Permissions(1), true);
  ASSERT_EQ(::stat(file.path(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0400u);
  // With the file already in place, the call throws and does not reuse it or change its mode.
  EXPECT_THROW(file.createFile(CoFilePath::Permissions(3), true), CoException);
  // The file was created read-only, so its mode has to be widened before access is asked for both
  // bits below.
  file.chmod(CoFilePath::Permissions(3));
  EXPECT_TRUE(file.isFile());
  EXPECT_TRUE(file.access(0));
  EXPECT_TRUE(file.access(1 | 2));
  EXPECT_EQ(file.size(), 0);
  EXPECT_GT(file.lastModified(), 1600000000);
  EXPECT_FALSE(CoFilePath(tmp / "missing").access(0));
  // Here even the parent is missing, and exists still answers false. size has no such answer to
  // give for a missing file, so it throws.
  EXPECT_FALSE(CoFilePath(tmp / "missing/deeper").exists());
  EXPECT_THROW(CoFilePath(tmp / "missing").size(), CoException);

  // A rename never replaces an existing file.
  CoFilePath other(dir.path(), "other.txt");
  other.createFile();
  // The refused rename leaves both the file and this object's path as they were, which is why the
  // same object can be renamed again below.
  EXPECT_THROW(file.renameTo(other), CoException);
  CoFilePath moved(dir.path(), "moved.txt");
  file.renameTo(moved);
  // After a successful rename the object follows the file: it now holds the path of moved.txt, not
  // f.txt.
  EXPECT_EQ(file, moved);
  EXPECT_TRUE(moved.exists());
  moved.removeFile();
  EXPECT_FALSE(moved.exists());
  // other.txt is still inside at this point. It has to go first, because removeDir does not delete
  // contents.
  EXPECT_THROW(dir.removeDir(), CoException);  // not empty
  other.removeFile();
  dir.removeDir();
  EXPECT_FALSE(dir.exists());

  EXPECT_THROW(dir.chown(0, 0), CoException);
  EXPECT_THROW(dir.createLink(file, true), CoException);
  CoFilePath cwd;
  EXPECT_TRUE(cwd.currentWorkingDir().isAbsolute());
}

TEST(CobaseFilePath, ExistsFindsNamesThatDifferInLetterCase) {
  TempDir tmp;
  tmp.write("Dir/Sub/File.TXT", "x");
  CoFilePath found("unchanged");
  // Each of the three components below the temporary directory differs in case from the name on
  // disk, so matching the last one alone would not be enough. found receives the spelling on disk.
  EXPECT_TRUE(CoFilePath(tmp / "dir/sub/file.txt").exists(found));
  EXPECT_EQ(found.getPath(), tmp / "Dir/Sub/File.TXT");
  found.setPath("unchanged");
  // Both directories match here and only the file name fails. The output must then stay untouched,
  // with no partly resolved path in it.
  EXPECT_FALSE(CoFilePath(tmp / "dir/sub/nothing.txt").exists(found));
  EXPECT_EQ(found.getPath(), "unchanged");
  EXPECT_TRUE(CoFilePath(tmp / "Dir/Sub/File.TXT").exists(found));
}

TEST(CobaseFileScanner, FiltersDepthAndSorting) {
  TempDir tmp;
  tmp.write(".hidden.jpg", "");
  tmp.write("A.JPG", "");
  tmp.write("a.png", "");
  tmp.write("noext", "");
  tmp.write("img10.jpg", "");
  tmp.write("img2.jpg", "");
  tmp.write("sub/inner.jpg", "");
  tmp.write("sub/inner.png", "");

  // Every path is followed by a space, so the expected strings end in one too.
  auto names = [](const CoFileScanner& s) {
    std::string out;
    for (const CoFilePath& p : s.getPaths()) out += p.getPath() + " ";
    return out;
  };
  // Depth 0 reports sub as an entry, while depth 1 lists its files instead. The filter ignores
  // case, as A.JPG shows, and does not apply to the directory. Natural order puts img2 before
  // img10 by number; plain order compares '1' with '2' and reverses them. The last row fits
  // sorting by file name without the directory: inner.png comes before noext.
  struct Case {
    bool skipHidden;
    int depth;
    bool include;
    bool natural;
    const char* expect;
  } cases[] = {
      {true, 0, true, true, "A.JPG img2.jpg img10.jpg sub "},
      {true, 1, true, true, "A.JPG img2.jpg img10.jpg sub/inner.jpg "},
      {true, 1, true, false, "A.JPG img10.jpg img2.jpg sub/inner.jpg "},
      {false, 0, true, true, ".hidden.jpg A.JPG img2.jpg img10.jpg sub "},
      {true, 0, false, true, "a.png noext sub "},
      {true, 1, false, true, "a.png sub/inner.png noext "},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.expect);
    // Relative paths leave out the scan root, whose name differs between runs and could not appear
    // in the table.
    CoFileScanner scanner(CoFileScanner::RELATIVE_PATHS);
    scanner.addFilter(CoAbstractFileScanner::ExtensionFilter(
        "jpg", c.include ? CoAbstractFileScanner::ExtensionFilter::INCLUDE : CoAbstractFileScanner::ExtensionFilter::EXCLUDE));
    CoAbstractFileScanner::Options options;
    options.skipHidden = c.skipHidden;
    options.depth = c.depth;
    scanner.scan(CoFilePath(tmp.path()), options);
    CoFileScanner copy(scanner);  // a copy owns filters of its own
    scanner.sort(c.natural);
    EXPECT_EQ(names(scanner), c.expect);
    // Equal counts show that the copied filter works and that a second scan does not add to
    // results already held.
    copy.scan(CoFilePath(tmp.path()), options);
    EXPECT_EQ(copy.getPaths().size(), scanner.getPaths().size());
  }

  // Without the relative flag the results carry the whole path, and without a filter both files in
  // sub are returned.
  CoFileScanner full;
  full.scan(CoFilePath(tmp.path().c_str(), "sub"), CoAbstractFileScanner::Options());
  full.sort(false);
  ASSERT_EQ(full.getPaths().size(), 2u);
  EXPECT_EQ(full.getPaths()[0].getPath(), tmp / "sub/inner.jpg");

  // A try block is used because both texts of the exception are checked: what() is a fixed phrase,
  // and the path appears in expertData() alone. FAIL() leaves the test if nothing is thrown.
  try {
    full.scan(CoFilePath(tmp / "none"), CoAbstractFileScanner::Options());
    FAIL();
  } catch (const CoException& e) {
    EXPECT_STREQ(e.what(), "Invalid path");
    EXPECT_NE(std::string(e.expertData()).find("none"), std::string::npos);
  }
}

TEST(CobaseFileIO, StreamsAndFailures) {
  TempDir tmp;
  CoFileIO f(tmp.path().c_str(), "data.txt");
  try {
    f.openFile("r");
    FAIL();
  } catch (const CoException& e) {
    std::string detail = e.expertData();
    EXPECT_NE(detail.find("data.txt\" (flags:r)"), std::string::npos) << detail;
  }
  f.openFile("w");
  // As with printf, the result is the number of characters written: "7-x" is 3.
  EXPECT_EQ(f.print("%d-%s", 7, "x"), 3);
  f.putStr("\r\nline2");
  f.putChar('!');
  EXPECT_EQ(f.write(std::string("\n")), 1u);
  // Closing flushes the buffered output, which the separate read of the file below depends on.
  f.closeFile();
  EXPECT_EQ(TempDir::read(f.path()), "7-x\r\nline2!\n");

  std::string text = f.openAndReadASCIIFile();
  // The file holds 3 + 7 + 1 + 1 = 12 bytes, and the returned string includes a terminating zero
  // as its 13th. The next check goes through c_str() to drop it.
  EXPECT_EQ(text.size(), 13u);
  EXPECT_EQ(std::string(text.c_str()), "7-x\r\nline2!\n");  // '\r' kept

  f.openFile("r");
  // Offsets 0 to 3 hold "7-x\r", so the next character is the line feed at 4. That leaves the 7
  // bytes of "line2!\n", and asking for 16 runs into the end of the file.
  f.seek(4);
  EXPECT_EQ(f.getChar(), '\n');
  char buffer[16] = {};
  EXPECT_EQ(f.read(buffer, 1, sizeof buffer), 7u);
  EXPECT_TRUE(f.isEOF());
  EXPECT_EQ(f.getChar(), EOF);

  // A stream opened for reading refuses writes, and keeps refusing.
  EXPECT_THROW(f.putStr("x"), CoException);
  EXPECT_THROW(f.putChar('x'), CoException);

  CoFileIO empty(tmp.write("empty", ""));
  EXPECT_EQ(empty.openAndReadASCIIFile(), std::string(1, '\0'));

  {
    // A stream passed in through setFilePtr stays the caller's: the destructor at the end of this
    // block must not close stdout, which the rest of the test program writes to.
    CoFileIO borrowed;
    borrowed.setFilePtr(stdout);
    EXPECT_EQ(borrowed.getPath(), "");
  }
  EXPECT_NE(fflush(stdout), EOF);  // still open
}

TEST(CobaseFileIO, Preallocator) {
  using P = CoFileIO::Preallocator;
  // The router has to exist before the calls whose log lines are checked.
  CapturingRouter log;
  EXPECT_EQ(P::getFileSystemFromStr("xfs"), P::XFS);
  EXPECT_EQ(P::getFileSystemFromStr("hfs/hfs plus"), P::HFS);
  // An unknown name is not an exception: the parser logs it and returns a marker value that the
  // caller must check.
  EXPECT_EQ(P::getFileSystemFromStr("ntfs"), P::UNKNOWN_FS);
  EXPECT_TRUE(log.contains("Invalid file system type string 'ntfs'"));
  EXPECT_EQ(P::getMethodFromStr("none"), P::NONE);
  EXPECT_EQ(P::getMethodFromStr("bogus"), P::INVALID_METHOD);
  EXPECT_TRUE(log.contains("Invalid media preallocation type string 'bogus'"));
  EXPECT_STREQ(P::getMethodStr(P::F_PREALLOCATE), "F_Preallocate");
  EXPECT_STREQ(P::getFileSystemStr(P::UNKNOWN_FS), "Unknown");

  TempDir tmp;
  CoFileIO f(tmp.write("pre", "content"));
  P none(P::NONE, P::XFS);
  // No openFile comes first: preallocate opens the file itself and leaves it open, so the caller
  // closes it.
  f.preallocate(1, 2, none);  // opens with "w+": the file is emptied
  f.closeFile();
  EXPECT_EQ(TempDir::read(f.path()), "");

  P reserve(P::RESERVE, P::UNKNOWN_FS);
  CoFileIO g(tmp / "g");
  try {
    g.preallocate(1, 2, reserve);
    FAIL();
  } catch (const CoException& e) {
    // The exception text is generic; the method and the file system are named in the log line
    // alone.
    EXPECT_STREQ(e.what(), "Unsupported preallocation type");
  }
  EXPECT_TRUE(log.contains("Unsupported preallocation type 'Reserve' on filesystem type 'Unknown'."));
}
