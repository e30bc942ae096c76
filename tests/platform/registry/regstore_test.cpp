// The file-backed key store: layout on disk, case rules, enumeration and key deletion.
#include "platform/registry/regstore.h"

#include <gtest/gtest.h>
#include <stdlib.h>

#include <filesystem>
#include <fstream>
#include <sstream>

namespace fs = std::filesystem;
using fcplatform::RegKey;
using fcplatform::RegRoot;
using fcplatform::RegType;

namespace {

// Gives each test an empty folder and points both registry roots into it through the environment.
// The root folders themselves are not made here; creating a key makes them.
class RegStoreTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // mkdtemp writes the final name over the X's, so this has to be a writable array.
    char tmpl[] = "/tmp/regstore_test.XXXXXX";
    ASSERT_NE(mkdtemp(tmpl), nullptr);
    dir_ = tmpl;
    setenv("FC_REGISTRY_MACHINE_ROOT", (dir_ + "/machine").c_str(), 1);
    // The trailing slash is deliberate: the first test expects the root back without it.
    setenv("FC_REGISTRY_USER_ROOT", (dir_ + "/user/").c_str(), 1);
  }
  void TearDown() override {
    unsetenv("FC_REGISTRY_MACHINE_ROOT");
    unsetenv("FC_REGISTRY_USER_ROOT");
    fs::remove_all(dir_);
  }
  static std::string ReadFile(const fs::path& p) {
    std::ifstream in(p, std::ios::binary);
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
  }
  std::string dir_;
};

TEST_F(RegStoreTest, RootsFollowTheEnvironmentAndAreSeparate) {
  EXPECT_EQ(fcplatform::RegRootFolder(RegRoot::LocalMachine), dir_ + "/machine");
  EXPECT_EQ(fcplatform::RegRootFolder(RegRoot::CurrentUser), dir_ + "/user");

  RegKey m;
  // The closing backslash adds no empty level: the same key is found below without it, and with
  // forward slashes.
  ASSERT_TRUE(m.Create(RegRoot::LocalMachine, "Software\\Maker\\Product\\2016.0\\"));
  ASSERT_TRUE(m.SetString("InstallDir", "/opt/x/"));
  EXPECT_FALSE(RegKey::Exists(RegRoot::CurrentUser, "Software\\Maker"));
  EXPECT_TRUE(RegKey::Exists(RegRoot::LocalMachine, "Software/Maker/Product/2016.0"));

  // One folder per key, one file per value holding the type line and the UTF-8 data.
  fs::path value = fs::path(dir_) / "machine/Software/Maker/Product/2016.0/InstallDir";
  // The data ends without a line feed, so a reader must take everything after the first line as
  // the value.
  EXPECT_EQ(ReadFile(value), "sz\n/opt/x/");

  std::string out;
  RegKey again;
  // A second handle sees the value while the first is still open, so a write is not held back
  // until the handle goes.
  ASSERT_TRUE(again.Open(RegRoot::LocalMachine, "Software\\Maker\\Product\\2016.0"));
  ASSERT_TRUE(again.GetString("InstallDir", out));
  EXPECT_EQ(out, "/opt/x/");
}

TEST_F(RegStoreTest, NamesMatchWithoutCaseAndKeepTheirOwn) {
  RegKey k;
  ASSERT_TRUE(k.Create(RegRoot::CurrentUser, "Software\\Maker"));
  ASSERT_TRUE(k.SetString("DataPath", "/a/"));
  RegKey same;
  // Create on an existing key opens it, whatever the case, instead of making a second folder
  // beside it.
  ASSERT_TRUE(same.Create(RegRoot::CurrentUser, "SOFTWARE\\maker"));
  EXPECT_EQ(same.Folder(), k.Folder());
  ASSERT_TRUE(same.SetString("DATAPATH", "/b/"));  // replaces, does not add
  std::string name, data;
  RegType type;
  ASSERT_TRUE(k.EnumValue(0, name, type, data));
  // The name keeps the spelling of its first write; only the data is replaced.
  EXPECT_EQ(name, "DataPath");
  EXPECT_EQ(data, "/b/");
  EXPECT_FALSE(k.EnumValue(1, name, type, data));
}

TEST_F(RegStoreTest, AwkwardNamesMapToSafeFiles) {
  RegKey k;
  ASSERT_TRUE(k.Create(RegRoot::LocalMachine, "K"));
  // Characters with a meaning in file names become % and two hex digits. A real "@" is escaped
  // because the bare one stands for the default value, and "%" itself so that no plain name can
  // look like an escaped one. Escaping the first dot is enough to stop ".." naming the parent. A
  // backslash stays, though in key paths it separates levels.
  struct Case {
    const char* name;
    const char* file;
  } cases[] = {
      {"", "@"},            // the default value
      {"@", "%40"},
      {"a/b", "a%2Fb"},
      {"..", "%2E."},
      {"50%", "50%25"},
      {"C:\\plug", "C:\\plug"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The name serves as its own data, so reading back a wrong value would show.
    ASSERT_TRUE(k.SetString(c.name, c.name));
    EXPECT_TRUE(fs::is_regular_file(fs::path(k.Folder()) / c.file));
    std::string out;
    ASSERT_TRUE(k.GetString(c.name, out));
    EXPECT_EQ(out, c.name);
  }
  // Nothing escaped the key's folder.
  EXPECT_EQ(std::distance(fs::directory_iterator(dir_ + "/machine"), fs::directory_iterator()), 1);
}

TEST_F(RegStoreTest, EnumerationIsSortedAndTyped) {
  RegKey k;
  ASSERT_TRUE(k.Create(RegRoot::LocalMachine, "P"));
  ASSERT_TRUE(k.SetString("b", "2"));
  ASSERT_TRUE(k.SetDword("A", 7));
  ASSERT_TRUE(k.SetString("c", ""));
  // Enumeration has to skip this file; counted as a value, it would shift the indexes below or add
  // a fourth.
  std::ofstream(fs::path(k.Folder()) / ".value.abc123") << "sz\nleft over";  // a torn write
  RegKey sub;
  ASSERT_TRUE(sub.Create(RegRoot::LocalMachine, "P\\Zed"));
  ASSERT_TRUE(sub.Create(RegRoot::LocalMachine, "P\\alpha"));

  std::string name, data;
  RegType type;
  ASSERT_TRUE(k.EnumValue(0, name, type, data));
  EXPECT_EQ(name, "A");
  EXPECT_EQ(type, RegType::Dword);
  // A number is enumerated as decimal text, with the type telling it from a string.
  EXPECT_EQ(data, "7");
  ASSERT_TRUE(k.EnumValue(1, name, type, data));
  EXPECT_EQ(name, "b");
  EXPECT_EQ(type, RegType::String);
  ASSERT_TRUE(k.EnumValue(2, name, type, data));
  EXPECT_EQ(name, "c");
  // An empty string is still a value and keeps its place in the enumeration.
  EXPECT_EQ(data, "");
  EXPECT_FALSE(k.EnumValue(3, name, type, data));

  // Sorting ignores case: in byte order "Zed" would come before "alpha".
  ASSERT_TRUE(k.EnumKey(0, name));
  EXPECT_EQ(name, "alpha");
  ASSERT_TRUE(k.EnumKey(1, name));
  EXPECT_EQ(name, "Zed");
  EXPECT_FALSE(k.EnumKey(2, name));

  uint32_t v = 0;
  std::string s;
  // Typed reads ignore the case of the name but do not convert: "A" is readable only as a number
  // and "b" only as a string.
  EXPECT_TRUE(k.GetDword("a", v));
  EXPECT_EQ(v, 7u);
  EXPECT_FALSE(k.GetString("A", s));  // wrong type
  EXPECT_FALSE(k.GetDword("b", v));
  EXPECT_FALSE(k.GetString("missing", s));
  EXPECT_TRUE(k.DeleteValue("B"));
  EXPECT_FALSE(k.GetString("b", s));
}

TEST_F(RegStoreTest, KeysWithSubkeysAreNotDeleted) {
  RegKey k;
  ASSERT_TRUE(k.Create(RegRoot::LocalMachine, "Software\\Maker\\quill\\2016.0\\Plugins"));
  ASSERT_TRUE(k.SetString("p1", "/plug/"));
  RegKey maker;
  ASSERT_TRUE(maker.Open(RegRoot::LocalMachine, "Software\\Maker"));
  // Plugins still lies below 2016.0, so the deletion is refused and the whole branch stays. A tree
  // has to be deleted from its deepest key upwards.
  EXPECT_FALSE(maker.DeleteKey("quill\\2016.0"));
  EXPECT_TRUE(RegKey::Exists(RegRoot::LocalMachine, "Software\\Maker\\quill\\2016.0\\Plugins"));

  EXPECT_TRUE(maker.DeleteKey("quill\\2016.0\\Plugins"));  // values go with their key
  // Possible now that its subkey is gone. Only the last key of the path goes; quill stays.
  EXPECT_TRUE(maker.DeleteKey("QUILL\\2016.0"));
  EXPECT_FALSE(RegKey::Exists(RegRoot::LocalMachine, "Software\\Maker\\quill\\2016.0"));
  EXPECT_TRUE(RegKey::Exists(RegRoot::LocalMachine, "Software\\Maker\\quill"));
  EXPECT_FALSE(maker.DeleteKey("nothing"));
  // An empty name is refused and does not mean the open key itself.
  EXPECT_FALSE(maker.DeleteKey(""));
}

TEST_F(RegStoreTest, OpeningMissingKeysFailsAndCreatesNothing) {
  RegKey k;
  EXPECT_FALSE(k.Open(RegRoot::LocalMachine, "Software"));
  EXPECT_FALSE(k.IsOpen());
  EXPECT_FALSE(fs::exists(dir_ + "/machine"));
  std::string s;
  // After a failed Open, reads and writes on the handle return false.
  EXPECT_FALSE(k.GetString("x", s));
  EXPECT_FALSE(k.SetString("x", "y"));
}

}  // namespace
