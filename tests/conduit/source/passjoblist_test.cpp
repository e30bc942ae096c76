// The job list shared by the "/jobs" listings of one pass of the node port's loop: which
// listings share a fetched list and which ask the manager again.
#include <gtest/gtest.h>

#include <stdexcept>
#include <string>
#include <vector>

#include "src/conduit/source/passjoblist.h"

namespace {

using nrConduit::JobListChange;
using nrConduit::PassJobList;

// A fetch that answers a list of `jobs` entries, one more on each call, and counts its calls.
struct Manager {
  int calls = 0;
  JobWorkList fetch() {
    ++calls;
    auto list = std::make_unique<nrCJobWList>();
    list->resize(static_cast<size_t>(calls));
    return list;
  }
};

// Each step: a listing in pass N ("list N"), or a change the gateway made ("change").
TEST(PassJobList, ListingsOfOnePassShareAFetchUntilAChange) {
  struct Case {
    const char* what;
    std::vector<std::string> steps;
    int fetches;
    int lastListSize;  // the last listing sees the answer of this fetch
  };
  const Case cases[] = {
      {"one pass, many listings", {"list 1", "list 1", "list 1"}, 1, 1},
      {"every pass asks anew", {"list 1", "list 2", "list 2", "list 3"}, 3, 3},
      {"a change within the pass", {"list 4", "change", "list 4", "list 4"}, 2, 2},
      {"a change before any listing", {"change", "list 5", "list 5"}, 1, 1},
      {"no pass known shares nothing", {"list 0", "list 0"}, 2, 2},
      {"a pass number seen again after another", {"list 6", "list 7", "list 6"}, 3, 3},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    PassJobList shared;
    Manager manager;
    size_t last = 0;
    for (const std::string& step : c.steps) {
      if (step == "change") {
        const JobListChange change(shared);
        continue;
      }
      const uint64_t pass = std::stoull(step.substr(5));
      last = static_cast<size_t>(shared.get(pass, [&] { return manager.fetch(); })->ListCount());
    }
    EXPECT_EQ(c.fetches, manager.calls);
    EXPECT_EQ(static_cast<uint64_t>(c.fetches), shared.fetches());
    EXPECT_EQ(static_cast<size_t>(c.lastListSize), last);
  }
}

// A failed fetch leaves nothing kept: the next listing of the same pass asks again.
TEST(PassJobList, AFailedFetchIsNotShared) {
  PassJobList shared;
  Manager manager;
  EXPECT_THROW(shared.get(9, []() -> JobWorkList { throw std::runtime_error("manager gone"); }), std::runtime_error);
  EXPECT_EQ(1, shared.get(9, [&] { return manager.fetch(); })->ListCount());
  EXPECT_EQ(1, shared.get(9, [&] { return manager.fetch(); })->ListCount());
  EXPECT_EQ(1, manager.calls);
  EXPECT_EQ(2u, shared.fetches());
}

// A change made while a list was being fetched (from another thread) may be missing from
// it: that list serves its own listing and is not kept.
TEST(PassJobList, AChangeDuringTheFetchIsNotHiddenByTheFetchedList) {
  PassJobList shared;
  Manager manager;
  shared.get(3, [&] {
    shared.changed();
    return manager.fetch();
  });
  shared.get(3, [&] { return manager.fetch(); });
  EXPECT_EQ(2, manager.calls);
}

}  // namespace
