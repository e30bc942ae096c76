// The monitor window as a new user first sees it, on an X server of the test's own (Xvfb),
// without a manager: one main window (the column choosers hidden, floating off the frame's
// corner, with their own captions), a flat tool bar, check boxes on toggles only, a Help
// menu whose About box lists the program, the core library and the plug-ins with OK alone,
// and the documentation command opened with the desktop's opener or, when that fails,
// message 61423; a language choice that cannot be stored names the file and why; and a saved
// column layout keeps its widths. Screenshots of the window and the About box land in the
// build folder.
#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <memory>

#include "foundation/core/textcodec.h"
#include "monitor/framewindow.h"
#include "monitor/jobcommanddialogs.h"
#include "monitor/joblistview.h"
#include "monitor/monitortext.h"
#include "monitor/serverlistview.h"
#include "tests/hosts/farmkit.h"
#include "tests/monitor/monitordesk.h"
#include "tests/transport/testkit.h"

namespace {

namespace fs = std::filesystem;
using namespace monitor;

// Answers the next message box once it is open.
void AnswerBoxWhenOpen(ui::App& app, int answer, std::wstring* caption, std::wstring* text) {
  app.Later(20, [&app, answer, caption, text] {
    if (!ui::AnswerMessageBox(answer, caption, text)) AnswerBoxWhenOpen(app, answer, caption, text);
  });
}

// The steps of the first look, each on the window as it opened.
void ExpectTheColumnChoosers(ui::Frame& frame, CQueueMonitorApp& theApp) {
  // The column choosers: hidden at start, floating, captioned 61310 and 61311, and shown
  // first 100 and 50 pixels off the frame's corner.
  for (int bar : {kServerChooserBarId, kJobChooserBarId}) {
    EXPECT_FALSE(frame.ControlBarVisible(bar)) << bar;
    EXPECT_TRUE(frame.ControlBarFloating(bar)) << bar;
  }
  EXPECT_EQ(frame.ControlBarTitle(kServerChooserBarId), theApp.String(61310));
  EXPECT_EQ(frame.ControlBarTitle(kJobChooserBarId), theApp.String(61311));
  EXPECT_EQ(frame.ControlBarTitle(kJobChooserBarId).find(L'&'), std::wstring::npos);
  const ui::Placement at = frame.CurrentPlacement();
  frame.ShowControlBar(kJobChooserBarId, true);
  int x = 0, y = 0;
  frame.ControlBarPosition(kJobChooserBarId, &x, &y);
  EXPECT_EQ(x, at.x + 50);
  EXPECT_EQ(y, at.y + 50);
  frame.ShowControlBar(kJobChooserBarId, false);

}

void ExpectColumnsWideEnough(CMainFrameWindow& window, CQueueMonitorApp& theApp) {
  // Without saved widths every job list column holds its caption with the header's arrow
  // and filter box, and the state and progress columns their widest texts.
  ui::ReportList& jobs = window.JobList()->Pane().List();
  ASSERT_GT(jobs.ColumnCount(), 4);
  for (int i = 0; i < jobs.ColumnCount(); ++i) {
    // Room for the caption when sorted and filtered (the flat header's arrow and box).
    EXPECT_GE(jobs.ColumnWidth(i), jobs.HeaderTextWidth(jobs.ColumnText(i)) + CGFlatHeader::kCaptionExtras)
        << fc::WideToUtf8(jobs.ColumnText(i));
  }
  for (int i = 0; i < jobs.ColumnCount(); ++i) {
    if (jobs.ColumnData(i) == kJobColState) {
      EXPECT_GE(jobs.ColumnWidth(i), jobs.TextWidth(theApp.String(kStrSuspended)) + 8);
    }
    if (jobs.ColumnData(i) == kJobColSubmitted) {
      EXPECT_GE(jobs.ColumnWidth(i), jobs.TextWidth(FormatQueueTime(tag_GTIME{2026, 12, 2, 15, 23, 59, 59, 0})) + 8);
    }
    if (jobs.ColumnData(i) == kJobColProgress) {
      EXPECT_GE(jobs.ColumnWidth(i), jobs.TextWidth(ProgressText(1234, 5000, [&theApp](int id) { return theApp.String(id); })) + 8);
    }
  }

  // The server list's captions fit beside the arrow and the filter box; its job column
  // holds a job name of common length.
  ui::ReportList& servers = window.ServerList()->Pane().List();
  ASSERT_GT(servers.ColumnCount(), 2);
  for (int i = 0; i < servers.ColumnCount(); ++i) {
    EXPECT_GE(servers.ColumnWidth(i), servers.HeaderTextWidth(servers.ColumnText(i)) + CGFlatHeader::kCaptionExtras)
        << fc::WideToUtf8(servers.ColumnText(i));
    if (servers.ColumnData(i) == kSrvColJob) {
      EXPECT_GE(servers.ColumnWidth(i), servers.TextWidth(L"render_shot_0001") + 8);
    }
  }

}

void ExpectWholeDialogFields(ui::App& app, ui::Frame& frame, CQueueMonitorApp& theApp) {
  // The report dialog's file field shows a whole path.
  int field = 0, pathWidth = 0;
  ReportChoice choice;
  RunReportDialog(DialogContext{app, &frame, [&theApp](int id) { return theApp.String(id); },
                                [&](ui::Dialog& d) {
                                  field = d.ControlWidth(1101);
                                  pathWidth = d.TextWidth(L"/home/someone/renders/reports/module-report-2016.txt");
                                  d.Press(ui::kIdCancel);
                                },
                                nullptr},
                  L"", choice);
  EXPECT_GE(field, pathWidth);

  // The job report asks in the same dialog, titled with its command: a Browse button, the
  // header choice, quoting and the three separators, each with its label.
  JobCommandDialogs reportDialogs(&frame, *theApp.m_Api, [&theApp](int id) { return theApp.String(id); });
  std::wstring reportTitle;
  std::vector<std::pair<int, std::wstring>> labels;
  reportDialogs.onReportShown = [&](ui::Dialog& d) {
    reportTitle = d.Title();
    for (int id : {1070, 1094, 1095, 1099, 1096, 1097, 1098}) labels.emplace_back(id, d.Text(id));
    d.Grab(std::string(SCREENSHOT_DIR) + "/monitor-jobreport.png");
    d.Press(ui::kIdCancel);
  };
  ReportOptions options;
  EXPECT_FALSE(reportDialogs.ReportDialog(options));
  EXPECT_EQ(reportTitle, TitleOfMenuText(theApp.String(kCmdJobReport)));
  const std::vector<std::pair<int, std::wstring>> expectedLabels = {
      {1070, theApp.String(62404)}, {1094, theApp.String(62405)}, {1095, theApp.String(62406)},
      {1099, theApp.String(62407)}, {1096, theApp.String(62408)}, {1097, theApp.String(62409)},
      {1098, theApp.String(62410)}};
  EXPECT_EQ(labels, expectedLabels);

  // The Connect dialog's port field holds its default text whole and shows it.
  std::wstring portText, connectTitle;
  int portField = 0, portWidth = 0;
  const std::wstring byDefault = theApp.String(kStrDefaultPort);
  ConnectChoice connect{L"farm", byDefault, false};
  RunConnectDialog(DialogContext{app, &frame, [&theApp](int id) { return theApp.String(id); },
                                 [&](ui::Dialog& d) {
                                   portText = d.Text(122);
                                   connectTitle = d.Title();
                                   portField = d.ControlWidth(122);
                                   portWidth = d.TextWidth(byDefault);
                                   d.Press(ui::kIdCancel);
                                 },
                                 nullptr},
                   theApp.m_Api, connect);
  EXPECT_EQ(portText, byDefault);
  EXPECT_GE(portField, portWidth);
  EXPECT_EQ(connectTitle, TitleOfMenuText(theApp.String(kCmdConnect)));
  EXPECT_EQ(connectTitle.find(L"..."), std::wstring::npos);

}

void ExpectMenusAndToolBar(ui::Frame& frame) {
  // The path configuration names no language: English is in use and checked, alone.
  for (int id = 32829; id <= 32834; ++id) {
    bool checked = false, enabled = false;
    frame.ItemState(id, &checked, &enabled);
    EXPECT_EQ(checked, id == 32829) << id;
  }
  // The View menu shows and hides the two column choosers, checked while shown.
  for (int bar : {kJobChooserBarId, kServerChooserBarId}) {
    bool checked = true, enabled = false;
    EXPECT_TRUE(frame.ItemCheckable(bar));
    frame.ItemState(bar, &checked, &enabled);
    EXPECT_FALSE(checked);
    frame.Command(bar);
    EXPECT_TRUE(frame.ControlBarVisible(bar));
    frame.ItemState(bar, &checked, &enabled);
    EXPECT_TRUE(checked);
    frame.Command(bar);
    EXPECT_FALSE(frame.ControlBarVisible(bar));
  }

  // The tool bar: connect first; disconnect disabled while not connected.
  const std::vector<int> tools = frame.ToolBarIds();
  ASSERT_FALSE(tools.empty());
  EXPECT_EQ(tools.front(), kCmdConnect);
  EXPECT_TRUE(frame.ToolButtonEnabled(kCmdConnect));
  EXPECT_FALSE(frame.ToolButtonEnabled(kCmdDisconnect));

  // Check boxes on the toggles alone.
  for (int id : {int(kCmdAutoRefresh), int(kCmdAutoConnect), 32829, 32834}) EXPECT_TRUE(frame.ItemCheckable(id)) << id;
  for (int id : {int(kCmdConnect), int(kCmdRefresh), int(kCmdJobArchive), kCmdSaveView, kCmdAbout, kCmdDocumentation,
                 kCmdRecentViewFirst, int(kCmdDelete)}) {
    EXPECT_FALSE(frame.ItemCheckable(id)) << id;
  }

}

void ExpectTheAboutBox(CMainFrameWindow& window, CQueueMonitorApp& theApp) {
  ui::Frame& frame = window.Window();
  // About: the texts, the rows of the program, the library and the plug-ins, OK alone.
  std::wstring rights, title, libraryHeading;
  bool cancel = true;
  int rows = 0;
  window.SetDialogHook(
      [&](ui::Dialog& d) {
        rights = d.Text(61407);
        cancel = d.HasCancel();
        d.Grab(std::string(SCREENSHOT_DIR) + "/monitor-about.png");
        d.Press(ui::kIdOk);
      },
      [&](int, ui::ReportList& list) {
        rows = list.RowCount();
        title = list.Cell(0, 0);
        libraryHeading = list.Cell(3, 0);
      });
  frame.Command(kCmdAbout);
  EXPECT_EQ(rights, theApp.String(61407));
  EXPECT_FALSE(cancel);
  EXPECT_GE(rows, 7);
  EXPECT_EQ(title, theApp.String(61386));
  EXPECT_EQ(libraryHeading, theApp.String(61389));
  window.SetDialogHook(nullptr);

}

void ExpectTheDocumentationOpened(ui::App& app, ui::Frame& frame, CQueueMonitorApp& theApp) {
  // Documentation: the desktop's opener gets the address; without one, message 61423.
  const fs::path bin = fs::temp_directory_path() / ("firstlook-" + std::to_string(::getpid()));
  fs::create_directories(bin);
  const fs::path opened = bin / "opened";
  {
    std::ofstream script(bin / "xdg-open");
    // Written aside and renamed, so the test never reads it half-written.
    script << "#!/bin/sh\necho \"$1\" > '" << opened.string() << ".part' && /bin/mv '" << opened.string() << ".part' '"
           << opened.string() << "'\n";
  }
  fs::permissions(bin / "xdg-open", fs::perms::owner_all);
  const std::string path = std::getenv("PATH") != nullptr ? std::getenv("PATH") : "";
  ::setenv("PATH", bin.c_str(), 1);
  frame.Command(kCmdDocumentation);
  for (int i = 0; i < 500 && !fs::exists(opened); ++i) {
    app.Later(10, [&app] { app.Quit(0); });
    app.Run();
  }
  ASSERT_TRUE(fs::exists(opened));
  EXPECT_NE(farmkit::ReadFile(opened).find("quillstone"), std::string::npos) << farmkit::ReadFile(opened);
  fs::remove(bin / "xdg-open");
  std::wstring caption, text;
  AnswerBoxWhenOpen(app, ui::kIdOk, &caption, &text);
  frame.Command(kCmdDocumentation);
  EXPECT_EQ(text, theApp.String(61423));
  EXPECT_EQ(caption, theApp.String(132));
  ::setenv("PATH", path.c_str(), 1);
  fs::remove_all(bin);

}

void ExpectTheProductTitleOnQuestions(ui::App& app, ui::Frame& frame, CQueueMonitorApp& theApp) {
  // A job command's question carries the product's title, not the program's name.
  JobCommandDialogs dialogs(&frame, *theApp.m_Api, [&theApp](int id) { return theApp.String(id); });
  std::wstring caption;
  AnswerBoxWhenOpen(app, ui::kIdNo, &caption, nullptr);
  EXPECT_FALSE(dialogs.Confirm(61211));
  EXPECT_EQ(caption, theApp.String(132));
}

void ExpectALanguageThatCannotBeStoredSaysWhere(ui::App& app, ui::Frame& frame) {
  // A path configuration that is none: left as it is, and the box names the file and why.
  const fs::path conf = fs::path(std::getenv("NW_ROOT_PATH")) / "Network/farmcore.conf";
  { std::ofstream(conf, std::ios::binary | std::ios::trunc) << "not a path configuration\n"; }
  std::wstring text;
  AnswerBoxWhenOpen(app, ui::kIdOk, nullptr, &text);
  frame.Command(32829);
  EXPECT_NE(text.find(conf.wstring()), std::wstring::npos) << fc::WideToUtf8(text);
  EXPECT_NE(text.find(L"names no root folder"), std::wstring::npos) << fc::WideToUtf8(text);
  std::ifstream in(conf, std::ios::binary);
  EXPECT_EQ(std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()), "not a path configuration\n");
}

using MonitorFirstLook = monitor_test::LoneWindowTest;

TEST_F(MonitorFirstLook, OneWindowAToolBarAHelpMenuAndToggleOnlyCheckBoxes) {
  CQueueMonitorApp& theApp = desk.TheApp();
  theApp.settings.WindowX = 40;
  theApp.settings.WindowY = 30;
  ui::App& app = desk.App();
  CMainFrameWindow window(app, theApp, desk.Bridge(), desk.Exists());
  window.Create();
  ui::Frame& frame = window.Window();
  fs::create_directories(SCREENSHOT_DIR);
  frame.Grab(std::string(SCREENSHOT_DIR) + "/monitor-main.png");

  ASSERT_NO_FATAL_FAILURE(ExpectTheColumnChoosers(frame, theApp));
  ASSERT_NO_FATAL_FAILURE(ExpectColumnsWideEnough(window, theApp));
  ASSERT_NO_FATAL_FAILURE(ExpectWholeDialogFields(app, frame, theApp));
  ASSERT_NO_FATAL_FAILURE(ExpectMenusAndToolBar(frame));
  ASSERT_NO_FATAL_FAILURE(ExpectTheAboutBox(window, theApp));
  ASSERT_NO_FATAL_FAILURE(ExpectTheDocumentationOpened(app, frame, theApp));
  ASSERT_NO_FATAL_FAILURE(ExpectTheProductTitleOnQuestions(app, frame, theApp));
  ASSERT_NO_FATAL_FAILURE(ExpectALanguageThatCannotBeStoredSaysWhere(app, frame));
  window.Close();
}

}  // namespace

namespace {

TEST_F(MonitorFirstLook, SavedColumnWidthsStayAsTheUserLeftThem) {
  CQueueMonitorApp& theApp = desk.TheApp();
  // A saved job list layout: the name, and the queue narrower than its caption.
  TiXmlNode* node = theApp.FindPath(kMonitorSettingsPath);
  if (node == nullptr) node = theApp.ResetPath(kMonitorSettingsPath);
  ASSERT_NE(node, nullptr);
  TiXmlNode* info = theApp.AddItem(node, L"ColumnInfo_JobList");
  const std::pair<int, int> saved[] = {{kJobColName, 150}, {kJobColQueue, 40}};
  for (const auto& [id, width] : saved) {
    TiXmlNode* column = theApp.AddItem(info, L"Column");
    theApp.AddItem(column, L"Header", theApp.String(id).c_str());
    theApp.AddValue(column, L"Format", 0);
    theApp.AddValue(column, L"Width", width);
  }
  CMainFrameWindow window(desk.App(), theApp, desk.Bridge(), desk.Exists());
  window.Create();
  ui::ReportList& jobs = window.JobList()->Pane().List();
  ASSERT_EQ(jobs.ColumnCount(), 2);
  EXPECT_EQ(jobs.ColumnWidth(0), 150);
  EXPECT_EQ(jobs.ColumnWidth(1), 40);  // narrower than a fresh list gives it
  window.Close();
}

}  // namespace

namespace {

// The panes as the user left them come back as they were, start after start, with no user
// action in between: the stored sizes are the splitters' own, not the window's.
TEST_F(MonitorFirstLook, PaneSizesStayTheSameAcrossStarts) {
  CQueueMonitorApp& theApp = desk.TheApp();
  MonitorSettings& s = theApp.settings;
  s.WindowX = 20, s.WindowY = 20, s.WindowW = 1000, s.WindowH = 700;
  s.MainSplitter = 400, s.JobSplitter = 470, s.ServerSplitter = 200;
  for (int start = 0; start < 3; ++start) {
    CMainFrameWindow window(desk.App(), theApp, desk.Bridge(), desk.Exists());
    window.Create();
    window.Close();
    EXPECT_EQ(s.MainSplitter, 400) << "start " << start;
    EXPECT_EQ(s.JobSplitter, 470) << "start " << start;
    EXPECT_EQ(s.ServerSplitter, 200) << "start " << start;
    EXPECT_EQ(s.WindowW, 1000);
    EXPECT_EQ(s.WindowH, 700);
  }
}

}  // namespace

namespace {

// A change of the shown columns or of a filter brings the status bar's count back at the
// next tick.
TEST_F(MonitorFirstLook, AFilterChangeBringsTheCountBackAtTheNextTick) {
  CQueueMonitorApp& theApp = desk.TheApp();
  CMainFrameWindow window(desk.App(), theApp, desk.Bridge(), desk.Exists());
  window.Create();
  window.Logic().OnTimer();
  window.Window().SetPaneText(0, L"busy");
  CGFieldChooser& chooser = window.JobList()->Pane().Chooser();
  ASSERT_GT(chooser.ShownCount(), 2);
  chooser.RemoveColumnAt(HeaderIndex{1});
  chooser.RefreshChooser(true);  // as a drag out of the header ends
  window.Logic().OnTimer();
  EXPECT_EQ(window.Window().PaneText(0), window.Logic().IdleText());
  window.Close();
}

// A manager port that takes the connection and never answers: the log-in waits off the
// window's thread, the window's loop goes on (a timer ticks) while the connecting note shows,
// and Cancel ends the try at once, leaving nothing connected.
TEST_F(MonitorFirstLook, ASilentPortLeavesTheWindowAnsweringAndCancelEndsTheTry) {
  testkit::SilentPort silent;
  ASSERT_NE(silent.Port(), 0);
  CQueueMonitorApp& theApp = desk.TheApp();
  theApp.settings.Port = silent.Port();
  theApp.settings.AutoConnect = 1;
  ui::App& app = desk.App();
  std::string failure;
  std::wstring note;
  int ticks = 0, ticksAtCancel = 0;
  bool grabbed = false, connectedAfter = true;
  std::chrono::steady_clock::time_point cancelledAt;
  std::chrono::steady_clock::duration freedAfter{};
  auto window = std::make_unique<CMainFrameWindow>(app, theApp, desk.Bridge(), desk.Exists());
  ui::Dialog* shown = nullptr;
  window->SetDialogHook([&](ui::Dialog& d) { shown = &d; });
  app.StartTimer(4711, 50, [&] { ++ticks; });
  window->Create();
  // The log-in's own wait is 30 s: the loop's ticks while it waits show the window answering.
  monitor_test::LoopSteps steps(app, std::chrono::steady_clock::now() + std::chrono::seconds(25), failure,
                                [&] { return "ticks " + std::to_string(ticks); });
  int startTicks = -1;
  steps.Until(
      [&] {
        if (shown == nullptr) return false;
        if (startTicks < 0) startTicks = ticks;
        return ticks >= startTicks + 20;  // a second of the loop while the try waits
      },
      "no connecting note, or the window stopped answering", [&] {
        note = shown->Text(kIdConnectingText);
        fs::create_directories(SCREENSHOT_DIR);
        grabbed = shown->Grab(std::string(SCREENSHOT_DIR) + "/monitor-connecting.png");
        fs::copy_file(desk.Display().Screen(), fs::path(SCREENSHOT_DIR) / "monitor-connecting.xwd",
                      fs::copy_options::overwrite_existing);
        ticksAtCancel = ticks;
        cancelledAt = std::chrono::steady_clock::now();
        shown->Press(ui::kIdCancel);
        app.Later(0, [&] {
          connectedAfter = window->Logic().IsConnected();
          // The interface is free again once the try has ended: a call waits for it.
          theApp.m_Api->GetResponseText();
          freedAfter = std::chrono::steady_clock::now() - cancelledAt;
          app.Quit(0);
        });
      });
  EXPECT_EQ(app.Run(), 0) << failure;
  app.StopTimer(4711);
  // The cancelled try's thread has ended by the time the window goes.
  window.reset();
  const auto endedAfter = std::chrono::steady_clock::now() - cancelledAt;
  EXPECT_GT(ticksAtCancel, 0);
  EXPECT_TRUE(grabbed);
  EXPECT_NE(note.find(L"127.0.0.1"), std::wstring::npos) << fc::WideToUtf8(note);
  EXPECT_NE(note.find(std::to_wstring(silent.Port())), std::wstring::npos) << fc::WideToUtf8(note);
  EXPECT_FALSE(connectedAfter);
  EXPECT_FALSE(theApp.m_Api->IsConnected());
  // The try's own wait for the manager's answer would go on to 30 s.
  EXPECT_LT(freedAfter, std::chrono::seconds(20));
  EXPECT_LT(endedAfter, std::chrono::seconds(20));
}

// A log-in that ends at once puts up no connecting note: a second window mapped beside the
// one just shown would hold the window up while the display places and paints both. The
// note is for a try that lasts.
TEST_F(MonitorFirstLook, AQuickLogInShowsNoConnectingNote) {
  CQueueMonitorApp& theApp = desk.TheApp();
  theApp.settings.AutoConnect = 0;
  ui::App& app = desk.App();
  CMainFrameWindow window(app, theApp, desk.Bridge(), desk.Exists());
  int notes = 0;
  window.SetDialogHook([&](ui::Dialog&) { ++notes; });
  window.Create();
  bool ended = false, connected = false;
  const auto started = std::chrono::steady_clock::now();
  std::chrono::steady_clock::duration took{};
  window.StartConnecting(
      L"connecting", [] { return true; }, [] {},
      [&](bool e, bool c) {
        ended = e;
        connected = c;
        took = std::chrono::steady_clock::now() - started;
        // Past the moment the note would show, then the loop ends.
        app.Later(2 * kConnectingNoteDelayMs, [&] { app.Quit(0); });
      });
  EXPECT_EQ(app.Run(), 0);
  EXPECT_TRUE(ended);
  EXPECT_TRUE(connected);
  if (took >= std::chrono::milliseconds(kConnectingNoteDelayMs))
    GTEST_SKIP() << "the try's end reached the window only after the note was due";
  EXPECT_EQ(notes, 0);
  window.Close();
}

}  // namespace
