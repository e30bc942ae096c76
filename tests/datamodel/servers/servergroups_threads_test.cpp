// Server-group identifiers come from one process-wide counter that several threads may
// draw from at once.
#include <gtest/gtest.h>

#include <set>
#include <thread>
#include <vector>

#include "datamodel/servers/servergroups.h"

namespace {

// Four threads each fill a collection of their own with 2000 groups and note the identifiers;
// after the joins, one set of them must hold 8000 values, since a repeat would shrink it.
TEST(ServerGroupsThreads, GroupsMadeOnSeveralThreadsGetDistinctIdentifiers) {
  constexpr int kThreads = 4;
  constexpr int kEach = 2000;
  std::vector<std::vector<uint16_t>> ids(kThreads);
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([t, &ids] {
      nrCServerGroupCollection mine;
      nrCServerGroup g;
      for (int i = 0; i < kEach; ++i) {
        mine.AddServerGroup(L"g", g);
      }
      unsigned count = 0;
      nrCServerGroup* all = mine.GetServerGroups(count);
      // Each thread appends to its own ids[t], and the outer vector has its full size before the
      // threads start, so no lock is needed.
      for (unsigned i = 0; i < count; ++i) ids[t].push_back(all[i].GetUniqueIdentifier());
      nrCServerGroupCollection::ReleaseServerGroups(all);
    });
  }
  for (auto& th : threads) th.join();
  std::set<uint16_t> all;
  for (const auto& v : ids) all.insert(v.begin(), v.end());
  EXPECT_EQ(all.size(), static_cast<size_t>(kThreads * kEach));
}

}  // namespace
