// The job list's records, their filter and sort order, and the rows they give the view.
#include "monitor/joblistmodel.h"

#include <algorithm>
#include <cwchar>
#include <cwctype>
#include <optional>
#include <tuple>
#include <unordered_map>

#include "monitor/frameviews.h"
#include "monitor/heldjob.h"
#include "monitor/monitortext.h"

namespace monitor {

namespace {

// The format must take exactly one int. The 32-character buffer holds the formats used here, "%d"
// and the percent prefix of ProgressText, even for an 11-character value such as -2147483648.
std::wstring Printf(const wchar_t* format, int value) {
  wchar_t buffer[32];
  std::swprintf(buffer, 32, format, value);
  return buffer;
}

// A year of 0 marks a time that was never set. This test is looser than CalendarKey: a time with
// year 50 counts as set and gets a text, yet it has no sort key.
bool TimeSet(const tag_GTIME& t) { return t.year != 0; }

// A comparable calendar value; none for an unset or impossible time.
std::optional<std::tuple<int, int, int, int, int, int>> CalendarKey(const tag_GTIME& t) {
  // The day is checked against 31 whatever the month, so 31 February still gets a key. The key
  // only has to order times, not to name real dates.
  if (t.year < 100 || t.year > 9999 || t.month < 1 || t.month > 12 || t.day < 1 || t.day > 31 || t.hour < 0 ||
      t.hour > 23 || t.minute < 0 || t.minute > 59 || t.second < 0 || t.second > 59)
    return std::nullopt;
  // A tuple compares from the left, so the year decides first and the second last.
  return std::make_tuple(t.year, t.month, t.day, t.hour, t.minute, t.second);
}

// Compares character by character after lowering both sides. The shorter of two texts with the
// same start sorts first, because its terminator 0 is below the other's next character: "job"
// comes before "Job2".
int CompareNoCase(const wchar_t* a, const wchar_t* b) {
  for (;; ++a, ++b) {
    const wint_t x = std::towlower(static_cast<wint_t>(*a));
    const wint_t y = std::towlower(static_cast<wint_t>(*b));
    if (x != y) return x < y ? -1 : 1;
    if (*a == 0) return 0;
  }
}

// Takes 64 bits so that callers can widen first and subtract two 32-bit values without overflow.
int Sign(int64_t v) { return v < 0 ? -1 : (v > 0 ? 1 : 0); }

}  // namespace

// Each text is copied up to its terminator or to kJobTextSize characters, whichever comes first,
// so an array filled to its last character without a terminator is not read past its end.
JobListRecord& JobListRecord::operator=(const tag_XmlJob& r) {
  JobHandle = r.JobHandle;
  UnicodeName.assign(r.UnicodeName, wcsnlen(r.UnicodeName, kJobTextSize));
  Description.assign(r.Description, wcsnlen(r.Description, kJobTextSize));
  User.assign(r.User, wcsnlen(r.User, kJobTextSize));
  PlugName.assign(r.PlugName, wcsnlen(r.PlugName, kJobTextSize));
  Submitted = r.Submitted;
  Started = r.Started;
  Ended = r.Ended;
  JobPriority = r.JobPriority;
  DependencyCount = r.DependencyCount;
  NumberTasks = r.NumberTasks;
  TasksCompleted = r.TasksCompleted;
  return *this;
}

// Linear search, returning the first match or -1. The batch methods build a map by handle instead
// of calling this for each record.
int JobOrderList::Find(uint32_t handle) const {
  for (size_t i = 0; i < items.size(); ++i)
    if (items[i].job.JobHandle == handle) return static_cast<int>(i);
  return -1;
}

// The percentage is cut, not rounded, and a total of 0 gives 0 instead of a division by zero. 1 of
// 3 gives "( 033% ) 0001/0003"; with fewer than two tasks the one-task text takes the place of the
// counts.
std::wstring ProgressText(int32_t completed, int32_t total, const StringLookup& strings) {
  int percent = 0;
  if (total != 0) percent = static_cast<int>(static_cast<double>(completed) / total * 100.0);
  std::wstring text = Printf(L"( %03d%% ) ", percent);
  if (total < 2) return text + strings(kStrOneTask);
  wchar_t counts[48];
  std::swprintf(counts, 48, L"%04d/%04d", completed, total);
  return text + counts;
}

// Sort key in hundredths of a percent, finer than the text shown: 1 of 300 gives 33 and 2 of 300
// gives 66, so they sort apart although both read 000%.
int ProgressKey(int32_t completed, int32_t total) {
  if (total == 0) return 0;
  return static_cast<int>(static_cast<double>(completed) / total * 10000.0);
}

int StateTextId(int state) {
  switch (state) {
    case 0: return kStrComplete;
    case 1: return kStrWaiting;
    case 2: return kStrActive;
    case 3: return kStrSuspended;
    case 4: return kStrIdle;
    default: return kStrUnknown;
  }
}

// Failed servers replace the state's image except in states 0 and 3, and dependencies then move
// the result up by 7. State 2 with one failed server and one dependency goes from 2 to 3 to 10. A
// state outside 0 to 4 starts from image 1.
int StateImage(int state, int failedServers, int dependencies) {
  static constexpr int kImages[] = {1, 4, 2, 6, 2};
  int image = state >= 0 && state <= 4 ? kImages[state] : 1;
  if (state != 0 && state != 3 && failedServers > 0) image = 3;
  if (dependencies > 0) image += 7;
  return image;
}

// The failed-server colour is set last so that it wins over the active colour. Its condition is
// the same as in StateImage; change both together or a row's image and colour will disagree.
uint32_t JobTextColour(int state, int failedServers) {
  uint32_t colour = kColourJobText;
  if (state == 0) colour = kColourComplete;
  if (state == 2) colour = kColourActive;
  if (state != 0 && state != 3 && failedServers > 0) colour = kColourFailed;
  return colour;
}

JobListModel::JobListModel(nrCMonitor& cache, nrManagerApi22& api, GListColumns& columns, StringLookup strings,
                           int& sortColumn, int& sortAscending, JobRowsView& view)
    : cache_(cache), api_(api), columns_(columns), strings_(std::move(strings)), sortColumn_(sortColumn),
      sortAscending_(sortAscending), view_(view) {}

namespace {

// The columns a job listed without its record can show.
bool KnownWithoutRecord(int id) { return id == kJobColName || id == kJobColQueue || id == kJobColState; }

}  // namespace

// The text as the list shows it. FilterText falls back on it for the columns it does not treat
// itself, so a change here can also change what a filter matches.
std::wstring JobListModel::CellText(const JobOrder& r, int id) const {
  const JobListRecord& j = r.job;
  // Without a record, only the name, queue position and state hold real values. The rest stay
  // blank instead of showing defaults such as priority 0, which would read as critical.
  if (!r.loaded && !KnownWithoutRecord(id)) return L"";
  switch (id) {
    case kJobColName: return j.UnicodeName;
    // Positions count from 0 in the model and from 1 on screen.
    case kJobColQueue: return Printf(L"%d", r.queuePosition + 1);
    case kJobColPriority: return j.JobPriority == 0 ? strings_(kStrCritical) : Printf(L"%d", j.JobPriority);
    case kJobColState: return strings_(StateTextId(r.state));
    case kJobColProgress: return ProgressText(j.TasksCompleted, j.NumberTasks, strings_);
    case kJobColUser: return j.User;
    case kJobColApplication: return j.PlugName;
    case kJobColDescription: return j.Description.empty() ? L" " : j.Description;
    case kJobColSubmitted: return FormatQueueTime(j.Submitted);
    case kJobColStarted: return TimeSet(j.Started) ? FormatQueueTime(j.Started) : strings_(kStrWaiting);
    case kJobColEnded: return TimeSet(j.Ended) ? FormatQueueTime(j.Ended) : strings_(kStrNotEnded);
    default: return L"";
  }
}

// The text a filter compares, which differs from the cell for some columns: submitted, started and
// ended go through FormatQueueDate instead of FormatQueueTime, and a user that is empty or "*"
// becomes the unknown text.
std::wstring JobListModel::FilterText(const JobOrder& r, int id) const {
  const JobListRecord& j = r.job;
  if (!r.loaded && !KnownWithoutRecord(id)) return L"";
  switch (id) {
    case kJobColUser: {
      const std::wstring& user = j.User;
      return user.empty() || user == L"*" ? strings_(kStrUnknown) : user;
    }
    // Kept empty here, where CellText puts a single blank in the cell.
    case kJobColDescription: return j.Description;
    case kJobColSubmitted: return FormatQueueDate(j.Submitted);
    case kJobColStarted: return TimeSet(j.Started) ? FormatQueueDate(j.Started) : strings_(kStrWaiting);
    case kJobColEnded: return TimeSet(j.Ended) ? FormatQueueDate(j.Ended) : strings_(kStrNotEnded);
    default: return CellText(r, id);
  }
}

// Offers a record's values to the columns' filter lists. It must take them from FilterText, as
// PassesFilter does, or a value picked from the list would not match the job it came from.
void JobListModel::CollectFilterValues(const JobOrder& record) {
  for (int i = 0; i < columns_.Count(); ++i) {
    const RecordIndex index{i};
    const int id = columns_.At(index)->id;
    // A value not known yet is collected when the record arrives.
    if (record.loaded || KnownWithoutRecord(id)) columns_.AddOperand(index, FilterText(record, id));
  }
}

// A record has to match in each column whose filter is enabled; the first mismatch decides. A
// record not loaded yet is tested with empty text in the columns it cannot fill, so its result can
// change when the record arrives, which FinishRecords deals with.
bool JobListModel::PassesFilter(const JobOrder& record) const {
  if (!columns_.AnyFilterActive()) return true;
  for (int i = 0; i < columns_.Count(); ++i) {
    const RecordIndex index{i};
    const ListColumns* c = columns_.At(index);
    if (c->FilterEnabled && !columns_.Matches(index, FilterText(record, c->id))) return false;
  }
  return true;
}

// Returns a negative value when a goes before b, with the sort direction already applied. Columns
// with tieBreak set fall back on the queue position, also in that direction: sorted descending,
// two jobs of equal priority at positions 2 and 5 come out with 5 first.
int JobListModel::CompareJobs(const JobOrder& a, const JobOrder& b) const {
  const int column = sortColumn_;
  const int direction = sortAscending_ != 0 ? 1 : -1;
  const auto byQueue = [&] { return direction * Sign(int64_t{a.queuePosition} - b.queuePosition); };
  const auto texts = [&](const std::wstring& x, const std::wstring& y) -> int {
    // An empty text counts as equal to any other. This is not transitive: "A" and "B" both equal
    // "" but not each other, which is why the sorts by this comparison are stable merge sorts.
    if (x.empty() || y.empty()) return 0;
    return CompareNoCase(x.c_str(), y.c_str());
  };
  const auto times = [&](const tag_GTIME& x, const tag_GTIME& y) -> int {
    const auto kx = CalendarKey(x), ky = CalendarKey(y);
    if (!kx || !ky) return 0;
    return *kx < *ky ? -1 : (*ky < *kx ? 1 : 0);
  };
  int key = 0;
  // Name, queue, started and ended clear this flag. Jobs equal in those columns compare as 0 and
  // keep the order they had before the stable sort.
  bool tieBreak = true;
  switch (column) {
    case kJobColName: key = texts(a.job.UnicodeName, b.job.UnicodeName); tieBreak = false; break;
    case kJobColQueue: key = Sign(int64_t{a.queuePosition} - b.queuePosition); tieBreak = false; break;
    case kJobColPriority: key = Sign(int64_t{a.job.JobPriority} - b.job.JobPriority); break;
    case kJobColState: key = Sign(int64_t{a.state} - b.state); break;
    case kJobColProgress:
      key = Sign(int64_t{ProgressKey(a.job.TasksCompleted, a.job.NumberTasks)} -
                 ProgressKey(b.job.TasksCompleted, b.job.NumberTasks));
      break;
    case kJobColUser: key = texts(a.job.User, b.job.User); break;
    case kJobColApplication: key = texts(a.job.PlugName, b.job.PlugName); break;
    case kJobColDescription: key = texts(a.job.Description, b.job.Description); break;
    case kJobColSubmitted: key = times(a.job.Submitted, b.job.Submitted); break;
    case kJobColStarted: key = times(a.job.Started, b.job.Started); tieBreak = false; break;
    case kJobColEnded: key = times(a.job.Ended, b.job.Ended); tieBreak = false; break;
    // An unknown column, or -1 for none, leaves key at 0 with the tie break on, so the list falls
    // into queue order.
    default: key = 0; break;
  }
  if (key != 0) return direction * key;
  return tieBreak ? byQueue() : 0;
}

void JobListModel::SortFull() {
  // A merge sort: keys that compare equal to everything (unset times, empty texts) do not
  // form a strict ordering, which an introsort may not be given.
  // The sort orders the records' positions, then each record moves once.
  std::vector<JobOrder>& items = full_.items;
  // After the sort, order[i] is the old position of the record that belongs at i. Sorting indices
  // avoids moving whole records, with their texts, at each merge step.
  std::vector<size_t> order(items.size());
  for (size_t i = 0; i < order.size(); ++i) order[i] = i;
  std::stable_sort(order.begin(), order.end(),
                   [this, &items](size_t a, size_t b) { return CompareJobs(items[a], items[b]) < 0; });
  // Position i takes the record at order[i]: follow each cycle of the permutation.
  for (size_t start = 0; start < order.size(); ++start) {
    // Either the record was in place from the start or an earlier cycle has already put it there.
    // With order {2, 0, 1}, the cycle from 0 holds item 0, moves item 2 to 0 and item 1 to 2, then
    // puts the held item at 1; starts 1 and 2 are skipped.
    if (order[start] == start) continue;
    JobOrder held = std::move(items[start]);
    size_t at = start;
    while (order[at] != start) {
      const size_t from = order[at];
      items[at] = std::move(items[from]);
      // Marks the position as done, so the outer loop does not follow the same cycle again.
      order[at] = at;
      at = from;
    }
    items[at] = std::move(held);
    order[at] = at;
  }
}

// Passes the texts in the order of the view's ShownColumns, so cell n belongs to the nth shown
// column and not to column id n.
void JobListModel::FillRow(int row, const JobOrder& record) {
  // A view that draws from the model needs no texts, only word that the row changed.
  if (view_.DrawsOnDemand()) {
    view_.SetCells(row, {}, JobTextColour(record.state, record.failedServers));
    return;
  }
  std::vector<std::wstring> cells;
  for (int id : view_.ShownColumns()) cells.push_back(CellText(record, id));
  view_.SetCells(row, cells, JobTextColour(record.state, record.failedServers));
}

// The caller has already put the record at the end of visible_, so the new row's number should
// equal its position there. RowText and RowColour rely on that match when a view draws on demand.
int JobListModel::AppendRecordRow(const JobOrder& record) {
  const int row = view_.AppendRow(record.job.JobHandle,
                                  StateImage(record.state, record.failedServers, record.job.DependencyCount));
  if (!view_.DrawsOnDemand()) FillRow(row, record);
  return row;
}

// Row numbers are taken as positions in visible_. A row outside it gives empty text, so a view
// that asks for a row already gone gets a blank cell.
std::wstring JobListModel::RowText(int row, int columnId) const {
  if (row < 0 || row >= visible_.Size()) return L"";
  return CellText(visible_.items[static_cast<size_t>(row)], columnId);
}

uint32_t JobListModel::RowColour(int row) const {
  if (row < 0 || row >= visible_.Size()) return kColourJobText;
  const JobOrder& record = visible_.items[static_cast<size_t>(row)];
  return JobTextColour(record.state, record.failedServers);
}

void JobListModel::ReportNoJob() {
  view_.ShowJob(kShowNoJob);
  currentJob_ = -1;
}

namespace {

// Reads the cache's job at index into record from what the cache holds (the record when
// it has one; else the handle, name and state); false when the index holds no job.
bool ReadHeld(nrCMonitor& cache, int index, JobOrder& record, tag_XmlJob& scratch) {
  // The caller supplies the scratch record so that a loop over many jobs reuses one buffer.
  // ReadHeld leaves queuePosition alone; setting it is up to the caller.
  if (cache.GetCachedJobRecord(index, &scratch)) {
    record.job = scratch;
    record.loaded = true;
    record.failedServers = cache.GetCachedFailedServerCount(index);
  } else {
    // Listed by handle, name and state until the record arrives.
    const uint32_t handle = cache.GetJobHandle(index);
    // All bits set is the cache's answer for an index without a job. The record has not been
    // changed at this point.
    if (handle == 0xFFFFFFFFu) return false;
    // Starts from an empty record so that no field of an earlier job stays behind next to the new
    // handle and name.
    record.job = JobListRecord{};
    record.job.JobHandle = handle;
    QSString::CStr name;
    if (cache.GetJobName(index, name) && !name.IsNull()) record.job.UnicodeName = name.Data();
    record.loaded = false;
    record.failedServers = 0;
  }
  // The state is read separately in both cases, since a job without a record has one too.
  record.state = static_cast<uint16_t>(cache.GetJobState(index));
  return true;
}

}  // namespace

// Pass the api to have notifications held until the function returns, which keeps indices and
// count steady over the loop; pass null when the caller holds them already. Skipped indices leave
// gaps, so queuePosition is the cache's index and not the place in the result.
std::vector<JobOrder> ReadJobOrders(nrCMonitor& cache, nrManagerApi22* api) {
  std::optional<UpdateHold> hold;
  if (api != nullptr) hold.emplace(*api);
  const auto scratch = std::make_unique<tag_XmlJob>();
  std::vector<JobOrder> items;
  const int count = cache.GetJobCount();
  // Filled in place, never regrown.
  items.reserve(static_cast<size_t>(std::max(count, 0)));
  for (int i = 0; i < count; ++i) {
    JobOrder& record = items.emplace_back();
    if (!ReadHeld(cache, i, record, *scratch)) {
      items.pop_back();
      continue;
    }
    record.queuePosition = i;
  }
  return items;
}

// Returns one entry for each handle, in the order given. A job the cache does not list keeps its
// handle and gets queuePosition -1, the mark by which AddJobs, InsertJob's caller and TakeUpdate
// recognise it.
std::vector<JobOrder> ReadJobOrdersOf(nrCMonitor& cache, nrManagerApi22* api, const std::vector<uint32_t>& handles) {
  std::optional<UpdateHold> hold;
  if (api != nullptr) hold.emplace(*api);
  const auto scratch = std::make_unique<tag_XmlJob>();
  std::vector<JobOrder> items(handles.size());
  for (size_t n = 0; n < handles.size(); ++n) {
    JobOrder& record = items[n];
    record.job.JobHandle = handles[n];
    const int i = cache.FindJob(handles[n]);
    record.queuePosition = i;
    if (i < 0 || !ReadHeld(cache, i, record, *scratch)) {
      record.queuePosition = -1;
      record.job.JobHandle = handles[n];
    }
  }
  return items;
}

// Replaces only the job part of the record and leaves it unchanged on failure. The caller sets
// loaded, failedServers and state itself. With cachedOnly the read is limited to what the cache
// already holds.
bool JobListModel::ReadRecord(int index, JobOrder& record, bool cachedOnly) {
  tag_XmlJob& scratch = *scratch_;
  if (!(cachedOnly ? cache_.GetCachedJobRecord(index, &scratch) : cache_.GetJobRecord(index, &scratch))) return false;
  record.job = scratch;
  return true;
}

bool JobListModel::ReadCached(int index, JobOrder& record) { return ReadHeld(cache_, index, record, *scratch_); }

// Without a later function a fill runs to its end inside the call that starts it. With one, it
// goes on slice by slice through later. The filled function is called when a continuation or
// Settle ends the fill, not when the starting call does.
void JobListModel::SetContinuation(std::function<void(std::function<void()>)> later, std::function<void()> filled) {
  later_ = std::move(later);
  filled_ = std::move(filled);
}

// Runs the rest of a fill at once. Methods that change or reorder the records call this first,
// because fill_.next is an index into full_ and would point at the wrong record after a sort or an
// insert.
void JobListModel::Settle() {
  if (!Filling()) return;
  RunFill(true);
  if (filled_) filled_();
}

// Gives the selection as it will be once the running fill ends. In the Show phase the rows made so
// far speak for themselves, and only records from fill_.next on are added: with next at 500,
// records 0 to 499 have had their turn.
std::vector<uint32_t> JobListModel::SelectedWhenFilled(std::vector<uint32_t> shownSelected) const {
  if (fill_.phase == FillPhase::None) return shownSelected;
  std::vector<const JobOrder*> kept;
  // Before the rows are made the list shows the rows of before; the selection is the one
  // the reload kept, in the order the sort will give.
  const size_t from = fill_.phase == FillPhase::Show ? fill_.next : 0;
  // The view still has the old rows here, so its selection is dropped and rebuilt from the flags
  // TakeJobs set.
  if (fill_.phase == FillPhase::Collect) shownSelected.clear();
  for (size_t i = from; i < full_.items.size(); ++i) {
    const JobOrder& record = full_.items[i];
    if (record.selected && PassesFilter(record)) kept.push_back(&record);
  }
  if (fill_.phase == FillPhase::Collect)
    std::stable_sort(kept.begin(), kept.end(), [this](const JobOrder* a, const JobOrder* b) { return CompareJobs(*a, *b) < 0; });
  for (const JobOrder* record : kept) shownSelected.push_back(record->job.JobHandle);
  return shownSelected;
}

// Each pass does one slice, and a settling run takes the whole list as its slice. Collect ends
// with the sort and StartShow, then Show ends with FinishShow. An empty list takes the same path,
// so the view is still cleared and told that no job is shown.
void JobListModel::RunFill(bool settle) {
  bool taken = false;
  while (Filling()) {
    if (taken && !settle) {
      // The rest after the loop's turn; one continuation at a time, which takes whatever
      // fill runs when it comes.
      if (!continuing_) {
        continuing_ = true;
        // The continuation may run after the model is destroyed. The weak pointer expires with
        // alive_, so it is tested before any member is touched.
        later_([this, alive = std::weak_ptr<char>(alive_)] {
          if (alive.expired()) return;
          // Cleared before the fill goes on, or RunFill could not post the next continuation and
          // the fill would stop after this slice.
          continuing_ = false;
          if (!Filling()) return;  // ended meanwhile (Settle)
          RunFill(false);
          if (!Filling() && filled_) filled_();
        });
      }
      return;
    }
    const size_t count = settle ? full_.items.size() : static_cast<size_t>(kFillSlice);
    if (fill_.phase == FillPhase::Collect) {
      // Sorting waits until the last value is collected, as moving records earlier would make
      // fill_.next skip some and repeat others.
      if (!CollectSlice(count)) {
        SortFull();
        StartShow();
      }
    } else if (!ShowSlice(count)) {
      FinishShow();
    }
    taken = true;
  }
}

// Without a reload the records are filtered again but not sorted; a caller that changes the sort
// runs SortFull first.
void JobListModel::Refresh(bool reload) {
  Settle();
  // Showing the rows again reads only the list's own records: the cache is read (and its
  // notifications held) for a reload alone.
  if (reload) {
    TakeJobs(ReadJobOrders(cache_, &api_));
  } else {
    ShowRows();
  }
}

void JobListModel::Reload(std::vector<JobOrder> jobs) { TakeJobs(std::move(jobs)); }

void JobListModel::TakeJobs(std::vector<JobOrder> jobs) {
  // Has to come before the selection is read: during a fill the view may hold only part of the
  // rows, and the selection of the others would be lost.
  Settle();
  // The selection, read once: a record keeps it by its handle.
  std::vector<uint32_t> selected = view_.SelectedHandles();
  // Sorted for the binary search made for each job below.
  std::sort(selected.begin(), selected.end());
  full_.Clear();
  full_.items = std::move(jobs);
  missingRecords_ = 0;
  arrivedSinceReload_ = false;
  for (JobOrder& record : full_.items) {
    if (!record.loaded) ++missingRecords_;
    record.selected = std::binary_search(selected.begin(), selected.end(), record.job.JobHandle);
    if (record.selected) full_.anySelected = true;
  }
  // The filter values in queue order, then the sort and the rows (RunFill).
  fill_ = FillState{FillPhase::Collect, 0, false};
  // The old rows stay in the view until the values are collected and StartShow deletes them.
  RunFill(!later_);
}

void JobListModel::ShowRows() {
  StartShow();
  RunFill(!later_);
}

// Empties visible_ and the view together, since row i must stand for visible record i from the
// first new row on.
void JobListModel::StartShow() {
  visible_.Clear();
  visible_.items.reserve(full_.items.size());
  view_.DeleteAllRows();
  fill_ = FillState{FillPhase::Show, 0, false};
}

// Returns true while records remain. The slice is cut to what is left, so a count beyond the end
// is harmless; an empty list returns false at once.
bool JobListModel::CollectSlice(size_t count) {
  const size_t end = fill_.next + std::min(count, full_.items.size() - fill_.next);
  for (; fill_.next < end; ++fill_.next) CollectFilterValues(full_.items[fill_.next]);
  return fill_.next < full_.items.size();
}

// The slice counts records tested, not rows made, so a strict filter does not make one slice run
// long. Records go into visible_ before their rows are made, so a view drawing on demand finds
// their data.
bool JobListModel::ShowSlice(size_t count) {
  const size_t end = fill_.next + std::min(count, full_.items.size() - fill_.next);
  const size_t first = visible_.items.size();
  for (; fill_.next < end; ++fill_.next) {
    const JobOrder& record = full_.items[fill_.next];
    if (!PassesFilter(record)) continue;
    if (record.selected) visible_.anySelected = true;
    visible_.items.push_back(record);
  }
  // One change of the list's size for the slice.
  view_.ReserveRows(visible_.Size());
  // Row i shows visible record i.
  for (size_t row = first; row < visible_.items.size(); ++row) {
    const JobOrder& record = visible_.items[row];
    AppendRecordRow(record);
    if (!record.selected) continue;
    view_.SelectRow(static_cast<int>(row));
    // The current job counts as still shown only if its row is also selected. The answer is kept
    // in fill_ because the job may turn up in any slice.
    if (currentJob_ >= 0 && record.job.JobHandle == static_cast<uint32_t>(currentJob_)) fill_.currentShown = true;
  }
  return fill_.next < full_.items.size();
}

// The flag is copied out before fill_ is reset, and the reset comes before the report, so the view
// is called with the fill already over.
void JobListModel::FinishShow() {
  const bool currentShown = fill_.currentShown;
  fill_ = FillState{};
  if (!currentShown) ReportNoJob();
}

// Name, queue position and state are known before the record, so a sort by them does not change
// when records arrive.
bool JobListModel::SortNeedsRecords() const {
  return sortColumn_ >= 0 && !KnownWithoutRecord(sortColumn_);
}

// Fills in records from the cache for the jobs still listed without one. Rows are updated in
// place, so the positions in shownAt stay valid through the loop; sorting and filtering again
// waits for the last batch.
void JobListModel::RecordsArrived(bool last) {
  Settle();
  if (missingRecords_ > 0) {
    UpdateHold hold(api_);
    std::unordered_map<uint32_t, int> shownAt;  // handle -> visible position (= row)
    for (int i = 0; i < visible_.Size(); ++i) shownAt.emplace(visible_.items[static_cast<size_t>(i)].job.JobHandle, i);
    const int count = cache_.GetJobCount();
    int missing = 0;
    for (JobOrder& record : full_.items) {
      if (record.loaded) continue;
      const uint32_t handle = record.job.JobHandle;
      // The cache's index is the job's place at the reload unless the queue changed since.
      int index = record.queuePosition;
      if (index >= count || cache_.GetJobHandle(index) != handle) index = cache_.FindJob(handle);
      // Reads only what the cache holds. A job still without its record is counted again and waits
      // for a later call.
      if (index < 0 || !ReadRecord(index, record, true)) {
        ++missing;
        continue;
      }
      record.loaded = true;
      record.failedServers = cache_.GetCachedFailedServerCount(index);
      record.state = static_cast<uint16_t>(cache_.GetJobState(index));
      ShowArrived(record, shownAt);
    }
    missingRecords_ = missing;
  }
  // Called even when nothing is missing, as an earlier batch may have left the sort and filter to
  // be done by the last one.
  FinishRecords(last);
}

// Updates the job's row where it stands, even if its place or filter result has changed. A job
// without a row only adds its filter values here and can gain a row in FinishRecords.
void JobListModel::ShowArrived(JobOrder& record, const std::unordered_map<uint32_t, int>& shownAt) {
  arrivedSinceReload_ = true;
  CollectFilterValues(record);
  const uint32_t handle = record.job.JobHandle;
  const auto shown = shownAt.find(handle);
  if (shown == shownAt.end()) return;
  JobOrder& copy = visible_.items[static_cast<size_t>(shown->second)];
  // The shown copy carries the selection that TrackSelection follows, so its flag is kept across
  // the copy from full_.
  const bool selected = copy.selected;
  copy = record;
  copy.selected = selected;
  int row = shown->second;
  // The row is normally the visible position. If the view has another job there, it is looked up
  // by handle so that the wrong row is not overwritten.
  if (row >= view_.RowCount() || view_.RowHandle(row) != handle) row = view_.FindRow(handle);
  if (row < 0) return;
  view_.SetRowImage(row, StateImage(record.state, record.failedServers, record.job.DependencyCount));
  FillRow(row, record);
}

// Gives ReadArrivedRecords its input, whose result goes to RecordsRead. The handles and places are
// copies, so that read does not need the model.
std::vector<JobPlace> JobListModel::JobsWithoutRecord() const {
  std::vector<JobPlace> jobs;
  if (missingRecords_ == 0) return jobs;
  for (const JobOrder& record : full_.items)
    if (!record.loaded) jobs.push_back(JobPlace{record.job.JobHandle, record.queuePosition});
  return jobs;
}

// Does the work of RecordsArrived with records the caller has read, without touching the cache.
// They are matched by handle, and the list's own queuePosition and selected flag are kept.
void JobListModel::RecordsRead(bool last, const std::vector<JobOrder>& arrived) {
  Settle();
  if (missingRecords_ > 0 && !arrived.empty()) {
    std::unordered_map<uint32_t, const JobOrder*> read;
    for (const JobOrder& r : arrived) read.emplace(r.job.JobHandle, &r);
    std::unordered_map<uint32_t, int> shownAt;  // handle -> visible position (= row)
    for (int i = 0; i < visible_.Size(); ++i) shownAt.emplace(visible_.items[static_cast<size_t>(i)].job.JobHandle, i);
    int missing = 0;
    for (JobOrder& record : full_.items) {
      if (record.loaded) continue;
      const auto found = read.find(record.job.JobHandle);
      if (found == read.end()) {
        ++missing;
        continue;
      }
      const JobOrder& r = *found->second;
      record.job = r.job;
      record.loaded = true;
      record.failedServers = r.failedServers;
      record.state = r.state;
      ShowArrived(record, shownAt);
    }
    missingRecords_ = missing;
  }
  FinishRecords(last);
}

// Jobs whose record is still not cached are left out, so the result can be shorter than the input.
// RecordsRead marks the jobs as loaded when it takes them.
std::vector<JobOrder> ReadArrivedRecords(nrCMonitor& cache, nrManagerApi22* api, const std::vector<JobPlace>& jobs) {
  std::optional<UpdateHold> hold;
  if (api != nullptr) hold.emplace(*api);
  const auto scratch = std::make_unique<tag_XmlJob>();
  std::vector<JobOrder> records;
  const int count = cache.GetJobCount();
  for (const JobPlace& place : jobs) {
    // The cache's index is the job's place at the reload unless the queue changed since.
    int index = place.queuePosition;
    if (index < 0 || index >= count || cache.GetJobHandle(index) != place.handle) index = cache.FindJob(place.handle);
    if (index < 0 || !cache.GetCachedJobRecord(index, scratch.get())) continue;
    JobOrder& record = records.emplace_back();
    record.job = *scratch;
    record.queuePosition = place.queuePosition;
    record.failedServers = cache.GetCachedFailedServerCount(index);
    record.state = static_cast<uint16_t>(cache.GetJobState(index));
  }
  return records;
}

// Rebuilds the rows only when arrived values can matter. Sorted by name with no filter active, the
// rows ShowArrived updated are already right and stay as they are; sorted by user, the list is
// sorted and shown again.
void JobListModel::FinishRecords(bool last) {
  if (!last || !arrivedSinceReload_) return;
  arrivedSinceReload_ = false;
  const bool sort = SortNeedsRecords();
  if (sort) SortFull();
  if (sort || columns_.AnyFilterActive()) Refresh(false);
}

void JobListModel::AddJob(uint32_t handle) {
  Settle();
  const int i = cache_.FindJob(handle);
  if (i < 0) return;
  JobOrder record;
  // A job whose record the cache does not hold yet is listed by name and state until the
  // record arrives (RecordsArrived or UpdateJob).
  if (!ReadCached(i, record)) return;
  AppendJob(std::move(record));
}

// Skips jobs the cache did not list and those the list already has. Since Find sees jobs just
// appended, a handle given twice is added once.
void JobListModel::AddJobs(const std::vector<JobOrder>& jobs) {
  Settle();
  for (const JobOrder& read : jobs) {
    if (read.queuePosition < 0 || full_.Find(read.job.JobHandle) >= 0) continue;
    AppendJob(read);
  }
}

void JobListModel::AppendJob(JobOrder record) {
  record.selected = false;
  if (!record.loaded) ++missingRecords_;
  // A new job is put at the end of the queue whatever position was read: in a list of three it
  // gets position 3 and shows as 4.
  record.queuePosition = full_.Size();
  full_.items.push_back(record);
  CollectFilterValues(record);
  if (!PassesFilter(record)) return;
  visible_.items.push_back(record);
  AppendRecordRow(record);
}

// The hold covers only the read and ends before the view is updated. Null is passed because the
// hold is already taken here.
void JobListModel::UpdateJob(uint32_t handle) {
  Settle();
  std::vector<JobOrder> jobs;
  {
    UpdateHold hold(api_);
    jobs = ReadJobOrdersOf(cache_, nullptr, {handle});
  }
  UpdateJobs(jobs);
}

// Takes all the updates first and rebuilds the rows at most once, even if several jobs enter or
// leave the filter.
void JobListModel::UpdateJobs(const std::vector<JobOrder>& jobs) {
  Settle();
  bool rebuild = false;
  for (const JobOrder& read : jobs) {
    const int at = full_.Find(read.job.JobHandle);
    if (at < 0) {
      // A job the list does not hold yet (the cache listed it after the notice that it
      // entered the queue) takes its sorted place; one the cache does not list either has
      // left the queue, whose notice rebuilds the list.
      if (read.queuePosition >= 0) InsertJob(read);
      continue;
    }
    if (!TakeUpdate(full_.items[static_cast<size_t>(at)], read)) rebuild = true;
  }
  if (rebuild) ShowRows();
}

void JobListModel::InsertJob(const JobOrder& read) {
  JobOrder record = read;
  record.selected = false;
  if (!record.loaded) ++missingRecords_;
  CollectFilterValues(record);
  // After the jobs it sorts equal with, as the merge sort of a rebuild leaves a job read
  // after them.
  const auto before = [this](const JobOrder& a, const JobOrder& b) { return CompareJobs(a, b) < 0; };
  // With names A, B, B, D, a new B goes to index 3, after its equals and before D.
  full_.items.insert(std::upper_bound(full_.items.begin(), full_.items.end(), record, before), record);
  if (!PassesFilter(record)) return;
  const auto shown = std::upper_bound(visible_.items.begin(), visible_.items.end(), record, before);
  // Worked out before the insert, which invalidates the iterator. The same index is used for
  // visible_ and the view, so the rows below move down together in both.
  const int row = static_cast<int>(shown - visible_.items.begin());
  visible_.items.insert(shown, record);
  view_.InsertRow(row, record.job.JobHandle,
                  StateImage(record.state, record.failedServers, record.job.DependencyCount));
  FillRow(row, record);
}

// Updates the record in full_ and returns false when its row cannot be updated in place, which
// makes UpdateJobs rebuild. A job that is neither shown nor passes the filter needs no row work
// and returns true.
bool JobListModel::TakeUpdate(JobOrder& record, const JobOrder& read) {
  const uint32_t handle = record.job.JobHandle;
  // A job the cache no longer lists keeps what the list holds (queuePosition -1); else the
  // list takes the job's state and, when the cache holds it, its record.
  if (read.queuePosition >= 0) {
    // A read without a record changes only the state, so a record the list already has is not
    // replaced by blanks.
    if (read.loaded) {
      record.job = read.job;
      record.failedServers = read.failedServers;
      // The first record for this job: it no longer counts as missing, and its values can now join
      // the filter lists.
      if (!record.loaded) {
        record.loaded = true;
        --missingRecords_;
        CollectFilterValues(record);
      }
    }
    record.state = read.state;
  }
  const bool passes = PassesFilter(record);
  const int shown = visible_.Find(handle);
  if (shown >= 0 && passes) {
    const bool selected = visible_.items[static_cast<size_t>(shown)].selected;
    visible_.items[static_cast<size_t>(shown)] = record;
    visible_.items[static_cast<size_t>(shown)].selected = selected;
  } else if (shown >= 0 || passes) {
    return false;  // the job enters or leaves the shown rows
  }
  if (shown < 0) return true;
  int row = shown;
  if (row >= view_.RowCount() || view_.RowHandle(row) != handle) row = view_.FindRow(handle);
  if (row < 0) return false;
  view_.SetRowImage(row, StateImage(record.state, record.failedServers, record.job.DependencyCount));
  FillRow(row, record);
  return true;
}

// With no rows shown the request is dropped, and the column and direction stay as they were.
void JobListModel::SetSort(int column, int ascending) {
  Settle();
  if (visible_.Size() == 0) return;
  if (column == sortColumn_ && ascending == sortAscending_) return;
  sortColumn_ = column;
  sortAscending_ = ascending;
  SortFull();
  Refresh(false);
}

// Brings the selected flags of visible_ in line with the view, matching by handle and not by row
// number. With nothing selected the current job is forgotten, so a later click on the same job
// shows it again.
void JobListModel::TrackSelection() {
  Settle();
  for (JobOrder& record : visible_.items) record.selected = false;
  visible_.anySelected = false;
  bool any = false;
  for (int row = 0; row < view_.RowCount(); ++row) {
    if (!view_.RowSelected(row)) continue;
    any = true;
    const int at = visible_.Find(view_.RowHandle(row));
    if (at >= 0) {
      visible_.items[at].selected = true;
      visible_.anySelected = true;
    }
  }
  if (!any) currentJob_ = -1;
}

void JobListModel::LeftClick(int row) {
  Settle();
  TrackSelection();
  if (row < 0 || row >= view_.RowCount()) {
    view_.ClearSelection();
    view_.ShowJob(kShowNoJob);
    return;
  }
  const uint32_t handle = view_.RowHandle(row);
  // The sign is tested before the cast, as -1 for no job would otherwise equal the handle
  // 0xFFFFFFFF. A second click on the current job does not build the display again.
  if (currentJob_ < 0 || handle != static_cast<uint32_t>(currentJob_)) {
    currentJob_ = handle;
    view_.ShowJob(row);
  }
}

// On a row it acts as a left click, so the display follows the job under the pointer, and returns
// true. Off the rows it only tracks the selection and leaves the display alone.
bool JobListModel::RightClick(int row) {
  Settle();
  if (row < 0 || row >= view_.RowCount()) {
    TrackSelection();
    return false;
  }
  LeftClick(row);
  return true;
}

// Returns 64 bits so that -1 for no row cannot be confused with a 32-bit handle.
int64_t JobListModel::JobAtRow(int row) const {
  if (row < 0 || row >= view_.RowCount()) return -1;
  return view_.RowHandle(row);
}

}  // namespace monitor
