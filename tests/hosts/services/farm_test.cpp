// The two service programs as a farm, started as systemd starts them: queuewarden and
// nodewarden in the foreground without arguments, $INVOCATION_ID set, $NW_ROOT_PATH naming
// each one's own installation root, and each with a notification socket of its own. A
// command job submitted through the manager's text protocol runs to its end on the render
// server; SIGTERM then stops both with exit code 0, each having reported READY=1 and then
// STOPPING=1.
#include <sys/inotify.h>

#include "tests/hosts/farmkit.h"
#include "tests/hosts/services/hostrun.h"

namespace {

namespace fs = std::filesystem;
using farmkit::Clock;

constexpr int kWaitMs = 20000;

// Waits until a UTF-16 log file holds a text, woken by changes in the log's folder. A
// program that ends meanwhile ends the wait.
bool WaitForLog(const fs::path& log, const std::string& text, Clock::time_point deadline,
                std::initializer_list<hostrun::Child*> programs) {
  const int watch = ::inotify_init1(IN_CLOEXEC | IN_NONBLOCK);
  if (watch < 0) return false;
  ::inotify_add_watch(watch, log.parent_path().c_str(), IN_MODIFY | IN_CREATE | IN_MOVED_TO | IN_CLOSE_WRITE);
  bool found = false;
  for (;;) {
    // Read after the watch is set, so that no change between the read and the wait is missed.
    found = hostrun::ReadUtf16Log(log).find(text) != std::string::npos;
    if (found) break;
    bool ended = false;
    for (hostrun::Child* program : programs) ended = ended || program->Wait(0);
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
    if (ended || left <= 0) break;
    // Also woken now and then to notice a program that ended without writing.
    pollfd p{watch, POLLIN, 0};
    if (::poll(&p, 1, static_cast<int>(std::min<long long>(left, 500))) > 0) {
      char events[4096];
      while (::read(watch, events, sizeof events) > 0) {
      }
    }
  }
  ::close(watch);
  return found;
}

TEST(ServiceFarm, ServicesRunACommandJobAndStopCleanlyOnSigterm) {
  constexpr int kTasks = 4;
  const std::string name = "Service job";
  farmkit::FarmFolder farm;
  const fs::path managerRoot = farm.Path() / "manager";
  const fs::path serverRoot = farm.Path() / "server";
  const fs::path taskLogs = farm.Path() / "tasklogs";
  fs::create_directories(taskLogs);
  const uint16_t managerPort = farmkit::FreePort();
  uint16_t serverPort = farmkit::FreePort();
  while (serverPort == managerPort) serverPort = farmkit::FreePort();

  // The detailed log says when each program listens on its port.
  const std::string general = hostrun::GeneralSettings(managerPort, serverPort, true);
  farmkit::MakeRoot(managerRoot, general,
                    "<ManagerSettings><ManagerMAC>02FB000000010000</ManagerMAC></ManagerSettings>");
  farmkit::MakeRoot(serverRoot, general,
                    "<ServerSettings><ManagerName>127.0.0.1</ManagerName><AutoSearch>0</AutoSearch>"
                    "<ServerName>127.0.0.1</ServerName><ServerMAC>02FB000000020000</ServerMAC>"
                    "<Description>service farm test</Description></ServerSettings>");
  // The manager's Conduit gateway: discovery off, free ports from 49152.
  gatewaycfg::WriteTestConfig(managerRoot);
  // The language files an installation carries in its root.
  const char* source = std::getenv("FC_SOURCE_DIR");
  for (const fs::path& root : {managerRoot, serverRoot}) {
    fs::create_directories(root / "lan");
    fs::copy(fs::path(source != nullptr ? source : ".") / "resources/lan/ENG", root / "lan/ENG",
             fs::copy_options::recursive);
  }

  hostrun::NotifySocket managerNotify(farm.Path() / "manager.notify");
  hostrun::NotifySocket serverNotify(farm.Path() / "server.notify");
  ASSERT_TRUE(managerNotify.Bound());
  ASSERT_TRUE(serverNotify.Bound());
  auto environment = [&](const fs::path& root, const char* mac, const hostrun::NotifySocket& notify) {
    return std::map<std::string, std::string>{{"INVOCATION_ID", "5e7f0c2a9d1b4e3f8a6c0d2e4f6a8b0c"},
                                              {"NOTIFY_SOCKET", notify.Path()},
                                              {"NW_ROOT_PATH", root.string() + "/"},
                                              {"FC_HOST_MAC", mac},
                                              {"FC_REGISTRY_MACHINE_ROOT", (root / "registry").string()},
                                              {"FC_REGISTRY_USER_ROOT", (root / "registry-user").string()}};
  };
  hostrun::Child manager(QUEUEWARDEN_PATH, {}, environment(managerRoot, "02FB000000010000", managerNotify),
                         farm.Path(), "manager");
  hostrun::Child server(NODEWARDEN_PATH, {}, environment(serverRoot, "02FB000000020000", serverNotify),
                        farm.Path(), "server");
  ASSERT_TRUE(manager.Started());
  ASSERT_TRUE(server.Started());
  const fs::path managerLog = managerRoot / "Network" / "quillstone.log";
  const fs::path serverLog = serverRoot / "Network" / "quillstoneServer.log";
  auto logs = [&] {
    return "\nmanager log:\n" + hostrun::ReadUtf16Log(managerLog) + "\nmanager stderr:\n" + manager.Err() +
           "\nserver log:\n" + hostrun::ReadUtf16Log(serverLog) + "\nserver stderr:\n" + server.Err();
  };

  EXPECT_EQ(managerNotify.Next(kWaitMs), "READY=1") << logs();
  EXPECT_EQ(serverNotify.Next(kWaitMs), "READY=1") << logs();
  const auto deadline = Clock::now() + std::chrono::seconds(60);
  ASSERT_TRUE(WaitForLog(managerLog, "Manager listening on port " + std::to_string(managerPort), deadline,
                         {&manager, &server}))
      << logs();
  ASSERT_TRUE(WaitForLog(managerLog, farmkit::kManagerAccepts, deadline, {&manager, &server})) << logs();
  ASSERT_TRUE(WaitForLog(serverLog, "TCP server started listening on port: " + std::to_string(serverPort),
                         deadline, {&manager, &server}))
      << logs();

  const std::string session =
      farmkit::SubmitJob(managerPort, farmkit::JobDocument(name, kTasks, taskLogs.string()), deadline);
  const size_t created = session.rfind("201 ");
  ASSERT_NE(created, std::string::npos) << session << logs();
  const uint32_t handle = static_cast<uint32_t>(std::stoul(session.substr(created + 4)));
  char folder[16];
  std::snprintf(folder, sizeof folder, "%08X ", handle);

  ASSERT_TRUE(WaitForLog(managerLog, "Job " + name + " is complete.", deadline, {&manager, &server})) << logs();
  for (int i = 1; i <= kTasks; ++i) {
    const std::string log = farmkit::ReadFile(taskLogs / ("Task " + std::to_string(i) + ".log"));
    EXPECT_NE(log.find("\noutput of task " + std::to_string(i) + "\n"), std::string::npos) << "task " << i << ":\n"
                                                                                           << log;
  }

  // The stop control of each: STOPPING=1, the core closed, exit code 0.
  for (auto [program, notify] : {std::pair{&server, &serverNotify}, std::pair{&manager, &managerNotify}}) {
    program->Signal(SIGTERM);
    ASSERT_TRUE(program->Wait(kWaitMs)) << logs();
    EXPECT_EQ(program->Code(), 0) << logs();
    EXPECT_EQ(notify->Next(kWaitMs), "STOPPING=1");
    EXPECT_EQ(notify->Next(0), "");  // and nothing after it
  }
  EXPECT_EQ(manager.Err(), "");
  EXPECT_EQ(server.Err(), "");
  const std::string managerText = hostrun::ReadUtf16Log(managerLog);
  EXPECT_NE(managerText.find("The queue manager service has started."), std::string::npos) << managerText;
  EXPECT_NE(managerText.find("Log Complete."), std::string::npos) << managerText;
  const std::string serverText = hostrun::ReadUtf16Log(serverLog);
  EXPECT_NE(serverText.find("The render server service has started."), std::string::npos) << serverText;
  EXPECT_NE(serverText.find("Log Complete."), std::string::npos) << serverText;

  // The manager's close saved the job as complete.
  const std::string xml =
      farmkit::ReadFile(managerRoot / "Network" / "Jobs" / (folder + name) / (name + ".xml"));
  EXPECT_EQ(farmkit::Element(xml, "Complete"), "Yes") << xml;
  EXPECT_EQ(farmkit::Element(xml, "TasksCompleted"), std::to_string(kTasks)) << xml;
}

}  // namespace
