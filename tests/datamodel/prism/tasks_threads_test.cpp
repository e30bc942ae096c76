// The task-table rebuild of the Prism job type while other threads read the table.
#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "datamodel/appdata/appdata.h"
#include "datamodel/prism/prismappinfo.h"
#include "datamodel/prism/prismjob.h"
#include "prism_fixture.h"

namespace {

// A reader of the table (the manager's scheduler, a monitor) must never see it half
// rebuilt: finished frames stay finished through every edit of the frame range.
TEST(PrismTaskRebuild, ReadersNeverSeeAHalfBuiltTable) {
  prismJob job;
  prism_test::NameJob(job);
  job.InitPluginData();
  nwPrismJob& d = job.PrismData();
  d.FirstFrame = 1;
  d.LastFrame = 10;
  d.Step = 1;
  for (uint32_t id = 1; id <= 10; ++id) {
    tagJOBTASKS t{};
    t.hTask = id;
    t.State = TASK_COMPLETE;
    job.Tasks()->AddTask(t);
  }
  nrTaskManager* tasks = job.Tasks();
  auto* info = static_cast<prismAppInfo*>(job.AppInfo());

  std::atomic<bool> done{false};
  std::atomic<int> wrong{0};
  std::atomic<int> reads{0};
  std::thread reader([&] {
    while (!done.load()) {
      if (tasks->CompletedCount() != 10) wrong.fetch_add(1);
      if (tasks->IsJobComplete() && tasks->AssignedCount() != 0) wrong.fetch_add(1);
      reads.fetch_add(1);
    }
  });
  for (int round = 0; round < 400; ++round) {
    nrAppDataCollection2 items;
    info->GetAppData(items);
    auto* last = static_cast<nrAppDataText*>(items[items.FindVar(L"Last frame")]);
    last->SetValue(round % 2 == 0 ? 14 : 10);
    info->SetAppData(items);
    ASSERT_EQ(info->LastTaskIdResult(), TASKIDS_OK);
  }
  // Let the reader look at least once after the last edit.
  const int seen = reads.load();
  while (reads.load() < seen + 2) std::this_thread::yield();
  done.store(true);
  reader.join();
  EXPECT_EQ(wrong.load(), 0);
  EXPECT_EQ(tasks->CompletedCount(), 10);
}

}  // namespace
