// The log window on Qt's offscreen platform: queued lines wait for the start message,
// the font, scrolling and tray commands with their menu states, the clock pane, and the
// placement kept when the window goes.
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <regex>

#include "foundation/core/textcodec.h"
#include "foundation/core/wformat.h"
#include "hosts/gui/guiids.h"
#include "hosts/gui/logwindow.h"
#include "hosts/gui/startup.h"

namespace {

using namespace gui;
namespace fs = std::filesystem;

ui::App& TheApp() {
  static int argc = 1;
  static char name[] = "logwindow_test";
  static char* argv[] = {name, nullptr};
  static ui::App* app = [] {
    ::setenv("QT_QPA_PLATFORM", "offscreen", 1);
    return new ui::App(argc, argv, "logwindow_test");
  }();
  return *app;
}

class LogWindowTest : public ::testing::Test {
 protected:
  void SetUp() override {
    char pattern[] = "/tmp/fc_logwindow_XXXXXX";
    dir_ = ::mkdtemp(pattern);
    fs::create_directories(dir_ / "Network");
    ::setenv("NW_ROOT_PATH", (dir_.string() + "/").c_str(), 1);
    ::setenv("FC_REGISTRY_MACHINE_ROOT", (dir_ / "regm").c_str(), 1);
    ::setenv("FC_REGISTRY_USER_ROOT", (dir_ / "regu").c_str(), 1);
    nrReadPathEnvironment();
  }
  void TearDown() override { fs::remove_all(dir_); }
  fs::path dir_;
};

bool Checked(ui::Frame& f, int id) {
  bool checked = false, enabled = false;
  f.ItemState(id, &checked, &enabled);
  return checked;
}

TEST_F(LogWindowTest, CommandsStatesAndTheLinesOfTheStart) {
  ui::App& app = TheApp();
  GuiSettings s(Program::Manager, 1280, 800);
  s.FirstTime = 0;
  s.FontSize = 7;  // out of range in the file: the 16-pixel font stays, no item checked
  LogCB log(s);
  HostTexts texts;
  ASSERT_TRUE(texts.LoadFromLibraryFolder(L"manager_%s.res"));
  int exits = 0;
  LogWindowHooks hooks;
  hooks.exitRequest = [&] { ++exits; };
  LogWindow w(app, s, log, texts, kManagerMessages, kPathKindManager, hooks);
  app.OnMessage(kManagerMessages.start, [&] {
    w.SetListReady();
    w.FlushLogLines();
    app.Quit(0);
  });
  log.SetNotifier([&] { app.Post(kManagerMessages.flush); });
  app.OnMessage(kManagerMessages.flush, [&] { w.FlushLogLines(); });
  log.Log(LOG_INFO, L"logged while the core starts");
  w.FlushLogLines();  // not ready yet: the line waits
  EXPECT_EQ(w.Lines().Count(), 0);
  w.Create();
  w.Show();
  app.Run();
  ASSERT_EQ(w.Lines().Count(), 1);
  EXPECT_EQ(w.Lines().At(0).text, L"logged while the core starts");

  ui::Frame& f = w.Frame();
  EXPECT_EQ(f.Title(), texts.Get(kStrTitle));
  // Rows as high as the font's lines (at least the font's pixel size): descenders show.
  auto fits = [&f](int pixels) {
    EXPECT_GE(f.List().RowHeight(), pixels);
    EXPECT_GE(f.List().RowHeight(), f.List().LineHeight()) << pixels;
  };
  fits(16);
  EXPECT_GT(f.List().LineHeight(), 16);  // the font's lines are taller than its pixel size
  for (int i = 0; i < 5; ++i) EXPECT_FALSE(Checked(f, kCmdFont0 + i));
  f.Command(kCmdFont0 + 4);
  EXPECT_EQ(s.FontSize, 4);
  fits(20);
  EXPECT_TRUE(Checked(f, kCmdFont0 + 4));
  log.Log(LOG_INFO, L"Registered qui_job_one: waiting, jpg");
  w.FlushLogLines();
  f.Grab(std::string(SCREENSHOT_DIR) + "/manager-log-20px.png");
  f.Command(kCmdFont0 + 2);
  f.Grab(std::string(SCREENSHOT_DIR) + "/manager-log-16px.png");
  f.Command(kCmdFont0);
  fits(12);

  EXPECT_TRUE(Checked(f, kCmdAutoScroll));
  f.Command(kCmdAutoScroll);
  EXPECT_EQ(s.AutoScroll, 0);
  EXPECT_FALSE(Checked(f, kCmdAutoScroll));
  EXPECT_TRUE(Checked(f, kCmdLanEnglish));  // the installation's language
  EXPECT_FALSE(Checked(f, kCmdLanGerman));

  // Only the switches and choices show check boxes.
  for (int id : {kCmdFont0, kCmdAutoScroll, kCmdLanEnglish}) EXPECT_TRUE(f.ItemCheckable(id)) << id;
  for (int id : {kCmdSettings, kCmdLogSettings, kCmdHideToTray, kCmdExit, kCmdHelp, kCmdAbout}) {
    EXPECT_FALSE(f.ItemCheckable(id)) << id;
  }

  EXPECT_TRUE(std::regex_match(fc::WideToUtf8(f.PaneText(2)), std::regex(" [0-2][0-9]:[0-5][0-9]:[0-5][0-9] ")));
  EXPECT_EQ(f.PaneText(1), texts.Get(kStrStatusPane));

  f.Command(kCmdExit);
  EXPECT_EQ(exits, 1);

  // The About box: the version line and two different legal notices, and OK alone.
  std::wstring version, legal, notice;
  bool cancel = true;
  w.SetAboutShown([&](ui::Dialog& d) {
    version = d.Text(kStrAboutVersion);
    legal = d.Text(kStrAboutLegal);
    notice = d.Text(kAboutNoticeItem);
    cancel = d.HasCancel();
    fs::create_directories(SCREENSHOT_DIR);
    d.Grab(std::string(SCREENSHOT_DIR) + "/manager-about.png");
    d.Press(ui::kIdOk);
  });
  f.Command(kCmdAbout);
  EXPECT_NE(version.find(texts.Get(kStrTitle)), std::wstring::npos);
  EXPECT_EQ(legal, texts.Get(kStrAboutLegal));
  EXPECT_EQ(notice, texts.Get(kStrAboutNotice));
  EXPECT_FALSE(notice.empty());
  EXPECT_NE(notice, legal);
  EXPECT_FALSE(cancel);

  // Hiding: into the tray where the desktop has one, else into the task bar; a second
  // instance brings it back.
  f.Command(kCmdHideToTray);
  if (f.TrayAvailable()) {
    EXPECT_TRUE(w.InTray());
    EXPECT_FALSE(f.IsVisible());
  } else {
    EXPECT_TRUE(f.IsMinimized());
  }
  w.BringToFront(true);
  EXPECT_FALSE(w.InTray());
  EXPECT_FALSE(f.IsMinimized());
  EXPECT_TRUE(f.IsVisible());

  log.Log(LOG_ERROR, L"second");
  w.ClearList();
  EXPECT_EQ(w.Lines().Count(), 0);

  f.Place({30, 40, 700, 500});
  w.Destroy();
  EXPECT_EQ(s.WindowX, 30);
  EXPECT_EQ(s.WindowY, 40);
  EXPECT_EQ(s.WindowW, 700);
  EXPECT_EQ(s.WindowH, 500);
  w.FlushLogLines();  // after the window went: nothing happens
}

TEST_F(LogWindowTest, ServerWindowWithoutPlacementIsCentred) {
  ui::App& app = TheApp();
  GuiSettings s(Program::Server, 0, 0);
  s.FirstTime = 0;
  LogCB log(s);
  HostTexts texts;
  LogWindow w(app, s, log, texts, kServerMessages, kPathKindServer, {});
  w.Create();
  int width = 0, height = 0;
  ui::App::ScreenSize(&width, &height);
  EXPECT_EQ(s.WindowW, 800);
  EXPECT_EQ(s.WindowH, 600);
  EXPECT_EQ(s.WindowX, std::max(0, (width - 800) / 2));
  EXPECT_EQ(s.WindowY, std::max(0, (height - 600) / 2));
  EXPECT_EQ(s.FontSize, 2);
  EXPECT_GE(w.Frame().List().RowHeight(), std::max(16, w.Frame().List().LineHeight()));
  w.Destroy();
}

// Answers the next message box once it is open, and tells its text.
void AnswerBoxWhenOpen(ui::App& app, std::wstring* text) {
  app.Later(20, [&app, text] {
    if (!ui::AnswerMessageBox(ui::kIdOk, nullptr, text)) AnswerBoxWhenOpen(app, text);
  });
}

std::string FileText(const fs::path& file) {
  std::ifstream in(file, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

// The Language menu: only languages whose texts are installed are offered; a choice keeps the
// path configuration's other entries, and one that cannot be stored says which file and why.
TEST_F(LogWindowTest, LanguageChoiceOffersInstalledTextsAndKeepsTheConfiguration) {
  ui::App& app = TheApp();
  const char* source = std::getenv("FC_SOURCE_DIR");
  ASSERT_NE(source, nullptr);
  fs::create_directories(dir_ / "lan/ENG");
  fs::copy_file(fs::path(source) / "resources/lan/ENG/server_ENG.res", dir_ / "lan/ENG/server_ENG.res");
  const fs::path conf = dir_ / "Network/farmcore.conf";
  const std::string root = dir_.string() + "/";
  const std::string head = "#\r\n[SystemPath]\r\n#\r\nRootPath=" + root + "\r\nNetworkPath=" + root + "Network/\r\n";
  std::ofstream(conf, std::ios::binary) << head + "[Language]\r\nLanguageValue=German\r\n";
  GuiSettings s(Program::Server, 1280, 800);
  s.FirstTime = 0;
  LogCB log(s);
  HostTexts texts;
  LoadProgramTexts(texts, kPathKindServer, L"server_%s.res");
  EXPECT_EQ(texts.FellBackFrom(), L"DEU");
  LogWindow w(app, s, log, texts, kServerMessages, kPathKindServer, {});
  w.Create();
  ui::Frame& f = w.Frame();
  // German has no texts: English shows, and the status bar says why.
  EXPECT_EQ(f.PaneText(0), fc::WFormatChecked(texts.Get(kStrLanguageNoTexts).c_str(), {L"German"}));
  EXPECT_TRUE(Checked(f, kCmdLanGerman));
  fs::create_directories(SCREENSHOT_DIR);
  f.Grab(std::string(SCREENSHOT_DIR) + "/server-language-note.png");
  const auto enabled = [&f](int id) {
    bool checked = false, on = false;
    f.ItemState(id, &checked, &on);
    return on;
  };
  EXPECT_TRUE(enabled(kCmdLanEnglish));
  for (int id = kCmdLanEnglish + 1; id <= kCmdLanGerman; ++id) EXPECT_FALSE(enabled(id)) << id;
  fs::create_directories(dir_ / "lan/FRA");
  fs::copy_file(dir_ / "lan/ENG/server_ENG.res", dir_ / "lan/FRA/server_FRA.res");
  EXPECT_TRUE(enabled(kCmdLanEnglish + 2));

  const std::string folders = "#\r\n[PluginPaths]\r\n#\r\nPlugPath=" + root + "plug/\r\n#\r\n[ApplicationPaths]\r\n#\r\n" +
                              "AppPath=" + root + "app/\r\n";
  std::ofstream(conf, std::ios::binary | std::ios::trunc) << head + folders;
  std::wstring box;
  AnswerBoxWhenOpen(app, &box);
  f.Command(kCmdLanEnglish + 2);
  EXPECT_EQ(box, texts.Get(kStrLanguageChanged));
  std::string stored = FileText(conf);
  EXPECT_NE(stored.find("LanguageValue=French\r\n"), std::string::npos) << stored;
  EXPECT_NE(stored.find("PlugPath=" + root + "plug/\r\n"), std::string::npos) << stored;
  EXPECT_NE(stored.find("AppPath=" + root + "app/\r\n"), std::string::npos) << stored;

  const std::string garbage = "not a path configuration\n";
  std::ofstream(conf, std::ios::binary | std::ios::trunc) << garbage;
  AnswerBoxWhenOpen(app, &box);
  f.Command(kCmdLanEnglish);
  EXPECT_EQ(FileText(conf), garbage);
  EXPECT_NE(box, texts.Get(kStrLanguageChanged));
  EXPECT_NE(box.find(conf.wstring()), std::wstring::npos) << fc::WideToUtf8(box);
  EXPECT_NE(box.find(L"names no root folder"), std::wstring::npos) << fc::WideToUtf8(box);
  w.Destroy();
}

}  // namespace
