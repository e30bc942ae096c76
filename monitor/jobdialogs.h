// The dependency dialog and the priority dialog as program logic (the windows are in
// monitordialogs.h; the dependents warning has no logic beyond its buttons).
//
// DependencyEditor: the cached jobs (name and handle) on one side, the job's dependencies
// on the other. A dependency on a job that is no longer cached is not listed and so is
// dropped at OK. Adding refuses the edited job itself (a job that waits for itself never
// starts) and any job already listed, compared by handle, so two different jobs whose names
// differ only in letter case can both be dependencies.
//
// PriorityChoice: a priority from 0 to 100; a critical job is sent with priority 0, and
// the number field is disabled while the critical box is checked.
//
// User-interface thread only.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "clientapi/monitor.h"
#include "datamodel/jobs/job.h"

namespace monitor {

struct JobEntry {
  std::wstring name;
  uint32_t handle = 0;
};

class DependencyEditor {
 public:
  // The cached jobs (list 1104) and the job's dependencies in order (list 1105).
  DependencyEditor(uint32_t self, std::vector<JobEntry> jobs, const std::vector<uint32_t>& dependencies);
  // From the cache: every job whose record is available, and the dependencies found there.
  static DependencyEditor FromCache(nrCMonitor& cache, nrCJob& job);

  const std::vector<JobEntry>& Jobs() const { return jobs_; }
  const std::vector<JobEntry>& Chosen() const { return chosen_; }
  // 1082: the selected rows of 1104 (at most 1024); the number added.
  int Add(const std::vector<int>& rows);
  // 1108: every row of 1104.
  int AddAll();
  // 1083: the row of 1105; 1109: all rows.
  void Remove(int row);
  void RemoveAll() { chosen_.clear(); }
  // OK: the job's dependency list replaced by the chosen handles in order.
  void Apply(nrCJob& job) const;
  std::vector<uint32_t> Handles() const;

 private:
  bool AddOne(const JobEntry& entry);

  uint32_t self_;
  std::vector<JobEntry> jobs_;
  std::vector<JobEntry> chosen_;
};

inline constexpr int kPriorityMax = 100;

// The dialog's answer after OK: false when the field is not a number from 0 to 100 (the
// dialog stays open). With critical set the field is not read and the priority is 0.
bool PriorityAccepted(bool critical, const std::wstring& text, int* priority);

}  // namespace monitor
