// Configuration files: the round trip, LF and CR LF alike, the reading warnings, the read flags,
// typed lookups, and the writer's refusals and atomic replacement.
#include <gtest/gtest.h>

#include <sys/stat.h>

#include "../capturing_router.h"
#include "../temp_dir.h"
#include "fileUtil/CoConfigFileReader.h"

using namespace Conduit;

namespace {
const char* kSixLines = "# a\r\n\r\n[S]\r\nx=1\r\n; b\r\ny=two words\r\n";
}

TEST(CobaseConfigFile, RoundTripByteForByte) {
  TempDir tmp;
  std::string in = tmp.write("six.cfg", kSixLines);
  CoConfigFileReader cfg(in.c_str());
  ASSERT_EQ(cfg.getLastErrno(), 0);
  EXPECT_EQ(cfg.get("S", "x", ""), "1");
  EXPECT_EQ(cfg.get("S", "y", ""), "two words");
  std::string out = tmp / "out.cfg";
  ASSERT_EQ(cfg.write(out.c_str()), 0);
  EXPECT_EQ(TempDir::read(out), kSixLines);

  // The same file with LF line ends, blanks around the items, and a lone CR: the same items,
  // written back with the file's own (first) line end.
  std::string lf = tmp.write("lf.cfg", "  # a  \n\n  [S]\nx = 1\r; b\ny=  two words  \n");
  CoConfigFileReader fromLf(lf.c_str());
  std::string out2 = tmp / "out2.cfg";
  ASSERT_EQ(fromLf.write(out2.c_str()), 0);
  EXPECT_EQ(TempDir::read(out2), "# a\n\n[S]\nx=1\n; b\ny=two words\n");

  // Comments after the last item stay at the end; a last line without its line end counts.
  std::string tail = tmp.write("tail.cfg", "[A]\nk=v\n# end\nk2=last");
  CoConfigFileReader withTail(tail.c_str());
  EXPECT_EQ(withTail.get("A", "k2", ""), "last");
  ASSERT_EQ(withTail.write(out.c_str()), 0);
  EXPECT_EQ(TempDir::read(out), "[A]\nk=v\n# end\nk2=last\n");
}

// A file read and written back keeps its line ends and its long lines; a new file is made
// with 0644 under the umask, as any other file of the program.
TEST(CobaseConfigFile, AFileKeepsItsForm) {
  TempDir tmp;
  const std::string longValue(5000, 'v');
  for (const std::string end : {"\n", "\r\n", "\r"}) {
    const std::string text = "# c" + end + "[S]" + end + "long=" + longValue + end + "x=1" + end;
    std::string path = tmp.write("form.cfg", text);
    CoConfigFileReader cfg(path.c_str());
    EXPECT_EQ(cfg.get("S", "long", ""), longValue);
    ASSERT_EQ(cfg.write(path.c_str()), 0);
    EXPECT_EQ(TempDir::read(path), text) << (end == "\n" ? "LF" : end == "\r" ? "CR" : "CR LF");
    ASSERT_EQ(cfg.write(path.c_str()), 0);  // and again
    EXPECT_EQ(TempDir::read(path), text);
  }
  for (mode_t mask : {022, 027, 077}) {
    const mode_t before = ::umask(mask);
    CoConfigFileReader fresh(nullptr);
    fresh.put("S", "k", "v");
    std::string path = tmp / ("new" + std::to_string(mask) + ".cfg");
    ASSERT_EQ(fresh.write(path.c_str()), 0);
    ::umask(before);
    struct stat st;
    ASSERT_EQ(::stat(path.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0644u & ~mask) << std::oct << mask;
    EXPECT_EQ(TempDir::read(path), "[S]\r\nk=v\r\n");  // no file read: the system's CR LF
  }
}

TEST(CobaseConfigFile, WarningsNameTheLine) {
  TempDir tmp;
  std::string path = tmp.write("bad.cfg",
                               "x=1\n[S]\nnovalue\n = 3\n" + std::string(3000, 'z') + "=long\nok=yes\n[ inner name ]#c\n");
  CapturingRouter log;
  CoConfigFileReader cfg(path.c_str());
  EXPECT_TRUE(log.contains("Invalid syntax: Not in section. Ignoring line 1 of '" + path + "'")) << log.all();
  EXPECT_TRUE(log.contains("Invalid syntax: No variable value. Ignoring line 3 of '" + path + "'"));
  EXPECT_TRUE(log.contains("Invalid syntax: No variable name. Ignoring line 4 of '" + path + "'"));
  EXPECT_FALSE(log.contains("Ignoring line 5 of '" + path + "'"));  // a long line is a line like any
  EXPECT_TRUE(cfg.isDefined("S", std::string(3000, 'z').c_str()));
  EXPECT_TRUE(cfg.isDefined("S", "ok"));
  EXPECT_TRUE(cfg.isDefined(" inner name ]", "x") == false);
  CoConfigFileReader copy = cfg;
  EXPECT_TRUE(copy.isDefined("S", "ok"));
}

TEST(CobaseConfigFile, ReadFlags) {
  TempDir tmp;
  std::string one = tmp.write("one.cfg", "[A]\nv=1\nv=2\n");
  std::string two = tmp.write("two.cfg", "[B]\nw=1\n[A]\nv=3\nz=4\n");
  CoConfigFileReader cfg(nullptr);
  EXPECT_EQ(cfg.read(one.c_str(), 0), 0);
  EXPECT_EQ(cfg.get("A", "v", 0), 2);
  EXPECT_EQ(cfg.read(one.c_str(), 2), 0);
  EXPECT_EQ(cfg.get("A", "v", 0), 1);  // flag 2 keeps the first value
  EXPECT_EQ(cfg.read(two.c_str(), 1), 0);
  EXPECT_EQ(cfg.get("A", "v", 0), 3);
  EXPECT_EQ(cfg.get("A", "z", 0), 4);
  std::string out = tmp / "merged.cfg";
  cfg.write(out.c_str());
  EXPECT_EQ(TempDir::read(out), "[A]\nv=3\nz=4\n[B]\nw=1\n");

  EXPECT_EQ(cfg.read((tmp / "missing.cfg").c_str(), 0), ENOENT);
  EXPECT_FALSE(cfg.isDefined("A", "v"));
  EXPECT_EQ(CoConfigFileReader((tmp / "missing.cfg").c_str()).getLastErrno(), ENOENT);
}

TEST(CobaseConfigFile, TypedLookups) {
  TempDir tmp;
  std::string path = tmp.write("t.cfg",
                               "[T]\nnum=12abc\nletters=abc\nneg=-4\nf=2.5\nb1=yes\nb2=ON\nb3=True\nb4=false\n"
                               "b5=0\nb6=no\nb7=maybe\n");
  CoConfigFileReader cfg(path.c_str());
  int i = 0;
  EXPECT_TRUE(cfg.get("T", "num", i, 9));
  EXPECT_EQ(i, 12);
  EXPECT_TRUE(cfg.get("T", "letters", i, 9));
  EXPECT_EQ(i, 0);
  EXPECT_FALSE(cfg.get("T", "absent", i, 9));
  EXPECT_EQ(i, 9);
  unsigned u = 0;
  EXPECT_FALSE(cfg.get("T", "letters", u, 5u));
  EXPECT_EQ(u, 5u);
  EXPECT_TRUE(cfg.get("T", "num", u, 5u));
  EXPECT_EQ(u, 12u);
  EXPECT_EQ(cfg.get("T", "f", 0.0f), 2.5f);
  EXPECT_EQ(cfg.get("X", "f", 1.5f), 1.5f);
  std::string s;
  EXPECT_FALSE(cfg.get("T", "absent", s, nullptr));
  EXPECT_EQ(s, "");
  const struct {
    const char* name;
    bool value;
  } bools[] = {{"b1", true}, {"b2", true}, {"b3", true}, {"b4", false}, {"b5", false}, {"b6", false}, {"b7", false}};
  for (const auto& b : bools) {
    bool v = !b.value;
    EXPECT_TRUE(cfg.get("T", b.name, v, !b.value)) << b.name;
    EXPECT_EQ(v, b.value) << b.name;
  }
}

TEST(CobaseConfigFile, PutAndAtomicWrite) {
  TempDir tmp;
  CoConfigFileReader cfg(nullptr);
  EXPECT_TRUE(cfg.put("S", "s", "text", "# a comment\n"));
  EXPECT_TRUE(cfg.put("S", "i", -3));
  EXPECT_TRUE(cfg.put("S", "b", true));
  EXPECT_TRUE(cfg.put("S", "f", 0.5f));
  CapturingRouter log;
  EXPECT_FALSE(cfg.put("S", "evil", "x\n[Other]\ninjected=1"));
  EXPECT_FALSE(cfg.put("S\r", "n", "v"));
  EXPECT_FALSE(cfg.put("S", "n\nm", "v"));
  EXPECT_FALSE(cfg.isDefined("S", "evil"));
  std::string path = tmp.write("c.cfg", "old content\n");
  ::chmod(path.c_str(), 0640);
  ASSERT_EQ(cfg.write(path.c_str()), 0);
  EXPECT_EQ(TempDir::read(path), "[S]\r\n# a comment\r\ns=text\r\ni=-3\r\nb=1\r\nf=0.500000\r\n");
  struct stat st;
  ASSERT_EQ(::stat(path.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0640u);

  // A write that cannot happen leaves the old file whole and no temporary file behind.
  std::string blocked = tmp.write("blocker", "x") + "/c.cfg";
  EXPECT_EQ(cfg.write(blocked.c_str()), ENOTDIR);
  std::string dirPath = tmp / "adir";
  ::mkdir(dirPath.c_str(), 0700);
  EXPECT_NE(cfg.write(dirPath.c_str()), 0);  // a directory cannot be replaced by a file
  int count = 0;
  for (auto& e : std::filesystem::directory_iterator(tmp.path())) {
    (void)e;
    ++count;
  }
  EXPECT_EQ(count, 3);  // c.cfg, blocker, adir
}
