// The web monitor's administrators come from the manager's Conduit gateway: farmview, run as
// a web server runs a CGI program, against the manager service (queuewarden) whose gateway
// (discovery off, free ports, administrators "alice") serves on loopback; farmview.cfg
// names the gateway's node port. A server operation is the administrators' only: alice passes
// the check, bob does not. With no gateway answering, nobody passes, the reason goes to
// standard error and standard output holds only the response.
// Without a port in farmview.cfg, farmview finds the gateway by Conduit discovery on the
// manager host: that case runs with the gateway's discovery on, so the whole test process
// (and every program it starts) is in a private network namespace of its own.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "private_net.h"
#include "src/WebMonitor/md5digest.h"
#include "tests/hosts/quickfarm.h"

namespace {
using namespace farmkit;

// Entered before any thread exists; empty when the process is in its private network.
std::string privateNetworkProblem;
struct PrivateNetwork : ::testing::Environment {
  void SetUp() override {
    if (!conduit_test::enterPrivateNetwork(privateNetworkProblem) && privateNetworkProblem.empty())
      privateNetworkProblem = "no private network";
  }
};
const auto* const registered = ::testing::AddGlobalTestEnvironment(new PrivateNetwork);

const char kSecret[] = "gateway-admins-secret-7c21";
const char kRefused[] = "Error: Authentication needed for requested operation.";
const char kNoList[] = "Unable to get CD administrator list on 127.0.0.1: ";

struct CgiRun {
  int exit = -1;
  std::string out;
  std::string err;
  Clock::duration took{};
};

std::string readAll(int fd) {
  std::string text;
  char buf[4096];
  ssize_t n;
  while ((n = ::read(fd, buf, sizeof buf)) > 0) text.append(buf, static_cast<size_t>(n));
  return text;
}

// farmview in folder as user asking to delete server 1_2 (a request with its token).
CgiRun deleteServerAs(const fs::path& folder, const std::string& user) {
  const std::string query =
      "DELSERVER=1_2&t=" + webmon::hmacMd5Hex(kSecret, user + "|DELSERVER|1_2");
  const std::vector<std::string> env{"REQUEST_METHOD=GET", "QUERY_STRING=" + query, "REMOTE_USER=" + user};
  const auto started = Clock::now();
  int out[2], err[2];
  EXPECT_EQ(::pipe2(out, O_CLOEXEC), 0);
  EXPECT_EQ(::pipe2(err, O_CLOEXEC), 0);
  const pid_t pid = ::fork();
  if (pid == 0) {
    ::dup2(out[1], 1);
    ::dup2(err[1], 2);
    if (::chdir(folder.c_str()) != 0) ::_exit(127);
    std::vector<char*> envp;
    for (const auto& e : env) envp.push_back(const_cast<char*>(e.c_str()));
    envp.push_back(nullptr);
    // farmview reads its configuration beside itself: the folder holds its copy.
    const std::string program = (folder / "farmview").string();
    char* argv[] = {const_cast<char*>(program.c_str()), nullptr};
    ::execve(program.c_str(), argv, envp.data());
    ::_exit(127);
  }
  ::close(out[1]);
  ::close(err[1]);
  CgiRun r;
  r.out = readAll(out[0]);
  r.err = readAll(err[0]);
  ::close(out[0]);
  ::close(err[0]);
  int status = 0;
  ::waitpid(pid, &status, 0);
  r.exit = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  r.took = Clock::now() - started;
  return r;
}

}  // namespace

TEST(WebMonitorGatewayAdmins, TheGatewaysListDecidesAndAMissingGatewayFailsClosed) {
  QuickFarm farm(0, QUEUEWARDEN_PATH, gatewaycfg::TestConfig("alice"));
  ASSERT_TRUE(farm.Up(In(20000))) << farm.Outputs();
  const int gatewayPort = farm.GatewayPort(In(20000));
  ASSERT_GT(gatewayPort, 0) << farm.Outputs();
  // The gateway serves once its session to the manager is open: it says so in the log.
  ASSERT_TRUE(farm.WaitUntil(
      [&] { return farm.ManagerLog().find("Conduit interface connected to the local manager") != std::string::npos; },
      In(10000)))
      << farm.Outputs();

  auto folderFor = [&](const std::string& name, int conduitPort) {
    const fs::path folder = farm.Path() / name;
    fs::create_directories(folder);
    fs::copy_file(FARMVIEW_PATH, folder / "farmview");
    WriteFile(folder / "farmview.cfg", "<WebMonitor><Manager>127.0.0.1</Manager><Port>" +
                                           std::to_string(farm.ManagerPort()) + "</Port><ConduitPort>" +
                                           std::to_string(conduitPort) + "</ConduitPort><Secret>" + kSecret +
                                           "</Secret></WebMonitor>");
    return folder;
  };
  const fs::path served = folderFor("served", gatewayPort);
  // Port 1 of loopback: nothing listens there.
  const fs::path unreachable = folderFor("unreachable", 1);

  const struct {
    const char* name;
    fs::path folder;
    std::string user;
    bool administrator;
    bool listMissing;
  } cases[] = {
      {"alice is in the gateway's list", served, "alice", true, false},
      {"bob is not", served, "bob", false, false},
      {"no gateway answers: alice neither", unreachable, "alice", false, true},
  };
  for (const auto& c : cases) {
    const CgiRun r = deleteServerAs(c.folder, c.user);
    EXPECT_EQ(r.exit, 0) << c.name << "\n" << r.err;
    EXPECT_LT(r.took, std::chrono::seconds(10)) << c.name;
    // Standard output is the response alone: headers first, nothing of the Conduit library.
    EXPECT_EQ(r.out.rfind("Set-Cookie: ", 0) == 0 || r.out.rfind("Content-Language: ", 0) == 0, true)
        << c.name << "\n" << r.out.substr(0, 200);
    EXPECT_EQ(r.out.find(kRefused) == std::string::npos, c.administrator) << c.name << "\n" << r.out;
    EXPECT_EQ(r.err.find(kNoList) != std::string::npos, c.listMissing) << c.name << "\n" << r.err;
  }
  EXPECT_EQ(farm.Manager().Stop(10000), 0) << farm.Outputs();
}

TEST(WebMonitorGatewayAdmins, WithoutAPortTheGatewayIsFoundByDiscovery) {
  if (!privateNetworkProblem.empty()) GTEST_SKIP() << privateNetworkProblem;
  // Discovery on its usual port: only this process's private network sees it.
  QuickFarm farm(0, QUEUEWARDEN_PATH,
                 "[Server]\nNodePort=-1\nFramePort=-1\n[Security]\nQuillstoneAdministrators=alice\n");
  ASSERT_TRUE(farm.Up(In(20000))) << farm.Outputs();
  ASSERT_GT(farm.GatewayPort(In(20000)), 0) << farm.Outputs();
  const fs::path folder = farm.Path() / "discovered";
  fs::create_directories(folder);
  fs::copy_file(FARMVIEW_PATH, folder / "farmview");
  WriteFile(folder / "farmview.cfg", "<WebMonitor><Manager>127.0.0.1</Manager><Port>" +
                                         std::to_string(farm.ManagerPort()) + "</Port><Secret>" + kSecret +
                                         "</Secret></WebMonitor>");
  const CgiRun alice = deleteServerAs(folder, "alice");
  EXPECT_EQ(alice.exit, 0) << alice.err;
  EXPECT_EQ(alice.out.find(kRefused), std::string::npos) << alice.out << "\n" << alice.err;
  EXPECT_EQ(alice.err.find(kNoList), std::string::npos) << alice.err;
  const CgiRun bob = deleteServerAs(folder, "bob");
  EXPECT_NE(bob.out.find(kRefused), std::string::npos) << bob.out;
  EXPECT_EQ(farm.Manager().Stop(10000), 0) << farm.Outputs();
}
