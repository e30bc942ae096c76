// The log list's content (the lines the window shows, each with its level) and the rules
// by which queued lines enter it and old lines leave it.
//
// LogLines keeps the lines, the horizontal extent (the scroll width) and the drawing
// switch, and draws one line: the level's label in the level's colour 10 pixels from the
// left, the text in the list's text colour at 50 pixels. Adding a line measures it once
// and widens the extent to width + 50 when needed; deleting never narrows it; emptying
// sets it to 0; UpdateHorizontalExtent measures every line again.
//
// FlushLogLines moves every queued line into the list (stamped with date and time of the
// move when the settings ask) and trims the list: the manager keeps LogScrSize + 1 lines,
// the server LogScrSize - 63. TrimLogList (manager, when the program is idle) cuts it to
// LogScrSize - 128. The last line is never deleted.
//
// Threads: user-interface thread only.
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "hosts/gui/guisettings.h"
#include "hosts/gui/logqueue.h"
#include "platform/ui/painter.h"

namespace gui {

// Label text id and colour of a level; false for levels that are not drawn.
bool LevelLabel(uint32_t level, int* stringId, ui::Rgb* colour);

class LogLines : public ui::RowSource {
 public:
  struct Line {
    std::wstring text;
    uint32_t level = 0;  // the item data
  };
  using Measure = std::function<int(const std::wstring&)>;
  using Texts = std::function<std::wstring(int id)>;

  // measure: the text width in the list's font; texts: the language's string by id.
  LogLines(Measure measure, Texts texts);

  void Add(const std::wstring& text, uint32_t level);
  void DeleteFirst();
  void Reset();
  int Count() const { return static_cast<int>(lines_.size()); }
  const Line& At(int index) const { return lines_[static_cast<size_t>(index)]; }
  void Reserve(int count) { lines_.reserve(static_cast<size_t>(count)); }

  int HorizontalExtent() const { return extent_; }
  void UpdateHorizontalExtent();

  bool DrawingEnabled() const { return drawing_; }
  void SetDrawing(bool on) { drawing_ = on; }
  int TopIndex() const { return top_; }
  void SetTopIndex(int row) { top_ = row; }
  // Drawing enabled; the view is asked to redraw everything.
  void Refresh();
  // Called by Refresh and by SetTopIndex's users (the view redraws and scrolls).
  void OnRefresh(std::function<void()> handler) { onRefresh_ = std::move(handler); }
  // Wait cursor around the full recomputation.
  void OnLongWork(std::function<void(bool)> handler) { onLongWork_ = std::move(handler); }

  // ui::RowSource
  int RowCount() const override { return Count(); }
  int ContentWidth() const override { return extent_; }
  void DrawRow(ui::Painter& painter, int row, const ui::Rect& rect) override;

 private:
  // Where a line's text starts: after the level labels in the list's font.
  int TextOffset() const;

  Measure measure_;
  Texts texts_;
  std::vector<Line> lines_;
  int extent_ = 0;
  bool drawing_ = true;
  int top_ = 0;
  std::function<void()> onRefresh_;
  std::function<void(bool)> onLongWork_;
};

// The line as it enters the list: "YYYY/MM/DD " when DateStamp, "hh:mm:ss " when
// TimeStamp, then the text; the time is read once per line from the process's clock.
std::wstring StampedLine(const GuiSettings& settings, const std::wstring& text);

// Moves the queued lines into the list (nothing while the list is not ready).
void FlushLogLines(LogCB& queue, const GuiSettings& settings, LogLines& list, bool listReady);
// Manager, idle: cuts the list to LogScrSize - 128 lines.
void TrimLogList(const GuiSettings& settings, LogLines& list, bool listReady);

}  // namespace gui
