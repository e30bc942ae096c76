// CJobList on the ui layer, as the main frame's job list view: the job list's pane (caption, list with its flat header,
// column chooser) driven by JobListModel, the state marks and row colours, the clicks
// and the context menu, and the job commands on the selected rows.
//
// The rows' item data (job handles) are kept beside the list, row for row. Row colours
// come from the cache's current state when a row is filled.
//
// User-interface thread only.
#pragma once

#include <functional>
#include <memory>
#include <vector>

#include "clientapi/monitor.h"
#include "monitor/frameviews.h"
#include "monitor/jobcommands.h"
#include "monitor/joblistmodel.h"
#include "monitor/listpane.h"
#include "platform/ui/views.h"

namespace monitor {

constexpr int kJobChooserBarId = 102;

// The job list's columns (caption id, width, flags, alignment).
const std::vector<ColumnSpec>& JobListColumns();

class CJobList : public JobListView, public JobRowsView {
 public:
  // showJob is the main frame's ShowJob (a row, or -1 for none).
  CJobList(ui::Frame& frame, nrCMonitor& cache, nrManagerApi22& api, StringLookup strings, int& sortColumn,
              int& sortAscending, JobCommandUi& commandUi, std::function<void(int row)> showJob);
  ~CJobList() override = default;
  CJobList(const CJobList&) = delete;
  CJobList& operator=(const CJobList&) = delete;

  void SetupColumns(nrXml* settings, TiXmlNode* node);
  ui::Control& Root() { return pane_.Root(); }
  ListPane& Pane() { return pane_; }
  JobListModel& Model() { return model_; }
  JobCommands& Commands() { return commands_; }

  // The handles of the selected rows, in row order.
  std::vector<uint32_t> SelectedJobs() const;
  bool CommandEnabled(int id) { return commands_.Enabled(id, SelectedJobs()); }
  void RunCommand(int id) { commands_.Run(id, SelectedJobs()); }
  // A click as the list reports it (row -1: none).
  void Clicked(int row, ui::RowMouse kind);

  // JobListView (the main frame's view of the list)
  void Rebuild(bool reload) override { model_.Refresh(reload); }
  void Reload(std::vector<JobOrder> jobs) override { model_.Reload(std::move(jobs)); }
  void AddJob(uint32_t handle) override { model_.AddJob(handle); }
  void AddJobs(const std::vector<JobOrder>& jobs) override { model_.AddJobs(jobs); }
  void UpdateJob(uint32_t handle) override { model_.UpdateJob(handle); }
  void UpdateJobs(const std::vector<JobOrder>& jobs) override { model_.UpdateJobs(jobs); }
  void RecordsArrived(bool last) override { model_.RecordsArrived(last); }
  std::vector<JobPlace> JobsWithoutRecord() const override { return model_.JobsWithoutRecord(); }
  void RecordsRead(bool last, const std::vector<JobOrder>& arrived) override { model_.RecordsRead(last, arrived); }
  void Clear() override;
  uint32_t DisplayedJob() const override;
  int JobCount() const override { return model_.JobCount(); }
  int ShownCount() const override { return model_.ShownCount(); }

  // JobRowsView
  void DeleteAllRows() override;
  int RowCount() const override { return static_cast<int>(handles_.size()); }
  std::vector<uint32_t> SelectedHandles() const override { return SelectedJobs(); }
  bool DrawsOnDemand() const override { return true; }
  int FindRow(uint32_t handle) const override;
  uint32_t RowHandle(int row) const override { return handles_[static_cast<size_t>(row)]; }
  bool RowSelected(int row) const override;
  void SelectRow(int row) override;
  void ClearSelection() override;
  void ReserveRows(int rows) override;
  int AppendRow(uint32_t handle, int image) override;
  void InsertRow(int row, uint32_t handle, int image) override;
  void SetRowImage(int row, int image) override;
  std::vector<int> ShownColumns() const override;
  void SetCells(int row, const std::vector<std::wstring>& cells, uint32_t colour) override;
  void ShowJob(int row) override { showJob_(row); }

  // Called after the shown columns or a filter changed (the frame's status countdown).
  std::function<void()> filtered;

 private:
  void ViewMessage(int message, int wParam, int lParam);
  void ContextMenu();

  nrCMonitor& cache_;
  StringLookup strings_;
  ListPane pane_;
  JobListModel model_;
  JobCommands commands_;
  std::function<void(int)> showJob_;
  std::vector<uint32_t> handles_;
  std::vector<int> images_;
};

}  // namespace monitor
