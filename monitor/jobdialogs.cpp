// The dependency and priority dialogs' logic: the candidate jobs, the chosen ones and the
// priority range.
#include "monitor/jobdialogs.h"

#include <algorithm>

#include "monitor/monitorsettings.h"

namespace monitor {

// Holds the choices of the dependency dialog and checks the input of the priority dialog. An
// editor starts from the cached jobs and those dependencies found among them; additions pass
// through AddOne, which keeps the edited job and duplicates out. The job itself is untouched until
// Apply writes the chosen handles to it.
DependencyEditor::DependencyEditor(uint32_t self, std::vector<JobEntry> jobs, const std::vector<uint32_t>& dependencies)
    : self_(self), jobs_(std::move(jobs)) {
  for (uint32_t handle : dependencies) {
    auto it = std::find_if(jobs_.begin(), jobs_.end(), [handle](const JobEntry& j) { return j.handle == handle; });
    if (it != jobs_.end()) chosen_.push_back(*it);
  }
}

DependencyEditor DependencyEditor::FromCache(nrCMonitor& cache, nrCJob& job) {
  std::vector<JobEntry> jobs;
  const int count = cache.GetJobCount();
  for (int i = 0; i < count; ++i) {
    tag_XmlJob record{};
    // An index without a record is skipped, so rows count the entries of this list and can differ
    // from cache indexes.
    if (cache.GetJobRecord(i, &record)) jobs.push_back({record.UnicodeName, record.JobHandle});
  }
  std::vector<uint32_t> dependencies;
  nrJobDepend* list = job.Dependencies();
  for (int i = 0; list != nullptr && i < list->Count(); ++i) dependencies.push_back((*list)[i]);
  return DependencyEditor(job.Handle(), std::move(jobs), dependencies);
}

bool DependencyEditor::AddOne(const JobEntry& entry) {
  if (entry.handle == self_) return false;
  for (const JobEntry& c : chosen_) {
    if (c.handle == entry.handle) return false;
  }
  chosen_.push_back(entry);
  return true;
}

int DependencyEditor::Add(const std::vector<int>& rows) {
  int added = 0;
  // Only the first 1024 entries are looked at, whether or not they can be added: of 1500 rows the
  // last 476 are ignored.
  const size_t limit = std::min<size_t>(rows.size(), 1024);
  for (size_t i = 0; i < limit; ++i) {
    const int row = rows[i];
    if (row >= 0 && row < static_cast<int>(jobs_.size()) && AddOne(jobs_[static_cast<size_t>(row)])) ++added;
  }
  return added;
}

// Not bound by the limit in Add. A second call in a row returns 0, as each entry is then refused.
int DependencyEditor::AddAll() {
  int added = 0;
  for (const JobEntry& j : jobs_) added += AddOne(j) ? 1 : 0;
  return added;
}

// A row outside the list, such as -1, is ignored.
void DependencyEditor::Remove(int row) {
  if (row >= 0 && row < static_cast<int>(chosen_.size())) chosen_.erase(chosen_.begin() + row);
}

std::vector<uint32_t> DependencyEditor::Handles() const {
  std::vector<uint32_t> handles;
  for (const JobEntry& c : chosen_) handles.push_back(c.handle);
  return handles;
}

void DependencyEditor::Apply(nrCJob& job) const {
  nrJobDepend* list = job.Dependencies();
  // Without the reset the chosen handles would be added to the old dependencies instead of
  // replacing them.
  if (list != nullptr) list->Reset();
  for (const JobEntry& c : chosen_) job.AddDependency(c.handle);
}

bool PriorityAccepted(bool critical, const std::wstring& text, int* priority) {
  if (critical) {  // the number field is disabled and not read
    *priority = 0;
    return true;
  }
  // The whole field must be a number: blanks around it only.
  const size_t a = text.find_first_not_of(L" \t");
  const size_t b = text.find_last_not_of(L" \t");
  // An empty or blank field ends here, before the positions are used. On each refusal *priority is
  // left unchanged.
  if (a == std::wstring::npos) return false;
  const std::wstring digits = text.substr(a, b - a + 1);
  // Signs and inner blanks are refused, and four digits at most keep the conversion far from
  // overflow. " 0050 " gives 50; "101" passes here and fails the range test below.
  if (digits.empty() || digits.size() > 4 || digits.find_first_not_of(L"0123456789") != std::wstring::npos) return false;
  const int value = WideAtoi(digits);
  if (value < 0 || value > kPriorityMax) return false;
  *priority = value;
  return true;
}

}  // namespace monitor
