// The monitor window's server views against a manager and two render servers on loopback,
// on an X server of the test's own (Xvfb): both servers are listed (they share one
// computer name and differ by MAC) and the group tree shows its nodes; a local group made
// through the tree's command and the group properties dialog holds both servers by MAC and
// is saved to lcsrvgroups.xml; a manager group made the same way and a weekly schedule
// set through the Manager menu reach the manager, and the list shows the out-of-schedule
// server grey beside the idle one. Pictures: screenshots/serverviews-farm.png and
// serverviews-group.xwd (the group properties dialog).
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <functional>
#include <map>
#include <string>
#include <vector>

#include "clientapi/apifactory.h"
#include "monitor/framewindow.h"
#include "monitor/serverdialogs.h"
#include "monitor/weekscheduledlg.h"
#include "tests/hosts/quickfarm.h"
#include "tests/monitor/monitordesk.h"
#include "tests/monitor/windowfarm.h"

namespace {

using virtualdisplay::VirtualDisplay;
namespace fs = std::filesystem;
using namespace monitor;

using monitor_test::Api;

const std::wstring kFirstMac = L"02FA000000100000";
const std::wstring kSecondMac = L"02FA000000110000";

tag_GMAC MacOf(const std::wstring& text) {
  tag_GMAC m{};
  for (size_t i = 0; i < 8; ++i) m.b[i] = static_cast<uint8_t>(std::stoi(text.substr(i * 2, 2), nullptr, 16));
  return m;
}

// The MACs of the members of the group of that name, as texts.
std::vector<std::wstring> Members(const nrCServerGroupCollection& groups, const wchar_t* name) {
  std::vector<std::wstring> macs;
  nrCServerGroup g;
  if (!groups.GetServerGroup(name, g)) return macs;
  for (const std::wstring& mac : {kFirstMac, kSecondMac})
    if (g.HasServer(MacOf(mac))) macs.push_back(mac);
  return macs;
}

// The row of the server of that MAC in the list, -1 when not listed.
int RowOfMac(CServerList& list, const std::wstring& mac) {
  for (int r = 0; r < list.Model().RowCount(); ++r)
    if (MacText(list.Model().Mac(r)) == mac) return r;
  return -1;
}

// The group properties dialog's answer: names the group and moves the first servers of the
// available list to the members; with a picture name, a copy of the screen is kept before OK.
std::function<void(ui::Dialog&)> GroupDialog(ui::App& app, const VirtualDisplay& display,
                                             std::map<int, ui::ReportList*>& lists, const wchar_t* groupName,
                                             int members, std::string picture) {
  return [&app, &display, &lists, groupName, members, picture](ui::Dialog& d) {
    d.SetText(kIdGroupName, groupName);
    ui::ReportList* available = lists[kIdGroupAvailable];
    for (int r = 0; available != nullptr && r < members; ++r) available->SelectRow(r, true);
    d.Press(kIdGroupAdd);
    if (picture.empty()) {
      d.Press(ui::kIdOk);
      return;
    }
    app.Later(400, [&display, &d, picture] {
      monitor_test::KeepScreen(display, picture);
      d.Press(ui::kIdOk);
    });
  };
}

// The tree's row after the one of that text; empty when there is none.
std::wstring NodeAfter(const std::vector<std::wstring>& tree, const wchar_t* text) {
  const auto it = std::find(tree.begin(), tree.end(), std::wstring(text));
  return it == tree.end() || it + 1 == tree.end() ? std::wstring() : *(it + 1);
}

// What the manager holds at the end: the manager group with one member, the schedule.
void ExpectTheManagersGroupAndSchedule(nrManagerApi2010& check) {
  nrCServerGroupCollection groups;
  ASSERT_TRUE(check.GetServerGroups(groups));
  EXPECT_EQ(Members(groups, L"farm render").size(), 1u);
  nrCServer server(nullptr);
  ASSERT_TRUE(check.GetServer(MacOf(kSecondMac), server));
  for (uint32_t day : server.Server()->Schedule.Days) EXPECT_EQ(day, 0u);
}

using MonitorServerViewsFarm = monitor_test::WindowFarmTest;

TEST_F(MonitorServerViewsFarm, ListsBothServersMakesGroupsAndSendsASchedule) {
  ASSERT_NO_FATAL_FAILURE(StartFarm(2, std::chrono::seconds(120)));

  monitor_test::MonitorDesk desk;
  ASSERT_TRUE(desk.Start(port));
  ui::App& app = desk.App();
  const VirtualDisplay& display = desk.Display();
  CQueueMonitorApp* theApp = &desk.TheApp();
  theApp->settings.WindowW = 1100;
  theApp->settings.WindowH = 640;
  theApp->settings.MainSplitter = 260;
  const fs::path groupFile = fs::path(fc::WideToUtf8(theApp->m_SystemPath->NetDir())) / "lcsrvgroups.xml";

  Api check(nrCreateManagerApi2010());
  ASSERT_TRUE(check->Connect(port, 0, 0, L"127.0.0.1", false));
  std::string failure;
  std::vector<std::wstring> listedMacs, stateTexts, treeTexts, treeAfter, localMembers, shownInGroup, statesAfter;
  std::wstring scheduleTitle;
  bool grabbed = false, scheduleEnabledWithoutRows = true;
  {
    CMainFrameWindow window(app, *theApp, desk.Bridge(), desk.Exists());
    std::function<void(ui::Dialog&)> onDialog;
    std::map<int, ui::ReportList*> lists;
    window.SetDialogHook([&](ui::Dialog& d) { if (onDialog) onDialog(d); },
                         [&](int id, ui::ReportList& list) { lists[id] = &list; });
    window.Create();
    ASSERT_NE(window.ServerList(), nullptr);
    ASSERT_NE(window.ServerTree(), nullptr);
    CServerList& list = *window.ServerList();
    CServerTree& tree = *window.ServerTree();
    ui::ReportList& rows = list.Pane().List();

    const auto rowOf = [&](const std::wstring& mac) { return RowOfMac(list, mac); };
    const auto selectOnly = [&](int row) {
      for (int r = 0; r < rows.RowCount(); ++r) rows.SelectRow(r, r == row);
    };
    // Runs next once cond holds; fails the test at the deadline.
    monitor_test::LoopSteps steps(app, deadline, failure, [&] { return "\n" + farm->Outputs(); });
    const auto when = [&steps](std::function<bool()> cond, std::function<void()> next, std::string what) {
      steps.Until(std::move(cond), std::move(what), std::move(next));
    };
    std::function<void()> listed, localGroup, managerGroup, schedule, done;
    listed = [&] {
      for (int r = 0; r < list.Model().RowCount(); ++r) {
        listedMacs.push_back(MacText(list.Model().Mac(r)));
        stateTexts.push_back(rows.Cell(r, 1));
      }
      for (int r = 0; r < tree.List().RowCount(); ++r) treeTexts.push_back(tree.List().Cell(r, 0));
      bool checked = false;
      selectOnly(-1);
      window.Window().ItemState(kCmdServerSchedule, &checked, &scheduleEnabledWithoutRows);
      localGroup();
    };
    localGroup = [&] {
      // A local group of both servers, then its node: the list shows its members.
      onDialog = GroupDialog(app, display, lists, L"farm pair", 2, "serverviews-group.xwd");
      tree.SelectNode(kNodeRoot);
      tree.RunCommand(kCmdNewLocalGroup);
      onDialog = nullptr;
      nrCServerGroup g;
      if (!theApp->localGroups.GetServerGroup(L"farm pair", g)) {
        failure = "no local group made";
        app.Post(kMsgQuit);
        return;
      }
      localMembers = Members(theApp->localGroups, L"farm pair");
      tree.SelectNode(TreeItemData(kNodeLocalGroup, g.GetUniqueIdentifier()));
      for (int r = 0; r < list.Model().RowCount(); ++r) shownInGroup.push_back(MacText(list.Model().Mac(r)));
      tree.SelectNode(kNodeRoot);
      managerGroup();
    };
    managerGroup = [&] {
      // A manager group of the first server in the available list (needs queue control).
      when([&] { return tree.CommandEnabled(kCmdNewManagerGroup); },
           [&] {
             onDialog = GroupDialog(app, display, lists, L"farm render", 1, "");
             tree.RunCommand(kCmdNewManagerGroup);
             onDialog = nullptr;
             schedule();
           },
           "no queue control for a manager group");
    };
    schedule = [&] {
      // The second server out of schedule all week.
      selectOnly(rowOf(kSecondMac));
      onDialog = [&](ui::Dialog& d) {
        d.Press(kIdScheduleAll);
        d.Press(kIdScheduleOff);
        d.Press(ui::kIdOk);
      };
      window.Window().Command(kCmdServerSchedule);
      onDialog = nullptr;
      // The manager stores it (a client of its own reads it back); the monitor's Refresh
      // then shows the server out of schedule, grey beside the idle one.
      when([&] {
             nrCServer server(nullptr);
             if (!check->GetServer(MacOf(kSecondMac), server)) return false;
             for (uint32_t day : server.Server()->Schedule.Days)
               if (day != 0) return false;
             return true;
           },
           [&] {
             window.Window().Command(kCmdRefresh);
             when([&] {
                    return rowOf(kSecondMac) >= 0 &&
                           rows.Cell(rowOf(kSecondMac), 1) == theApp->String(kStrSrvOutOfSchedule);
                  },
                  [&] {
                    for (int r = 0; r < list.Model().RowCount(); ++r) statesAfter.push_back(rows.Cell(r, 1));
                    tree.ExpandAll();  // a refill opens the root alone
                    for (int r = 0; r < tree.List().RowCount(); ++r) treeAfter.push_back(tree.List().Cell(r, 0));
                    app.Later(300, [&] {
                      fs::create_directories(SCREENSHOT_DIR);
                      grabbed = window.Window().Grab(std::string(SCREENSHOT_DIR) + "/serverviews-farm.png");
                      app.Post(kMsgQuit);
                    });
                  },
                  "the refreshed list does not show the schedule");
           },
           "the schedule did not reach the manager");
    };
    when([&] { return window.Logic().IsConnected() && list.Model().RowCount() == 2; }, listed,
         "the two servers are not listed");
    EXPECT_EQ(app.Run(), 0);
  }
  desk.EndApplication();
  ASSERT_TRUE(failure.empty()) << failure;

  std::sort(listedMacs.begin(), listedMacs.end());
  EXPECT_EQ(listedMacs, (std::vector<std::wstring>{kFirstMac, kSecondMac}));
  EXPECT_EQ(stateTexts, (std::vector<std::wstring>{L"Idle", L"Idle"}));
  ASSERT_GE(treeTexts.size(), 5u);
  EXPECT_EQ(treeTexts[0], L"- All servers");
  EXPECT_EQ(treeTexts[2], L"      Manager groups");  // no groups yet: no button
  EXPECT_FALSE(scheduleEnabledWithoutRows);
  EXPECT_EQ(localMembers, (std::vector<std::wstring>{kFirstMac, kSecondMac}));
  EXPECT_EQ(shownInGroup.size(), 2u);
  EXPECT_TRUE(fs::exists(groupFile));
  EXPECT_NE(farmkit::ReadFile(groupFile).find("farm pair"), std::string::npos);
  std::sort(statesAfter.begin(), statesAfter.end());
  EXPECT_EQ(statesAfter, (std::vector<std::wstring>{L"Idle", L"Out of schedule"}));
  EXPECT_TRUE(grabbed);
  // Each group under its heading.
  EXPECT_EQ(NodeAfter(treeAfter, L"    - Manager groups"), L"          farm render");
  EXPECT_EQ(NodeAfter(treeAfter, L"    - Local groups"), L"          farm pair");

  ASSERT_NO_FATAL_FAILURE(ExpectTheManagersGroupAndSchedule(*check));
  check->Disconnect(false);
  EXPECT_TRUE(farm->Stop()) << farm->Outputs();
}

// A server's row follows its work by the manager's notifications alone (no Refresh): idle
// at first, busy once a block of a job has been sent to it. The job waits suspended from
// before the monitor connects and is activated by another client, so that no change of the
// queue's order makes the monitor rebuild its lists meanwhile.
TEST_F(MonitorServerViewsFarm, AServerRowFollowsItsWorkWithoutARefresh) {
  ASSERT_NO_FATAL_FAILURE(StartFarm(1, std::chrono::seconds(120)));
  std::string document = farmkit::JobDocument("long shot", 1, logs.string(), "{sh -c \"sleep 30\"}");
  document.replace(document.find("<Active>Yes</Active>"), 20, "<Active>No</Active>");
  const uint32_t job = farm->Submit(document, deadline);
  ASSERT_NE(job, 0u) << farm->Outputs();
  Api other(nrCreateManagerApi2010());
  ASSERT_TRUE(other->Connect(port, 0, 0, L"127.0.0.1", false));
  ASSERT_TRUE(other->RequestQueueControl(true));

  monitor_test::MonitorDesk desk;
  ASSERT_TRUE(desk.Start(port));
  ui::App& app = desk.App();
  CQueueMonitorApp* theApp = &desk.TheApp();
  const std::wstring idle = theApp->String(61227), busy = theApp->String(61206);
  std::string failure;
  std::vector<std::wstring> states;
  {
    CMainFrameWindow window(app, *theApp, desk.Bridge(), desk.Exists());
    window.Create();
    ASSERT_NE(window.ServerList(), nullptr);
    ASSERT_NE(window.JobList(), nullptr);
    ui::ReportList& rows = window.ServerList()->Pane().List();
    const auto state = [&] { return rows.RowCount() == 1 ? rows.Cell(0, 1) : std::wstring(); };
    monitor_test::LoopSteps steps(app, deadline, failure, [&] { return fc::WideToUtf8(state()) + "\n" + farm->Outputs(); });
    const auto when = [&steps](std::function<bool()> cond, std::function<void()> next, std::string what) {
      steps.Until(std::move(cond), std::move(what), std::move(next));
    };
    when([&] { return state() == idle && window.JobList()->Pane().List().RowCount() == 1 && !window.Logic().Loading(); },
         [&] {
           states.push_back(state());
           if (!other->SetJobState(job, false)) {  // false: active
             failure = "not activated: " + fc::WideToUtf8(other->GetResponseText());
             app.Post(kMsgQuit);
             return;
           }
           when([&] { return state() == busy; },
                [&] {
                  states.push_back(state());
                  app.Post(kMsgQuit);
                },
                "the server's row does not show its work");
         },
         "the server and the job are not listed");
    EXPECT_EQ(app.Run(), 0);
  }
  desk.EndApplication();
  other->Disconnect(false);
  ASSERT_TRUE(failure.empty()) << failure;
  EXPECT_EQ(states, (std::vector<std::wstring>{idle, busy}));
  EXPECT_TRUE(farm->Stop()) << farm->Outputs();
}

}  // namespace
