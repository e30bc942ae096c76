// The console host of the manager core as a program: start on a temporary root with a
// configured port and MAC, answer a discovery probe with this machine's address, refuse a
// second manager on the same port, and stop cleanly on SIGTERM.
#include <gtest/gtest.h>
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <string>

#include "tests/manager/udpprobe.h"
#include "transport/netif.h"
#include "transport/packet.h"

extern char** environ;

namespace {

// A running managerhost with its standard output read line by line.
class HostProcess {
 public:
  explicit HostProcess(const std::string& root) {
    int out[2];
    if (::pipe2(out, O_CLOEXEC) != 0) return;
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, out[1], 1);
    posix_spawn_file_actions_adddup2(&actions, out[1], 2);
    const std::string program = MANAGERHOST_PATH;
    char* argv[] = {const_cast<char*>(program.c_str()), const_cast<char*>("--root"),
                    const_cast<char*>(root.c_str()), nullptr};
    if (posix_spawn(&pid_, program.c_str(), &actions, nullptr, argv, environ) != 0) pid_ = -1;
    posix_spawn_file_actions_destroy(&actions);
    ::close(out[1]);
    fd_ = out[0];
  }
  ~HostProcess() {
    if (pid_ > 0) {
      ::kill(pid_, SIGKILL);
      ::waitpid(pid_, nullptr, 0);
    }
    if (fd_ >= 0) ::close(fd_);
  }

  // Reads output until a line containing text appears (true) or ms pass.
  bool WaitFor(const std::string& text, int ms) {
    const auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
    for (;;) {
      if (output_.find(text) != std::string::npos) return true;
      const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(end - std::chrono::steady_clock::now());
      if (left.count() <= 0) return false;
      pollfd p{fd_, POLLIN, 0};
      if (::poll(&p, 1, static_cast<int>(left.count())) <= 0) continue;
      char buffer[4096];
      const ssize_t n = ::read(fd_, buffer, sizeof buffer);
      if (n <= 0) return output_.find(text) != std::string::npos;
      output_.append(buffer, static_cast<size_t>(n));
    }
  }

  // The exit code after the program ended (-1 when it did not end within ms).
  int Exit(int ms) {
    for (int waited = 0; waited < ms; waited += 20) {
      int status = 0;
      if (::waitpid(pid_, &status, WNOHANG) == pid_) {
        pid_ = -1;
        return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
      }
      ::usleep(20000);
    }
    return -1;
  }

  void Signal(int sig) { ::kill(pid_, sig); }
  bool Started() const { return pid_ > 0; }
  const std::string& Output() const { return output_; }

 private:
  pid_t pid_ = -1;
  int fd_ = -1;
  std::string output_;
};

uint16_t FreePort() {
  UdpReceiver probe;
  return probe.Port();
}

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

  HostProcess first(root);
  ASSERT_TRUE(first.Started());
  ASSERT_TRUE(first.WaitFor("Manager listening on port " + std::to_string(port), 10000)) << first.Output();
  EXPECT_NE(first.Output().find("Starting the UDP session."), std::string::npos);
  EXPECT_NE(first.Output().find("UDP session started."), std::string::npos);
  EXPECT_NE(first.Output().find("Waiting for connections."), std::string::npos);

  // The probe: a 256-byte packet 0x4775730F with its checksum. The answer comes once the
  // main loop runs (after its pause of five seconds).
  UdpReceiver client;
  const GPacket probe(0x4775730Fu, nullptr, nullptr, 0);
  std::optional<std::vector<uint8_t>> answer;
  for (int i = 0; i < 40 && !answer; ++i) {
    client.SendTo(port, probe.Packet()->bytes, 256);
    answer = client.Receive(250);
  }
  ASSERT_TRUE(answer.has_value());
  ASSERT_EQ(answer->size(), 4u);
  GInetAddress own;
  if (!gThisMachineAddress(GAF_INET, own)) own = GInetAddress(L"127.0.0.1");
  EXPECT_EQ(std::memcmp(answer->data(), own.Storage().b, 4), 0);

  // A second manager on the same root, and so the same port, fails to start.
  HostProcess second(root);
  EXPECT_EQ(second.Exit(10000), 2);
  second.WaitFor("The UDP session could not be created.", 2000);
  EXPECT_NE(second.Output().find("The UDP session could not be created."), std::string::npos) << second.Output();

  // The first still answers, and stops cleanly on SIGTERM.
  client.SendTo(port, probe.Packet()->bytes, 256);
  EXPECT_TRUE(client.Receive(3000).has_value());
  first.Signal(SIGTERM);
  EXPECT_EQ(first.Exit(10000), 0);
  first.WaitFor("Manager closed.", 2000);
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

// One HTTP request on a new connection to the manager port; the whole answer (the manager
// closes the connection after a request without keep-alive).
std::string HttpGet(uint16_t port, const std::string& path) {
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in to{};
  to.sin_family = AF_INET;
  to.sin_port = htons(port);
  to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  std::string answer;
  if (::connect(fd, reinterpret_cast<sockaddr*>(&to), sizeof to) == 0) {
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
  ::close(fd);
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

  HostProcess host(root);
  ASSERT_TRUE(host.Started());
  ASSERT_TRUE(host.WaitFor("Manager listening on port " + std::to_string(port), 10000)) << host.Output();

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
  EXPECT_EQ(host.Exit(10000), 0);
  std::system(("rm -rf '" + root + "'").c_str());
}

}  // namespace
