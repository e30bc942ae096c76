// Path translation: the rule table of a loaded database, the TranslatePaths and list methods
// over loopback, and the refresh thread reloading a changed file while keeping the old
// database when the new one is invalid.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <fcntl.h>

#include <cstdlib>
#include <fstream>
#include <string>

#include "ConduitBaseClientAPI.h"
#include "ConduitClientConnection.h"
#include "ConduitPathTranslation.h"
#include "ConduitServerId.h"
#include "rcApi/rcAPI.h"
#include "rcApi/rcAttrStream.h"
#include "server_harness.h"

using conduit_test::CapturingRouter;
using conduit_test::eventually;
using conduit_test::kEventually;
using conduit_test::ServerHarness;

namespace {

// Writes small XML databases to a temporary folder and compares the paths that come back from the
// translator. The rule table asks ConduitTranslationServer directly, while the loopback test
// serves the same database from a ServerHarness and asks it with raw call strings and with the
// typed client. The service tests reach the database through withDatabase, because a refresh may
// replace it. Each rewrite of a file is given a later modification time by hand, so the tests do
// not depend on the clock.
const char* kDatabase = R"(<translations>
  <map src_host="a" src_path="/mnt/proj" dst_host="b" dst_path="P:\proj"/>
  <map src_host="a" src_path="/mnt" dst_host="b" dst_path="M:\"/>
  <map src_host="render" src_path="/farm" dst_host="ws" dst_path="F:\farm"/>
  <map src_os="Linux" src_path="/os" dst_os="WindowsNT" dst_path="O:\"/>
  <map src_host="a" src_path="/Mnt/Case" dst_host="b" dst_path="C:\case"/>
  <map src_host="x" src_path="/twice" dst_host="y" dst_path="/first"/>
  <map src_host="x" src_path="/twice" dst_host="y" dst_path="/second"/>
  <map src_host="a" src_path="/incomplete"/>
  <group name="render" os="Linux"><host name="r1"/><host name="r2"/><host/></group>
  <group name="ws" os="WindowsNT"><host name="w1"/></group>
  <group name="odd with blank"/>
</translations>
)";

class TempDir {
 public:
  TempDir() {
    // mkdtemp overwrites the six X in place, so this has to be a writable array and not a pointer
    // to a literal.
    char pattern[] = "/tmp/conduit_translation_XXXXXX";
    path_ = ::mkdtemp(pattern);
  }
  // The negation uses the result of system, which a cast to void alone may not do for a function
  // marked warn_unused_result. The quotes keep the path one shell word.
  ~TempDir() { (void)!std::system(("rm -rf '" + path_ + "'").c_str()); }
  std::string file(const char* name) const { return path_ + "/" + name; }

 private:
  std::string path_;
};

// Writes the file and sets its modification time to the given second.
void writeFile(const std::string& path, const std::string& text, time_t mtime) {
  // The temporary stream closes at the end of this statement. Were it still open below, its later
  // flush would set the modification time back to now.
  std::ofstream(path) << text;
  struct timespec times[2] = {{mtime, 0}, {mtime, 0}};
  ASSERT_EQ(0, ::utimensat(AT_FDCWD, path.c_str(), times, 0));
}

std::string translated(ConduitTranslationServer& db, const char* srcHost, int srcOS, const char* path,
                       const char* dstHost, int dstOS) {
  std::string out;
  return db.translate(srcHost, srcOS, path, dstHost, dstOS, out) ? out : "<none>";
}

}  // namespace

TEST(PathTranslation, RuleTable) {
  TempDir dir;
  writeFile(dir.file("db.xml"), kDatabase, 1000000000);
  ConduitTranslationServer db(dir.file("db.xml").c_str());
  // The map's source prefix is replaced and the rest is appended: "/mnt/proj/shot/f.0001" loses
  // "/mnt/proj", gains "P:\proj" and keeps "/shot/f.0001". With destination OS 0 and host b the
  // rest stays as it is; with 3 its slashes become backslashes, and with 2 the reverse rule gives
  // forward slashes.
  const struct {
    const char *srcHost;
    int srcOS;
    const char *path, *dstHost;
    int dstOS;
    const char* expected;
  } cases[] = {
      {"a", 0, "/mnt/proj/shot/f.0001", "b", 0, "P:\\proj/shot/f.0001"},
      {"a", 0, "/mnt/proj/shot/f.0001", "b", 3, "P:\\proj\\shot\\f.0001"},
      {"b", 0, "P:\\proj\\shot\\f.0001", "a", 2, "/mnt/proj/shot/f.0001"},  // the reverse rule
      {"a", 0, "/mnt/proj", "b", 0, "P:\\proj"},                            // the map's own path
      {"a", 0, "/mnt/other/f", "b", 0, "M:\\other/f"},                      // the shallower map
      // "/Mnt/Case" was merged into the "mnt" made by the first map; translating matches exactly.
      {"a", 0, "/mnt/Case/f", "b", 0, "C:\\case/f"},
      {"a", 0, "/Mnt/Case/f", "b", 0, "<none>"},
      {"r2", 0, "/farm/job/f", "ws", 0, "F:\\farm/job/f"},  // a group as src_host, dst as group name
      {"r1", 0, "/farm/job", "w1", 3, "F:\\farm\\job"},     // ... and as one of its hosts
      {"w1", 0, "F:\\farm\\x", "r1", 0, "/farm/x"},
      {"nobody", 2, "/os/a/b", "other", 3, "O:\\a\\b"},
      {"nobody", 0, "/os/a", "w1", 0, "O:\\a"},     // local OS (Linux) and w1's group OS
      {"r1", 0, "/os/a", "other", 3, "O:\\a"},      // r1's group is Linux
      {"x", 0, "/twice/f", "y", 0, "/second/f"},    // the later identical map is found first
      {"a", 0, "/incomplete/f", "b", 0, "<none>"},  // an incomplete map adds nothing
      {"a", 0, "/nowhere/f", "b", 0, "<none>"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(c.expected, translated(db, c.srcHost, c.srcOS, c.path, c.dstHost, c.dstOS))
        << c.srcHost << " " << c.path << " -> " << c.dstHost;
  }
  ASSERT_EQ(3u, db.groups().size());
  // The third host element of this group has no name and adds no member.
  EXPECT_EQ((std::vector<std::string>{"r1", "r2"}), db.groups()[0].members);
  EXPECT_EQ(2, db.groups()[0].osType);
  ASSERT_EQ(1u, db.osTypeTranslations().size());
  EXPECT_EQ("Linux", db.osTypeTranslations()[0].srcType);
  EXPECT_EQ("WindowsNT", db.osTypeTranslations()[0].dstType);
  // Of the eight map elements one is incomplete and one maps OS types, which leaves six. Both
  // "/twice" maps are kept, although lookups find the later one.
  EXPECT_EQ(6u, db.hostTranslations().size());
}

TEST(PathTranslation, InvalidDatabaseIsRefused) {
  TempDir dir;
  writeFile(dir.file("bad.xml"), "<translations><map", 1000000000);
  for (const std::string& path : {dir.file("bad.xml"), dir.file("missing.xml")}) {
    try {
      ConduitTranslationServer db(path.c_str());
      // Reached when the constructor did not throw. ADD_FAILURE does not leave the loop, so the
      // second path is still tried.
      ADD_FAILURE() << "loaded " << path;
    } catch (const std::exception& e) {
      EXPECT_STREQ("Invalid path translation database", e.what());
    }
  }
}

TEST(PathTranslation, MethodsOverLoopback) {
  ASSERT_TRUE(ConduitClientInit());
  TempDir dir;
  writeFile(dir.file("db.xml"), kDatabase, 1000000000);
  {
    // Declared first in this block, so it is destroyed last: the client connections close before
    // the server stops, and all of them are gone before ConduitClientUninit.
    ServerHarness server(nullptr, dir.file("db.xml"));
    Conduit::rcAPI raw;
    ASSERT_TRUE(raw.connect("127.0.0.1", server.port(), 5000));
    // Uses EXPECT because the ASSERT macros return without a value and cannot stand in a lambda
    // that returns a string.
    auto call = [&](const char* method, const char* value) {
      std::string reply;
      EXPECT_TRUE(raw.call(0, method, value, true, reply, 5000)) << method << ": " << reply;
      return reply;
    };
    // The value holds source host and OS, destination host and OS, then paths parted by commas.
    // "/x" has no rule and comes back unchanged, and the closing comma is kept.
    EXPECT_EQ("P:\\proj\\shot\\f.0001,/x,", call("TranslatePaths", "a 0 b 3 /mnt/proj/shot/f.0001,/x,"));
    EXPECT_EQ("", call("TranslatePaths", "a 0 b 3 \"\""));
    EXPECT_EQ(",", call("TranslatePaths", "a 0 b 3 ,"));
    // The empty entry keeps its place between the commas. "M:\" already ends in a separator, so
    // "/mnt/a" becomes "M:\a" without a second one.
    EXPECT_EQ("M:\\,,M:\\a", call("TranslatePaths", "a 0 b 3 /mnt,,/mnt/a"));

    // "name length value" per entry; the group with a blank in its name is carried whole.
    EXPECT_EQ("numGroups 1 30 14 render,2,r1,r21 7 ws,3,w12 16 odd with blank,0", call("GetTranslationGroups", ""));

    ConduitClientConnection connection(ConduitServerId(server.port(), "127.0.0.1"));
    ConduitBaseClientAPI api(&connection);
    std::vector<ConduitHostTranslation> hosts;
    ASSERT_TRUE(api.getHostTranslations(hosts)) << api.lastError();
    ASSERT_EQ(6u, hosts.size());
    EXPECT_EQ("P:\\proj", hosts[0].dstPath);
    std::vector<ConduitOsTypeTranslation> os;
    ASSERT_TRUE(api.getOsTypeTranslations(os)) << api.lastError();
    ASSERT_EQ(1u, os.size());
    EXPECT_EQ("WindowsNT", os[0].dstType);
    ConduitStrList paths, out;
    paths.push_back("/mnt/proj/a");
    ASSERT_TRUE(api.translatePaths(paths, out, "a", "b", ConduitOS::LINUX, ConduitOS::WINNT)) << api.lastError();
    ASSERT_EQ(1u, out.size());
    EXPECT_STREQ("P:\\proj\\a", out[0]);
  }
  ConduitClientUninit();
}

TEST(PathTranslation, ServiceReloadsAChangedFileAndKeepsTheOldOneWhenInvalid) {
  ::setenv("KV_CONDUITD_PATH_TRANSLATION_DB_REFRESH_TIMEOUT", "0", 1);  // raised to the 1 s minimum
  TempDir dir;
  const std::string path = dir.file("db.xml");
  writeFile(path, R"(<t><map src_host="a" src_path="/one" dst_host="b" dst_path="/uno"/></t>)", 1000000000);
  // Declared before the service, so it is installed for the first load and removed after the
  // service has been destroyed.
  CapturingRouter router;
  ConduitPathTranslationService service(path);
  EXPECT_EQ(1, service.periodSeconds());
  auto translate = [&](const char* p) {
    std::string out = "<none>";
    service.withDatabase([&](ConduitTranslationServer* db) {
      std::string t;
      if (db != nullptr && db->translate("a", 0, p, "b", 0, t)) out = t;
    });
    return out;
  };
  EXPECT_EQ("/uno/x", translate("/one/x"));  // the first load is over before the lock is free

  writeFile(path, R"(<t><map src_host="a" src_path="/two" dst_host="b" dst_path="/dos"/></t>)", 1000000100);
  EXPECT_TRUE(eventually([&] { return translate("/two/x") == "/dos/x"; }, kEventually));
  // The new file replaces the old rules; they are not merged.
  EXPECT_EQ("<none>", translate("/one/x"));

  writeFile(path, "<t><map", 1000000200);
  // Waiting for the message matters: the old translation would also succeed if the broken file had
  // not been looked at yet.
  EXPECT_TRUE(eventually([&] { return router.contains("Unable to update path translation server"); },
                         kEventually));
  EXPECT_EQ("/dos/x", translate("/two/x"));
  ::unsetenv("KV_CONDUITD_PATH_TRANSLATION_DB_REFRESH_TIMEOUT");
}

TEST(PathTranslation, MissingFileLeavesNoDatabase) {
  TempDir dir;
  CapturingRouter router;
  ConduitPathTranslationService service(dir.file("none.xml"));
  // Starts as true, so the test also fails if the callback is not run at all.
  bool sawDatabase = true;
  service.withDatabase([&](ConduitTranslationServer* db) { sawDatabase = db != nullptr; });
  EXPECT_FALSE(sawDatabase);
  EXPECT_TRUE(router.contains("not found."));
}
