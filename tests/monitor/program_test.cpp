// The monitor as a child process: its start-up rules without a display (Qt's offscreen
// platform), its window under Xvfb with the command line's placement kept at SIGTERM, and
// the list demo under Xvfb, into whose header a column is dragged from the chooser with
// the real mouse; screenshots are kept in the build folder (screenshots/*.xwd).
#include <gtest/gtest.h>
#include <sys/stat.h>

#include "tests/hosts/gui/virtualdisplay.h"
#include "tests/hosts/services/hostrun.h"

namespace {

using hostrun::Child;
using hostrun::Installation;
using virtualdisplay::VirtualDisplay;
using virtualdisplay::WaitUntil;
namespace fs = std::filesystem;

class MonitorProgram : public ::testing::Test {
 protected:
  void SetUp() override {
    fs::create_directories(Runtime());
    ::chmod(Runtime().c_str(), 0700);
  }
  fs::path Runtime() const { return inst_.Dir() / "runtime"; }
  std::map<std::string, std::string> Env(const std::string& platform) const {
    auto env = inst_.Environment();
    env["QT_QPA_PLATFORM"] = platform;
    env["XDG_RUNTIME_DIR"] = Runtime().string();
    return env;
  }
  // The environment on that display, with the screenshot folder made.
  std::map<std::string, std::string> XEnv(const VirtualDisplay& display) const {
    auto env = Env("xcb");
    env["DISPLAY"] = display.Name();
    fs::create_directories(Shots());
    return env;
  }
  static fs::path Shots() { return fs::path(SCREENSHOT_DIR); }
  std::string Config() const { return hostrun::ReadFile(inst_.Net("quillstone.xml")); }
  static bool Has(const std::string& text, const std::string& what) { return text.find(what) != std::string::npos; }

  Installation inst_;
};

TEST_F(MonitorProgram, AddsItsSettingsToAnExistingConfigurationAndEndsWithoutLanguageFile) {
  // Another program's section stays as it is.
  hostrun::WriteFile(inst_.Net("quillstone.xml"),
                     "<SystemConfiguration><AppDetails><MgrGUISettings><FontSize>3</FontSize></MgrGUISettings>"
                     "</AppDetails></SystemConfiguration>");
  // The connection it then tries goes to this machine only.
  Child monitor(MONITOR_PATH, {"/m127.0.0.1"}, Env("offscreen"), inst_.Dir(), "offscreen");
  ASSERT_TRUE(WaitUntil([&] { return Has(Config(), "<QueueMonitor>"); }, 20000)) << monitor.Err();
  EXPECT_FALSE(monitor.Wait(200));
  monitor.Signal(SIGTERM);
  ASSERT_TRUE(monitor.Wait(20000));
  EXPECT_EQ(monitor.Code(), 0) << monitor.Err();
  const std::string config = Config();
  EXPECT_TRUE(Has(config, "<FontSize>3</FontSize>")) << config;
  EXPECT_TRUE(Has(config, "<ManagerName>127.0.0.1</ManagerName>"));
  EXPECT_TRUE(Has(config, "<AutoConnect>1</AutoConnect>"));
  EXPECT_TRUE(Has(config, "<ColumnInfo_JobList>"));

  fs::remove(inst_.Root() / "lan/ENG/monitor_ENG.res");
  Child refused(MONITOR_PATH, {}, Env("offscreen"), inst_.Dir(), "nolan");
  ASSERT_TRUE(refused.Wait(20000));
  EXPECT_EQ(refused.Code(), 1);
  EXPECT_TRUE(Has(refused.Err(), "language file")) << refused.Err();
}

// A language chosen in the menu whose texts are not installed (only English ships): the next
// start reads the choice from the root's path configuration, starts in English and logs why.
TEST_F(MonitorProgram, StartsInEnglishWhenTheChosenLanguageHasNoTexts) {
  const std::string root = inst_.Root().string() + "/";
  hostrun::WriteFile(inst_.Net("farmcore.conf"), "[SystemPath]\r\nRootPath=" + root + "\r\nNetworkPath=" + root +
                                                     "Network/\r\n[Language]\r\nLanguageValue=German\r\n");
  Child monitor(MONITOR_PATH, {"/m127.0.0.1"}, Env("offscreen"), inst_.Dir(), "german");
  ASSERT_TRUE(WaitUntil([&] { return Has(Config(), "<QueueMonitor>"); }, 20000)) << monitor.Err();
  EXPECT_FALSE(monitor.Wait(200));
  monitor.Signal(SIGTERM);
  ASSERT_TRUE(monitor.Wait(20000));
  EXPECT_EQ(monitor.Code(), 0) << monitor.Err();
  EXPECT_TRUE(Has(monitor.Err(), "German (DEU) are not installed; the monitor shows English.")) << monitor.Err();
  // The library's own texts speak English too.
  EXPECT_FALSE(Has(monitor.Err(), "missing message")) << monitor.Err();
  EXPECT_FALSE(Has(monitor.Err(), "nrres_DEU")) << monitor.Err();
}

TEST_F(MonitorProgram, OpensItsWindowUnderXvfbAndKeepsTheCommandLinePlacement) {
  if (!fs::exists("/usr/bin/Xvfb") || !fs::exists("/usr/bin/xwininfo")) GTEST_SKIP() << "Xvfb or xwininfo missing";
  VirtualDisplay display(inst_.Dir());
  ASSERT_TRUE(display.Running());
  Child monitor(MONITOR_PATH, {"/w800", "/h:600", "/x10", "/y20"}, XEnv(display), inst_.Dir(), "xmonitor");
  ASSERT_TRUE(WaitUntil([&] { return Has(display.Windows(), "\"Quillstone Queue Monitor\""); }, 30000))
      << monitor.Err();
  std::this_thread::sleep_for(std::chrono::milliseconds(300));  // the frame buffer file follows the screen
  fs::copy_file(display.Screen(), Shots() / "monitor.xwd", fs::copy_options::overwrite_existing);
  monitor.Signal(SIGTERM);
  ASSERT_TRUE(monitor.Wait(30000));
  EXPECT_EQ(monitor.Code(), 0) << monitor.Err();
  const std::string config = Config();
  EXPECT_TRUE(Has(config, "<WindowX>10</WindowX>")) << config;
  EXPECT_TRUE(Has(config, "<WindowY>20</WindowY>"));
  EXPECT_TRUE(Has(config, "<WindowW>800</WindowW>"));
  EXPECT_TRUE(Has(config, "<WindowH>600</WindowH>"));
}

// Runs xdotool with these arguments on the display.
bool XDo(const VirtualDisplay& display, const fs::path& dir, const std::vector<std::string>& args) {
  Child x("/usr/bin/xdotool", args, {{"DISPLAY", display.Name()}}, dir, "xdotool");
  return x.Wait(10000) && x.Code() == 0;
}

// The last "NAME x y" line of the demo's output.
bool Point(const std::string& out, const std::string& name, int* x, int* y) {
  const size_t at = out.rfind(name + " ");
  return at != std::string::npos && std::sscanf(out.c_str() + at + name.size(), "%d %d", x, y) == 2;
}

TEST_F(MonitorProgram, ListDemoTakesAColumnDraggedFromTheChooserWithTheMouse) {
  if (!fs::exists("/usr/bin/Xvfb") || !fs::exists("/usr/bin/xdotool")) GTEST_SKIP() << "Xvfb or xdotool missing";
  VirtualDisplay display(inst_.Dir());
  ASSERT_TRUE(display.Running());
  const fs::path shots = Shots();
  Child demo(LISTDEMO_PATH, {(shots / "listdemo-window.png").string()}, XEnv(display), inst_.Dir(), "listdemo");
  int cx = 0, cy = 0, hx = 0, hy = 0;
  ASSERT_TRUE(WaitUntil([&] { return Point(demo.Out(), "HEADER", &hx, &hy); }, 30000)) << demo.Err();
  ASSERT_TRUE(Point(demo.Out(), "CHOOSER", &cx, &cy));
  const auto at = [](int x, int y) { return std::vector<std::string>{"mousemove", std::to_string(x), std::to_string(y)}; };
  ASSERT_TRUE(XDo(display, inst_.Dir(), at(cx, cy)));
  ASSERT_TRUE(XDo(display, inst_.Dir(), {"mousedown", "1"}));
  for (int step = 1; step <= 10; ++step) {
    ASSERT_TRUE(XDo(display, inst_.Dir(), at(cx + (hx - cx) * step / 10, cy + (hy - cy) * step / 10)));
  }
  std::this_thread::sleep_for(std::chrono::milliseconds(300));  // the frame buffer file follows the screen
  fs::copy_file(display.Screen(), shots / "listdemo-drag.xwd", fs::copy_options::overwrite_existing);
  ASSERT_TRUE(XDo(display, inst_.Dir(), {"mouseup", "1"}));
  // The column (Application, 61260) now shows second.
  ASSERT_TRUE(WaitUntil([&] { return Has(demo.Out(), "COLUMNS 61256,61260,"); }, 10000)) << demo.Out();
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  fs::copy_file(display.Screen(), shots / "listdemo.xwd", fs::copy_options::overwrite_existing);
  demo.Signal(SIGTERM);
  ASSERT_TRUE(demo.Wait(20000));
  EXPECT_EQ(demo.Code(), 0) << demo.Err();
  EXPECT_TRUE(fs::exists(shots / "listdemo-window.png"));
}

}  // namespace
