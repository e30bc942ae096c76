// The job list's model (CJobList without its window): two ordered lists of job records
// copied from the monitor cache (every job in sort order; the jobs that pass the column
// filters), the row texts, state images and colours, the rebuild and the single-job add
// and update, the sort comparator, the filter values and the selection kept across
// rebuilds. The rows themselves live in a JobRowsView (the list control, or a test's
// recording double), which the model drives.
//
// Reading the cache: a reload (Refresh(true)) and UpdateJob hold the manager interface's
// notification delivery while they read it (an UpdateHold guard, released on every path),
// so the cache does not change between reading its count and its records; AddJob does not
// hold, nor does Refresh(false), which reads only the list's own records. None of
// them fetches a record: the window's thread reads only what the cache holds.
// A reload reads only the records the cache already holds: a job whose record has not
// arrived yet shows its name, place and state, and its other cells stay empty until
// RecordsArrived finds its record (the program loads the records off this thread). So a
// rebuild costs no exchange with the manager, formats each row once and looks no row up.
//
// Filling the rows: a reload's filter values and the rows of a rebuild are taken a slice of
// kFillSlice records at a time when the model is given a way to continue later
// (SetContinuation): each slice leaves the event loop its turn, so that tens of thousands of
// jobs do not hold up the window. Until the last slice the list shows the rows made so far;
// every other call that reads or changes the list first finishes the fill at once, so it
// sees what a fill in one go would have left.
//
// Progress: the percentage is completed / total x 100 in double precision, truncated; a
// job whose task total is 0 shows 0 % and sorts with key 0.
//
// User-interface thread only.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <unordered_map>
#include <vector>

#include "clientapi/monitor.h"
#include "datamodel/api/managerapi.h"
#include "datamodel/jobs/jobrecord.h"
#include "monitor/listcolumns.h"

namespace monitor {

// Column string ids of the job list, in their initial order.
enum JobColumn : int {
  kJobColName = 61256,
  kJobColQueue = 61267,
  kJobColPriority = 61257,
  kJobColState = 61247,
  kJobColProgress = 61258,
  kJobColUser = 61259,
  kJobColApplication = 61260,
  kJobColDescription = 61261,
  kJobColSubmitted = 61262,
  kJobColStarted = 61263,
  kJobColEnded = 61264,
};

// Strings the list shows.
constexpr int kStrUnknown = 61250;
constexpr int kStrComplete = 61210;
constexpr int kStrWaiting = 61236;
constexpr int kStrIdle = 61253;
constexpr int kStrSuspended = 61249;
constexpr int kStrActive = 61205;
constexpr int kStrOneTask = 61246;
constexpr int kStrCritical = 61312;
constexpr int kStrNotEnded = 61271;
constexpr int kStrNoJobsCaption = 157;

// Row text colours (COLORREF, 0x00BBGGRR).
constexpr uint32_t kColourJobText = 0x5C0000;
constexpr uint32_t kColourComplete = 0x5C5C5C;
constexpr uint32_t kColourActive = 0x008000;
constexpr uint32_t kColourFailed = 0x0000C0;

// The fields of a job's record the list shows, sorts and filters by (a whole record is
// about 7 KB, nearly all of it unused text room: thousands of them would be copied and
// zeroed on every rebuild).
struct JobListRecord {
  uint32_t JobHandle = 0;
  std::wstring UnicodeName, Description, User, PlugName;
  tag_GTIME Submitted{}, Started{}, Ended{};
  int32_t JobPriority = 0;
  int32_t DependencyCount = 0;
  int32_t NumberTasks = 0;
  int32_t TasksCompleted = 0;

  JobListRecord() = default;
  explicit JobListRecord(const tag_XmlJob& record) { *this = record; }
  JobListRecord& operator=(const tag_XmlJob& record);
};

// One job as the list holds it (copied by value).
struct JobOrder {
  JobListRecord job;
  int queuePosition = 0;
  int failedServers = 0;
  uint16_t state = 0;  // 0 complete, 1 waiting, 2 active, 3 suspended, 4 idle
  bool selected = false;
  bool loaded = true;  // false: only the handle, name and state are known yet
};

// CGJobOrderList: records in order with the any-selected flag.
struct JobOrderList {
  std::vector<JobOrder> items;
  bool anySelected = false;
  void Clear() {
    items.clear();
    anySelected = false;
  }
  int Find(uint32_t handle) const;
  int Size() const { return static_cast<int>(items.size()); }
};

// The rows of the list control.
class JobRowsView {
 public:
  virtual ~JobRowsView() = default;
  virtual void DeleteAllRows() = 0;
  virtual int RowCount() const = 0;
  // The row whose item data is handle; -1 none.
  virtual int FindRow(uint32_t handle) const = 0;
  virtual uint32_t RowHandle(int row) const = 0;
  virtual bool RowSelected(int row) const = 0;
  // The handles of the selected rows (one pass over the selection).
  virtual std::vector<uint32_t> SelectedHandles() const {
    std::vector<uint32_t> handles;
    for (int row = 0; row < RowCount(); ++row)
      if (RowSelected(row)) handles.push_back(RowHandle(row));
    return handles;
  }
  virtual void SelectRow(int row) = 0;
  // Every row loses its selected and focused state.
  virtual void ClearSelection() = 0;
  // Room for that many rows before they are appended (a full rebuild).
  virtual void ReserveRows(int) {}
  // True when the view draws a row's cells and colour from the model (RowText,
  // RowColour) as the row shows: a rebuild then formats no row, and SetCells only tells
  // that a row changed.
  virtual bool DrawsOnDemand() const { return false; }
  // A row at the end with the handle as item data and that image; its index.
  virtual int AppendRow(uint32_t handle, int image) = 0;
  // The same at row (0..RowCount()): the rows from there on move down one, with their
  // selection.
  virtual void InsertRow(int row, uint32_t handle, int image) = 0;
  virtual void SetRowImage(int row, int image) = 0;
  // The column ids shown, in display order, and the texts for them.
  virtual std::vector<int> ShownColumns() const = 0;
  // The texts and the row's text colour (a COLORREF).
  virtual void SetCells(int row, const std::vector<std::wstring>& cells, uint32_t colour) = 0;
  // The main frame's ShowJob: a row, or -1 for no job.
  virtual void ShowJob(int row) = 0;
};

// Progress text and sort key of a record's counts.
std::wstring ProgressText(int32_t completed, int32_t total, const StringLookup& strings);
int ProgressKey(int32_t completed, int32_t total);
int StateTextId(int state);
// The state image (0..13) of a state, failed-server count and dependency count.
int StateImage(int state, int failedServers, int dependencies);
// The row's text colour from the cache's current state and failed-server count.
uint32_t JobTextColour(int state, int failedServers);

// Every job the cache lists, in queue order, from what it holds (no record is fetched),
// under a hold of api's notifications when api is given. Any thread: the program reads them
// on its load worker so that the window's thread only sorts and shows them (Reload).
std::vector<JobOrder> ReadJobOrders(nrCMonitor& cache, nrManagerApi22* api);
// The same for some jobs, in the order given; a job the cache does not list comes back with
// only its handle and queuePosition -1.
std::vector<JobOrder> ReadJobOrdersOf(nrCMonitor& cache, nrManagerApi22* api, const std::vector<uint32_t>& handles);
// A job listed without its record: its handle and its place in the queue when it was listed.
struct JobPlace {
  uint32_t handle = 0;
  int queuePosition = -1;
};
// The records the cache holds of those jobs, as RecordsArrived reads them (nothing is
// fetched), under a hold of api's notifications when api is given; a job whose record the
// cache does not hold yet is left out. Any thread: the program reads them on its load worker.
std::vector<JobOrder> ReadArrivedRecords(nrCMonitor& cache, nrManagerApi22* api, const std::vector<JobPlace>& jobs);

// Records a fill takes in one turn of the event loop.
inline constexpr int kFillSlice = 1000;

class JobListModel {
 public:
  // sortColumn and sortAscending are the application's process-wide sort state.
  JobListModel(nrCMonitor& cache, nrManagerApi22& api, GListColumns& columns, StringLookup strings,
               int& sortColumn, int& sortAscending, JobRowsView& view);
  JobListModel(const JobListModel&) = delete;
  JobListModel& operator=(const JobListModel&) = delete;

  // How the fill continues after the event loop's turn: later(next) runs next on this
  // thread once the loop has run. Without one (the default) a fill ends in the call that
  // starts it. filled runs after a fill that did not end in that call.
  void SetContinuation(std::function<void(std::function<void()> next)> later, std::function<void()> filled);
  // Ends a fill that is still taking slices (nothing when none is).
  void Settle();
  // True while a fill is taking slices.
  bool Filling() const { return fill_.phase != FillPhase::None; }
  // During a fill: the jobs the selected rows hold once it has ended, in row order, from the
  // selected rows shown so far (shownSelected, in row order). A reload keeps the selection
  // it read at its start.
  std::vector<uint32_t> SelectedWhenFilled(std::vector<uint32_t> shownSelected) const;

  void Refresh(bool reload);
  // Refresh(true) with the jobs read already (ReadJobOrders).
  void Reload(std::vector<JobOrder> jobs);
  // Reads the records the cache has gained for the jobs listed without one and fills their
  // rows in place; with last (no more are coming) the list is sorted and filtered again
  // when its sort column or a filter reads those records.
  void RecordsArrived(bool last);
  // The same from the records read already (ReadArrivedRecords): reads nothing from the
  // cache and holds nothing.
  void RecordsRead(bool last, const std::vector<JobOrder>& arrived);
  // The jobs listed without their record, for ReadArrivedRecords.
  std::vector<JobPlace> JobsWithoutRecord() const;
  // Jobs listed without their record.
  int MissingRecords() const { return missingRecords_; }
  void AddJob(uint32_t handle);
  // The same from jobs read already (ReadJobOrdersOf): reads nothing from the cache; a job
  // the cache did not list (queuePosition -1) or the list holds already is left out.
  void AddJobs(const std::vector<JobOrder>& jobs);
  // The rows of changed jobs from what the cache holds (no record is fetched: a job whose
  // record is marked to be fetched again shows the held record with its current state).
  // Each job touches its own row; a job that enters or leaves the shown rows rebuilds them
  // once for the whole batch, and a job the list does not hold yet gets a row at its sorted
  // place (the others keep theirs: nothing is read, sorted or filtered again).
  void UpdateJob(uint32_t handle);
  // The same from the jobs read already (ReadJobOrdersOf): reads nothing from the cache.
  void UpdateJobs(const std::vector<JobOrder>& jobs);
  // Message 1125.
  void SetSort(int column, int ascending);
  // <0, 0, >0 under the stored sort state.
  int CompareJobs(const JobOrder& a, const JobOrder& b) const;
  bool PassesFilter(const JobOrder& record) const;
  void CollectFilterValues(const JobOrder& record);

  // A row's cell text for a column id and its text colour (a COLORREF), as a view that
  // draws on demand shows them; empty and the job text colour outside the rows.
  std::wstring RowText(int row, int columnId) const;
  uint32_t RowColour(int row) const;
  // Cell text of a column for a record, and the text its filter sees.
  std::wstring CellText(const JobOrder& record, int columnId) const;
  std::wstring FilterText(const JobOrder& record, int columnId) const;

  // Clicks on the list (row -1: none); a right click on a row returns true when the
  // context menu opens.
  void TrackSelection();
  void LeftClick(int row);
  bool RightClick(int row);
  // The row's job handle (item data); -1 outside the rows.
  int64_t JobAtRow(int row) const;
  void Clear() { view_.DeleteAllRows(); }

  int JobCount() const { return full_.Size(); }
  int ShownCount() const { return visible_.Size(); }
  int64_t CurrentJob() const { return currentJob_; }
  const JobOrderList& Full() const { return full_; }
  const JobOrderList& Visible() const { return visible_; }

 private:
  enum class FillPhase { None, Collect, Show };
  struct FillState {
    FillPhase phase = FillPhase::None;
    size_t next = 0;           // the next record of full_ the phase takes
    bool currentShown = false;  // the job last reported is among the selected rows shown
  };
  // Starts taking the reloaded records' filter values (then sorting and showing them).
  void StartCollect();
  // Empties the rows and starts showing full_'s records that pass the filters.
  void StartShow();
  // Takes slices until the fill ends or a slice has been taken and the rest can wait for
  // the loop's next turn (when settle is false).
  void RunFill(bool settle);
  // One slice of the phase; true when the phase has more records.
  bool CollectSlice(size_t count);
  bool ShowSlice(size_t count);
  void FinishShow();
  void SortFull();
  // The reload's part after reading: the kept selection, filter values, sort and rows.
  void TakeJobs(std::vector<JobOrder> jobs);
  // The shown records and rows from the full list (the filters, the kept selection).
  void ShowRows();
  void FillRow(int row, const JobOrder& record);
  // A job read anew at the end of both lists (AddJob), with its place in the list.
  void AppendJob(JobOrder record);
  // A job read anew that the list does not hold, at its sorted place in both lists.
  void InsertJob(const JobOrder& read);
  int AppendRecordRow(const JobOrder& record);
  void ReportNoJob();
  // Reads the cache's job at index into record (the cached record when there is one).
  bool ReadCached(int index, JobOrder& record);
  bool SortNeedsRecords() const;
  // A record that has arrived for a job listed without one: its filter values and its row,
  // where shown (shownAt: handle to visible position).
  void ShowArrived(JobOrder& record, const std::unordered_map<uint32_t, int>& shownAt);
  // The end of a block of records: with last, sorted and filtered again when needed.
  void FinishRecords(bool last);
  // Takes a listed job as read anew and updates its shown row; false when the shown rows
  // must be rebuilt.
  bool TakeUpdate(JobOrder& record, const JobOrder& read);
  // The cache's record of the job at index into record.job; false when it has none
  // (cachedOnly) or cannot give it.
  bool ReadRecord(int index, JobOrder& record, bool cachedOnly);

  nrCMonitor& cache_;
  nrManagerApi22& api_;
  GListColumns& columns_;
  StringLookup strings_;
  int& sortColumn_;
  int& sortAscending_;
  JobRowsView& view_;
  JobOrderList full_, visible_;
  int64_t currentJob_ = -1;  // handle last reported to the main frame; -1 none
  int missingRecords_ = 0;
  bool arrivedSinceReload_ = false;  // records found by RecordsArrived since the last reload
  std::unique_ptr<tag_XmlJob> scratch_ = std::make_unique<tag_XmlJob>();  // one record read from the cache
  FillState fill_;
  std::function<void(std::function<void()>)> later_;
  std::function<void()> filled_;
  bool continuing_ = false;  // a continuation has been asked for and has not run yet
  // Continuations check it: one that outlives the model does nothing.
  std::shared_ptr<char> alive_ = std::make_shared<char>();
};

}  // namespace monitor
