// The windowed programs as child processes: without a display (Qt's offscreen platform)
// for their start-up rules and exit, and under Xvfb for their real windows, of which a
// screenshot is kept in the build folder (screenshots/*.xwd).
#include <gtest/gtest.h>
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/stat.h>

#include <chrono>
#include <thread>

#include "tests/hosts/gui/virtualdisplay.h"
#include "tests/hosts/services/hostrun.h"

namespace {

using hostrun::Child;
using hostrun::Installation;
using virtualdisplay::VirtualDisplay;
using virtualdisplay::WaitUntil;
namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

bool Accepts(uint16_t port) {
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(port);
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  const bool ok = ::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
  ::close(fd);
  return ok;
}

class GuiPrograms : public ::testing::Test {
 protected:
  void SetUp() override {
    managerPort_ = hostrun::FreePort();
    serverPort_ = hostrun::FreePort();
    fs::create_directories(Runtime());
    ::chmod(Runtime().c_str(), 0700);
    const std::string gui =
        "<MgrGUISettings><FirstTime>0</FirstTime></MgrGUISettings><SrvGUISettings><FirstTime>0</FirstTime>"
        "</SrvGUISettings>";
    std::string config = hostrun::FarmConfig(managerPort_, serverPort_);
    config.insert(config.find("</AppDetails>"), gui);
    hostrun::WriteFile(inst_.Net("quillstone.xml"), config);
  }
  fs::path Runtime() const { return inst_.Dir() / "runtime"; }
  std::map<std::string, std::string> Env(const std::string& platform = "offscreen") const {
    auto env = inst_.Environment();
    env["QT_QPA_PLATFORM"] = platform;
    env["XDG_RUNTIME_DIR"] = Runtime().string();
    return env;
  }
  std::unique_ptr<Child> Start(const char* program, const std::vector<std::string>& args, const std::string& tag,
                               const std::map<std::string, std::string>& env) {
    auto child = std::make_unique<Child>(program, args, env, inst_.Dir(), tag);
    EXPECT_TRUE(child->Started());
    return child;
  }
  // Instances of the program registered in the instance folder.
  int Registered(const std::string& program) const {
    int n = 0;
    const fs::path folder = Runtime() / "quillstone-ui";
    if (!fs::exists(folder)) return 0;
    for (const auto& e : fs::directory_iterator(folder)) {
      const std::string name = e.path().filename().string();
      if (name.rfind(program + ".", 0) == 0 && name != program + ".lock") ++n;
    }
    return n;
  }
  std::string Config() const { return hostrun::ReadFile(inst_.Net("quillstone.xml")); }
  std::string ManagerLog() const { return hostrun::ReadUtf16Log(inst_.Net("quillstone.log")); }
  static int Count(const std::string& text, const std::string& what) {
    int n = 0;
    for (size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + 1)) ++n;
    return n;
  }

  Installation inst_;
  uint16_t managerPort_ = 0;
  uint16_t serverPort_ = 0;
};

TEST_F(GuiPrograms, ManagerRunsItsCoreKeepsOneInstanceAndSavesItsSettingsAtExit) {
  auto first = Start(MANAGER_PATH, {}, "manager1", Env());
  ASSERT_TRUE(WaitUntil([&] { return Accepts(managerPort_); }, 30000)) << first->Err();
  EXPECT_EQ(Registered("manager"), 1);

  // A second instance raises the first and ends, without a core of its own.
  auto second = Start(MANAGER_PATH, {}, "manager2", Env());
  ASSERT_TRUE(second->Wait(20000));
  EXPECT_EQ(second->Code(), 0);
  EXPECT_FALSE(first->Wait(0));
  EXPECT_EQ(Count(ManagerLog(), "Manager log started."), 1);

  first->Signal(SIGTERM);
  ASSERT_TRUE(first->Wait(30000));
  EXPECT_EQ(first->Code(), 0) << first->Err();
  EXPECT_EQ(Registered("manager"), 0);
  const std::string config = Config();
  EXPECT_NE(config.find("<LogScrSize>2176</LogScrSize>"), std::string::npos) << config;
  EXPECT_NE(config.find("<ConfirmExit>1</ConfirmExit>"), std::string::npos);
  EXPECT_NE(ManagerLog().find("Manager closed."), std::string::npos);
}

TEST_F(GuiPrograms, ManagerRefusesWhileTheServiceIsInstalledWithoutTouchingTheManagersFiles) {
  hostrun::WriteFile(inst_.Units() / "QUILLSTONE_MGR_200.service", "[Service]\n");
  auto manager = Start(MANAGER_PATH, {}, "refused", Env());
  ASSERT_TRUE(WaitUntil([&] { return manager->Err().find("installed as a service") != std::string::npos; }, 20000))
      << manager->Err();
  manager->Signal(SIGTERM);  // ends the message box
  ASSERT_TRUE(manager->Wait(20000));
  EXPECT_EQ(manager->Code(), 1);
  EXPECT_FALSE(fs::exists(inst_.Net("quillstone.log")));
  EXPECT_EQ(Registered("manager"), 0);
}

// The refusal is read from the program's language file even where the installation's folders
// cannot be set up (here a file stands where the program's own folder would be made, as a
// folder of another account's network folder would be refused): the text, not question marks.
TEST_F(GuiPrograms, TheServiceRefusalIsReadWhereTheFoldersCannotBeSetUp) {
  struct Case {
    const char* program;
    const char* unit;
    const char* folder;
    const char* text;
  };
  const Case cases[] = {
      {MANAGER_PATH, "QUILLSTONE_MGR_200", "Servers", "The queue manager is installed as a service"},
      {SERVER_PATH, "QUILLSTONE_SRV_200", "ServerJob", "The render server is installed as a service"},
  };
  for (const Case& c : cases) {
    hostrun::WriteFile(inst_.Units() / (std::string(c.unit) + ".service"), "[Service]\n");
    hostrun::WriteFile(inst_.Net(c.folder), "");
    auto child = Start(c.program, {}, std::string("refused-") + c.unit, Env());
    EXPECT_TRUE(WaitUntil([&] { return child->Err().find(c.text) != std::string::npos; }, 20000))
        << c.program << ": " << child->Err();
    EXPECT_EQ(child->Err().find("????"), std::string::npos) << child->Err();
    child->Signal(SIGTERM);  // ends the message box
    ASSERT_TRUE(child->Wait(20000));
    EXPECT_EQ(child->Code(), 1);
    fs::remove(inst_.Net(c.folder));
  }
  // An installation found beside the program (no NW_ROOT_PATH) that the key store does not
  // record: the paths cannot take its configuration as the installation's own.
  const fs::path bin = inst_.Dir() / "bin";
  const std::string server = hostrun::PlaceProgram(SERVER_PATH, bin);
  fs::copy(inst_.Root() / "lan", bin / "lan", fs::copy_options::recursive);
  auto env = Env();
  env["NW_ROOT_PATH"] = "";
  auto child = Start(server.c_str(), {}, "refused-unrecorded", env);
  EXPECT_TRUE(WaitUntil([&] { return child->Err().find(cases[1].text) != std::string::npos; }, 20000))
      << child->Err();
  EXPECT_EQ(child->Err().find("????"), std::string::npos) << child->Err();
  child->Signal(SIGTERM);
  ASSERT_TRUE(child->Wait(20000));
  EXPECT_EQ(child->Code(), 1);
}

TEST_F(GuiPrograms, ManagerWhosePortIsTakenKeepsItsWindowUntilTheUserExits) {
  // Another program holds the manager's TCP port: the core's run ends at once.
  const int blocker = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(managerPort_);
  ASSERT_EQ(::bind(blocker, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
  ASSERT_EQ(::listen(blocker, 1), 0);
  auto manager = Start(MANAGER_PATH, {}, "failing", Env());
  EXPECT_TRUE(WaitUntil([&] { return ManagerLog().find("is already in use") != std::string::npos; }, 30000))
      << ManagerLog();
  EXPECT_FALSE(manager->Wait(300));
  manager->Signal(SIGTERM);
  ASSERT_TRUE(manager->Wait(30000));
  ::close(blocker);
  EXPECT_EQ(manager->Code(), 0);
  EXPECT_NE(Config().find("<MgrGUISettings>"), std::string::npos);
}

TEST_F(GuiPrograms, ServerKeepsItsCommandLineSettingsAndMinusKClosesIt) {
  auto server = Start(SERVER_PATH, {"-m:127.0.0.9", "-f:4"}, "server", Env());
  ASSERT_TRUE(WaitUntil([&] { return Registered("server") == 1; }, 20000));
  ASSERT_TRUE(WaitUntil([&] { return fs::exists(inst_.Net("quillstoneServer.log")); }, 20000));
  auto closer = Start(SERVER_PATH, {"-k"}, "closer", Env());
  ASSERT_TRUE(closer->Wait(20000));
  EXPECT_EQ(closer->Code(), 0);
  ASSERT_TRUE(server->Wait(30000));
  EXPECT_EQ(server->Code(), 0) << server->Err();
  const std::string config = Config();
  EXPECT_NE(config.find("<ManagerName>127.0.0.9</ManagerName>"), std::string::npos) << config;
  EXPECT_NE(config.find("<AutoSearch>0</AutoSearch>"), std::string::npos);
  EXPECT_NE(config.find("<FontSize>4</FontSize>"), std::string::npos);
  // With nothing running, -k ends at once.
  auto alone = Start(SERVER_PATH, {"-k"}, "alone", Env());
  ASSERT_TRUE(alone->Wait(20000));
  EXPECT_EQ(alone->Code(), 0);
}

// A language chosen in the Language menu whose texts are not installed (only English ships):
// both programs start in English and their logs say why; the choice stays in the file.
TEST_F(GuiPrograms, BothStartInEnglishWhenTheChosenLanguageHasNoTexts) {
  const std::string root = inst_.Root().string() + "/";
  const std::string conf = "[SystemPath]\r\nRootPath=" + root + "\r\nNetworkPath=" + root +
                           "Network/\r\n[Language]\r\nLanguageValue=French\r\n";
  hostrun::WriteFile(inst_.Net("farmcore.conf"), conf);
  const std::string note = "The texts of the language French (FRA) are not installed";
  auto manager = Start(MANAGER_PATH, {}, "french-manager", Env());
  ASSERT_TRUE(WaitUntil([&] { return Accepts(managerPort_); }, 30000)) << manager->Err();
  EXPECT_NE(ManagerLog().find(note + "; the manager shows English."), std::string::npos) << ManagerLog();
  auto server = Start(SERVER_PATH, {"-m:127.0.0.1"}, "french-server", Env());
  const auto serverLog = [&] { return hostrun::ReadUtf16Log(inst_.Net("quillstoneServer.log")); };
  EXPECT_TRUE(WaitUntil([&] { return serverLog().find(note) != std::string::npos; }, 30000)) << server->Err();
  EXPECT_NE(serverLog().find(note + "; the render server shows English."), std::string::npos);
  for (Child* c : {server.get(), manager.get()}) {
    EXPECT_FALSE(c->Wait(0));
    c->Signal(SIGTERM);
    ASSERT_TRUE(c->Wait(30000));
    EXPECT_EQ(c->Code(), 0) << c->Err();
  }
  EXPECT_NE(hostrun::ReadFile(inst_.Net("farmcore.conf")).find("LanguageValue=French"), std::string::npos);
}

// A configuration file that is not one: each desktop program says why in a message box under
// its title (its window with the log or the job list never opens), still writes the reason to
// the standard error, and exits with 1 once the box is answered with Enter. The box's text is
// checked by StartMessages.* (gui_logic_test); the server's box is kept as a screenshot.
TEST_F(GuiPrograms, ABrokenConfigurationFileIsShownInABoxUnderXvfb) {
  for (const char* tool : {"/usr/bin/Xvfb", "/usr/bin/xwininfo", "/usr/bin/xdotool"}) {
    if (!fs::exists(tool)) GTEST_SKIP() << tool << " missing";
  }
  VirtualDisplay display(inst_.Dir());
  ASSERT_TRUE(display.Running());
  auto env = Env("xcb");
  env["DISPLAY"] = display.Name();
  const fs::path shots = fs::path(SCREENSHOT_DIR);
  fs::create_directories(shots);
  hostrun::WriteFile(inst_.Net("quillstone.xml"), "garbage <not xml");
  const std::string reason = "The configuration file " + inst_.Net("quillstone.xml").string() +
                             " could not be read: it is not a well-formed XML document.";
  struct Case {
    const char* program;
    const char* title;
  };
  const Case cases[] = {{MANAGER_PATH, "Quillstone Queue Manager"},
                        {SERVER_PATH, "Quillstone Render Server"},
                        {MONITOR_PATH, "Quillstone Queue Monitor"}};
  for (const Case& c : cases) {
    auto child = Start(c.program, {}, std::string("broken-") + fs::path(c.program).filename().string(), env);
    const std::string titled = std::string("\"") + c.title + "\"";
    ASSERT_TRUE(WaitUntil([&] { return display.Windows().find(titled) != std::string::npos; }, 30000))
        << c.program << ": " << child->Err();
    // One window of that title: the box (the program's own window never opens).
    const std::string windows = display.Windows();
    EXPECT_EQ(Count(windows, titled), 1) << windows;
    EXPECT_NE(child->Err().find(reason), std::string::npos) << child->Err();
    if (std::string(c.program) == SERVER_PATH) {
      std::this_thread::sleep_for(std::chrono::milliseconds(300));  // the frame buffer file follows the screen
      fs::copy_file(display.Screen(), shots / "server-broken-config.xwd", fs::copy_options::overwrite_existing);
    }
    // Enter on the box (the pointer over it gives it the keyboard without a window manager).
    Child answer("/usr/bin/xdotool",
                 {"search", "--name", std::string("^") + c.title + "$", "mousemove", "--window", "%1", "20", "20",
                  "key", "Return"},
                 {{"DISPLAY", display.Name()}}, inst_.Dir(), "xdotool");
    ASSERT_TRUE(answer.Wait(20000));
    ASSERT_TRUE(child->Wait(30000)) << c.program;
    EXPECT_EQ(child->Code(), 1) << c.program;
  }
  EXPECT_EQ(hostrun::ReadFile(inst_.Net("quillstone.xml")), "garbage <not xml");  // left as it was
}

// The monitor reads its configuration before it asks the installation's adapters what they
// are (each is run, and may take seconds): a file that cannot be read is reported while no
// adapter has run. The adapter here notes that it ran and then never answers.
TEST_F(GuiPrograms, TheMonitorReportsABrokenConfigurationBeforeItRunsTheAdapters) {
  hostrun::WriteFile(inst_.Net("quillstone.xml"), "garbage <not xml");
  const fs::path ran = inst_.Dir() / "adapter-ran";
  fs::create_directories(inst_.Root() / "Adapters");
  const fs::path adapter = inst_.Root() / "Adapters" / "silent";
  hostrun::WriteFile(adapter, "#!/bin/sh\ntouch '" + ran.string() + "'\nexec sleep 600\n");
  fs::permissions(adapter, fs::perms::owner_all);
  auto env = Env();
  env["QS_ADP_GETINFO_TIMEOUT"] = "3000";  // the run without the early check ends as well
  auto monitor = Start(MONITOR_PATH, {}, "monitor-broken", env);
  const std::string reason = "The configuration file " + inst_.Net("quillstone.xml").string() +
                             " could not be read: it is not a well-formed XML document.";
  ASSERT_TRUE(WaitUntil([&] { return monitor->Err().find(reason) != std::string::npos; }, 30000)) << monitor->Err();
  EXPECT_FALSE(fs::exists(ran));
  monitor->Signal(SIGTERM);  // ends the box
  ASSERT_TRUE(monitor->Wait(20000));
  EXPECT_EQ(monitor->Code(), 1);
  EXPECT_FALSE(fs::exists(ran));
}

TEST_F(GuiPrograms, BothWindowsOpenUnderXvfb) {
  if (!fs::exists("/usr/bin/Xvfb") || !fs::exists("/usr/bin/xwininfo")) GTEST_SKIP() << "Xvfb or xwininfo missing";
  VirtualDisplay display(inst_.Dir());
  ASSERT_TRUE(display.Running());
  auto env = Env("xcb");
  env["DISPLAY"] = display.Name();
  const fs::path shots = fs::path(SCREENSHOT_DIR);
  fs::create_directories(shots);

  auto manager = Start(MANAGER_PATH, {}, "xmanager", env);
  ASSERT_TRUE(WaitUntil([&] { return display.Windows().find("\"Quillstone Queue Manager\"") != std::string::npos; },
                        30000))
      << manager->Err();
  ASSERT_TRUE(WaitUntil([&] { return ManagerLog().find("Removing temporary files") != std::string::npos; }, 20000));
  std::this_thread::sleep_for(std::chrono::milliseconds(300));  // the frame buffer file follows the screen
  fs::copy_file(display.Screen(), shots / "manager.xwd", fs::copy_options::overwrite_existing);

  auto server = Start(SERVER_PATH, {"-m:127.0.0.1", "-x:40", "-y:40", "-w:700", "-h:420"}, "xserver", env);
  ASSERT_TRUE(WaitUntil([&] { return display.Windows().find("\"Quillstone Render Server\"") != std::string::npos; },
                        30000))
      << server->Err();
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  fs::copy_file(display.Screen(), shots / "server.xwd", fs::copy_options::overwrite_existing);

  for (Child* c : {server.get(), manager.get()}) {
    c->Signal(SIGTERM);
    ASSERT_TRUE(c->Wait(30000));
    EXPECT_EQ(c->Code(), 0) << c->Err();
  }
}

}  // namespace
