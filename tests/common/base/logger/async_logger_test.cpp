// Log files and the asynchronous logger: naming, header, rotation, folding, echo, shared mode,
// the console fallback, size limits, and no line lost while many threads post as it stops.
#include <gtest/gtest.h>

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <regex>
#include <set>
#include <sstream>
#include <thread>
#include <sys/wait.h>
#include <unistd.h>
#include <vector>

#include "../temp_dir.h"
#include "logger/CoAsyncLogger.h"
#include "logger/CoMsgLogger.h"
#include "loggerBase/CoMsg.h"

using namespace Conduit;

namespace {

// A separate declaration is needed because GCC takes the format attribute here but not on a
// definition. It makes the compiler check every argument against fmt.
void notice(const char* fmt, ...) __attribute__((format(printf, 1, 2)));
// Hands the argument list straight to postNotice under a fixed file, line and family, so calls
// with equal text look alike to the logger.
void notice(const char* fmt, ...) {
  va_list args;
  va_start(args, fmt);
  CoMsg::postNotice("logtest.cpp", 7, "-", fmt, args);
  va_end(args);
}

// Uses the level as an index, so byLevel must stay in the order of the numeric levels, user 0 to
// debug 4. There is no range check: never pass NO_LEVEL.
void post(CoMsg::Level level, const char* text) {
  static const CoMsg::PostFunction byLevel[] = {CoMsg::postUser, CoMsg::postError, CoMsg::postWarning,
                                                CoMsg::postNotice, CoMsg::postDebug};
  // The text goes in as an argument of "%s", so a percent sign in it is not taken as a format.
  CoMsgBuilder<0>("logtest.cpp", 9, byLevel[level])("%s", text);
}

// A file that cannot be opened gives an empty vector, not an error, which is why callers check the
// size before they index.
std::vector<std::string> lines(const std::string& path) {
  std::ifstream in(path);
  std::vector<std::string> out;
  for (std::string line; std::getline(in, line);) out.push_back(line);
  return out;
}

// Lines of the log, without their "[level] thread file:line date:time.ms " prefix.
std::vector<std::string> texts(const std::string& path) {
  // The optional leading number and colon cover the process id written in shared mode. For example
  // "[notice] 0 logtest.cpp:7 date:time.123 same" becomes "same", while header lines starting with
  // "#" do not match and stay whole.
  static const std::regex prefix(R"(^(\s*\d+:)?\[\w+\] \d+ \S+:\d+ \S+:\S+\.\d{3} )");
  std::vector<std::string> out;
  for (const std::string& line : lines(path)) out.push_back(std::regex_replace(line, prefix, ""));
  return out;
}

// Counts whole-line matches only; a line that merely contains the text does not count.
size_t countOf(const std::vector<std::string>& v, const std::string& text) {
  size_t n = 0;
  for (const auto& s : v)
    if (s == text) ++n;
  return n;
}

// Points the shell stream (echo, fallback, default router) at a file for the test's lifetime.
class ShellCapture {
public:
  // Members are built in the order they are declared, so the directory exists before the path is
  // formed and the file is opened in it.
  ShellCapture() : path_(tmp_ / "shell.txt"), file_(std::fopen(path_.c_str(), "w+")) { CoMsg::setShellStream(file_); }
  // The stream goes back to stdout before the file is closed, so no later post can reach a closed
  // FILE. The directory is removed last, when tmp_ is destroyed.
  ~ShellCapture() {
    CoMsg::setShellStream(stdout);
    std::fclose(file_);
  }
  // The file is read back through a second handle, so buffered output has to be flushed first. The
  // :: picks the free function, which this method's own name hides.
  std::vector<std::string> lines() {
    std::fflush(file_);
    return ::lines(path_);
  }

private:
  // Keep this member first: path_ and file_ are initialised from it.
  TempDir tmp_;
  std::string path_;
  FILE* file_;
};

}  // namespace

TEST(CobaseAsyncLogger, HeaderAndRotation) {
  TempDir tmp;
  {
    // Only the last part of the name, "t", ends up in the file name. The next arguments are the
    // directory, three files to keep and a limit of 1 MB each.
    CoAsyncLogger logger("some/dir/t", tmp.path().c_str(), 3, 1, CoMsg::NO_LEVEL);
    logger.start();
    const std::string filler(80, 'x');
    // Late lines hold 86 characters of text and a newline, so 40000 of them come to over 3 MB and
    // force several rotations at the 1 MB limit.
    for (int i = 0; i < 40000; ++i) notice("%d %s", i, filler.c_str());
    logger.finish();
  }
  std::set<std::string> names;
  for (auto& e : std::filesystem::directory_iterator(tmp.path())) names.insert(e.path().filename().string());
  // The whole set is compared, so a leftover t.log.3 would fail the test just as a missing file
  // would.
  EXPECT_EQ(names, (std::set<std::string>{"t.log", "t.log.1", "t.log.2"}));

  auto current = lines(tmp / "t.log");
  ASSERT_GE(current.size(), 4u);
  EXPECT_EQ(current[0], "# Quarneth t log file - 1.0");
  // The day of the month may be padded with a space, hence [ \d]\d.
  EXPECT_TRUE(std::regex_match(current[1], std::regex(R"(# Started - \(\w+\) \w{3} \w{3} [ \d]\d \d\d:\d\d:\d\d \d{4})")))
      << current[1];
  // The zeroed array and the length reduced by one keep the name terminated even if gethostname
  // cuts it.
  char host[256] = {};
  gethostname(host, sizeof host - 1);
  EXPECT_EQ(current[2], std::string("# Hostname - ") + host);
  EXPECT_EQ(current[3], "# Log file maximum size reached. Log files rotated.");
  auto older = lines(tmp / "t.log.1");
  // The rotation line stands twice in this file: as the fourth header line, because a rotation
  // opened it, and as the last line, because another rotation closed it.
  EXPECT_EQ(older.back(), "# Log file maximum size reached. Log files rotated.");
  EXPECT_EQ(older[3], "# Log file maximum size reached. Log files rotated.");
  // Rotation happens once the limit has been passed, so a closed file is larger than 1048576
  // bytes, but by less than 4096.
  EXPECT_GT(std::filesystem::file_size(tmp / "t.log.1"), 1u << 20);
  EXPECT_LT(std::filesystem::file_size(tmp / "t.log.1"), (1u << 20) + 4096);
  // Each rotation's notice is queued behind the lines already posted, so it lands later; how
  // many of them land in a file that is kept (rather than in one rotated away) depends on how
  // far the writer had got when the poster queued them: at least the last one is kept.
  EXPECT_GE(countOf(texts(tmp / "t.log"), "Rotating logs.") + countOf(texts(tmp / "t.log.1"), "Rotating logs.") +
                countOf(texts(tmp / "t.log.2"), "Rotating logs."),
            1u);
  // The last line posted must be in the current file, which shows that finish() wrote out what was
  // still queued.
  EXPECT_EQ(countOf(texts(tmp / "t.log"), "39999 " + std::string(80, 'x')), 1u);
}

TEST(CobaseAsyncLogger, FoldsRepeatsAndWritesTheSentinelText) {
  TempDir tmp;
  {
    CoAsyncLogger logger("fold", tmp.path().c_str(), 2, 1, CoMsg::NO_LEVEL);
    logger.start();
    post(CoMsg::NOTICE_LEVEL, "I love my job.");
    // The first "same" is written and the other nine are only counted. The count line comes out
    // when the different text "other" arrives.
    for (int i = 0; i < 10; ++i) post(CoMsg::NOTICE_LEVEL, "same");
    post(CoMsg::NOTICE_LEVEL, "other");
    logger.finish();
  }
  auto t = texts(tmp / "fold.log");
  // Three header lines and the four lines compared below make seven.
  ASSERT_GE(t.size(), 7u);
  EXPECT_EQ(std::vector<std::string>(t.end() - 4, t.end()),
            (std::vector<std::string>{"I love my job.", "same", "Last entry repeated 9 more times.", "other"}));

  // With the verbose line format, equal texts from different source lines are all written.
  TempDir verbose;
  // The verbose flag belongs to the whole process, so it is saved here and put back once the
  // logger is gone.
  const bool wasVerbose = CoMsg::verboseFlag();
  CoMsg::setVerboseFlag(true);
  {
    CoAsyncLogger logger("fold", verbose.path().c_str(), 2, 1, CoMsg::NO_LEVEL);
    logger.start();
    // The first two posts differ in source line, so both are written. The third matches the second
    // in text and line and is folded, giving two "same" lines and one count of 1.
    CoMsgBuilder<0>("a.cpp", 1, CoMsg::postNotice)("same");
    CoMsgBuilder<0>("a.cpp", 2, CoMsg::postNotice)("same");
    CoMsgBuilder<0>("a.cpp", 2, CoMsg::postNotice)("same");
    logger.finish();
  }
  CoMsg::setVerboseFlag(wasVerbose);
  auto v = texts(verbose / "fold.log");
  EXPECT_EQ(countOf(v, "same"), 2u);
  EXPECT_EQ(countOf(v, "Last entry repeated 1 more times."), 1u);  // written as the logger went
}

// A run of repeats still being counted is written when the logger shuts down and before the
// file it belongs to is rotated away.
TEST(CobaseAsyncLogger, ThePendingRepeatCountIsWrittenAtShutdownAndBeforeARotation) {
  TempDir tmp;
  {
    CoAsyncLogger logger("end", tmp.path().c_str(), 2, 1, CoMsg::NO_LEVEL);
    logger.start();
    // There is no finish() here: leaving the block destroys the logger, and that alone has to
    // write the count. Five posts give one line and a count of 4.
    for (int i = 0; i < 5; ++i) post(CoMsg::NOTICE_LEVEL, "same");
  }
  auto t = texts(tmp / "end.log");
  ASSERT_GE(t.size(), 2u);
  EXPECT_EQ(std::vector<std::string>(t.end() - 2, t.end()),
            (std::vector<std::string>{"same", "Last entry repeated 4 more times."}));

  TempDir rotated;
  {
    // This part drives CoMsgLogger directly, without a thread, so the test itself decides when the
    // file is rotated.
    CoMsgLogger logger("turn", rotated.path().c_str(), 3, 1, CoMsg::NO_LEVEL, true);
    logger.openLogFile(true);
    for (int i = 0; i < 3; ++i) logger.writeMsg(CoMsg("again", "a.cpp", 1, CoMsg::NOTICE_LEVEL, "-"));
    // Opening again with false rotates: the file holding "again" becomes turn.log.1. The pending
    // count of 2 must be written before that, or it would land in the new file.
    logger.openLogFile(false);
    logger.writeMsg(CoMsg("after", "a.cpp", 2, CoMsg::NOTICE_LEVEL, "-"));
  }
  auto old = texts(rotated / "turn.log.1");
  ASSERT_GE(old.size(), 2u);
  EXPECT_EQ(std::vector<std::string>(old.end() - 2, old.end()),
            (std::vector<std::string>{"again", "Last entry repeated 2 more times."}));
  EXPECT_EQ(countOf(texts(rotated / "turn.log"), "Last entry repeated 2 more times."), 0u);
  EXPECT_EQ(countOf(texts(rotated / "turn.log"), "after"), 1u);
}

TEST(CobaseAsyncLogger, EchoLevelAndSharedMode) {
  TempDir tmp;
  // Declared before the logger so that it outlives it and catches everything echoed up to
  // shutdown.
  ShellCapture shell;
  {
    CoAsyncLogger logger("echo", tmp.path().c_str(), 2, 1, CoMsg::NOTICE_LEVEL);
    // Turns on shared mode, in which each line carries the process id and repeats are not folded.
    // It is set before the thread starts.
    logger.setParentHood();
    logger.start();
    post(CoMsg::USER_LEVEL, "u");
    post(CoMsg::ERROR_LEVEL, "e");
    // The queue is emptied before the echo level changes, so "u" and "e" are handled under the
    // notice level. Afterwards only user messages are echoed, so "w" reaches the file but not the
    // shell.
    CoAsyncLogger::flush();
    CoAsyncLogger::setEchoToShellLevel(CoMsg::USER_LEVEL);
    post(CoMsg::WARNING_LEVEL, "w");
    post(CoMsg::USER_LEVEL, "u");
    post(CoMsg::USER_LEVEL, "u");  // shared mode: no folding
    logger.finish();
  }
  auto echoed = shell.lines();
  // Only the last four lines are compared, because the logger also prints a line of its own to the
  // shell when it opens the file.
  EXPECT_EQ(std::vector<std::string>(echoed.end() - 4, echoed.end()),
            (std::vector<std::string>{"u", "e", "u", "u"}));
  auto all = lines(tmp / "echo.log");
  char pid[16];
  // The id is padded to six places and followed by a colon and the bracket that opens the level.
  std::snprintf(pid, sizeof pid, "%6d:[", (int)getpid());
  int prefixed = 0;
  // Starts at 3 to skip the header lines, which carry no process id.
  for (size_t i = 3; i < all.size(); ++i) prefixed += all[i].rfind(pid, 0) == 0;
  EXPECT_EQ(prefixed, (int)all.size() - 3);
  // One "u" before the level change and two after it. With folding, the last would have become a
  // count line and left two.
  EXPECT_EQ(countOf(texts(tmp / "echo.log"), "u"), 3u);
}

TEST(CobaseAsyncLogger, EchoLevelFromTheEnvironment) {
  // Settings are read at start-up: the check runs in a fresh process with the variable set.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  ::setenv("ZT_MSG_ECHO_TO_SHELL", "error", 1);
  // The variable wins over the debug level given to the constructor: of levels 0 to 3 only user
  // and error are echoed, after the line naming the log file. The comparison runs in the child, so
  // its result comes back as the exit code.
  EXPECT_EXIT(
      {
        TempDir tmp;
        std::vector<std::string> echoed;
        {
          ShellCapture shell;
          CoAsyncLogger logger("env", tmp.path().c_str(), 2, 1, CoMsg::DEBUGGING_LEVEL);
          for (int level = 0; level <= 3; ++level) post((CoMsg::Level)level, CoMsg::levelToString((CoMsg::Level)level));
          logger.finish();
          echoed = shell.lines();
        }
        std::exit(echoed == std::vector<std::string>{"Output log to: '" + (tmp / "env.log") + "'.", "user", "error"}
                      ? 0
                      : 1);
      },
      ::testing::ExitedWithCode(0), "");
  ::unsetenv("ZT_MSG_ECHO_TO_SHELL");
}

TEST(CobaseAsyncLogger, ConsoleFallbackWhenTheFileCannotBeMade) {
  TempDir tmp;
  // A regular file cannot hold entries, so a log directory below it can never be created.
  std::string blocker = tmp.write("regular", "x");
  // A symbolic link planted under the log name is never followed.
  std::string target = tmp.write("victim", "keep");
  ASSERT_EQ(::symlink(target.c_str(), (tmp / "planted.log").c_str()), 0);
  for (const std::string& dir : {blocker + "/x", tmp.path()}) {
    // Each directory gets the name that makes it fail: "planted" meets the symbolic link, "t" the
    // path below a regular file.
    const char* name = dir == tmp.path() ? "planted" : "t";
    ShellCapture shell;
    {
      CoAsyncLogger logger(name, dir.c_str(), 1, 1, CoMsg::NO_LEVEL);
      logger.start();
      post(CoMsg::NOTICE_LEVEL, "after the failure");
      logger.finish();
    }
    auto out = shell.lines();
    ASSERT_GE(out.size(), 3u) << dir;
    // Only the start is compared, since the reason after the colon depends on the failure.
    EXPECT_EQ(out[0].rfind("Cannot initialize log file '" + dir + "/" + name + ".log': ", 0), 0u) << out[0];
    EXPECT_EQ(out[1], "Redirecting log to stdout.");
    EXPECT_EQ(countOf(out, "after the failure"), 1u);
  }
  // Writing through the link would have changed this file.
  EXPECT_EQ(TempDir::read(target), "keep");
}

TEST(CobaseAsyncLogger, SizeLimitsOfZeroAndFourGigabytes) {
  // Zero and negative sizes must not rotate at every line. 4096 MB is 2^32 bytes, which would wrap
  // to 0 in a 32-bit count and act like a limit of zero.
  for (int mb : {0, -3, 4096}) {
    TempDir tmp;
    {
      CoAsyncLogger logger("s", tmp.path().c_str(), 3, mb, CoMsg::NO_LEVEL);
      logger.start();
      for (int i = 0; i < 100; ++i) notice("line %d", i);
      logger.finish();
    }
    EXPECT_FALSE(std::filesystem::exists(tmp / "s.log.1")) << mb;
    EXPECT_EQ(countOf(texts(tmp / "s.log"), "line 99"), 1u) << mb;
  }
}

TEST(CobaseAsyncLogger, DirectWritesBeforeTheThreadAndNoLineLostWhileItStops) {
  TempDir tmp;
  ShellCapture shell;
  // Both are constants known at compile time, so the lambda below can use each without capturing
  // it.
  const int threads = 8, each = 2000;
  {
    // The 16000 short lines stay far below 64 MB, so no line can disappear through rotation.
    CoAsyncLogger logger("stress", tmp.path().c_str(), 2, 64, CoMsg::NO_LEVEL);
    notice("before the thread");
    logger.start();
    std::atomic<int> started{0};
    std::vector<std::thread> posters;
    for (int t = 0; t < threads; ++t)
      posters.emplace_back([t, &started] {
        // Counts this thread as running. The main thread waits for all eight, so finish() meets
        // live posters and not threads yet to start.
        started.fetch_add(1);
        for (int i = 0; i < each; ++i) notice("post %d %d", t, i);
      });
    while (started.load() < threads) std::this_thread::yield();
    logger.finish();  // while the posters still post
    // Joined inside the block, so the logger is destroyed only after the last post.
    for (auto& p : posters) p.join();
  }
  auto inFile = texts(tmp / "stress.log");
  EXPECT_EQ(countOf(inFile, "before the thread"), 1u);
  std::set<std::string> seen;
  // The total reveals lost lines and the set reveals doubled ones. One line lost and another
  // written twice would leave the total at 16000 but the set at 15999.
  size_t total = 0;
  for (const auto& s : inFile)
    if (s.rfind("post ", 0) == 0) {
      seen.insert(s);
      ++total;
    }
  // Echo is off, so "post" lines found here are not copies of lines in the file. They were posted
  // once the logger no longer took them, and both places are added up.
  for (const auto& s : shell.lines())
    if (s.rfind("post ", 0) == 0) {
      seen.insert(s);
      ++total;
    }
  EXPECT_EQ(total, (size_t)threads * each);
  EXPECT_EQ(seen.size(), (size_t)threads * each);
}

TEST(CobaseAsyncLogger, ForkHooksPauseTheThreadAndRestartItInTheChild) {
#ifdef __SANITIZE_THREAD__
  GTEST_SKIP() << "ThreadSanitizer cannot start threads in a child of a multi-threaded process";
#endif
  TempDir tmp;
  {
    CoAsyncLogger logger("fork", tmp.path().c_str(), 2, 1, CoMsg::NO_LEVEL);
    logger.start();
    notice("before fork");
    // fork() copies only the calling thread, so the writer is paused first and each side resumes
    // through postFork().
    logger.preFork();
    pid_t child = ::fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
      logger.postFork(true);
      notice("in the child");
      logger.finish();
      // _Exit skips destructors and exit handlers, so the child does not run the parent's cleanup
      // or the rest of the tests.
      std::_Exit(0);
    }
    logger.postFork(false);
    int status = 0;
    // Waits for the child before posting again, so its exit status is known and its line is
    // already written.
    ASSERT_EQ(::waitpid(child, &status, 0), child);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
    notice("after fork");
    logger.finish();
  }
  auto t = texts(tmp / "fork.log");
  // Exactly one copy of each: text still buffered at the fork would otherwise be written by both
  // processes.
  EXPECT_EQ(countOf(t, "before fork"), 1u);
  EXPECT_EQ(countOf(t, "in the child"), 1u);
  EXPECT_EQ(countOf(t, "after fork"), 1u);
}
