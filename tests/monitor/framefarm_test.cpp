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
#include <thread>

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
#include "tests/transport/testkit.h"

namespace {

using farmkit::Clock;
using farmkit::QuickFarm;
using virtualdisplay::VirtualDisplay;
namespace fs = std::filesystem;
using namespace monitor;

struct ApiDeleter {
  void operator()(nrManagerApi2010* api) const { nrDestroyManagerApi2010(api); }
};
using Api = std::unique_ptr<nrManagerApi2010, ApiDeleter>;

std::string Title(ui::Frame& frame) { return fc::WideToUtf8(frame.Title()); }

// Keeps a copy of the virtual screen (the frame buffer file follows the screen shortly).
void Shot(ui::App& app, const VirtualDisplay& display, const std::string& name, std::function<void()> then) {
  app.Later(400, [&display, name, then = std::move(then)] {
    fs::create_directories(SCREENSHOT_DIR);
    fs::copy_file(display.Screen(), fs::path(SCREENSHOT_DIR) / name, fs::copy_options::overwrite_existing);
    then();
  });
}

TEST(MonitorFrameFarm, ConnectsShowsTheManagerRestoresAnArchivedJobAndGivesControlAway) {
  if (!fs::exists("/usr/bin/Xvfb")) GTEST_SKIP() << "Xvfb missing";
  QuickFarm farm(0);
  const auto deadline = Clock::now() + std::chrono::seconds(90);
  ASSERT_TRUE(farm.Up(deadline)) << farm.Outputs();
  const uint16_t port = farm.ManagerPort();

  // A job in the queue, archived by another client, which then leaves.
  const fs::path logs = farm.Path() / "logs";
  fs::create_directories(logs);
  const uint32_t handle = farm.Submit(farmkit::JobDocument("archived shot", 1, logs.string()), deadline);
  ASSERT_NE(handle, 0u) << farm.Outputs();
  {
    Api other(nrCreateManagerApi2010());
    ASSERT_TRUE(other->Connect(port, 0, 0, L"127.0.0.1", false));
    other->RequestQueueControl(true);
    // The manager queues a new job on its main loop.
    ASSERT_TRUE(farm.WaitUntil([&] { return other->GetJobCount() == 1; }, deadline));
    ASSERT_TRUE(other->ArchiveJob(handle)) << fc::WideToUtf8(other->GetResponseText());
    ASSERT_TRUE(farm.WaitUntil([&] {
      nrCArchJobList archive;
      return other->GetArchivedJobList(archive) && archive.Count() == 1 && other->GetJobCount() == 0;
    }, deadline)) << farm.Outputs();
    other->Disconnect(false);
  }

  monitor_test::MonitorDesk desk;
  ASSERT_TRUE(desk.Start(port));
  ui::App& app = desk.App();
  const VirtualDisplay& display = desk.Display();
  doZadCallBackImp& bridge = *desk.Bridge();
  std::atomic<bool>& exists = desk.Exists();
  CQueueMonitorApp* theApp = &desk.TheApp();
  theApp->settings.WindowW = 900;
  theApp->settings.WindowH = 600;

  std::string title, titleAfter, failure;
  std::wstring requestText;
  std::thread asking;
  Api asker(nrCreateManagerApi2010());
  ASSERT_TRUE(asker->Connect(port, 0, 0, L"127.0.0.1", true));
  std::vector<std::wstring> propertyTitles, clientRows;
  int archiveRowsBefore = -1, archiveRowsAfter = -1;
  uint32_t submitted = 0;
  std::wstring suspendedCell;
  bool suspendEnabledBefore = true, grabbed = false;
  int jobsBeforeDisconnect = -1, jobsAfterDisconnect = -1, rowsAfterDisconnect = -1;
  std::wstring paneAfterDisconnect;
  std::vector<std::wstring> clippedLabels;
  {
    CMainFrameWindow window(app, *theApp, &bridge, exists);
    ui::ReportList* shownList = nullptr;
    std::function<void(ui::Dialog&)> onDialog;
    window.SetDialogHook([&](ui::Dialog& d) { if (onDialog) onDialog(d); },
                         [&](int, ui::ReportList& list) { shownList = &list; });
    window.Create();
    ASSERT_NE(window.JobList(), nullptr);

    auto rows = [&](int column) {
      std::vector<std::wstring> texts;
      for (int r = 0; shownList != nullptr && r < shownList->RowCount(); ++r) texts.push_back(shownList->Cell(r, column));
      return texts;
    };
    // The row of a job in the window's job list, -1 when not shown.
    auto jobRow = [&](const std::wstring& job) {
      ui::ReportList& list = window.JobList()->Pane().List();
      for (int r = 0; r < list.RowCount(); ++r)
        if (list.Cell(r, 0) == job) return r;
      return -1;
    };
    // The steps, each once the one before has ended; the dialogs run modally inside them.
    std::function<void()> waitGivenAway, waitJobShown, waitSuspended, askControl;
    std::function<void()> waitConnected = [&] {
      if (Clock::now() > deadline) {
        failure = "no connection: " + Title(window.Window());
        app.Quit(1);
        return;
      }
      if (Title(window.Window()).find(" - ") == std::string::npos) {
        app.Later(50, waitConnected);
        return;
      }
      title = Title(window.Window());
      Shot(app, display, "frame-connected.xwd", [&] {
        onDialog = [&](ui::Dialog& d) {
          propertyTitles = rows(0);
          Shot(app, display, "frame-properties.xwd", [&d] { d.Press(ui::kIdOk); });
        };
        window.Window().Command(kCmdManagerProperties);
        onDialog = [&](ui::Dialog& d) {
          clientRows = rows(2);
          Shot(app, display, "frame-clients.xwd", [&d] { d.Press(ui::kIdOk); });
        };
        window.Window().Command(kCmdClientList);
        onDialog = [&](ui::Dialog& d) {
          archiveRowsBefore = shownList->RowCount();
          shownList->SelectRow(0, true);
          Shot(app, display, "frame-archive.xwd", [&] {
            d.Press(32816);  // restore
            archiveRowsAfter = shownList->RowCount();
            d.Press(ui::kIdOk);
          });
        };
        window.Window().Command(kCmdJobArchive);
        // A job submitted now appears in the job list.
        submitted = farm.Submit(farmkit::JobDocument("framed shot", 2, logs.string()), deadline);
        waitJobShown();
      });
    };
    waitJobShown = [&] {
      if (submitted == 0 || Clock::now() > deadline) {
        failure = "the submitted job is not listed: " + farm.Outputs();
        app.Quit(1);
        return;
      }
      const int row = jobRow(L"framed shot");
      if (row < 0) {
        app.Later(50, waitJobShown);
        return;
      }
      // Nothing selected: the command is off; the row clicked: Suspend acts on its job.
      bool checked = false;
      window.JobList()->ClearSelection();
      window.Window().ItemState(kCmdSuspend, &checked, &suspendEnabledBefore);
      window.JobList()->Pane().List().SelectRow(row, true);
      window.JobList()->Clicked(row, ui::RowMouse::Click);
      window.Window().Command(kCmdSuspend);
      waitSuspended();
    };
    waitSuspended = [&] {
      const int row = jobRow(L"framed shot");
      const bool suspended = theApp->m_Cache->GetJobStateByHandle(submitted) == 3 && row >= 0 &&
                             window.JobList()->Pane().List().Cell(row, 3) == theApp->String(kStrSuspended);
      if (Clock::now() > deadline) {
        failure = "the job was not suspended: " + farm.Outputs();
        app.Quit(1);
        return;
      }
      if (!suspended) {
        app.Later(50, waitSuspended);
        return;
      }
      suspendedCell = window.JobList()->Pane().List().Cell(row, 3);
      // The summary's labels show whole.
      ui::ReportList& summary = window.JobDisplay()->List();
      for (int r = 0; r < summary.RowCount(); ++r) {
        if (summary.ColumnWidth(0) < summary.TextWidth(summary.Cell(r, 0)) + 6) clippedLabels.push_back(summary.Cell(r, 0));
      }
      app.Later(300, [&] {
        fs::create_directories(SCREENSHOT_DIR);
        grabbed = window.Window().Grab(std::string(SCREENSHOT_DIR) + "/frame-jobs.png");
        askControl();
      });
    };
    askControl = [&] {
      // Another client asks for control: the control request dialog shows its text, and
      // OK gives control away (the asker waits on a thread of its own, as the manager
      // asks this monitor before it answers).
      onDialog = [&](ui::Dialog& d) {
        requestText = d.Text(120);
        Shot(app, display, "frame-control-request.xwd", [&d] { d.Press(ui::kIdOk); });
      };
      asking = std::thread([&] {
        asker->RequestQueueControl(true);
      });
      waitGivenAway();
    };
    waitGivenAway = [&] {
      if (Clock::now() > deadline) {
        failure = "control not given away: " + Title(window.Window());
        app.Quit(1);
        return;
      }
      if (Title(window.Window()).find("no queue control") == std::string::npos) {
        app.Later(50, waitGivenAway);
        return;
      }
      titleAfter = Title(window.Window());
      onDialog = nullptr;
      // Disconnect empties the job list for good: a filter change then shows no old rows.
      jobsBeforeDisconnect = window.JobList()->JobCount();
      window.Window().Command(kCmdDisconnect);
      window.JobList()->Pane().Chooser().RefreshChooser(true);
      jobsAfterDisconnect = window.JobList()->JobCount();
      rowsAfterDisconnect = window.JobList()->RowCount();
      window.Logic().OnTimer();
      paneAfterDisconnect = window.Window().PaneText(0);
      app.Post(kMsgQuit);
    };
    app.Later(0, waitConnected);
    EXPECT_EQ(app.Run(), 0) << failure;
  }
  if (asking.joinable()) asking.join();
  desk.EndApplication();

  EXPECT_NE(title.find("Quillstone Queue Monitor - "), std::string::npos) << title;
  EXPECT_EQ(title.find("no queue control"), std::string::npos) << title;  // it took control
  ASSERT_FALSE(propertyTitles.empty());
  EXPECT_EQ(propertyTitles[0], L"General");
  // The monitor and the client that asks for control later; only the monitor holds it.
  ASSERT_EQ(clientRows.size(), 2u);
  EXPECT_EQ(std::count(clientRows.begin(), clientRows.end(), std::wstring(L"Has control")), 1);
  EXPECT_EQ(archiveRowsBefore, 1);
  EXPECT_EQ(archiveRowsAfter, 0);
  EXPECT_FALSE(suspendEnabledBefore);  // no row selected yet
  EXPECT_EQ(suspendedCell, L"Suspended");
  EXPECT_TRUE(grabbed);
  EXPECT_NE(requestText.find(L"asks for queue control"), std::wstring::npos) << fc::WideToUtf8(requestText);
  EXPECT_NE(titleAfter.find("held by"), std::string::npos) << titleAfter;
  EXPECT_TRUE(clippedLabels.empty()) << fc::WideToUtf8(clippedLabels.front());
  EXPECT_GT(jobsBeforeDisconnect, 0);
  EXPECT_EQ(jobsAfterDisconnect, 0);
  EXPECT_EQ(rowsAfterDisconnect, 0);
  EXPECT_EQ(paneAfterDisconnect, L"Ready");
  EXPECT_TRUE(farm.WaitUntil([&] { return asker->HasQueueControl(); }, deadline));
  asker->Disconnect(false);

  // The job is back in the queue.
  Api check(nrCreateManagerApi2010());
  ASSERT_TRUE(check->Connect(port, 0, 0, L"127.0.0.1", false));
  EXPECT_TRUE(farm.WaitUntil([&] {
    nrCArchJobList archive;
    return check->GetArchivedJobList(archive) && archive.Count() == 0 && check->GetJobCount() == 2;
  }, deadline)) << farm.Outputs();
  check->Disconnect(false);
  EXPECT_TRUE(farm.Stop()) << farm.Outputs();
}

// The monitor left watching a manager that closes quiet unregistered clients after 1 s and
// serves at most 8 connections: after several idle times, and with 12 idle connections past
// the limit from its own host, it is still registered with its notification port and a job
// submitted then shows in its job list; after the manager is killed and started again it
// logs in again by itself (the title shows the manager again) and a job submitted to the new
// manager shows too.
TEST(MonitorFrameFarm, LeftWatchingItKeepsItsPlaceAndComesBackAfterARestart) {
  if (!fs::exists("/usr/bin/Xvfb")) GTEST_SKIP() << "Xvfb missing";
  QuickFarm farm(0, "", gatewaycfg::TestConfig(), {"QS_IDLE_TIMEOUT=1", "QS_CONNECTION_LIMIT=8"});
  const auto deadline = Clock::now() + std::chrono::seconds(120);
  ASSERT_TRUE(farm.Up(deadline)) << farm.Outputs();
  const uint16_t port = farm.ManagerPort();
  const fs::path logs = farm.Path() / "logs";
  fs::create_directories(logs);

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
    std::function<void(std::function<bool()>, std::string, std::function<void()>)> until =
        [&](std::function<bool()> done, std::string what, std::function<void()> next) {
          if (done()) {
            next();
            return;
          }
          if (Clock::now() > deadline) {
            failure = what + ": " + Title(window.Window());
            app.Quit(1);
            return;
          }
          app.Later(50, [&until, done, what, next] { until(done, what, next); });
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
      if (farm.Submit(farmkit::JobDocument("watched shot", 1, logs.string()), deadline) == 0) {
        failure = "not submitted: " + farm.Outputs();
        app.Quit(1);
        return;
      }
      until([&] { return shown(L"watched shot"); }, "the job is not listed", [&] {
        farm.RestartManager();
        until([&] { return sawDown = sawDown || !connected(); }, "the loss is not shown", restarted);
      });
    };
    restarted = [&] {
      until(connected, "no connection again", [&] {
        afterRestart = registered();
        if (farm.Submit(farmkit::JobDocument("after the restart", 1, logs.string()), deadline) == 0) {
          failure = "not submitted after the restart: " + farm.Outputs();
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
  EXPECT_TRUE(farm.Stop()) << farm.Outputs();
}

// The manager killed with -9 while the monitor holds queue control: the job list and the
// server list are emptied and the status bar says that the manager is down (never that
// control was taken, nor "Ready"); Connect pressed meanwhile and its dialog cancelled leaves
// the reconnection going, and once the manager is back the views fill again by themselves.
TEST(MonitorFrameFarm, AKilledManagerEmptiesTheViewsUntilItIsBack) {
  if (!fs::exists("/usr/bin/Xvfb")) GTEST_SKIP() << "Xvfb missing";
  QuickFarm farm(1);
  const auto deadline = Clock::now() + std::chrono::seconds(120);
  ASSERT_TRUE(farm.Up(deadline)) << farm.Outputs();
  const uint16_t port = farm.ManagerPort();
  const fs::path logs = farm.Path() / "logs";
  fs::create_directories(logs);
  ASSERT_NE(farm.Submit(farmkit::JobDocument("before the kill", 1, logs.string()), deadline), 0u) << farm.Outputs();

  monitor_test::MonitorDesk desk;
  ASSERT_TRUE(desk.Start(port));
  ui::App& app = desk.App();
  CQueueMonitorApp* theApp = &desk.TheApp();
  auto* api = dynamic_cast<nrManagerApiImp*>(theApp->m_Api);
  ASSERT_NE(api, nullptr);
  api->SetKeepPeriod(100);
  const std::wstring down = theApp->String(61232), taken = theApp->String(61214);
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
    std::function<void(std::function<bool()>, std::string, std::function<void()>)> until =
        [&](std::function<bool()> done, std::string what, std::function<void()> next) {
          if (!panes.empty()) note();
          if (done()) {
            next();
            return;
          }
          if (Clock::now() > deadline) {
            failure = what + ": " + fc::WideToUtf8(pane());
            app.Quit(1);
            return;
          }
          app.Later(20, [&until, done, what, next] { until(done, what, next); });
        };
    until([&] { return shown() && api->HasQueueControl(); }, "the queue is not shown", [&] {
      hadControl = api->HasQueueControl();
      note();
      farm.KillManager();
      until([&] { return pane() == down; }, "the manager is not said to be down", [&] {
        jobRowsDown = jobs.RowCount();
        serverRowsDown = servers.RowCount();
        paneDown = pane();
        // Connect while the manager is away (AutoConnect still on), its dialog cancelled.
        window.Window().Command(kCmdConnect);
        // Several keep periods later it is still down, and still says so.
        app.Later(500, [&] {
          paneLater = pane();
          farm.StartManagerAgain();
          until(shown, "the queue is not shown again", [&] {
            refilled = true;
            app.Post(kMsgQuit);
          });
        });
      });
    });
    EXPECT_EQ(app.Run(), 0) << failure << farm.Outputs();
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
  }
  EXPECT_TRUE(boxes.empty()) << fc::WideToUtf8(boxes.front());
  EXPECT_TRUE(farm.Stop()) << farm.Outputs();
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
