// The installation that `cmake --install` lays out: the library, both services, the
// command-job adapter, the language files and the manager's web pages in one root. The
// installed services start there as systemd starts them (the root is the folder of
// libfarmcore.so, nothing names it) and the manager answers "/" with its start page. The
// build tree speaks too: its programs find the language files copied beside them.
#include <gtest/gtest.h>

#include <pwd.h>
#include <unistd.h>

#include "tests/hosts/services/hostrun.h"

namespace {

using hostrun::Child;
using hostrun::NotifySocket;

namespace fs = std::filesystem;

constexpr int kWaitMs = 20000;

// A temporary folder with the registry stand-in and the unit folder inside it.
class Scratch {
 public:
  Scratch() {
    char pattern[] = "/tmp/fc_install_XXXXXX";
    const char* dir = ::mkdtemp(pattern);
    dir_ = dir != nullptr ? dir : "";
    fs::create_directories(dir_ / "units");
  }
  ~Scratch() { fs::remove_all(dir_); }
  Scratch(const Scratch&) = delete;
  Scratch& operator=(const Scratch&) = delete;

  fs::path Dir() const { return dir_; }
  // No NW_ROOT_PATH: the programs find their root themselves.
  std::map<std::string, std::string> Environment() const {
    return {{"SYSTEMD_UNIT_PATH", (dir_ / "units").string()},
            {"FC_REGISTRY_MACHINE_ROOT", (dir_ / "registry-machine").string()},
            {"FC_REGISTRY_USER_ROOT", (dir_ / "registry-user").string()},
            {"FC_HOST_MAC", "02AB00000001"}};
  }

 private:
  fs::path dir_;
};

// The account -i installs the services under in the tests: the one running them.
std::string Account() {
  const passwd* entry = ::getpwuid(::geteuid());
  return entry != nullptr ? entry->pw_name : "";
}

// Runs a program to its end; its exit code, with the output in out.
int RunToEnd(const std::string& program, const std::vector<std::string>& args, const Scratch& scratch,
        const std::map<std::string, std::string>& env, std::string* out) {
  Child child(program, args, env, scratch.Dir(), "run");
  EXPECT_TRUE(child.Started());
  if (!child.Wait(120000)) return -1;
  *out = child.Out() + child.Err();
  return child.Code();
}

// The first line of the manager's answer to "GET /", or "" when there is none.
std::string GetStartPage(uint16_t port) {
  const int s = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(port);
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  std::string reply;
  if (::connect(s, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0) {
    const std::string request = "GET / HTTP/1.0\r\nHost: 127.0.0.1\r\n\r\n";
    if (::send(s, request.data(), request.size(), MSG_NOSIGNAL) == static_cast<ssize_t>(request.size())) {
      char buf[4096];
      for (;;) {
        pollfd p{s, POLLIN, 0};
        if (::poll(&p, 1, kWaitMs) <= 0) break;
        const ssize_t n = ::recv(s, buf, sizeof buf, 0);
        if (n <= 0) break;
        reply.append(buf, static_cast<size_t>(n));
      }
    }
  }
  ::close(s);
  return reply.substr(0, reply.find("\r\n"));
}

}  // namespace

TEST(Installation, ServicesStartOnTheInstalledLayoutAndTheManagerServesItsStartPage) {
  Scratch scratch;
  const fs::path root = scratch.Dir() / "quillstone";
  std::string out;
  // The installation registers its folder in the key store (the scratch one here).
  ASSERT_EQ(RunToEnd(CMAKE_COMMAND_PATH, {"--install", BUILD_DIR_PATH, "--prefix", root.string()}, scratch,
                     scratch.Environment(), &out),
            0)
      << out;
  for (const char* file : {"libfarmcore.so", "queuewarden", "nodewarden", "tasksubmit", "Adapters/taskrunner",
                           "lan/ENG/nrres_ENG.dat", "lan/ENG/queuewarden_ENG.res", "lan/ENG/nodewarden_ENG.res",
                           "Network/html/index.html", "cfg/conduit.cfg.sample", "cfg/conduit.res"}) {
    EXPECT_TRUE(fs::is_regular_file(root / file)) << file;
  }

  const uint16_t managerPort = hostrun::FreePort();
  uint16_t serverPort = hostrun::FreePort();
  while (serverPort == managerPort) serverPort = hostrun::FreePort();
  hostrun::WriteFile(root / "Network/quillstone.xml", hostrun::FarmConfig(managerPort, serverPort));
  // The gateway's configuration as an administrator edits it (the installed sample's ports
  // and discovery are for a real farm): discovery off, free ports from 49152.
  gatewaycfg::WriteTestConfig(root);

  // Installing the service prints its title from the installed language files; it registers
  // the installation's folder, which the services then find without being told.
  ASSERT_EQ(RunToEnd((root / "queuewarden").string(), {"-i", Account()}, scratch, scratch.Environment(), &out), 0)
      << out;
  EXPECT_EQ(out.find("????"), std::string::npos) << out;

  NotifySocket managerNotify(scratch.Dir() / "manager.notify");
  NotifySocket serverNotify(scratch.Dir() / "server.notify");
  ASSERT_TRUE(managerNotify.Bound() && serverNotify.Bound());
  auto start = [&](const char* program, const NotifySocket& notify) {
    auto env = scratch.Environment();
    env["INVOCATION_ID"] = "0123456789abcdef0123456789abcdef";
    env["NOTIFY_SOCKET"] = notify.Path();
    return std::make_unique<Child>((root / program).string(), std::vector<std::string>{}, env, scratch.Dir(),
                                   program);
  };
  auto manager = start("queuewarden", managerNotify);
  auto server = start("nodewarden", serverNotify);
  ASSERT_EQ(managerNotify.Next(kWaitMs), "READY=1") << manager->Err();
  ASSERT_EQ(serverNotify.Next(kWaitMs), "READY=1") << server->Err();

  // READY=1 comes just before the manager opens its port: ask until it answers.
  std::string status;
  for (int i = 0; i < 200 && status.empty(); ++i) {
    status = GetStartPage(managerPort);
    if (status.empty()) {
      ASSERT_FALSE(manager->Wait(50)) << "the manager ended: " << manager->Code();
    }
  }
  EXPECT_NE(status.find(" 200"), std::string::npos) << status;

  manager->Signal(SIGTERM);
  server->Signal(SIGTERM);
  ASSERT_TRUE(manager->Wait(kWaitMs));
  ASSERT_TRUE(server->Wait(kWaitMs));
  EXPECT_EQ(manager->Code(), 0) << manager->Err();
  EXPECT_EQ(server->Code(), 0) << server->Err();
  // Both logs are in the root's Network folder, with texts, not missing-message marks.
  const std::string managerLog = hostrun::ReadUtf16Log(root / "Network/quillstone.log");
  const std::string serverLog = hostrun::ReadUtf16Log(root / "Network/quillstoneServer.log");
  EXPECT_NE(managerLog.find("The queue manager service has started."), std::string::npos) << managerLog;
  EXPECT_NE(serverLog.find("The render server service has started."), std::string::npos) << serverLog;
  EXPECT_EQ(managerLog.find("missing message"), std::string::npos) << managerLog;
  // The gateway copied the installed resource-strings sample and kept the edited configuration.
  EXPECT_EQ(hostrun::ReadFile(root / "Network/conduit.res"), hostrun::ReadFile(root / "cfg/conduit.res"));
  EXPECT_EQ(hostrun::ReadFile(root / "Network/conduit.cfg"), gatewaycfg::TestConfig());
  EXPECT_EQ(serverLog.find("missing message"), std::string::npos) << serverLog;
}

// The render server's: -i of the manager is refused from a build in a home folder, which its
// unit hides.
TEST(Installation, ProgramsOfTheBuildTreeReadTheLanguageFilesBesideThem) {
  Scratch scratch;
  std::string out;
  ASSERT_EQ(RunToEnd(NODEWARDEN_PATH, {"-i", Account()}, scratch, scratch.Environment(), &out), 0) << out;
  EXPECT_EQ(out.find("????"), std::string::npos) << out;
  EXPECT_NE(out.find("The service was installed."), std::string::npos) << out;
}
