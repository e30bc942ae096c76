// Log files with the real writer thread: the bytes of UTF-16LE and narrow logs, level
// masks, rotation, the ".bak" of a file without a byte-order mark, reading a log back,
// echo to the console, and the global log's life cycle.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <condition_variable>
#include <cstdlib>
#include <ctime>
#include <deque>
#include <filesystem>
#include <mutex>
#include <string>
#include <vector>

#include "foundation/core/sync.h"
#include "foundation/core/textcodec.h"
#include "foundation/logs/nrsyslog.h"
#include "platform/clock/clock.h"
#include "tests/foundation/logs/file_size_limit.h"
#include "tests/foundation/logs/held_writer.h"
#include "tests/foundation/xml/scratch_files.h"

namespace {

// UTF-16LE bytes of an ASCII text.
std::string Utf16(const std::string& ascii) {
  std::string out;
  for (char c : ascii) {
    out += c;
    out += '\0';
  }
  return out;
}

class Recorder : public nrSysLogCB {
 public:
  void Log(uint32_t level, const wchar_t* text) override {
    std::lock_guard<std::mutex> lk(mutex_);
    entries_.emplace_back(level, text);
    threads_.push_back(gCurrentThreadId());
    changed_.notify_all();
  }
  void LogComplete() override {
    std::lock_guard<std::mutex> lk(mutex_);
    ++completes_;
  }
  // Waits until n entries arrived (the writer thread delivers them).
  bool WaitFor(size_t n) {
    std::unique_lock<std::mutex> lk(mutex_);
    return changed_.wait_for(lk, std::chrono::seconds(10), [&] { return entries_.size() >= n; });
  }
  std::vector<std::pair<uint32_t, std::wstring>> Entries() {
    std::lock_guard<std::mutex> lk(mutex_);
    return entries_;
  }
  std::vector<uint32_t> Threads() {
    std::lock_guard<std::mutex> lk(mutex_);
    return threads_;
  }
  int Completes() {
    std::lock_guard<std::mutex> lk(mutex_);
    return completes_;
  }

 private:
  std::mutex mutex_;
  std::condition_variable changed_;
  std::vector<std::pair<uint32_t, std::wstring>> entries_;
  std::vector<uint32_t> threads_;
  int completes_ = 0;
};

// A scratch folder, local time pinned to UTC and the wall clock to 2014-03-05 06:08:09.
class LogTest : public ::testing::Test {
 protected:
  void SetUp() override {
    setenv("TZ", "UTC", 1);
    tzset();
    ASSERT_FALSE(nrSysLogBase::HasGlobalLog());
  }
  std::string File(const std::string& name) const { return dir_.File(name); }
  std::wstring WideFile(const std::string& name) const { return dir_.WideFile(name); }

  ScratchFolder dir_;
  fc::clock::ManualClock clock_{1'000'000, 1'393'999'689'010};
  fc::clock::ScopedClockSource useClock_{clock_};
};

TEST_F(LogTest, ManagerLogIsUtf16WithMarkAndCrLf) {
  nrSysLog log;
  log.Open(WideFile("quillstone.log").c_str(), nullptr);
  EXPECT_EQ(log.Encoding(), nrLogEncoding::Utf16LE);
  log.SetConfig(nullptr);
  log.Log(LOG_INFO, L"started %d", 7);
  log.Log(LOG_ERROR, L"");
  log.Log(LOG_PROGRESS, L"50%%");
  log.Log(LOG_DEBUGEX, L"\u00e9\U0001F600");
  log.FlushForTests();
  const std::string expected = "\xFF\xFE" + Utf16("2014/03/05 06:08:09 INF started 7\r\n") +
                               Utf16("2014/03/05 06:08:09 ERR #??#\r\n") +
                               Utf16("2014/03/05 06:08:09 PRG 50%\r\n") +
                               Utf16("2014/03/05 06:08:09 DBG ") + std::string("\xE9\x00\x3D\xD8\x00\xDE", 6) +
                               Utf16("\r\n");
  EXPECT_EQ(ReadBytes(File("quillstone.log")), expected);
}

TEST_F(LogTest, EncodingIsAPropertyOfTheLog) {
  nrSysLog global;
  nrSysLog job;
  job.Open(WideFile("job-0001.log").c_str(), nullptr, nrLogEncoding::Utf16LE);
  job.Log(LOG_ERROR, L"job");
  job.FlushForTests();
  EXPECT_EQ(ReadBytes(File("job-0001.log")), "\xFF\xFE" + Utf16("2014/03/05 06:08:09 ERR job\r\n"));

  nrSysLog narrow;
  narrow.Open(WideFile("other.log").c_str(), nullptr);
  EXPECT_EQ(narrow.Encoding(), nrLogEncoding::Narrow);
  narrow.Log(LOG_ERROR, L"h\u00e9");
  narrow.FlushForTests();
  EXPECT_EQ(ReadBytes(File("other.log")), "2014/03/05 06:08:09 ERR h\xC3\xA9\r\n");
}

TEST_F(LogTest, MaskDecidesTheFileCallbacksGetEverything) {
  Recorder recorder;
  nrSysLog log;
  log.Open(WideFile("quillstoneServer.log").c_str(), &recorder);

  log.Log(LOG_WARNING, L"warning, default mask");
  log.Log(LOG_ERROR, L"error, default mask");
  ASSERT_TRUE(recorder.WaitFor(2));
  log.FlushForTests();
  std::deque<nrLogMessage> messages;
  log.GetMessages(messages);
  ASSERT_EQ(messages.size(), 1u);
  EXPECT_STREQ(messages[0].getMessage(), L"error, default mask");

  const LogSettings all = {1, 1, 1, 1, 1, 0};
  log.SetConfig(&all);
  for (uint32_t level : {LOG_ERROR, LOG_WARNING, LOG_INFO, LOG_DEBUG, LOG_DEBUGEX, LOG_PROGRESS}) {
    log.Log(static_cast<int>(level), L"level %u", level);
  }
  ASSERT_TRUE(recorder.WaitFor(8));
  log.FlushForTests();
  messages.clear();
  log.GetMessages(messages);
  std::vector<int> levels;
  for (const nrLogMessage& m : messages) levels.push_back(m.getLevel());
  // Debug and extended debug both read back as 8 (tag DBG); progress is never written.
  EXPECT_EQ(levels, (std::vector<int>{1, 1, 2, 4, 8, 8}));
  EXPECT_EQ(recorder.Entries().back(), (std::pair<uint32_t, std::wstring>{LOG_PROGRESS, L"level 32"}));

  const LogSettings errorsAndWarnings = {1, 1, 0, 0, 0, 0};
  log.SetConfig(&errorsAndWarnings);
  EXPECT_EQ(nrSysLogBase::GlobalLevel(), 2);
  log.SetConfig(nullptr);
  log.Log(LOG_PROGRESS, L"now written");
  log.FlushForTests();
  messages.clear();
  log.GetMessages(messages);
  EXPECT_EQ(messages.back().getLevel(), 32);
  EXPECT_STREQ(messages.back().getMessage(), L"now written");
}

TEST_F(LogTest, ALevelThatNoFileCallbackOrEchoTakesIsNotQueued) {
  // A callback that takes errors only: debug messages are dropped before they are formatted
  // and queued, while one that takes every level (the default) still gets them.
  class ErrorsOnly : public Recorder {
   public:
    uint32_t Levels() const override { return LOG_ERROR; }
  };
  ErrorsOnly errors;
  Recorder everything;
  nrSysLog log;
  log.Open(WideFile("quillstoneServer.log").c_str(), &errors);
  const LogSettings errorsAndWarnings = {1, 1, 0, 0, 0, 0};
  log.SetConfig(&errorsAndWarnings);
  EXPECT_TRUE(log.Wants(LOG_ERROR));
  EXPECT_TRUE(log.Wants(LOG_WARNING));
  EXPECT_FALSE(log.Wants(LOG_DEBUGEX));
  EXPECT_FALSE(log.Wants(LOG_INFO));
  log.AddCallBack(&everything);
  EXPECT_TRUE(log.Wants(LOG_DEBUGEX));
  log.Log(LOG_DEBUGEX, L"debug for everything");
  ASSERT_TRUE(everything.WaitFor(1));
  log.RemoveCallBack(&everything);
  EXPECT_FALSE(log.Wants(LOG_DEBUGEX));
  log.Log(LOG_DEBUGEX, L"debug for nobody");
  log.Log(LOG_ERROR, L"an error");
  ASSERT_TRUE(errors.WaitFor(2));
  log.FlushForTests();
  // The error-only callback was handed what was queued (it filters for itself), nothing after.
  EXPECT_EQ(errors.Entries().back(), (std::pair<uint32_t, std::wstring>{LOG_ERROR, L"an error"}));
  for (const auto& entry : errors.Entries()) EXPECT_NE(entry.second, L"debug for nobody");
}

TEST_F(LogTest, RotatesPastTheMaximumSizeKeepingNineOldFiles) {
  const std::string path = File("quillstone.log");
  for (int n = 1; n <= 9; ++n) WriteBytes(path + "." + std::to_string(n), "old " + std::to_string(n));
  nrSysLog log;
  log.Open(fc::Utf8ToWide(path).c_str(), nullptr);
  log.SetMaxSize(70);
  log.Log(LOG_ERROR, L"first pass");  // a new file: written whatever its size
  log.FlushForTests();
  EXPECT_EQ(std::filesystem::file_size(path), 74u);
  log.Log(LOG_ERROR, L"second pass");  // over the limit now: rotated before this pass writes
  log.FlushForTests();

  EXPECT_EQ(ReadBytes(path), "\xFF\xFE" + Utf16("2014/03/05 06:08:09 ERR second pass\r\n"));
  EXPECT_EQ(ReadBytes(path + ".1"), "\xFF\xFE" + Utf16("2014/03/05 06:08:09 ERR first pass\r\n"));
  for (int n = 2; n <= 9; ++n) EXPECT_EQ(ReadBytes(path + "." + std::to_string(n)), "old " + std::to_string(n - 1));
  EXPECT_FALSE(std::filesystem::exists(path + ".10"));

  // A maximum size of 0 never rotates.
  log.SetMaxSize(0);
  for (int i = 0; i < 3; ++i) {
    log.Log(LOG_ERROR, L"more");
    log.FlushForTests();
  }
  EXPECT_EQ(ReadBytes(path + ".1"), "\xFF\xFE" + Utf16("2014/03/05 06:08:09 ERR first pass\r\n"));
}

TEST_F(LogTest, FileWithoutByteOrderMarkIsKeptAsBak) {
  const std::string path = File("quillstone.log");
  WriteBytes(path, "narrow text from elsewhere\r\n");
  nrSysLog log;
  log.Open(fc::Utf8ToWide(path).c_str(), nullptr);
  log.Log(LOG_ERROR, L"fresh");
  log.FlushForTests();
  EXPECT_EQ(ReadBytes(path), "\xFF\xFE" + Utf16("2014/03/05 06:08:09 ERR fresh\r\n"));
  EXPECT_EQ(ReadBytes(path + ".bak"), "narrow text from elsewhere\r\n");

  // An earlier ".bak" is never replaced.
  WriteBytes(path, "second foreign file");
  log.Log(LOG_ERROR, L"again");
  log.FlushForTests();
  EXPECT_EQ(ReadBytes(path), "\xFF\xFE" + Utf16("2014/03/05 06:08:09 ERR again\r\n"));
  EXPECT_EQ(ReadBytes(path + ".bak"), "narrow text from elsewhere\r\n");
  EXPECT_EQ(ReadBytes(path + ".bak1"), "second foreign file");
}

TEST_F(LogTest, GetMessagesReadsTheFileThenThePendingEntries) {
  // The writer is held inside a callback of another log while entries wait in this one.
  nrSysLog tested;
  tested.Open(WideFile("job.log").c_str(), nullptr, nrLogEncoding::Utf16LE);
  tested.SetConfig(nullptr);
  tested.Log(LOG_PROGRESS, L"done 10");
  tested.Log(LOG_WARNING, L"written");
  tested.FlushForTests();

  HeldLogWriter writer;
  ASSERT_TRUE(writer.Held());
  tested.Log(LOG_ERROR, L"pending");
  std::deque<nrLogMessage> messages;
  tested.GetMessages(messages);
  writer.Release();

  ASSERT_EQ(messages.size(), 3u);
  EXPECT_EQ(messages[0].getLevel(), 32);
  EXPECT_STREQ(messages[0].getMessage(), L"done 10");
  EXPECT_EQ(messages[0].getTime().year, 2014);
  EXPECT_EQ(messages[0].getTime().second, 9);
  EXPECT_EQ(messages[1].getLevel(), 2);
  EXPECT_EQ(messages[2].getLevel(), 1);
  EXPECT_STREQ(messages[2].getMessage(), L"pending");
}

TEST_F(LogTest, BatchesAndRunsAreEntriesOfTheirOwnInTheOrderQueued) {
  // Lines queued together and a run whose texts are made at writing: one entry each, with
  // the time of queuing, among the single entries; empty and over-long texts kept as Queue
  // keeps them. Seen pending first (the writer held by another log's callback), then in
  // the file.
  Recorder recorder;
  nrSysLog tested;
  tested.Open(WideFile("job.log").c_str(), &recorder, nrLogEncoding::Utf16LE);
  tested.SetConfig(nullptr);
  HeldLogWriter writer;
  ASSERT_TRUE(writer.Held());

  tested.Log(LOG_INFO, L"before");
  std::vector<std::wstring> batch = {L"TS:1", L""};
  tested.QueueLines(LOG_PROGRESS, batch);
  auto run = std::make_shared<nrLogLineSource>();
  run->count = 3;
  run->text = [](size_t i, std::wstring& out) {
    if (i == 0) out += L"STA BEGIN";
    if (i == 2) out += std::wstring(1100, L'x');
  };
  tested.QueueLineSource(LOG_INFO, run);
  tested.Log(LOG_ERROR, L"after");
  const std::vector<std::pair<uint32_t, std::wstring>> expected = {
      {LOG_INFO, L"before"},    {LOG_PROGRESS, L"TS:1"}, {LOG_PROGRESS, L"#??#"},          {LOG_INFO, L"STA BEGIN"},
      {LOG_INFO, L"#??#"},      {LOG_INFO, std::wstring(1023, L'x')}, {LOG_ERROR, L"after"}};
  std::deque<nrLogMessage> pending;
  tested.GetMessages(pending);
  writer.Release();
  ASSERT_EQ(pending.size(), expected.size());
  for (size_t i = 0; i < expected.size(); ++i) {
    EXPECT_EQ(static_cast<uint32_t>(pending[i].getLevel()), expected[i].first) << i;
    EXPECT_EQ(pending[i].getMessage(), expected[i].second) << i;
  }

  tested.FlushForTests();
  std::string file = "\xFF\xFE";
  for (const auto& [level, text] : expected) {
    file += Utf16("2014/03/05 06:08:09 " + fc::WideToUtf8(nrSysLogBase::LevelTag(level)) + " " + fc::WideToUtf8(text) +
                  "\r\n");
  }
  EXPECT_EQ(ReadBytes(File("job.log")), file);
  EXPECT_EQ(recorder.Entries(), expected);
}

TEST_F(LogTest, LineParser) {
  const nrLogMessage progress(L"2014/03/05 07:08:09 prg  two blanks");
  EXPECT_EQ(progress.getLevel(), 32);
  EXPECT_STREQ(progress.getMessage(), L" two blanks");
  EXPECT_EQ(progress.getTime().hour, 7);
  EXPECT_EQ(progress.toFileEntry(), L"2014/03/05 07:08:09 PRG  two blanks");
  EXPECT_EQ(nrLogMessage(L"2014/03/05 07:08:09 XYZ x").getLevel(), 8);

  // A line of another form is reported and kept whole.
  Recorder console;
  QS_SetDefaultLoggerCB(&console);
  const nrLogMessage broken(L"continuation of a longer text");
  QS_ResetDefaultLoggerForTests();
  EXPECT_EQ(broken.getLevel(), 8);
  EXPECT_STREQ(broken.getMessage(), L"continuation of a longer text");
  ASSERT_EQ(console.Entries().size(), 1u);
  EXPECT_EQ(console.Entries()[0], (std::pair<uint32_t, std::wstring>{LOG_ERROR, L"Error parsing log file; received 0 elements."}));
}

TEST_F(LogTest, EchoToTheConsoleFollowsTheEnvironment) {
  setenv("ZT_MSG_ECHO_TO_SHELL", "WARN", 1);
  nrSysLog::ReloadEchoSettingForTests();
  nrSysLog log;
  log.Open(WideFile("echo.log").c_str(), nullptr);
  testing::internal::CaptureStdout();
  for (uint32_t level : {LOG_ERROR, LOG_WARNING, LOG_INFO, LOG_PROGRESS}) log.Log(static_cast<int>(level), L"echo %u", level);
  log.FlushForTests();
  const std::string out = testing::internal::GetCapturedStdout();
  EXPECT_EQ(out, "2014/03/05 06:08:09 ERR echo 1\n2014/03/05 06:08:09 WRN echo 2\n");

  setenv("ZT_MSG_ECHO_TO_SHELL", "loud", 1);
  nrSysLog::ReloadEchoSettingForTests();
  testing::internal::CaptureStdout();
  testing::internal::CaptureStderr();
  log.Log(LOG_INFO, L"info");
  log.Log(LOG_DEBUG, L"debug");
  log.FlushForTests();
  EXPECT_EQ(testing::internal::GetCapturedStdout(), "2014/03/05 06:08:09 INF info\n");
  EXPECT_EQ(testing::internal::GetCapturedStderr(), "WARNING: Unknown message level: 'loud'; defaulting to info.\n");
  unsetenv("ZT_MSG_ECHO_TO_SHELL");
  nrSysLog::ReloadEchoSettingForTests();
}

TEST_F(LogTest, GlobalLogLifeCycle) {
  Recorder recorder;
  {
    nrSysLog first;
    first.Open(WideFile("quillstone.log").c_str(), &recorder);
    const LogSettings info = {1, 1, 1, 0, 0, 0};
    first.SetConfig(&info);
    EXPECT_EQ(nrSysLogBase::GlobalLevel(), 4);
    EXPECT_STREQ(nrSysLogBase::GlobalLevelName(), L"Info");

    nrSysLog second;  // does not become global
    second.Open(WideFile("second.log").c_str(), nullptr);
    nrSysLogBase::GlobalLog(LOG_WARNING, L"through %s", L"GlobalLog");
    ASSERT_TRUE(recorder.WaitFor(1));
    EXPECT_EQ(recorder.Entries()[0], (std::pair<uint32_t, std::wstring>{LOG_WARNING, L"through GlobalLog"}));

    // Callbacks of every log run on the one writer thread, not on the caller's.
    Recorder secondRecorder;
    second.AddCallBack(&secondRecorder);
    second.Log(LOG_ERROR, L"x");
    ASSERT_TRUE(secondRecorder.WaitFor(1));
    EXPECT_EQ(secondRecorder.Threads()[0], recorder.Threads()[0]);
    EXPECT_NE(recorder.Threads()[0], gCurrentThreadId());
    second.RemoveCallBack(&secondRecorder);
    nrSysLogBase::GlobalLog(LOG_INFO, L"last words");
  }
  // Destroying the global log wrote what was pending, "Log Complete." last.
  EXPECT_EQ(recorder.Completes(), 1);
  const std::wstring text = fc::Utf16LEToWide(ReadBytes(File("quillstone.log")).substr(2).data(),
                                               ReadBytes(File("quillstone.log")).size() - 2);
  EXPECT_NE(text.find(L"INF last words\r\n"), std::wstring::npos);
  EXPECT_EQ(text.substr(text.size() - 15), L"Log Complete.\r\n");
  EXPECT_FALSE(nrSysLogBase::HasGlobalLog());
  EXPECT_EQ(nrSysLogBase::GlobalLevel(), 0);

  // A new global log (the manager's restart) gets a new writer: entries are written again.
  Recorder again;
  nrSysLog restarted;
  restarted.Open(WideFile("restarted.log").c_str(), &again);
  nrSysLogBase::GlobalLog(LOG_ERROR, L"after restart");
  ASSERT_TRUE(again.WaitFor(1));
  restarted.FlushForTests();
  EXPECT_EQ(ReadBytes(File("restarted.log")), "2014/03/05 06:08:09 ERR after restart\r\n");
}

TEST_F(LogTest, UnwritableFileIsReported) {
  testing::internal::CaptureStdout();
  nrSysLog global;
  global.Open(L"/nonexistent-folder/global.log", nullptr);
  Recorder recorder;
  nrSysLog other;
  other.Open(L"/nonexistent-folder/other.log", nullptr);
  global.AddCallBack(&recorder);

  // Another log's failure is an error in the global log.
  other.Log(LOG_ERROR, L"lost");
  other.FlushForTests();
  ASSERT_TRUE(recorder.WaitFor(1));
  EXPECT_EQ(recorder.Entries()[0],
            (std::pair<uint32_t, std::wstring>{LOG_ERROR, L"Unable to process log entries to /nonexistent-folder/other.log."}));
  // The global log's own failure goes to the console.
  global.FlushForTests();
  global.RemoveCallBack(&recorder);
  EXPECT_NE(testing::internal::GetCapturedStdout().find(
                "Error: Unable to process log entries to file /nonexistent-folder/global.log.\n"),
            std::string::npos);
}

// A log as a job's is kept (UTF-16, every level, keeping what it could not write or not),
// holding one completion line already written.
void OpenJobLog(nrSysLog& log, const std::string& path, bool keep) {
  log.Open(fc::Utf8ToWide(path).c_str(), nullptr, nrLogEncoding::Utf16LE);
  log.SetConfig(nullptr);
  log.SetKeepUnwritten(keep);
  log.Log(LOG_PROGRESS, L"TS:00000001 TM:00000100 SR:one");
  ASSERT_TRUE(log.Flush());
}

// A write cut off by a full disk (here the file-size limit) leaves no part of its lines in
// the file. A log that keeps what it could not write (a job log) writes those lines first
// at its next write, and its Flush says whether everything is in; another log drops them.
TEST_F(LogTest, AWriteCutOffLeavesNoTornLineAndAKeepingLogWritesItLater) {
  Recorder errors;
  nrSysLog global;
  global.Open(WideFile("global.log").c_str(), &errors);
  for (const bool keep : {true, false}) {
    SCOPED_TRACE(keep ? "keeping" : "dropping");
    const std::string path = File(keep ? "kept.log" : "dropped.log");
    nrSysLog log;
    OpenJobLog(log, path, keep);
    const std::string first = "\xFF\xFE" + Utf16("2014/03/05 06:08:09 PRG TS:00000001 TM:00000100 SR:one\r\n");
    ASSERT_EQ(ReadBytes(path), first);
    {
      FileSizeLimit full(first.size() + 21);  // room for 10 characters and a half
      log.Log(LOG_PROGRESS, L"TS:00000002 TM:00000200 SR:two");
      EXPECT_FALSE(log.Flush());
      if (keep) {
        EXPECT_FALSE(log.Flush());  // tried again: still no room
      }
      EXPECT_EQ(ReadBytes(path), first);
    }
    // Told once, not at each attempt.
    ASSERT_TRUE(errors.WaitFor(keep ? 1 : 2));
    global.Flush();
    EXPECT_EQ(errors.Entries().back().second, L"Unable to process log entries to " + fc::Utf8ToWide(path) + L".");
    EXPECT_EQ(errors.Entries().size(), keep ? 1u : 2u);
    std::deque<nrLogMessage> shown;
    log.GetMessages(shown);
    EXPECT_EQ(shown.size(), keep ? 2u : 1u);
    log.Log(LOG_PROGRESS, L"TS:00000003 TM:00000300 SR:three");
    EXPECT_TRUE(log.Flush());
    EXPECT_EQ(ReadBytes(path),
              first + (keep ? Utf16("2014/03/05 06:08:09 PRG TS:00000002 TM:00000200 SR:two\r\n") : std::string()) +
                  Utf16("2014/03/05 06:08:09 PRG TS:00000003 TM:00000300 SR:three\r\n"));
  }
}

// A deleted log file takes along the lines queued before and the lines a failed write kept
// for later: the next line begins the new file (a job's restart deletes its log, and no line
// of the job before it may reach the log after it).
TEST_F(LogTest, ADeletedFileTakesItsQueuedAndKeptLinesAlong) {
  const std::string path = File("job.log");
  nrSysLog log;
  OpenJobLog(log, path, true);
  {
    FileSizeLimit full(ReadBytes(path).size());
    log.Log(LOG_PROGRESS, L"TS:00000002 TM:00000200 SR:kept");
    ASSERT_FALSE(log.Flush());
  }
  HeldLogWriter writer;
  ASSERT_TRUE(writer.Held());
  log.Log(LOG_PROGRESS, L"TS:00000003 TM:00000300 SR:queued");
  log.DeleteFile();
  log.Log(LOG_PROGRESS, L"TS:00000001 TM:00000400 SR:after");
  ASSERT_TRUE(log.Flush());
  EXPECT_EQ(ReadBytes(path), "\xFF\xFE" + Utf16("2014/03/05 06:08:09 PRG TS:00000001 TM:00000400 SR:after\r\n"));
}

// A file whose last line is unfinished (a write cut off before this log knew the file: a
// crash, another program) gets its next lines on a line of their own; a UTF-16 file cut
// inside a character has that character completed first.
TEST_F(LogTest, AnUnfinishedLastLineIsEndedBeforeTheNextLines) {
  const std::string line = "2014/03/05 06:08:09 ERR next\r\n";
  const struct {
    const char* name;
    nrLogEncoding encoding;
    std::string found;
    std::string expected;
  } cases[] = {
      {"whole.log", nrLogEncoding::Utf16LE, "\xFF\xFE" + Utf16("a\r\n"), "\xFF\xFE" + Utf16("a\r\n") + Utf16(line)},
      {"torn.log", nrLogEncoding::Utf16LE, "\xFF\xFE" + Utf16("a\r\nPRG TS:00"),
       "\xFF\xFE" + Utf16("a\r\nPRG TS:00\r\n") + Utf16(line)},
      {"odd.log", nrLogEncoding::Utf16LE, "\xFF\xFE" + Utf16("a\r\nb") + "c",
       "\xFF\xFE" + Utf16("a\r\nb") + std::string("c\0", 2) + Utf16("\r\n") + Utf16(line)},
      {"mark.log", nrLogEncoding::Utf16LE, "\xFF\xFE", "\xFF\xFE" + Utf16(line)},
      {"narrow.log", nrLogEncoding::Narrow, "a\r\nb", "a\r\nb\r\n" + line},
      {"narrowwhole.log", nrLogEncoding::Narrow, "a\n", "a\n" + line},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    WriteBytes(File(c.name), c.found);
    nrSysLog log;
    log.Open(WideFile(c.name).c_str(), nullptr, c.encoding);
    log.Log(LOG_ERROR, L"next");
    EXPECT_TRUE(log.Flush());
    EXPECT_EQ(ReadBytes(File(c.name)), c.expected);
  }
}

}  // namespace
