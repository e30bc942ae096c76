// Unit files: their exact text, the unit folder, install and remove in a folder of the
// test's own, and the calls to the service manager's control program.
#include "platform/service/unitfile.h"

#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <filesystem>
#include <fstream>
#include <set>
#include <sstream>

namespace fs = std::filesystem;
using fcplatform::UnitSpec;

namespace {

std::string ReadFile(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

class UnitFolderTest : public ::testing::Test {
 protected:
  void SetUp() override {
    char tmpl[] = "/tmp/unitfile_test.XXXXXX";
    ASSERT_NE(mkdtemp(tmpl), nullptr);
    dir_ = tmpl;
    units_ = dir_ + "/units/";
    fs::create_directory(units_);
    setenv("SYSTEMD_UNIT_PATH", (dir_ + "/units").c_str(), 1);
  }
  void TearDown() override {
    unsetenv("SYSTEMD_UNIT_PATH");
    fs::remove_all(dir_);
  }
  // A stand-in for systemctl that records its arguments, one call a line; "stop" takes
  // about 0.7 s, as a service that needs a moment to end.
  fcplatform::ServiceManagerLink FakeSystemctl() {
    const std::string script = dir_ + "/systemctl";
    std::ofstream out(script);
    out << "#!/bin/sh\necho \"$*\" >> '" << dir_ << "/calls'\n"
        << "[ \"$1\" = stop ] && sleep 0.7\nexit 0\n";
    out.close();
    chmod(script.c_str(), 0755);
    return {true, script};
  }
  std::string dir_;
  std::string units_;
};

const UnitSpec kSpec{"QUILLSTONE_MGR_200", "Queue manager version 2016", "/opt/farm/bin/queuewarden", "quillstone", fcplatform::Confinement::kNone, ""};

}  // namespace

// Started with the machine after the network, under its own account (never root), and
// started again when it fails.
TEST(UnitFileText, IsTheNotifyServiceStartedWithTheMachineAfterTheNetwork) {
  EXPECT_EQ(fcplatform::UnitFileText(kSpec),
            "[Unit]\n"
            "Description=Queue manager version 2016\n"
            "Wants=network-online.target\n"
            "After=network-online.target\n"
            "\n[Service]\n"
            "Type=notify\n"
            "ExecStart=\"/opt/farm/bin/queuewarden\"\n"
            "User=quillstone\n"
            "Restart=on-failure\n"
            "RestartSec=5\n"
            "KillMode=mixed\n"
            "LimitNOFILE=65536\n"
            "\n[Install]\n"
            "WantedBy=multi-user.target\n");
}

// The manager's unit: the system read-only but for its network folder, and the rest of the
// standard confinement. The render server's keeps what users' commands may need.
TEST(UnitFileText, TheManagerIsConfinedToItsFolderAndTheRenderServerKeepsWhatCommandsNeed) {
  UnitSpec manager = kSpec;
  manager.confinement = fcplatform::Confinement::kOwnFolderOnly;
  manager.writableFolder = "/opt/my farm/Network/";
  const std::string text = fcplatform::UnitFileText(manager);
  for (const char* line :
       {"NoNewPrivileges=yes\n", "ProtectSystem=strict\n", "ReadWritePaths=\"/opt/my farm/Network/\"\n",
        "ProtectHome=yes\n", "PrivateTmp=yes\n", "PrivateDevices=yes\n", "ProtectKernelTunables=yes\n",
        "ProtectKernelModules=yes\n", "ProtectControlGroups=yes\n",
        "RestrictAddressFamilies=AF_UNIX AF_INET AF_INET6 AF_NETLINK\n", "RestrictNamespaces=yes\n",
        "LockPersonality=yes\n", "MemoryDenyWriteExecute=yes\n", "CapabilityBoundingSet=\n"}) {
    EXPECT_NE(text.find(line), std::string::npos) << line << text;
  }
  EXPECT_LT(text.find("LimitNOFILE"), text.find("NoNewPrivileges"));
  EXPECT_LT(text.find("NoNewPrivileges"), text.find("[Install]"));
  // A folder that is not absolute, or carries a line end, is no confinement.
  for (const char* folder : {"", "Network/", "/opt/x\nReadWritePaths=/"}) {
    manager.writableFolder = folder;
    EXPECT_EQ(fcplatform::UnitFileText(manager), "") << folder;
  }
  manager.writableFolder = "/opt/50%/\"q\"";
  EXPECT_NE(fcplatform::UnitFileText(manager).find("ReadWritePaths=\"/opt/50%%/\\\"q\\\"\"\n"), std::string::npos);

  UnitSpec server = kSpec;
  server.confinement = fcplatform::Confinement::kRunsUserCommands;
  const std::string kept = fcplatform::UnitFileText(server);
  EXPECT_NE(kept.find("NoNewPrivileges=yes\n"), std::string::npos) << kept;
  EXPECT_NE(kept.find("ProtectSystem=full\n"), std::string::npos) << kept;
  for (const char* taken : {"ProtectHome", "PrivateTmp", "PrivateDevices", "MemoryDenyWriteExecute",
                            "RestrictNamespaces", "ReadWritePaths", "ProtectSystem=strict"}) {
    EXPECT_EQ(kept.find(taken), std::string::npos) << taken;
  }
}

TEST(UnitFileText, PathAndDescriptionCannotChangeWhatRuns) {
  // Quotes, backslashes, specifiers and variables stay part of the one path; a line end in
  // the description cannot start a new setting.
  const UnitSpec odd{"x", "50% done\nExecStartPre=/bin/evil\\", "/opt/my farm/\"q\"\\b/%n$HOME", "", fcplatform::Confinement::kNone, ""};
  const std::string text = fcplatform::UnitFileText(odd);
  EXPECT_NE(text.find("ExecStart=\"/opt/my farm/\\\"q\\\"\\\\b/%%n$$HOME\"\n"), std::string::npos) << text;
  EXPECT_NE(text.find("Description=50%% done ExecStartPre=/bin/evil\n"), std::string::npos) << text;
  EXPECT_EQ(text.find("\nExecStartPre"), std::string::npos);

  for (const char* program : {"", "queuewarden", "bin/queuewarden", "/opt/farm\n/queuewarden", "/opt/\tx"}) {
    EXPECT_EQ(fcplatform::UnitFileText({"x", "d", program, "", fcplatform::Confinement::kNone, ""}), "") << program;
  }
  // An account name cannot carry a setting either.
  for (const char* user : {"a\nExecStartPre=/bin/evil", "-root", "a b", "%n", "x$HOME"}) {
    EXPECT_EQ(fcplatform::UnitFileText({"x", "d", "/opt/farm/q", user, fcplatform::Confinement::kNone, ""}), "") << user;
  }
}

TEST(UnitFolder, FirstFolderOfTheVariableElseTheSystemFolder) {
  struct Case {
    const char* env;
    const char* folder;
  };
  const Case cases[] = {
      {nullptr, "/etc/systemd/system/"}, {"", "/etc/systemd/system/"},   {"/a/b", "/a/b/"},
      {"/a/b/:/c", "/a/b/"},             {":/c:/d", "/c/"},             {":", "/etc/systemd/system/"},
  };
  for (const Case& c : cases) {
    if (c.env == nullptr) {
      unsetenv("SYSTEMD_UNIT_PATH");
    } else {
      setenv("SYSTEMD_UNIT_PATH", c.env, 1);
    }
    EXPECT_EQ(fcplatform::UnitFolder(), c.folder) << (c.env ? c.env : "(unset)");
  }
  setenv("SYSTEMD_UNIT_PATH", "/u", 1);
  EXPECT_EQ(fcplatform::UnitFilePath("QUILLSTONE_SRV_200"), "/u/QUILLSTONE_SRV_200.service");
  // Only the system folder is the running systemd's; another folder is never announced.
  EXPECT_FALSE(fcplatform::DetectServiceManager().active);
  unsetenv("SYSTEMD_UNIT_PATH");
}

TEST_F(UnitFolderTest, InstallWritesAndEnablesTheUnitRemoveDeletesBoth) {
  const fs::path unit = units_ + "QUILLSTONE_MGR_200.service";
  const fs::path wants = units_ + "multi-user.target.wants/QUILLSTONE_MGR_200.service";
  EXPECT_FALSE(fcplatform::IsServiceInstalled(kSpec.name));

  ASSERT_EQ(fcplatform::InstallServiceUnit(kSpec, {}), 0);
  EXPECT_TRUE(fcplatform::IsServiceInstalled(kSpec.name));
  EXPECT_EQ(ReadFile(unit), fcplatform::UnitFileText(kSpec));
  EXPECT_EQ(fs::status(unit).permissions(),
            fs::perms::owner_read | fs::perms::owner_write | fs::perms::group_read | fs::perms::others_read);
  ASSERT_TRUE(fs::is_symlink(wants));
  EXPECT_EQ(fs::read_symlink(wants), unit);
  // Nothing but the unit and the wants folder is left behind (no temporary file).
  std::set<std::string> names;
  for (const auto& e : fs::directory_iterator(units_)) names.insert(e.path().filename().string());
  EXPECT_EQ(names, (std::set<std::string>{"QUILLSTONE_MGR_200.service", "multi-user.target.wants"}));

  // A second install fails and leaves the first unit as it was.
  const UnitSpec other{kSpec.name, "other", "/other", "", fcplatform::Confinement::kNone, ""};
  EXPECT_EQ(fcplatform::InstallServiceUnit(other, {}), EEXIST);
  EXPECT_EQ(ReadFile(unit), fcplatform::UnitFileText(kSpec));

  int ticks = 0;
  ASSERT_EQ(fcplatform::RemoveServiceUnit(kSpec.name, {}, [&] { ++ticks; }), 0);
  EXPECT_EQ(ticks, 0);  // no running service manager to wait for
  EXPECT_FALSE(fs::exists(unit));
  EXPECT_FALSE(fs::is_symlink(wants));
  EXPECT_FALSE(fcplatform::IsServiceInstalled(kSpec.name));
  EXPECT_EQ(fcplatform::RemoveServiceUnit(kSpec.name, {}, nullptr), ENOENT);
}

TEST_F(UnitFolderTest, RefusalsLeaveNothingBehind) {
  EXPECT_EQ(fcplatform::InstallServiceUnit({"../evil", "d", "/bin/true", "", fcplatform::Confinement::kNone, ""}, {}), EINVAL);
  EXPECT_EQ(fcplatform::InstallServiceUnit({"", "d", "/bin/true", "", fcplatform::Confinement::kNone, ""}, {}), EINVAL);
  EXPECT_EQ(fcplatform::InstallServiceUnit({"ok", "d", "relative", "", fcplatform::Confinement::kNone, ""}, {}), EINVAL);
  EXPECT_EQ(fcplatform::RemoveServiceUnit("a/b", {}, nullptr), EINVAL);
  EXPECT_TRUE(fs::is_empty(units_));

  setenv("SYSTEMD_UNIT_PATH", (dir_ + "/missing").c_str(), 1);
  EXPECT_EQ(fcplatform::InstallServiceUnit(kSpec, {}), ENOENT);
}

TEST_F(UnitFolderTest, RunningServiceManagerIsReloadedAndStopsTheServiceBeforeRemoval) {
  const fcplatform::ServiceManagerLink link = FakeSystemctl();
  ASSERT_EQ(fcplatform::InstallServiceUnit(kSpec, link), 0);
  int ticks = 0;
  ASSERT_EQ(fcplatform::RemoveServiceUnit(kSpec.name, link, [&] { ++ticks; }), 0);
  EXPECT_EQ(ReadFile(dir_ + "/calls"), "daemon-reload\nstop QUILLSTONE_MGR_200.service\ndaemon-reload\n");
  EXPECT_GE(ticks, 1);  // one tick per 500 ms of the stop
  EXPECT_LE(ticks, 3);
  EXPECT_FALSE(fcplatform::IsServiceInstalled(kSpec.name));
}

TEST(SystemErrorText, SystemMessageAndHexCode) {
  EXPECT_EQ(fcplatform::SystemErrorText(EEXIST), "File exists");
  EXPECT_EQ(fcplatform::SystemErrorText(ENOENT), "No such file or directory");
  EXPECT_EQ(fcplatform::SystemErrorText(123456), "Unknown error 123456");
}

// The home folders that a unit hiding them (the manager's) makes empty: a path in one as
// written, or through a link; a name that only begins like one is not in it.
TEST_F(UnitFolderTest, AHomeFolderHoldsAPathAsWrittenOrThroughALink) {
  EXPECT_TRUE(fcplatform::HidesHomeFolders(fcplatform::Confinement::kOwnFolderOnly));
  EXPECT_FALSE(fcplatform::HidesHomeFolders(fcplatform::Confinement::kRunsUserCommands));
  const struct {
    const char* path;
    const char* home;
  } cases[] = {{"/home", "/home"},           {"/home/alice/build/queuewarden", "/home"},
               {"/root/src/build/", "/root"}, {"/run/user/1000/x", "/run/user"},
               {"/homework/x", ""},           {"/opt/quillstone/queuewarden", ""},
               {"/rooted", ""},               {"/run/users/x", ""}};
  for (const auto& c : cases) EXPECT_EQ(fcplatform::HomeFolderHolding(c.path), c.home) << c.path;
  fs::create_directory_symlink("/root", dir_ + "/installed");
  EXPECT_EQ(fcplatform::HomeFolderHolding(dir_ + "/installed"), "/root");
  EXPECT_EQ(fcplatform::HomeFolderHolding(dir_), "");
}
