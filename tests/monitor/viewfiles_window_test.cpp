// The monitor window's view files on an X server of the test's own (Xvfb), without a
// manager: Save view writes the layout through the save chooser and the recent views list
// the file; Load view through the open chooser gives the window the stored size where it
// stands and the panes their sizes; a recent view whose file went is dropped from the list,
// which then shows one disabled item.
#include <gtest/gtest.h>

#include <filesystem>

#include "monitor/framewindow.h"
#include "tests/hosts/farmkit.h"
#include "tests/monitor/monitordesk.h"
#include "tests/platform/ui/chooseranswer.h"

namespace {

namespace fs = std::filesystem;
using namespace monitor;
using ui_test::AnswerWhenOpen;

using MonitorViewFilesWindow = monitor_test::LoneWindowTest;

TEST_F(MonitorViewFilesWindow, SaveListsTheFileLoadAppliesItAMissingOneLeavesTheList) {
  CQueueMonitorApp& theApp = desk.TheApp();
  theApp.settings.RecentViews.clear();
  theApp.settings.WindowX = 40;
  theApp.settings.WindowY = 30;
  theApp.settings.WindowW = 900;
  theApp.settings.WindowH = 600;
  theApp.settings.MainSplitter = 250;
  ui::App& app = desk.App();
  const fs::path dir = fs::temp_directory_path() / ("viewfiles-" + std::to_string(::getpid()));
  fs::create_directories(dir);
  const std::wstring file = (dir / "layout.view").wstring();
  {
    CMainFrameWindow window(app, theApp, desk.Bridge(), desk.Exists());
    window.Create();
    ui::Frame& frame = window.Window();
    bool checked = false, enabled = true;
    frame.ItemState(kCmdRecentViewFirst, &checked, &enabled);
    EXPECT_FALSE(enabled);  // no recent views yet
    EXPECT_EQ(frame.ItemText(kCmdRecentViewFirst), theApp.String(165));

    // Save view: the name typed without its suffix gets ".view".
    AnswerWhenOpen(app, (dir / "layout").wstring());
    frame.Command(kCmdSaveView);
    ASSERT_TRUE(fs::exists(file));
    const std::string text = farmkit::ReadFile(file);
    EXPECT_NE(text.find("<QueueMonitorView>"), std::string::npos);
    EXPECT_NE(text.find("<WindowW>900</WindowW>"), std::string::npos) << text;
    EXPECT_NE(text.find("ColumnInfo_SrvList"), std::string::npos);
    EXPECT_EQ(theApp.settings.RecentViews, file + L";");
    frame.ItemState(kCmdRecentViewFirst, &checked, &enabled);
    EXPECT_TRUE(enabled);
    EXPECT_EQ(frame.ItemText(kCmdRecentViewFirst), file);
    EXPECT_FALSE(frame.ItemShown(kCmdRecentViewFirst + 1));

    // The window changes; Load view gives it the stored size where it now stands.
    const int savedSplitter = theApp.settings.MainSplitter;
    theApp.settings.MainSplitter = 99;
    frame.Place(ui::Placement{60, 50, 700, 450});
    const ui::Placement moved = frame.CurrentPlacement();
    AnswerWhenOpen(app, file);
    frame.Command(kCmdLoadView);
    const ui::Placement after = frame.CurrentPlacement();
    EXPECT_EQ(after.w, 900);
    EXPECT_EQ(after.h, 600);
    EXPECT_EQ(after.x, moved.x);
    EXPECT_EQ(after.y, moved.y);
    EXPECT_EQ(theApp.settings.MainSplitter, savedSplitter);
    // Loading names the file first again; the menu lists it once and tidies the list.
    EXPECT_EQ(theApp.settings.RecentViews, file + L";" + file + L";");
    frame.ItemState(kCmdRecentViewFirst, &checked, &enabled);
    EXPECT_EQ(theApp.settings.RecentViews, file + L";");
    EXPECT_FALSE(frame.ItemShown(kCmdRecentViewFirst + 1));

    // A recent view whose file went: dropped from the list, the window unchanged.
    fs::remove(file);
    frame.Place(ui::Placement{60, 50, 700, 450});
    frame.Command(kCmdRecentViewFirst);
    EXPECT_EQ(theApp.settings.RecentViews, L"");
    EXPECT_EQ(frame.CurrentPlacement().w, 700);
    frame.ItemState(kCmdRecentViewFirst, &checked, &enabled);
    EXPECT_FALSE(enabled);
    window.Close();
  }
  desk.EndApplication();
  fs::remove_all(dir);
}

}  // namespace
