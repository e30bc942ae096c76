// The job views against a real farm on loopback (the manager's and a render server's
// console hosts, taskrunner as the adapter), on an X server of the test's own: the main
// frame's logic connects through the client library, the manager's notifications reach
// the views through the bridge and the event loop, and the job commands act under queue
// control. Jobs submitted to the manager appear; suspend, resume, priority and delete
// change the queue; the errors tab lists the failures of a command job whose tasks fail.
// Pictures are kept in the build folder (screenshots/jobviews-farm*.png and .xwd).
#include <gtest/gtest.h>

#include <cstdlib>
#include <functional>
#include <memory>
#include <string>

#include "clientapi/apifactory.h"
#include "clientapi/monitor.h"
#include "hosts/hosttexts.h"
#include "monitor/callbackbridge.h"
#include "monitor/jobdisplayview.h"
#include "monitor/joblistview.h"
#include "monitor/mainframe.h"
#include "tests/hosts/gui/virtualdisplay.h"
#include "tests/hosts/quickfarm.h"
#include "tests/monitor/windowfarm.h"

namespace {

using namespace farmkit;
using namespace monitor;

// The window's side of the frame: what it would show, kept for the failure messages.
class Host : public FrameHost {
 public:
  std::vector<std::wstring> messages;
  void SetTitle(const std::wstring&) override {}
  void SetMessagePane(const std::wstring&) override {}
  void SetClockPane(const std::wstring&) override {}
  void ShowMessage(const std::wstring& text, FrameBox) override { messages.push_back(text); }
  bool RunConnectDialog(ConnectChoice&) override { return false; }
  bool RunControlRequest(const std::wstring&) override { return false; }
  void PostConnectNow() override {}
  void WaitCursor(bool) override {}
  void LocalTime(int* h, int* m, int* s) override { *h = *m = *s = 0; }
};

// Answers of the command dialogs: Yes to every question, priority 10.
class Answers : public JobCommandUi {
 public:
  std::vector<std::wstring> errors;
  bool Confirm(int) override { return true; }
  bool RetryOrCancel(int) override { return false; }
  void Error(int) override {}
  void ErrorText(const std::wstring& t) override { errors.push_back(t); }
  bool DependentsWarning(int) override { return true; }
  bool AskPriority(int, int& chosen) override {
    chosen = 10;
    return true;
  }
  bool ReportDialog(ReportOptions&) override { return false; }
  void JobSettings(nrCJob&) override {}
  bool Dependencies(nrCJobInfo&) override { return false; }
};

std::string Narrow(const std::wstring& text) { return fc::WideToUtf8(text); }

// Runs the event loop (and the frame's tick) until cond holds or the deadline passes.
bool Pump(ui::App& app, CMainFrame& frame, QuickFarm& farm, Clock::time_point deadline,
          const std::function<bool()>& cond) {
  int ticks = 0;
  while (!cond()) {
    if (Clock::now() > deadline) return false;
    app.Later(30, [&app] { app.Quit(); });
    app.Run();
    Program::ReadAny(farm.All(), 5);
    if (++ticks % 5 == 0) frame.OnTimer();
  }
  return true;
}

// The row of a job in the list, -1 when not listed.
int RowOfJob(CJobList& list, const std::wstring& job) {
  for (int r = 0; r < list.Pane().List().RowCount(); ++r)
    if (list.Pane().List().Cell(r, 0) == job) return r;
  return -1;
}

// The row alone selected, and clicked.
void SelectOnly(CJobList& list, int row) {
  for (int r = 0; r < list.Pane().List().RowCount(); ++r) list.Pane().List().SelectRow(r, r == row);
  list.Clicked(row, ui::RowMouse::Click);
}

using JobViewsFarm = monitor_test::WindowFarmTest;

TEST_F(JobViewsFarm, JobsAppearCommandsActAndFailuresShow) {
  ASSERT_NO_FATAL_FAILURE(StartFarm(1, std::chrono::seconds(90)));
  virtualdisplay::VirtualDisplay display(farm->Path());
  ASSERT_TRUE(display.Running());
  ::setenv("DISPLAY", display.Name().c_str(), 1);
  ::setenv("QT_QPA_PLATFORM", "xcb", 1);
  static int argc = 1;
  static char name[] = "monitor_jobviews_farm_test";
  static char* argv[] = {name, nullptr};
  ui::App app(argc, argv, "monitor_jobviews_farm_test");

  HostTexts texts;
  texts.LoadFromLibraryFolder(L"monitor_%s.res");
  const StringLookup strings = [&texts](int id) { return texts.Get(id); };

  // The monitor's interface and cache, notifications posted to the event loop.
  std::unique_ptr<nrManagerApi2010, void (*)(nrManagerApi2010*)> api(nrCreateManagerApi2010(),
                                                                      nrDestroyManagerApi2010);
  ASSERT_NE(api, nullptr);
  doZadCallBackImp bridge([&app](int message, uint32_t id) {
    if (id != 0)
      app.PostParam(message, id);
    else
      app.Post(message);
  });
  auto cache = std::make_unique<nrCMonitorImp>(api.get(), nullptr, &bridge);
  api->SetCallBack(cache.get());
  struct Disconnect {  // the listener ends before the cache it calls goes
    nrManagerApi2010* api;
    ~Disconnect() { api->Disconnect(false); }
  } disconnect{api.get()};

  Host host;
  MonitorSettings settings;
  settings.AutoConnect = 1;
  settings.ManagerName = L"127.0.0.1";
  settings.Port = port;
  tag_QstManagerInfo info{};
  nrCServerGroupCollection groups;
  CMainFrame frame(host, strings, settings, api.get(), cache.get(), &bridge, info, groups);
  for (int m : {kMsgUpdateSpecific, kMsgQueueControl, kMsgQueryControl, kMsgGrantControl, kMsgDenyControl})
    app.OnMessageParam(m, [&frame, m](uint32_t id) { frame.OnMessage(m, id); });
  for (int m : {kMsgManagerDown, kMsgUpdate, kMsgPanic}) app.OnMessage(m, [&frame, m] { frame.OnMessage(m, 0); });

  const auto logDir = farm->Path() / "logcache";
  fs::create_directories(logDir);
  CGJobLogCache logs(logDir.wstring());
  Answers answers;
  int sortColumn = -1, sortAscending = -1;
  ui::Frame window(app);
  ui::Splitter split(false);
  CJobList list(window, *cache, *api, strings, sortColumn, sortAscending, answers,
                [&frame](int row) { frame.ShowJob(row); });
  CJobDisplay shown(window, *cache, *api, logs, strings, answers, [&list](int row) { return list.Model().JobAtRow(row); },
                    nullptr);
  NullViews servers;
  frame.SetViews(FrameViews{&list, &shown, &servers, &servers, &logs});
  split.Add(list.Root());
  split.Add(shown.Root());
  window.SetClient(split);
  list.SetupColumns(nullptr, nullptr);
  window.Place(ui::Placement{0, 0, 1260, 520});
  split.SetSizes({700, 560});
  window.Show();

  const auto pump = [&](const std::function<bool()>& cond) { return Pump(app, frame, *farm, deadline, cond); };
  const auto rowOf = [&](const std::wstring& job) { return RowOfJob(list, job); };
  const auto select = [&](int row) { SelectOnly(list, row); };

  frame.Connect();
  ASSERT_TRUE(frame.IsConnected()) << farm->Outputs();
  ASSERT_TRUE(pump([&] { return api->HasQueueControl(); })) << farm->Outputs();

  // Two jobs: one whose tasks always fail (it runs first, the farm has one server), then
  // one whose tasks wait for a marker file.
  const fs::path taskLogs = farm->Path() / "tasklogs";
  fs::create_directories(taskLogs);
  const fs::path go = farm->Path() / "go";
  const uint32_t failing = farm->Submit(JobDocument("Failing job", 2, taskLogs.string(), "{sh -c \"exit 4\"}"), deadline);
  ASSERT_NE(failing, 0u) << farm->Outputs();
  ASSERT_TRUE(pump([&] {
    const std::string log = farm->JobLog(failing, "Failing job");
    return log.find("TS:00000001 SR:") != std::string::npos && log.find("TS:00000002 SR:") != std::string::npos;
  })) << farm->JobLog(failing, "Failing job") << farm->Outputs();
  const uint32_t waiting = farm->Submit(
      JobDocument("Waiting job", 3, taskLogs.string(),
                  "{sh -c \"while [ ! -f " + go.string() + " ]; do sleep 0.05; done; echo task %tp1\"}"),
      deadline);
  ASSERT_NE(waiting, 0u) << farm->Outputs();
  ASSERT_TRUE(pump([&] { return rowOf(L"Waiting job") >= 0 && rowOf(L"Failing job") >= 0; }))
      << list.JobCount() << "\n" << farm->Outputs();
  EXPECT_EQ(cache->GetJobCount(), 2);

  // Suspend and resume the waiting job under queue control.
  select(rowOf(L"Waiting job"));
  EXPECT_EQ(list.DisplayedJob(), waiting);
  ASSERT_TRUE(list.CommandEnabled(kCmdSuspend));
  list.RunCommand(kCmdSuspend);
  ASSERT_TRUE(pump([&] { return cache->GetJobStateByHandle(waiting) == 3; })) << farm->Outputs();
  ASSERT_TRUE(pump([&] { return list.Pane().List().Cell(rowOf(L"Waiting job"), 3) == strings(kStrSuspended); }));
  select(rowOf(L"Waiting job"));
  ASSERT_TRUE(list.CommandEnabled(kCmdActivate));
  list.RunCommand(kCmdActivate);
  ASSERT_TRUE(pump([&] { return cache->GetJobStateByHandle(waiting) != 3; })) << farm->Outputs();

  // Priority 10 for both.
  list.Pane().List().SelectRow(rowOf(L"Failing job"), true);
  list.RunCommand(kCmdPriority);
  ASSERT_TRUE(pump([&] {
    tag_XmlJob a{}, b{};
    return cache->GetJobRecordByHandle(waiting, &a) && cache->GetJobRecordByHandle(failing, &b) &&
           a.JobPriority == 10 && b.JobPriority == 10 && list.Pane().List().Cell(rowOf(L"Failing job"), 2) == L"10";
  })) << farm->Outputs();

  // The failing job's errors tab lists its failures.
  select(rowOf(L"Failing job"));
  shown.Tabs().SetCurrent(kTabErrors);
  ASSERT_TRUE(pump([&] {
    shown.ShowJob(-2);
    return shown.List().RowCount() >= 2;
  })) << farm->JobLog(failing, "Failing job");
  EXPECT_NE(shown.List().Cell(0, 2).find(L"4"), std::wstring::npos) << Narrow(shown.List().Cell(0, 2));
  EXPECT_FALSE(shown.List().Cell(0, 1).empty());  // the server's name
  EXPECT_FALSE(shown.List().Cell(0, 3).empty());
  fs::create_directories(SCREENSHOT_DIR);
  pump([&] {
    static int n = 0;
    return ++n > 5;
  });
  EXPECT_TRUE(window.Grab(std::string(SCREENSHOT_DIR) + "/jobviews-farm.png"));
  monitor_test::KeepScreen(display, "jobviews-farm.xwd");

  // Delete the waiting job; the list follows the manager.
  WriteFile(go, "");
  select(rowOf(L"Waiting job"));
  list.RunCommand(kCmdDelete);
  ASSERT_TRUE(pump([&] { return rowOf(L"Waiting job") < 0 && list.JobCount() == 1; })) << farm->Outputs();
  EXPECT_EQ(cache->FindJob(waiting), -1);
  EXPECT_TRUE(answers.errors.empty());
  EXPECT_TRUE(host.messages.empty()) << Narrow(host.messages.front());
  frame.Disconnect();
}

}  // namespace
