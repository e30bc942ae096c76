// CJobDisplay on the ui layer, as the main frame's job display view: the caption with the shown job's name, the tab bar
// (summary, tasks, details, errors) and the list of the current tab, filled from the job
// object held for the time of each build. The content comes from jobdisplaymodel.h; the
// errors tab reads the job log through the log cache.
//
// ShowJob(argument): a job-list row (>= 0), -1 clears, -2 refreshes the job shown (the
// task tab rewrites its rows in place while their count is unchanged), -3 shows the job on
// a newly chosen tab.
//
// User-interface thread only.
#pragma once

#include <functional>
#include <memory>
#include <vector>

#include "monitor/caption.h"
#include "monitor/frameviews.h"
#include "monitor/jobdisplaymodel.h"
#include "monitor/joblogcache.h"
#include "platform/ui/views.h"

namespace monitor {

constexpr int kStrNoJobShown = 61266;
constexpr uint32_t kColourErrorText = 0x0000A0;

class CJobDisplay : public JobDisplayView, public ui::HeaderHandler, public DisplayUi, public DocumentOpener {
 public:
  struct Options {
    bool showLogDate = true;
    bool showLogTime = true;
  };
  CJobDisplay(ui::Frame& frame, nrCMonitor& cache, nrManagerApi23& api, CGJobLogCache& logs, StringLookup strings,
                 JobCommandUi& commandUi, std::function<int64_t(int row)> jobAtRow, PluginDescription plugins);
  ~CJobDisplay() override;
  CJobDisplay(const CJobDisplay&) = delete;
  CJobDisplay& operator=(const CJobDisplay&) = delete;

  ui::Control& Root() { return stack_; }
  ui::ReportList& List() { return list_; }
  ui::TabBar& Tabs() { return tabs_; }
  Options& Settings() { return options_; }
  void ShowJob(int argument);
  // JobDisplayView (the main frame's view of the display)
  void Show(int row) override { ShowJob(row); }
  int64_t CurrentJob() const { return currentJob_; }
  const std::wstring& CaptionText() const { return caption_.Text(); }
  // A click on the list as it reports it.
  void Clicked(int row, ui::RowMouse kind);
  // Sorts tab 1 or 3 by a column (ascending or not); other tabs ignore it.
  void SortBy(int column, bool ascending);
  JobDisplayActions& Actions() { return actions_; }

  // ui::HeaderHandler
  void DrawHeaderItem(ui::Canvas& canvas, int index, const ui::Rect& rect, bool pressed) override;
  void DrawHeaderBackground(ui::Canvas& canvas, const ui::Rect& rect) override;
  bool HeaderPress(int, int) override { return false; }
  bool HeaderRelease(int, int) override { return false; }
  void HeaderClicked(int index) override;
  void HeaderContextMenu(int, int) override {}

  // DisplayUi, DocumentOpener
  void Warning(const std::wstring& text) override;
  void Error(const std::wstring& text) override;
  bool Open(const std::wstring& path) override { return ui::OpenLocalPath(path); }

 private:
  void Clear();
  // The widths of the present columns, as those of that tab.
  void SaveColumnWidths(int tab);
  void Columns(const std::vector<std::pair<int, int>>& captionsAndFormats, const std::vector<int>& defaults);
  void ShowSummary(nrCJob& job);
  // Widens the label column (column 0) to its longest label.
  void FitLabels();
  void ShowTasks(nrCJob& job, bool inPlace);
  void ShowDetails(nrCJob& job);
  void ShowErrors(nrCJob& job);
  void FillTaskRow(int row, const TaskRow& record);
  void TaskMenu(int row);
  void DetailsMenu(int row);
  void EditDetail(int row);

  ui::Frame& frame_;
  nrCMonitor& cache_;
  nrManagerApi23& api_;
  CGJobLogCache& logs_;
  StringLookup strings_;
  std::function<int64_t(int)> jobAtRow_;
  PluginDescription plugins_;
  JobDisplayActions actions_;
  Options options_;
  ui::Stack stack_;
  ui::DrawnControl captionControl_{24};
  ui::TabBar tabs_;
  ui::ReportList list_;
  CGCaption caption_;
  int64_t currentJob_ = -1;
  bool firstShow_ = true;
  int widths_[10][10];
  std::vector<TaskRow> taskRows_;
  std::vector<LogError> errorRows_;
  std::vector<std::wstring> errorTaskCells_;  // per error record: its task cell
  std::vector<int> rowRecord_;  // per list row: its record in taskRows_ or errorRows_
  int sortColumn_ = -1;
  bool sortAscending_ = true;
};

}  // namespace monitor
