// The job list view, the job display view and the job settings dialog on Qt's offscreen
// platform over a fake cache, plugged into the main frame's logic: rows, colours and marks in a real list, clicks reaching the
// display, tab changes rebuilding it, commands from the selection, the errors tab from a
// job log, and the settings dialog driven through its property list (its stored size kept). A picture of the two views is
// kept in the build folder (screenshots/jobviews.png).
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <unistd.h>

#include <QAbstractItemView>
#include <QAccessible>
#include <QAccessibleInterface>

#include "monitor/columnfilterdlg.h"
#include "monitor/jobcommanddialogs.h"
#include "platform/ui/qtinternal.h"
#include "monitor/jobdisplayview.h"
#include "monitor/joblistview.h"
#include "monitor/flatheader.h"
#include "monitor/jobsettingsdlg.h"
#include "monitor/mainframe.h"
#include "tests/monitor/fakecache.h"
#include "tests/monitor/fakeclient.h"
#include "tests/platform/ui/offscreenapp.h"

namespace {

using namespace monitor;
using namespace monitor_test;

using ui_test::TheApp;

class SilentUi : public JobCommandUi {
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

class JobViews : public ::testing::Test {
 protected:
  JobViews() : frame(TheApp()), split(false) {
    tag_XmlJob a = MakeRecord(0x11, L"Shot 010");
    a.NumberTasks = 100;
    a.TasksCompleted = 29;
    CopyJobTextCut(a.User, kJobTextSize, L"anna");
    cache.Add(a, 2);
    tag_XmlJob b = MakeRecord(0x12, L"Shot 020");
    b.NumberTasks = 4;
    b.Flags |= JOB_SUSPENDED;
    cache.Add(b, 3);
    tag_XmlJob c = MakeRecord(0x13, L"Comp");
    c.NumberTasks = 1;
    cache.Add(c, 1, 1);
    list = std::make_unique<CJobList>(frame, cache, api, IdText, sortColumn, sortAscending, ui,
                                         [this](int row) {
                                           shown.push_back(row);
                                           display->ShowJob(row);
                                         });
    display = std::make_unique<CJobDisplay>(frame, cache, api, logs, IdText, ui,
                                               [this](int row) { return list->Model().JobAtRow(row); }, nullptr);
    split.Add(list->Root());
    split.Add(display->Root());
    frame.SetClient(split);
    list->SetupColumns(nullptr, nullptr);
    frame.Place(ui::Placement{0, 0, 1200, 500});
    split.SetSizes({650, 550});
    frame.Show();
    list->Model().Refresh(true);
    shown.clear();  // each rebuild without a selection told the frame: no job
    api.calls.clear();
  }
  ~JobViews() override { std::filesystem::remove_all(logDir); }

  FakeCache cache;
  FakeApi api;
  SilentUi ui;
  std::filesystem::path logDir =
      std::filesystem::temp_directory_path() / ("jobviews_" + std::to_string(::getpid()));
  CGJobLogCache logs{(std::filesystem::create_directories(logDir), logDir.wstring())};
  int sortColumn = -1, sortAscending = -1;
  std::vector<int> shown;
  ui::Frame frame;
  ui::Splitter split;
  std::unique_ptr<CJobList> list;
  std::unique_ptr<CJobDisplay> display;
};

TEST_F(JobViews, ListRowsClicksAndCommands) {
  ui::ReportList& rows = list->Pane().List();
  ASSERT_EQ(rows.RowCount(), 3);
  EXPECT_EQ(rows.Cell(0, 0), L"Shot 010");
  // The default layout's columns: name, queue, priority, state, progress, user.
  EXPECT_EQ(rows.Cell(0, 4), L"( 028% ) 0029/0100");
  EXPECT_EQ(rows.Cell(2, 3), L"#61236");

  rows.SelectRow(1, true);
  list->Clicked(1, ui::RowMouse::Click);
  EXPECT_EQ(shown, (std::vector<int>{1}));
  EXPECT_EQ(display->CurrentJob(), 0x12);
  EXPECT_EQ(display->CaptionText(), L"Shot 020");
  EXPECT_TRUE(list->CommandEnabled(kCmdActivate));
  EXPECT_FALSE(list->CommandEnabled(kCmdSuspend));
  list->RunCommand(kCmdActivate);
  EXPECT_EQ(api.calls, (std::vector<std::string>{"hold", "lock 1", "state 18 0", "lock 0", "release"}));
  api.calls.clear();
  rows.SelectRow(0, true);
  list->RunCommand(kCmdPriority);
  EXPECT_EQ(api.calls, (std::vector<std::string>{"hold", "lock 1", "priority 17 10", "priority 18 10", "lock 0",
                                                 "release"}));

  // A click below the rows clears the selection and the display.
  list->Clicked(-1, ui::RowMouse::Click);
  EXPECT_EQ(shown.back(), -1);
  EXPECT_EQ(display->CurrentJob(), -1);
  EXPECT_EQ(display->CaptionText(), L"#61266");
  EXPECT_EQ(cache.holds, 0);
  EXPECT_EQ(api.holds, 0);
}

// A job the list does not hold yet gets its row at its sorted place in the list control; the
// selected rows below it move down with their jobs.
TEST_F(JobViews, AnInsertedRowTakesItsPlaceAndTheSelectionStaysWithItsJobs) {
  sortColumn = kJobColName;
  sortAscending = 1;
  list->Model().Refresh(true);  // Comp, Shot 010, Shot 020
  ui::ReportList& rows = list->Pane().List();
  rows.SelectRow(1, true);
  rows.SelectRow(2, true);
  cache.Add(MakeRecord(0x14, L"Shot 005"), 1);
  list->Model().UpdateJobs(ReadJobOrdersOf(cache, &api, {0x14}));
  ASSERT_EQ(rows.RowCount(), 4);
  std::vector<std::wstring> names;
  for (int row = 0; row < rows.RowCount(); ++row) names.push_back(rows.Cell(row, 0));
  EXPECT_EQ(names, (std::vector<std::wstring>{L"Comp", L"Shot 005", L"Shot 010", L"Shot 020"}));
  EXPECT_EQ(rows.SelectedRows(), (std::vector<int>{2, 3}));
  EXPECT_EQ(list->SelectedJobs(), (std::vector<uint32_t>{0x11, 0x12}));
}

// A column's filter dialog opened while a reload of thousands of jobs is still taking its
// slices offers the values of the whole list, not only of the jobs collected so far; the
// fill has ended when the dialog is up.
TEST_F(JobViews, AFilterDialogOpenedDuringASlicedFillOffersTheWholeListsValues) {
  const uint32_t jobs = 2 * kFillSlice + 10;
  for (uint32_t h = 0x100; h < 0x100 + jobs; ++h)
    cache.Add(MakeRecord(h, (L"Take " + std::to_wstring(h)).c_str()), 1);
  std::vector<std::function<void()>> later;
  list->Model().SetContinuation([&](std::function<void()> next) { later.push_back(std::move(next)); }, [] {});
  list->Model().Refresh(true);
  ASSERT_TRUE(list->Model().Filling());
  const ListColumns* name = list->Pane().Chooser().RecordAt(HeaderIndex{0});
  ASSERT_EQ(name->caption, IdText(kJobColName));
  std::vector<std::wstring> offered;
  bool fillingWhenShown = true;
  EXPECT_FALSE(list->Pane().OpenFilterDialog(HeaderIndex{0}, [&](ui::Dialog& d) {
    offered = d.ComboItems(kIdcOperand);
    fillingWhenShown = list->Model().Filling();
    d.Press(ui::kIdCancel);
  }));
  EXPECT_FALSE(fillingWhenShown);
  // Every job's name, the last one collected included, and nothing but the list's values.
  for (const std::wstring& job : {std::wstring(L"Comp"), L"Take " + std::to_wstring(0x100 + jobs - 1)})
    EXPECT_NE(std::find(offered.begin(), offered.end(), job), offered.end()) << job;
  EXPECT_EQ(offered, name->operands);
  EXPECT_EQ(list->Pane().List().RowCount(), static_cast<int>(jobs) + 3);
  for (size_t i = 0; i < later.size(); ++i) later[i]();  // a continuation left queued finds the fill ended
  EXPECT_EQ(list->Pane().List().RowCount(), static_cast<int>(jobs) + 3);
}

// A screen reader reads the job list through the accessibility tree: every cell of every
// row answers the text the list shows, the jobs' names included.
TEST_F(JobViews, ListCellsReadThroughTheAccessibilityTree) {
  ui::ReportList& rows = list->Pane().List();
  auto* view = qobject_cast<QAbstractItemView*>(rows.impl()->widget.data());
  ASSERT_NE(view, nullptr);
  QAccessibleInterface* table = QAccessible::queryAccessibleInterface(view);
  ASSERT_NE(table, nullptr);
  QAccessibleTableInterface* cells = table->tableInterface();
  ASSERT_NE(cells, nullptr);
  ASSERT_EQ(cells->rowCount(), 3);
  ASSERT_EQ(cells->columnCount(), rows.ColumnCount());
  std::vector<std::wstring> names;
  for (int row = 0; row < 3; ++row) {
    for (int column = 0; column < rows.ColumnCount(); ++column) {
      QAccessibleInterface* cell = cells->cellAt(row, column);
      ASSERT_NE(cell, nullptr);
      const std::wstring text = cell->text(QAccessible::Name).toStdWString();
      EXPECT_EQ(text, rows.Cell(row, column)) << row << "," << column;
      if (column == 0) names.push_back(text);
    }
  }
  std::sort(names.begin(), names.end());
  EXPECT_EQ(names, (std::vector<std::wstring>{L"Comp", L"Shot 010", L"Shot 020"}));
}

TEST_F(JobViews, DisplayTabsAndErrors) {
  nrCJob3& job = cache.Object(0);
  tagJOBTASKS t{};
  for (uint32_t id = 1; id <= 3; ++id) {
    t.hTask = id;
    t.State = id == 1 ? TASK_COMPLETE : TASK_WAITING;
    t.Elapsed = id == 1 ? 4200 : 0;
    job.Tasks()->AddTask(t);
  }
  TiXmlNode* details = job.FindPath(L"/Job/JobDetails");
  if (details == nullptr) details = job.AddItem(job.FindPath(L"/Job"), L"JobDetails");
  TiXmlNode* flag = job.AddItem(details, L"Preview", L"No");
  for (auto [k, v] : {std::pair{L"displayable", L"Yes"}, {L"editable", L"Yes"}, {L"type", L"2"}})
    job.SetAttribute(flag, k, v);
  list->Pane().List().SelectRow(0, true);
  list->Clicked(0, ui::RowMouse::Click);
  ui::ReportList& rows = display->List();
  EXPECT_EQ(rows.Cell(0, 0), L"#61277");  // the summary's first heading
  EXPECT_EQ(rows.Cell(1, 1), L"Shot 010");

  display->Tabs().SetCurrent(kTabTasks);
  ASSERT_EQ(rows.RowCount(), 3);
  EXPECT_EQ(rows.Cell(0, 1), L"#61210");
  EXPECT_EQ(rows.Cell(0, 3), L"4.200");
  display->SortBy(1, true);  // state text, then server, then number
  EXPECT_EQ(rows.Cell(2, 1), L"#61253");

  display->Tabs().SetCurrent(kTabDetails);
  ASSERT_EQ(rows.RowCount(), 1);
  EXPECT_EQ(ui::CellTip(rows, 0, 1), L"");
  display->Clicked(0, ui::RowMouse::DoubleClick);
  EXPECT_EQ(rows.Cell(0, 1), L"Yes");
  EXPECT_EQ(api.calls, (std::vector<std::string>{"state 17 1", "update 0", "state 17 0"}));

  api.log = L"2026-12-14 09:05:07 ERR TS:00000002 SR:node-a ER:exit code 3\n";
  display->Tabs().SetCurrent(kTabErrors);
  ASSERT_EQ(rows.RowCount(), 1);
  EXPECT_EQ(rows.ColumnCount(), 4);
  EXPECT_EQ(rows.Cell(0, 1), L"node-a");
  EXPECT_EQ(rows.Cell(0, 2), L"exit code 3");
  EXPECT_EQ(rows.Cell(0, 3), L"2026-12-14 09:05:07");
  // The error text's column is narrower than long texts: its cells show the whole text as
  // a tool tip; the other tabs' cells show none.
  EXPECT_EQ(ui::CellTip(rows, 0, 2), L"exit code 3");
  EXPECT_EQ(logs.Count(), 1);
  // A refresh fetches only the newer lines.
  display->ShowJob(-2);
  EXPECT_EQ(api.logUpdates, 1);

  std::filesystem::create_directories(SCREENSHOT_DIR);
  display->Tabs().SetCurrent(kTabTasks);
  // Each caption of the tab fits beside the sort arrow at its default width.
  for (int c = 0; c < rows.ColumnCount(); ++c) {
    EXPECT_GE(rows.ColumnWidth(c), rows.HeaderTextWidth(rows.ColumnText(c)) + CGFlatHeader::kCaptionExtras) << c;
  }
  EXPECT_TRUE(frame.Grab(std::string(SCREENSHOT_DIR) + "/jobviews.png"));
  EXPECT_EQ(cache.holds, 0);
}

TEST_F(JobViews, SettingsDialogThroughItsPropertyList) {
  nrCJob3& job = cache.Object(0);
  JobSettingsDialog dialog(&frame, job, api, ui, IdText, 14);
  // The window opens where the settings say and stores where it was when it closes.
  MonitorSettings placement;
  placement.JobSettingsWindowX = 120;
  placement.JobSettingsWindowY = 90;
  placement.JobSettingsWindowW = 430;
  placement.JobSettingsWindowH = 600;
  dialog.SetPlacement(&placement);
  ui::Placement shown;
  int limitRow = -1, allRow = -1;
  for (int r = 0; r < dialog.List().Count(); ++r) {
    if (dialog.List().Item(r)->label == L"#61370") limitRow = r;
    if (dialog.List().Item(r)->label == L"#61364") allRow = r;
  }
  ASSERT_GE(limitRow, 0);
  ASSERT_GE(allRow, 0);
  std::wstring titleBefore, titleAfter;
  const bool ok = dialog.Run([&](ui::Dialog& d) {
    ui::PropertyList& rows = dialog.ListControl();
    titleBefore = d.Title();
    rows.Click(allRow, true);
    rows.DoubleClick(allRow, true);
    rows.Click(limitRow, true);
    rows.Type(L"3 servers");  // still in the edit box when OK is pressed: it counts
    shown = d.CurrentPlacement();
    d.Place(ui::Placement{150, 100, 460, 640});  // the user moves and sizes it
    TheApp().Later(0, [&] {
      titleAfter = d.Title();
      d.Press(ui::kIdOk);
    });
  });
  EXPECT_TRUE(ok);
  EXPECT_EQ(titleAfter, titleBefore + L"*");  // one "*" for two changes
  EXPECT_EQ(shown.w, 430);
  EXPECT_EQ(shown.h, 600);
  EXPECT_EQ(placement.JobSettingsWindowW, 460);
  EXPECT_EQ(placement.JobSettingsWindowH, 640);
  EXPECT_EQ(placement.JobSettingsWindowX, 150);
  EXPECT_EQ(placement.JobSettingsWindowY, 100);
  EXPECT_EQ(job.SrvLimitCount, 3);
  EXPECT_NE(job.Job()->Flags & JOB_ALLSERVERS, 0u);
  EXPECT_EQ(api.calls, (std::vector<std::string>{"state 17 1", "update 0", "state 17 0"}));
}

// The stored placement is the one the dialog opens with: opening and closing it without
// moving it leaves the stored size as it was, however often.
TEST_F(JobViews, SettingsDialogKeepsItsStoredSize) {
  nrCJob3& job = cache.Object(0);
  MonitorSettings placement;
  placement.JobSettingsWindowX = 60;
  placement.JobSettingsWindowY = 50;
  placement.JobSettingsWindowW = 393;
  placement.JobSettingsWindowH = 462;
  for (int open = 0; open < 3; ++open) {
    JobSettingsDialog dialog(&frame, job, api, ui, IdText, 14);
    dialog.SetPlacement(&placement);
    EXPECT_FALSE(dialog.Run([](ui::Dialog& d) { d.Press(ui::kIdCancel); }));
    EXPECT_EQ(placement.JobSettingsWindowW, 393) << open;
    EXPECT_EQ(placement.JobSettingsWindowH, 462) << open;
    EXPECT_EQ(placement.JobSettingsWindowX, 60) << open;
    EXPECT_EQ(placement.JobSettingsWindowY, 50) << open;
  }
}

// The views as the main frame's views: notifications reach the rows, the shown job is
// refreshed, a settings change drops the job's log copy.
TEST_F(JobViews, PluggedIntoTheMainFrame) {
  fakeclient::FakeHost host;
  MonitorSettings settings;
  settings.AutoConnect = 0;
  tag_QstManagerInfo info{};
  nrCServerGroupCollection groups;
  std::vector<std::pair<int, uint32_t>> posted;
  doZadCallBackImp bridge([&](int message, uint32_t id) { posted.push_back({message, id}); });
  CMainFrame main(host, fakeclient::Text, settings, &api, &cache, &bridge, info, groups);
  NullViews servers;
  main.SetViews(FrameViews{list.get(), display.get(), &servers, &servers, &logs});
  const auto notify = [&](uint32_t type, const std::wstring& text) {
    posted.clear();
    bridge.UpdateSpecific(type, const_cast<wchar_t*>(text.c_str()));
    for (auto [message, id] : posted) main.OnMessage(message, id);
  };

  // A new job is appended.
  cache.Add(MakeRecord(0x14, L"Late"), 1);
  notify(9, L"20");
  ASSERT_EQ(list->JobCount(), 4);
  EXPECT_EQ(list->Pane().List().Cell(3, 0), L"Late");

  // The shown job changes: its row and the display follow.
  list->Pane().List().SelectRow(0, true);
  list->Clicked(0, ui::RowMouse::Click);
  EXPECT_EQ(list->DisplayedJob(), 0x11u);
  api.log = L"2026-12-14 09:05:07 ERR TS:00000001 SR:node-a ER:bad frame\n";
  display->Tabs().SetCurrent(kTabErrors);
  ASSERT_EQ(logs.Count(), 1);
  cache.Object(0).Job()->NumberTasks = 100;
  cache.Object(0).Job()->TasksCompleted = 58;
  notify(10, L"17");
  EXPECT_EQ(list->Pane().List().Cell(0, 4), L"( 057% ) 0058/0100");
  EXPECT_EQ(api.logUpdates, 1);  // the errors tab was shown again, with the newer lines only
  notify(16, L"17");
  EXPECT_EQ(api.logFetches, 2);  // the copy was dropped: the whole log again
  EXPECT_EQ(cache.holds, 0);
  EXPECT_EQ(api.holds, 0);
}

}  // namespace
