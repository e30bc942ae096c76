// CJobArchive as program logic: the manager's archived jobs, their order, their row texts
// and the restore and delete batches (the dialog window is in monitordialogs.h).
//
// The archive comes from one request (GetArchivedJobList) and is sorted by the sort state,
// which all openings of the dialog share during the program's run (column 0 ascending at
// start). Columns 0 to 3 (name, user, description, plug-in) compare by UTF-16 code units,
// where an empty text is equal to anything; equal users or plug-ins are then ordered by
// name. Columns 4 and 5 compare the submission and end times as calendar dates, where an
// invalid date is equal to anything. Descending reverses the comparison.
//
// A batch (restore or delete) runs as one: lock queue control, hold updates, one request per
// job in list order, release updates, unlock queue control. Only the jobs whose request
// succeeded leave the dialog's list; a job whose request failed (control lost, manager
// refused) keeps its row and the batch reports how many failed, so a failure never looks
// like a done restore or a done permanent delete.
//
// User-interface thread only.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "datamodel/api/managerapi.h"
#include "datamodel/records/recordlists.h"

namespace monitor {

struct ArchiveSortState {
  int column = 0;
  bool ascending = true;
};

// Columns: title string and width.
inline constexpr int kArchiveColumns[6][2] = {{61256, 90}, {61259, 65}, {61261, 90}, {61404, 80}, {61262, 135}, {61405, 135}};
inline constexpr int kStrArchiveNoEnd = 61271;
inline constexpr int kStrArchiveFailed = 61383;
inline constexpr int kStrArchiveDeleteQuestion = 61384;

// <0, 0 or >0 by the column as ascending order sees it.
int CompareArchivedJobs(const tag_QstArchJobList& a, const tag_QstArchJobList& b, int column);
// Whether an end time is set (any field but the day is non-zero).
bool ArchiveTimeSet(const tag_GTIME& time);

class JobArchive {
 public:
  JobArchive(nrManagerApi22* api, ArchiveSortState& sort) : api_(api), sort_(sort) {}

  // Empties the archive, fetches it and sorts it; false when the request failed (the
  // archive then stays empty).
  bool Fetch();
  // Message 1125: when the archive is not empty and column or direction differ from the
  // state, stores them and sorts; true when it sorted.
  bool SortBy(int column, bool ascending);
  const std::vector<tag_QstArchJobList>& Jobs() const { return jobs_; }
  // The six column texts of a job; noEndText for an end time that is not set.
  std::vector<std::wstring> RowTexts(int index, const std::wstring& noEndText) const;
  // Delete and restore are offered when a row is selected and this client holds control.
  bool CanChange(bool anySelected) const;
  // The batches; the number of jobs whose request failed (their rows stay).
  int Restore(const std::vector<uint32_t>& handles) { return Batch(handles, false); }
  int Delete(const std::vector<uint32_t>& handles) { return Batch(handles, true); }

 private:
  void Sort();
  int Batch(const std::vector<uint32_t>& handles, bool remove);

  nrManagerApi22* api_;
  ArchiveSortState& sort_;
  std::vector<tag_QstArchJobList> jobs_;
};

}  // namespace monitor
