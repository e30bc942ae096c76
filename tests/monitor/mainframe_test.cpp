// The main frame's logic with a fake interface, cache, host and views: notification types
// and their deferred rebuilds on injected ticks, connecting and its failures, the title,
// and queue control.
#include <gtest/gtest.h>

#include <algorithm>
#include <memory>

#include "monitor/callbackbridge.h"
#include "monitor/connectdlg.h"
#include "monitor/mainframe.h"
#include "clientapi/apifactory.h"
#include "tests/clientapi/fakemanager.h"
#include "tests/monitor/fakeclient.h"
#include "transport/updatetypes.h"

namespace {

using namespace monitor;
using fakeclient::FakeHost;
using fakeclient::RecordingViews;

class Frame : public ::testing::Test {
 protected:
  Frame() : bridge_([this](int message, uint32_t id) { posted_.push_back({message, id}); }) {
    settings_.AutoConnect = 0;
    frame_ = std::make_unique<CMainFrame>(host_, fakeclient::Text, settings_, &api_, &cache_, &bridge_, info_, groups_);
    frame_->SetViews(views_.Views());
  }
  // Connected with control, views' log emptied.
  void Connected() {
    fakeclient::Copy(api_.info.SysInfo.ComputerName, L"farmhost");
    api_.controlAfterRequest = true;
    frame_->Connect();
    api_.control = true;
    views_.log.clear();
    api_.calls.clear();
  }
  // A notification as the bridge delivers it: stored, posted, then handled by the frame.
  void Notify(uint32_t type, const std::wstring& text) {
    posted_.clear();
    bridge_.UpdateSpecific(type, const_cast<wchar_t*>(text.c_str()));
    for (auto [message, id] : posted_) frame_->OnMessage(message, id);
  }
  void Ticks(int n) {
    for (int i = 0; i < n; ++i) frame_->OnTimer();
  }
  int Count(const std::string& entry) const {
    int n = 0;
    for (const auto& e : views_.log) n += e == entry ? 1 : 0;
    return n;
  }

  fakeclient::FakeApi api_;
  fakeclient::FakeCache cache_;
  FakeHost host_;
  RecordingViews views_;
  MonitorSettings settings_;
  tag_QstManagerInfo info_{};
  nrCServerGroupCollection groups_;
  std::vector<std::pair<int, uint32_t>> posted_;
  doZadCallBackImp bridge_;
  std::unique_ptr<CMainFrame> frame_;
};

TEST_F(Frame, DeferredRebuildsFollowTheLatestNotificationAndRunOnce) {
  Connected();
  Notify(6, L"17");
  Ticks(1);
  Notify(6, L"18");
  Ticks(3);
  EXPECT_EQ(Count("list rebuild reload"), 0);
  Ticks(1);
  EXPECT_EQ(Count("list rebuild reload"), 2);  // the job list and the server list, once each
  Ticks(6);
  EXPECT_EQ(Count("list rebuild reload"), 2);
  EXPECT_EQ(host_.clock, L" 07:05:09 ");

  // Type 8 on the displayed job: the display is cleared at once, the lists rebuilt two
  // ticks later and the message pane returns to its idle text then.
  views_.log.clear();
  views_.displayed = 42;
  views_.jobCount = 3;
  views_.shown = 2;
  host_.pane = L"busy";
  Notify(8, L"42");
  EXPECT_EQ(views_.log, std::vector<std::string>{"display -1"});
  Ticks(1);
  EXPECT_EQ(Count("list rebuild reload"), 0);
  EXPECT_EQ(host_.pane, L"busy");
  Ticks(1);
  EXPECT_EQ(Count("list rebuild reload"), 2);
  EXPECT_EQ(host_.pane, L"3 jobs, 2 shown");
}

TEST_F(Frame, EachNotificationTypeReachesItsViews) {
  Connected();
  views_.displayed = 5;
  struct Case {
    uint32_t type;
    std::wstring text;
    std::vector<std::string> expected;
  };
  const std::vector<Case> cases = {
      {9, L"77", {"job add 77", "job update 77"}},
      {12, L"5 0A00000000000000", {"job update 5", "display -2", "server read 10"}},
      {16, L"5", {"log remove 5", "job update 5", "display -2"}},
      {24, L"0B00000000000000", {"server read 11"}},
      {10, L"6 rest", {"job update 6"}},
      {7, L"", {"tree refill", "list rebuild", "list rebuild"}},
  };
  for (const Case& c : cases) {
    views_.log.clear();
    Notify(c.type, c.text);
    EXPECT_EQ(views_.log, c.expected) << "type " << c.type;
  }
}

TEST_F(Frame, IgnoredNotificationsChangeNothingAndTheirRecordsAreTaken) {
  Connected();
  for (uint32_t type : {5u, 29u}) Notify(type, L"1");
  settings_.AutoRefresh = 0;
  Notify(6, L"1");
  Notify(9, L"1");
  settings_.AutoRefresh = 1;
  api_.connected = false;
  Notify(9, L"1");
  Ticks(6);
  EXPECT_TRUE(views_.log.empty());
  EXPECT_EQ(bridge_.HeldCount(), 0u);
  // A record already gone is ignored.
  frame_->OnMessage(kMsgUpdateSpecific, 999);
  EXPECT_TRUE(views_.log.empty());
}

TEST_F(Frame, ConnectsWithTheDialogAndStoresTheChoice) {
  settings_.Port = 4000;
  host_.choice = {L"render-main", L"0", true};
  fakeclient::Copy(api_.info.SysInfo.ComputerName, L"render-main");
  frame_->Connect();
  EXPECT_EQ(host_.shown.portText, L"4000");
  EXPECT_EQ(api_.calls[0], "Connect 3234 render-main updates");
  EXPECT_EQ(api_.calls[1], "RequestQueueControl false");
  // The manager's information comes after the list, with the first block of records (the
  // manager may wait a quarter second before it answers).
  ASSERT_GE(api_.calls.size(), 4u);
  EXPECT_EQ(api_.calls.end()[-2], "GetManagerInfo");  // then the title asks who holds control
  EXPECT_EQ(settings_.Port, 3234);
  EXPECT_EQ(settings_.AutoSearch, 1);
  EXPECT_EQ(settings_.ManagerName, L"render-main");
  EXPECT_EQ(cache_.refreshes, 1);
  // Connected without control: the title names the manager and says who holds control.
  EXPECT_EQ(host_.title, L"Monitor - render-main (no control)");

  // A second Connect while connected does nothing.
  frame_->Connect();
  EXPECT_EQ(host_.dialogs, 1);
}

// The try runs while the window goes on: until it ends nothing of the manager shows, a second
// Connect, Refresh or Disconnect does nothing, and Cancel reports nothing.
TEST_F(Frame, TheWindowGoesOnWhileTheTryRunsAndItsEndShowsTheManager) {
  host_.holdConnect = true;
  frame_->Connect();
  ASSERT_EQ(api_.calls, (std::vector<std::string>{"Connect 3234 farm updates"}));
  EXPECT_TRUE(frame_->Loading());
  for (int id : {kCmdConnect, kCmdRefresh, kCmdDisconnect}) {
    bool checked = false, enabled = true;
    frame_->CommandState(id, &checked, &enabled);
    EXPECT_FALSE(enabled) << id;
    frame_->OnCommand(id);
  }
  EXPECT_EQ(host_.dialogs, 1);
  EXPECT_EQ(api_.calls.size(), 1u);
  EXPECT_EQ(cache_.refreshes, 0);
  host_.EndConnect(true);
  EXPECT_EQ(api_.calls[1], "RequestQueueControl false");
  EXPECT_EQ(cache_.refreshes, 1);
  EXPECT_FALSE(frame_->Loading());

  // Cancelled: nothing is reported or loaded, and the try no longer runs.
  frame_->Disconnect();
  api_.calls.clear();
  const int refreshes = cache_.refreshes;
  frame_->Connect();
  EXPECT_EQ(host_.dialogs, 2);
  host_.EndConnect(false);
  EXPECT_TRUE(host_.boxes.empty());
  EXPECT_EQ(api_.calls.size(), 1u);
  EXPECT_EQ(cache_.refreshes, refreshes);
  EXPECT_FALSE(frame_->Loading());
}

TEST_F(Frame, PortFieldTexts) {
  const std::wstring def = L"<default>";
  const std::vector<std::pair<std::wstring, uint16_t>> cases = {
      {def, 3234}, {L"0", 3234}, {L"abc", 3234}, {L"", 3234}, {L"4100", 4100}, {L" 4101x", 4101},
      {L"70000", 3234}, {L"-5", 3234}};
  for (const auto& [text, port] : cases) EXPECT_EQ(PortFromText(text, def), port) << fc::WideToUtf8(text);
  EXPECT_EQ(PortToText(3234, def), def);
  EXPECT_EQ(PortToText(4100, def), L"4100");
}

TEST_F(Frame, AFailedAutomaticConnectionSwitchesItOffAndTheDialogFollows) {
  settings_.AutoConnect = 1;
  settings_.ManagerName = L"farm";
  api_.connectOk = false;
  api_.response = L"Connection refused.";
  frame_->Start();
  EXPECT_EQ(host_.posts, 1);
  EXPECT_EQ(host_.title, L"Monitor");
  frame_->OnMessage(kMsgConnectNow, 0);
  EXPECT_EQ(host_.dialogs, 0);
  // The box names the manager, its port and why.
  EXPECT_EQ(host_.boxes, std::vector<std::wstring>{L"failed farm:3234: Connection refused."});
  EXPECT_EQ(settings_.AutoConnect, 0);
  EXPECT_EQ(host_.posts, 2);
  host_.dialogOk = false;
  frame_->OnMessage(kMsgConnectNow, 0);
  EXPECT_EQ(host_.dialogs, 1);
  EXPECT_EQ(api_.calls.size(), 1u);  // cancelled: no second attempt
}

// A manager name that does not resolve is refused by the real interface, although a manager
// listens on this machine's port: the box names the name and the port, nothing logs in.
TEST_F(Frame, AManagerNameThatDoesNotResolveIsRefusedAndNamed) {
  fake::FakeManager local;
  std::unique_ptr<nrManagerApi2010, void (*)(nrManagerApi2010*)> api(nrCreateManagerApi2010(), nrDestroyManagerApi2010);
  CMainFrame frame(host_, fakeclient::Text, settings_, api.get(), &cache_, &bridge_, info_, groups_);
  frame.SetViews(views_.Views());
  settings_.ManagerName = L"no-such-host.invalid";
  settings_.Port = local.Port();
  settings_.AutoConnect = 1;
  frame.Connect();
  EXPECT_FALSE(frame.IsConnected());
  ASSERT_EQ(host_.boxes.size(), 1u);
  const std::wstring& box = host_.boxes[0];
  EXPECT_EQ(box.rfind(L"failed no-such-host.invalid:" + std::to_wstring(local.Port()) + L": ", 0), 0u)
      << fc::WideToUtf8(box);
  EXPECT_GT(box.size(), std::wstring(L"failed no-such-host.invalid:" + std::to_wstring(local.Port()) + L": ").size());
  EXPECT_EQ(local.Logins(), 0);
}

TEST_F(Frame, TitleStrings) {
  Connected();
  frame_->UpdateTitle();
  EXPECT_EQ(host_.title, L"Monitor - farmhost");
  api_.control = false;
  struct Case {
    bool found;
    std::wstring user, computer, title;
  };
  const std::vector<Case> cases = {
      {true, L"ann", L"ws1", L"Monitor - farmhost (no control user ann on ws1 has it)"},
      {true, L"", L"ws1", L"Monitor - farmhost (no control at ws1 has it)"},
      {true, L"ann", L"", L"Monitor - farmhost (no control user ann has it)"},
      {true, L"", L"", L"Monitor - farmhost (no control)"},
      {false, L"ann", L"ws1", L"Monitor - farmhost (no control)"},
  };
  for (const Case& c : cases) {
    api_.controllerOk = c.found;
    fakeclient::Copy(api_.controller.SysInfo.User, c.user);
    fakeclient::Copy(api_.controller.SysInfo.ComputerName, c.computer);
    frame_->UpdateTitle();
    EXPECT_EQ(host_.title, c.title);
  }
}

TEST_F(Frame, PanicDisconnects) {
  Connected();
  frame_->OnMessage(kMsgPanic, 0);
  EXPECT_EQ(host_.boxes.back(), L"<61238>");
  EXPECT_EQ(api_.calls[0], "Disconnect");
  EXPECT_EQ(host_.title, L"Monitor");
  EXPECT_EQ(views_.log, (std::vector<std::string>{"clear", "clear", "display -1"}));
}

// A restart of the manager: the interface announces the manager down and logs in again by
// itself; the frame empties its views without ending the interface's connection, and once
// the interface says it is back (update type 3) it shows the manager and the queue again,
// as after Connect, with control taken when nobody holds it.
TEST_F(Frame, AManagerRestartEmptiesTheViewsAndTheQueueComesBackWithTheConnection) {
  Connected();
  const int refreshes = cache_.refreshes;
  api_.connected = false;  // the listener clears the flag as it delivers "manager down"
  bridge_.ManagerDown();
  for (auto [message, id] : posted_) frame_->OnMessage(message, id);
  EXPECT_TRUE(api_.calls.empty()) << api_.calls[0];
  EXPECT_EQ(views_.log, (std::vector<std::string>{"clear", "clear", "display -1"}));
  EXPECT_EQ(host_.title, L"Monitor");
  EXPECT_EQ(host_.pane, L"<61232>");
  EXPECT_TRUE(host_.boxes.empty());

  // Updates that arrive while it is down change nothing; the one that says it is back
  // counts whatever AutoRefresh says.
  settings_.AutoRefresh = 0;
  api_.connected = true;
  api_.control = true;  // nobody held control: it is taken again
  Notify(kUpdateJobList, L"");
  // The load reads the job list's records under a hold of the notifications.
  EXPECT_EQ(api_.calls, (std::vector<std::string>{"RequestQueueControl false", "HoldUpdates", "ReleaseUpdates",
                                                 "GetServerGroups", "GetManagerInfo"}));
  EXPECT_EQ(host_.title, L"Monitor - farmhost");
  EXPECT_EQ(cache_.refreshes, refreshes + 1);
  EXPECT_EQ(host_.pane, L"<61430>");
}

// A connection that closed without the manager's notice (a killed manager): the status bar
// says that the connection was lost and comes back by itself, not that the manager stops; a
// manager that says it stops is told as before.
TEST_F(Frame, ALostConnectionIsNotAManagerThatStops) {
  Connected();
  api_.connected = false;
  Notify(kUpdateConnectionLost, L"");
  bridge_.ManagerDown();
  for (auto [message, id] : posted_) frame_->OnMessage(message, id);
  EXPECT_EQ(host_.pane, L"<62440>");
  EXPECT_EQ(views_.log, (std::vector<std::string>{"clear", "clear", "display -1"}));

  api_.connected = true;
  Notify(kUpdateJobList, L"");
  EXPECT_EQ(host_.pane, L"<61430>");
  api_.connected = false;
  posted_.clear();
  bridge_.ManagerDown();
  for (auto [message, id] : posted_) frame_->OnMessage(message, id);
  EXPECT_EQ(host_.pane, L"<61232>");
}

TEST_F(Frame, QueueControlRequestsAndAnswers) {
  Connected();
  api_.control = false;
  // Another client asks: OK (or the count-down) gives control away, Cancel keeps it.
  for (bool give : {true, false}) {
    api_.calls.clear();
    host_.giveAway = give;
    bridge_.QueryControl(const_cast<wchar_t*>(L"ann at ws1"));
    for (auto [message, id] : posted_) frame_->OnMessage(message, id);
    posted_.clear();
    EXPECT_EQ(host_.requester, L"ann at ws1");
    EXPECT_EQ(api_.calls[0], give ? "AnswerQueueControl true" : "AnswerQueueControl false");
  }
  // Control granted later: the pane shows it for five ticks.
  bridge_.GrantControl(const_cast<wchar_t*>(L"ws1"));
  for (auto [message, id] : posted_) frame_->OnMessage(message, id);
  EXPECT_EQ(host_.pane, L"granted: ws1");
  Ticks(4);
  EXPECT_EQ(host_.pane, L"granted: ws1");
  Ticks(1);
  EXPECT_EQ(host_.pane, L"Ready");

  // Asking for control: granted at once shows message 61366.
  api_.controlAfterRequest = true;
  frame_->RequestControl();
  EXPECT_EQ(host_.boxes.back(), L"<61366>");
  EXPECT_EQ(host_.title, L"Monitor - farmhost");
  bool checked = false, enabled = true;
  frame_->CommandState(kCmdRequestControl, &checked, &enabled);
  EXPECT_FALSE(enabled);
}

TEST(ControlCountdownTest, LeftAloneItClosesWithOkAfterTenTicks) {
  ControlCountdown countdown;
  std::vector<std::wstring> shown;
  int ticks = 0;
  std::wstring text;
  while (!countdown.Tick(&text)) {
    shown.push_back(text);
    ++ticks;
  }
  EXPECT_EQ(ticks + 1, 10);
  EXPECT_EQ(shown.front(), L"09");
  EXPECT_EQ(shown.back(), L"01");
}

TEST_F(Frame, AutoRefreshAndAutoConnectCommands) {
  Connected();
  frame_->OnCommand(kCmdAutoRefresh);  // off: no refresh
  EXPECT_EQ(cache_.refreshes, 1);
  frame_->OnCommand(kCmdAutoRefresh);  // on: a full refresh
  EXPECT_EQ(cache_.refreshes, 2);
  frame_->OnCommand(kCmdAutoConnect);
  EXPECT_EQ(settings_.AutoConnect, 1);
  cache_.refreshOk = false;
  frame_->RefreshAll();
  EXPECT_EQ(host_.boxes.back(), L"<61223>");
}

TEST_F(Frame, TheFullLoadLeavesTheViewsAloneUntilItsResultComesBack) {
  Connected();
  host_.holdLoads = true;
  views_.displayed = 5;
  Notify(6, L"1");  // a deferred rebuild in four ticks
  views_.log.clear();
  frame_->RefreshAll();
  ASSERT_TRUE(frame_->Loading());
  EXPECT_EQ(cache_.refreshes, 1);  // not yet run: the worker has it
  // Meanwhile nothing reads the cache: notifications are dropped (their records taken),
  // a chosen job waits, the deferred rebuild waits, and Refresh is disabled.
  Notify(12, L"5 0A00000000000000");
  frame_->ShowJob(3);
  Ticks(6);
  EXPECT_TRUE(views_.log.empty()) << views_.log.front();
  EXPECT_EQ(bridge_.HeldCount(), 0u);
  bool checked = false, enabled = true;
  frame_->CommandState(kCmdRefresh, &checked, &enabled);
  EXPECT_FALSE(enabled);
  // A second refresh asked for now runs after this one.
  frame_->RefreshAll();
  EXPECT_EQ(host_.loads, 3);  // the connection's (its load and its records) and this one

  host_.FinishLoad();
  EXPECT_EQ(cache_.refreshes, 2);
  EXPECT_EQ(views_.log, (std::vector<std::string>{"log remove all", "tree refill", "list rebuild reload",
                                                 "list rebuild reload", "display 3"}));
  EXPECT_EQ(host_.loads, 4);  // the refresh asked for during the load
  ASSERT_TRUE(frame_->Loading());
  host_.FinishLoad();
  EXPECT_FALSE(frame_->Loading());
  // The deferred rebuild counts its ticks once the load is over, and reads the job list on
  // the worker once the block of records there has ended.
  views_.log.clear();
  Ticks(4);
  EXPECT_EQ(Count("list rebuild reload"), 0);
  host_.FinishLoad();
  host_.FinishLoad();
  EXPECT_EQ(Count("list rebuild reload"), 2);
}

TEST_F(Frame, TheRecordsFollowTheLoadABlockAtATimeWhileTheFrameWorks) {
  Connected();
  host_.holdLoads = true;
  cache_.recordsLeft = 2 * kRecordBlock + 1;
  const int blocksBefore = cache_.infoBlocks;
  frame_->RefreshAll();
  host_.FinishLoad();
  EXPECT_EQ(Count("list rebuild reload"), 2);  // the job and server lists
  // The list is filled before any record is fetched; the first block waits on the worker.
  EXPECT_EQ(cache_.infoBlocks, blocksBefore);
  EXPECT_FALSE(frame_->Loading());
  ASSERT_EQ(host_.loads, 4);
  // Notifications and ticks are handled meanwhile; the server a notice named is read with
  // the block after the one under way.
  Notify(12, L"5 0A00000000000000");
  EXPECT_EQ(Count("job update 5"), 1);
  EXPECT_EQ(Count("server read 10"), 0);
  views_.log.clear();
  host_.FinishLoad();
  host_.FinishLoad();
  EXPECT_EQ(views_.log, (std::vector<std::string>{"list records", "server read 10", "list records"}));
  EXPECT_EQ(cache_.lastBlock, kRecordBlock);
  views_.log.clear();
  host_.FinishLoad();
  host_.FinishLoad();  // stores nothing: the last
  EXPECT_EQ(views_.log, (std::vector<std::string>{"list records", "list records last"}));
  EXPECT_EQ(cache_.infoBlocks, blocksBefore + 4);
  // Then the job the notification changed is fetched on the worker and its row follows.
  EXPECT_EQ(host_.loads, 8);
  views_.log.clear();
  host_.FinishLoad();
  EXPECT_EQ(views_.log, (std::vector<std::string>{"job update 5"}));
  EXPECT_EQ(host_.heldLoad, nullptr);

  // A full refresh asked for while a block loads starts when the block ends, in its place.
  cache_.recordsLeft = 2 * kRecordBlock;
  Notify(6, L"1");
  Ticks(4);  // the deferred rebuild reads the job list on the worker
  ASSERT_EQ(host_.loads, 9);
  views_.log.clear();
  host_.FinishLoad();  // then shows it, and a block of records follows
  EXPECT_EQ(Count("list rebuild reload"), 2);
  ASSERT_EQ(host_.loads, 10);
  const int refreshes = cache_.refreshes;
  frame_->RefreshAll();
  EXPECT_EQ(host_.loads, 10);
  views_.log.clear();
  host_.FinishLoad();
  EXPECT_TRUE(views_.log.empty()) << views_.log.front();
  EXPECT_EQ(host_.loads, 11);
  EXPECT_TRUE(frame_->Loading());
  host_.FinishLoad();
  EXPECT_EQ(cache_.refreshes, refreshes + 1);
}

TEST_F(Frame, NoticesOfJobsGatherWhileTheirRecordsAreFetchedOnTheWorker) {
  Connected();
  host_.holdLoads = true;
  const int loads = host_.loads;
  Notify(kUpdateJobInfo, L"5");
  // The record is fetched on the worker; the row follows when it is there.
  EXPECT_EQ(host_.loads, loads + 1);
  EXPECT_TRUE(views_.log.empty()) << views_.log.front();
  // Notices meanwhile start no exchange of their own and name each job once.
  Notify(kUpdateJobInfo, L"5");
  Notify(kUpdateJobCompleted, L"5");
  Notify(kUpdateJobInfo, L"6");
  EXPECT_EQ(host_.loads, loads + 1);
  host_.FinishLoad();
  EXPECT_EQ(cache_.lastBlock, -1);  // every record the notices marked stale
  EXPECT_EQ(views_.log, (std::vector<std::string>{"job update 5"}));
  EXPECT_EQ(host_.loads, loads + 2);
  views_.log.clear();
  host_.FinishLoad();
  EXPECT_EQ(views_.log, (std::vector<std::string>{"job update 5", "job update 6"}));
  EXPECT_EQ(host_.heldLoad, nullptr);
  // A job that entered the queue is read with the batch too and listed then: the window's
  // thread does not wait on the cache while it asks the manager about the new job. One
  // that enters while a batch is fetched waits for the next batch, named once.
  views_.log.clear();
  Notify(kUpdateJobEnteredQueue, L"77");
  EXPECT_TRUE(views_.log.empty()) << views_.log.front();
  Notify(kUpdateJobInfo, L"5");
  Notify(kUpdateJobEnteredQueue, L"78");
  Notify(kUpdateJobEnteredQueue, L"78");
  EXPECT_TRUE(views_.log.empty());
  host_.FinishLoad();
  EXPECT_EQ(views_.log, (std::vector<std::string>{"job add 77", "job update 77"}));
  views_.log.clear();
  host_.FinishLoad();
  EXPECT_EQ(views_.log, (std::vector<std::string>{"job add 78", "job update 5", "job update 78"}));
  EXPECT_EQ(host_.heldLoad, nullptr);
  // A refresh asked for during a batch starts when the batch ends.
  Notify(kUpdateJobInfo, L"7");
  frame_->RefreshAll();
  EXPECT_FALSE(frame_->Loading());
  views_.log.clear();
  host_.FinishLoad();
  EXPECT_TRUE(frame_->Loading());
  EXPECT_EQ(Count("job update 7"), 0);  // the full rebuild after the load shows it
}

TEST_F(Frame, ServersThatNoticesNameAreReadOnTheWorkerAndShownWhenTheReadEnds) {
  Connected();
  host_.holdLoads = true;
  const int loads = host_.loads;
  // Nothing on the window's thread: the server is read on the worker.
  Notify(kUpdateServerIdle, L"0B00000000000000");
  EXPECT_TRUE(views_.log.empty()) << views_.log.front();
  EXPECT_EQ(host_.loads, loads + 1);
  // Notices meanwhile gather, each server named once, with the jobs of their batch.
  Notify(kUpdateServerDown, L"0C00000000000000");
  Notify(kUpdateJobSentToServer, L"5 0C00000000000000");
  Notify(kUpdateServerInfo, L"0C00000000000000");
  EXPECT_EQ(host_.loads, loads + 1);
  host_.FinishLoad();
  EXPECT_EQ(views_.log, (std::vector<std::string>{"server read 11"}));
  views_.log.clear();
  host_.FinishLoad();
  EXPECT_EQ(views_.log, (std::vector<std::string>{"job update 5", "server read 12"}));
  EXPECT_EQ(host_.heldLoad, nullptr);

  // The job selection changes while a server is read: it is read again for the new one.
  views_.log.clear();
  Notify(kUpdateServerError, L"0B00000000000000");
  views_.selectedJobs = {5};
  host_.FinishLoad();
  EXPECT_TRUE(views_.log.empty()) << views_.log.front();
  host_.FinishLoad();
  EXPECT_EQ(views_.log, (std::vector<std::string>{"server read 11"}));
  EXPECT_EQ(views_.selectionsRead.back(), (std::vector<uint32_t>{5}));
  EXPECT_EQ(host_.heldLoad, nullptr);
}

TEST_F(Frame, TheServerListOfALoadOrARebuildIsReadOnTheWorker) {
  Connected();
  host_.holdLoads = true;
  views_.selectedJobs = {5};
  const int read = views_.serverListsRead;
  frame_->RefreshAll();
  EXPECT_EQ(views_.serverListsRead, read);
  host_.FinishLoad();
  EXPECT_EQ(views_.serverListsRead, read + 1);
  EXPECT_EQ(Count("list rebuild reload"), 2);  // the job list and the server list
  while (host_.heldLoad != nullptr) host_.FinishLoad();
  // A rebuild after a change of the queue's order.
  views_.log.clear();
  Notify(kUpdateQueueOrder, L"");
  Ticks(4);
  EXPECT_EQ(Count("list rebuild reload"), 0);
  host_.FinishLoad();
  EXPECT_EQ(views_.serverListsRead, read + 2);
  EXPECT_EQ(Count("list rebuild reload"), 2);
  while (host_.heldLoad != nullptr) host_.FinishLoad();
  // Read for a selection that changed meanwhile: the list reads the cache itself.
  views_.log.clear();
  Notify(kUpdateQueueOrder, L"");
  Ticks(4);
  views_.selectedJobs = {};
  host_.FinishLoad();
  EXPECT_EQ(views_.serverListsRead, read + 2);
  EXPECT_EQ(Count("list rebuild reload"), 2);
}

TEST_F(Frame, TheManagersServerGroupsAreReadOnTheWorkerWithTheLoad) {
  Connected();
  api_.managerGroup = L"night shift";
  for (bool skip : {false, true}) {
    SCOPED_TRACE(skip);
    groups_.Reset();
    if (skip) frame_->SkipNextGroupReload();  // the groups the user just sent stay
    host_.holdLoads = true;
    frame_->RefreshAll();
    auto load = std::move(host_.heldLoad);
    auto done = std::move(host_.heldDone);
    host_.heldLoad = nullptr;
    host_.heldDone = nullptr;
    api_.calls.clear();
    const bool ok = load();  // the worker's part
    EXPECT_EQ(std::count(api_.calls.begin(), api_.calls.end(), "GetServerGroups"), 1);
    api_.calls.clear();
    views_.log.clear();
    host_.holdLoads = false;
    done(ok);  // the window's
    EXPECT_EQ(std::count(api_.calls.begin(), api_.calls.end(), "GetServerGroups"), 0);
    EXPECT_EQ(groups_.HasServerGroup(L"night shift"), !skip);
    EXPECT_EQ(Count("tree refill"), skip ? 0 : 1);
  }
}

TEST_F(Frame, TheRecordsAListShowsAreReadOnTheWorkerAndLateComersGetABlockOfTheirOwn) {
  Connected();
  host_.holdLoads = true;
  views_.waiting = {{5, 0}};
  cache_.recordsLeft = 0;  // the cache has every record: one block is the last
  const int read = views_.recordsRead;
  frame_->RefreshAll();
  host_.FinishLoad();  // the load; the block of records waits on the worker
  const int loads = host_.loads;
  views_.waiting.push_back({6, 1});  // listed while the block is read
  views_.log.clear();
  host_.FinishLoad();
  EXPECT_EQ(views_.recordsRead, read + 1);
  EXPECT_EQ(views_.log, (std::vector<std::string>{"list records last"}));
  // Job 6 was not asked for: one more block reads it; then nothing more is started.
  EXPECT_EQ(host_.loads, loads + 1);
  host_.FinishLoad();
  EXPECT_EQ(views_.recordsRead, read + 2);
  EXPECT_EQ(host_.heldLoad, nullptr);
}

TEST_F(Frame, ALoadThatADisconnectionOvertookFillsNothing) {
  Connected();
  host_.holdLoads = true;
  frame_->RefreshAll();
  frame_->Disconnect();
  views_.log.clear();
  cache_.refreshOk = false;
  host_.FinishLoad();
  EXPECT_TRUE(views_.log.empty());
  EXPECT_TRUE(host_.boxes.empty());  // not even its failure is reported
  EXPECT_FALSE(frame_->Loading());
}

// After Disconnect the emptied list counts no jobs, whatever the cache still holds.
TEST_F(Frame, TheStatusBarCountsNoJobsAfterDisconnect) {
  Connected();
  views_.jobCount = 300;
  views_.shown = 120;
  frame_->SetStatusCountdown(1);
  Ticks(1);
  EXPECT_EQ(host_.pane, L"300 jobs, 120 shown");
  frame_->Disconnect();
  Ticks(1);
  EXPECT_EQ(host_.pane, L"Ready");
}

// A standing note (the chosen language has no texts) is what the idle pane says in place of
// "Ready", and follows the job counts: the connection's load and the ticks after it keep it.
TEST_F(Frame, AStandingNoteOutlivesTheIdleText) {
  frame_->SetStandingNote(L"no German texts");
  frame_->Start();
  EXPECT_EQ(host_.pane, L"no German texts");
  Connected();
  Ticks(3);
  EXPECT_EQ(host_.pane, L"no German texts");
  views_.jobCount = 300;
  views_.shown = 120;
  frame_->SetStatusCountdown(1);
  Ticks(1);
  EXPECT_EQ(host_.pane, L"300 jobs, 120 shown   no German texts");
  frame_->Disconnect();
  Ticks(1);
  EXPECT_EQ(host_.pane, L"no German texts");
}

}  // namespace
