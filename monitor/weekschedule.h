// The weekly schedule dialog's grid without its window: 7 days (Sunday first) by 24 hours,
// each cell available or not and possibly selected; the geometry derived from the grid
// frame's client size (integer divisions), the mouse hit-test and the rectangle drag, the
// day, hour and all selections, and marking the selection available or unavailable.
//
// Load takes the seven hour masks of a schedule; Store writes them back (bits 24-31 zero)
// and leaves the rest of the record, both priorities included, as it came in.
//
// The mark buttons are enabled exactly while some cell is selected.
#pragma once

#include <cstdint>

#include "datamodel/records/inforecords.h"

namespace monitor {

class WeekScheduleGrid {
 public:
  static constexpr int kDays = 7;
  static constexpr int kHours = 24;

  void Load(const tag_QstSrvSchedule& schedule);
  void Store(tag_QstSrvSchedule& schedule) const;

  // The frame's client size and its position in the dialog (for the hit-test).
  void SetGeometry(int frameLeft, int frameTop, int width, int height);
  int RowTop(int day) const { return 2 + day * ((height_ - 4) / 7 + 1); }
  int BarHeight() const { return (height_ - 4) / 21; }
  int BarTop(int day) const { return RowTop(day) + BarHeight(); }
  int ColumnLeft(int hour) const { return 2 + hour * ((width_ - 27) / 24 + 1); }
  int ColumnWidth() const { return (width_ - 27) / 24; }
  // y of the separator above day row i (1..6).
  int SeparatorY(int i) const;

  // Dialog coordinates; false outside the cell area (edges belong to it).
  bool HitTest(int x, int y, int& day, int& hour) const;

  void MouseDown(int x, int y);
  void MouseMove(int x, int y);
  void MouseUp() { dragging_ = false; }
  bool Dragging() const { return dragging_; }

  void SelectDay(int day);
  void SelectHour(int hour);
  void SelectAll();
  void MarkSelected(bool available);

  bool Available(int day, int hour) const { return (cells_[day][hour] & 1) != 0; }
  bool Selected(int day, int hour) const { return (cells_[day][hour] & 0x80) != 0; }
  bool MarkButtonsEnabled() const;

 private:
  void ClearSelection();
  void SelectRectangle(int day0, int hour0, int day1, int hour1);

  uint8_t cells_[kDays][kHours] = {};
  int left_ = 0, top_ = 0, width_ = 0, height_ = 0;
  int anchorDay_ = -1, anchorHour_ = -1, currentDay_ = -1, currentHour_ = -1;
  bool dragging_ = false;
};

}  // namespace monitor
