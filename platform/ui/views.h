// Additions of the windowing layer for the monitor's job views: mouse clicks on the rows
// of a report list, a state mark drawn in a row's first cell, and a tab bar.
//
// User-interface thread only, as the rest of the layer.
#pragma once

#include <functional>
#include <string>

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

// Opens a local file or folder with the desktop's handler, the path passed as a file
// address (never through a shell); false when no handler took it.
bool OpenLocalPath(const std::wstring& path);

// A row of tabs; changing fires changing(old tab) then changed(new tab).
class TabBar : public Control {
 public:
  TabBar();
  void AddTab(const std::wstring& text);
  int Current() const;
  void SetCurrent(int tab);
  int Count() const;
  void OnChange(std::function<void(int oldTab)> changing, std::function<void(int newTab)> changed);
};

}  // namespace ui
