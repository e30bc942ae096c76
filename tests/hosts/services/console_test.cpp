// The service programs from a console: usage and its exit code, install and remove of the
// systemd unit with their messages, in a unit folder of the test's own.
#include <gtest/gtest.h>

#include <pwd.h>
#include <algorithm>
#include <cerrno>
#include <cstring>
#include <sys/stat.h>
#include <unistd.h>

#include "tests/hosts/services/hostrun.h"

namespace {

using hostrun::Installation;

struct Build {
  const char* program;
  const char* title;
  const char* unit;
};

const Build kBuilds[] = {
    {QUEUEWARDEN_PATH, "Quillstone queue manager service", "QUILLSTONE_MGR_200"},
    {NODEWARDEN_PATH, "Quillstone render server service", "QUILLSTONE_SRV_200"},
};

std::string Usage(const Build& b, const std::string& title = "") {
  const std::string p = b.program;
  if (!title.empty()) return title + " version 2016\n????\n  " + p + " ????\n  " + p + " ????\n";
  return std::string(b.title) + " version 2016\nUsage:\n" + "  " + p +
         " -i [account]   install the service (writes and enables its systemd unit; runs it as the account, "
         "default quillstone)\n" +
         "  " + p +
         " -r   remove the service (stops it and deletes its systemd unit)\n";
}

}  // namespace

// --help and -h: the usage on standard output, exit code 0; no argument: the usage, exit
// code 1; an unknown argument: the usage on standard error, exit code 1. None installs: a
// longer word that begins like an option ("-restart", "-info") is not that option.
TEST(ServiceConsole, AnythingButInstallOrRemovePrintsTheUsage) {
  Installation inst;
  struct Case {
    std::vector<std::string> args;
    int code;
    bool toError;
  };
  const Case cases[] = {{{}, 1, false},         {{"", "-i"}, 1, false},    {{"--help"}, 0, false},
                        {{"-h"}, 0, false},     {{"-x"}, 1, true},         {{"-"}, 1, true},
                        {{"/?"}, 1, true},      {{"i"}, 1, true},          {{"--helpful"}, 1, true},
                        {{"-info"}, 1, true},   {{"/Install"}, 1, true},   {{"-ix"}, 1, true},
                        {{"-restart"}, 1, true}, {{"/Remove"}, 1, true},   {{"--r"}, 1, true}};
  for (const Build& b : kBuilds) {
    for (const Case& c : cases) {
      const auto run = hostrun::RunProgram(b.program, c.args, inst);
      const std::string name = std::string(b.program) + " " + (c.args.empty() ? "" : c.args[0]);
      EXPECT_EQ(run.code, c.code) << name;
      EXPECT_EQ(c.toError ? run.err : run.out, Usage(b)) << name;
      EXPECT_EQ(c.toError ? run.out : run.err, "") << name;  // no debug chatter on the console
    }
  }
  // Nothing was installed by any of them.
  EXPECT_TRUE(hostrun::fs::is_empty(inst.Units()));
}

// Asking for the usage, and a command the program refuses, set nothing up: no network
// folders, no key store entry, whether a root is named or the installation is found
// through the key store.
TEST(ServiceConsole, TheUsageWritesNothing) {
  Installation inst;
  auto entries = [&inst] {
    std::vector<std::string> names;
    for (const auto& e : hostrun::fs::recursive_directory_iterator(inst.Root() / "Network")) names.push_back(e.path());
    std::sort(names.begin(), names.end());
    return names;
  };
  const std::vector<std::string> before = entries();
  for (const Build& b : kBuilds) {
    for (const char* arg : {"--help", "-h", "-x", ""}) {
      const std::vector<std::string> args = *arg != 0 ? std::vector<std::string>{arg} : std::vector<std::string>{};
      // A root named by NW_ROOT_PATH (the installation's own folders are not made either).
      auto run = hostrun::RunProgram(b.program, args, inst);
      EXPECT_EQ(run.out + run.err, Usage(b)) << arg;
      EXPECT_EQ(entries(), before) << b.program << " " << arg;
      // No root named: the installation would be found through the key store.
      run = hostrun::RunProgram(b.program, args, inst, {{"NW_ROOT_PATH", ""}});
      EXPECT_NE((run.out + run.err).find(" version 2016\n"), std::string::npos) << run.out << run.err;
      EXPECT_FALSE(hostrun::fs::exists(inst.Dir() / "registry-machine")) << b.program << " " << arg;
      EXPECT_FALSE(hostrun::fs::exists(inst.Dir() / "registry-user")) << b.program << " " << arg;
    }
  }
}

TEST(ServiceConsole, TextsMissingFromTheLanguageFileReadAsQuestionMarks) {
  Installation inst;
  hostrun::fs::remove_all(inst.Root() / "lan");
  const auto run = hostrun::RunProgram(kBuilds[0].program, {}, inst);
  EXPECT_EQ(run.code, 1);
  EXPECT_EQ(run.out, Usage(kBuilds[0], "????"));
}

// A folder below /home, owner-only as the home folders of Debian 12, removed at the end; an
// empty path when it could not be made.
struct HomeFolder {
  HomeFolder() {
    char pattern[] = "/home/fc_services_XXXXXX";
    if (::mkdtemp(pattern) != nullptr) path = pattern;
  }
  ~HomeFolder() {
    if (!path.empty()) hostrun::fs::remove_all(path);
  }
  HomeFolder(const HomeFolder&) = delete;
  HomeFolder& operator=(const HomeFolder&) = delete;
  hostrun::fs::path path;
};

// The account the tests install under: the one running them (every run may give its own
// folders to itself). The product's default account is not created by the tests.
std::string TestAccount() {
  const passwd* entry = ::getpwuid(::geteuid());
  return entry != nullptr ? entry->pw_name : "";
}

TEST(ServiceConsole, InstallAndRemoveWriteAndDeleteTheUnitWithTheirMessages) {
  Installation inst;
  const std::string account = TestAccount();
  ASSERT_FALSE(account.empty());
  for (const Build& built : kBuilds) {
    const std::string program = hostrun::PlaceProgram(built.program, inst.Dir() / "bin");
    const Build b{program.c_str(), built.title, built.unit};
    const hostrun::fs::path unit = inst.Units() / (std::string(b.unit) + ".service");
    // The option in either case and with "-" or "/".
    auto run = hostrun::RunProgram(b.program, {"/I", account}, inst);
    EXPECT_EQ(run.code, 0) << run.out;
    EXPECT_EQ(run.out, std::string(b.title) + "\nThe service was installed.\n");
    const std::string text = hostrun::ReadFile(unit);
    EXPECT_NE(text.find("Description=" + std::string(b.title) + " version 2016\n"), std::string::npos) << text;
    EXPECT_NE(text.find("ExecStart=\"" + std::string(b.program) + "\"\n"), std::string::npos) << text;
    EXPECT_NE(text.find("Type=notify\n"), std::string::npos);
    // Under the account given, started again when it fails.
    EXPECT_NE(text.find("User=" + account + "\n"), std::string::npos) << text;
    EXPECT_NE(text.find("Restart=on-failure\n"), std::string::npos) << text;
    EXPECT_TRUE(hostrun::fs::is_symlink(inst.Units() / "multi-user.target.wants" / (std::string(b.unit) + ".service")));

    // Installed twice: the system's text for the existing unit, which stays as it was.
    run = hostrun::RunProgram(b.program, {"-i", account}, inst);
    EXPECT_EQ(run.code, 1);
    EXPECT_EQ(run.out, std::string(b.title) + "\nThe service is installed already (" + unit.string() +
                           "); remove it first with -r.\n");
    EXPECT_EQ(hostrun::ReadFile(unit), text);

    // A word that only begins like the remove option leaves the service installed.
    run = hostrun::RunProgram(b.program, {"-restart"}, inst);
    EXPECT_EQ(run.code, 1);
    EXPECT_TRUE(hostrun::fs::exists(unit));

    run = hostrun::RunProgram(b.program, {"-R"}, inst);
    EXPECT_EQ(run.code, 0);
    EXPECT_EQ(run.out, "The service was removed.\n");
    EXPECT_FALSE(hostrun::fs::exists(unit));

    run = hostrun::RunProgram(b.program, {"/r"}, inst);
    EXPECT_EQ(run.code, 1);
    EXPECT_EQ(run.out, "No such file or directory\n");

    // A command line run by a process that systemd started (an installer in a unit) is
    // still a console command, not the service.
    run = hostrun::RunProgram(b.program, {"-i", account}, inst, {{"INVOCATION_ID", "0123456789abcdef"}});
    EXPECT_EQ(run.code, 0);
    EXPECT_EQ(run.out, std::string(b.title) + "\nThe service was installed.\n");
    EXPECT_EQ(hostrun::RunProgram(b.program, {"-r"}, inst).code, 0);
  }
}

// -i registers the installation folder, gives the network folder to the account and refuses an
// account that does not exist (nothing is installed then).
TEST(ServiceConsole, InstallGivesTheNetworkFolderToTheAccountAndRefusesAMissingOne) {
  Installation inst;
  const std::string manager = hostrun::PlaceProgram(kBuilds[0].program, inst.Dir() / "bin");
  const auto missing = hostrun::RunProgram(manager, {"-i", "no-such-account-qs"}, inst);
  EXPECT_EQ(missing.code, 1);
  EXPECT_EQ(missing.out, std::string(kBuilds[0].title) +
                             "\nThe account no-such-account-qs does not exist; create it first or install without an "
                             "account name.\n");
  EXPECT_TRUE(hostrun::fs::is_empty(inst.Units()));
  const auto bad = hostrun::RunProgram(manager, {"-i", "a\nUser=root"}, inst);
  EXPECT_EQ(bad.code, 1);
  EXPECT_TRUE(hostrun::fs::is_empty(inst.Units()));

  const std::string account = TestAccount();
  const auto run = hostrun::RunProgram(manager, {"-i", account}, inst);
  ASSERT_EQ(run.code, 0) << run.out;
  struct stat info {};
  ASSERT_EQ(::stat((inst.Root() / "Network" / "Jobs").c_str(), &info), 0);
  EXPECT_EQ(info.st_uid, ::geteuid());
  // The installation folder is registered in the (test's) machine key store.
  const std::string dir = hostrun::ReadFile(inst.Dir() / "registry-machine/Software/Meridane/quillstone/2016.0/InstallDir");
  EXPECT_EQ(dir.rfind("sz\n", 0), 0u) << dir;
  EXPECT_EQ(dir.back(), '/') << dir;
}

// -i refuses, saying why and installing nothing, what the service could not reach once systemd
// starts it: the manager's unit hides the home folders (its program or its root in one), and
// the account that runs a service must be let through every folder on the way to its program.
// A render server in a home folder its account may enter is installed.
TEST(ServiceConsole, InstallRefusesWhatTheServiceCouldNotReach) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root: the test makes a folder below /home and asks as another account";
  const passwd* nobody = ::getpwnam("nobody");
  if (nobody == nullptr) GTEST_SKIP() << "no account \"nobody\" to ask as";
  Installation inst;
  const HomeFolder scratchHome;
  ASSERT_FALSE(scratchHome.path.empty()) << std::strerror(errno);
  const hostrun::fs::path home = scratchHome.path;
  const std::string advice =
      ". Install the files below /opt (cmake --install build --prefix /opt/quillstone) and run -i from there.\n";
  const std::string account = TestAccount();

  const std::string managerInHome = hostrun::PlaceProgram(kBuilds[0].program, home / "bin");
  auto run = hostrun::RunProgram(managerInHome, {"-i", account}, inst);
  EXPECT_EQ(run.code, 1);
  EXPECT_EQ(run.out, std::string(kBuilds[0].title) + "\nThe service could not reach its program " + managerInHome +
                         ": its unit hides /home from it, as every home folder (ProtectHome=yes)" + advice);

  // The root named by NW_ROOT_PATH in a home folder, the program outside.
  const std::string manager = hostrun::PlaceProgram(kBuilds[0].program, inst.Dir() / "bin");
  hostrun::fs::create_directories(home / "root");
  hostrun::fs::copy(inst.Root() / "lan", home / "root/lan", hostrun::fs::copy_options::recursive);
  run = hostrun::RunProgram(manager, {"-i", account}, inst, {{"NW_ROOT_PATH", (home / "root").string() + "/"}});
  EXPECT_EQ(run.code, 1);
  EXPECT_EQ(run.out, std::string(kBuilds[0].title) + "\nThe service could not reach the root folder " +
                         (home / "root").string() + "/: its unit hides /home from it, as every home folder "
                                                    "(ProtectHome=yes)" + advice);

  // The render server's unit shows the home folders, but its account must get through them.
  const std::string serverInHome = hostrun::PlaceProgram(kBuilds[1].program, home / "bin");
  run = hostrun::RunProgram(serverInHome, {"-i", "nobody"}, inst);
  EXPECT_EQ(run.code, 1);
  EXPECT_EQ(run.out, std::string(kBuilds[1].title) + "\nThe account nobody that runs the service could not reach its "
                                                     "program " + serverInHome + ": Permission denied" + advice);
  EXPECT_TRUE(hostrun::fs::is_empty(inst.Units()));

  run = hostrun::RunProgram(serverInHome, {"-i", account}, inst);
  EXPECT_EQ(run.code, 0) << run.out;
  EXPECT_EQ(hostrun::RunProgram(serverInHome, {"-r"}, inst).code, 0);
}

// A refused -i changes nothing: no account is created (useradd is a stand-in here that notes
// each call), no installation folder or network folder is recorded in the key store, and no
// network folder or path configuration is made beside the program. The programs lie in a home
// folder, found as the installation through their library (no NW_ROOT_PATH), under the
// product's own account (that would be created) and under an existing one.
TEST(ServiceConsole, ARefusedInstallChangesNothing) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root: the test makes a folder below /home and asks as another account";
  const passwd* nobody = ::getpwnam("nobody");
  if (nobody == nullptr) GTEST_SKIP() << "no account \"nobody\" to ask as";
  Installation inst;
  const HomeFolder scratchHome;
  ASSERT_FALSE(scratchHome.path.empty()) << std::strerror(errno);
  const hostrun::fs::path home = scratchHome.path;
  const hostrun::fs::path tools = inst.Dir() / "tools";
  hostrun::fs::create_directories(tools);
  const hostrun::fs::path calls = inst.Dir() / "useradd.calls";
  hostrun::WriteFile(tools / "useradd", "#!/bin/sh\necho \"$@\" >> '" + calls.string() + "'\nexit 1\n");
  hostrun::fs::permissions(tools / "useradd", hostrun::fs::perms::owner_all);
  const char* path = std::getenv("PATH");
  const std::map<std::string, std::string> env{{"NW_ROOT_PATH", ""},
                                               {"PATH", tools.string() + ":" + (path != nullptr ? path : "")}};

  for (const Build& b : kBuilds) {
    const hostrun::fs::path bin = home / (std::string(b.unit) + "-bin");
    const std::string program = hostrun::PlaceProgram(b.program, bin);
    hostrun::fs::copy(inst.Root() / "lan", bin / "lan", hostrun::fs::copy_options::recursive);
    for (const std::vector<std::string>& args : {std::vector<std::string>{"-i"}, {"-i", "nobody"}}) {
      const std::string name = program + " " + args.back();
      const auto run = hostrun::RunProgram(program, args, inst, env);
      EXPECT_EQ(run.code, 1) << name;
      EXPECT_EQ(run.out.rfind(std::string(b.title) + "\n", 0), 0u) << name << ": " << run.out;
      EXPECT_NE(run.out.find("could not reach its program " + program + ": "), std::string::npos) << name << ": " << run.out;
      EXPECT_EQ(run.out.find("No such file"), std::string::npos) << name << ": " << run.out;
      EXPECT_FALSE(hostrun::fs::exists(calls)) << name << ": " << hostrun::ReadFile(calls);
      EXPECT_FALSE(hostrun::fs::exists(inst.Dir() / "registry-machine")) << name;
      EXPECT_FALSE(hostrun::fs::exists(inst.Dir() / "registry-user")) << name;
      EXPECT_FALSE(hostrun::fs::exists(bin / "Network")) << name;
      EXPECT_TRUE(hostrun::fs::is_empty(inst.Units())) << name;
    }
  }
}
