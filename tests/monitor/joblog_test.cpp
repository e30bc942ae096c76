// The job log cache and the error-block parser: the table of block layouts, the cache's
// fetch policy (whole log, then newer lines, whole log again after a lost file), and the
// cache file names made from hostile job names.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <unistd.h>

#include "monitor/joblogcache.h"
#include "tests/monitor/fakecache.h"

using namespace monitor;
using namespace monitor_test;

namespace {

const std::wstring kPre = L"2026-12-14 09:05:07 ";  // the 20-character line prefix

TEST(LogErrors, BlockTable) {
  struct Case {
    const char* what;
    std::wstring log;
    std::vector<std::wstring> texts;
  } cases[] = {
      {"one-line block", kPre + L"ERR TS:00000003 SR:node-a ER:frame failed\n", {L"frame failed"}},
      {"CR LF line end", kPre + L"ERR TS:00000003 SR:node-a ER:frame failed\r\n", {L"frame failed"}},
      {"multi-line to ERR END: one line for its cell",
       kPre + L"ERR TS:00000004 SR:node-b ER:line one\nline two\n" + kPre + L"ERR END\n",
       {L"line one line two"}},
      {"CR LF lines to ERR END", kPre + L"ERR TS:00000004 SR:node-b ER:line one\r\nline two\r\n" + kPre + L"ERR END\r\n",
       {L"line one line two"}},
      {"ERR TS: before ERR END ends at the line feed",
       kPre + L"ERR TS:00000004 SR:node-b ER:first\n" + kPre + L"ERR TS:00000005 SR:node-c ER:second\nmore\n" + kPre +
           L"ERR END\n",
       {L"first", L"second more"}},
      {"ERR END within 20 characters: empty text", kPre + L"ERR TS:00000006 SR:n ER:short ERR END\n", {L""}},
      {"no line feed ends the list", kPre + L"ERR TS:00000003 SR:node-a ER:no end", {}},
      {"no ER: ends the list", kPre + L"ERR TS:00000003 SR:node-a\n", {}},
      {"257 characters stop the list",
       kPre + L"ERR TS:00000001 SR:a ER:ok\n" + kPre + L"ERR TS:00000002 SR:a ER:" + std::wstring(257, L'x') + L"\n" +
           kPre + L"ERR TS:00000003 SR:a ER:after\n",
       {L"ok"}},
      {"256 characters are kept", kPre + L"ERR TS:00000002 SR:a ER:" + std::wstring(256, L'y') + L"\n",
       {std::wstring(256, L'y')}},
  };
  for (const Case& c : cases) {
    std::vector<std::wstring> texts;
    for (const LogError& e : ParseLogErrors(c.log, false, false)) texts.push_back(e.text);
    EXPECT_EQ(texts, c.texts) << c.what;
  }
}

TEST(LogErrors, HeadAndDateCells) {
  // A block with fewer than 20 characters before it gets an empty date cell.
  const std::wstring log = L"ERR TS:00000042 SR:node-a ER:x\n" + kPre + L"ERR TS:garbage ER:y\n";
  auto rows = ParseLogErrors(log, true, true);
  ASSERT_EQ(rows.size(), 2u);
  EXPECT_EQ(rows[0].task, 42);
  EXPECT_EQ(rows[0].server, L"node-a");
  EXPECT_EQ(rows[0].date, L"");
  // An unreadable head keeps the previous block's values.
  EXPECT_EQ(rows[1].task, 42);
  EXPECT_EQ(rows[1].server, L"node-a");
  EXPECT_EQ(rows[1].text, L"y");
  EXPECT_EQ(rows[1].date, L"2026-12-14 09:05:07");
  EXPECT_EQ(ParseLogErrors(log, true, false)[1].date, L"2026-12-14");
  EXPECT_EQ(ParseLogErrors(log, false, false)[1].date, L"");
  // A long server name is cut to its field.
  rows = ParseLogErrors(kPre + L"ERR TS:00000001 SR:" + std::wstring(400, L's') + L" ER:x\n", false, false);
  ASSERT_EQ(rows.size(), 1u);
  EXPECT_EQ(rows[0].server.size(), 255u);
}

TEST(LogCacheNames, HostileNamesStayInTheTemporaryFolder) {
  EXPECT_EQ(LogCacheFileName(L"/tmp/m/", L"Shot 12", 0x4A7), L"/tmp/m/Shot 12_000004A7.log");
  EXPECT_EQ(LogCacheFileName(L"/tmp/m", L"../../etc/passwd", 1), L"/tmp/m/___.._etc_passwd_00000001.log");
  EXPECT_EQ(LogCacheFileName(L"/tmp/m/", L"..", 2), L"/tmp/m/___00000002.log");
  EXPECT_EQ(LogCacheFileName(L"/tmp/m/", L"a:b\nc\\d", 3), L"/tmp/m/a_b_c_d_00000003.log");
  EXPECT_EQ(LogCacheFileName(L"/tmp/m/", std::wstring(300, L'n'), 4).size(), 255u);
  EXPECT_EQ(LogCacheFileName(L"/" + std::wstring(250, L'd') + L"/", L"x", 5), L"");
}

class LogCacheTest : public ::testing::Test {
 protected:
  void SetUp() override {
    dir = std::filesystem::temp_directory_path() /
          ("logcache_" + std::to_string(::getpid()) + "_" +
           ::testing::UnitTest::GetInstance()->current_test_info()->name());
    std::filesystem::create_directories(dir);
  }
  void TearDown() override { std::filesystem::remove_all(dir); }
  std::filesystem::path dir;
  FakeApi api;
};

TEST_F(LogCacheTest, WholeLogFirstThenNewerLines) {
  CGJobLogCache cache(dir.wstring());
  api.log = L"line 1\n";
  EXPECT_EQ(cache.LogText(api, 0x10, L"Shot/1"), L"line 1\n");
  ASSERT_EQ(cache.Count(), 1);
  const std::wstring file = cache.At(0).file;
  EXPECT_EQ(file, (dir / "Shot_1_00000010.log").wstring());
  api.logAppend = L"line 2\n";
  EXPECT_EQ(cache.LogText(api, 0x10, L"Shot/1"), L"line 1\nline 2\n");
  EXPECT_EQ(api.calls, (std::vector<std::string>{"getlog 16", "updatelog 16"}));
  // The file follows the text, in CR LF lines.
  std::ifstream in(std::filesystem::path(file), std::ios::binary);
  std::string bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  EXPECT_EQ(bytes, "line 1\r\nline 2\r\n");

  // A lost file: the entry goes and the whole log is fetched again.
  std::filesystem::remove(file);
  api.calls.clear();
  api.log = L"all again\n";
  EXPECT_EQ(cache.LogText(api, 0x10, L"Shot/1"), L"all again\n");
  EXPECT_EQ(api.calls, (std::vector<std::string>{"getlog 16"}));
  EXPECT_EQ(cache.Count(), 1);

  // Removing the job (settings changed) deletes its file; the next showing fetches all.
  cache.RemoveJob(0x10);
  EXPECT_FALSE(std::filesystem::exists(file));
  EXPECT_EQ(cache.Count(), 0);
}

TEST_F(LogCacheTest, EmptyLogLeavesNoEntry) {
  CGJobLogCache cache(dir.wstring());
  api.log = L"";
  EXPECT_EQ(cache.LogText(api, 1, L"a"), L"");
  EXPECT_EQ(cache.Count(), 0);
  api.log = L"x\n";
  cache.LogText(api, 1, L"a");
  cache.LogText(api, 2, L"b");
  EXPECT_EQ(cache.Count(), 2);
  cache.RemoveAll();
  EXPECT_TRUE(std::filesystem::is_empty(dir));
  {
    CGJobLogCache ending(dir.wstring());
    ending.LogText(api, 3, L"c");
    EXPECT_FALSE(std::filesystem::is_empty(dir));
  }
  EXPECT_TRUE(std::filesystem::is_empty(dir));  // the files go with the program
}

}  // namespace
