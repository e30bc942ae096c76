// The job list's window: the pane and its rows, state marks and colours, clicks and the
// context menu.
#include "monitor/joblistview.h"

#include <algorithm>

#include "monitor/monitortext.h"
#include "platform/ui/views.h"

namespace monitor {

namespace {

// The mark of each state image (the second set, 7..13, rings the same colours).
ui::Rgb MarkColour(int image) {
  switch (image % 7) {
    case 1: return ui::Rgb{150, 150, 150};  // complete
    case 2: return ui::Rgb{0, 160, 0};      // active or idle
    case 3: return ui::Rgb{200, 0, 0};      // failed servers
    case 4: return ui::Rgb{230, 190, 40};   // waiting
    case 6: return ui::Rgb{70, 110, 220};   // suspended
    default: return ui::Rgb{200, 200, 200};
  }
}

// The job menu of the list's context menu: string id of the text and command.
const std::vector<std::pair<int, int>> kJobMenu = {
    {kCmdActivate, kCmdActivate}, {kCmdSuspend, kCmdSuspend},       {kCmdRestart, kCmdRestart},
    {kCmdPriority, kCmdPriority}, {kCmdJobSettings, kCmdJobSettings}, {kCmdDependencies, kCmdDependencies},
    {kCmdClone, kCmdClone},       {kCmdJobReport, kCmdJobReport},     {kCmdArchive, kCmdArchive},
    {kCmdDelete, kCmdDelete},
};

}  // namespace

const std::vector<ColumnSpec>& JobListColumns() {
  static const std::vector<ColumnSpec> columns = {
      {kJobColName, 140, 13, 0},       {kJobColQueue, 50, 21, 2},      {kJobColPriority, 50, 17, 2},
      {kJobColState, 70, 33, 0},       {kJobColProgress, 80, 9, 0},    {kJobColUser, 80, 9, 0},
      {kJobColApplication, 100, 8, 0}, {kJobColDescription, 120, 8, 0}, {kJobColSubmitted, 100, 64, 0},
      {kJobColStarted, 100, 64, 0},    {kJobColEnded, 100, 64, 0},
  };
  return columns;
}

CJobList::CJobList(ui::Frame& frame, nrCMonitor& cache, nrManagerApi22& api, StringLookup strings,
                         int& sortColumn, int& sortAscending, JobCommandUi& commandUi,
                         std::function<void(int row)> showJob)
    : cache_(cache),
      strings_(strings),
      pane_(frame, strings, [this](int m, int w, int l) { ViewMessage(m, w, l); }),
      model_(cache, api, pane_.Chooser().Columns(), strings, sortColumn, sortAscending, *this),
      commands_(cache, api, commandUi, strings),
      showJob_(std::move(showJob)) {
  pane_.RaiseCaption();
  // A fill taking slices has collected only part of the filter values: the dialog finishes it.
  pane_.SetBeforeFilterDialog([this] { model_.Settle(); });
  ui::OnRowMouse(pane_.List(), [this](int row, ui::RowMouse kind, int, int) { Clicked(row, kind); });
  // The list draws each cell from the model's record of its row when it shows: a rebuild
  // of thousands of rows makes no toolkit item and formats no text.
  pane_.List().SetCellSource([this](int row, int column) {
    return model_.RowText(row, static_cast<int>(pane_.List().ColumnData(column)));
  });
  ui::SetRowColours(pane_.List(), [this](int row, ui::Rgb* colour) {
    *colour = FromColorRef(model_.RowColour(row));
    return true;
  });
  ui::SetRowMarks(pane_.List(), [this](int row, ui::Rgb* fill, bool* ring) {
    if (row < 0 || static_cast<size_t>(row) >= images_.size()) return false;
    const int image = images_[static_cast<size_t>(row)];
    *fill = MarkColour(image);
    *ring = image >= 7;
    return true;
  });
}

void CJobList::SetupColumns(nrXml* settings, TiXmlNode* node) {
  // The state texts and the widest progress text decide those columns' widths.
  std::vector<std::wstring> states;
  for (int state = 0; state <= 5; ++state) states.push_back(strings_(StateTextId(state)));
  // A date column holds a whole date and time.
  const std::wstring when = FormatQueueTime(tag_GTIME{2026, 12, 3, 30, 23, 58, 58, 0});
  const std::map<int, std::vector<std::wstring>> samples = {
      {kJobColState, states},
      {kJobColProgress, {ProgressText(9999, 9999, strings_)}},
      {kJobColSubmitted, {when}},
      {kJobColStarted, {when, strings_(kStrWaiting)}},
      {kJobColEnded, {when, strings_(kStrNotEnded)}}};
  pane_.SetupColumns(L"JobList", JobListColumns(), kJobChooserBarId, settings, node, samples);
  pane_.SetCaption(pane_.Chooser().Columns().FilterDescription(strings_));
}

void CJobList::ViewMessage(int message, int wParam, int lParam) {
  if (message == kMsgColumnsChanged || message == kMsgFilterChanged) {
    pane_.SetCaption(pane_.Chooser().Columns().FilterDescription(strings_));
    model_.Refresh(false);
    if (filtered) filtered();  // the status bar's count follows at the next tick
  } else if (message == kMsgSort) {
    model_.SetSort(wParam, lParam);
  }
}

std::vector<uint32_t> CJobList::SelectedJobs() const {
  std::vector<uint32_t> out;
  for (int row : const_cast<ListPane&>(pane_).List().SelectedRows())
    if (row >= 0 && row < RowCount()) out.push_back(handles_[static_cast<size_t>(row)]);
  // While rows are still being made, the selection they will have.
  return model_.Filling() ? model_.SelectedWhenFilled(std::move(out)) : out;
}

void CJobList::Clicked(int row, ui::RowMouse kind) {
  if (kind == ui::RowMouse::Click) {
    model_.LeftClick(row);
  } else if (kind == ui::RowMouse::RightClick) {
    if (model_.RightClick(row)) ContextMenu();
  }
}

void CJobList::ContextMenu() {
  std::vector<ui::MenuItem> items;
  for (const auto& [text, id] : kJobMenu) items.push_back(ui::MenuItem{id, strings_(text)});
  const int chosen = ui::PopupMenu(items, [this](int id, bool* checked, bool* enabled) {
    *checked = false;
    *enabled = CommandEnabled(id);
  });
  if (chosen != 0) RunCommand(chosen);
}

void CJobList::Clear() {
  model_.Refresh(true);
  model_.Settle();
  DeleteAllRows();
}

uint32_t CJobList::DisplayedJob() const {
  return model_.CurrentJob() < 0 ? kNoJob : static_cast<uint32_t>(model_.CurrentJob());
}

void CJobList::DeleteAllRows() {
  pane_.List().SetRowCount(0);
  handles_.clear();
  images_.clear();
}

int CJobList::FindRow(uint32_t handle) const {
  const auto it = std::find(handles_.begin(), handles_.end(), handle);
  return it == handles_.end() ? -1 : static_cast<int>(it - handles_.begin());
}

bool CJobList::RowSelected(int row) const { return const_cast<ListPane&>(pane_).RowSelected(row); }

void CJobList::SelectRow(int row) { pane_.List().SelectRow(row, true); }

void CJobList::ClearSelection() {
  for (int row = 0; row < RowCount(); ++row) pane_.List().SelectRow(row, false);
}

void CJobList::ReserveRows(int rows) {
  // One change of the table's size instead of one per row.
  if (rows > pane_.List().RowCount()) pane_.List().SetRowCount(rows);
  handles_.reserve(static_cast<size_t>(std::max(rows, 0)));
  images_.reserve(static_cast<size_t>(std::max(rows, 0)));
}

int CJobList::AppendRow(uint32_t handle, int image) {
  const int row = RowCount();
  handles_.push_back(handle);
  images_.push_back(image);
  if (pane_.List().RowCount() <= row) pane_.List().SetRowCount(row + 1);
  return row;
}

void CJobList::InsertRow(int row, uint32_t handle, int image) {
  row = std::clamp(row, 0, RowCount());
  // The list's selection is kept by row: the selected rows from there on move down with
  // their jobs (from the last, so that none is deselected after it was selected).
  std::vector<int> moved;
  for (int selected : pane_.List().SelectedRows())
    if (selected >= row && selected < RowCount()) moved.push_back(selected);
  handles_.insert(handles_.begin() + row, handle);
  images_.insert(images_.begin() + row, image);
  if (pane_.List().RowCount() < RowCount()) pane_.List().SetRowCount(RowCount());
  for (auto it = moved.rbegin(); it != moved.rend(); ++it) {
    pane_.List().SelectRow(*it, false);
    pane_.List().SelectRow(*it + 1, true);
  }
  pane_.List().RefreshRows();
}

void CJobList::SetRowImage(int row, int image) {
  if (row >= 0 && row < RowCount()) images_[static_cast<size_t>(row)] = image;
  pane_.List().RefreshRows();
}

std::vector<int> CJobList::ShownColumns() const { return const_cast<ListPane&>(pane_).ShownColumnIds(); }

void CJobList::SetCells(int, const std::vector<std::wstring>&, uint32_t) {
  // The list draws from the model's records (DrawsOnDemand): a changed row is redrawn.
  pane_.List().RefreshRows();
}

}  // namespace monitor
