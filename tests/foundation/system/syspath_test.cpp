// Installation paths: folders from the environment, installation into the registry
// stand-in and "farmcore.conf", reading them back, plug-in folders, temporary files,
// languages and the resource manager's lifetime.
#include <sys/resource.h>
#include <sys/stat.h>

#include <csignal>

#include "foundation/core/timetext.h"
#include "foundation/system/files.h"
#include "foundation/system/resmgr.h"
#include "foundation/system/syspath.h"
#include "platform/registry/regstore.h"
#include "tests/foundation/system/test_util.h"

using fcplatform::RegKey;
using fcplatform::RegRoot;
using systest::EnvGuard;
using systest::ReadBytes;
using systest::ScratchDir;
using systest::WriteBytes;
namespace fs = std::filesystem;

namespace {

using systest::W;
// Runs the path library on real folders and checks the paths it returns, the files it writes and
// the registry values it leaves. The fixture points both registry roots and the user's data folder
// into a scratch folder. A changed variable counts once nrReadPathEnvironment has run, so tests
// set variables first, then call Init, Install or a free function. Later objects in a test often
// find what an earlier one stored, so the order of steps within a test matters. This helper turns
// null into an empty string, so comparisons through it cannot tell the two apart.
std::string U(const wchar_t* s) { return fc::WideToUtf8(s ? s : L""); }

// Key under which the tests expect InstallDir, DataPath and UserLocalData, the same path in the
// machine and the user root.
const char* const kProduct = "Software\\Meridane\\quillstone\\2016.0";

// Gives each test an empty registry and a known environment, and puts the old environment back
// afterwards.
class PathsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    env_ = std::make_unique<EnvGuard>();
    // The reg folder is only named here, not created, so a test can prove that nothing was
    // registered by checking that it is still absent.
    env_->Set("FC_REGISTRY_MACHINE_ROOT", dir_ / "reg/machine");
    env_->Set("FC_REGISTRY_USER_ROOT", dir_ / "reg/user");
    fs::create_directory(dir_ / "xdg");
    env_->Set("XDG_DATA_HOME", dir_ / "xdg");
    // Path variables set in the developer's own shell would otherwise redirect folders and break
    // the expected paths. The guard remembers their old values before clearing them.
    for (const char* v : {"NW_ROOT_PATH", "NW_ROOT_CONFIG", "NW_SERVER_WORK_PATH", "NW_SERVER_PATH",
                          "NW_JOB_PATH", "NW_DROP_BOX_PATH", "NW_ARCHIVE_PATH", "NW_UPDATE_PATH",
                          "NW_TEMP_PATH"}) {
      env_->Clear(v);
    }
    env_->Set("NW_RES_PATH", systest::SourceDir() + "/resources");
    env_->Set("LANG", "C");
    // Must come after all the variables are set, since the library works from what it read at this
    // call.
    nrReadPathEnvironment();
  }
  void TearDown() override {
    // The guard has to go first: its destructor restores the variables, and the read after it then
    // takes in the restored values instead of this test's.
    env_.reset();
    nrReadPathEnvironment();
  }
  // Sets a variable and makes the library read the environment again.
  void SetEnv(const std::string& name, const std::string& value) {
    env_->Set(name, value);
    nrReadPathEnvironment();
  }
  // A failed ASSERT leaves only this helper. The calling test runs on with the failure recorded.
  void SetMachineValue(const char* key, const char* name, const std::string& value) {
    RegKey k;
    ASSERT_TRUE(k.Create(RegRoot::LocalMachine, key));
    ASSERT_TRUE(k.SetString(name, value));
  }
  static std::string MachineValue(const char* key, const char* name) {
    RegKey k;
    std::string v;
    if (!k.Open(RegRoot::LocalMachine, key) || !k.GetString(name, v)) return "<none>";
    return v;
  }

  ScratchDir dir_;
  // Held by pointer so that TearDown can restore the environment at a chosen moment, before the
  // library reads it again.
  std::unique_ptr<EnvGuard> env_;
};

TEST_F(PathsTest, RootPathGivesEachKindItsFolders) {
  fs::create_directory(dir_ / "R");
  // The root is given without a closing slash and RootDir returns it that way, while the folders
  // derived from it end in one.
  SetEnv("NW_ROOT_PATH", dir_ / "R");
  std::string net2 = dir_ / "R/Network-2/";
  nrSPathImp server;
  // The second argument selects the network folder: 2 gives "Network-2", and 0 further down gives
  // plain "Network".
  ASSERT_TRUE(server.Init(kPathKindServer, 2));
  EXPECT_EQ(U(server.RootDir()), dir_ / "R");
  EXPECT_EQ(U(server.NetDir()), net2);
  EXPECT_EQ(U(server.ServerWork()), net2 + "ServerJob/");
  EXPECT_EQ(U(server.TempDir()), net2 + "Temp/");
  EXPECT_EQ(U(server.JobDir()), "");
  // Names returns a sorted list of everything in the folder, so the comparison also proves that no
  // folder of another kind was made.
  EXPECT_EQ(systest::Names(net2), (std::vector<std::string>{"ServerJob", "Temp"}));

  nrSPathImp manager;
  ASSERT_TRUE(manager.Init(kPathKindManager, 0));
  std::string net = dir_ / "R/Network/";
  EXPECT_EQ(U(manager.NetDir()), net);
  EXPECT_EQ(U(manager.JobDir()), net + "Jobs/");
  EXPECT_EQ(U(manager.Regdir()), net + "Servers/");
  EXPECT_EQ(U(manager.DropBox()), net + "DropBox/");
  EXPECT_EQ(U(manager.ArchiveDir()), net + "Archive/");
  EXPECT_EQ(U(manager.UpdateDir()), net + "Updates/");
  EXPECT_EQ(systest::Names(net), (std::vector<std::string>{"Archive", "DropBox", "Jobs",
                                                           "Servers", "Temp", "Updates"}));
  // No configuration file and no registry entries are made.
  EXPECT_FALSE(fs::exists(net + "farmcore.conf"));
  EXPECT_FALSE(fs::exists(dir_ / "reg"));
  // The resource strings were loaded from the language file.
  ASSERT_NE(nrResManager(), nullptr);
  EXPECT_TRUE(nrResManager()->IsStarted());
  // An unknown id yields a text containing "missing message", so the absence of "missing" shows
  // that id 1000 came from the loaded file.
  EXPECT_EQ(std::wstring(nrResManager()->GetString(1000)).find(L"missing"), std::wstring::npos);

  fs::create_directory(dir_ / "C");
  // This time the root ends in a slash, which covers the other way of writing it.
  SetEnv("NW_ROOT_PATH", dir_ / "C/");
  nrSPathImp client;
  ASSERT_TRUE(client.Init(kPathKindClient, 0));
  EXPECT_EQ(systest::Names(dir_ / "C/Network"), (std::vector<std::string>{"Temp"}));
}

// A folder variable takes the place of the one derived from the root, and Init creates the folder
// it names. Several variables are set before a single read here, instead of one read for each.
TEST_F(PathsTest, VariablesOverrideSingleFolders) {
  fs::create_directory(dir_ / "R");
  env_->Set("NW_ROOT_PATH", dir_ / "R");
  env_->Set("NW_JOB_PATH", dir_ / "jobs-elsewhere");
  // Mixed separators are made uniform: a value ending in "/scratch\" comes back as "/scratch/".
  env_->Set("NW_TEMP_PATH", dir_.str() + "/scratch\\");
  env_->Set("NW_ARCHIVE_PATH", dir_ / "arch");
  nrReadPathEnvironment();
  nrSPathImp manager;
  ASSERT_TRUE(manager.Init(kPathKindManager, 0));
  EXPECT_EQ(U(manager.JobDir()), dir_ / "jobs-elsewhere/");
  EXPECT_EQ(U(manager.TempDir()), dir_ / "scratch/");
  EXPECT_EQ(U(manager.ArchiveDir()), dir_ / "arch/");
  EXPECT_TRUE(fs::is_directory(dir_ / "jobs-elsewhere"));
  EXPECT_TRUE(fs::is_directory(dir_ / "arch"));
}

// A folder that cannot be set up fails the start, and the log names it with the system's reason.
TEST_F(PathsTest, FoldersAreCreatedOneLevelOnlyAndAFailureIsNamed) {
  // Two levels are absent here. Creating "Network" below them fails because parents are not made
  // on the way, and the check after the loop confirms that not even "missing" appeared.
  const std::string missing = dir_ / "missing/deeper";
  WriteBytes(dir_ / "file", "x");
  const struct {
    std::string root;
    std::string message;
  } cases[] = {
      {missing, "The folder " + missing + "/Network could not be created: No such file or directory."},
      {dir_ / "file", "The folder " + (dir_ / "file") + "/Network could not be created: Not a directory."},
  };
  for (const auto& c : cases) {
    SetEnv("NW_ROOT_PATH", c.root);
    // A new capture for each case keeps the count at exactly one message. It is created before
    // Init so that the message is not lost.
    systest::LogCapture log;
    nrSPathImp paths;
    EXPECT_FALSE(paths.Init(kPathKindClient, 0));
    ASSERT_EQ(log.Entries().size(), 1u) << c.root;
    EXPECT_EQ(log.Entries()[0].first, static_cast<uint32_t>(LOG_ERROR));
    EXPECT_EQ(U(log.Entries()[0].second.c_str()), c.message);
  }
  EXPECT_FALSE(fs::exists(dir_ / "missing"));
  // A file where a folder of the root belongs.
  SetEnv("NW_ROOT_PATH", dir_ / "root");
  // Network already exists, so the failure falls on Temp, where a plain file occupies the name.
  fs::create_directories(dir_ / "root/Network");
  WriteBytes(dir_ / "root/Network/Temp", "x");
  systest::LogCapture log;
  nrSPathImp paths;
  EXPECT_FALSE(paths.Init(kPathKindClient, 0));
  ASSERT_EQ(log.Entries().size(), 1u);
  EXPECT_EQ(U(log.Entries()[0].second.c_str()),
            "The folder " + (dir_ / "root/Network/Temp") + " could not be set up: a file of that name is in its place.");
}

// Builds the exact bytes expected after a manager installation, with CRLF line ends and a "#" line
// on both sides of each section heading. The root must end in a slash because names are simply
// appended: "/x/bin/" gives "JobPath=/x/bin/Network/Jobs/". The root itself is also the single
// plug-in and application folder, and the language is English when none was chosen.
std::string ExpectedManagerConfig(const std::string& root) {
  std::string net = root + "Network/";
  return "#\r\n[SystemPath]\r\n#\r\n"
         "RootPath=" + root + "\r\n"
         "NetworkPath=" + net + "\r\n"
         "JobPath=" + net + "Jobs/\r\n"
         "ServerPath=" + net + "Servers/\r\n"
         "DropBoxPath=" + net + "DropBox/\r\n"
         "TempPath=" + net + "Temp/\r\n"
         "ArchivePath=" + net + "Archive/\r\n"
         "UpdatePath=" + net + "Updates/\r\n"
         "#\r\n[PluginPaths]\r\n#\r\n"
         "PlugPath=" + root + "\r\n"
         "#\r\n[ApplicationPaths]\r\n#\r\n"
         "AppPath=" + root + "\r\n"
         "#\r\n[Language]\r\n#\r\n"
         "LanguageValue=English\r\n";
}

TEST_F(PathsTest, InstallRegistersAndWritesTheConfiguration) {
  fs::create_directories(dir_ / "opt/bin");
  std::string root = dir_ / "opt/bin/";
  nrSPathImp paths;
  // Install takes the path of a program and uses its folder part as root. No file named farmcore
  // exists here, so the text of the path is enough.
  ASSERT_TRUE(paths.Install(W(dir_ / "opt/bin/farmcore").c_str(), kPathKindManager));
  EXPECT_EQ(MachineValue(kProduct, "DataPath"), root + "Network/");
  EXPECT_EQ(systest::Names(root + "Network"),
            (std::vector<std::string>{"Archive", "DropBox", "Jobs", "Servers", "Temp", "Updates",
                                      "farmcore.conf"}));
  EXPECT_EQ(ReadBytes(root + "Network/farmcore.conf"), ExpectedManagerConfig(root));
  EXPECT_EQ(U(paths.CfgFile()), root + "Network/farmcore.conf");
  EXPECT_TRUE(paths.IsRegistered());

  // A later program of the same installation reads the file back (and does not rewrite it).
  SetMachineValue(kProduct, "InstallDir", root);
  std::string conf = ReadBytes(root + "Network/farmcore.conf");
  size_t at = conf.find("Network/Jobs/");
  // 13 is the length of "Network/Jobs/". The job folder moves from below Network to directly below
  // the root, a place Init would not derive by itself, so finding it later proves that the file
  // was read.
  conf.replace(at, 13, "OtherJobs/");
  WriteBytes(root + "Network/farmcore.conf", conf);
  nrSPathImp again;
  ASSERT_TRUE(again.Init(kPathKindManager, 0));
  EXPECT_EQ(U(again.RootDir()), root);
  EXPECT_EQ(U(again.NetDir()), root + "Network/");
  EXPECT_EQ(U(again.JobDir()), root + "OtherJobs/");
  EXPECT_TRUE(fs::is_directory(root + "OtherJobs"));
  // Compares with the edited text, so a rewrite with the default folders would show up.
  EXPECT_EQ(ReadBytes(root + "Network/farmcore.conf"), conf);
  EXPECT_EQ(U(again.PlugPath(0)), root);
  // A null pointer marks the end of the list. Loops over PlugPath and AppPath rely on it.
  EXPECT_EQ(again.PlugPath(1), nullptr);
  EXPECT_EQ(U(again.AppPath(0)), root);
}

TEST_F(PathsTest, ConfigurationOfAnotherInstallationIsReplaced) {
  fs::create_directories(dir_ / "opt/bin");
  // Needs a file system that distinguishes case. Otherwise both names would mean the same folder.
  fs::create_directories(dir_ / "OPT/bin");
  nrSPathImp first;
  ASSERT_TRUE(first.Install(W(dir_ / "opt/bin/farmcore").c_str(), kPathKindClient));
  // The registry names a folder that differs only in case: the file is not used.
  SetMachineValue(kProduct, "InstallDir", dir_ / "OPT/bin");
  nrSPathImp paths;
  ASSERT_TRUE(paths.Init(kPathKindClient, 0));
  std::string root = dir_ / "OPT/bin/";
  EXPECT_EQ(U(paths.RootDir()), root);
  EXPECT_EQ(U(paths.NetDir()), root + "Network/");
  EXPECT_EQ(MachineValue(kProduct, "DataPath"), root + "Network/");
  EXPECT_NE(ReadBytes(root + "Network/farmcore.conf").find("RootPath=" + root + "\r\n"),
            std::string::npos);
}

TEST_F(PathsTest, ConfigurationNamedByTheEnvironment) {
  fs::create_directories(dir_ / "cfg");
  fs::create_directories(dir_ / "net");
  std::string root = dir_ / "inst/";
  // The lines end in a bare LF, unlike the CRLF the library writes, so the reader must accept
  // both. "/" binds tighter than "+", so each scratch path is joined before the text around it.
  WriteBytes(dir_ / "cfg/farmcore.conf",
             "#\n[SystemPath]\n#\nRootPath=" + root + "\nNetworkPath=" + dir_ / "net/" +
                 "\nTempPath=" + dir_ / "net/Temp/" + "\n#\n[Language]\n#\nLanguageValue=German\n");
  // Has to match the RootPath in the file, since a file of another root is not used.
  SetMachineValue(kProduct, "InstallDir", root);
  SetEnv("NW_ROOT_CONFIG", dir_ / "cfg/farmcore.conf");
  nrSPathImp paths;
  // Asked before Init, so the answer cannot depend on an object that has already been set up.
  EXPECT_TRUE(paths.IsRegistered());
  ASSERT_TRUE(paths.Init(kPathKindClient, 0));
  EXPECT_EQ(U(paths.NetDir()), dir_ / "net/");
  EXPECT_EQ(U(paths.TempDir()), dir_ / "net/Temp/");
  EXPECT_STREQ(paths.LanAlias(), L"DEU");
}

TEST_F(PathsTest, UserLocalDataKeepsTheInstallationWithTheUser) {
  // This machine-wide value moves the network folder to "quillstone" under XDG_DATA_HOME and the
  // DataPath entry to the user's registry root. It must be set before Install, which acts on it.
  SetMachineValue(kProduct, "UserLocalData", "1");
  fs::create_directories(dir_ / "app");
  nrSPathImp paths;
  ASSERT_TRUE(paths.Install(W(dir_ / "app/monitor").c_str(), kPathKindClient));
  std::string net = dir_ / "xdg/quillstone/";
  EXPECT_EQ(U(paths.NetDir()), net);
  EXPECT_TRUE(fs::exists(net + "farmcore.conf"));
  RegKey user;
  std::string dataPath;
  ASSERT_TRUE(user.Open(RegRoot::CurrentUser, kProduct));
  ASSERT_TRUE(user.GetString("DataPath", dataPath));
  EXPECT_EQ(dataPath, net);
  // The machine root must stay without an entry, or it would describe data that lives with one
  // user.
  EXPECT_EQ(MachineValue(kProduct, "DataPath"), "<none>");

  nrSPathImp reader;
  // No Init was called on this object: CfgFile locates the user's file by itself.
  EXPECT_EQ(U(reader.CfgFile()), net + "farmcore.conf");
}

// Folders come from the Plugins keys of several versions and from the file. They are normalised,
// freed of duplicates and listed with the registry's first.
TEST_F(PathsTest, PluginFoldersFromRegistryAndConfiguration) {
  std::string root = dir_ / "inst/";
  fs::create_directories(root + "Network");
  SetMachineValue(kProduct, "InstallDir", root);
  SetMachineValue(kProduct, "DataPath", root + "Network/");
  SetMachineValue("Software\\Meridane\\quillstone\\2016.0\\Plugins", "a", dir_ / "plugs/one");
  // Backslashes, the tab and the line end are all cleaned away, leaving "/plugs/TWO/".
  SetMachineValue("Software\\Meridane\\quillstone\\2016.0\\Plugins", "b", "\\plugs\\TWO\t\r\n");
  // An empty value adds no folder.
  SetMachineValue("Software\\Meridane\\quillstone\\2016.0\\Plugins", "c", "");
  // Differs from "plugs/one" only in case and the closing slash, so it counts as a duplicate
  // although it sits under another version's key.
  SetMachineValue("Software\\Meridane\\quillstone\\2010.1\\Plugins", "dup", dir_ / "PLUGS/ONE/");
  SetMachineValue("Software\\Quarneth\\quillstone\\3.0\\Plugins", "old", "/legacy");
  {
    // A value that is a number and not a string must be passed over; it does not appear in the
    // expected lists.
    RegKey k;
    ASSERT_TRUE(k.Create(RegRoot::LocalMachine, "Software\\Meridane\\quillstone\\2015.0\\Plugins"));
    ASSERT_TRUE(k.SetDword("number", 5));
  }
  // PlugPath lacks its closing slash and AppPath starts with a tab. Both come back trimmed and
  // with the slash.
  WriteBytes(root + "Network/farmcore.conf",
             "#\n[SystemPath]\n#\nRootPath=" + root + "\nNetworkPath=" + root + "Network/\n" +
                 "TempPath=" + root + "Network/Temp/\n" +
                 "#\n[PluginPaths]\n#\nPlugPath=" + dir_ / "newplug" + "\n" +
                 "#\n[ApplicationPaths]\n#\nAppPath=\t" + dir_ / "apps/" + "\r\n");
  fs::create_directories(dir_ / "apps");
  nrSPathImp paths;
  ASSERT_TRUE(paths.Init(kPathKindClient, 0));
  std::vector<std::string> plugs, apps;
  for (int i = 0; paths.PlugPath(i); ++i) plugs.push_back(U(paths.PlugPath(i)));
  for (int i = 0; paths.AppPath(i); ++i) apps.push_back(U(paths.AppPath(i)));
  std::vector<std::string> fromRegistry = {dir_ / "plugs/one/", "/plugs/TWO/", "/legacy/"};
  std::vector<std::string> expectedPlugs = fromRegistry;
  expectedPlugs.push_back(dir_ / "newplug/");
  // The application list is the registry folders, then the file's AppPath entries, then its
  // PlugPath entries, so plug-in folders are searched for applications as well.
  std::vector<std::string> expectedApps = fromRegistry;
  expectedApps.push_back(dir_ / "apps/");
  expectedApps.push_back(dir_ / "newplug/");
  EXPECT_EQ(plugs, expectedPlugs);
  EXPECT_EQ(apps, expectedApps);
  EXPECT_TRUE(fs::is_directory(dir_ / "newplug"));  // created when the file was read

  WriteBytes(dir_ / "apps/prism_ENG.tres", "x");
  // The folder part of the argument is ignored: only the file name is looked for in the
  // application folders, and the folder that holds it is returned.
  EXPECT_EQ(U(paths.FindApp(L"/anywhere/prism_ENG.tres")), dir_ / "apps/");
  EXPECT_EQ(paths.FindApp(L"absent.tres"), nullptr);

  // Adding a folder creates it and rewrites the file with the program's folders only.
  ASSERT_TRUE(paths.AddPlugPath(W(dir_ / "extra").c_str()));
  EXPECT_TRUE(fs::is_directory(dir_ / "extra"));
  std::string conf = ReadBytes(root + "Network/farmcore.conf");
  EXPECT_NE(conf.find("#\r\n[PluginPaths]\r\n#\r\nPlugPath=" + dir_ / "newplug/" +
                      "\r\nPlugPath=" + dir_ / "extra/" + "\r\n#\r\n[ApplicationPaths]"),
            std::string::npos);
  // Folders from the registry are in the object's list but must not reach the file, or they would
  // outlive their registry entries.
  EXPECT_EQ(conf.find("legacy"), std::string::npos);
  // Two parents are absent, and only one level is created, so the folder is refused.
  EXPECT_FALSE(paths.AddPlugPath(W(dir_ / "no/such/folder").c_str()));
}

TEST_F(PathsTest, TemporaryFilesAndTheirCleanUp) {
  fs::create_directory(dir_ / "R");
  SetEnv("NW_ROOT_PATH", dir_ / "R");
  nrSPathImp paths;
  ASSERT_TRUE(paths.Init(kPathKindClient, 0));
  std::string temp = U(paths.TempDir());
  std::string first = U(paths.TempFile(L"srv"));
  std::string second = U(paths.TempFile(L"srv"));
  EXPECT_NE(first, second);
  for (const std::string& name : {first, second}) {
    // rfind with position 0 tests for a prefix. Five characters between the prefix and ".tmp" make
    // the name 17 long, for example "$$$_srv_00000.tmp".
    ASSERT_EQ(name.rfind(temp + "$$$_srv_", 0), 0u) << name;
    EXPECT_EQ(name.size(), temp.size() + std::string("$$$_srv_00000.tmp").size());
    struct stat st;
    // The file already exists when its name is returned, which reserves the name, and only its
    // owner can read or write it.
    ASSERT_EQ(stat(name.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600u);
  }

  // Only the library's own temporary names go; whatever else shares the folder stays.
  WriteBytes(temp + "__farmcore_temp_     12345.tmp", "");
  WriteBytes(temp + "keep.log", "");
  WriteBytes(temp + "Shot 12_000004A7.log", "");
  WriteBytes(temp + "notes.tmp", "");
  // The name fits the pattern, but this is a folder, and only files are removed.
  fs::create_directory(temp + "$$$_folder.tmp");
  EXPECT_TRUE(paths.CleanTempDir());
  EXPECT_EQ(systest::Names(temp), (std::vector<std::string>{"$$$_folder.tmp", "Shot 12_000004A7.log",
                                                            "keep.log", "notes.tmp"}));
}

TEST_F(PathsTest, LanguagesAndCodePages) {
  nrSPathImp paths;
  // One row per code. The last two cover lower case and an empty code, which falls back to
  // English.
  struct Case {
    const wchar_t* code;
    uint32_t id;
    uint32_t codePage;
    const wchar_t* name;
  } cases[] = {
      {L"ENG", 1033, 1252, L"English"}, {L"CHS", 2052, 936, L"Chinese"},
      {L"FRA", 1036, 1252, L"French"},  {L"JPN", 1041, 932, L"Japanese"},
      {L"KOR", 1042, 949, L"Korean"},   {L"DEU", 1031, 1252, L"German"},
      {L"eng", 1033, 1252, L"English"}, {L"", 1033, 1252, L"English"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(paths.LanCode(c.code), c.id);
    // LanCodePage takes no argument and reports on the language set in the object, so this call
    // has to come before it.
    paths.SetLanguage(c.code);
    EXPECT_EQ(paths.LanCodePage(), c.codePage);
    EXPECT_STREQ(nrSPathImp::QueryLanguage(c.code), c.name);
  }
  EXPECT_STREQ(nrSPathImp::QueryLanguageAlias(L"Korean"), L"KOR");
  EXPECT_STREQ(nrSPathImp::QueryLanguageAlias(L"Klingon"), L"ENG");

  // A language chosen by a program is saved by name and read back as a code.
  fs::create_directories(dir_ / "opt");
  ASSERT_TRUE(paths.Install(W(dir_ / "opt/monitor").c_str(), kPathKindClient));
  // SetLanguage accepts a language name as well as a code.
  paths.SetLanguage(L"French");
  ASSERT_TRUE(paths.WriteConfig());
  EXPECT_NE(ReadBytes(dir_ / "opt/Network/farmcore.conf").find("LanguageValue=French\r\n"),
            std::string::npos);
  SetMachineValue(kProduct, "InstallDir", dir_ / "opt/");
  nrSPathImp reader;
  ASSERT_TRUE(reader.ReadConfig());
  EXPECT_STREQ(reader.LanAlias(), L"FRA");
}

// Under NW_ROOT_PATH the root's network folder holds the path configuration: a language
// chosen there is stored, read back by the next program's Init and by a program that reads
// the file before changing it; the folders still come from the root.
TEST_F(PathsTest, ARootPathKeepsTheLanguageChoiceInItsNetworkFolder) {
  fs::create_directory(dir_ / "R");
  SetEnv("NW_ROOT_PATH", dir_ / "R");
  const std::string net = dir_ / "R/Network/";
  {
    nrSPathImp first;
    ASSERT_TRUE(first.Init(kPathKindClient, 0));
    // No language has been chosen yet, so the alias is empty rather than "ENG".
    EXPECT_STREQ(first.LanAlias(), L"");
    EXPECT_EQ(U(first.CfgFile()), net + "farmcore.conf");
    first.SetLanguage(L"German");
    ASSERT_TRUE(first.WriteConfig());
  }
  EXPECT_NE(ReadBytes(net + "farmcore.conf").find("LanguageValue=German\r\n"), std::string::npos);
  nrSPathImp next;
  ASSERT_TRUE(next.Init(kPathKindClient, 0));
  EXPECT_STREQ(next.LanAlias(), L"DEU");
  EXPECT_EQ(U(next.NetDir()), net);
  // No German texts are installed: the library's texts are the English ones.
  ASSERT_FALSE(fs::exists(systest::SourceDir() + "/resources/lan/DEU"));
  ASSERT_NE(nrResManager(), nullptr);
  for (int id : {1000, 1438}) {
    EXPECT_EQ(std::wstring(nrResManager()->GetString(id)).find(L"missing message"), std::wstring::npos) << id;
  }
  nrSPathImp reader;
  ASSERT_TRUE(reader.ReadConfig());
  EXPECT_STREQ(reader.LanAlias(), L"DEU");

  // A file of another root is not this root's.
  std::string conf = ReadBytes(net + "farmcore.conf");
  const std::string root = dir_ / "R";
  // The first occurrence of the root is in the RootPath line, so that entry becomes foreign and
  // ReadConfig must refuse the file.
  conf.replace(conf.find(root), root.size(), "/elsewhere");
  WriteBytes(net + "farmcore.conf", conf);
  nrSPathImp stranger;
  EXPECT_FALSE(stranger.ReadConfig());
}

// The language chosen in a program's Language menu: stored in the path configuration, made
// afresh when there is none, rewritten from what was read so that the plug-in and application
// folders stay; a file that cannot be read (not a path configuration, another root's) and a
// write that fails leave the file as it was and say which file and why.
TEST_F(PathsTest, AStoredLanguageKeepsTheOtherEntriesAndNeverReplacesAnUnreadableFile) {
  fs::create_directories(dir_ / "R/Network");
  SetEnv("NW_ROOT_PATH", dir_ / "R");
  const std::string conf = dir_ / "R/Network/farmcore.conf";
  std::wstring file, why;
  // No file exists yet, so this call creates one. Both out parameters are passed throughout, for
  // the file's name and the reason of a failure.
  ASSERT_TRUE(nrSPathImp::StoreLanguage(kPathKindServer, L"German", &file, &why)) << U(why.c_str());
  EXPECT_EQ(U(file.c_str()), conf);
  std::string made = ReadBytes(conf);
  EXPECT_NE(made.find("LanguageValue=German\r\n"), std::string::npos) << made;
  EXPECT_NE(made.find("RootPath=" + dir_ / "R\r\n"), std::string::npos) << made;

  // Folders that a program added stay through the next choice.
  const std::string plugs = "[PluginPaths]\r\n#\r\nPlugPath=" + dir_ / "plug/" + "\r\n";
  const std::string apps = "[ApplicationPaths]\r\n#\r\nAppPath=" + dir_ / "app/" + "\r\n";
  made.replace(made.find("[PluginPaths]\r\n#\r\n"), 19, plugs);
  made.replace(made.find("[ApplicationPaths]\r\n#\r\n"), 24, apps);
  WriteBytes(conf, made);
  ASSERT_TRUE(nrSPathImp::StoreLanguage(kPathKindManager, L"French", &file, &why)) << U(why.c_str());
  made = ReadBytes(conf);
  EXPECT_NE(made.find("LanguageValue=French\r\n"), std::string::npos) << made;
  EXPECT_NE(made.find("PlugPath=" + dir_ / "plug/\r\n"), std::string::npos) << made;
  EXPECT_NE(made.find("AppPath=" + dir_ / "app/\r\n"), std::string::npos) << made;
  // The plug-in folder stays a plug-in folder, however often a language is chosen.
  ASSERT_TRUE(nrSPathImp::StoreLanguage(kPathKindManager, L"German", &file, &why)) << U(why.c_str());
  made = ReadBytes(conf);
  // A program's application list also includes its plug-in folders. Writing that list out
  // unfiltered would turn each plug-in folder into an AppPath entry.
  EXPECT_EQ(made.find("AppPath=" + dir_ / "plug/"), std::string::npos) << made;
  // Equal first and last positions mean that the entry does not occur twice.
  EXPECT_EQ(made.find("AppPath="), made.rfind("AppPath=")) << made;

  struct Unreadable {
    std::string text, reason;
  };
  std::string elsewhere = made;
  // Changes only the first occurrence, the one in RootPath, which decides whose file it is.
  elsewhere.replace(elsewhere.find(dir_ / "R"), (dir_ / "R").size(), "/elsewhere");
  for (const Unreadable& u : {Unreadable{"[Notes]\r\nText=kept\r\n", "names no root folder"},
                              Unreadable{elsewhere, "could not be read: it belongs to the installation in /elsewhere"}}) {
    WriteBytes(conf, u.text);
    EXPECT_FALSE(nrSPathImp::StoreLanguage(kPathKindClient, L"Korean", &file, &why));
    // The refused file must keep its bytes, because writing the language would destroy contents
    // the library could not interpret.
    EXPECT_EQ(ReadBytes(conf), u.text);
    EXPECT_EQ(U(file.c_str()), conf);
    EXPECT_NE(U(why.c_str()).find(u.reason), std::string::npos) << U(why.c_str());
  }

  // A write that fails (no file may grow here) keeps the file and gives the system's reason.
  WriteBytes(conf, made);
  rlimit before{};
  ::getrlimit(RLIMIT_FSIZE, &before);
  // Going over the file size limit raises SIGXFSZ, which by default ends the process. Ignored, it
  // lets the write fail with EFBIG instead.
  void (*previous)(int) = std::signal(SIGXFSZ, SIG_IGN);
  rlimit none = before;
  // Only the soft limit is lowered. The hard limit stays, so the process may raise it again
  // afterwards.
  none.rlim_cur = 0;
  ::setrlimit(RLIMIT_FSIZE, &none);
  // The result is kept until the limit is restored, since the test framework may itself write to a
  // file when it reports a failure.
  const bool stored = nrSPathImp::StoreLanguage(kPathKindClient, L"Korean", &file, &why);
  ::setrlimit(RLIMIT_FSIZE, &before);
  // Restored after the limit, so that no write can meet the default action while the limit is
  // still zero.
  std::signal(SIGXFSZ, previous);
  EXPECT_FALSE(stored);
  // The limit does not stop a file from being truncated, so this would catch a rewrite that
  // empties the file before writing.
  EXPECT_EQ(ReadBytes(conf), made);
  EXPECT_EQ(why, gSysErrorText(EFBIG));
}

TEST_F(PathsTest, ResourceManagerLivesWithThePathObjects) {
  // Holds only if no path object is alive, so every earlier test must have destroyed its own.
  EXPECT_EQ(nrResManager(), nullptr);
  auto* first = nrCreateSystemPath();
  ASSERT_NE(first, nullptr);
  nrResourceMgr* manager = nrResManager();
  ASSERT_NE(manager, nullptr);
  // The object whose creation brought the manager into being is its owner, while later objects
  // only share it.
  EXPECT_EQ(manager->Owner(), first);
  auto* second = nrCreateSystemPath();
  EXPECT_EQ(nrResManager(), manager);
  nrDestroySystemPath(first);
  EXPECT_EQ(nrResManager(), manager);  // still counted by the second object
  // The manager outlives its owner, so the pointer is cleared instead of being left to a destroyed
  // object.
  EXPECT_EQ(manager->Owner(), nullptr);
  EXPECT_EQ(manager->CodePage(), 1252u);
  nrDestroySystemPath(second);
  // The last path object takes the manager with it. The saved pointer must not be used from here
  // on.
  EXPECT_EQ(nrResManager(), nullptr);
  nrDestroySystemPath(nullptr);
}

TEST_F(PathsTest, UninstallKeepsKeysThatHaveSubkeys) {
  EXPECT_FALSE(nrUninstall());  // no maker key at all
  SetMachineValue("Software\\Meridane\\quillstone\\2016.0\\Plugins", "a", "/p/");
  // Reports success although the product key stays, because its Plugins subkey still exists.
  EXPECT_TRUE(nrUninstall());
  EXPECT_TRUE(RegKey::Exists(RegRoot::LocalMachine, kProduct));
  {
    RegKey k;
    ASSERT_TRUE(k.Open(RegRoot::LocalMachine, kProduct));
    // With the subkey gone, the same uninstall call can remove the product key.
    ASSERT_TRUE(k.DeleteKey("Plugins"));
  }
  EXPECT_TRUE(nrUninstall());
  EXPECT_FALSE(RegKey::Exists(RegRoot::LocalMachine, kProduct));
}

TEST_F(PathsTest, InstallerEntryInstallsWhenNothingIsThere) {
  fs::create_directories(dir_ / "plugins/mine");
  // "mine" is treated like a program's name although it is a folder, so the root becomes
  // "plugins/", which is also written as the plug-in folder.
  ASSERT_TRUE(nrAddPluginPath(W(dir_ / "plugins/mine").c_str()));
  // Nothing installed: the folder part of the given path becomes the root.
  std::string root = dir_ / "plugins/";
  EXPECT_EQ(MachineValue(kProduct, "DataPath"), root + "Network/");
  EXPECT_NE(ReadBytes(root + "Network/farmcore.conf").find("PlugPath=" + root + "\r\n"),
            std::string::npos);
  EXPECT_FALSE(nrAddPluginPath(nullptr));
}

}  // namespace
