// The log list's lines and the rules by which lines enter and leave it.
#include "hosts/gui/loglines.h"

#include <algorithm>

#include "foundation/core/timetext.h"
#include "foundation/core/wformat.h"
#include "hosts/gui/guiids.h"

namespace gui {

// Keeps the log list's lines, paints them and moves queued messages into them. A flush or trim
// turns drawing off, changes the lines, remeasures the width if lines were cut, sets the top row
// and ends with Refresh, which turns drawing on again.
bool LevelLabel(uint32_t level, int* stringId, ui::Rgb* colour) {
  struct Entry {
    uint32_t level;
    int id;
    ui::Rgb colour;
  };
  static constexpr Entry kLabels[] = {
      {LOG_ERROR, kStrLabelError, {192, 0, 0}},     {LOG_WARNING, kStrLabelWarning, {128, 64, 0}},
      {LOG_INFO, kStrLabelInfo, {64, 128, 192}},    {LOG_DEBUG, kStrLabelDebug, {0, 0, 192}},
      {LOG_DEBUGEX, kStrLabelDebugex, {160, 160, 160}},
  };
  for (const Entry& e : kLabels) {
    if (e.level == level) {
      *stringId = e.id;
      *colour = e.colour;
      return true;
    }
  }
  return false;
}

LogLines::LogLines(Measure measure, Texts texts) : measure_(std::move(measure)), texts_(std::move(texts)) {}

void LogLines::Add(const std::wstring& text, uint32_t level) {
  lines_.push_back(Line{text, level});
  const int width = measure_(text) + TextOffset();
  // The extent only grows here, and deleting lines does not shrink it; UpdateHorizontalExtent
  // measures afresh.
  if (extent_ < width) extent_ = width;
}

void LogLines::DeleteFirst() {
  if (!lines_.empty()) lines_.erase(lines_.begin());
  // Moving the top index with the removed line keeps the same lines in view.
  if (top_ > 0) --top_;
}

void LogLines::Reset() {
  lines_.clear();
  extent_ = 0;
  top_ = 0;
}

void LogLines::UpdateHorizontalExtent() {
  if (lines_.empty()) {
    extent_ = 0;
    return;
  }
  if (onLongWork_) onLongWork_(true);
  int widest = 0;
  for (const Line& line : lines_) widest = std::max(widest, measure_(line.text));
  extent_ = widest + TextOffset();
  if (onLongWork_) onLongWork_(false);
}

void LogLines::Refresh() {
  drawing_ = true;
  if (onRefresh_) onRefresh_();
}

void LogLines::DrawRow(ui::Painter& painter, int row, const ui::Rect& rect) {
  if (!drawing_ || row < 0 || row >= Count()) return;
  const Line& line = At(row);
  int labelId = 0;
  ui::Rgb colour;
  // A line with an unknown level still occupies its row but is not painted.
  if (!LevelLabel(line.level, &labelId, &colour)) return;
  painter.FillBackground(rect);
  if (line.text.empty()) return;
  painter.DrawText(rect.x + 10, rect, texts_(labelId), colour);
  painter.DrawText(rect.x + TextOffset(), rect, line.text, painter.TextColour());
}

int LogLines::TextOffset() const {
  // 50 pixels at the usual font sizes; past the widest level label at larger ones.
  int widest = 0;
  for (int id : {kStrLabelError, kStrLabelWarning, kStrLabelInfo, kStrLabelDebug, kStrLabelDebugex})
    widest = std::max(widest, measure_(texts_(id)));
  // A widest label of 30 pixels gives 48, so 50 is used; one of 60 gives 78.
  return std::max(50, 10 + widest + 8);
}

std::wstring StampedLine(const GuiSettings& settings, const std::wstring& text) {
  const bool date = settings.DateStamp.load();
  const bool time = settings.TimeStamp.load();
  if (!date && !time) return text;
  tag_GTIME now{};
  // One clock reading serves both stamps, so date and time cannot straddle midnight.
  gGetLocalTime(&now);
  std::wstring line;
  if (date) line += fc::WFormat(L"%04d/%02d/%02d ", now.year, now.month, now.day);
  if (time) line += fc::WFormat(L"%02d:%02d:%02d ", now.hour, now.minute, now.second);
  return line + text;
}

namespace {

// Deletes lines from the top until keep remain, never the last line.
void CutTo(LogLines& list, int keep) {
  // A small list size can make keep zero or negative: TrimLogList with size 128 asks for 0, and
  // one line stays.
  keep = std::max(keep, 1);
  while (list.Count() > keep) list.DeleteFirst();
}

}  // namespace

void FlushLogLines(LogCB& queue, const GuiSettings& settings, LogLines& list, bool listReady) {
  if (!listReady) return;
  list.SetDrawing(false);
  const int size = settings.LogScrSize.load();
  // The waiting messages alone fill the list, so the old lines are dropped at once instead of one
  // by one from the front.
  if (queue.MessageCount() >= size) list.Reset();
  LogMessage record;
  while (queue.PopMessage(record)) list.Add(StampedLine(settings, record.text), record.type);
  if (list.Count() > size) {
    // At size 2176 the manager keeps 2177 lines. At 2048 the server drops to 1985, leaving room
    // for 63 more before the next cut.
    CutTo(list, settings.program == Program::Manager ? size + 1 : size - 63);
    list.UpdateHorizontalExtent();
  }
  // Done after the cut, because the last index depends on the final count.
  if (settings.AutoScroll.load() != 0 && list.Count() > 0) list.SetTopIndex(list.Count() - 1);
  list.Refresh();
}

void TrimLogList(const GuiSettings& settings, LogLines& list, bool listReady) {
  if (!listReady) return;
  // Leaves 128 lines of room below the size: 2176 trims to 2048.
  const int keep = settings.LogScrSize.load() - 128;
  if (list.Count() <= keep) return;
  list.SetDrawing(false);
  CutTo(list, keep);
  list.UpdateHorizontalExtent();
  if (settings.AutoScroll.load() != 0 && list.Count() > 0) list.SetTopIndex(list.Count() - 1);
  list.Refresh();
}

}  // namespace gui
