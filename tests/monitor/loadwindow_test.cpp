// The monitor window's full refresh on an X server of the test's own (Xvfb), with a cache
// whose load waits at a gate: while the load runs the window goes on handling its events
// (the gate is opened by a callback of the window's own loop, a menu command runs), and
// once the load is done the job list holds every job; the list's rebuild for 5000 jobs
// takes about five times that for 1000.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <filesystem>
#include <mutex>

#include "monitor/framewindow.h"
#include "tests/monitor/fakecache.h"
#include "tests/monitor/monitordesk.h"

namespace {

using namespace monitor;

// A cache whose load waits until the test opens the gate.
class GatedCache : public monitor_test::FakeCache {
 public:
  bool Refresh() override {
    std::unique_lock<std::mutex> lock(mutex_);
    loading_ = true;
    changed_.wait(lock, [this] { return open_; });
    return true;
  }
  bool Loading() {
    std::lock_guard<std::mutex> lock(mutex_);
    return loading_;
  }
  void Open() {
    std::lock_guard<std::mutex> lock(mutex_);
    open_ = true;
    changed_.notify_all();
  }

 private:
  std::mutex mutex_;
  std::condition_variable changed_;
  bool loading_ = false;
  bool open_ = false;
};

TEST(MonitorLoadWindow, TheWindowAnswersWhileTheJobsLoadAndTheListFillsAfter) {
  if (!std::filesystem::exists("/usr/bin/Xvfb")) GTEST_SKIP() << "Xvfb missing";
  monitor_test::MonitorDesk desk;
  ASSERT_TRUE(desk.Start(1));
  CQueueMonitorApp& theApp = desk.TheApp();
  theApp.settings.AutoConnect = 0;
  GatedCache cache;
  auto fillTo = [&cache](uint32_t count) {
    for (uint32_t h = static_cast<uint32_t>(cache.jobs.size()) + 1; h <= count; ++h) {
      cache.Add(monitor_test::MakeRecord(h, (L"job " + std::to_wstring(h)).c_str()), static_cast<short>(1 + h % 3));
    }
  };
  fillTo(1000);
  nrCMonitor* own = theApp.m_Cache;
  theApp.m_Cache = &cache;
  ui::App& app = desk.App();
  {
    CMainFrameWindow window(app, theApp, desk.Bridge(), desk.Exists());
    window.Create();
    ASSERT_NE(window.JobList(), nullptr);
    window.Logic().RefreshAll();  // returns at once: the load runs on the worker
    EXPECT_TRUE(window.Logic().Loading());

    // Events the loop handles while the load waits: ticks of the window's clock, then
    // the callback that opens the gate.
    int turns = 0;
    bool sawLoading = false;
    std::chrono::steady_clock::time_point started;
    std::function<void()> poll = [&] {
      ++turns;
      if (!cache.Loading() && turns < 500) {
        app.Later(10, poll);
        return;
      }
      sawLoading = window.Logic().Loading();
      window.Window().Command(kCmdAutoConnect);  // a menu command during the load
      started = std::chrono::steady_clock::now();
      cache.Open();
    };
    app.Later(0, poll);
    double fillMs = -1;
    std::function<void()> filled = [&] {
      if (window.Logic().Loading()) {
        app.Later(5, filled);
        return;
      }
      fillMs = std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - started).count();
      app.Quit(0);
    };
    app.Later(20, filled);
    app.Later(30000, [&app] { app.Quit(1); });  // a bound, not a wait
    EXPECT_EQ(app.Run(), 0);
    EXPECT_TRUE(sawLoading);
    EXPECT_EQ(theApp.settings.AutoConnect, 1);
    EXPECT_EQ(window.JobList()->JobCount(), 1000);
    const double thousandMs = fillMs;

    // Five times the jobs (the gate stays open): the rebuild grows with the jobs, not with
    // their square, whatever else the machine runs.
    fillTo(5000);
    started = std::chrono::steady_clock::now();
    window.Logic().RefreshAll();
    app.Later(5, filled);
    EXPECT_EQ(app.Run(), 0);
    EXPECT_EQ(window.JobList()->JobCount(), 5000);
    std::filesystem::create_directories(SCREENSHOT_DIR);
    window.Window().Grab(std::string(SCREENSHOT_DIR) + "/monitor-loaded-5000.png");
    std::printf("the list filled %.0f ms after the load of 1000 jobs, %.0f ms after that of 5000\n", thousandMs, fillMs);
    EXPECT_LT(fillMs, 12 * std::max(thousandMs, 20.0));
    window.Close();
  }
  theApp.m_Cache = own;
}

}  // namespace
