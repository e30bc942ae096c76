// How long farmview takes for its job list against its About page, with a manager on
// loopback holding many jobs. A measurement, not a check of every run: it runs only when
// FARMVIEW_TIMING_JOBS names the number of jobs (2000 for the figure the job list is held
// to: within five times the About page), and FARMVIEW_TIMING_PROGRAM may name another
// farmview to time (an older build, for the figure before a change).
//
//   FARMVIEW_TIMING_JOBS=2000 build/tests/WebMonitor/webmonitor_test --gtest_filter=JobListTiming.*
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <fstream>
#include <string>
#include <vector>

#include "clientapi/apifactory.h"
#include "datamodel/records/recordlists.h"
#include "tests/WebMonitor/farmviewrun.h"
#include "tests/hosts/quickfarm.h"

using namespace farmkit;

namespace {

// The median of runs of farmview in folder (with its farmview.cfg) answering query, in
// milliseconds; page receives the last response.
double medianMs(const std::string& program, const fs::path& folder, const std::string& query, std::string& page) {
  const std::vector<std::string> env{"REQUEST_METHOD=GET", "QUERY_STRING=" + query, "REMOTE_USER=tester",
                                     "HTTP_HOST=127.0.0.1"};
  std::vector<double> times;
  for (int i = 0; i < 7; ++i) {
    const auto start = std::chrono::steady_clock::now();
    page = webmon_test::runFarmview(folder, env, "", program).out;
    times.push_back(std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start).count());
  }
  std::sort(times.begin(), times.end());
  return times[times.size() / 2];
}

}  // namespace

TEST(JobListTiming, JobListAgainstAboutPage) {
  const char* count = std::getenv("FARMVIEW_TIMING_JOBS");
  if (count == nullptr) GTEST_SKIP() << "a measurement: set FARMVIEW_TIMING_JOBS (for example 2000) to run it";
  const int jobs = std::atoi(count);
  const char* other = std::getenv("FARMVIEW_TIMING_PROGRAM");
  const std::string program = other != nullptr ? other : FARMVIEW_PATH;

  QuickFarm farm(0);
  ASSERT_TRUE(farm.Up(In(20000))) << farm.Outputs();
  for (int i = 0; i < jobs; ++i) {
    ASSERT_NE(farm.Submit(JobDocument("job" + std::to_string(i), 1, (farm.Path() / "tasklogs").string()), In(10000)), 0u)
        << i << farm.Outputs();
  }
  // Every job in the queue before the pages are timed.
  ASSERT_TRUE(farm.WaitUntil(
      [&] {
        nrManagerApi22* api = nrCreateManagerApi22();
        nrCJobhList list;
        const bool all = api->Connect(farm.ManagerPort(), 0, 0, L"127.0.0.1", false) && api->GetJobHandleList(list) &&
                         list.Count() == jobs;
        api->Disconnect(false);
        nrDestroyManagerApi22(api);
        return all;
      },
      In(60000)));

  // farmview reads its configuration beside itself: the folder holds its copy.
  const fs::path folder = farm.Path() / "cgi";
  fs::create_directories(folder);
  fs::copy_file(program, folder / "farmview");
  std::ofstream(folder / "farmview.cfg") << "<WebMonitor><Manager>127.0.0.1</Manager><Port>" << farm.ManagerPort()
                                         << "</Port><ConduitPort>1</ConduitPort><Secret>timing-secret-0123456789abcdef"
                                            "</Secret></WebMonitor>";
  std::string about, list;
  const double aboutMs = medianMs((folder / "farmview").string(), folder, "SHOWABOUTINFO=1", about);
  const double listMs = medianMs((folder / "farmview").string(), folder, "GETALLJOBS=1", list);
  ASSERT_NE(about.find("network render queue"), std::string::npos) << about;
  ASSERT_NE(list.find("class=\"jobLink\""), std::string::npos) << list.substr(0, 2000);
  std::printf("farmview with %d jobs: About page %.1f ms, job list %.1f ms (%.1f times)\n", jobs, aboutMs, listMs,
              listMs / aboutMs);
  EXPECT_LE(listMs, 5 * aboutMs);
}
