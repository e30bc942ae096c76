/*
 * Checks where a message given to the static nrSysLogBase logging calls ends up. A registered
 * global log receives it first; without one it goes to the default logger, which is a callback,
 * the standard error stream or, once disabled, nothing. TestLog takes the global place in its
 * constructor and gives it up in its destructor, so the scope of a TestLog decides the route. The
 * global place and the default logger's settings are shared by the whole process, so each test has
 * to leave them as it found them.
 */
#include "foundation/core/globallog.h"

#include <gtest/gtest.h>

#include <atomic>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "foundation/core/sync.h"

namespace {

using ::testing::internal::CaptureStderr;
using ::testing::internal::CaptureStdout;
using ::testing::internal::GetCapturedStderr;
using ::testing::internal::GetCapturedStdout;

// A log that becomes global when none exists and records what it is given.
class TestLog : public nrSysLogBase {
 public:
  // Claims in the body, when the mask, mutex and list are already built, because other threads may
  // log here as soon as the claim succeeds.
  explicit TestLog(uint32_t mask = LOG_ERROR) : mask_(mask) { ClaimGlobal(); }
  // The release belongs in this destructor, not the base's: here the members and the
  // QueueGlobalEntry override still exist for a call in progress.
  ~TestLog() override { ReleaseGlobal(); }
  bool Global() const { return IsGlobal(); }
  // Returns a copy made under the lock, so a test can inspect it while other threads go on
  // logging.
  std::vector<std::pair<uint32_t, std::wstring>> Entries() {
    std::lock_guard<std::mutex> lk(mutex_);
    return entries_;
  }
  using nrSysLogBase::ReleaseGlobal;

 protected:
  void QueueGlobalEntry(uint32_t level, const wchar_t* text) override {
    std::lock_guard<std::mutex> lk(mutex_);
    entries_.emplace_back(level, text);
  }
  uint32_t LevelMask() const override { return mask_; }

 private:
  uint32_t mask_;
  std::mutex mutex_;
  std::vector<std::pair<uint32_t, std::wstring>> entries_;
};

class RecordingCallback : public nrSysLogCB {
 public:
  void Log(uint32_t level, const wchar_t* text) override {
    level_ = level;
    text_ = text;
    thread_ = gCurrentThreadId();
  }
  void LogComplete() override {}
  uint32_t level_ = 0;
  std::wstring text_;
  uint32_t thread_ = 0;
};

class GlobalLogTest : public ::testing::Test {
 protected:
  // The callback pointer and the disabled state would otherwise carry over into the next test, the
  // pointer then naming a destroyed local.
  void TearDown() override { QS_ResetDefaultLoggerForTests(); }
};

// The console is the standard error stream; the standard output stays the program's own.
// Debug lines appear only when ZT_MSG_ECHO_TO_SHELL asks for them.
TEST_F(GlobalLogTest, ConsoleUntilALogExists) {
  ASSERT_FALSE(nrSysLogBase::HasGlobalLog());
  auto logAll = [] {
    nrSysLogBase::GlobalLog(LOG_WARNING, L"%s", L"x");
    // Here %s takes wide text and %hs narrow text; the UTF-8 bytes of the latter must come out
    // unchanged.
    nrSysLogBase::GlobalLog(LOG_ERROR, L"#%d %hs", 5, "caf\xC3\xA9");
    nrSysLogBase::GlobalLog(LOG_INFO, L"i");
    nrSysLogBase::GlobalLog(LOG_PROGRESS, L"p");
    nrSysLogBase::GlobalLog(LOG_DEBUG, L"d");
    nrSysLogBase::GlobalLog(LOG_DEBUGEX, L"e");
    nrSysLogBase::GlobalLog(64, L"other");
  };
  const std::string plain = "WRN: x\nERR: #5 caf\xC3\xA9\nINF: i\nPRG: p\n";
  const struct {
    const char* echo;  // null: not set
    std::string out;
  } cases[] = {{nullptr, plain},
               {"warn", plain},
               {"debug", plain + "DBG: d\nDBG: e\nDBG: other\n"},
               {"DebugEx", plain + "DBG: d\nDBG: e\nDBG: other\n"}};
  for (const auto& c : cases) {
    if (c.echo != nullptr) {
      ::setenv("ZT_MSG_ECHO_TO_SHELL", c.echo, 1);
    } else {
      ::unsetenv("ZT_MSG_ECHO_TO_SHELL");
    }
    // A changed environment variable takes effect through this reload, so it has to follow setenv
    // or unsetenv.
    nrSysLogBase::ReloadShellEchoForTests();
    CaptureStdout();
    CaptureStderr();
    logAll();
    EXPECT_EQ(GetCapturedStderr(), c.out) << (c.echo != nullptr ? c.echo : "unset");
    EXPECT_EQ(GetCapturedStdout(), "");
  }
  ::unsetenv("ZT_MSG_ECHO_TO_SHELL");
  nrSysLogBase::ReloadShellEchoForTests();
}

TEST_F(GlobalLogTest, DefaultCallbackOnTheCallingThread) {
  RecordingCallback cb;
  QS_SetDefaultLoggerCB(&cb);
  CaptureStdout();
  nrSysLogBase::GlobalLog(LOG_INFO, L"%d items", 3);
  EXPECT_EQ(GetCapturedStdout(), "");
  EXPECT_EQ(cb.level_, LOG_INFO);
  EXPECT_EQ(cb.text_, L"3 items");
  // Delivery happens inside the GlobalLog call, which is why the fields can be read without a lock
  // or a wait.
  EXPECT_EQ(cb.thread_, gCurrentThreadId());
}

TEST_F(GlobalLogTest, DisabledDefaultLoggerSaysNothing) {
  RecordingCallback cb;
  QS_SetDefaultLoggerCB(&cb);
  QS_DisableDefaultLogger();
  CaptureStdout();
  nrSysLogBase::GlobalLog(LOG_ERROR, L"gone");
  EXPECT_EQ(GetCapturedStdout(), "");
  EXPECT_TRUE(cb.text_.empty());
  // A global log still receives everything.
  TestLog log;
  nrSysLogBase::GlobalLog(LOG_ERROR, L"kept");
  ASSERT_EQ(log.Entries().size(), 1u);
  EXPECT_EQ(log.Entries()[0].second, L"kept");
}

TEST_F(GlobalLogTest, MessagesAreCutAt1023) {
  TestLog log;
  const std::wstring longText(1500, L'z');
  nrSysLogBase::GlobalLog(LOG_INFO, L"%s", longText.c_str());
  nrSysLogBase::GlobalLogText(LOG_INFO, longText.c_str());
  ASSERT_EQ(log.Entries().size(), 2u);
  EXPECT_EQ(log.Entries()[0].second, std::wstring(1023, L'z'));
  EXPECT_EQ(log.Entries()[1].second.size(), 1023u);
}

TEST_F(GlobalLogTest, FirstLogIsGlobalUntilDestroyed) {
  EXPECT_EQ(nrSysLogBase::GlobalLevel(), 0);
  EXPECT_STREQ(nrSysLogBase::GlobalLevelName(), L"");
  {
    TestLog first(LOG_ERROR | LOG_WARNING | LOG_INFO);
    TestLog second(0x3F);
    EXPECT_TRUE(first.Global());
    EXPECT_FALSE(second.Global());  // a second log does not become global
    // The level is the highest mask bit: 1, 2 and 4 together give 4.
    EXPECT_EQ(nrSysLogBase::GlobalLevel(), 4);
    EXPECT_STREQ(nrSysLogBase::GlobalLevelName(), L"Info");
    nrSysLogBase::GlobalLog(LOG_DEBUG, L"to %s", L"first");
    EXPECT_EQ(first.Entries().size(), 1u);
    EXPECT_EQ(first.Entries()[0].first, LOG_DEBUG);  // no level filtering when queueing
    EXPECT_TRUE(second.Entries().empty());
  }
  CaptureStderr();
  nrSysLogBase::GlobalLog(LOG_ERROR, L"back");
  EXPECT_EQ(GetCapturedStderr(), "ERR: back\n");
  TestLog restarted(0x1F);  // a new log becomes global again (the manager's restart)
  EXPECT_TRUE(restarted.Global());
  EXPECT_EQ(nrSysLogBase::GlobalLevel(), 16);
  EXPECT_STREQ(nrSysLogBase::GlobalLevelName(), L"Debugex");
}

TEST_F(GlobalLogTest, LevelFromMask) {
  // Bits above 16 don't count: 32 alone gives 0, and 32 | 1 gives 1.
  const std::vector<std::pair<uint32_t, int>> cases = {{1, 1}, {2, 2}, {3, 2}, {8 | 1, 8}, {32, 0}, {32 | 1, 1}, {0, 0}};
  for (const auto& [mask, level] : cases) {
    // Destroyed at the end of each pass; otherwise the next log could not become global and the
    // first mask would keep answering.
    TestLog log(mask);
    EXPECT_EQ(nrSysLogBase::GlobalLevel(), level) << mask;
  }
}

TEST_F(GlobalLogTest, NoCallReachesALogAfterItsRelease) {
  QS_DisableDefaultLogger();  // keep the console quiet once the log is gone
  auto* log = new TestLog;
  std::atomic<bool> stop{false};
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([&] {
      while (!stop.load()) nrSysLogBase::GlobalLog(LOG_INFO, L"busy %d", 1);
    });
  }
  while (log->Entries().size() < 100) std::this_thread::yield();
  // Has to wait for calls already inside the log, or an entry could still arrive after the count
  // below is taken.
  EXPECT_TRUE(log->ReleaseGlobal());
  const size_t atRelease = log->Entries().size();
  for (int i = 0; i < 1000; ++i) std::this_thread::yield();
  EXPECT_EQ(log->Entries().size(), atRelease);  // nothing arrives once released
  // Deleted while the threads still log, so a call that kept the old pointer would touch freed
  // memory.
  delete log;
  stop = true;
  for (auto& t : threads) t.join();
  EXPECT_FALSE(nrSysLogBase::HasGlobalLog());
}

}  // namespace
