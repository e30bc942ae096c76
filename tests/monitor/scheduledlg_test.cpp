// The weekly schedule dialog on Qt's offscreen platform, driven through its buttons.
#include <gtest/gtest.h>

#include <cstdlib>

#include "monitor/weekscheduledlg.h"
#include "platform/ui/ui.h"
#include "tests/platform/ui/offscreenapp.h"

namespace {

using ui_test::TheApp;

// Only the title id gets a real text; every other string the dialog asks for comes back as "?", so
// no check here rests on them.
std::wstring ScheduleStrings(int id) { return id == monitor::kStrScheduleTitle ? L"Schedule: " : L"?"; }

TEST(WeekScheduleDialog, MarkButtonsFollowTheSelectionAndOkWritesMasksOnly) {
  TheApp();
  tag_QstSrvSchedule s{};
  for (auto& d : s.Days) d = kScheduleAllHours;
  // Two unequal, non-zero priorities, so that OK resetting or swapping them would show in the
  // checks at the end.
  s.AttPriority = 33;
  s.UnaPriority = 44;
  // Each flag starts at the opposite of what is expected below, so the test also fails if the
  // callback never runs.
  bool before = true, during = false, after = true;
  ui::Rect area;
  int wednesday = 0;
  const bool ok = monitor::RunWeekScheduleDialog(nullptr, L"node1", s, ScheduleStrings, [&](ui::Dialog& d) {
    before = d.IsEnabled(monitor::kIdScheduleOff);
    area = d.AreaPosition(monitor::kIdScheduleGrid);
    wednesday = d.TextWidth(L"Wednesday");
    // Selecting all hours enables both mark buttons. Marking them off also drops the selection,
    // which is why the Off button is disabled again when `after` is read.
    d.Press(monitor::kIdScheduleAll);
    during = d.IsEnabled(monitor::kIdScheduleOff) && d.IsEnabled(monitor::kIdScheduleOn);
    d.Press(monitor::kIdScheduleOff);
    after = d.IsEnabled(monitor::kIdScheduleOff);
    d.Press(ui::kIdOk);
  });
  ASSERT_TRUE(ok);
  EXPECT_FALSE(before);
  EXPECT_TRUE(during);
  EXPECT_FALSE(after);
  EXPECT_GT(area.w, 500);
  // The day names' strip holds the longest name whole (the grid itself is 507 wide).
  EXPECT_GE(area.w - (24 * 20 + 27), wednesday + 4);
  for (auto d : s.Days) EXPECT_EQ(d, 0u);
  EXPECT_EQ(s.AttPriority, 33);
  EXPECT_EQ(s.UnaPriority, 44);

  // Cancel leaves the record alone.
  tag_QstSrvSchedule kept = s;
  // A mask with only some hours set: had Cancel kept the All and On presses, this day would no
  // longer read 0x123.
  kept.Days[2] = 0x123u;
  tag_QstSrvSchedule copy = kept;
  EXPECT_FALSE(monitor::RunWeekScheduleDialog(nullptr, L"x", copy, ScheduleStrings, [](ui::Dialog& d) {
    d.Press(monitor::kIdScheduleAll);
    d.Press(monitor::kIdScheduleOn);
    d.Press(ui::kIdCancel);
  }));
  EXPECT_EQ(copy.Days[2], 0x123u);
}

}  // namespace
