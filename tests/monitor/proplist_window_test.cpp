// The property list control on an X server of the test's own (Xvfb), driven with real
// mouse events: the editors each kind shows over the selected row's value cell, a drop
// list five rows high under its cell, a typed value taking its sorted place, a two-choice
// row flipped only by a double-click inside its value cell, the colour, font and file
// choosers, and message 1274 after each change; the grid drawn in each pen style. Then the
// job settings dialog with its real texts: one "*" in the title after edits, and its rows in
// the application's font of each language (12 pixels for Japanese, Chinese and Korean).
// Pictures land in the build folder (screenshots/proplist-*.png).
#include <gtest/gtest.h>

#include <filesystem>

#include "foundation/system/syspath.h"
#include "monitor/jobsettingsdlg.h"
#include "monitor/proplist.h"
#include "platform/ui/proplist.h"
#include "tests/monitor/fakecache.h"
#include "tests/monitor/monitordesk.h"
#include "tests/platform/ui/chooseranswer.h"

namespace {

namespace fs = std::filesystem;
using namespace monitor;
using namespace monitor_test;
using ui_test::AnswerWhenOpen;

std::string Shot(const std::string& name) {
  fs::create_directories(SCREENSHOT_DIR);
  return std::string(SCREENSHOT_DIR) + "/proplist-" + name + ".png";
}

class SilentUi : public JobCommandUi {
 public:
  bool Confirm(int) override { return true; }
  bool RetryOrCancel(int) override { return false; }
  void Error(int) override {}
  void ErrorText(const std::wstring&) override {}
  bool DependentsWarning(int) override { return true; }
  bool AskPriority(int, int&) override { return false; }
  bool ReportDialog(ReportOptions&) override { return false; }
  void JobSettings(nrCJob&) override {}
  bool Dependencies(nrCJobInfo&) override { return false; }
};

class PropListWindow : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!fs::exists("/usr/bin/Xvfb")) GTEST_SKIP() << "Xvfb missing";
    ASSERT_TRUE(desk.Start(1));
  }
  MonitorDesk desk;
};

enum Row { kText, kFlag, kList, kColour, kFont, kFile, kNoDot, kFixed };

TEST_F(PropListWindow, EditorsChoosersAndChanges) {
  ui::App& app = desk.App();
  CGPropList list;
  std::vector<std::pair<int, int>> posted;
  list.OnChange([&](int row, int kind) { posted.emplace_back(row, kind); });
  CGPropListModel& m = list.Model();
  ASSERT_TRUE(m.AddItem(L"Text", 0, kPropText, L"old", 0, 2, false, false));
  ASSERT_TRUE(m.AddItem(L"Flag", 1, kPropChoice, L"Yes!No", 1, 2, false, false));
  ASSERT_TRUE(m.AddItem(L"Sorted list", 2, kPropDropList, L"golf!alpha!echo!delta!foxtrot!charlie!bravo", 0, 2, true, true));
  ASSERT_TRUE(m.AddColourItem(L"Colour", 3, 0x0000FF, 2));
  ASSERT_TRUE(m.AddFontItem(L"Font", 4, PropFont{L"DejaVu Sans", 14, 400, false}, 2));
  ASSERT_TRUE(m.AddItem(L"Image file", 5, kPropFile, L"/srv/shots/frame.png!Images (*.png)", 0, 2, false, false));
  ASSERT_TRUE(m.AddItem(L"A much wider label", 6, kPropFile, L"/srv/shots/readme!All (*)", 0, 2, false, false));
  ASSERT_TRUE(m.AddPlaceholderItem(L"Fixed", 7, L"(none)"));
  ui::PropertyList& c = list.Control();
  c.Reload();
  // Labels wider than all earlier ones widen the label column for every row.
  EXPECT_EQ(m.LabelColumnWidth(), c.LabelWidth(L"A much wider label") + 10);

  ui::Dialog dialog(nullptr, L"Property list");
  dialog.AddControl(1001, c);
  dialog.Place(ui::Placement{40, 40, 420, 360});
  std::wstring folder, pattern, filter;
  dialog.OnShown([&] {
    // A text row: the edit box over the value cell, one pixel further right; the text
    // typed becomes the value when the focus moves on.
    c.Click(kText, true);
    ASSERT_TRUE(c.EditorShown(ui::kPropEditBox));
    const ui::Rect cell = c.RowRect(kText);
    const ui::Rect edit = c.EditorRect(ui::kPropEditBox);
    EXPECT_EQ(edit.x, m.LabelColumnWidth() + 1);
    EXPECT_EQ(edit.y, cell.y);
    EXPECT_EQ(c.EditorText(), L"old");
    c.Type(L"new text");
    c.FocusList();
    std::wstring text;
    EXPECT_TRUE(m.GetText(kText, text));
    EXPECT_EQ(text, L"new text");

    // A two-choice row: a click selects it, a double-click on its label leaves it, one
    // inside its value cell flips it.
    c.Click(kFlag, true);
    EXPECT_FALSE(c.EditorShown(ui::kPropEditBox));  // the text row's edit box went
    EXPECT_EQ(m.ValueText(kFlag), L"No");
    c.DoubleClick(kFlag, false);
    EXPECT_EQ(m.ValueText(kFlag), L"No");
    c.DoubleClick(kFlag, true);
    EXPECT_EQ(m.ValueText(kFlag), L"Yes");

    // A drop list of seven values opens five rows high under its cell, sorted, with the
    // arrow button at the cell's right; a typed value takes its sorted place.
    c.Click(kList, true);
    ASSERT_TRUE(c.EditorShown(ui::kPropDropList));
    EXPECT_TRUE(c.EditorShown(ui::kPropArrowButton));
    EXPECT_EQ(c.EditorRect(ui::kPropArrowButton).w, 17);
    const ui::Rect drop = c.EditorRect(ui::kPropDropList);
    const ui::Rect listCell = c.RowRect(kList);
    EXPECT_EQ(drop.y, listCell.y + listCell.h - 1);
    EXPECT_EQ(c.DropRows().size(), 7u);
    EXPECT_EQ(c.DropRows().front(), L"alpha");
    const int frame = drop.h % 5;
    EXPECT_GE(drop.h - frame, 5 * 10);
    EXPECT_EQ((drop.h - frame) % 5, 0);
    EXPECT_LT(drop.h, 6 * (drop.h - frame) / 5);  // not six rows
    dialog.Grab(Shot("droplist"));
    c.PickDropRow(3);  // delta
    EXPECT_FALSE(c.EditorShown(ui::kPropDropList));
    EXPECT_EQ(m.ValueText(kList), L"delta");
    EXPECT_EQ(c.EditorText(), L"delta");
    c.Type(L"Bravo two");
    c.FocusList();
    std::wstring value;
    EXPECT_EQ(m.GetSelected(kList, &value), 2);
    EXPECT_EQ(value, L"Bravo two");

    // Colour: a double-click opens the colour chooser; its choice fills the value cell.
    const ui::Rgb teal{0, 128, 128};
    AnswerWhenOpen(app, [&] { return ui::AnswerColourChooser(&teal); });
    c.DoubleClick(kColour, true);
    uint32_t colour = 0;
    EXPECT_TRUE(m.GetColour(kColour, colour));
    EXPECT_EQ(colour, 0x808000u);

    // Font: the "..." button opens the font chooser.
    c.Click(kFont, true);
    ASSERT_TRUE(c.EditorShown(ui::kPropFontButton));
    EXPECT_EQ(c.EditorRect(ui::kPropFontButton).w, 17);
    const ui::PropertyFont bold{L"DejaVu Serif", 20, 700, false};
    AnswerWhenOpen(app, [&] { return ui::AnswerFontChooser(&bold); });
    c.PressEditor(ui::kPropFontButton);
    PropFont font;
    EXPECT_TRUE(m.GetFont(kFont, font));
    EXPECT_EQ(font.height, 20);
    EXPECT_EQ(font.weight, 700);

    // File: the chooser starts in the path's folder with "*." and its extension, or "*.*"
    // for a name without one, and the row takes the chosen path.
    c.Click(kFile, true);
    ASSERT_TRUE(c.EditorShown(ui::kPropFileButton));
    AnswerWhenOpen(app, [&] {
      if (!ui::FileChooserStart(&folder, &pattern, &filter)) return false;
      return ui::AnswerFileChooser(L"/srv/shots/other.png");
    });
    c.PressEditor(ui::kPropFileButton);
    EXPECT_EQ(folder, L"/srv/shots");
    EXPECT_EQ(pattern, L"*.png");
    EXPECT_EQ(filter, L"Images (*.png)");
    EXPECT_TRUE(m.GetText(kFile, text));
    EXPECT_EQ(text, L"/srv/shots/other.png");
    AnswerWhenOpen(app, [&] {
      if (!ui::FileChooserStart(&folder, &pattern, &filter)) return false;
      return ui::AnswerFileChooser(L"");
    });
    c.DoubleClick(kNoDot, true);
    EXPECT_EQ(pattern, L"*.*");
    EXPECT_TRUE(m.GetText(kNoDot, text));
    EXPECT_EQ(text, L"/srv/shots/readme");  // cancelled: unchanged

    // A read-only row shows no editor.
    c.Click(kFixed, true);
    for (int id : {ui::kPropEditBox, ui::kPropFontButton, ui::kPropFileButton, ui::kPropArrowButton, ui::kPropDropList})
      EXPECT_FALSE(c.EditorShown(id)) << id;
    c.Click(kText, true);
    app.Later(0, [&] {
      dialog.Grab(Shot("kinds"));
      dialog.Press(ui::kIdOk);
    });
  });
  EXPECT_TRUE(dialog.RunModal());
  EXPECT_TRUE(m.Modified());
  // Message 1274 after each change, with the row and its kind, in order.
  EXPECT_EQ(posted, (std::vector<std::pair<int, int>>{{kText, kPropText},
                                                       {kFlag, kPropChoice},
                                                       {kList, kPropDropList},
                                                       {kList, kPropDropList},
                                                       {kColour, kPropColour},
                                                       {kFont, kPropFont},
                                                       {kFile, kPropFile}}));
}

TEST_F(PropListWindow, JobSettingsDialogMarksItsTitleOnce) {
  CQueueMonitorApp& theApp = desk.TheApp();
  FakeCache cache;
  FakeApi api;
  SilentUi ui;
  tag_XmlJob record = MakeRecord(0x21, L"Shot 030");
  CopyJobTextCut(record.Description, kJobTextSize, L"first pass");
  cache.Add(record, 2);
  nrCJob3& job = cache.Object(0);
  JobSettingsDialog dialog(nullptr, job, api, ui, [&](int id) { return theApp.String(id); }, theApp.FontHeight());
  MonitorSettings placement;
  placement.JobSettingsWindowX = 60;
  placement.JobSettingsWindowY = 50;
  placement.JobSettingsWindowW = 393;
  placement.JobSettingsWindowH = 462;
  dialog.SetPlacement(&placement);
  CGPropListModel& m = dialog.List();
  int descriptionRow = -1, flagRow = -1;
  for (int r = 0; r < m.Count(); ++r) {
    if (m.Item(r)->label == theApp.String(kSetDescription)) descriptionRow = r;
    if (m.Item(r)->label == theApp.String(kSetAllServers)) flagRow = r;
  }
  ASSERT_GE(descriptionRow, 0);
  ASSERT_GE(flagRow, 0);
  std::wstring before, after;
  const bool ok = dialog.Run([&](ui::Dialog& d) {
    d.Grab(Shot("jobsettings"));
    before = d.Title();
    ui::PropertyList& c = dialog.ListControl();
    c.Click(descriptionRow, true);
    c.Type(L"second pass");
    d.Grab(Shot("jobsettings-editing"));
    c.Click(flagRow, true);
    c.DoubleClick(flagRow, true);
    c.DoubleClick(flagRow, true);
    desk.App().Later(0, [&] {
      after = d.Title();
      d.Grab(Shot("jobsettings-changed"));
      d.Press(ui::kIdOk);
    });
  });
  EXPECT_TRUE(ok);
  EXPECT_FALSE(before.empty());
  EXPECT_NE(before.back(), L'*');
  EXPECT_EQ(after, before + L"*");
  EXPECT_EQ(std::wstring(job.Description()), L"second pass");
  EXPECT_EQ(api.calls, (std::vector<std::string>{"state 33 1", "update 0", "state 33 0"}));
  // Opened where the settings say and stored as it was: the stored size does not grow.
  EXPECT_EQ(placement.JobSettingsWindowX, 60);
  EXPECT_EQ(placement.JobSettingsWindowY, 50);
  EXPECT_EQ(placement.JobSettingsWindowW, 393);
  EXPECT_EQ(placement.JobSettingsWindowH, 462);
}

// The grid is one pixel in the colour and line style given: along a row's bottom border, a
// stretch of 72 pixels (a whole number of every pattern's periods) holds this many pixels of
// the grid colour.
TEST_F(PropListWindow, GridPenStyles) {
  CGPropList list;
  CGPropListModel& m = list.Model();
  ASSERT_TRUE(m.AddItem(L"Name", 0, kPropText, L"Shot 030", 0, 2, false, false));
  ASSERT_TRUE(m.AddItem(L"Frames", 1, kPropText, L"1-250", 0, 2, false, false));
  ASSERT_TRUE(m.AddItem(L"Flag", 2, kPropChoice, L"Yes!No", 0, 2, false, false));
  ui::PropertyList& c = list.Control();
  c.Reload();
  ui::Dialog dialog(nullptr, L"Grid");
  dialog.AddControl(1001, c);
  dialog.Place(ui::Placement{40, 40, 360, 200});
  const ui::Rgb red{255, 0, 0};
  struct Case {
    ui::GridPenStyle style;
    const char* name;
    int gridPixels;
  } cases[] = {
      {ui::kGridSolid, "solid", 72},          {ui::kGridDash, "dash", 48},
      {ui::kGridDot, "dot", 24},              {ui::kGridDashDot, "dashdot", 40},
      {ui::kGridDashDotDot, "dashdotdot", 36}, {ui::kGridNone, "none", 0},
  };
  dialog.OnShown([&] {
    const ui::Rect row = c.RowRect(0);
    const int y = row.y + row.h - 1;
    const int x0 = m.LabelColumnWidth() + 2;
    ASSERT_GT(row.w, x0 + 72);
    for (const Case& k : cases) {
      c.SetGridColour(red, k.style);
      int count = 0;
      for (int x = x0; x < x0 + 72; ++x) count += c.Pixel(x, y) == red ? 1 : 0;
      EXPECT_NEAR(count, k.gridPixels, 2) << k.name;
      if (k.style == ui::kGridDash) dialog.Grab(Shot("grid-dash"));
    }
    dialog.Press(ui::kIdOk);
  });
  EXPECT_TRUE(dialog.RunModal());
}

// The job settings rows are in the application's normal font: its height comes with the
// language (12 pixels for Japanese, Chinese and Korean, else 14), the face is the sans-serif
// one, and the labels are measured in its bold form, so the label column fits them.
TEST_F(PropListWindow, JobSettingsInTheLanguageFont) {
  CQueueMonitorApp& theApp = desk.TheApp();
  auto* paths = dynamic_cast<nrSPathImp*>(theApp.m_SystemPath);
  ASSERT_NE(paths, nullptr);
  const fs::path root = std::getenv("NW_ROOT_PATH");
  ui::PropertyList arial;  // the control's own font until it is given one: Arial, 14 pixels
  struct Case {
    const wchar_t* lan;
    int pixels;
    const wchar_t* name;
  } cases[] = {
      {L"ENG", 14, L"Night view"},
      {L"JPN", 12, L"東京の夜景 第二版"},
      {L"CHS", 12, L"上海夜景 第二版"},
      {L"KOR", 12, L"서울 야경 두 번째"},
  };
  for (const Case& k : cases) {
    const std::string lan = fs::path(k.lan).string();
    SCOPED_TRACE(lan);
    if (lan != "ENG") {
      fs::create_directories(root / "lan" / lan);
      fs::copy_file(root / "lan/ENG/monitor_ENG.res", root / "lan" / lan / ("monitor_" + lan + ".res"),
                    fs::copy_options::overwrite_existing);
    }
    paths->SetLanguage(k.lan);
    ASSERT_TRUE(theApp.LoadLanguageLibrary());
    EXPECT_EQ(theApp.FontHeight(), k.pixels);

    FakeCache cache;
    FakeApi api;
    SilentUi ui;
    tag_XmlJob record = MakeRecord(0x21, k.name);
    CopyJobTextCut(record.Description, kJobTextSize, k.name);
    cache.Add(record, 2);
    JobSettingsDialog dialog(nullptr, cache.Object(0), api, ui, [&](int id) { return theApp.String(id); },
                             theApp.FontHeight());
    MonitorSettings placement;
    placement.JobSettingsWindowX = 60;
    placement.JobSettingsWindowY = 50;
    placement.JobSettingsWindowW = 480;
    placement.JobSettingsWindowH = 360;
    dialog.SetPlacement(&placement);
    ui::PropertyList& c = dialog.ListControl();
    EXPECT_EQ(c.Font().height, k.pixels);
    EXPECT_EQ(c.Font().face, L"");
    if (k.pixels < 14) {
      EXPECT_LT(c.RowHeight(), arial.RowHeight());
    }
    const CGPropListModel& m = dialog.List();
    int widest = 0;
    for (int r = 0; r < m.Count(); ++r) widest = std::max(widest, c.LabelWidth(m.Item(r)->label));
    EXPECT_EQ(m.LabelColumnWidth(), widest + 10);
    dialog.Run([&](ui::Dialog& d) {
      c.Click(0, true);
      d.Grab(Shot("jobsettings-" + lan));
      d.Press(ui::kIdCancel);
    });
  }
}

}  // namespace
