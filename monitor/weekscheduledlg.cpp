// The weekly schedule dialog's window: the grid drawn and the mouse that selects in it.
#include "monitor/weekscheduledlg.h"

#include <algorithm>

#include "monitor/weekschedule.h"

namespace monitor {

namespace {

// Layout of the drawn area: day names in a strip on the left, hours above the grid frame.
constexpr int kDayStripMin = 70;
constexpr int kHourStrip = 18;
constexpr int kFrameW = 24 * 20 + 27;
constexpr int kFrameH = 7 * 22 + 4;

const wchar_t* const kDayNames[7] = {L"Sunday", L"Monday", L"Tuesday", L"Wednesday",
                                     L"Thursday", L"Friday", L"Saturday"};

// The drawn frame's height: the seven rows as the grid places them (each a pixel taller than
// the seventh of the inner height, for its separator) and the borders, so that the last
// day's row and name are whole.
int FrameHeight(const WeekScheduleGrid& g) { return std::max(kFrameH, g.RowTop(7) + 2); }

void Paint(const WeekScheduleGrid& g, int dayStrip, ui::Canvas& c, const ui::Rect& area) {
  c.Fill(area, ui::sys::kButtonFace);
  const ui::Rgb text{0, 0, 0};
  const int fx = dayStrip, fy = kHourStrip, frameH = FrameHeight(g);
  c.Fill(ui::Rect{fx, fy, kFrameW, frameH}, ui::sys::kWindow);
  c.Frame3D(ui::Rect{fx, fy, kFrameW, frameH}, ui::sys::kButtonShadow, ui::sys::kButtonHighlight);
  for (int d = 0; d < 7; ++d)
    c.Text(ui::Rect{0, fy + g.RowTop(d), dayStrip - 4, g.RowTop(1) - g.RowTop(0)}, kDayNames[d], text,
           ui::kTextRight | ui::kTextVCentre);
  for (int h = 0; h < 24; h += 2)
    c.Text(ui::Rect{fx + g.ColumnLeft(h), 0, 2 * g.ColumnWidth(), kHourStrip}, std::to_wstring(h), text,
           ui::kTextLeft | ui::kTextVCentre);
  const int bottom = fy + frameH - 3;
  for (int h = 1; h < 24; ++h) {
    const int x = fx + g.ColumnLeft(h) - 1;
    c.Line(x, fy + 2, x, bottom, ui::Rgb{180, 180, 180});
  }
  for (int i = 1; i < 7; ++i) {
    const int y = fy + g.SeparatorY(i);
    c.Line(fx + 2, y, fx + 2 + kFrameW - 4, y, ui::Rgb{64, 64, 64});
  }
  for (int d = 0; d < 7; ++d)
    for (int h = 0; h < 24; ++h) {
      const ui::Rgb colour = g.Selected(d, h) ? ui::Rgb{255, 255, 255}
                             : g.Available(d, h) ? ui::Rgb{0, 255, 0}
                                                 : ui::Rgb{255, 0, 0};
      c.Fill(ui::Rect{fx + g.ColumnLeft(h), fy + g.BarTop(d), g.ColumnWidth(), g.BarHeight()}, colour);
    }
}

}  // namespace

bool RunWeekScheduleDialog(ui::Frame* owner, const std::wstring& titleText, tag_QstSrvSchedule& schedule,
                           const std::function<std::wstring(int)>& strings,
                           const std::function<void(ui::Dialog&)>& driver) {
  ui::Dialog dialog(owner, strings(kStrScheduleTitle) + titleText);
  // The day names' strip is as wide as the widest name in the dialog's font needs.
  int dayStrip = kDayStripMin;
  for (const wchar_t* name : kDayNames) dayStrip = std::max(dayStrip, dialog.TextWidth(name) + 12);
  WeekScheduleGrid grid;
  grid.SetGeometry(dayStrip, kHourStrip, kFrameW, kFrameH);
  grid.Load(schedule);
  auto changed = [&] {
    dialog.Refresh(kIdScheduleGrid);
    dialog.Enable(kIdScheduleOn, grid.MarkButtonsEnabled());
    dialog.Enable(kIdScheduleOff, grid.MarkButtonsEnabled());
  };
  dialog.AddDrawnArea(
      kIdScheduleGrid, dayStrip + kFrameW, kHourStrip + FrameHeight(grid),
      [&](ui::Canvas& c, const ui::Rect& r) { Paint(grid, dayStrip, c, r); },
      [&](int kind, int x, int y) {
        if (kind == 0 && x < dayStrip && y >= kHourStrip) {
          int d = 0, h = 0;
          if (grid.HitTest(dayStrip, y, d, h)) grid.SelectDay(d);
        } else if (kind == 0 && y < kHourStrip && x >= dayStrip) {
          int d = 0, h = 0;
          if (grid.HitTest(x, kHourStrip, d, h)) grid.SelectHour(h);
        } else if (kind == 0) {
          grid.MouseDown(x, y);
        } else if (kind == 1) {
          grid.MouseMove(x, y);
        } else {
          grid.MouseUp();
        }
        changed();
      });
  dialog.AddButton(kIdScheduleAll, L"Select all");
  dialog.AddButton(kIdScheduleOn, L"Available");
  dialog.AddButton(kIdScheduleOff, L"Not available");
  dialog.OnClick(kIdScheduleAll, [&] {
    grid.SelectAll();
    changed();
  });
  dialog.OnClick(kIdScheduleOn, [&] {
    grid.MarkSelected(true);
    changed();
  });
  dialog.OnClick(kIdScheduleOff, [&] {
    grid.MarkSelected(false);
    changed();
  });
  dialog.Enable(kIdScheduleOn, false);
  dialog.Enable(kIdScheduleOff, false);
  if (driver) dialog.OnShown([&] { driver(dialog); });
  if (!dialog.RunModal()) return false;
  grid.Store(schedule);
  return true;
}

}  // namespace monitor
