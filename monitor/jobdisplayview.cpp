// The job display's window: caption, tab bar and list, filled from the job shown.
#include "monitor/jobdisplayview.h"

#include <algorithm>
#include <numeric>

#include "foundation/core/wformat.h"
#include "monitor/heldjob.h"
#include "monitor/joblistmodel.h"
#include "monitor/listpane.h"
#include "monitor/mainframe.h"

namespace monitor {

namespace {

// Shows one job at a time in a single list that is emptied and refilled for each of four tabs.
// ShowJob is the entry point: it settles which job is current, holds it while one of the fill
// methods runs, and clears the display if there is none. Task and error records stay in members,
// and rowRecord_ maps each list row to its record, so sorting reorders the map and clicks go
// through it. Summary and details rows are never sorted. Column widths are saved per tab before
// the columns are deleted.
constexpr int kTabTexts[] = {61303, 61304, 61305, 61306};
constexpr int kStrNoOutputs = 166;
constexpr int kStrResetTasks = 169;
constexpr int kCmdResetTasks = 176;
// Outputs take the numbers 200 to 239, and 199 is the disabled entry shown when there are none.
// Other commands of the same menu must stay out of that range.
constexpr int kCmdOutputFirst = 200;
// These three numbers serve both as menu commands and as the string numbers of the menu texts.
constexpr int kCmdEditDetail = 32824;
constexpr int kCmdOpenDetail = 32825;
constexpr int kCmdExploreDetail = 32826;
constexpr int kIdDetailName = 4052;
constexpr int kIdDetailValue = 4053;

}  // namespace

// The actions object gets this object as both its message boxes and its opener. That works inside
// the initialiser list because its constructor only binds the references.
CJobDisplay::CJobDisplay(ui::Frame& frame, nrCMonitor& cache, nrManagerApi23& api, CGJobLogCache& logs,
                               StringLookup strings, JobCommandUi& commandUi, std::function<int64_t(int)> jobAtRow,
                               PluginDescription plugins)
    : frame_(frame),
      cache_(cache),
      api_(api),
      logs_(logs),
      strings_(strings),
      jobAtRow_(std::move(jobAtRow)),
      plugins_(std::move(plugins)),
      actions_(cache, api, commandUi, *this, *this, strings) {
  // A width of -1 means none has been saved, so the default applies.
  for (auto& tab : widths_) std::fill(std::begin(tab), std::end(tab), -1);
  stack_.Add(captionControl_, false);
  stack_.Add(tabs_, false);
  stack_.Add(list_, true);
  caption_.Create(strings_(kStrNoJobShown), kCaptionRaised);
  caption_.SetProperties(4, 0, 0);
  caption_.SetColors(ui::sys::kButtonFace, ui::sys::kButtonShadow, ui::sys::kWindow);
  captionControl_.OnPaint([this](ui::Canvas& canvas, const ui::Rect& rect) { caption_.Paint(canvas, rect); });
  captionControl_.SetFont(0, true);
  // Tabs are added in the order of the JobTab values, since the current tab's index is compared
  // with them directly.
  for (int id : kTabTexts) tabs_.AddTab(strings_(id));
  // The first handler must save the old tab's widths while its columns still exist; the second
  // then rebuilds the list for the new tab.
  tabs_.OnChange([this](int oldTab) { SaveColumnWidths(oldTab); }, [this](int) { ShowJob(kShowTabChanged); });
  list_.SetHeaderHandler(this);
  ui::OnRowMouse(list_, [this](int row, ui::RowMouse kind, int, int) { Clicked(row, kind); });
}

// The list is a member and is destroyed only after this body, so the handler is detached to keep
// it from calling into a half-destroyed object.
CJobDisplay::~CJobDisplay() { list_.SetHeaderHandler(nullptr); }

// Tab and column indices above 9 are ignored here and in Columns, which keeps both within the same
// part of the table.
void CJobDisplay::SaveColumnWidths(int tab) {
  if (tab < 0 || tab > 9) return;
  for (int c = 0; c < list_.ColumnCount() && c <= 9; ++c) widths_[tab][c] = list_.ColumnWidth(c);
}

void CJobDisplay::Clear() {
  list_.SetRowCount(0);
  while (list_.ColumnCount() > 0) list_.DeleteColumn(0);
  rowRecord_.clear();
  sortColumn_ = -1;
}

// Each caption is a pair of string number and alignment: 0 left, 1 right, 2 centre. A width starts
// from the default, or 100 without one, grows to fit the caption, and is then replaced by the
// saved width if there is one. The list must have no columns beforehand, as these are inserted
// from index 0.
void CJobDisplay::Columns(const std::vector<std::pair<int, int>>& captions, const std::vector<int>& defaults) {
  const int tab = tabs_.Current();
  for (size_t c = 0; c < captions.size(); ++c) {
    int width = c < defaults.size() ? defaults[c] : 100;
    // A default width holds its caption beside the sort arrow; a width the user left stays.
    width = std::max(width, list_.HeaderTextWidth(strings_(captions[c].first)) + CGFlatHeader::kCaptionExtras);
    if (tab >= 0 && tab <= 9 && c <= 9 && widths_[tab][c] != -1) width = widths_[tab][c];
    list_.InsertColumn(static_cast<int>(c), strings_(captions[c].first), captions[c].second, width);
  }
  list_.RefreshHeader();
}

// An argument of 0 or more is a row of the job list and selects a new job; the other values redraw
// the current job or show none. The work runs in a fixed order: choose the job, hold it, save the
// widths, empty the list, fill it.
void CJobDisplay::ShowJob(int argument) {
  bool clear = argument == kShowNoJob || ((argument == kShowRefresh || argument == kShowTabChanged) && currentJob_ < 0);
  if (argument >= 0) {
    const int64_t handle = jobAtRow_ ? jobAtRow_(argument) : -1;
    // The row may name a job that has since left the cache, so the handle is looked up before it
    // becomes the current job.
    if (handle < 0 || cache_.FindJob(static_cast<uint32_t>(handle)) < 0)
      clear = true;
    else
      currentJob_ = handle;
  }
  std::unique_ptr<HeldJob> job;
  if (!clear) {
    // Holding can fail even for a known handle; the display is then cleared just as if no job were
    // chosen. The hold lasts until this method returns, which covers the fill methods that take
    // the job by reference.
    job = std::make_unique<HeldJob>(cache_, static_cast<uint32_t>(currentJob_));
    if (!*job) clear = true;
  }
  if (!clear && argument >= 0) {
    caption_.SetText((*job)->UnicodeName());
    captionControl_.Refresh();
    // Must come before the columns are deleted below. Only a newly chosen row needs it, as a
    // change of tab has already saved the widths through its own handler.
    if (!firstShow_) SaveColumnWidths(tabs_.Current());
  }
  // Only a refresh of the tasks tab leaves the list standing, so the user's sort order survives
  // periodic updates. Every other case starts from an empty list.
  const bool inPlace = tabs_.Current() == kTabTasks && argument == kShowRefresh;
  if (!inPlace) {
    list_.SetRowCount(0);
    while (list_.ColumnCount() > 0) list_.DeleteColumn(0);
    rowRecord_.clear();
    sortColumn_ = -1;
  }
  if (clear) {
    // Needed even after the reset above, because a refresh in place skips that and would leave the
    // old job's tasks on screen.
    Clear();
    caption_.SetText(strings_(kStrNoJobShown));
    captionControl_.Refresh();
    currentJob_ = -1;
    return;
  }
  // The error texts outgrow their fixed column: there every cell shows its whole text as a tip.
  ui::SetCellTips(list_, tabs_.Current() == kTabErrors);
  switch (tabs_.Current()) {
    case kTabSummary: ShowSummary(*job->get()); break;
    case kTabTasks: ShowTasks(*job->get(), inPlace); break;
    case kTabDetails: ShowDetails(*job->get()); break;
    case kTabErrors: ShowErrors(*job->get()); break;
    default: break;
  }
  firstShow_ = false;
}

void CJobDisplay::ShowSummary(nrCJob& job) {
  const int w = list_.Bounds().w, q = w / 4;
  // The label column takes a quarter of the list: at 800 pixels the split is 200 and 600. At 300
  // pixels the quarter is only 75, so the fixed widths 120 and 400 are used and the list may
  // scroll.
  Columns({{61234, 0}, {61252, 0}}, {q > 80 ? q : 120, q > 80 ? w - q : 400});
  const auto rows = SummaryRows(job, cache_.GetAverageTaskTimeByHandle(job.Handle()), strings_, plugins_);
  list_.SetRowCount(static_cast<int>(rows.size()));
  for (size_t r = 0; r < rows.size(); ++r) {
    list_.SetRowColour(static_cast<int>(r), FromColorRef(kColourJobText));
    list_.SetCell(static_cast<int>(r), 0, rows[r].label);
    list_.SetCell(static_cast<int>(r), 1, rows[r].value);
  }
  FitLabels();
}

// Runs after the cells are filled, since it measures them. It adds 12 pixels to the widest label
// and only ever widens the column.
void CJobDisplay::FitLabels() {
  // The label column holds its longest label unless the tab has widths the user left.
  const int tab = tabs_.Current();
  if (tab >= 0 && tab <= 9 && widths_[tab][0] != -1) return;
  int width = list_.ColumnWidth(0);
  for (int r = 0; r < list_.RowCount(); ++r) width = std::max(width, list_.TextWidth(list_.Cell(r, 0)) + 12);
  if (width > list_.ColumnWidth(0)) list_.SetColumnWidth(0, width);
}

void CJobDisplay::FillTaskRow(int row, const TaskRow& record) {
  for (int c = 0; c < 6; ++c) list_.SetCell(row, c, record.cells[c]);
}

// The new records are built before anything on screen changes, so their count can decide between
// refilling the rows and rebuilding the list.
void CJobDisplay::ShowTasks(nrCJob& job, bool inPlace) {
  std::vector<TaskRow> rows = TaskRows(job, cache_, strings_);
  // A refresh in place keeps the rows (and their order) while the task count is unchanged.
  if (inPlace && rows.size() == taskRows_.size() && list_.RowCount() == static_cast<int>(rows.size())) {
    taskRows_ = std::move(rows);
    // Each row is filled through rowRecord_, so row positions stay as last sorted even if the new
    // values would now sort differently.
    for (int r = 0; r < list_.RowCount(); ++r) FillTaskRow(r, taskRows_[static_cast<size_t>(rowRecord_[r])]);
    return;
  }
  if (inPlace) {
    list_.SetRowCount(0);
    while (list_.ColumnCount() > 0) list_.DeleteColumn(0);
  }
  // The column order is shared with the cells array of TaskRow and with the column numbers in
  // CompareTaskRows; a change here must be made in all three.
  Columns({{61297, 2}, {61248, 2}, {170, 1}, {61298, 1}, {61245, 0}, {61299, 1}}, {120, 80, 40, 60, 100, 150});
  taskRows_ = std::move(rows);
  rowRecord_.resize(taskRows_.size());
  // Starts as the identity map: row n shows record n until the user sorts.
  std::iota(rowRecord_.begin(), rowRecord_.end(), 0);
  list_.SetRowCount(static_cast<int>(taskRows_.size()));
  for (size_t r = 0; r < taskRows_.size(); ++r) {
    list_.SetRowColour(static_cast<int>(r), FromColorRef(kColourJobText));
    FillTaskRow(static_cast<int>(r), taskRows_[r]);
  }
}

void CJobDisplay::ShowDetails(nrCJob& job) {
  const int w = list_.Bounds().w, f = w / 5;
  // Labels get two fifths of the width because nested names are indented: at 500 pixels the split
  // is 200 and 300. At 250 the fifth is 50, so 120 and 180 are used.
  Columns({{61234, 0}, {61252, 0}}, {f > 60 ? 2 * f : 120, f > 60 ? w - 2 * f : 180});
  const auto rows = DetailRows(job);
  // List rows match the displayable elements one to one and in order. ToggleDetail and DetailsMenu
  // receive the list row as the element number, so no row may be added, dropped or moved here.
  list_.SetRowCount(static_cast<int>(rows.size()));
  for (size_t r = 0; r < rows.size(); ++r) {
    list_.SetRowColour(static_cast<int>(r), FromColorRef(kColourJobText));
    list_.SetCell(static_cast<int>(r), 0, rows[r].label);
    list_.SetCell(static_cast<int>(r), 1, rows[r].value);
  }
  FitLabels();
}

void CJobDisplay::ShowErrors(nrCJob& job) {
  const std::wstring log = logs_.LogText(api_, job.Handle(), job.Job()->UnicodeName);
  errorRows_.clear();
  // A log without any "ERR" leaves the tab blank, without even column headings.
  if (log.find(L"ERR") == std::wstring::npos) return;
  // Either option is enough for the fourth column, which holds date and time together in one text.
  const bool dateColumn = options_.showLogDate || options_.showLogTime;
  std::vector<std::pair<int, int>> columns = {{61297, 0}, {61245, 0}, {61302, 0}};
  if (dateColumn) columns.push_back({61301, 1});
  // Four default widths are always passed; the last goes unused when there is no date column,
  // because Columns runs over the captions.
  Columns(columns, {80, 100, 200, 120});
  errorRows_ = ParseLogErrors(log, options_.showLogDate, options_.showLogTime);
  rowRecord_.resize(errorRows_.size());
  std::iota(rowRecord_.begin(), rowRecord_.end(), 0);
  list_.SetRowCount(static_cast<int>(errorRows_.size()));
  nrTaskManager* tasks = job.Tasks();
  errorTaskCells_.clear();
  for (size_t r = 0; r < errorRows_.size(); ++r) {
    const LogError& e = errorRows_[r];
    // The task number is the fallback text, kept when the job has no such task or the task has no
    // description.
    std::wstring taskCell = fc::WFormat(L"%d", e.task);
    if (tasks != nullptr) {
      const int index = tasks->FindTask(static_cast<uint32_t>(e.task));
      if (index >= 0) {
        QSString::CStr description;
        tasks->ShortTaskDescription(index, description);
        if (description.Data() != nullptr) taskCell = description.Wstr();
      }
    }
    // Kept in step with errorRows_, index for index, so that SortBy can refill the first column
    // without holding the job again.
    errorTaskCells_.push_back(taskCell);
    const int row = static_cast<int>(r);
    list_.SetRowColour(row, FromColorRef(kColourErrorText));
    list_.SetCell(row, 0, taskCell);
    list_.SetCell(row, 1, e.server);
    list_.SetCell(row, 2, e.text);
    if (dateColumn) list_.SetCell(row, 3, e.date);
  }
}

void CJobDisplay::SortBy(int column, bool ascending) {
  const int tab = tabs_.Current();
  // The other two tabs have a meaningful order, and details rows are also addressed by position,
  // so a header click there changes nothing.
  if (tab != kTabTasks && tab != kTabErrors) return;
  sortColumn_ = column;
  sortAscending_ = ascending;
  const int d = ascending ? 1 : -1;
  // Sorts the map and leaves the records where they are. A result of {2, 0, 1} means that the
  // first list row shows record 2. Being stable, the sort keeps the previous order of rows that
  // compare as equal.
  std::stable_sort(rowRecord_.begin(), rowRecord_.end(), [&](int a, int b) {
    const int r = tab == kTabTasks ? CompareTaskRows(taskRows_[a], taskRows_[b], column)
                                   : CompareErrorRows(errorRows_[a], errorRows_[b], column);
    // Multiplying by -1 reverses the order, tie-breaks included, and still gives false for equal
    // rows, as a strict ordering requires.
    return r * d < 0;
  });
  for (size_t r = 0; r < rowRecord_.size(); ++r) {
    const int row = static_cast<int>(r);
    if (tab == kTabTasks) {
      FillTaskRow(row, taskRows_[static_cast<size_t>(rowRecord_[r])]);
    } else {
      const size_t record = static_cast<size_t>(rowRecord_[r]);
      const LogError& e = errorRows_[record];
      list_.SetCell(row, 0, errorTaskCells_[record]);
      list_.SetCell(row, 1, e.server);
      list_.SetCell(row, 2, e.text);
      // The fourth column exists only if the log date or time was shown when the tab was filled,
      // so the list itself is asked and not the options, which may have changed since.
      if (list_.ColumnCount() > 3) list_.SetCell(row, 3, e.date);
    }
  }
  list_.RefreshHeader();
}

void CJobDisplay::HeaderClicked(int index) {
  // A second click on the sorted column reverses it; a click on another column starts ascending.
  SortBy(index, sortColumn_ == index ? !sortAscending_ : true);
}

// The part of the header right of the last column.
void CJobDisplay::DrawHeaderBackground(ui::Canvas& canvas, const ui::Rect& rect) {
  // Looks for the rightmost edge of all header items and fills from there: with columns ending at
  // 500 in a header 640 wide, the last 140 pixels are painted. Nothing is drawn when the columns
  // reach the end.
  int right = 0;
  for (int c = 0; c < list_.ColumnCount(); ++c) {
    const ui::Rect r = list_.HeaderItemRect(c);
    right = std::max(right, r.x + r.w);
  }
  if (right < rect.x + rect.w) canvas.Fill(ui::Rect{right, rect.y, rect.x + rect.w - right, rect.h}, ui::sys::kButtonFace);
}

void CJobDisplay::DrawHeaderItem(ui::Canvas& canvas, int index, const ui::Rect& rect, bool pressed) {
  canvas.Fill(rect, ui::sys::kButtonFace);
  // Swapping highlight and shadow makes the raised frame look sunken while the mouse button is
  // down.
  canvas.Frame3D(rect, pressed ? ui::sys::kButtonShadow : ui::sys::kButtonHighlight,
                 pressed ? ui::sys::kButtonHighlight : ui::sys::kButtonShadow);
  std::wstring text = list_.ColumnText(index);
  // The arrow is part of the text, so it moves with the column's alignment; Columns leaves extra
  // room beside each caption for it.
  if (index == sortColumn_) text += sortAscending_ ? L" \u25B2" : L" \u25BC";
  ui::Rect inner{rect.x + 4, rect.y, rect.w - 8, rect.h};
  const int format = list_.ColumnFormat(index);
  const int align = format == 1 ? ui::kTextRight : (format == 2 ? ui::kTextCentre : ui::kTextLeft);
  canvas.Text(inner, text, ui::sys::kButtonText, align | ui::kTextVCentre | ui::kTextEllipsis);
}

// Each action is given the handle of the current job and finds the job again itself, so one that
// has gone in the meantime is handled there.
void CJobDisplay::Clicked(int row, ui::RowMouse kind) {
  if (currentJob_ < 0 || row < 0) return;
  const uint32_t job = static_cast<uint32_t>(currentJob_);
  const int tab = tabs_.Current();
  if (kind == ui::RowMouse::DoubleClick) {
    if (tab == kTabTasks && row < static_cast<int>(rowRecord_.size())) {
      // The list row is turned into a record through rowRecord_, since after a sort the two
      // differ. A double-click opens the first output.
      actions_.OpenTaskOutput(job, taskRows_[static_cast<size_t>(rowRecord_[row])].task, 0);
    } else if (tab == kTabDetails) {
      // The action returns the text to show, so only this cell is updated and the list keeps its
      // place. No value means that nothing was toggled.
      if (auto value = actions_.ToggleDetail(job, row)) list_.SetCell(row, 1, *value);
    }
  } else if (kind == ui::RowMouse::RightClick) {
    if (tab == kTabTasks) TaskMenu(row);
    if (tab == kTabDetails) DetailsMenu(row);
  }
}

void CJobDisplay::TaskMenu(int row) {
  if (row >= static_cast<int>(rowRecord_.size())) return;
  const uint32_t job = static_cast<uint32_t>(currentJob_);
  const TaskRow& record = taskRows_[static_cast<size_t>(rowRecord_[row])];
  std::vector<ui::MenuItem> items;
  std::vector<std::wstring> outputs;
  // Outputs belong to one task, so with several rows selected they are not fetched and the
  // disabled placeholder appears instead.
  if (list_.SelectedRows().size() == 1) outputs = actions_.TaskOutputs(job, record.task);
  for (size_t n = 0; n < outputs.size(); ++n) items.push_back({kCmdOutputFirst + static_cast<int>(n), outputs[n]});
  if (outputs.empty()) items.push_back({kCmdOutputFirst - 1, strings_(kStrNoOutputs)});
  items.push_back({0, L""});
  items.push_back({kCmdResetTasks, strings_(kStrResetTasks)});
  std::vector<uint32_t> selectedTasks;
  bool resettable = false;
  for (int r : list_.SelectedRows()) {
    if (r >= static_cast<int>(rowRecord_.size())) break;
    const TaskRow& t = taskRows_[static_cast<size_t>(rowRecord_[r])];
    selectedTasks.push_back(t.task);
    // One selected task that is not complete is enough to enable the reset, which then goes to
    // every task collected here, completed ones included.
    if (t.taskState != TASK_COMPLETE) resettable = true;
  }
  const bool control = api_.HasQueueControl();
  const int chosen = ui::PopupMenu(items, [&](int id, bool* checked, bool* enabled) {
    *checked = false;
    if (id == kCmdOutputFirst - 1) *enabled = false;
    // Resetting also requires queue control, asked for once before the menu opens.
    if (id == kCmdResetTasks) *enabled = control && resettable;
  });
  if (chosen == kCmdResetTasks) {
    actions_.ResetTasks(job, selectedTasks);
  } else if (chosen >= kCmdOutputFirst && chosen < kCmdOutputFirst + 40) {
    actions_.OpenTaskOutput(job, record.task, chosen - kCmdOutputFirst);
  }
}

void CJobDisplay::DetailsMenu(int row) {
  const uint32_t job = static_cast<uint32_t>(currentJob_);
  // Besides returning the attributes, this call stores them in the actions object, where
  // EditDetail and the check of the new value read them.
  const auto info = actions_.DetailsMenu(job, row);
  if (!info) return;
  std::vector<ui::MenuItem> items = {{kCmdEditDetail, strings_(kCmdEditDetail)},
                                     {kCmdOpenDetail, strings_(kCmdOpenDetail)},
                                     {kCmdExploreDetail, strings_(kCmdExploreDetail)}};
  const int chosen = ui::PopupMenu(items, [&](int id, bool* checked, bool* enabled) {
    *checked = false;
    // Booleans are changed by double-click, so the text dialog is not offered for type 2. Opening
    // and exploring are offered only for type 3, a file path.
    if (id == kCmdEditDetail) *enabled = info->editable && info->type != 2;
    if (id == kCmdOpenDetail || id == kCmdExploreDetail) *enabled = info->type == 3;
  });
  if (chosen == kCmdEditDetail) EditDetail(row);
  // The document's text goes to the path checks in OpenJobPath and ExploreJobPath and not directly
  // to the opener; this object acts as opener and as message box for both.
  if (chosen == kCmdOpenDetail) OpenJobPath(info->text, false, *this, *this);
  if (chosen == kCmdExploreDetail) ExploreJobPath(info->text, *this, *this);
}

// Works on the element last read by DetailsMenu, so it must follow that call for the same row.
void CJobDisplay::EditDetail(int row) {
  const uint32_t job = static_cast<uint32_t>(currentJob_);
  ui::Dialog dialog(&frame_, actions_.Detail().name);
  dialog.AddLabel(kIdDetailName, actions_.Detail().name);
  dialog.AddEdit(kIdDetailValue, L"", 0);
  dialog.SetText(kIdDetailValue, actions_.Detail().text);
  // The handler captures locals by reference, which holds because RunModal below runs within this
  // same call. Returning false after a refused value leaves the dialog open with the user's text.
  dialog.OnOk([&] {
    const std::wstring text = dialog.Text(kIdDetailValue);
    if (!actions_.ApplyDetailEdit(job, row, text)) return false;
    list_.SetCell(row, 1, text);
    return true;
  });
  dialog.RunModal();
}

// Owned by the main frame, like the error box below, so the message belongs to the program's
// window and not to the list.
void CJobDisplay::Warning(const std::wstring& text) {
  ui::MessageBox(&frame_, text, strings_(kStrTitle), ui::BoxIcon::Warning, ui::BoxButtons::Ok);
}

void CJobDisplay::Error(const std::wstring& text) {
  ui::MessageBox(&frame_, text, strings_(kStrTitle), ui::BoxIcon::Error, ui::BoxButtons::Ok);
}

}  // namespace monitor
