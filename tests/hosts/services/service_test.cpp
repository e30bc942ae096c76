// The service programs in their service form, started as systemd starts them
// ($INVOCATION_ID and $NOTIFY_SOCKET set, no arguments): READY=1, the core running, SIGTERM
// as the stop control, STOPPING=1 and a clean exit; a kill by the queue-control holder as a
// stop too; the soft limit of open files raised to the hard limit; and the failures that end them.
#include <gtest/gtest.h>
#include <sys/resource.h>

#include <sstream>

#include "tests/hosts/services/hostrun.h"

namespace {

using hostrun::Child;
using hostrun::Installation;
using hostrun::NotifySocket;

// How long a state report, a reply or an exit may take: far past the slowest honest run (a
// sanitizer build on a busy machine), and below the 90 s after which systemd would kill a
// service that does not stop.
constexpr int kServiceWaitMs = 60000;

struct Build {
  const char* program;
  const char* logFile;
  const char* started;
};

const Build kBuilds[] = {
    {QUEUEWARDEN_PATH, "quillstone.log", "The queue manager service has started."},
    {NODEWARDEN_PATH, "quillstoneServer.log", "The render server service has started."},
};

class ServiceForm : public ::testing::Test {
 protected:
  void SetUp() override {
    managerPort_ = hostrun::FreePort();
    serverPort_ = hostrun::FreePort();
    ASSERT_NE(managerPort_, 0);
    ASSERT_NE(serverPort_, 0);
    hostrun::WriteFile(inst_.Net("quillstone.xml"), hostrun::FarmConfig(managerPort_, serverPort_));
    ASSERT_TRUE(notify_.Bound());
  }
  // The program, or a launcher given the program and arguments of its own before it.
  std::unique_ptr<Child> StartService(const char* program, const std::vector<std::string>& args = {}) {
    auto env = inst_.Environment();
    env["INVOCATION_ID"] = "0123456789abcdef0123456789abcdef";
    env["NOTIFY_SOCKET"] = notify_.Path();
    auto child = std::make_unique<Child>(program, args, env, inst_.Dir(), "service");
    EXPECT_TRUE(child->Started());
    return child;
  }

  // Connects to the running manager service, takes queue control and asks it to stop.
  void StopAsQueueController(Child& service);

  Installation inst_;
  NotifySocket notify_{inst_.Dir() / "notify"};
  uint16_t managerPort_ = 0;
  uint16_t serverPort_ = 0;
};

}  // namespace

TEST_F(ServiceForm, ReadyThenSigtermGivesStoppingAndACleanExit) {
  for (const Build& b : kBuilds) {
    auto service = StartService(b.program);
    ASSERT_EQ(notify_.Next(kServiceWaitMs), "READY=1") << service->Err();
    // At once: the stop may come before the core's run has begun, and must not be lost.
    service->Signal(SIGTERM);
    ASSERT_TRUE(service->Wait(kServiceWaitMs)) << b.program << " did not stop";
    EXPECT_EQ(service->Code(), 0) << service->Err();
    EXPECT_EQ(notify_.Next(kServiceWaitMs), "STOPPING=1");
    const std::string log = hostrun::ReadUtf16Log(inst_.Net(b.logFile));
    EXPECT_NE(log.find(b.started), std::string::npos) << log;
    EXPECT_NE(log.find("Log Complete."), std::string::npos) << log;
    EXPECT_EQ(service->Err(), "");
  }
}

TEST_F(ServiceForm, RunningServiceStopsOnSigtermAfterServing) {
  auto service = StartService(QUEUEWARDEN_PATH);
  ASSERT_EQ(notify_.Next(kServiceWaitMs), "READY=1");
  // The manager listens on its port while it runs.
  bool listening = false;
  for (int i = 0; i < 200 && !listening; ++i) {
    const int s = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(managerPort_);
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    listening = ::connect(s, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
    ::close(s);
    if (!listening) {
      ASSERT_FALSE(service->Wait(50)) << "ended: " << service->Code();
    }
  }
  ASSERT_TRUE(listening);
  service->Signal(SIGTERM);
  ASSERT_TRUE(service->Wait(kServiceWaitMs));
  EXPECT_EQ(service->Code(), 0);
  EXPECT_EQ(notify_.Next(kServiceWaitMs), "STOPPING=1");
}

// Whether a TCP connection to the port on 127.0.0.1 is accepted.
bool Accepts(uint16_t port) {
  const int s = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(port);
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  const bool connected = ::connect(s, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
  ::close(s);
  return connected;
}

TEST_F(ServiceForm, ManagerReportsReadyOnlyOnceItsGatewayServes) {
  // A client started on READY=1 (tasksubmit in a unit ordered after the manager) reaches the
  // gateway's node port at once, even when the gateway is slow to start: the test holds its
  // start back for a second.
  const uint16_t nodePort = hostrun::FreePort();
  const uint16_t framePort = hostrun::FreePort();
  ASSERT_NE(nodePort, 0);
  ASSERT_NE(framePort, 0);
  hostrun::WriteFile(inst_.Net("conduit.cfg"), "[Server]\nNodePort=" + std::to_string(nodePort) +
                                                   "\nFramePort=" + std::to_string(framePort) +
                                                   "\nMulticastPort=0\n");
  auto env = inst_.Environment();
  env["INVOCATION_ID"] = "0123456789abcdef0123456789abcdef";
  env["NOTIFY_SOCKET"] = notify_.Path();
  env["FC_TEST_GATEWAY_DELAY_MS"] = "1000";
  Child service(QUEUEWARDEN_PATH, {}, env, inst_.Dir(), "service");
  ASSERT_TRUE(service.Started());
  ASSERT_EQ(notify_.Next(kServiceWaitMs), "READY=1") << service.Err();
  EXPECT_TRUE(Accepts(nodePort));
  EXPECT_TRUE(Accepts(managerPort_));
  service.Signal(SIGTERM);
  ASSERT_TRUE(service.Wait(kServiceWaitMs));
  EXPECT_EQ(service.Code(), 0) << service.Err();
  EXPECT_EQ(notify_.Next(kServiceWaitMs), "STOPPING=1");
}

TEST_F(ServiceForm, InitialisationFailurePrintsItsTextAndExitsWithOne) {
  // The manager's port is taken: its initialisation fails.
  const int udp = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(managerPort_);
  ASSERT_EQ(::bind(udp, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
  auto service = StartService(QUEUEWARDEN_PATH);
  ASSERT_TRUE(service->Wait(kServiceWaitMs));
  ::close(udp);
  EXPECT_EQ(service->Code(), 1);
  EXPECT_EQ(service->Out(), "Error initializing manager\n");
  // The reason is on standard error too, not only in the UTF-16 log.
  EXPECT_NE(service->Err().find("ERR: Unable to bind port " + std::to_string(managerPort_) +
                                ": Address already in use."),
            std::string::npos)
      << service->Err();
  EXPECT_EQ(notify_.Next(100), "");  // never reported ready
}

TEST_F(ServiceForm, CoreEndingWithoutAStopIsAFailure) {
  // The manager's TCP port is taken: its run ends by itself, and it never served (its
  // gateway found no manager behind the port), so it never reported ready.
  const int tcp = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(managerPort_);
  ASSERT_EQ(::bind(tcp, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
  ASSERT_EQ(::listen(tcp, 1), 0);
  auto service = StartService(QUEUEWARDEN_PATH);
  ASSERT_TRUE(service->Wait(kServiceWaitMs));
  ::close(tcp);
  EXPECT_EQ(service->Code(), 1);
  EXPECT_EQ(notify_.Next(100), "");  // neither ready nor asked to stop
  const std::string log = hostrun::ReadUtf16Log(inst_.Net("quillstone.log"));
  EXPECT_NE(log.find("ended without a stop request"), std::string::npos) << log;
  EXPECT_NE(service->Err().find("Address already in use"), std::string::npos) << service->Err();
}

namespace {

// A program client's connection to the manager port on 127.0.0.1.
class Client {
 public:
  explicit Client(uint16_t port) {
    fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(port);
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    connected_ = ::connect(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
  }
  ~Client() { ::close(fd_); }
  bool Connected() const { return connected_; }
  // The reply line of a command, empty when none came within kServiceWaitMs.
  std::string Ask(const std::string& command) {
    const std::string line = command + "\r";
    ::send(fd_, line.data(), line.size(), MSG_NOSIGNAL);
    std::string reply;
    while (reply.find("\r\n") == std::string::npos) {
      pollfd p{fd_, POLLIN, 0};
      char piece[256];
      if (::poll(&p, 1, kServiceWaitMs) <= 0) return std::string();
      const ssize_t n = ::recv(fd_, piece, sizeof piece, 0);
      if (n <= 0) return std::string();
      reply.append(piece, static_cast<size_t>(n));
    }
    return reply.substr(0, reply.find("\r\n"));
  }

 private:
  int fd_ = -1;
  bool connected_ = false;
};

void ServiceForm::StopAsQueueController(Child& service) {
  std::unique_ptr<Client> client;
  for (int i = 0; i < 200 && (client == nullptr || !client->Connected()); ++i) {
    client = std::make_unique<Client>(managerPort_);
    if (!client->Connected()) {
      ASSERT_FALSE(service.Wait(50)) << "ended: " << service.Code();
    }
  }
  ASSERT_TRUE(client->Connected());
  EXPECT_EQ(client->Ask("new login"), "200 Render queue manager, protocol 3.00");
  EXPECT_EQ(client->Ask("new controller yes"), "201 OK");
  EXPECT_EQ(client->Ask("kill").rfind("201 ", 0), 0u);
}

}  // namespace

TEST_F(ServiceForm, KillByTheQueueControlHolderIsAStopAndTheOpenFileLimitIsRaised) {
  rlimit own{};
  ASSERT_EQ(::getrlimit(RLIMIT_NOFILE, &own), 0);
  const std::string hard = own.rlim_max == RLIM_INFINITY ? "unlimited" : std::to_string(own.rlim_max);
  // Started with the usual soft limit of a service, 1024 open files.
  auto service = StartService("/usr/bin/prlimit", {"--nofile=1024:" + hard, QUEUEWARDEN_PATH});
  ASSERT_EQ(notify_.Next(kServiceWaitMs), "READY=1") << service->Err();
  // The service runs with its soft limit raised to the hard limit.
  const std::string limits = hostrun::ReadFile("/proc/" + std::to_string(service->Pid()) + "/limits");
  const size_t line = limits.find("Max open files");
  ASSERT_NE(line, std::string::npos) << limits;
  std::istringstream figures(limits.substr(line + std::strlen("Max open files")));
  std::string soft;
  std::string max;
  figures >> soft >> max;
  EXPECT_EQ(soft, hard) << limits;
  EXPECT_EQ(max, hard) << limits;

  ASSERT_NO_FATAL_FAILURE(StopAsQueueController(*service));
  ASSERT_TRUE(service->Wait(kServiceWaitMs));
  EXPECT_EQ(service->Code(), 0) << service->Err();
  EXPECT_EQ(notify_.Next(kServiceWaitMs), "STOPPING=1");
  const std::string log = hostrun::ReadUtf16Log(inst_.Net("quillstone.log"));
  EXPECT_NE(log.find("The service stops: a client with queue control asked for it."), std::string::npos) << log;
  EXPECT_EQ(log.find("ended without a stop request"), std::string::npos) << log;
}

TEST_F(ServiceForm, StopThatCannotStoreTheSettingsExitsWithOneAndSaysSo) {
  // Both stops close the manager: the service manager's SIGTERM and the queue-control
  // holder's kill. Either way the settings cannot be stored on the close: the configuration
  // file was replaced by one that cannot be read, which the manager never writes over.
  for (const bool byKill : {false, true}) {
    SCOPED_TRACE(byKill ? "kill" : "SIGTERM");
    auto service = StartService(QUEUEWARDEN_PATH);
    ASSERT_EQ(notify_.Next(kServiceWaitMs), "READY=1") << service->Err();
    hostrun::WriteFile(inst_.Net("quillstone.xml"), "not a configuration");
    if (byKill) {
      ASSERT_NO_FATAL_FAILURE(StopAsQueueController(*service));
    } else {
      service->Signal(SIGTERM);
    }
    ASSERT_TRUE(service->Wait(kServiceWaitMs));
    EXPECT_EQ(service->Code(), 1) << service->Err();
    EXPECT_EQ(notify_.Next(kServiceWaitMs), "STOPPING=1");
    const std::string log = hostrun::ReadUtf16Log(inst_.Net("quillstone.log"));
    EXPECT_NE(log.find("The manager closed without storing its state: the settings could not be stored"),
              std::string::npos)
        << log;
    EXPECT_EQ(hostrun::ReadFile(inst_.Net("quillstone.xml")), "not a configuration");
    hostrun::WriteFile(inst_.Net("quillstone.xml"), hostrun::FarmConfig(managerPort_, serverPort_));
    std::filesystem::remove(inst_.Net("quillstone.log"));
  }
}
