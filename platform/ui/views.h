// Additions of the windowing layer for the monitor's views: mouse clicks on the rows of a
// report list, a state mark drawn in a row's first cell, a tab bar, and dragging the
// selected rows of one report list onto a row of another.
//
// User-interface thread only, as the rest of the layer.
#pragma once

#include <functional>
#include <string>
#include <vector>

#include "platform/ui/painter.h"
#include "platform/ui/ui.h"

namespace ui {

enum class RowMouse { Click, RightClick, DoubleClick };

// The handler hears each click with the row under the mouse (-1 below the last row) and
// the screen position; it runs after the list has changed its selection.
void OnRowMouse(ReportList& list, std::function<void(int row, RowMouse kind, int screenX, int screenY)> handler);

// A 12-pixel state mark (a filled circle; with ring, a second outline circle) in the
// cell at row and header index column; none removes it.
void SetCellMark(ReportList& list, int row, int column, const Rgb* fill, bool ring);
// The marks of rows whose cells come from a cell source (ReportList::SetCellSource):
// mark(row, &fill, &ring) false for none; drawn in the cell at display position 0.
void SetRowMarks(ReportList& list, std::function<bool(int row, Rgb* fill, bool* ring)> mark);
// The text colours of such rows: colour(row, &colour) false for the list's own.
void SetRowColours(ReportList& list, std::function<bool(int row, Rgb* colour)> colour);
// On: every cell shows its whole text as a tool tip (for columns too narrow for it).
void SetCellTips(ReportList& list, bool on);
// The tool tip a cell shows (empty when none): what the list's model answers.
std::wstring CellTip(ReportList& list, int row, int column);

// Rows dragged out of a report list: a drag that starts on a selected row carries
// payload(selected rows, in row order) under the format's name (the drag's data type).
void SetRowDragSource(ReportList& list, const std::string& format,
                      std::function<std::string(const std::vector<int>& rows)> payload);
// A report list whose rows take drops of that format: while a drag moves over the list,
// accepts(row under the mouse, -1 below the last row) decides whether a drop there is
// taken; a taken drop hands its payload to dropped(row). Drags of other formats are refused.
void SetRowDropTarget(ReportList& list, const std::string& format, std::function<bool(int row)> accepts,
                      std::function<void(int row, const std::string& payload)> dropped);
// Drops source's selected rows on row of target as the mouse would (the drag's enter,
// move and drop events reach target); false when the drop was refused.
bool DropSelectedRows(ReportList& source, ReportList& target, int row);

// Opens a local file or folder with the desktop's handler, the path passed as a file
// address (never through a shell); false when no handler took it.
bool OpenLocalPath(const std::wstring& path);

// A row of tabs; changing fires changing(old tab) then changed(new tab).
class TabBar : public Control {
 public:
  TabBar();
  void AddTab(const std::wstring& text);
  // Removes every tab (no change is reported).
  void Clear();
  int Current() const;
  void SetCurrent(int tab);
  int Count() const;
  void OnChange(std::function<void(int oldTab)> changing, std::function<void(int newTab)> changed);
};

}  // namespace ui
