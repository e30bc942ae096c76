// The service programs from a console: usage and its exit code, install and remove of the
// systemd unit with their messages, in a unit folder of the test's own.
#include <gtest/gtest.h>

#include "tests/hosts/services/hostrun.h"

using hostrun::Installation;


namespace {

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
         " -i   install the service (writes and enables its systemd unit)\n" + "  " + p +
         " -r   remove the service (stops it and deletes its systemd unit)\n";
}

}  // namespace

TEST(ServiceConsole, AnythingButInstallOrRemovePrintsTheUsageAndExitsWithOne) {
  Installation inst;
  for (const Build& b : kBuilds) {
    for (const std::vector<std::string>& args :
         {std::vector<std::string>{}, {"-x"}, {"-"}, {"/?"}, {"i"}, {"--help"}, {"", "-i"}}) {
      const auto run = hostrun::RunProgram(b.program, args, inst);
      EXPECT_EQ(run.code, 1) << b.program << " " << (args.empty() ? "" : args[0]);
      EXPECT_EQ(run.out, Usage(b));
      EXPECT_EQ(run.err, "");  // no debug chatter on the console
    }
  }
  // Nothing was installed by any of them.
  EXPECT_TRUE(hostrun::fs::is_empty(inst.Units()));
}

TEST(ServiceConsole, TextsMissingFromTheLanguageFileReadAsQuestionMarks) {
  Installation inst;
  hostrun::fs::remove_all(inst.Root() / "lan");
  const auto run = hostrun::RunProgram(kBuilds[0].program, {}, inst);
  EXPECT_EQ(run.code, 1);
  EXPECT_EQ(run.out, Usage(kBuilds[0], "????"));
}

TEST(ServiceConsole, InstallAndRemoveWriteAndDeleteTheUnitWithTheirMessages) {
  Installation inst;
  for (const Build& b : kBuilds) {
    const hostrun::fs::path unit = inst.Units() / (std::string(b.unit) + ".service");
    // Only the option's second character counts, in either case and with "-" or "/".
    auto run = hostrun::RunProgram(b.program, {"/Install"}, inst);
    EXPECT_EQ(run.code, 0);
    EXPECT_EQ(run.out, std::string(b.title) + "\nThe service was installed.\n");
    const std::string text = hostrun::ReadFile(unit);
    EXPECT_NE(text.find("Description=" + std::string(b.title) + " version 2016\n"), std::string::npos) << text;
    EXPECT_NE(text.find("ExecStart=\"" + std::string(b.program) + "\"\n"), std::string::npos) << text;
    EXPECT_NE(text.find("Type=notify\n"), std::string::npos);
    EXPECT_TRUE(hostrun::fs::is_symlink(inst.Units() / "multi-user.target.wants" / (std::string(b.unit) + ".service")));

    // Installed twice: the system's text for the existing unit, which stays as it was.
    run = hostrun::RunProgram(b.program, {"-i"}, inst);
    EXPECT_EQ(run.code, 1);
    EXPECT_EQ(run.out, std::string(b.title) + "\nFile exists (0x11)\n");
    EXPECT_EQ(hostrun::ReadFile(unit), text);

    run = hostrun::RunProgram(b.program, {"-R"}, inst);
    EXPECT_EQ(run.code, 0);
    EXPECT_EQ(run.out, "The service was removed.\n");
    EXPECT_FALSE(hostrun::fs::exists(unit));

    run = hostrun::RunProgram(b.program, {"/r"}, inst);
    EXPECT_EQ(run.code, 1);
    EXPECT_EQ(run.out, "No such file or directory (0x2)\n");

    // A command line run by a process that systemd started (an installer in a unit) is
    // still a console command, not the service.
    run = hostrun::RunProgram(b.program, {"-i"}, inst, {{"INVOCATION_ID", "0123456789abcdef"}});
    EXPECT_EQ(run.code, 0);
    EXPECT_EQ(run.out, std::string(b.title) + "\nThe service was installed.\n");
    EXPECT_EQ(hostrun::RunProgram(b.program, {"-r"}, inst).code, 0);
  }
}
