// removalkit as a program under Xvfb, driven by keyboard input (xdotool): as root it removes
// the chosen product with what it uses from a catalogue and install roots in a temporary
// folder, and nothing else, and ends with 2 when closed; as another user it shows why it
// cannot run and ends with 1. A screenshot of the dialog is kept in the build folder
// (screenshots/removalkit.xwd).
#include <gtest/gtest.h>
#include <unistd.h>

#include "tests/hosts/gui/virtualdisplay.h"
#include "tests/hosts/services/hostrun.h"

namespace {

namespace fs = std::filesystem;
using hostrun::Child;
using virtualdisplay::WaitUntil;

void Write(const fs::path& p, const std::string& text) {
  fs::create_directories(p.parent_path());
  hostrun::WriteFile(p, text);
}

class RemovalKitProgram : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!fs::exists("/usr/bin/Xvfb") || !fs::exists("/usr/bin/xdotool")) GTEST_SKIP() << "Xvfb or xdotool missing";
    dir_ = fs::temp_directory_path() / ("removalkit-" + std::to_string(::getpid()) + "-" +
                                        ::testing::UnitTest::GetInstance()->current_test_info()->name());
    fs::remove_all(dir_);
    fs::create_directories(dir_ / "runtime");
    fs::permissions(dir_ / "runtime", fs::perms::owner_all);
    // Products: the manager (with its documentation as a sub-product) uses the library;
    // a broken entry lists a file outside its root.
    const fs::path cat = dir_ / "catalogue";
    Write(cat / "lib.product", "code=QS-LIB\nname=Queue Core Library\ngroup=QS\ngroupname=Render Queue\n"
                                            "root=../inst/lib\npath=libqueue.so\n");
    Write(cat / "mgr.product", "code=QS-MGR\nname=Queue Manager\ngroup=QS\ngroupname=Render Queue\n"
                                            "root=../inst/manager\npath=bin\npath=share/manager\nsub=QS-DOCS\n"
                                            "depends=QS-LIB\n");
    Write(cat / "docs.product", "code=QS-DOCS\nname=Manager Documentation\ngroup=QS\n"
                                             "groupname=Render Queue\nroot=../inst/docs\npath=guide.txt\n");
    Write(cat / "bad.product", "code=ZZ-BAD\nname=Broken Entry\ngroup=ZZ\ngroupname=Other Tools\n"
                                            "root=../inst/bad\npath=../../outside/precious\n");
    Write(dir_ / "inst" / "lib" / "libqueue.so", "lib");
    Write(dir_ / "inst" / "manager" / "bin" / "manager", "bin");
    Write(dir_ / "inst" / "manager" / "share" / "manager" / "icon", "icon");
    Write(dir_ / "inst" / "manager" / "share" / "other" / "kept", "not listed");
    Write(dir_ / "inst" / "docs" / "guide.txt", "doc");
    Write(dir_ / "inst" / "bad" / "own", "own");
    Write(dir_ / "outside" / "precious", "keep");
    display_ = std::make_unique<virtualdisplay::VirtualDisplay>(dir_);
    ASSERT_TRUE(display_->Running());
  }
  void TearDown() override {
    display_.reset();
    if (!dir_.empty()) fs::remove_all(dir_);
  }
  std::map<std::string, std::string> Env() const {
    return {{"DISPLAY", display_->Name()},
            {"QT_QPA_PLATFORM", "xcb"},
            {"XDG_RUNTIME_DIR", (dir_ / "runtime").string()},
            {"SWEEPCORE_ROOT", (dir_ / "catalogue").string()}};
  }
  // Runs xdotool on the display; its output.
  std::string XDo(const std::vector<std::string>& args) const {
    Child x("/usr/bin/xdotool", args, {{"DISPLAY", display_->Name()}}, dir_, "xdotool");
    x.Wait(20000);
    return x.Out();
  }
  // The first visible window of the program, once it is there; empty when none came.
  std::string WaitForWindow(const std::string& title) const {
    std::string id;
    WaitUntil(
        [&] {
          id = XDo({"search", "--onlyvisible", "--name", title});
          id = id.substr(0, id.find('\n'));
          return !id.empty();
        },
        30000);
    return id;
  }
  // Gives the window the keyboard and types the keys, one by one.
  void Keys(const std::string& window, const std::vector<std::string>& keys) const {
    XDo({"windowfocus", "--sync", window});
    std::vector<std::string> args{"key", "--delay", "150"};
    args.insert(args.end(), keys.begin(), keys.end());
    XDo(args);
  }

  fs::path dir_;
  std::unique_ptr<virtualdisplay::VirtualDisplay> display_;
};

TEST_F(RemovalKitProgram, RemovesTheChosenProductAndWhatOnlyItUsesInsideTheirRoots) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root";
  Child kit(REMOVALKIT_PATH, {}, Env(), dir_, "removalkit");
  ASSERT_TRUE(kit.Started());
  const std::string window = WaitForWindow("Uninstall Products");
  ASSERT_FALSE(window.empty()) << kit.Err();
  // The tree: Render Queue, Queue Core Library, Queue Manager (Manager Documentation),
  // Other Tools (Broken Entry). The third row is the manager: checking it checks its
  // documentation and the library, which nothing else uses. Then Uninstall.
  Keys(window, {"Home", "Down", "Down", "space"});
  Keys(window, {"Tab", "space"});
  const fs::path cat = dir_ / "catalogue";
  ASSERT_TRUE(WaitUntil([&] { return !fs::exists(cat / "mgr.product") && !fs::exists(cat / "lib.product") &&
                                     !fs::exists(cat / "docs.product"); },
                        30000))
      << kit.Err();
  EXPECT_FALSE(fs::exists(dir_ / "inst" / "lib"));
  EXPECT_FALSE(fs::exists(dir_ / "inst" / "docs"));
  EXPECT_FALSE(fs::exists(dir_ / "inst" / "manager" / "bin"));
  EXPECT_FALSE(fs::exists(dir_ / "inst" / "manager" / "share" / "manager"));
  EXPECT_TRUE(fs::exists(dir_ / "inst" / "manager" / "share" / "other" / "kept"));  // not the product's
  EXPECT_TRUE(fs::exists(cat / "bad.product"));
  EXPECT_TRUE(fs::exists(dir_ / "inst" / "bad" / "own"));
  EXPECT_TRUE(fs::exists(dir_ / "outside" / "precious"));

  // The window shows the finished run.
  ASSERT_TRUE(WaitUntil([&] { return kit.Err().find("removed QS-DOCS") != std::string::npos; }, 10000));
  std::this_thread::sleep_for(std::chrono::milliseconds(500));  // the frame buffer file follows the screen
  const fs::path shots(SCREENSHOT_DIR);
  fs::create_directories(shots);
  fs::copy_file(display_->Screen(), shots / "removalkit.xwd", fs::copy_options::overwrite_existing);

  Keys(window, {"Escape"});
  ASSERT_TRUE(kit.Wait(20000));
  EXPECT_EQ(kit.Code(), 2) << kit.Err();
}

TEST_F(RemovalKitProgram, AnotherUserThanRootIsToldAndTheProgramEndsWithOne) {
  std::vector<std::string> args;
  std::string program = REMOVALKIT_PATH;
  if (::geteuid() == 0) {
    if (!fs::exists("/usr/bin/setpriv")) GTEST_SKIP() << "setpriv missing";
    args = {"--reuid=65534", "--regid=65534", "--clear-groups", REMOVALKIT_PATH};
    program = "/usr/bin/setpriv";
    fs::permissions(dir_ / "runtime", fs::perms::all);
  }
  Child kit(program, args, Env(), dir_, "nonroot");
  ASSERT_TRUE(kit.Started());
  ASSERT_TRUE(WaitUntil([&] { return kit.Err().find("needs administrator rights") != std::string::npos; }, 30000))
      << kit.Err();
  std::string box;
  ASSERT_TRUE(WaitUntil(
      [&] {
        box = XDo({"search", "--onlyvisible", "--class", "removalkit"});
        box = box.substr(0, box.find('\n'));
        return !box.empty();
      },
      30000));
  Keys(box, {"Return"});
  ASSERT_TRUE(kit.Wait(20000));
  EXPECT_EQ(kit.Code(), 1) << kit.Err();
  EXPECT_TRUE(fs::exists(dir_ / "catalogue" / "mgr.product"));
}

}  // namespace
