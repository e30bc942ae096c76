// The job list's model over a fake cache: row texts, images and colours, the rebuild and
// single-job update branches, sorting, filters and the selection kept across rebuilds.
#include <gtest/gtest.h>

#include <deque>
#include <functional>
#include <map>

#include "monitor/joblistmodel.h"
#include "tests/monitor/fakecache.h"

using namespace monitor;
using namespace monitor_test;

namespace {

struct Row {
  uint32_t handle;
  int image;
  bool selected = false;
  std::vector<std::wstring> cells;
};

class FakeRows : public JobRowsView {
 public:
  std::vector<Row> rows;
  std::vector<int> shown{kJobColName, kJobColQueue, kJobColState, kJobColProgress};
  std::vector<int> showJob;
  int rebuilds = 0;
  int formatted = 0;          // SetCells calls
  int appended = 0;           // AppendRow calls
  mutable int searches = 0;   // FindRow calls (each a pass over the rows)

  void DeleteAllRows() override { rows.clear(); ++rebuilds; }
  int RowCount() const override { return static_cast<int>(rows.size()); }
  int FindRow(uint32_t h) const override {
    ++searches;
    for (size_t i = 0; i < rows.size(); ++i)
      if (rows[i].handle == h) return static_cast<int>(i);
    return -1;
  }
  uint32_t RowHandle(int row) const override { return rows[row].handle; }
  bool RowSelected(int row) const override { return rows[row].selected; }
  void SelectRow(int row) override { rows[row].selected = true; }
  void ClearSelection() override {
    for (Row& r : rows) r.selected = false;
  }
  int AppendRow(uint32_t h, int image) override {
    rows.push_back(Row{h, image, false, {}});
    ++appended;
    return RowCount() - 1;
  }
  void InsertRow(int row, uint32_t h, int image) override {
    rows.insert(rows.begin() + row, Row{h, image, false, {}});
  }
  void SetRowImage(int row, int image) override { rows[row].image = image; }
  std::vector<int> ShownColumns() const override { return shown; }
  void SetCells(int row, const std::vector<std::wstring>& cells, uint32_t) override {
    rows[row].cells = cells;
    ++formatted;
  }
  void ShowJob(int row) override { showJob.push_back(row); }
  std::vector<uint32_t> Handles() const {
    std::vector<uint32_t> out;
    for (const Row& r : rows) out.push_back(r.handle);
    return out;
  }
};

void AddJobColumns(GListColumns& columns) {
  for (int id : {kJobColName, kJobColQueue, kJobColPriority, kJobColState, kJobColProgress, kJobColUser,
                 kJobColApplication, kJobColDescription, kJobColSubmitted, kJobColStarted, kJobColEnded}) {
    auto c = std::make_unique<ListColumns>();
    c->id = id;
    c->flags = kColDefault | kColShown | kColTextFilter;
    columns.Add(std::move(c));
  }
}

ListColumns* ColumnOf(GListColumns& columns, int id) {
  for (int i = 0; i < columns.Count(); ++i)
    if (columns.At(RecordIndex{i})->id == id) return columns.At(RecordIndex{i});
  return nullptr;
}

class JobListTest : public ::testing::Test {
 protected:
  JobListTest() { AddJobColumns(columns); }
  ListColumns* Column(int id) { return ColumnOf(columns, id); }
  FakeCache cache;
  FakeApi api;
  GListColumns columns;
  FakeRows rows;
  int sortColumn = -1, sortAscending = -1;
  JobListModel model{cache, api, columns, IdText, sortColumn, sortAscending, rows};
};

TEST(JobListTexts, ProgressImagesAndColours) {
  EXPECT_EQ(ProgressText(29, 100, IdText), L"( 028% ) 0029/0100");
  EXPECT_EQ(ProgressText(58, 100, IdText), L"( 057% ) 0058/0100");
  EXPECT_EQ(ProgressText(1, 1, IdText), L"( 100% ) #61246");
  // A job without tasks shows 0 % and sorts with key 0.
  EXPECT_EQ(ProgressText(0, 0, IdText), L"( 000% ) #61246");
  EXPECT_EQ(ProgressKey(0, 0), 0);
  EXPECT_EQ(ProgressKey(1, 3), 3333);

  struct Case {
    int state, failed, deps, image;
    uint32_t colour;
  } cases[] = {
      {0, 0, 0, 1, 0x5C5C5C}, {1, 0, 0, 4, 0x5C0000}, {2, 0, 0, 2, 0x008000}, {3, 0, 0, 6, 0x5C0000},
      {4, 0, 0, 2, 0x5C0000}, {9, 0, 0, 1, 0x5C0000},
      {1, 1, 0, 3, 0x0000C0},   // waiting with a failed server: image 3, dark red
      {2, 2, 0, 3, 0x0000C0},   // active with failed servers
      {3, 1, 0, 6, 0x5C0000},   // suspended keeps its own image and colour
      {0, 1, 0, 1, 0x5C5C5C},   // so does complete
      {1, 0, 2, 11, 0x5C0000},  // dependencies: the second set of images
      {1, 1, 1, 10, 0x0000C0},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(StateImage(c.state, c.failed, c.deps), c.image) << c.state << " " << c.failed;
    EXPECT_EQ(JobTextColour(c.state, c.failed), c.colour) << c.state << " " << c.failed;
  }
}

TEST_F(JobListTest, RebuildShowsQueueOrderAndCells) {
  tag_XmlJob a = MakeRecord(10, L"Shot A");
  a.NumberTasks = 100;
  a.TasksCompleted = 29;
  cache.Add(a, 2);
  cache.Add(MakeRecord(11, L"Shot B"), 1, 1);
  model.Refresh(true);
  EXPECT_EQ(rows.Handles(), (std::vector<uint32_t>{10, 11}));
  EXPECT_EQ(rows.rows[0].cells, (std::vector<std::wstring>{L"Shot A", L"1", L"#61205", L"( 028% ) 0029/0100"}));
  EXPECT_EQ(rows.rows[1].image, 3);
  EXPECT_EQ(model.JobAtRow(1), 11);
  EXPECT_EQ(model.JobAtRow(2), -1);
  EXPECT_EQ(api.holds, 0);
  EXPECT_EQ(api.calls, (std::vector<std::string>{"hold", "release"}));
}

TEST_F(JobListTest, CellsOfTheOtherColumns) {
  tag_XmlJob r = MakeRecord(5, L"x");
  r.JobPriority = 0;
  JobOrder o{JobListRecord(r), 0, 0, 1, false};
  EXPECT_EQ(model.CellText(o, kJobColPriority), L"#61312");
  EXPECT_EQ(model.CellText(o, kJobColDescription), L" ");
  EXPECT_EQ(model.FilterText(o, kJobColDescription), L"");
  EXPECT_EQ(model.CellText(o, kJobColStarted), L"#61236");
  EXPECT_EQ(model.CellText(o, kJobColEnded), L"#61271");
  // The filter's user value of an empty or "*" user is the unknown text; the cell keeps it.
  EXPECT_EQ(model.FilterText(o, kJobColUser), L"#61250");
  o.job.User = L"*";
  EXPECT_EQ(model.FilterText(o, kJobColUser), L"#61250");
  EXPECT_EQ(model.CellText(o, kJobColUser), L"*");
  o.job.Submitted = tag_GTIME{2026, 12, 1, 14, 9, 5, 7, 0};
  EXPECT_EQ(model.CellText(o, kJobColSubmitted), L"2026-12-14 09:05:07");
  EXPECT_EQ(model.FilterText(o, kJobColSubmitted), L"2026-12-14");
}

TEST_F(JobListTest, AddJobAppendsUnsortedWithListPosition) {
  cache.Add(MakeRecord(20, L"b"));
  model.Refresh(true);
  sortColumn = kJobColName;
  sortAscending = 1;
  cache.Add(MakeRecord(21, L"a"));
  model.AddJob(21);
  model.AddJob(999);  // not cached: nothing
  EXPECT_EQ(rows.Handles(), (std::vector<uint32_t>{20, 21}));
  EXPECT_EQ(model.Full().items[1].queuePosition, 1);
  // The same from jobs read off the window's thread: one held already or not listed by the
  // cache is left out, and nothing is read from the cache.
  cache.Add(MakeRecord(22, L"0"));
  const std::vector<JobOrder> read = ReadJobOrdersOf(cache, &api, {22, 21, 999});
  api.calls.clear();
  model.AddJobs(read);
  EXPECT_TRUE(api.calls.empty());
  EXPECT_EQ(rows.Handles(), (std::vector<uint32_t>{20, 21, 22}));
  EXPECT_EQ(model.Full().items[2].queuePosition, 2);
  model.Refresh(true);
  EXPECT_EQ(rows.Handles(), (std::vector<uint32_t>{22, 21, 20}));
}

TEST_F(JobListTest, UpdateJobBranches) {
  cache.Add(MakeRecord(1, L"alpha"));
  cache.Add(MakeRecord(2, L"beta"));
  model.Refresh(true);
  const int baseRebuilds = rows.rebuilds;

  // In the visible list and passes: the row changes in place.
  cache.jobs[0].state = 2;
  model.UpdateJob(1);
  EXPECT_EQ(rows.rebuilds, baseRebuilds);
  EXPECT_EQ(rows.rows[0].cells[2], L"#61205");
  EXPECT_EQ(rows.rows[0].image, 2);

  // Filter on names beginning with "a".
  ListColumns* name = Column(kJobColName);
  name->FilterEnabled = true;
  name->CurOperator = kOpBeginsWith;
  name->CurOperand = L"a";
  model.Refresh(false);
  EXPECT_EQ(rows.Handles(), (std::vector<uint32_t>{1}));

  // Hidden and still failing: no shown row changes, so nothing is rebuilt.
  int before = rows.rebuilds;
  model.UpdateJob(2);
  EXPECT_EQ(rows.rebuilds, before);
  EXPECT_EQ(rows.Handles(), (std::vector<uint32_t>{1}));

  // Not visible and now passes: rebuild shows it.
  CopyJobTextCut(cache.jobs[1].record.UnicodeName, kJobTextSize, L"also");
  before = rows.rebuilds;
  model.UpdateJob(2);
  EXPECT_EQ(rows.rebuilds, before + 1);
  EXPECT_EQ(rows.Handles(), (std::vector<uint32_t>{1, 2}));

  // Visible and now fails: rebuild hides it.
  CopyJobTextCut(cache.jobs[0].record.UnicodeName, kJobTextSize, L"zeta");
  model.UpdateJob(1);
  EXPECT_EQ(rows.Handles(), (std::vector<uint32_t>{2}));

  // A job the list does not hold yet: a row of its own, no rebuild.
  before = rows.rebuilds;
  cache.Add(MakeRecord(3, L"again"));
  model.UpdateJob(3);
  EXPECT_EQ(rows.Handles(), (std::vector<uint32_t>{2, 3}));
  EXPECT_EQ(rows.rebuilds, before);
  EXPECT_EQ(api.holds, 0);
}

TEST_F(JobListTest, ABatchOfChangedJobsTouchesOnlyTheirRowsAndFetchesNothing) {
  for (uint32_t h = 1; h <= 200; ++h) cache.Add(MakeRecord(h, (L"job" + std::to_wstring(h)).c_str()));
  model.Refresh(true);
  rows.rows[7].selected = true;
  model.TrackSelection();
  const int rebuilds = rows.rebuilds, formatted = rows.formatted;
  // Job 8's record is marked to be fetched again: the row shows the held record with the
  // cache's current state, and the window's thread fetches nothing.
  cache.jobs[7].state = 2;
  cache.jobs[7].cached = false;
  cache.jobs[99].state = 3;
  model.UpdateJobs(ReadJobOrdersOf(cache, &api, {8, 100, 8}));
  EXPECT_EQ(cache.fetches, 0);
  EXPECT_EQ(rows.rebuilds, rebuilds);
  EXPECT_EQ(rows.formatted, formatted + 3);
  EXPECT_EQ(rows.rows[7].cells[2], L"#61205");
  EXPECT_EQ(rows.rows[7].cells[0], L"job8");
  EXPECT_EQ(rows.rows[99].cells[2], L"#61249");
  EXPECT_TRUE(model.Visible().items[7].selected);
  // A job added while its record is not cached is listed by name and state, and filled in
  // by the update that follows its record.
  cache.Add(MakeRecord(201, L"late")).cached = false;
  model.AddJob(201);
  EXPECT_EQ(cache.fetches, 0);
  EXPECT_EQ(model.MissingRecords(), 1);
  EXPECT_EQ(rows.rows[200].cells, (std::vector<std::wstring>{L"late", L"201", L"#61236", L""}));
  cache.jobs[200].cached = true;
  cache.jobs[200].record.TasksCompleted = 1;
  cache.jobs[200].record.NumberTasks = 4;
  model.UpdateJobs(ReadJobOrdersOf(cache, &api, {201}));
  EXPECT_EQ(model.MissingRecords(), 0);
  EXPECT_EQ(rows.rows[200].cells[3], L"( 025% ) 0001/0004");
  EXPECT_EQ(rows.rebuilds, rebuilds);
}

// A batch of changes naming jobs the list does not hold yet (their entry notice came before
// the cache listed them): each takes its sorted place, the other rows stay as they were,
// and the list then shows what a reload shows.
TEST_F(JobListTest, ABatchNamingJobsTheListDoesNotHoldGivesEachARowAtItsSortedPlace) {
  struct Case {
    const char* what;
    int sortColumn, sortAscending;
    bool filtered;  // names beginning with "j" only
  };
  const Case cases[] = {
      {"queue order", -1, -1, false},
      {"names descending", kJobColName, 0, false},
      {"progress, filtered", kJobColProgress, 1, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    cache.jobs.clear();
    rows.rows.clear();
    for (uint32_t h = 1; h <= 40; ++h) {
      cache.Add(MakeRecord(h, (L"job" + std::to_wstring((h * 13) % 40)).c_str()), static_cast<short>(h % 5));
      cache.jobs.back().record.NumberTasks = 40;
      cache.jobs.back().record.TasksCompleted = static_cast<int32_t>((h * 7) % 40);
    }
    sortColumn = c.sortColumn;
    sortAscending = c.sortAscending;
    ListColumns* name = Column(kJobColName);
    name->FilterEnabled = c.filtered;
    name->CurOperator = kOpBeginsWith;
    name->CurOperand = L"j";
    model.Refresh(true);
    rows.rows[3].selected = rows.rows[30].selected = true;
    model.TrackSelection();
    const std::vector<uint32_t> selected = {rows.rows[3].handle, rows.rows[30].handle};
    const int rebuilds = rows.rebuilds, formatted = rows.formatted;

    // Three new jobs, one of them hidden by the filter when there is one, and one named
    // that the cache no longer lists either.
    cache.Add(MakeRecord(41, L"job17b"));
    cache.jobs.back().record.NumberTasks = 40;
    cache.jobs.back().record.TasksCompleted = 20;
    cache.Add(MakeRecord(42, L"other"));
    cache.Add(MakeRecord(43, L"job00")).cached = false;
    api.calls.clear();
    const std::vector<JobOrder> read = ReadJobOrdersOf(cache, &api, {41, 5, 42, 43, 77});
    api.calls.clear();
    model.UpdateJobs(read);
    EXPECT_TRUE(api.calls.empty());
    EXPECT_EQ(cache.fetches, 0);
    EXPECT_EQ(rows.rebuilds, rebuilds);
    // Each new row and job 5's are formatted; no other row is.
    EXPECT_EQ(rows.formatted, formatted + (c.filtered ? 3 : 4));
    EXPECT_EQ(model.MissingRecords(), 1);
    EXPECT_EQ(model.JobCount(), 43);
    for (uint32_t h : selected) EXPECT_TRUE(rows.rows[static_cast<size_t>(rows.FindRow(h))].selected) << h;

    const std::vector<Row> updated = rows.rows;
    model.Refresh(true);
    ASSERT_EQ(rows.rows.size(), updated.size());
    for (size_t i = 0; i < updated.size(); ++i) {
      EXPECT_EQ(updated[i].handle, rows.rows[i].handle) << i;
      EXPECT_EQ(updated[i].cells, rows.rows[i].cells) << i;
      EXPECT_EQ(updated[i].image, rows.rows[i].image) << i;
      EXPECT_EQ(updated[i].selected, rows.rows[i].selected) << i;
    }
    name->FilterEnabled = false;
  }
}

TEST_F(JobListTest, AReloadFromJobsReadOffTheWindowThreadShowsWhatARefreshShows) {
  for (uint32_t h = 1; h <= 300; ++h) {
    cache.Add(MakeRecord(h, (L"job" + std::to_wstring((h * 7) % 300)).c_str()), static_cast<short>(h % 5));
    cache.jobs.back().cached = h % 3 != 0;  // a third listed without their record yet
  }
  sortColumn = kJobColName;
  sortAscending = 1;
  model.Refresh(true);
  rows.rows[5].selected = rows.rows[250].selected = true;
  const std::vector<Row> refreshed = rows.rows;
  const int missing = model.MissingRecords();
  // The jobs as the load's worker reads them; the window's part then reads nothing.
  std::vector<JobOrder> jobs = ReadJobOrders(cache, &api);
  ASSERT_EQ(jobs.size(), 300u);
  api.calls.clear();
  model.Reload(std::move(jobs));
  EXPECT_TRUE(api.calls.empty());
  EXPECT_EQ(cache.fetches, 0);
  EXPECT_EQ(model.MissingRecords(), missing);
  ASSERT_EQ(rows.rows.size(), refreshed.size());
  for (size_t i = 0; i < refreshed.size(); ++i) {
    EXPECT_EQ(rows.rows[i].handle, refreshed[i].handle) << i;
    EXPECT_EQ(rows.rows[i].cells, refreshed[i].cells) << i;
    EXPECT_EQ(rows.rows[i].selected, refreshed[i].selected) << i;
  }
}

TEST_F(JobListTest, SelectionSurvivesRebuildWithoutReload) {
  cache.Add(MakeRecord(1, L"a"));
  cache.Add(MakeRecord(2, L"b"));
  cache.Add(MakeRecord(3, L"c"));
  model.Refresh(true);
  rows.rows[1].selected = true;
  model.LeftClick(1);
  EXPECT_EQ(model.CurrentJob(), 2);
  EXPECT_EQ(rows.showJob.back(), 1);
  model.Refresh(true);  // reload records the selected bytes
  rows.showJob.clear();
  model.SetSort(kJobColName, 0);
  EXPECT_EQ(rows.Handles(), (std::vector<uint32_t>{3, 2, 1}));
  EXPECT_TRUE(rows.rows[1].selected);
  EXPECT_TRUE(rows.showJob.empty());  // the current job is still selected
  // A click on no row clears the selection and reports no job.
  model.LeftClick(-1);
  EXPECT_FALSE(rows.rows[1].selected);
  EXPECT_EQ(rows.showJob.back(), -1);
  EXPECT_FALSE(model.RightClick(-1));
}

// The work a rebuild does grows with the jobs, never with their square, and needs no record
// the cache lacks: each row is formatted once, no row is looked up by its handle, and a job
// without its record is listed by name, place and state until the record arrives.
TEST_F(JobListTest, ARebuildFormatsEachRowOnceAndFetchesNothing) {
  constexpr uint32_t kJobs = 400;
  for (uint32_t h = 1; h <= kJobs; ++h) {
    tag_XmlJob r = MakeRecord(h, (L"job " + std::to_wstring(h)).c_str());
    r.JobPriority = static_cast<int32_t>(1 + h % 7);
    r.NumberTasks = 10;
    cache.Add(r).cached = h % 2 == 0;
  }
  model.Refresh(true);
  rows.rows[3].selected = true;
  rows.rows[8].selected = true;
  rows.formatted = 0;
  rows.searches = 0;
  rows.rebuilds = 0;
  model.Refresh(true);
  EXPECT_EQ(cache.fetches, 0);
  EXPECT_EQ(rows.formatted, static_cast<int>(kJobs));
  EXPECT_EQ(rows.searches, 0);
  EXPECT_EQ(rows.rebuilds, 1);
  EXPECT_EQ(model.MissingRecords(), static_cast<int>(kJobs / 2));
  EXPECT_TRUE(rows.rows[3].selected);
  EXPECT_TRUE(rows.rows[8].selected);
  EXPECT_EQ(rows.rows[0].cells, (std::vector<std::wstring>{L"job 1", L"1", L"#61236", L""}));
  EXPECT_EQ(rows.rows[1].cells[3], L"( 000% ) 0000/0010");

  // A block of records arrives: only their rows are filled, in place.
  for (uint32_t h = 1; h <= 100; ++h) cache.jobs[h - 1].cached = true;
  rows.formatted = 0;
  model.RecordsArrived(false);
  EXPECT_EQ(rows.formatted, 50);
  EXPECT_EQ(rows.rebuilds, 1);
  EXPECT_EQ(rows.searches, 0);
  EXPECT_EQ(model.MissingRecords(), static_cast<int>(kJobs / 2 - 50));
  EXPECT_EQ(rows.rows[0].cells[3], L"( 000% ) 0000/0010");
  // The last block: a sort by priority, which reads the records, is made again once.
  for (FakeJob& j : cache.jobs) j.cached = true;
  sortColumn = kJobColPriority;
  sortAscending = 1;
  model.RecordsArrived(true);
  EXPECT_EQ(model.MissingRecords(), 0);
  EXPECT_EQ(rows.rebuilds, 2);
  EXPECT_EQ(cache.fetches, 0);
  EXPECT_EQ(rows.rows.front().handle, 7u);  // priority 1, first in the queue
  EXPECT_EQ(rows.rows.back().handle, 398u);  // priority 7, last in the queue
  EXPECT_EQ(api.holds, 0);
}

// Records read off the window's thread fill the rows as RecordsArrived does from the cache of
// that moment, and showing them reads nothing and holds nothing.
TEST_F(JobListTest, RecordsReadBeforehandFillTheRowsAsTheCacheOfThatMomentWould) {
  for (uint32_t h = 1; h <= 40; ++h) {
    tag_XmlJob r = MakeRecord(h, (L"job " + std::to_wstring(h)).c_str());
    r.JobPriority = static_cast<int32_t>(1 + h % 7);
    r.NumberTasks = 10;
    cache.Add(r).cached = h % 2 == 0;
  }
  FakeRows other;
  JobListModel fromCache{cache, api, columns, IdText, sortColumn, sortAscending, other};
  model.Refresh(true);
  fromCache.Refresh(true);
  ASSERT_EQ(model.MissingRecords(), 20);
  const auto sameRows = [&] {
    ASSERT_EQ(rows.rows.size(), other.rows.size());
    for (size_t i = 0; i < rows.rows.size(); ++i) {
      EXPECT_EQ(rows.rows[i].handle, other.rows[i].handle) << i;
      EXPECT_EQ(rows.rows[i].image, other.rows[i].image) << i;
      EXPECT_EQ(rows.rows[i].cells, other.rows[i].cells) << i;
    }
  };
  struct Block {
    uint32_t cachedUpTo;  // the jobs whose records the cache holds by then
    bool last;
  };
  for (const Block& block : {Block{20, false}, Block{40, true}}) {
    SCOPED_TRACE(block.cachedUpTo);
    for (uint32_t h = 1; h <= block.cachedUpTo; ++h) cache.jobs[h - 1].cached = true;
    if (block.last) {
      sortColumn = kJobColPriority;  // a sort that reads the records is made again
      sortAscending = 1;
    }
    api.calls.clear();
    const std::vector<JobOrder> arrived = ReadArrivedRecords(cache, &api, model.JobsWithoutRecord());
    EXPECT_EQ(api.calls, (std::vector<std::string>{"hold", "release"}));
    fromCache.RecordsArrived(block.last);
    // The cache moves on before the rows show what was read.
    for (FakeJob& j : cache.jobs) j.record.JobPriority = 9;
    api.calls.clear();
    const int fetches = cache.fetches;
    model.RecordsRead(block.last, arrived);
    EXPECT_TRUE(api.calls.empty());
    EXPECT_EQ(cache.fetches, fetches);
    EXPECT_EQ(model.MissingRecords(), fromCache.MissingRecords());
    sameRows();
    for (uint32_t h = 1; h <= 40; ++h) cache.jobs[h - 1].record.JobPriority = static_cast<int32_t>(1 + h % 7);
  }
  EXPECT_EQ(model.MissingRecords(), 0);
  EXPECT_TRUE(model.JobsWithoutRecord().empty());
  EXPECT_EQ(rows.rows.front().handle, 7u);  // priority 1, first in the queue
}

TEST_F(JobListTest, SortKeysAndTieBreaks) {
  tag_XmlJob a = MakeRecord(1, L"b"), b = MakeRecord(2, L"B"), c = MakeRecord(3, L"a");
  a.JobPriority = 50;
  b.JobPriority = 50;
  c.JobPriority = 10;
  CopyJobTextCut(b.User, kJobTextSize, L"zed");
  JobOrder ra{JobListRecord(a), 0, 0, 1, false}, rb{JobListRecord(b), 1, 0, 1, false},
      rc{JobListRecord(c), 2, 0, 1, false};
  sortColumn = kJobColPriority;
  sortAscending = 1;
  EXPECT_LT(model.CompareJobs(rc, ra), 0);
  EXPECT_LT(model.CompareJobs(ra, rb), 0);  // equal priority: queue position
  sortAscending = 0;
  EXPECT_GT(model.CompareJobs(ra, rb), 0);
  sortColumn = kJobColName;
  sortAscending = 1;
  EXPECT_EQ(model.CompareJobs(ra, rb), 0);  // names compare without case, no fallback
  sortColumn = kJobColUser;
  EXPECT_LT(model.CompareJobs(ra, rb), 0);  // empty user equals: queue position decides
  sortColumn = kJobColProgress;
  ra.job.NumberTasks = 0;  // no tasks: key 0
  rb.job.NumberTasks = 4;
  rb.job.TasksCompleted = 1;
  EXPECT_LT(model.CompareJobs(ra, rb), 0);
  sortColumn = kJobColStarted;
  rb.job.Started = tag_GTIME{2026, 1, 0, 1, 0, 0, 0, 0};
  EXPECT_EQ(model.CompareJobs(ra, rb), 0);  // unset equals every time
  sortColumn = -1;
  sortAscending = -1;
  EXPECT_LT(model.CompareJobs(ra, rc), 0);
}

TEST_F(JobListTest, SortWithFiltersHidingEverythingKeepsStoredSort) {
  cache.Add(MakeRecord(1, L"a"));
  model.Refresh(true);
  ListColumns* name = Column(kJobColName);
  name->FilterEnabled = true;
  name->CurOperator = kOpEqual;
  name->CurOperand = L"nothing";
  model.Refresh(false);
  EXPECT_EQ(model.ShownCount(), 0);
  model.SetSort(kJobColName, 1);
  EXPECT_EQ(sortColumn, -1);
}

TEST_F(JobListTest, FilterValuesAreCollectedOnce) {
  cache.Add(MakeRecord(1, L"a"));
  cache.Add(MakeRecord(2, L"b"));
  model.Refresh(true);
  model.Refresh(true);
  ListColumns* user = Column(kJobColUser);
  EXPECT_EQ(user->operands, (std::vector<std::wstring>{L"#61250"}));
  user->FilterEnabled = true;
  user->CurOperator = kOpEqual;
  user->CurOperand = L"#61250";
  model.Refresh(false);
  EXPECT_EQ(model.ShownCount(), 2);
}

// A reload of thousands of jobs leaves the event loop its turn after each slice: no turn
// takes more than a slice of rows or of filter values, and the rows, their cells, the kept
// selection and the filter values at the end are those of a fill in one go. A call that
// reads or changes the list meanwhile sees the whole list, and the selection asked for
// during the fill is the one it ends with.
TEST_F(JobListTest, AFillOfThousandsOfJobsTakesASlicePerTurnAndEndsAsAFillInOneGo) {
  constexpr uint32_t kJobs = 3 * kFillSlice + 123;  // prime to 7: every name differs
  for (uint32_t h = 1; h <= kJobs; ++h)
    cache.Add(MakeRecord(h, (L"job" + std::to_wstring((h * 7) % kJobs)).c_str()), static_cast<short>(h % 5));
  // The reference: the same jobs, sort and filter, filled in one go.
  GListColumns columnsAtOnce;
  AddJobColumns(columnsAtOnce);
  FakeRows rowsAtOnce;
  JobListModel atOnce{cache, api, columnsAtOnce, IdText, sortColumn, sortAscending, rowsAtOnce};
  for (GListColumns* c : {&columns, &columnsAtOnce}) {
    ListColumns* name = ColumnOf(*c, kJobColName);
    name->FilterEnabled = true;
    name->CurOperator = kOpBeginsWith;
    name->CurOperand = L"job1";
  }
  sortColumn = kJobColName;
  sortAscending = 1;

  std::deque<std::function<void()>> later;
  int filled = 0;
  model.SetContinuation([&](std::function<void()> next) { later.push_back(std::move(next)); }, [&] { ++filled; });
  // Runs the start and then each turn; the most rows and name values any turn added.
  const auto turns = [&](const std::function<void()>& start) {
    int mostRows = 0, turnCount = 0;
    size_t mostValues = 0;
    const auto turn = [&](const std::function<void()>& work) {
      const int rowsBefore = rows.appended;
      const size_t valuesBefore = Column(kJobColName)->operands.size();
      work();
      ++turnCount;
      mostRows = std::max(mostRows, rows.appended - rowsBefore);
      mostValues = std::max(mostValues, Column(kJobColName)->operands.size() - valuesBefore);
    };
    turn(start);
    while (!later.empty()) {
      const std::function<void()> next = std::move(later.front());
      later.pop_front();
      turn(next);
    }
    return std::make_tuple(turnCount, mostRows, mostValues);
  };
  const auto sameRows = [&](const char* when) {
    ASSERT_EQ(rows.rows.size(), rowsAtOnce.rows.size()) << when;
    for (size_t i = 0; i < rows.rows.size(); ++i) {
      EXPECT_EQ(rows.rows[i].handle, rowsAtOnce.rows[i].handle) << when << " " << i;
      EXPECT_EQ(rows.rows[i].cells, rowsAtOnce.rows[i].cells) << when << " " << i;
      EXPECT_EQ(rows.rows[i].selected, rowsAtOnce.rows[i].selected) << when << " " << i;
    }
    EXPECT_EQ(Column(kJobColName)->operands, ColumnOf(columnsAtOnce, kJobColName)->operands) << when;
    EXPECT_EQ(model.ShownCount(), atOnce.ShownCount()) << when;
  };

  atOnce.Refresh(true);
  const auto [turnCount, mostRows, mostValues] = turns([&] { model.Refresh(true); });
  EXPECT_GE(turnCount, 4);
  EXPECT_LE(mostRows, kFillSlice);
  EXPECT_LE(mostValues, static_cast<size_t>(kFillSlice));
  EXPECT_EQ(filled, 1);
  EXPECT_FALSE(model.Filling());
  sameRows("first fill");
  ASSERT_GT(rows.rows.size(), 500u);

  // Two jobs selected far apart; a reload keeps them, and so does the selection asked for
  // in every turn of its fill.
  for (FakeRows* r : {&rows, &rowsAtOnce}) r->rows[2].selected = r->rows[rows.rows.size() - 3].selected = true;
  const std::vector<uint32_t> selected = {rows.rows[2].handle, rows.rows[rows.rows.size() - 3].handle};
  atOnce.Refresh(true);
  model.Refresh(true);
  ASSERT_TRUE(model.Filling());
  while (!later.empty()) {
    std::vector<uint32_t> shown;
    for (const Row& r : rows.rows)
      if (r.selected) shown.push_back(r.handle);
    EXPECT_EQ(model.SelectedWhenFilled(shown), selected);
    const std::function<void()> next = std::move(later.front());
    later.pop_front();
    next();
  }
  sameRows("reload");

  // A sort asked for in the middle of a fill takes the whole list.
  atOnce.Refresh(true);
  atOnce.SetSort(kJobColName, 0);
  model.Refresh(true);
  ASSERT_FALSE(later.empty());
  later.front()();
  later.pop_front();
  ASSERT_TRUE(model.Filling());
  model.SetSort(kJobColName, 0);
  EXPECT_FALSE(model.Filling());
  sameRows("sort during the fill");
  while (!later.empty()) {
    const std::function<void()> next = std::move(later.front());
    later.pop_front();
    next();
  }
  sameRows("after the sort");
}

}  // namespace
