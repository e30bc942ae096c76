// Job filters of the job list: which jobs a page shows.
//
// A filter is built from two colon lists (cgirequest.h joins repeated variables with ":"):
// the kinds ("user", "jobName", "app", "pending", "completed"; other words are ignored) and
// their parameters, one per kind. A parameter list whose length differs from the kinds list
// is dropped as a whole, so every kind gets the empty parameter. A job passes when every
// recognised kind accepts it; no kinds accept every job.
//
//   text kinds   the parameter, upper-cased byte by byte in the C locale, occurs in the job's
//                field (owner, name, plug-in name) as UTF-8, upper-cased the same way; the
//                empty parameter matches every job. A name matches in its stored form or as
//                the user wrote it (the "UTF16_" form decoded).
//   state kinds  the job's state from the state source (0 complete); pending passes a job
//                not complete, completed one that is. A state that cannot be read passes
//                neither.
#pragma once

#include <functional>
#include <memory>
#include <string>
#include <unordered_map>
#include <vector>

#include "datamodel/api/managerapi.h"
#include "datamodel/jobs/jobrecord.h"

namespace webmon {

template <class T>
class Predicate {
 public:
  virtual ~Predicate() = default;
  virtual bool evaluate(const T& item) = 0;
  virtual bool isSortable() { return false; }
  virtual int compare(const T&, const T&) { return 0; }
};

template <class T>
class NullPredicate : public Predicate<T> {
 public:
  bool evaluate(const T&) override { return true; }
};

template <class T>
class NaryPredicate : public Predicate<T> {
 public:
  void append(std::unique_ptr<Predicate<T>> member) { members_.push_back(std::move(member)); }
  bool evaluate(const T& item) override {
    for (auto& m : members_) {
      if (!m->evaluate(item)) return false;
    }
    return true;
  }
  size_t size() const { return members_.size(); }

 private:
  std::vector<std::unique_ptr<Predicate<T>>> members_;
};

// The text kinds; field selects the job's text.
class TextPredicate : public Predicate<tag_XmlJob> {
 public:
  enum Field { User, JobName, Application };
  TextPredicate(Field field, const std::string& pattern);
  bool evaluate(const tag_XmlJob& job) override;
  bool isSortable() override { return true; }
  int compare(const tag_XmlJob& a, const tag_XmlJob& b) override;

 private:
  const wchar_t* fieldOf(const tag_XmlJob& job) const;
  Field field_;
  std::string pattern_;
};

// A job's state by its handle; false when it cannot be read.
using JobStateSource = std::function<bool(uint32_t handle, short& state)>;

class StatePredicate : public Predicate<tag_XmlJob> {
 public:
  StatePredicate(JobStateSource states, bool completed) : states_(std::move(states)), completed_(completed) {}
  bool evaluate(const tag_XmlJob& job) override;

 private:
  JobStateSource states_;
  bool completed_;
};

// Never null. kinds empty: a NullPredicate.
std::unique_ptr<Predicate<tag_XmlJob>> buildJobFilter(const std::string& kinds, const std::string& params,
                                                      JobStateSource states);
// The filter of these kinds split in two, so that a job's owner is read only for a job the
// rest passes: its owner tests alone (the "user" kinds with their parameters) and every other
// test. A job passes the whole filter when it passes both. Never null.
std::unique_ptr<Predicate<tag_XmlJob>> buildOwnerFilter(const std::string& kinds, const std::string& params);
std::unique_ptr<Predicate<tag_XmlJob>> buildFilterButOwners(const std::string& kinds, const std::string& params,
                                                            JobStateSource states);
// The same with the manager's live state of each job (api not owned, may be null).
std::unique_ptr<Predicate<tag_XmlJob>> buildJobFilter(const std::string& kinds, const std::string& params,
                                                      nrManagerApi* api);

// The owner of every job of the gateway's "/jobs" document (root "info", one "job" element per
// job: its handle in decimal as "id", its owner as "user"), by handle. False when the text is
// no such document; a job element without a readable id or user is left out.
bool readJobOwners(const std::string& document, std::unordered_map<uint32_t, std::string>& owners);

// The filter text for the gateway's "/jobs" document that leaves out every job of these
// owners (UTF-8, each compared exactly by the gateway); empty when it names none, which lists
// every job. An owner that an XML attribute cannot carry (a control byte) is not named, so
// its jobs stay in the document.
std::string jobsOfOtherOwners(const std::vector<std::string>& owners);

// Which job fields the filter of these kinds reads beyond the handle: the owner, and the
// name or plug-in name.
bool filterReadsOwner(const std::string& kinds);
bool filterReadsNames(const std::string& kinds);

// The page links of a list of kept rows, 20 a page: pages first to last (both shown) of
// total. No link table is written unless last > first.
struct PageWindow {
  int first;
  int last;
  int total;
};
inline constexpr int kJobsPerPage = 20;
PageWindow pageWindow(int page, int kept);

}  // namespace webmon
