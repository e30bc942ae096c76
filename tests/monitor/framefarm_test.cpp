// The monitor's main frame against a real manager on loopback, in this process, on an X
// server of its own (Xvfb): it connects by itself, the title names the manager, the manager
// sees it registered with queue control, the manager properties and client list show the
// manager's records, and an archived job comes back into the queue from the job archive
// dialog; a job submitted meanwhile shows in the window's job list and the Suspend command
// suspends it through the window; and another client asking for control gets it through
// the control request dialog. Screenshots go to the build folder (screenshots/frame-*.xwd,
// frame-jobs.png). The connect
// dialog's search finds the manager by multicast inside a private network namespace.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "clientapi/apifactory.h"
#include "clientapi/managerapiimp.h"
#include "datamodel/records/recordlists.h"
#include "monitor/connectdlg.h"
#include "monitor/framewindow.h"
#include "monitor/joblistmodel.h"
#include "tests/hosts/gui/virtualdisplay.h"
#include "tests/hosts/quickfarm.h"
#include "tests/hosts/services/hostrun.h"
#include "tests/monitor/monitordesk.h"
#include "tests/monitor/windowfarm.h"
#include "tests/transport/testkit.h"

namespace {

using farmkit::Clock;
using farmkit::QuickFarm;
using monitor_test::Api;
using virtualdisplay::VirtualDisplay;
namespace fs = std::filesystem;
using namespace monitor;

std::string Title(ui::Frame& frame) { return fc::WideToUtf8(frame.Title()); }

// Keeps a copy of the virtual screen (the frame buffer file follows the screen shortly), then
// runs then.
void KeepScreenThen(ui::App& app, const VirtualDisplay& display, const std::string& name, std::function<void()> then) {
  app.Later(400, [&display, name, then = std::move(then)] {
    monitor_test::KeepScreen(display, name);
    then();
  });
}

// The row of a job in a list, -1 when not shown.
int RowOf(ui::ReportList& list, const std::wstring& job) {
  for (int r = 0; r < list.RowCount(); ++r)
    if (list.Cell(r, 0) == job) return r;
  return -1;
}

// What the window showed while it took control, restored an archived job, suspended a job
// and gave control away; checked once its loop has ended.
struct ControlRun {
  std::string title, titleAfter, failure;
  std::vector<std::wstring> propertyTitles, clientRows, clippedLabels;
  int archiveRowsBefore = -1, archiveRowsAfter = -1;
  uint32_t submitted = 0;
  std::wstring suspendedCell, requestText, paneAfterDisconnect;
  bool suspendEnabledBefore = true, grabbed = false;
  // The Manager menu, open from before the Suspend until the row shows the job suspended:
  // its job commands as it shows them then, the row untouched.
  bool menuOpen = false, activateBefore = true, activateAfter = false, suspendAfter = true;
  int jobsBeforeDisconnect = -1, jobsAfterDisconnect = -1, rowsAfterDisconnect = -1;
};

// The manager properties, the client list and the job archive (whose job is restored), each
// dialog pictured before it closes. shownList is the list the open dialog shows.
void OpenManagerDialogs(ui::App& app, const VirtualDisplay& display, CMainFrameWindow& window,
                        std::function<void(ui::Dialog&)>& onDialog, ui::ReportList*& shownList, ControlRun& seen) {
  auto rows = [&](int column) {
    std::vector<std::wstring> texts;
    for (int r = 0; shownList != nullptr && r < shownList->RowCount(); ++r) texts.push_back(shownList->Cell(r, column));
    return texts;
  };
  onDialog = [&](ui::Dialog& d) {
    seen.propertyTitles = rows(0);
    KeepScreenThen(app, display, "frame-properties.xwd", [&d] { d.Press(ui::kIdOk); });
  };
  window.Window().Command(kCmdManagerProperties);
  onDialog = [&](ui::Dialog& d) {
    seen.clientRows = rows(2);
    KeepScreenThen(app, display, "frame-clients.xwd", [&d] { d.Press(ui::kIdOk); });
  };
  window.Window().Command(kCmdClientList);
  onDialog = [&](ui::Dialog& d) {
    seen.archiveRowsBefore = shownList->RowCount();
    shownList->SelectRow(0, true);
    KeepScreenThen(app, display, "frame-archive.xwd", [&] {
      d.Press(32816);  // restore
      seen.archiveRowsAfter = shownList->RowCount();
      d.Press(ui::kIdOk);
    });
  };
  window.Window().Command(kCmdJobArchive);
}

// The summary's labels that their column cuts short.
std::vector<std::wstring> ClippedLabels(ui::ReportList& summary) {
  std::vector<std::wstring> clipped;
  for (int r = 0; r < summary.RowCount(); ++r) {
    if (summary.ColumnWidth(0) < summary.TextWidth(summary.Cell(r, 0)) + 6) clipped.push_back(summary.Cell(r, 0));
  }
  return clipped;
}

// Disconnect empties the job list for good: a filter change then shows no old rows.
void DisconnectAndLook(CMainFrameWindow& window, ControlRun& seen) {
  seen.jobsBeforeDisconnect = window.JobList()->JobCount();
  window.Window().Command(kCmdDisconnect);
  window.JobList()->Pane().Chooser().RefreshChooser(true);
  seen.jobsAfterDisconnect = window.JobList()->JobCount();
  seen.rowsAfterDisconnect = window.JobList()->RowCount();
  window.Logic().OnTimer();
  seen.paneAfterDisconnect = window.Window().PaneText(0);
}

class MonitorFrameFarm : public monitor_test::WindowFarmTest {
 protected:
  // A job in the queue, archived by another client, which then leaves.
  void SubmitAndArchive(const std::string& name) {
    const uint32_t handle = farm->Submit(farmkit::JobDocument(name, 1, logs.string()), deadline);
    ASSERT_NE(handle, 0u) << farm->Outputs();
    Api other(nrCreateManagerApi2010());
    ASSERT_TRUE(other->Connect(port, 0, 0, L"127.0.0.1", false));
    other->RequestQueueControl(true);
    // The manager queues a new job on its main loop.
    ASSERT_TRUE(farm->WaitUntil([&] { return other->GetJobCount() == 1; }, deadline));
    ASSERT_TRUE(other->ArchiveJob(handle)) << fc::WideToUtf8(other->GetResponseText());
    ASSERT_TRUE(farm->WaitUntil([&] {
      nrCArchJobList archive;
      return other->GetArchivedJobList(archive) && archive.Count() == 1 && other->GetJobCount() == 0;
    }, deadline)) << farm->Outputs();
    other->Disconnect(false);
  }

  // The window's steps on the App's loop, each once the one before has ended; the dialogs
  // run modally inside them. The asker asks for control on a thread of its own.
  void RunControlSteps(monitor_test::MonitorDesk& desk, nrManagerApi2010& asker, std::thread& asking, ControlRun& seen) {
    ui::App& app = desk.App();
    const VirtualDisplay& display = desk.Display();
    CQueueMonitorApp* theApp = &desk.TheApp();
    CMainFrameWindow window(app, *theApp, desk.Bridge(), desk.Exists());
    ui::ReportList* shownList = nullptr;
    std::function<void(ui::Dialog&)> onDialog;
    window.SetDialogHook([&](ui::Dialog& d) { if (onDialog) onDialog(d); },
                         [&](int, ui::ReportList& list) { shownList = &list; });
    window.Create();
    ASSERT_NE(window.JobList(), nullptr);
    ui::ReportList& jobs = window.JobList()->Pane().List();
    monitor_test::LoopSteps steps(app, deadline, seen.failure,
                                  [&] { return Title(window.Window()) + "\n" + farm->Outputs(); });
    const auto fail = [&](const std::string& what) {
      seen.failure = what + ": " + farm->Outputs();
      app.Quit(1);
    };

    std::function<void()> dialogs, suspend, askControl, givenAway;
    dialogs = [&] {
      seen.title = Title(window.Window());
      KeepScreenThen(app, display, "frame-connected.xwd", [&] {
        OpenManagerDialogs(app, display, window, onDialog, shownList, seen);
        // A job submitted now appears in the job list.
        seen.submitted = farm->Submit(farmkit::JobDocument("framed shot", 2, logs.string()), deadline);
        if (seen.submitted == 0) return fail("the submitted job is not listed");
        steps.Until([&] { return RowOf(jobs, L"framed shot") >= 0; }, "the submitted job is not listed", suspend);
      });
    };
    suspend = [&] {
      // Nothing selected: the command is off; the row clicked: Suspend acts on its job.
      const int row = RowOf(jobs, L"framed shot");
      bool checked = false;
      window.JobList()->ClearSelection();
      window.Window().ItemState(kCmdSuspend, &checked, &seen.suspendEnabledBefore);
      jobs.SelectRow(row, true);
      window.JobList()->Clicked(row, ui::RowMouse::Click);
      seen.menuOpen = window.Window().OpenMenu(2);
      seen.activateBefore = window.Window().ItemShownEnabled(kCmdActivate);
      window.Window().Command(kCmdSuspend);
      const auto suspended = [&] {
        const int at = RowOf(jobs, L"framed shot");
        return theApp->m_Cache->GetJobStateByHandle(seen.submitted) == 3 && at >= 0 &&
               jobs.Cell(at, 3) == theApp->String(kStrSuspended);
      };
      steps.Until(suspended, "the job was not suspended", [&] {
        seen.suspendedCell = jobs.Cell(RowOf(jobs, L"framed shot"), 3);
        seen.activateAfter = window.Window().ItemShownEnabled(kCmdActivate);
        seen.suspendAfter = window.Window().ItemShownEnabled(kCmdSuspend);
        KeepScreenThen(app, display, "frame-menu-after-suspend.xwd", [&] {
          window.Window().CloseMenus();
          // The summary's labels show whole.
          seen.clippedLabels = ClippedLabels(window.JobDisplay()->List());
          app.Later(300, [&] {
            fs::create_directories(SCREENSHOT_DIR);
            seen.grabbed = window.Window().Grab(std::string(SCREENSHOT_DIR) + "/frame-jobs.png");
            askControl();
          });
        });
      });
    };
    askControl = [&] {
      // Another client asks for control: the control request dialog shows its text, and
      // OK gives control away (the asker waits on a thread of its own, as the manager
      // asks this monitor before it answers).
      onDialog = [&](ui::Dialog& d) {
        seen.requestText = d.Text(120);
        KeepScreenThen(app, display, "frame-control-request.xwd", [&d] { d.Press(ui::kIdOk); });
      };
      asking = std::thread([a = &asker] { a->RequestQueueControl(true); });
      steps.Until([&] { return Title(window.Window()).find("no queue control") != std::string::npos; },
                  "control not given away", givenAway);
    };
    givenAway = [&] {
      seen.titleAfter = Title(window.Window());
      onDialog = nullptr;
      DisconnectAndLook(window, seen);
      app.Post(kMsgQuit);
    };
    steps.Until([&] { return Title(window.Window()).find(" - ") != std::string::npos; }, "no connection", dialogs);
    EXPECT_EQ(app.Run(), 0) << seen.failure;
  }

  static void ExpectWhatTheWindowShowed(const ControlRun& seen) {
    EXPECT_NE(seen.title.find("Quillstone Queue Monitor - "), std::string::npos) << seen.title;
    EXPECT_EQ(seen.title.find("no queue control"), std::string::npos) << seen.title;  // it took control
    ASSERT_FALSE(seen.propertyTitles.empty());
    EXPECT_EQ(seen.propertyTitles[0], L"General");
    // The monitor and the client that asks for control later; only the monitor holds it.
    ASSERT_EQ(seen.clientRows.size(), 2u);
    EXPECT_EQ(std::count(seen.clientRows.begin(), seen.clientRows.end(), std::wstring(L"Has control")), 1);
    EXPECT_EQ(seen.archiveRowsBefore, 1);
    EXPECT_EQ(seen.archiveRowsAfter, 0);
    EXPECT_FALSE(seen.suspendEnabledBefore);  // no row selected yet
    EXPECT_EQ(seen.suspendedCell, L"Suspended");
    EXPECT_TRUE(seen.menuOpen);
    EXPECT_FALSE(seen.activateBefore);  // the job was active when the menu opened
    EXPECT_TRUE(seen.activateAfter);
    EXPECT_FALSE(seen.suspendAfter);
    EXPECT_TRUE(seen.grabbed);
    EXPECT_NE(seen.requestText.find(L"asks for queue control"), std::wstring::npos) << fc::WideToUtf8(seen.requestText);
    EXPECT_NE(seen.titleAfter.find("held by"), std::string::npos) << seen.titleAfter;
    EXPECT_TRUE(seen.clippedLabels.empty()) << fc::WideToUtf8(seen.clippedLabels.front());
    EXPECT_GT(seen.jobsBeforeDisconnect, 0);
    EXPECT_EQ(seen.jobsAfterDisconnect, 0);
    EXPECT_EQ(seen.rowsAfterDisconnect, 0);
    EXPECT_EQ(seen.paneAfterDisconnect, L"Ready");
  }
};

TEST_F(MonitorFrameFarm, ConnectsShowsTheManagerRestoresAnArchivedJobAndGivesControlAway) {
  ASSERT_NO_FATAL_FAILURE(StartFarm(0, std::chrono::seconds(90)));
  ASSERT_NO_FATAL_FAILURE(SubmitAndArchive("archived shot"));

  monitor_test::MonitorDesk desk;
  ASSERT_TRUE(desk.Start(port));
  desk.TheApp().settings.WindowW = 900;
  desk.TheApp().settings.WindowH = 600;
  std::thread asking;
  Api asker(nrCreateManagerApi2010());
  ASSERT_TRUE(asker->Connect(port, 0, 0, L"127.0.0.1", true));
  ControlRun seen;
  RunControlSteps(desk, *asker, asking, seen);
  if (asking.joinable()) asking.join();
  desk.EndApplication();
  if (HasFatalFailure()) return;

  ASSERT_NO_FATAL_FAILURE(ExpectWhatTheWindowShowed(seen));
  EXPECT_TRUE(farm->WaitUntil([&] { return asker->HasQueueControl(); }, deadline));
  asker->Disconnect(false);

  // The job is back in the queue.
  Api check(nrCreateManagerApi2010());
  ASSERT_TRUE(check->Connect(port, 0, 0, L"127.0.0.1", false));
  EXPECT_TRUE(farm->WaitUntil([&] {
    nrCArchJobList archive;
    return check->GetArchivedJobList(archive) && archive.Count() == 0 && check->GetJobCount() == 2;
  }, deadline)) << farm->Outputs();
  check->Disconnect(false);
  EXPECT_TRUE(farm->Stop()) << farm->Outputs();
}

// The monitor left watching a manager that closes quiet unregistered clients after 1 s and
// serves at most 8 connections: after several idle times, and with 12 idle connections past
// the limit from its own host, it is still registered with its notification port and a job
// submitted then shows in its job list; after the manager is killed and started again it
// logs in again by itself (the title shows the manager again) and a job submitted to the new
// manager shows too.
TEST_F(MonitorFrameFarm, LeftWatchingItKeepsItsPlaceAndComesBackAfterARestart) {
  ASSERT_NO_FATAL_FAILURE(StartFarm(0, std::chrono::seconds(120), {"QS_IDLE_TIMEOUT=1", "QS_CONNECTION_LIMIT=8"}));

  monitor_test::MonitorDesk desk;
  ASSERT_TRUE(desk.Start(port));
  ui::App& app = desk.App();
  CQueueMonitorApp* theApp = &desk.TheApp();
  auto* api = dynamic_cast<nrManagerApiImp*>(theApp->m_Api);
  ASSERT_NE(api, nullptr);
  // Another client, from another address, asks for the client list; it is closed when
  // quiet itself, and logs in again at its next command.
  Api checker(nrCreateManagerApi2010());
  auto registered = [&] {
    if (!checker->IsConnected() && !checker->Connect(port, 0, 0, L"127.0.0.2", false)) return false;
    nrCClientList list;
    if (!checker->GetClientList(list)) return false;
    for (int i = 0; i < list.ListCount(); ++i) {
      if (list[i].UdpPort != 0 && list[i].UdpPort == api->ListenerPort()) return true;
    }
    return false;
  };

  std::string failure;
  bool afterIdle = false, afterFlood = false, afterRestart = false, sawDown = false;
  std::vector<int> flood;
  {
    CMainFrameWindow window(app, *theApp, desk.Bridge(), desk.Exists());
    window.Create();
    ASSERT_NE(window.JobList(), nullptr);
    auto shown = [&](const std::wstring& job) {
      ui::ReportList& list = window.JobList()->Pane().List();
      for (int r = 0; r < list.RowCount(); ++r)
        if (list.Cell(r, 0) == job) return true;
      return false;
    };
    auto connected = [&] { return Title(window.Window()).find(" - ") != std::string::npos; };
    // Each step polls until its condition holds, then starts the next.
    monitor_test::LoopSteps steps(app, deadline, failure, [&] { return Title(window.Window()); });
    const auto until = [&steps](std::function<bool()> done, std::string what, std::function<void()> next) {
      steps.Until(std::move(done), std::move(what), std::move(next));
    };
    std::function<void()> idle, flooded, restarted;
    idle = [&] {
      // Three idle times and more without any action of the monitor.
      app.Later(3500, [&] {
        afterIdle = registered();
        for (int i = 0; i < 8 + 12; ++i) flood.push_back(farmkit::ConnectLoopback(port));
        app.Later(500, flooded);
      });
    };
    flooded = [&] {
      afterFlood = registered();
      if (farm->Submit(farmkit::JobDocument("watched shot", 1, logs.string()), deadline) == 0) {
        failure = "not submitted: " + farm->Outputs();
        app.Quit(1);
        return;
      }
      until([&] { return shown(L"watched shot"); }, "the job is not listed", [&] {
        farm->RestartManager();
        until([&] { return sawDown = sawDown || !connected(); }, "the loss is not shown", restarted);
      });
    };
    restarted = [&] {
      until(connected, "no connection again", [&] {
        afterRestart = registered();
        if (farm->Submit(farmkit::JobDocument("after the restart", 1, logs.string()), deadline) == 0) {
          failure = "not submitted after the restart: " + farm->Outputs();
          app.Quit(1);
          return;
        }
        until([&] { return shown(L"after the restart") && shown(L"watched shot"); }, "the queue is not shown again",
              [&] { app.Post(kMsgQuit); });
      });
    };
    until(connected, "no connection", idle);
    EXPECT_EQ(app.Run(), 0) << failure;
  }
  desk.EndApplication();
  for (int fd : flood) ::close(fd);
  EXPECT_TRUE(afterIdle);
  EXPECT_TRUE(afterFlood);
  EXPECT_TRUE(sawDown);
  EXPECT_TRUE(afterRestart);
  checker->Disconnect(false);
  EXPECT_TRUE(farm->Stop()) << farm->Outputs();
}

// The manager killed with -9 while the monitor holds queue control: the job list and the
// server list are emptied and the status bar says that the manager is down (never that
// control was taken, nor "Ready"); Connect pressed meanwhile and its dialog cancelled leaves
// the reconnection going, and once the manager is back the views fill again by themselves.
TEST_F(MonitorFrameFarm, AKilledManagerEmptiesTheViewsUntilItIsBack) {
  ASSERT_NO_FATAL_FAILURE(StartFarm(1, std::chrono::seconds(120)));
  ASSERT_NE(farm->Submit(farmkit::JobDocument("before the kill", 1, logs.string()), deadline), 0u) << farm->Outputs();

  monitor_test::MonitorDesk desk;
  ASSERT_TRUE(desk.Start(port));
  ui::App& app = desk.App();
  CQueueMonitorApp* theApp = &desk.TheApp();
  auto* api = dynamic_cast<nrManagerApiImp*>(theApp->m_Api);
  ASSERT_NE(api, nullptr);
  api->SetKeepPeriod(100);
  // Killed, the manager said nothing: the status bar says that the connection was lost and
  // comes back by itself, never that the manager is shutting down.
  const std::wstring down = theApp->String(62440), shuttingDown = theApp->String(61232), taken = theApp->String(61214);
  const std::wstring takenStart = taken.substr(0, taken.find(L"%"));

  std::string failure;
  bool hadControl = false, connectCancelled = false, refilled = false;
  int jobRowsDown = -1, serverRowsDown = -1;
  std::wstring paneDown, paneLater;
  std::vector<std::wstring> panes;  // every status text seen after the kill
  std::vector<std::wstring> boxes;  // message boxes shown meanwhile
  {
    CMainFrameWindow window(app, *theApp, desk.Bridge(), desk.Exists());
    window.SetDialogHook(
        [&](ui::Dialog& d) {
          connectCancelled = true;
          app.Later(0, [&d] { d.Press(ui::kIdCancel); });
        },
        nullptr);
    window.Create();
    ASSERT_NE(window.JobList(), nullptr);
    ASSERT_NE(window.ServerList(), nullptr);
    ui::ReportList& jobs = window.JobList()->Pane().List();
    ui::ReportList& servers = window.ServerList()->Pane().List();
    auto pane = [&] { return window.Window().PaneText(0); };
    auto shown = [&] { return jobs.RowCount() == 1 && jobs.Cell(0, 0) == L"before the kill" && servers.RowCount() == 1; };
    auto note = [&] {
      if (panes.empty() || panes.back() != pane()) panes.push_back(pane());
      std::wstring text;
      if (ui::AnswerMessageBox(ui::kIdOk, nullptr, &text)) boxes.push_back(text);
    };
    monitor_test::LoopSteps steps(app, deadline, failure, [&] { return fc::WideToUtf8(pane()); }, 20);
    steps.beforeEachCheck = [&] {
      if (!panes.empty()) note();
    };
    const auto until = [&steps](std::function<bool()> done, std::string what, std::function<void()> next) {
      steps.Until(std::move(done), std::move(what), std::move(next));
    };
    until([&] { return shown() && api->HasQueueControl(); }, "the queue is not shown", [&] {
      hadControl = api->HasQueueControl();
      note();
      farm->KillManager();
      until([&] { return pane() == down; }, "the lost connection is not said", [&] {
        jobRowsDown = jobs.RowCount();
        serverRowsDown = servers.RowCount();
        paneDown = pane();
        fs::create_directories(SCREENSHOT_DIR);
        window.Window().Grab(std::string(SCREENSHOT_DIR) + "/monitor-manager-killed.png");
        // Connect while the manager is away (AutoConnect still on), its dialog cancelled.
        window.Window().Command(kCmdConnect);
        // Several keep periods later it is still down, and still says so.
        app.Later(500, [&] {
          paneLater = pane();
          farm->StartManagerAgain();
          until(shown, "the queue is not shown again", [&] {
            refilled = true;
            app.Post(kMsgQuit);
          });
        });
      });
    });
    EXPECT_EQ(app.Run(), 0) << failure << farm->Outputs();
  }
  desk.EndApplication();
  EXPECT_TRUE(hadControl);
  EXPECT_EQ(jobRowsDown, 0);
  EXPECT_EQ(serverRowsDown, 0);
  EXPECT_EQ(paneDown, down);
  EXPECT_TRUE(connectCancelled);
  EXPECT_EQ(paneLater, down);
  EXPECT_TRUE(refilled);
  for (const std::wstring& text : panes) {
    EXPECT_EQ(text.find(takenStart), std::wstring::npos) << fc::WideToUtf8(text);
    EXPECT_NE(text, shuttingDown);
  }
  EXPECT_TRUE(boxes.empty()) << fc::WideToUtf8(boxes.front());
  EXPECT_TRUE(farm->Stop()) << farm->Outputs();
}

TEST(MonitorManagerSearch, FindsTheManagerByMulticastInAPrivateNetwork) {
  FC_EXPECT_IN_PRIVATE_NETWORK([]() -> std::string {
    QuickFarm farm(0);
    const auto deadline = Clock::now() + std::chrono::seconds(60);
    if (!farm.Up(deadline)) return "the manager did not start: " + farm.Outputs();
    Api api(nrCreateManagerApi2010());
    tag_QstManagerInfo direct{};
    if (!api->ProbeManager(L"127.0.0.1", farm.ManagerPort(), &direct)) return "no direct probe";
    ManagerSearch search(api.get(), testkit::FreePort(SOCK_DGRAM));
    // The search, then the same listener searching again (switched off and on).
    for (int round = 0; round < 2; ++round) {
      std::wstring error;
      if (!search.Start(farm.ManagerPort(), &error)) return "the search failed: " + fc::WideToUtf8(error);
      if (!search.Names().empty()) return "the names were not emptied";
      if (!farm.WaitUntil([&] {
            search.Tick();
            std::this_thread::sleep_for(std::chrono::milliseconds(50));
            return !search.Names().empty();
          }, deadline)) {
        return "no manager answered the search";
      }
      if (search.Names()[0] != direct.SysInfo.ComputerName) return "another name: " + fc::WideToUtf8(search.Names()[0]);
      search.Stop();
    }
    if (!farm.Stop()) return "the manager did not stop: " + farm.Outputs();
    return "";
  });
}

}  // namespace
