// The job archive's rows, their sort order and the restore and delete batches.
#include "monitor/jobarchive.h"

#include <algorithm>
#include <tuple>

#include "monitor/monitortext.h"

namespace monitor {

namespace {

// Keeps the manager's archived jobs as a sorted list and runs restore and delete requests on them.
// Fetch refills the list and sorts it; SortBy changes the shared sort state and sorts again. Both
// go through Sort, which turns the three-way result of CompareArchivedJobs into a less-than for
// the chosen direction. Batch sends its requests first and then drops the rows that succeeded, so
// the list stays sorted without another pass.
int CompareTexts(const wchar_t* a, const wchar_t* b) {
  if (a[0] == L'\0' || b[0] == L'\0') return 0;
  return CompareUtf16(a, b);
}

// A time record with a calendar date and a time of day in range.
bool ValidDateTime(const tag_GTIME& t) {
  if (!ValidCalendarDate(t.year, t.month, t.day)) return false;
  return t.hour >= 0 && t.hour < 24 && t.minute >= 0 && t.minute < 60 && t.second >= 0 && t.second < 60;
}

// Milliseconds are left out, so 10:15:30.200 and 10:15:30.900 on the same day compare equal.
int CompareTimes(const tag_GTIME& a, const tag_GTIME& b) {
  if (!ValidDateTime(a) || !ValidDateTime(b)) return 0;
  const auto ka = std::make_tuple(a.year, a.month, a.day, a.hour, a.minute, a.second);
  const auto kb = std::make_tuple(b.year, b.month, b.day, b.hour, b.minute, b.second);
  return ka < kb ? -1 : (kb < ka ? 1 : 0);
}

}  // namespace

// The day of month is not tested: a record in which only the day is non-zero counts as not set,
// and RowTexts then shows noEndText.
bool ArchiveTimeSet(const tag_GTIME& t) {
  return t.year != 0 || t.month != 0 || t.dayOfWeek != 0 || t.hour != 0 || t.minute != 0 || t.second != 0 ||
         t.millisecond != 0;
}

int CompareArchivedJobs(const tag_QstArchJobList& a, const tag_QstArchJobList& b, int column) {
  switch (column) {
    case 0:
      return CompareTexts(a.UnicodeName, b.UnicodeName);
    case 1: {
      // An empty user also gives 0 here, so such a pair is ordered by name.
      const int c = CompareTexts(a.User, b.User);
      return c != 0 ? c : CompareTexts(a.UnicodeName, b.UnicodeName);
    }
    case 2:
      return CompareTexts(a.Description, b.Description);
    case 3: {
      const int c = CompareTexts(a.PlugName, b.PlugName);
      return c != 0 ? c : CompareTexts(a.UnicodeName, b.UnicodeName);
    }
    case 4:
      return CompareTimes(a.Submission, b.Submission);
    case 5:
      return CompareTimes(a.EndJob, b.EndJob);
    default:
      return CompareTexts(a.UnicodeName, b.UnicodeName);
  }
}

bool JobArchive::Fetch() {
  jobs_.clear();
  if (api_ == nullptr) return false;
  nrCArchJobList archive;
  if (!api_->GetArchivedJobList(archive)) return false;
  for (int i = 0; i < archive.Count(); ++i) jobs_.push_back(archive[i]);
  Sort();
  return true;
}

void JobArchive::Sort() {
  const int column = sort_.column;
  const bool ascending = sort_.ascending;
  // A stable merge sort: the comparison is not a strict order (empty texts and invalid
  // dates are equal to anything), which it tolerates.
  std::stable_sort(jobs_.begin(), jobs_.end(), [column, ascending](const tag_QstArchJobList& a, const tag_QstArchJobList& b) {
    // Descending tests c > 0 instead of negating the ascending test, so a pair that compares equal
    // yields false in both directions.
    const int c = CompareArchivedJobs(a, b, column);
    return ascending ? c < 0 : c > 0;
  });
}

bool JobArchive::SortBy(int column, bool ascending) {
  // With an empty list the requested order is not stored either, so the shared state keeps its old
  // column and direction.
  if (jobs_.empty() || (column == sort_.column && ascending == sort_.ascending)) return false;
  sort_.column = column;
  sort_.ascending = ascending;
  Sort();
  return true;
}

std::vector<std::wstring> JobArchive::RowTexts(int index, const std::wstring& noEndText) const {
  // at() throws for a bad index; a negative one becomes a huge size_t and is caught the same way.
  const tag_QstArchJobList& j = jobs_.at(static_cast<size_t>(index));
  return {j.UnicodeName, j.User, j.Description, j.PlugName, FormatQueueTime(j.Submission),
          ArchiveTimeSet(j.EndJob) ? FormatQueueTime(j.EndJob) : noEndText};
}

bool JobArchive::CanChange(bool anySelected) const {
  return anySelected && api_ != nullptr && api_->HasQueueControl();
}

int JobArchive::Batch(const std::vector<uint32_t>& handles, bool remove) {
  if (handles.empty() || api_ == nullptr) return 0;
  std::vector<uint32_t> done;
  api_->LockQueueControl(true);
  api_->HoldUpdates();
  for (uint32_t handle : handles) {
    if (remove ? api_->DeleteArchivedJob(handle) : api_->RestoreArchivedJob(handle)) done.push_back(handle);
  }
  api_->ReleaseUpdates();
  api_->LockQueueControl(false);
  // Each handle is searched afresh because erase invalidates iterators into jobs_. With five
  // handles of which three succeeded, three rows go and the result is 2.
  for (uint32_t handle : done) {
    auto it = std::find_if(jobs_.begin(), jobs_.end(), [handle](const tag_QstArchJobList& j) { return j.Handle == handle; });
    if (it != jobs_.end()) jobs_.erase(it);
  }
  return static_cast<int>(handles.size() - done.size());
}

}  // namespace monitor
