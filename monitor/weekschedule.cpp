// The weekly schedule grid: its cells, their selection and its geometry.
#include "monitor/weekschedule.h"

#include <algorithm>

namespace monitor {

// Bit h of Days[d] stands for hour h, so a mask of 0x300 makes hours 8 and 9 available. Writing
// the whole byte also clears bit 0x80, the selection mark of each cell.
void WeekScheduleGrid::Load(const tag_QstSrvSchedule& schedule) {
  for (int d = 0; d < kDays; ++d)
    for (int h = 0; h < kHours; ++h) cells_[d][h] = static_cast<uint8_t>(schedule.Days[d] >> h & 1u);
  anchorDay_ = anchorHour_ = currentDay_ = currentHour_ = -1;
  dragging_ = false;
}

void WeekScheduleGrid::Store(tag_QstSrvSchedule& schedule) const {
  for (int d = 0; d < kDays; ++d) {
    uint32_t mask = 0;
    for (int h = 0; h < kHours; ++h)
      if (Available(d, h)) mask |= 1u << h;
    schedule.Days[d] = mask;
  }
}

void WeekScheduleGrid::SetGeometry(int frameLeft, int frameTop, int width, int height) {
  left_ = frameLeft;
  top_ = frameTop;
  width_ = width;
  height_ = height;
}

// With a height of 158, separator 3 lies at 2 + 154 * 3 / 7 - 1 = 67. The clamp protects only the
// table lookup; i itself enters the product unchanged.
int WeekScheduleGrid::SeparatorY(int i) const {
  static const int kAdjust[7] = {0, -2, -2, -1, -1, 0, 0};
  return 2 + (height_ - 4) * i / 7 + kAdjust[std::clamp(i, 0, 6)];
}

bool WeekScheduleGrid::HitTest(int x, int y, int& day, int& hour) const {
  const int w = width_ - 4, h = height_ - 4;
  if (w <= 0 || h <= 0) return false;
  // Points left of or above the area must go before the division, which rounds toward zero and
  // would put slightly negative offsets into row or column 0. On false, day and hour keep their
  // values.
  if (x < left_ || y < top_ || x > left_ + w || y > top_ + h) return false;
  // The divisor is two pixels larger than the area, so the far edge still falls in the
  // last row and column.
  day = (y - top_) * kDays / (h + 2);
  // With a width of 507, w is 503 and the far edge gives 503 * 24 / 505 = 23; dividing by 503
  // would give 24, one past the last column.
  hour = (x - left_) * kHours / (w + 2);
  return true;
}

void WeekScheduleGrid::ClearSelection() {
  for (auto& row : cells_)
    for (auto& c : row) c &= 0x7F;
}

// The corners may come in either order, so a drag works in every direction. They are not
// range-checked here: callers pass hit-test results or checked indices. Clearing first lets a
// shrinking drag deselect the cells it leaves.
void WeekScheduleGrid::SelectRectangle(int day0, int hour0, int day1, int hour1) {
  ClearSelection();
  for (int d = std::min(day0, day1); d <= std::max(day0, day1); ++d)
    for (int h = std::min(hour0, hour1); h <= std::max(hour0, hour1); ++h) cells_[d][h] |= 0x80;
}

void WeekScheduleGrid::MouseDown(int x, int y) {
  int d = 0, h = 0;
  if (!HitTest(x, y, d, h)) return;
  anchorDay_ = currentDay_ = d;
  anchorHour_ = currentHour_ = h;
  SelectRectangle(d, h, d, h);
  dragging_ = true;
}

void WeekScheduleGrid::MouseMove(int x, int y) {
  int d = 0, h = 0;
  // Outside the area the drag goes on and the last rectangle stays selected.
  if (!dragging_ || !HitTest(x, y, d, h)) return;
  // Movement within one cell changes nothing, so the rectangle is not rebuilt.
  if (d == currentDay_ && h == currentHour_) return;
  SelectRectangle(anchorDay_, anchorHour_, d, h);
  currentDay_ = d;
  currentHour_ = h;
}

void WeekScheduleGrid::SelectDay(int day) {
  if (day < 0 || day >= kDays) return;
  SelectRectangle(day, 0, day, kHours - 1);
}

void WeekScheduleGrid::SelectHour(int hour) {
  if (hour < 0 || hour >= kHours) return;
  SelectRectangle(0, hour, kDays - 1, hour);
}

void WeekScheduleGrid::SelectAll() {
  for (auto& row : cells_)
    for (auto& c : row) c |= 0x80;
}

void WeekScheduleGrid::MarkSelected(bool available) {
  for (auto& row : cells_)
    for (auto& c : row)
      if ((c & 0x80) != 0) c = available ? 1 : 0;
}

bool WeekScheduleGrid::MarkButtonsEnabled() const {
  for (const auto& row : cells_)
    for (const auto c : row)
      if ((c & 0x80) != 0) return true;
  return false;
}

}  // namespace monitor
