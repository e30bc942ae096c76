// Message logging: the filter table, the printing rule with its full line, families, base
// names, routers and the last-error logger.
#include <gtest/gtest.h>

#include <cstdio>
#include <regex>
#include <string>

#include "loggerBase/CoLastErrLogger.h"
#include "loggerBase/CoMsg.h"
#include "loggerBase/capture_router.h"

using namespace Conduit;
using cobase_test::CaptureRouter;

namespace {

// Restores the process-wide message settings a test changes.
class cobase_spine_Msg : public ::testing::Test {
 protected:
  // Reads the settings before each test so that TearDown can put them back, even after a failed
  // ASSERT has left the test early.
  void SetUp() override {
    level_ = CoMsg::filterLevel();
    verbose_ = CoMsg::verboseFlag();
    family_ = CoMsg::isFamilyEnabled();
  }
  // The shell stream is not saved but set to stdout. Without this, a test that ends early could
  // leave later messages going to its own closed file.
  void TearDown() override {
    CoMsg::setFilterLevel(level_);
    CoMsg::setVerboseFlag(verbose_);
    CoMsg::enableFamily(family_);
    CoMsg::setShellStream(stdout);
  }
  CoMsg::Level level_ = CoMsg::NOTICE_LEVEL;
  bool verbose_ = false;
  bool family_ = false;
};

// Exposes the printing rule on a stream of the test's choosing.
class StreamRouter : public CoMsg::Router {
 public:
  // Names the base class to reach its post() overload that takes a stream. The rewind is required
  // between writing and reading the same FILE, and the temporary file vanishes when it is closed.
  std::string print(const CoMsg& msg) const {
    FILE* f = std::tmpfile();
    Router::post(msg, f);
    std::rewind(f);
    std::string out;
    char buffer[4096];
    size_t n;
    while ((n = std::fread(buffer, 1, sizeof(buffer), f)) > 0) out.append(buffer, n);
    std::fclose(f);
    return out;
  }
};

// Indexed by the numeric level, so the order has to match the enumeration.
const CoMsg::PostFunction postByLevel[] = {CoMsg::postUser, CoMsg::postError, CoMsg::postWarning,
                                           CoMsg::postNotice, CoMsg::postDebug};

TEST_F(cobase_spine_Msg, FilterTable) {
  CaptureRouter capture;
  // Covers the whole table: -1 lets nothing through and 4 lets everything through.
  for (int filter = -1; filter <= 4; ++filter) {
    CoMsg::setFilterLevel(static_cast<CoMsg::Level>(filter));
    for (int level = 0; level <= 4; ++level) {
      capture.clear();
      CoMsgBuilder<0>(__FILE__, __LINE__, postByLevel[level])("level %d", level);
      // A message passes when its level is not above the filter. With filter 2, user, error and
      // warn pass, while notice and debug are dropped.
      const bool expected = level <= filter;
      EXPECT_EQ(expected ? 1u : 0u, capture.messages().size()) << "filter " << filter << " level " << level;
      if (expected) {
        const CoMsg m = capture.messages()[0];
        EXPECT_EQ(level, m.getLevel());
        EXPECT_EQ("level " + std::to_string(level), m.getText());
        // A builder with no family argument fills in "-".
        EXPECT_EQ("-", m.getFamily());
        EXPECT_EQ("msg_test.cpp", m.getFile());
      }
    }
  }
}

TEST_F(cobase_spine_Msg, LevelNames) {
  // Names must match exactly: "warn" is 2, but "warning" and "Debug" are unknown and give -1, as
  // do empty and null.
  struct Row {
    const char* text;
    int level;
  } rows[] = {{"user", 0}, {"error", 1}, {"warn", 2}, {"notice", 3}, {"debug", 4},
              {"Debug", -1}, {"warning", -1}, {"", -1}, {nullptr, -1}};
  // Streaming a null char pointer is undefined, so null is spelled out in the failure text.
  for (const Row& row : rows) EXPECT_EQ(row.level, CoMsg::stringToLevel(row.text)) << (row.text ? row.text : "null");
  EXPECT_STREQ("warn", CoMsg::levelToString(CoMsg::WARNING_LEVEL));
  EXPECT_STREQ("unknown", CoMsg::levelToString(static_cast<CoMsg::Level>(7)));
  EXPECT_STREQ("unknown", CoMsg::levelToString(CoMsg::NO_LEVEL));
}

TEST_F(cobase_spine_Msg, BareLineAndFullLine) {
  StreamRouter router;
  // Covers trailing blanks and newlines, which are dropped from the text, and a path mixing both
  // kinds of separator, which is cut to the file name.
  const CoMsg msg("hi  \n\n", "src\\dir/probe_source.cpp", 42, CoMsg::NOTICE_LEVEL, "-");
  CoMsg::setVerboseFlag(false);
  EXPECT_EQ("hi\n", router.print(msg));
  CoMsg::setVerboseFlag(true);
  CoMsg::enableFamily(false);
  const std::string line = router.print(msg);
  // Taken from the message rather than fixed at 0, because another test may have installed a
  // thread id callback.
  const std::string thread = std::to_string(msg.getThreadId());
  // [level] thread file:line date:time.ms text
  const std::regex full("\\[notice\\] " + thread +
                        " probe_source\\.cpp:42 \\d\\d/\\d\\d/\\d\\d:\\d\\d:\\d\\d:\\d\\d\\.\\d{3} hi\n");
  EXPECT_TRUE(std::regex_match(line, full)) << line;
  CoMsg::enableFamily(true);
  const std::string withFamily = router.print(msg);
  // Only the start is compared, as the date and time that follow cannot be predicted.
  EXPECT_EQ(0u, withFamily.rfind("[notice] [-] " + thread + " probe_source.cpp:42 ", 0)) << withFamily;
  // A message without a line prints bare even in verbose mode.
  EXPECT_EQ("bare\n", router.print(CoMsg("bare", "x.cpp", 0, CoMsg::ERROR_LEVEL, "-")));
  // White space only becomes an empty text.
  CoMsg::enableFamily(false);
  char buffer[CoMsg::LINE_BUFFER_SIZE];
  std::string blank = CoMsg(" \t\n", "x.cpp", 1, CoMsg::USER_LEVEL, "").format(buffer, sizeof(buffer));
  // The last character is the newline and the one before it is the space that separates the time
  // from the text, so the text itself is empty.
  EXPECT_EQ(' ', blank[blank.size() - 2]) << blank;
  EXPECT_EQ(0u, blank.rfind("[user] ", 0));
}

TEST_F(cobase_spine_Msg, FormatCutsToTheGivenSize) {
  CoMsg::enableFamily(false);
  const CoMsg msg(std::string(3000, 't').c_str(), "x.cpp", 1, CoMsg::NOTICE_LEVEL, "-");
  char small[32];
  // 32 bytes hold 31 characters and the terminator.
  EXPECT_EQ(31u, std::string(msg.format(small, sizeof(small))).size());
  StreamRouter router;
  CoMsg::setVerboseFlag(true);
  // A printed line that had to be cut is two characters shorter than the line buffer.
  EXPECT_EQ(static_cast<size_t>(CoMsg::LINE_BUFFER_SIZE - 2), router.print(msg).size());
}

TEST_F(cobase_spine_Msg, PostedTextIsCutTo2047Characters) {
  CaptureRouter capture;
  CoMsg::setFilterLevel(CoMsg::DEBUGGING_LEVEL);
  const std::string big(5000, 'b');
  // CoMsgBuilder<1> takes the family first, then the format and its arguments.
  CoMsgBuilder<1>(__FILE__, __LINE__, CoMsg::postError)("tcp", "%s", big.c_str());
  ASSERT_EQ(1u, capture.messages().size());
  EXPECT_EQ(2047u, capture.messages()[0].getText().size());
  EXPECT_EQ("tcp", capture.messages()[0].getFamily());
}

TEST_F(cobase_spine_Msg, BaseNamesOfSourceFiles) {
  // Separators at the end are dropped before the last part is taken, so "a/b/" gives "b". A path
  // made only of separators gives one backslash, and null gives an empty name.
  struct Row {
    const char* file;
    const char* base;
  } rows[] = {{"a/b\\c.cpp", "c.cpp"}, {"c.cpp", "c.cpp"}, {"a/b/", "b"},   {"dir\\\\", "dir"},
              {"//", "\\"},           {"\\", "\\"},       {"", ""},        {nullptr, ""}};
  for (const Row& row : rows)
    EXPECT_EQ(row.base, CoMsg("t", row.file, 1, CoMsg::NOTICE_LEVEL, "").getFile()) << (row.file ? row.file : "null");
}

TEST_F(cobase_spine_Msg, DefaultFilterLevelYieldsToTheEnvironment) {
  // In this process ZT_MSG_LEVEL is unset (the probe tests cover the environment's cases).
  ASSERT_EQ(nullptr, std::getenv("ZT_MSG_LEVEL"));
  // Starts from a different level, so the change to user below can only come from the default.
  CoMsg::setFilterLevel(CoMsg::NOTICE_LEVEL);
  CoMsg::setDefaultFilterLevel(CoMsg::USER_LEVEL);
  EXPECT_EQ(CoMsg::USER_LEVEL, CoMsg::filterLevel());
  // An explicit level replaces the default set before it.
  CoMsg::setFilterLevel(CoMsg::DEBUGGING_LEVEL);
  EXPECT_EQ(CoMsg::DEBUGGING_LEVEL, CoMsg::filterLevel());
}

TEST_F(cobase_spine_Msg, ShellPostsBypassFilterAndRouter) {
  CaptureRouter capture;
  // With this filter an ordinary post would be dropped, so anything that arrives got there by
  // bypassing it.
  CoMsg::setFilterLevel(CoMsg::NO_LEVEL);
  FILE* f = std::tmpfile();
  CoMsg::setShellStream(f);
  CoMsg::enableFamily(false);
  CoMsgBuilder<0>(__FILE__, __LINE__, CoMsg::postShell)("Can't lock mutex: %d", 22);
  // With families on, the family is printed before the text: "fifo" and "full" become "fifo full".
  // The first post was made with them off and shows its text only.
  CoMsg::enableFamily(true);
  CoMsgBuilder<1>(__FILE__, __LINE__, CoMsg::postConsole)("fifo", "full");
  // The default router follows the shell stream too; null discards.
  CoMsg::setRouter(nullptr);
  // Unlike the shell posts, this one goes through the filter, so notices have to be let in again.
  CoMsg::setFilterLevel(CoMsg::NOTICE_LEVEL);
  CoMsg::enableFamily(false);
  CoMsgBuilder<0>(__FILE__, __LINE__, CoMsg::postNotice)("routed ");
  // The test still owns f, so it can be read and closed after the logger has let go of it.
  CoMsg::setShellStream(nullptr);
  CoMsgBuilder<0>(__FILE__, __LINE__, CoMsg::postNotice)("discarded");
  CoMsgBuilder<0>(__FILE__, __LINE__, CoMsg::postShell)("discarded too");
  std::rewind(f);
  char buffer[256] = {};
  size_t n = std::fread(buffer, 1, sizeof(buffer) - 1, f);
  std::fclose(f);
  EXPECT_EQ("Can't lock mutex: 22\nfifo full\nrouted\n", std::string(buffer, n));
  // The first two posts bypassed the router, and the others were made after it had been replaced.
  EXPECT_TRUE(capture.messages().empty());
  CoMsg::setRouter(&capture);  // the capture router's destructor restores the default
}

TEST_F(cobase_spine_Msg, RouterAndThreadIdCallback) {
  const CoMsg::Router* defaultRouter = CoMsg::defaultRouter();
  EXPECT_EQ(defaultRouter, CoMsg::router());
  {
    CaptureRouter capture;
    EXPECT_EQ(&capture, CoMsg::router());
    EXPECT_EQ(defaultRouter, CoMsg::defaultRouter());
  }
  EXPECT_EQ(defaultRouter, CoMsg::router());
  // Before a thread manager exists, messages carry thread id 0.
  EXPECT_EQ(0u, CoMsg("t", "f", 1, CoMsg::NOTICE_LEVEL, "").getThreadId());
  // The callback serves the whole process and null cannot remove it, so the test ends by
  // installing one that returns 0, the id seen at the start.
  CoMsg::setCurrentPIDCallback([] { return 77; });
  CoMsg::setCurrentPIDCallback(nullptr);  // keeps the current one
  EXPECT_EQ(77u, CoMsg("t", "f", 1, CoMsg::NOTICE_LEVEL, "").getThreadId());
  CoMsg::setCurrentPIDCallback([] { return 0; });
}

TEST_F(cobase_spine_Msg, LastErrorLogger) {
  CaptureRouter capture;
  CoMsg::setFilterLevel(CoMsg::NO_LEVEL);  // a last error is posted whatever the filter says
  CoLastErrLogger logger;
  EXPECT_FALSE(logger.getSilentMode());
  // setModule() returns the logger, so the file and line are set just before the error is posted
  // with them.
  logger.setModule("dir/conn.cpp", 17).postError("Cannot connect to %s", "host");
  EXPECT_EQ("Cannot connect to host", logger.getLastError());
  ASSERT_EQ(1u, capture.messages().size());
  const CoMsg posted = capture.messages()[0];
  EXPECT_EQ(CoMsg::ERROR_LEVEL, posted.getLevel());
  EXPECT_EQ("conn.cpp", posted.getFile());
  EXPECT_EQ(17, posted.getLine());
  // The family is empty here, not the "-" used by the builder.
  EXPECT_EQ("", posted.getFamily());

  CoLastErrLogger silent;
  silent.setSilentMode(true);
  // Silent mode still stores the text but posts nothing, so the capture stays at one message.
  silent.setModule("s.cpp", 3).postError("quiet %d", 1);
  EXPECT_EQ("quiet 1", silent.getLastError());
  EXPECT_EQ(1u, capture.messages().size());

  // Copies the error text only: the target remains silent although the source is not.
  silent.assignError(logger);
  EXPECT_EQ("Cannot connect to host", silent.getLastError());
  EXPECT_TRUE(silent.getSilentMode());
  silent.clearLastError();
  EXPECT_EQ("", silent.getLastError());
  CoLastErrLogger copy(logger);
  EXPECT_EQ("Cannot connect to host", copy.getLastError());
}

}  // namespace
