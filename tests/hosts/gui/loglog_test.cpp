// The log receiver's queue and the log list: which lines are kept, how long texts are
// cut, how a burst is delivered, stamps, trims, the horizontal extent and row drawing.
#include <gtest/gtest.h>

#include <atomic>
#include <string>
#include <thread>
#include <vector>

#include "foundation/core/globallog.h"
#include "hosts/gui/guiids.h"
#include "hosts/gui/guisettings.h"
#include "hosts/gui/loglines.h"
#include "hosts/gui/logqueue.h"
#include "platform/clock/clock.h"

namespace {

using gui::GuiSettings;
using gui::LogCB;
using gui::LogLines;
using gui::Program;

// A level's label: three letters, as the English ones.
std::wstring Label(int id) { return L"L" + std::to_wstring(id % 100); }

// Every character is 7 pixels wide (or as wide as given).
LogLines MakeList(int pixelsPerCharacter = 7) {
  // The width is captured by value because the list goes on using this function after MakeList has
  // returned.
  return LogLines([pixelsPerCharacter](const std::wstring& t) { return static_cast<int>(t.size()) * pixelsPerCharacter; },
                  Label);
}

// The number in the text lets a test tell which lines were kept and in what order.
std::wstring Line(int i) { return L"line " + std::to_wstring(i); }

// Warnings are switched off and debug on, the reverse of the defaults, so the flags must decide
// and not a fixed set of levels. Levels without a flag, such as LOG_PROGRESS, 3 and 0, are
// dropped.
TEST(LogQueue, KeepsOnlyLevelsShownOnScreen) {
  GuiSettings s(Program::Manager, 0, 0);
  s.LogWarningScr = 0;
  s.LogDebugScr = 1;
  LogCB log(s);
  int notified = 0;
  log.SetNotifier([&] { ++notified; });
  struct Case {
    uint32_t level;
    bool kept;
  } cases[] = {{LOG_ERROR, true}, {LOG_WARNING, false}, {LOG_INFO, true},    {LOG_DEBUG, true},
               {LOG_DEBUGEX, false}, {LOG_PROGRESS, false}, {3, false}, {0, false}};
  for (const Case& c : cases) {
    const int before = log.MessageCount();
    log.Log(c.level, L"x");
    EXPECT_EQ(log.MessageCount() - before, c.kept ? 1 : 0) << c.level;
  }
  // The notifier runs for kept lines only: error, info and debug.
  EXPECT_EQ(notified, 3);
  // Turning a level on later does not bring its lines back.
  s.LogWarningScr = 1;
  EXPECT_EQ(log.MessageCount(), 3);
}

// 255 characters is the longest text left whole. Anything longer keeps its first 252 characters
// and gets three dots, which makes 255 again.
TEST(LogQueue, CutsLongTexts) {
  EXPECT_EQ(gui::CutLogText(nullptr), L"");
  EXPECT_EQ(gui::CutLogText(L""), L"");
  const std::wstring exact(255, L'a');
  EXPECT_EQ(gui::CutLogText(exact.c_str()), exact);
  for (size_t n : {256u, 300u, 2000u}) {
    const std::wstring text(n, L'b');
    const std::wstring cut = gui::CutLogText(text.c_str());
    EXPECT_EQ(cut.size(), 255u);
    EXPECT_EQ(cut, std::wstring(252, L'b') + L"...");
  }
}

TEST(LogQueue, BurstBeforeTheWindowRunsKeepsTheFirst256AndTheLast) {
  GuiSettings s(Program::Manager, 0, 0);
  LogCB log(s);
  for (int i = 0; i < 300; ++i) log.Log(LOG_INFO, Line(i).c_str());
  EXPECT_EQ(log.MessageCount(), 257);
  LogLines list = MakeList();
  gui::FlushLogLines(log, s, list, true);
  ASSERT_EQ(list.Count(), 257);
  EXPECT_EQ(list.At(0).text, Line(0));
  EXPECT_EQ(list.At(255).text, Line(255));
  EXPECT_EQ(list.At(256).text, Line(299));
  EXPECT_EQ(list.At(256).level, LOG_INFO);
  EXPECT_EQ(log.MessageCount(), 0);
}

TEST(LogQueue, LinesFromManyThreadsAreAllDeliveredWhileTheQueueIsDrained) {
  GuiSettings s(Program::Manager, 0, 0);
  LogCB log(s);
  std::atomic<bool> done{false};
  int received = 0;
  std::thread reader([&] {
    gui::LogMessage m;
    // The flag is tested before the count: once it is set no writer is left, so an empty queue
    // then means that nothing more will come.
    while (!done.load() || log.MessageCount() > 0) {
      while (log.PopMessage(m)) ++received;
      std::this_thread::yield();
    }
  });
  std::vector<std::thread> writers;
  for (int t = 0; t < 4; ++t) {
    writers.emplace_back([&log] {
      for (int i = 0; i < 500; ++i) log.Log(LOG_ERROR, L"e");
    });
  }
  for (std::thread& w : writers) w.join();
  // Set only after the writers have ended, or the reader could leave while lines are still being
  // logged, and before the reader is joined, or it would never stop.
  done = true;
  reader.join();
  // Lines are dropped only while 256 wait; none is lost beyond that rule.
  EXPECT_GE(received, 257);
  // Four writers log 500 lines each, so 2000 is the most that can arrive.
  EXPECT_LE(received, 2000);
}

TEST(LogList, FlushStampsDateAndTimeOfTheTransfer) {
  // 2014-03-05 07:08:09 UTC; local time is UTC in the test environment unless TZ says more.
  fc::clock::ManualClock clock;
  fc::clock::ScopedClockSource use(clock);
  tag_GTIME now{};
  // The expected stamps are made from the same clock source and local time call, so the test does
  // not depend on the time zone of the machine.
  gGetLocalTime(&now);
  wchar_t date[32], time[32];
  std::swprintf(date, 32, L"%04d/%02d/%02d ", now.year, now.month, now.day);
  std::swprintf(time, 32, L"%02d:%02d:%02d ", now.hour, now.minute, now.second);
  struct Case {
    bool date, time;
    std::wstring expected;
  } cases[] = {{false, false, L"text"},
               {false, true, std::wstring(time) + L"text"},
               {true, false, std::wstring(date) + L"text"},
               {true, true, std::wstring(date) + time + L"text"}};
  for (const Case& c : cases) {
    GuiSettings s(Program::Server, 0, 0);
    s.DateStamp = c.date;
    s.TimeStamp = c.time;
    LogCB log(s);
    log.Log(LOG_WARNING, L"text");
    LogLines list = MakeList();
    gui::FlushLogLines(log, s, list, true);
    ASSERT_EQ(list.Count(), 1);
    EXPECT_EQ(list.At(0).text, c.expected);
  }
}

// A flush while the list is not ready leaves the line in the queue, and the next flush with a
// ready list delivers it.
TEST(LogList, NothingMovesBeforeTheListIsReady) {
  GuiSettings s(Program::Manager, 0, 0);
  LogCB log(s);
  log.Log(LOG_INFO, L"early");
  LogLines list = MakeList();
  gui::FlushLogLines(log, s, list, false);
  EXPECT_EQ(list.Count(), 0);
  EXPECT_EQ(log.MessageCount(), 1);
  gui::FlushLogLines(log, s, list, true);
  EXPECT_EQ(list.Count(), 1);
}

// Fills the list through transfers of `burst` lines each.
void Transfer(LogCB& log, const GuiSettings& s, LogLines& list, int lines, int burst) {
  int n = 0;
  while (n < lines) {
    // The burst must stay at 256 or below, or the queue itself would drop lines and the counts
    // would no longer show the trimming alone.
    for (int i = 0; i < burst && n < lines; ++i, ++n) log.Log(LOG_INFO, Line(n).c_str());
    gui::FlushLogLines(log, s, list, true);
  }
}

TEST(LogList, TrimsAfterTransfersAndWhenIdle) {
  GuiSettings manager(Program::Manager, 0, 0);  // LogScrSize 2176
  LogCB mlog(manager);
  LogLines mlist = MakeList();
  Transfer(mlog, manager, mlist, 3000, 100);
  // One more than the list size of 2176: 3000 - 2177 = 823 lines are gone, and the newest is still
  // the last. The server's list below ends with 1985 lines, 63 under its size of 2048.
  EXPECT_EQ(mlist.Count(), 2177);
  EXPECT_EQ(mlist.At(2176).text, Line(2999));
  gui::TrimLogList(manager, mlist, true);
  // The separate trim goes further down, to 2176 - 128 = 2048 lines.
  EXPECT_EQ(mlist.Count(), 2048);
  EXPECT_EQ(mlist.At(2047).text, Line(2999));
  EXPECT_EQ(mlist.TopIndex(), 2047);  // AutoScroll

  GuiSettings server(Program::Server, 0, 0);  // LogScrSize 2048
  LogCB slog(server);
  LogLines slist = MakeList();
  Transfer(slog, server, slist, 2100, 100);
  EXPECT_EQ(slist.Count(), 1985);
  EXPECT_EQ(slist.At(1984).text, Line(2099));
}

// 200 waiting lines meet a list size of 200, so "old" is removed before they are added. With
// AutoScroll off the list stays at its top.
TEST(LogList, AQueueOfAtLeastTheListSizeEmptiesTheListFirst) {
  GuiSettings s(Program::Server, 0, 0);
  s.LogScrSize = 200;
  s.AutoScroll = 0;
  LogCB log(s);
  LogLines list = MakeList();
  list.Add(L"old", LOG_INFO);
  for (int i = 0; i < 200; ++i) log.Log(LOG_INFO, Line(i).c_str());
  gui::FlushLogLines(log, s, list, true);
  EXPECT_EQ(list.Count(), 200);
  EXPECT_EQ(list.At(0).text, Line(0));
  EXPECT_EQ(list.TopIndex(), 0);
}

// The extent is the widest text plus 50 pixels for the label column: 70 + 50 = 120, then 140 + 50
// = 190. Adding a line can only widen it; UpdateHorizontalExtent measures the remaining lines
// again, which gives 14 + 50 = 64 for "ab".
TEST(LogList, HorizontalExtentFollowsTheWidestLine) {
  LogLines list = MakeList();
  list.Add(L"abcdefghij", LOG_INFO);  // 70
  EXPECT_EQ(list.HorizontalExtent(), 120);
  list.Add(L"abc", LOG_INFO);
  EXPECT_EQ(list.HorizontalExtent(), 120);
  list.Add(L"abcdefghijklmnopqrst", LOG_INFO);  // 140
  EXPECT_EQ(list.HorizontalExtent(), 190);
  list.DeleteFirst();
  list.DeleteFirst();
  list.DeleteFirst();
  EXPECT_EQ(list.HorizontalExtent(), 190);  // deleting never narrows it
  list.Add(L"ab", LOG_INFO);
  list.UpdateHorizontalExtent();
  EXPECT_EQ(list.HorizontalExtent(), 64);
  list.Reset();
  EXPECT_EQ(list.HorizontalExtent(), 0);
  list.UpdateHorizontalExtent();
  EXPECT_EQ(list.HorizontalExtent(), 0);
}

// Records the drawing calls.
class RecordingPainter : public ui::Painter {
 public:
  struct Text {
    int x;
    std::wstring text;
    ui::Rgb colour;
  };
  void FillBackground(const ui::Rect&) override { ++fills; }
  // A colour that none of the levels uses, so a text drawn in the normal colour can be told from a
  // label.
  ui::Rgb TextColour() const override { return {1, 2, 3}; }
  void DrawText(int x, const ui::Rect&, const std::wstring& text, ui::Rgb colour) override {
    texts.push_back({x, text, colour});
  }
  int fills = 0;
  std::vector<Text> texts;
};

TEST(LogList, DrawsTheLevelLabelInItsColourAndTheText) {
  struct Case {
    uint32_t level;
    int label;
    ui::Rgb colour;
  } cases[] = {{LOG_ERROR, gui::kStrLabelError, {192, 0, 0}},
               {LOG_WARNING, gui::kStrLabelWarning, {128, 64, 0}},
               {LOG_INFO, gui::kStrLabelInfo, {64, 128, 192}},
               {LOG_DEBUG, gui::kStrLabelDebug, {0, 0, 192}},
               {LOG_DEBUGEX, gui::kStrLabelDebugex, {160, 160, 160}}};
  for (const Case& c : cases) {
    LogLines list = MakeList();
    list.Add(L"hello", c.level);
    RecordingPainter p;
    // The row starts at 5, which puts the label at 5 + 10 = 15 and the text at 5 + 50 = 55.
    list.DrawRow(p, 0, ui::Rect{5, 0, 300, 16});
    EXPECT_EQ(p.fills, 1);
    ASSERT_EQ(p.texts.size(), 2u);
    EXPECT_EQ(p.texts[0].x, 15);
    EXPECT_EQ(p.texts[0].text, Label(c.label));
    EXPECT_EQ(p.texts[0].colour, c.colour);
    EXPECT_EQ(p.texts[1].x, 55);
    EXPECT_EQ(p.texts[1].text, L"hello");
    EXPECT_EQ(p.texts[1].colour, (ui::Rgb{1, 2, 3}));
  }
}

// At a large font the text starts after the level label instead of running into it; the
// horizontal extent makes room for the same offset.
TEST(LogList, TheTextStartsAfterTheLevelLabelAtEveryFontSize) {
  // With three letters from x = 10 the label ends at 31, 46 and 70 pixels. Only the last passes
  // the usual text start of 50, so there the text has to move right.
  for (int perCharacter : {7, 12, 20}) {
    LogLines list = MakeList(perCharacter);
    list.Add(L"Manager started", LOG_INFO);
    RecordingPainter p;
    list.DrawRow(p, 0, ui::Rect{0, 0, 600, 24});
    ASSERT_EQ(p.texts.size(), 2u);
    const int labelEnd = p.texts[0].x + static_cast<int>(p.texts[0].text.size()) * perCharacter;
    EXPECT_GT(p.texts[1].x, labelEnd) << perCharacter;
    EXPECT_EQ(list.HorizontalExtent(), p.texts[1].x + 15 * perCharacter) << perCharacter;
  }
}

TEST(LogList, DrawsNothingForOtherLevelsOrWhileDrawingIsOff) {
  LogLines list = MakeList();
  // 32 is not one of the five levels that have a label, so the row gets no background either.
  list.Add(L"odd", 32);
  list.Add(L"", LOG_ERROR);
  list.Add(L"text", LOG_ERROR);
  RecordingPainter p;
  list.DrawRow(p, 0, {});
  EXPECT_EQ(p.fills, 0);
  list.DrawRow(p, 1, {});  // empty text: background only
  EXPECT_EQ(p.fills, 1);
  EXPECT_TRUE(p.texts.empty());
  list.SetDrawing(false);
  list.DrawRow(p, 2, {});
  EXPECT_TRUE(p.texts.empty());
  // Refresh turns drawing on again after SetDrawing(false), so the same row now yields its label
  // and its text.
  list.Refresh();
  list.DrawRow(p, 2, {});
  EXPECT_EQ(p.texts.size(), 2u);
}

}  // namespace
