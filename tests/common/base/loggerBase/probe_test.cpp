// Settings read from the environment at start-up, each case in a probe process of its own.
#include <gtest/gtest.h>

#include <filesystem>
#include <regex>

#include "osal/CoException.h"

#include "probe_runner.h"

using cobase_test::runProbe;

namespace {

TEST(cobase_spine_Env, BooleanIntegerAndTextSettings) {
  // Only "false", "FALSE" and "0" count as false; an empty value, "no" and "False" are true.
  // Numbers are read from the leading digits, so "12abc" gives 12, while "abc" and an empty value
  // give 0 and not the default 42.
  struct Row {
    std::vector<std::string> env;
    const char* expected;  // the start of the probe's "env" line
  } rows[] = {
      {{}, "flag=0/1 count=42 word=none"},
      {{"COBASE_PROBE_FLAG=false"}, "flag=0/0"},
      {{"COBASE_PROBE_FLAG=FALSE"}, "flag=0/0"},
      {{"COBASE_PROBE_FLAG=0"}, "flag=0/0"},
      {{"COBASE_PROBE_FLAG=False"}, "flag=1/1"},
      {{"COBASE_PROBE_FLAG="}, "flag=1/1"},
      {{"COBASE_PROBE_FLAG=no"}, "flag=1/1"},
      {{"COBASE_PROBE_COUNT=8"}, "flag=0/1 count=8 "},
      {{"COBASE_PROBE_COUNT=-3"}, "flag=0/1 count=-3 "},
      {{"COBASE_PROBE_COUNT=12abc"}, "flag=0/1 count=12 "},
      {{"COBASE_PROBE_COUNT=abc"}, "flag=0/1 count=0 "},
      {{"COBASE_PROBE_COUNT="}, "flag=0/1 count=0 "},
      {{"COBASE_PROBE_WORD="}, "flag=0/1 count=42 word= "},
      {{"COBASE_PROBE_WORD=hello"}, "flag=0/1 count=42 word=hello "},
  };
  for (const Row& row : rows) {
    auto result = runProbe({"env"}, row.env);
    ASSERT_EQ(0, result.exitCode) << result.err;
    // Matches the start of the output. The space after some expected values closes the number, so
    // "count=8 " cannot match count=80.
    EXPECT_EQ(0u, result.out.rfind(row.expected, 0)) << (row.env.empty() ? "unset" : row.env[0]) << ": " << result.out;
  }
}

TEST(cobase_spine_Env, SwitchesAndMessageSettings) {
  // An empty ZT_MSG_LEVEL acts as unset and gives 3, but an unknown or capitalised name gives -1.
  // ZT_THREAD_DEBUG is switched on even by "0" or "false".
  struct Row {
    std::vector<std::string> env;
    const char* expected;  // the tail of the probe's "env" line
  } rows[] = {
      {{}, "level=3 verbose=0 exceptions=0 threaddebug=0"},
      {{"ZT_MSG_LEVEL="}, "level=3 verbose=0 exceptions=0 threaddebug=0"},
      {{"ZT_MSG_LEVEL=debug"}, "level=4 "},
      {{"ZT_MSG_LEVEL=user"}, "level=0 "},
      {{"ZT_MSG_LEVEL=DEBUG"}, "level=-1 "},
      {{"ZT_MSG_LEVEL=loud"}, "level=-1 "},
      {{"ZT_MSG_VERBOSE=1"}, "verbose=1 "},
      {{"ZT_MSG_VERBOSE=FALSE"}, "verbose=0 "},
      {{"ZT_VERBOSE_EXCEPTIONS="}, "exceptions=1 "},
      {{"ZT_THREAD_DEBUG=0"}, "threaddebug=1"},
      {{"ZT_THREAD_DEBUG=false"}, "threaddebug=1"},
  };
  for (const Row& row : rows) {
    auto result = runProbe({"env"}, row.env);
    ASSERT_EQ(0, result.exitCode) << result.err;
    // Looks anywhere in the output, because these settings follow the ones checked above.
    EXPECT_NE(std::string::npos, result.out.find(row.expected)) << (row.env.empty() ? "unset" : row.env[0]) << ": "
                                                               << result.out;
  }
}

TEST(cobase_spine_Env, MessageLevelFromTheEnvironment) {
  // "Notice" and "loud" are not level names, so the filter becomes -1 and even user and error
  // messages are dropped.
  struct Row {
    const char* level;  // null: unset
    const char* posted;
    bool printed;
  } rows[] = {
      {nullptr, "notice", true}, {nullptr, "debug", false}, {"", "debug", false},
      {"debug", "debug", true},  {"error", "warn", false},  {"error", "error", true},
      {"Notice", "user", false}, {"loud", "error", false},
  };
  for (const Row& row : rows) {
    std::vector<std::string> env;
    // Null leaves the variable out, which is not the same as setting it to an empty text. The
    // table has a row for each.
    if (row.level != nullptr) env.push_back(std::string("ZT_MSG_LEVEL=") + row.level);
    auto result = runProbe({"post", row.posted, "hello"}, env);
    ASSERT_EQ(0, result.exitCode) << result.err;
    EXPECT_EQ(row.printed ? "hello\n" : "", result.out) << (row.level ? row.level : "unset") << " " << row.posted;
    EXPECT_EQ("", result.err);
  }
}

TEST(cobase_spine_Env, VerboseMessageLine) {
  auto result = runProbe({"post", "notice", "hi  "}, {"ZT_MSG_LEVEL=debug", "ZT_MSG_VERBOSE=1"});
  ASSERT_EQ(0, result.exitCode) << result.err;
  // The thread id is 0 because the probe has no thread callback at this point, and the blanks
  // after "hi" are gone.
  const std::regex line(
      "\\[notice\\] 0 cobase_probe\\.cpp:\\d+ \\d\\d/\\d\\d/\\d\\d:\\d\\d:\\d\\d:\\d\\d\\.\\d{3} hi\n");
  EXPECT_TRUE(std::regex_match(result.out, line)) << result.out;
}

TEST(cobase_spine_Env, ExceptionTextForms) {
  auto quiet = runProbe({"throw"});
  // Without the variable, what() gives the bare text and the code appears only in the expert form.
  EXPECT_EQ("what: boom\nexpert: code 7\n", quiet.out);
  auto verbose = runProbe({"throw"}, {"ZT_VERBOSE_EXCEPTIONS="});
  std::smatch m;
  // The first group captures the file name stored in the exception, which is checked below.
  ASSERT_TRUE(std::regex_match(verbose.out, m, std::regex("what: boom f:(\\S+) l:\\d+ code 7\nexpert: code 7\n")))
      << verbose.out;
  // The probe's source file as the compiler names it, cut as the exception keeps it: the
  // name stands whole only where the checkout's path is short enough. A compiler cache may
  // hand the compiler the name relative to the build folder (one of the probe's own folders).
  const std::filesystem::path source = std::filesystem::path(__FILE__).parent_path().parent_path() / "cobase_probe.cpp";
  const std::filesystem::path named = m[1].str();
  if (named.is_relative()) {
    bool found = false;
    std::error_code ec;
    // A relative name may start from any folder above the probe, so each parent is tried in turn
    // until the root is reached.
    std::filesystem::path from = std::filesystem::path(COBASE_PROBE_PATH).parent_path();
    for (; !found && from.has_relative_path(); from = from.parent_path()) {
      // Compares the files themselves, not their spelling. With the error code passed in, a path
      // that does not exist counts as no match instead of throwing.
      found = std::filesystem::equivalent(from / named, source, ec);
    }
    EXPECT_TRUE(found) << named << " against " << source;
  } else {
    // One place of FILE_NAME_SIZE is taken by the terminator, so the expected path is cut to one
    // character less.
    EXPECT_EQ(named.string(), source.string().substr(0, Conduit::CoException::FILE_NAME_SIZE - 1));
  }
}

TEST(cobase_spine_Env, RegistryAsHtml) {
  auto result = runProbe({"envhtml"}, {"COBASE_PROBE_COUNT=5"});
  ASSERT_EQ(0, result.exitCode);
  EXPECT_EQ(0u, result.out.find("<html>\n<body>\n<table border=1>\n")) << result.out;
  // The level is unset in this probe, so its cell is empty, while the boolean next to it shows its
  // default as text.
  EXPECT_NE(std::string::npos, result.out.find("<td align=left>ZT_MSG_LEVEL</td><td align=center></td>"));
  EXPECT_NE(std::string::npos, result.out.find("<td align=left>ZT_MSG_VERBOSE</td><td align=center>false</td>"));
  EXPECT_NE(std::string::npos, result.out.find("<td align=left>COBASE_PROBE_COUNT</td><td align=center>5</td>"));
  EXPECT_NE(std::string::npos, result.out.find("</table>\n</body>\n</html>\n"));
}

TEST(cobase_spine_Env, TimedWaits) {
  auto timeout = runProbe({"wait", "300"});
  // Starts at -1 so that a value never read cannot pass for zero time left.
  int left = -1;
  ASSERT_EQ(1, std::sscanf(timeout.out.c_str(), "timeout %d", &left)) << timeout.out;
  // Nothing signals this wait, so the full 300 ms are used up.
  EXPECT_EQ(0, left);
  auto signalled = runProbe({"wait", "5000", "--signal-after", "200"});
  // The signalling thread's registration line comes first.
  const size_t at = signalled.out.find("signalled ");
  ASSERT_NE(std::string::npos, at) << signalled.out << signalled.err;
  ASSERT_EQ(1, std::sscanf(signalled.out.c_str() + at, "signalled %d", &left)) << signalled.out;
  // The signal comes after 200 of 5000 ms, so at most 4800 can remain. The lower bound of 2000
  // leaves 2800 ms of slack for a slow machine.
  EXPECT_LE(left, 4800);
  EXPECT_GT(left, 2000);
}

TEST(cobase_spine_Env, NaturalSortOfArguments) {
  auto result = runProbe({"sort", "img10", "img2", "img1", "IMG3"});
  // Digits compare as numbers and case is ignored, so img2 comes before img10 and IMG3 falls
  // between them. Plain byte order would give IMG3, img1, img10, img2.
  EXPECT_EQ("img1 img2 IMG3 img10\n", result.out);
}

}  // namespace
