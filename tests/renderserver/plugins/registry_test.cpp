// The plug-in registry: adapter discovery and description, creation by name and version,
// the default job type and the adapter job type, the adapter limits.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <string>
#include <vector>

#include "datamodel/jobs/appinfo.h"
#include "foundation/core/globallog.h"
#include "foundation/core/textcodec.h"
#include "foundation/launcher/launcher.h"
#include "foundation/system/syspath.h"
#include "renderserver/plugins/adapter.h"
#include "renderserver/plugins/adapterenv.h"
#include "renderserver/plugins/pluginmanagerimp.h"
#include "tests/manager/logcapture.h"

namespace {

std::string MakeTempDir() {
  char pattern[] = "/tmp/fc_plugins_XXXXXX";
  const char* dir = mkdtemp(pattern);
  return dir != nullptr ? std::string(dir) : std::string();
}

void WriteScript(const std::string& path, const std::string& body) {
  std::ofstream f(path);
  f << "#!/bin/sh\n" << body;
  f.close();
  ::chmod(path.c_str(), 0755);
}

// An installation root with one plug-in folder and the adapter folders.
class PluginRegistryTest : public ::testing::Test {
 protected:
  void SetUp() override {
    root_ = MakeTempDir();
    ASSERT_FALSE(root_.empty());
    plugins_ = root_ + "/plugins";
    ::mkdir(plugins_.c_str(), 0755);
    ::mkdir((root_ + "/Adapters").c_str(), 0755);
    ::mkdir((root_ + "/Adapters-2").c_str(), 0755);
    std::ofstream(plugins_ + "/old.task") << "library";
    WriteScript(plugins_ + "/good.adp.exe",
                "echo 'starting'\n"
                "echo '<AdapterInfo><Name>Good</Name><Version>300</Version>'\n"
                "echo '<Description>Good adapter</Description><Private><Opt>1</Opt></Private></AdapterInfo>'\n");
    WriteScript(plugins_ + "/anyver.adp.exe", "exit 255\n");
    WriteScript(plugins_ + "/broken.adp.exe", "echo 'no description here'\n");
    WriteScript(plugins_ + "/noisy.adp.exe",
                "echo '<AdapterInfo><Name>Noisy</Name><Version>1</Version>"
                "<Description>d</Description></AdapterInfo>'\necho 'warning' >&2\n");
    WriteScript(plugins_ + "/badcode.adp.exe", "exit 3\n");
    WriteScript(root_ + "/Adapters/x", "exit 255\n");
    WriteScript(root_ + "/Adapters-2/y", "exit 255\n");
    ::setenv("NW_ROOT_PATH", root_.c_str(), 1);
    nrReadPathEnvironment();
    paths_ = static_cast<nrSPathImp*>(nrCreateSystemPath());
    ASSERT_TRUE(paths_->Init(kPathKindServer, 0));
    paths_->AddPlugPathMemory(fc::Utf8ToWide(plugins_).c_str());
  }
  void TearDown() override {
    nrDestroySystemPath(paths_);
    ::unsetenv("NW_ROOT_PATH");
    std::system(("rm -rf '" + root_ + "'").c_str());
  }

  std::vector<std::wstring> Names(nrPluginManager& pm) {
    std::vector<std::wstring> names;
    FARMCORE_DESCRIPTOR d;
    for (int i = 0; (i = pm.Enum(i, &d)) >= 0;) names.push_back(d.Name);
    return names;
  }

  std::string root_;
  std::string plugins_;
  nrSPathImp* paths_ = nullptr;
};

TEST_F(PluginRegistryTest, InitDescribesAdaptersAndReportsObsoleteLibraries) {
  LogCapture log;
  nrPlugMgrImp pm;
  ASSERT_TRUE(pm.Init(paths_));
  // Search order: plug-in folders (sorted matches), then the "Adapters" folder.
  EXPECT_EQ(Names(pm), (std::vector<std::wstring>{L"anyver.adp", L"Good", L"x"}));
  EXPECT_EQ(pm.Count(), 3);
  EXPECT_TRUE(log.Has(L"WRN Obsolete plugin " + fc::Utf8ToWide(plugins_) + L"/old.task found. Not loaded."));
  EXPECT_TRUE(log.Has(L"ERR Incompatible Adapter: " + fc::Utf8ToWide(plugins_) + L"/broken.adp.exe"));
  EXPECT_TRUE(log.Has(L"ERR Incompatible Adapter: " + fc::Utf8ToWide(plugins_) + L"/noisy.adp.exe"));
  EXPECT_TRUE(log.Has(L"ERR Incompatible Adapter: " + fc::Utf8ToWide(plugins_) + L"/badcode.adp.exe"));

  FARMCORE_DESCRIPTOR d;
  ASSERT_EQ(pm.Enum(1, &d), 2);
  EXPECT_STREQ(d.Name, L"Good");
  EXPECT_STREQ(d.Description, L"Good adapter");
  EXPECT_EQ(d.Version, 300);
  EXPECT_EQ(d.Module, 0u);
  EXPECT_EQ(d.Object, 1u);
  EXPECT_NE(std::wstring(d.Extra.Data()).find(L"<Opt>1</Opt>"), std::wstring::npos);
  ASSERT_EQ(pm.Enum(0, &d), 1);
  EXPECT_EQ(d.Version, -1);  // exit -1: any version, named after the file
  EXPECT_STREQ(d.Description, L"anyver.adp");
  EXPECT_EQ(pm.Enum(3, &d), -1);
  EXPECT_NE(pm.GetModuleInfo(2), nullptr);
  EXPECT_EQ(pm.GetModuleInfo(3), nullptr);
  EXPECT_EQ(pm.GetModuleInfo(-1), nullptr);
  // The adapters' module is no library and has no module record: module reports leave it
  // out rather than show a nameless module of type 0.
  nrCModuleInfoList modules;
  pm.GetModules(modules);
  EXPECT_EQ(modules.Count(), 0);
}

// A program without a log file (the monitor) describes its adapters quietly: their
// description blocks are no errors on the standard error stream.
TEST_F(PluginRegistryTest, WithoutALogTheDescriptionsStayOffTheErrorStream) {
  ASSERT_FALSE(nrSysLogBase::HasGlobalLog());
  ::unsetenv("ZT_MSG_ECHO_TO_SHELL");
  ::testing::internal::CaptureStderr();
  {
    nrPlugMgrImp pm;
    ASSERT_TRUE(pm.Init(paths_));
    EXPECT_EQ(pm.Count(), 3);
  }
  const std::string err = ::testing::internal::GetCapturedStderr();
  EXPECT_EQ(err.find("AdapterInfo"), std::string::npos) << err;
  EXPECT_EQ(err.find("starting"), std::string::npos) << err;
}

TEST_F(PluginRegistryTest, NumberedServerSearchesItsOwnAdapterFolder) {
  nrPlugMgrImp pm;
  pm.SetServerType(2);
  pm.Init(paths_);
  EXPECT_EQ(Names(pm), (std::vector<std::wstring>{L"anyver.adp", L"Good", L"y"}));
}

TEST_F(PluginRegistryTest, CreateInstanceMatchesNameExactlyAndVersion) {
  nrPlugMgrImp pm;
  pm.Init(paths_);
  struct Case {
    const wchar_t* name;
    uint32_t version;
    bool created;
  } cases[] = {
      {L"Good", 300, true},         {L"Good", 400, false},       {L"good", 300, false},
      {L"Good", 0xFFFFFFFFu, false}, {L"anyver.adp", 400, true}, {L"anyver.adp", 0xFFFFFFFFu, true},
      {L"", 300, false},            {L"Missing", 300, false},
  };
  for (const Case& c : cases) {
    nrPlugin* p = pm.CreateInstance(c.name, c.version);
    EXPECT_EQ(p != nullptr, c.created) << fc::WideToUtf8(c.name) << " " << c.version;
    if (p != nullptr) {
      EXPECT_STREQ(p->Descriptor().Name, c.name);
      EXPECT_EQ(p->Manager(), &pm);
      auto* adapter = dynamic_cast<AdapterPlugin*>(p);
      ASSERT_NE(adapter, nullptr);
      EXPECT_NE(adapter->Path().find(L".adp.exe"), std::wstring::npos);
      pm.DestroyInstance(p);
    }
  }
  EXPECT_EQ(pm.CreateInstance(static_cast<FARMCORE_DESCRIPTOR*>(nullptr)), nullptr);
}

TEST(PluginRegistry, EmptyRegistryAndFactory) {
  nrPlugMgrImp pm;
  FARMCORE_DESCRIPTOR d;
  EXPECT_EQ(pm.Enum(0, &d), -1);
  EXPECT_EQ(pm.Count(), 0);
  nrPluginManager* made = nrCreatePluginManager();
  EXPECT_NE(dynamic_cast<nrPlugMgrImp*>(made), nullptr);
  nrDestroyPluginManager(made);
}

// A job document of a given record version.
template <class JobClass>
void BuildJob(JobClass& job, uint32_t version, const wchar_t* plugin) {
  job.SetName(L"Shot");
  job.SetPlugin(plugin, 300);
  job.Job()->Version = version;
  ASSERT_TRUE(job.Save());
}

TEST(PluginDefault, JobManagerPicksTheJobClassOfTheRecordVersion) {
  struct Case {
    uint32_t version;
    int level;  // 0 nrCJob, 2 nrCJob2, 3 nrCJob3, 4 nrCJob2010
  } cases[] = {{222, 0}, {250, 2}, {299, 2}, {300, 3}, {2009, 3}, {2010, 4}, {2016, 4}};
  for (const Case& c : cases) {
    nrCJob2010 doc;
    BuildJob(doc, c.version, L"Any");
    nrPlugin plugin;
    nrCJobManager* part = plugin.JobManager(doc, nullptr);
    ASSERT_NE(part, nullptr) << c.version;
    nrCJob* job = part->Job();
    const int level = dynamic_cast<nrCJob2010*>(job) ? 4
                      : dynamic_cast<nrCJob3*>(job)  ? 3
                      : dynamic_cast<nrCJob2*>(job)  ? 2
                                                     : 0;
    EXPECT_EQ(level, c.level) << c.version;
    EXPECT_NE(job->Tasks(), nullptr);
    EXPECT_TRUE(part->Init());
    plugin.DestroyJobManager(part);
  }
}

TEST(PluginDefault, DescriptorAndApplicationInformation) {
  nrPlugin plugin;
  EXPECT_STREQ(plugin.Descriptor().Name, L"Default");
  EXPECT_STREQ(plugin.Descriptor().Description, L"Default Quillstone Plugin Handler");
  EXPECT_EQ(plugin.Descriptor().Version, 300);
  EXPECT_EQ(plugin.CreateServerPlugHandler(), nullptr);
  nrAppInfo info;
  EXPECT_FALSE(info.Valid());
  EXPECT_STREQ(info.AppDisplayName(), L"#$$??$$##");
  EXPECT_STREQ(info.AppDisplayNameShort(), L"#$$??$$##");
}

TEST(PluginAdapterJob, JobManagerGivesAnAdapterJobNamedAfterItsAdapter) {
  nrCJob2010 doc;
  BuildJob(doc, 2010, L"Good");
  AdapterPlugin plugin(L"/opt/adapters/good.adp.exe");
  nrCJobManager* part = plugin.JobManager(doc, nullptr);
  ASSERT_NE(part, nullptr);
  auto* job = dynamic_cast<AdapterJob*>(part->Job());
  ASSERT_NE(job, nullptr);
  nrAppInfo* info = job->AppInfo();
  ASSERT_NE(info, nullptr);
  EXPECT_TRUE(info->Valid());
  EXPECT_STREQ(info->AppDisplayName(), L"Good");
  gList<tagFARMCORE_APPINFO, 0> lines;
  info->GetAppInfo(lines);
  ASSERT_EQ(lines.Count(), 1);
  EXPECT_STREQ(lines[0].Section, L"Quillstone Adapter");
  EXPECT_STREQ(lines[0].Label, L"Executable name");
  EXPECT_STREQ(lines[0].Value, L"Good");
  plugin.DestroyJobManager(part);

  nrCJob* general = plugin.GeneralJob();
  ASSERT_NE(general, nullptr);
  EXPECT_STREQ(general->PluginName(), L"/opt/adapters/good.adp.exe");
  EXPECT_EQ(general->PluginVersion(), 300u);
  plugin.DestroyGeneralJob(general);

  nrCSrvPlug* handler = plugin.CreateServerPlugHandler();
  ASSERT_NE(handler, nullptr);
  EXPECT_TRUE(handler->CanAssign(nullptr));
  plugin.DestroyServerPlugHandler(handler);
}

void ExpectDefaultLimits(const AdapterLimits& l) {
  EXPECT_EQ(l.GetInfo, 300000u);
  EXPECT_EQ(l.JobEval, 300000u);
  EXPECT_EQ(l.Ping, 60000u);
  EXPECT_EQ(l.PingInterval, 5000u);
  EXPECT_EQ(l.Launch, 1200000u);
  EXPECT_EQ(l.Shutdown, 30000u);
  EXPECT_EQ(l.Task, 2147483647u);
}

TEST(PluginAdapterLimits, UnsetValuesAndBounds) {
  ExpectDefaultLimits(ReadAdapterLimits(nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr));
  const AdapterLimits c = ReadAdapterLimits("1000", "2000", "3000", "4000", "5000000", "29999", "-1");
  EXPECT_EQ(c.GetInfo, 1000u);
  EXPECT_EQ(c.JobEval, 2000u);
  EXPECT_EQ(c.Ping, 3000u);
  EXPECT_EQ(c.PingInterval, 4000u);
  EXPECT_EQ(c.Launch, 1200000u);   // values from 1200000 up become 1200000
  EXPECT_EQ(c.Shutdown, 29999u);
  EXPECT_EQ(c.Task, 3600000000u);  // -1 reads as 4294967295, above the bound
  EXPECT_EQ(ReadAdapterLimits(nullptr, nullptr, nullptr, nullptr, "1200000", "30000", "3600000000").Shutdown, 30000u);
  // 0 or a text that is no number would end every run at once: the default holds.
  ExpectDefaultLimits(ReadAdapterLimits("0", "x", "0", "0", "0", "0", "0"));
}

TEST(PluginAdapterExitCode, Rule) {
  const std::string dir = MakeTempDir();
  struct Case {
    const char* body;
    uint32_t expected;
    bool ok;
    const wchar_t* text;
  } cases[] = {
      {"exit 0\n", 0, true, L""},
      {"echo oops >&2\nexit 0\n", 0, false, L"oops\n"},
      {"exit 255\n", 0, true, L""},
      {"echo busy >&2\nexit 255\n", 0, false, L"busy\n"},
      {"echo refused >&2\nexit 1\n", 1, true, L"refused\n"},
      {"echo bad >&2\nexit 2\n", 1, false, L"bad\n"},
  };
  int n = 0;
  for (const Case& c : cases) {
    const std::string script = dir + "/a" + std::to_string(n++);
    WriteScript(script, c.body);
    Launcher run(true, true);
    const std::wstring path = fc::Utf8ToWide(script);
    const wchar_t* argv[] = {path.c_str(), nullptr};
    run.Execute(argv, true, 10000);
    std::wstring failure;
    EXPECT_EQ(CheckAdapterExitCode(run, c.expected, &failure), c.ok) << c.body;
    EXPECT_EQ(failure, c.text) << c.body;
  }
  std::system(("rm -rf '" + dir + "'").c_str());
}

}  // namespace
