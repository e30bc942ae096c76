// The console host of the manager core as a program: start on a temporary root with a
// configured port and MAC, answer a discovery probe with this machine's address, refuse a
// second manager on the same port, and stop cleanly on SIGTERM.
#include <gtest/gtest.h>
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <string>

#include "tests/hosts/farmkit.h"
#include "tests/manager/udpprobe.h"
#include "transport/netif.h"
#include "transport/packet.h"

namespace {

using farmkit::In;
using farmkit::kMustComeMs;
using farmkit::Program;

// Free for TCP as well as UDP: a port chosen for UDP alone may be the local port of a
// TCP connection that another test left in TIME_WAIT, and the manager's listener fails.
uint16_t FreePort() { return farmkit::FreePort(); }

// Writes a configuration with the given manager port and a fixed MAC into root/Network.
void WriteConfiguration(const std::string& root, uint16_t port);

TEST(ManagerHost, AnswersProbesRefusesASecondManagerAndStopsOnSigterm) {
  char pattern[] = "/tmp/fc_managerhost_XXXXXX";
  const std::string root = mkdtemp(pattern);
  const uint16_t port = FreePort();
  ::mkdir((root + "/Network").c_str(), 0755);
  std::ofstream(root + "/Network/quillstone.xml")
      << "<?xml version=\"1.0\" encoding=\"UTF-8\" ?>\n<SystemConfiguration>\n"
      << "<GeneralCfg><ManagerPort>" << port << "</ManagerPort><ServerPort>3233</ServerPort>"
      << "<MaxBlockSize>128000</MaxBlockSize><NetworkMask>255.255.255.0</NetworkMask></GeneralCfg>\n"
      << "<LogCfg><LogError>1</LogError><LogWarning>1</LogWarning><LogInfo>1</LogInfo><LogDebug>1</LogDebug>"
      << "<LogDebugex>1</LogDebugex><LogMaxFileSize>0</LogMaxFileSize></LogCfg>\n"
      << "<AppDetails><ManagerSettings><ManagerMAC>02AB000000020000</ManagerMAC></ManagerSettings></AppDetails>\n"
      << "</SystemConfiguration>\n";
  const char* src = std::getenv("FC_SOURCE_DIR");
  ::setenv("NW_RES_PATH", (std::string(src != nullptr ? src : ".") + "/resources").c_str(), 1);

  Program first(MANAGERHOST_PATH, root, {});
  ASSERT_TRUE(first.Started());
  ASSERT_TRUE(first.WaitFor("Manager listening on port " + std::to_string(port), In(kMustComeMs))) << first.Output();
  ASSERT_TRUE(first.WaitFor(farmkit::kManagerAccepts, In(kMustComeMs))) << first.Output();
  EXPECT_NE(first.Output().find("Starting the UDP session."), std::string::npos);
  EXPECT_NE(first.Output().find("UDP session started."), std::string::npos);
  EXPECT_NE(first.Output().find("Waiting for connections."), std::string::npos);

  // The probe: a 256-byte packet 0x4775730F with its checksum. The answer comes once the
  // main loop runs (after its pause of five seconds).
  UdpReceiver client;
  const GPacket probe(0x4775730Fu, nullptr, nullptr, 0);
  std::optional<std::vector<uint8_t>> answer;
  for (const auto until = In(kMustComeMs); !answer && farmkit::Clock::now() < until;) {
    client.SendTo(port, probe.Packet()->bytes, 256);
    answer = client.Receive(250);
  }
  ASSERT_TRUE(answer.has_value());
  ASSERT_EQ(answer->size(), 4u);
  GInetAddress own;
  if (!gThisMachineAddress(GAF_INET, own)) own = GInetAddress(L"127.0.0.1");
  EXPECT_EQ(std::memcmp(answer->data(), own.Storage().b, 4), 0);

  // A second manager on the same root is refused by the root's lock, and one on another
  // root with the same port by the port.
  Program second(MANAGERHOST_PATH, root, {});
  EXPECT_EQ(second.Exit(kMustComeMs), 2);
  EXPECT_NE(second.Output().find("Another manager runs on the root " + root + "/"), std::string::npos)
      << second.Output();
  char otherPattern[] = "/tmp/fc_managerhost_XXXXXX";
  const std::string otherRoot = mkdtemp(otherPattern);
  WriteConfiguration(otherRoot, port);
  Program samePort(MANAGERHOST_PATH, otherRoot, {});
  EXPECT_EQ(samePort.Exit(kMustComeMs), 2);
  samePort.WaitFor("The UDP session could not be created.", In(2000));
  EXPECT_NE(samePort.Output().find("The UDP session could not be created."), std::string::npos) << samePort.Output();
  std::system(("rm -rf '" + otherRoot + "'").c_str());

  // The first still answers, and stops cleanly on SIGTERM.
  client.SendTo(port, probe.Packet()->bytes, 256);
  EXPECT_TRUE(client.Receive(kMustComeMs).has_value());
  first.Signal(SIGTERM);
  EXPECT_EQ(first.Exit(kMustComeMs), 0);
  first.WaitFor("Manager closed.", In(2000));
  EXPECT_NE(first.Output().find("Manager closing."), std::string::npos);
  EXPECT_NE(first.Output().find("Manager closed."), std::string::npos);
  std::system(("rm -rf '" + root + "'").c_str());
}

// Writes a configuration with the given manager port and a fixed MAC into root/Network.
void WriteConfiguration(const std::string& root, uint16_t port) {
  ::mkdir((root + "/Network").c_str(), 0755);
  std::ofstream(root + "/Network/quillstone.xml")
      << "<?xml version=\"1.0\" encoding=\"UTF-8\" ?>\n<SystemConfiguration>\n"
      << "<GeneralCfg><ManagerPort>" << port << "</ManagerPort><ServerPort>3233</ServerPort>"
      << "<MaxBlockSize>128000</MaxBlockSize><NetworkMask>255.255.255.0</NetworkMask></GeneralCfg>\n"
      << "<AppDetails><ManagerSettings><ManagerMAC>02AB000000030000</ManagerMAC></ManagerSettings></AppDetails>\n"
      << "</SystemConfiguration>\n";
}

// A second manager on the same root from a private network namespace (as from another
// machine that mounts the folder: its own ports, so no port stops it) refuses to start,
// naming the root and the holder; the first goes on. Killed, the first leaves the root to
// the next manager at once.
TEST(ManagerHost, ASecondManagerOnTheSameRootFromAnotherNetworkRefusesToStart) {
  {
    auto probe = Program::Start("/usr/bin/unshare", {"--net", "/bin/true"});
    const int code = probe->Exit(kMustComeMs);
    if (code != 0) GTEST_SKIP() << "no private network namespace can be made here (unshare --net: " << probe->Output() << ")";
  }
  char pattern[] = "/tmp/fc_managerhost_XXXXXX";
  const std::string root = mkdtemp(pattern);
  const uint16_t port = FreePort();
  WriteConfiguration(root, port);
  const char* src = std::getenv("FC_SOURCE_DIR");
  ::setenv("NW_RES_PATH", (std::string(src != nullptr ? src : ".") + "/resources").c_str(), 1);

  auto first = std::make_unique<Program>(MANAGERHOST_PATH, root, std::vector<std::string>{});
  ASSERT_TRUE(first->WaitFor(farmkit::kManagerAccepts, In(kMustComeMs))) << first->Output();
  auto second = Program::Start("/usr/bin/unshare", {"--net", MANAGERHOST_PATH, "--root", root});
  EXPECT_EQ(second->Exit(kMustComeMs), 2) << second->Output();
  char host[256] = {};
  ::gethostname(host, sizeof host - 1);
  const std::string holder = "host " + std::string(host) + ", process " + std::to_string(first->Pid()) + ", since ";
  EXPECT_NE(second->Output().find("Another manager runs on the root " + root + "/ (" + holder), std::string::npos)
      << second->Output();
  EXPECT_NE(second->Output().find("holds its lock file " + root + "/Network/manager.lock)"), std::string::npos)
      << second->Output();
  EXPECT_EQ(::kill(first->Pid(), 0), 0);  // the first runs on

  first->Signal(SIGKILL);
  EXPECT_EQ(first->Exit(kMustComeMs), 128 + SIGKILL);
  first.reset();
  Program again(MANAGERHOST_PATH, root, {});
  EXPECT_TRUE(again.WaitFor(farmkit::kManagerAccepts, In(kMustComeMs))) << again.Output();
  again.Signal(SIGTERM);
  EXPECT_EQ(again.Exit(kMustComeMs), 0);
  std::system(("rm -rf '" + root + "'").c_str());
}

// One HTTP request on a new connection to the manager port; the whole answer (the manager
// closes the connection after a request without keep-alive).
std::string HttpGet(uint16_t port, const std::string& path) {
  const int fd = farmkit::ConnectLoopback(port);
  std::string answer;
  if (fd >= 0) {
    const std::string request = "GET " + path + " HTTP/1.1\r\nHost: localhost\r\nConnection: close\r\n\r\n";
    ::send(fd, request.data(), request.size(), MSG_NOSIGNAL);
    for (;;) {
      pollfd p{fd, POLLIN, 0};
      if (::poll(&p, 1, 10000) <= 0) break;
      char buffer[4096];
      const ssize_t n = ::recv(fd, buffer, sizeof buffer, 0);
      if (n <= 0) break;
      answer.append(buffer, static_cast<size_t>(n));
    }
  }
  if (fd >= 0) ::close(fd);
  return answer;
}

TEST(ManagerHost, ServesItsWebPagesOnTheManagerPort) {
  char pattern[] = "/tmp/fc_managerweb_XXXXXX";
  const std::string root = mkdtemp(pattern);
  const uint16_t port = FreePort();
  WriteConfiguration(root, port);
  const char* src = std::getenv("FC_SOURCE_DIR");
  const std::string source = src != nullptr ? src : ".";
  ::setenv("NW_RES_PATH", (source + "/resources").c_str(), 1);
  std::system(("cp -r '" + source + "/resources/html' '" + root + "/Network/html'").c_str());

  Program host(MANAGERHOST_PATH, root, {});
  ASSERT_TRUE(host.Started());
  ASSERT_TRUE(host.WaitFor("Manager listening on port " + std::to_string(port), In(kMustComeMs))) << host.Output();
  ASSERT_TRUE(host.WaitFor(farmkit::kManagerAccepts, In(kMustComeMs))) << host.Output();

  // A browser's request is told apart from a program client's and gets the job list page.
  const std::string page = HttpGet(port, "/");
  ASSERT_EQ(page.rfind("HTTP/1.1 200", 0), 0u) << page.substr(0, 200);
  const size_t head = page.find("\r\n\r\n");
  ASSERT_NE(head, std::string::npos);
  const size_t length = page.find("Content-Length: ");
  ASSERT_NE(length, std::string::npos);
  EXPECT_EQ(std::stoul(page.substr(length + 16)), page.size() - head - 4);

  // A path that would leave the html folder is refused.
  const std::string outside = HttpGet(port, "/a/../../quillstone.xml");
  EXPECT_NE(outside.rfind("HTTP/1.1 200", 0), 0u);
  EXPECT_EQ(outside.find("SystemConfiguration"), std::string::npos);

  host.Signal(SIGTERM);
  EXPECT_EQ(host.Exit(kMustComeMs), 0);
  std::system(("rm -rf '" + root + "'").c_str());
}

}  // namespace
