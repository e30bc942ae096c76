// Launcher with real child processes: captured output and exit codes, arguments that are
// never seen by a shell, the run limit killing the whole process group, waits that end on
// a limit or a cancel flag, and children that are always collected.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <sstream>
#include <string>
#include <thread>

#include "foundation/core/textcodec.h"
#include "foundation/launcher/launcher.h"
#include "tests/foundation/xml/scratch_files.h"

extern char** environ;

namespace {

using Clock = std::chrono::steady_clock;

std::string Text(const QSString::CStr& s) { return fc::WideToUtf8(s.Data()); }

// True once the process is gone or only a zombie waiting for another parent.
bool IsDead(pid_t pid) {
  std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
  std::string line;
  if (!std::getline(stat, line)) return true;
  const size_t close = line.rfind(')');
  return close != std::string::npos && line.size() > close + 2 && line[close + 2] == 'Z';
}

// Waits for the end of a process that was killed: a kill that missed it leaves it running
// for its whole sleep of 30 s or more, so the wait ends well before.
bool BecomesDead(pid_t pid) {
  const int fd = static_cast<int>(syscall(SYS_pidfd_open, pid, 0));
  if (fd < 0) return errno == ESRCH;
  pollfd p = {fd, POLLIN, 0};
  const bool ended = poll(&p, 1, 20000) == 1;
  close(fd);
  return ended || IsDead(pid);
}

// Whether pid is an uncollected child of this process.
bool IsUncollectedChild(pid_t pid) {
  int status = 0;
  return waitpid(pid, &status, WNOHANG) >= 0;
}

TEST(Launcher, CapturesOutputErrorAndExitCode) {
  Launcher launcher(true, true);
  const wchar_t* argv[] = {L"/bin/sh", L"-c", L"printf 'h\u00e9llo\\r\\nworld\\n'; printf oops >&2; exit 3", nullptr};
  launcher.Launch(argv);
  ASSERT_NE(launcher.ProcessId(), 0);
  EXPECT_TRUE(launcher.Wait(0xFFFFFFFF, nullptr));
  EXPECT_EQ(Text(launcher.OutputText()), "h\xC3\xA9llo\nworld\n");
  EXPECT_EQ(Text(launcher.ErrorText()), "oops");
  EXPECT_EQ(launcher.ExitCode(), 3u);
  EXPECT_EQ(Text(launcher.CommandText()),
            "\"/bin/sh\" \"-c\" \"printf 'h\xC3\xA9llo\\r\\nworld\\n'; printf oops >&2; exit 3\" ");

  // Exit code -1 arrives as 255 and reads as 0xFFFFFFFF; a UTF-16LE capture is read by its mark.
  const wchar_t* minusOne[] = {L"/bin/sh", L"-c", L"printf '\\377\\376h\\000i\\000'; exit 255", nullptr};
  launcher.Launch(minusOne);
  EXPECT_TRUE(launcher.Wait(0xFFFFFFFF, nullptr));
  EXPECT_EQ(Text(launcher.OutputText()), "hi");
  EXPECT_EQ(Text(launcher.ErrorText()), "");
  EXPECT_EQ(launcher.ExitCode(), 0xFFFFFFFFu);
}

TEST(Launcher, ArgumentsAreNeverInterpretedByAShell) {
  ScratchFolder dir;
  const std::wstring pwned = fc::Utf8ToWide(dir.Path() + "/pwned");
  const std::wstring hostile = L"\"; touch " + pwned + L"; echo \"";
  Launcher launcher(true, true);
  const wchar_t* argv[] = {L"/bin/echo", hostile.c_str(), nullptr};
  launcher.Launch(argv);
  ASSERT_TRUE(launcher.Wait(0xFFFFFFFF, nullptr));
  EXPECT_EQ(launcher.OutputText().Wstr(), hostile + L"\n");

  // Shell syntax in the program name only names a program that does not exist.
  const std::wstring program = L"true; touch " + pwned;
  const wchar_t* argv2[] = {program.c_str(), nullptr};
  launcher.Launch(argv2);
  EXPECT_EQ(launcher.ProcessId(), 0);
  EXPECT_TRUE(launcher.Wait(0xFFFFFFFF, nullptr));
  EXPECT_FALSE(std::filesystem::exists(dir.Path() + "/pwned"));
}

TEST(Launcher, AMissingProgramLeavesNoProcessAndSaysWhy) {
  Launcher launcher(true, true);
  const wchar_t* argv[] = {L"/nonexistent/program.adp", L"-o", L"GetInfo", nullptr};
  launcher.Launch(argv);
  EXPECT_EQ(launcher.ProcessId(), 0);
  EXPECT_EQ(Text(launcher.ErrorText()).rfind("CreateProcess failed\n: ", 0), 0u) << Text(launcher.ErrorText());
  EXPECT_TRUE(launcher.Wait(0, nullptr));
  EXPECT_EQ(launcher.ExitCode(), 0u);
}

// Every step of the new process before its program is checked: one that fails (made to
// fail here) ends it, the program never runs (not on the launcher's own output either),
// and the launch says which step failed and why. The next launch runs as usual.
TEST(Launcher, AFailedStepOfTheNewProcessIsReportedAndTheProgramDoesNotRun) {
  ScratchFolder dir;
  const std::wstring ran = fc::Utf8ToWide(dir.Path() + "/ran");
  const wchar_t* argv[] = {L"/bin/touch", ran.c_str(), nullptr};
  using Step = Launcher::ChildStepForTests;
  const struct {
    Step step;
    const char* text;
  } cases[] = {
      {Step::kProcessGroup, "setpgid failed in the new process: "},
      {Step::kParentDeathSignal, "prctl(PR_SET_PDEATHSIG) failed in the new process: "},
      {Step::kStandardOutput, "dup2 of the standard output failed in the new process: "},
      {Step::kStandardError, "dup2 of the standard error failed in the new process: "},
  };
  Launcher launcher(true, true);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    Launcher::FailChildStepForTests(c.step);
    launcher.Launch(argv);
    Launcher::FailChildStepForTests(Step::kNone);
    EXPECT_EQ(launcher.ProcessId(), 0);
    EXPECT_EQ(Text(launcher.ErrorText()).rfind(std::string("CreateProcess failed\n: ") + c.text, 0), 0u)
        << Text(launcher.ErrorText());
    EXPECT_GT(launcher.ErrorText().Wstr().size(), std::string("CreateProcess failed\n: ").size() + std::strlen(c.text));
    EXPECT_TRUE(launcher.Wait(0, nullptr));
    EXPECT_FALSE(std::filesystem::exists(dir.Path() + "/ran"));
  }
  launcher.Launch(argv);
  ASSERT_NE(launcher.ProcessId(), 0);
  EXPECT_TRUE(launcher.Wait(0xFFFFFFFF, nullptr));
  EXPECT_EQ(launcher.ExitCode(), 0u);
  EXPECT_TRUE(std::filesystem::exists(dir.Path() + "/ran"));
}

TEST(Launcher, RunLimitKillsTheWholeProcessGroup) {
  ScratchFolder dir;
  const std::string pidFile = dir.Path() + "/child.pid";
  const std::wstring script =
      fc::Utf8ToWide("sleep 300 & echo started; echo $! > " + pidFile + "; wait");
  Launcher launcher(true, true);
  const wchar_t* argv[] = {L"/bin/sh", L"-c", script.c_str(), nullptr};
  const auto start = Clock::now();
  // The run limit acts in Wait: the shell has started its background program and written
  // its number (after its output) before the wait begins, however slow the machine.
  launcher.Execute(argv, false, 300);
  std::string written;
  for (const auto until = Clock::now() + std::chrono::seconds(60); written.find('\n') == std::string::npos;) {
    ASSERT_LT(Clock::now(), until) << "the shell never wrote " << pidFile;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
    std::ifstream in(pidFile);
    written.assign(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
  }
  EXPECT_TRUE(launcher.Wait(0xFFFFFFFF, nullptr));
  const auto took = Clock::now() - start;
  EXPECT_LT(took, std::chrono::seconds(150));  // the child's sleep would take 300 s
  EXPECT_GE(took, std::chrono::milliseconds(290));
  EXPECT_EQ(Text(launcher.ErrorText()).rfind("Launcher: Timed out executing command:\"/bin/sh\" \"-c\" ", 0), 0u)
      << Text(launcher.ErrorText());
  EXPECT_EQ(launcher.ExitCode(), 0u);
  EXPECT_EQ(launcher.ProcessId(), 0);
  EXPECT_EQ(launcher.Elapsed(), 0u);

  // The program the shell started in the background went with it.
  pid_t grandchild = 0;
  ASSERT_TRUE(std::istringstream(written) >> grandchild);
  EXPECT_TRUE(BecomesDead(grandchild));
  // The output written before the kill can still be collected.
  launcher.CollectOutput();
  EXPECT_EQ(Text(launcher.OutputText()), "started\n");
}

TEST(Launcher, WaitEndsOnItsLimitOrTheCancelFlagAndLeavesTheProcessRunning) {
  Launcher launcher(false, false);
  const wchar_t* argv[] = {L"/bin/sleep", L"30", nullptr};
  launcher.Launch(argv);
  const pid_t pid = launcher.ProcessId();
  ASSERT_NE(pid, 0);

  auto start = Clock::now();
  EXPECT_FALSE(launcher.Wait(200, nullptr));
  EXPECT_GE(Clock::now() - start, std::chrono::milliseconds(190));  // millisecond clock
  EXPECT_FALSE(IsDead(pid));

  std::atomic<bool> cancel{false};
  std::thread setter([&] {
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    cancel.store(true);
  });
  start = Clock::now();
  EXPECT_FALSE(launcher.Wait(0xFFFFFFFF, &cancel));
  setter.join();
  EXPECT_LT(Clock::now() - start, std::chrono::seconds(20));  // ignoring it waits for the 30 s sleep
  EXPECT_FALSE(IsDead(pid));

  launcher.Terminate();
  EXPECT_EQ(launcher.ProcessId(), 0);
  EXPECT_FALSE(IsUncollectedChild(pid));  // killed and collected: no zombie
}

TEST(Launcher, EveryChildIsCollected) {
  pid_t replaced = 0;
  pid_t abandoned = 0;
  {
    Launcher launcher(true, false);
    const wchar_t* quick[] = {L"/bin/true", nullptr};
    launcher.Launch(quick);
    replaced = launcher.ProcessId();
    // The next launch replaces a process that was never waited for.
    const wchar_t* next[] = {L"/bin/sh", L"-c", L"sleep 0.2", nullptr};
    launcher.Launch(next);
    EXPECT_TRUE(launcher.Wait(0xFFFFFFFF, nullptr));
    EXPECT_FALSE(IsUncollectedChild(replaced));

    const wchar_t* slow[] = {L"/bin/sleep", L"30", nullptr};
    launcher.Launch(slow);
    abandoned = launcher.ProcessId();
  }
  // Destroyed while its process ran: the process was killed and collected.
  EXPECT_FALSE(IsUncollectedChild(abandoned));
  EXPECT_TRUE(IsDead(abandoned));
}

TEST(Launcher, CapturesAreTheOnlyDescriptorsTheProgramInherits) {
  Launcher launcher(true, true);
  const wchar_t* argv[] = {L"/bin/sh", L"-c", L"ls -l /proc/$$/fd | grep -c memfd:adp", nullptr};
  launcher.Launch(argv);
  ASSERT_TRUE(launcher.Wait(0xFFFFFFFF, nullptr));
  EXPECT_EQ(Text(launcher.OutputText()), "2\n");  // its standard output and error, nothing more
}

TEST(Launcher, AttachWaitsForAndTerminatesAnotherProcess) {
  Launcher launcher(false, false);
  EXPECT_FALSE(launcher.Attach(1));
  EXPECT_FALSE(launcher.Attach(static_cast<uint32_t>(getpid())));
  EXPECT_FALSE(launcher.Attach(0x7FFFFFF0));

  // A process started by someone else (here: by the test itself).
  auto spawn = [](const char* seconds) {
    pid_t pid = 0;
    char sleepPath[] = "/bin/sleep";
    char* argv[] = {sleepPath, const_cast<char*>(seconds), nullptr};
    EXPECT_EQ(posix_spawn(&pid, argv[0], nullptr, nullptr, argv, environ), 0);
    return pid;
  };
  const pid_t shortRun = spawn("0.2");
  ASSERT_TRUE(launcher.Attach(static_cast<uint32_t>(shortRun)));
  EXPECT_TRUE(launcher.Wait(0xFFFFFFFF, nullptr));
  EXPECT_EQ(launcher.ExitCode(), 0u);
  EXPECT_FALSE(IsUncollectedChild(shortRun));

  const pid_t longRun = spawn("30");
  ASSERT_TRUE(launcher.Attach(static_cast<uint32_t>(longRun)));
  EXPECT_FALSE(launcher.Wait(100, nullptr));
  launcher.Terminate();
  EXPECT_TRUE(BecomesDead(longRun));
  int status = 0;
  waitpid(longRun, &status, WNOHANG);  // collected already, or now
  EXPECT_FALSE(IsUncollectedChild(longRun));
}

// A launched program does not outlive the process that launched it, however that process
// ended: here it is killed (SIGKILL, which it cannot catch) while the program would sleep
// for 30 s more; the program ends long before.
TEST(Launcher, AProgramEndsWithTheProcessThatLaunchedIt) {
  int report[2];
  ASSERT_EQ(pipe2(report, O_CLOEXEC), 0);
  const pid_t starter = fork();
  ASSERT_GE(starter, 0);
  if (starter == 0) {
    Launcher launcher(false, false);
    const wchar_t* argv[] = {L"/bin/sleep", L"30", nullptr};
    launcher.Launch(argv);
    const pid_t pid = launcher.ProcessId();
    if (write(report[1], &pid, sizeof pid) != static_cast<ssize_t>(sizeof pid)) _exit(1);
    for (;;) pause();
  }
  close(report[1]);
  pid_t sleeper = 0;
  const bool told = read(report[0], &sleeper, sizeof sleeper) == static_cast<ssize_t>(sizeof sleeper);
  close(report[0]);
  kill(starter, SIGKILL);
  int status = 0;
  waitpid(starter, &status, 0);
  ASSERT_TRUE(told);
  ASSERT_GT(sleeper, 0);
  const int fd = static_cast<int>(syscall(SYS_pidfd_open, sleeper, 0));
  if (fd < 0) {
    EXPECT_EQ(errno, ESRCH);  // already gone
    return;
  }
  pollfd p = {fd, POLLIN, 0};
  const bool ended = poll(&p, 1, 10000) == 1;
  if (!ended) kill(sleeper, SIGKILL);
  close(fd);
  EXPECT_TRUE(ended);
}

}  // namespace
