// A whole farm on loopback: the manager's console host and the render server's console host
// with taskrunner as its adapter, each in its own temporary root on free ports. A command job
// of ten tasks submitted through the manager's text protocol runs to its end: every task's
// log holds the task's own output, the manager reports the job complete and saves its record
// so. (The demo script feeds the same farm through the drop box.)
#include "tests/hosts/farmkit.h"

namespace {

using namespace farmkit;

TEST(Farm, ACommandJobOfTenTasksRunsToItsEndOnTheRenderServer) {
  constexpr int kTasks = 10;
  const std::string name = "Farm job";
  FarmFolder farm;
  const fs::path managerRoot = farm.Path() / "manager";
  const fs::path serverRoot = farm.Path() / "server";
  const fs::path taskLogs = farm.Path() / "tasklogs";
  fs::create_directories(taskLogs);
  const uint16_t managerPort = FreePort();
  uint16_t serverPort = FreePort();
  while (serverPort == managerPort) serverPort = FreePort();

  const std::string general =
      "<GeneralCfg><ManagerPort>" + std::to_string(managerPort) + "</ManagerPort><ServerPort>" +
      std::to_string(serverPort) +
      "</ServerPort><MaxBlockSize>128000</MaxBlockSize><NetworkMask>255.255.255.0</NetworkMask></GeneralCfg>"
      "<LogCfg><LogError>1</LogError><LogWarning>1</LogWarning><LogInfo>1</LogInfo><LogDebug>1</LogDebug>"
      "<LogDebugex>0</LogDebugex><LogMaxFileSize>0</LogMaxFileSize></LogCfg>";
  MakeRoot(managerRoot, general,
           "<ManagerSettings><ManagerMAC>02FA000000010000</ManagerMAC></ManagerSettings>");
  MakeRoot(serverRoot, general,
           "<ServerSettings><ManagerName>127.0.0.1</ManagerName><AutoSearch>0</AutoSearch>"
           "<ServerName>127.0.0.1</ServerName><ServerMAC>02FA000000020000</ServerMAC>"
           "<Description>farm test</Description></ServerSettings>");

  const char* source = std::getenv("FC_SOURCE_DIR");
  const std::string resources = "NW_RES_PATH=" + std::string(source != nullptr ? source : ".") + "/resources";
  auto environment = [&](const fs::path& root, const char* mac) {
    return std::vector<std::string>{resources, std::string("FC_HOST_MAC=") + mac,
                                    "FC_REGISTRY_MACHINE_ROOT=" + (root / "registry").string(),
                                    "FC_REGISTRY_USER_ROOT=" + (root / "registry-user").string()};
  };
  Program manager(MANAGERHOST_PATH, managerRoot.string(), environment(managerRoot, "02FA000000010000"));
  Program server(SERVERHOST_PATH, serverRoot.string(), environment(serverRoot, "02FA000000020000"));
  ASSERT_TRUE(manager.Started());
  ASSERT_TRUE(server.Started());
  const auto deadline = Clock::now() + std::chrono::seconds(60);
  ASSERT_TRUE(manager.WaitFor("Manager listening on port " + std::to_string(managerPort), deadline, &server))
      << manager.Output();
  ASSERT_TRUE(server.WaitFor("TCP server started listening on port: " + std::to_string(serverPort), deadline, &manager))
      << server.Output();

  // The job goes in through the manager's text protocol and gets its handle.
  const std::string session = SubmitJob(managerPort, JobDocument(name, kTasks, taskLogs.string()), deadline);
  const size_t created = session.rfind("201 ");
  ASSERT_NE(created, std::string::npos) << session << "\nmanager:\n" << manager.Output();
  const uint32_t handle = static_cast<uint32_t>(std::stoul(session.substr(created + 4)));
  char folder[16];
  std::snprintf(folder, sizeof folder, "%08X ", handle);

  ASSERT_TRUE(manager.WaitFor("Job " + name + " is complete.", deadline, &server))
      << "manager:\n" << manager.Output() << "\nserver:\n" << server.Output();

  // Every task wrote its log with its own output.
  for (int i = 1; i <= kTasks; ++i) {
    const std::string log = ReadFile(taskLogs / ("Task " + std::to_string(i) + ".log"));
    EXPECT_NE(log.find("\noutput of task " + std::to_string(i) + "\n"), std::string::npos) << "task " << i << ":\n" << log;
  }

  // A full close saves the job: its record says complete, with all its tasks done.
  EXPECT_EQ(server.Stop(10000, &manager), 0) << server.Output();
  EXPECT_EQ(manager.Stop(10000), 0) << manager.Output();
  const fs::path record = managerRoot / "Network" / "Jobs" / (folder + name) / (name + ".xml");
  ASSERT_TRUE(fs::exists(record)) << record;
  const std::string xml = ReadFile(record);
  EXPECT_EQ(Element(xml, "Complete"), "Yes") << xml;
  EXPECT_EQ(Element(xml, "NumberTasks"), std::to_string(kTasks)) << xml;
  EXPECT_EQ(Element(xml, "TasksCompleted"), std::to_string(kTasks)) << xml;
}

}  // namespace
