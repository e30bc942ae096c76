// The service programs in their service form, started as systemd starts them
// ($INVOCATION_ID and $NOTIFY_SOCKET set, no arguments): READY=1, the core running, SIGTERM
// as the stop control, STOPPING=1 and a clean exit; and the failures that end them.
#include <gtest/gtest.h>

#include "tests/hosts/services/hostrun.h"

using hostrun::Child;
using hostrun::Installation;
using hostrun::NotifySocket;

namespace {

constexpr int kWaitMs = 20000;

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
  std::unique_ptr<Child> StartService(const char* program) {
    auto env = inst_.Environment();
    env["INVOCATION_ID"] = "0123456789abcdef0123456789abcdef";
    env["NOTIFY_SOCKET"] = notify_.Path();
    auto child = std::make_unique<Child>(program, std::vector<std::string>{}, env, inst_.Dir(), "service");
    EXPECT_TRUE(child->Started());
    return child;
  }

  Installation inst_;
  NotifySocket notify_{inst_.Dir() / "notify"};
  uint16_t managerPort_ = 0;
  uint16_t serverPort_ = 0;
};

}  // namespace

TEST_F(ServiceForm, ReadyThenSigtermGivesStoppingAndACleanExit) {
  for (const Build& b : kBuilds) {
    auto service = StartService(b.program);
    ASSERT_EQ(notify_.Next(kWaitMs), "READY=1") << service->Err();
    // At once: the stop may come before the core's run has begun, and must not be lost.
    service->Signal(SIGTERM);
    ASSERT_TRUE(service->Wait(kWaitMs)) << b.program << " did not stop";
    EXPECT_EQ(service->Code(), 0) << service->Err();
    EXPECT_EQ(notify_.Next(kWaitMs), "STOPPING=1");
    const std::string log = hostrun::ReadUtf16Log(inst_.Net(b.logFile));
    EXPECT_NE(log.find(b.started), std::string::npos) << log;
    EXPECT_NE(log.find("Log Complete."), std::string::npos) << log;
    EXPECT_EQ(service->Err(), "");
  }
}

TEST_F(ServiceForm, RunningServiceStopsOnSigtermAfterServing) {
  auto service = StartService(QUEUEWARDEN_PATH);
  ASSERT_EQ(notify_.Next(kWaitMs), "READY=1");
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
  ASSERT_TRUE(service->Wait(kWaitMs));
  EXPECT_EQ(service->Code(), 0);
  EXPECT_EQ(notify_.Next(kWaitMs), "STOPPING=1");
}

TEST_F(ServiceForm, InitialisationFailurePrintsItsTextAndExitsWithOne) {
  // The manager's port is taken: its initialisation fails.
  const int udp = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(managerPort_);
  ASSERT_EQ(::bind(udp, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
  auto service = StartService(QUEUEWARDEN_PATH);
  ASSERT_TRUE(service->Wait(kWaitMs));
  ::close(udp);
  EXPECT_EQ(service->Code(), 1);
  EXPECT_EQ(service->Out(), "Error initializing manager\n");
  EXPECT_EQ(notify_.Next(100), "");  // never reported ready
}

TEST_F(ServiceForm, CoreEndingWithoutAStopIsAFailure) {
  // The manager's TCP port is taken: its run ends by itself after READY=1.
  const int tcp = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(managerPort_);
  ASSERT_EQ(::bind(tcp, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
  ASSERT_EQ(::listen(tcp, 1), 0);
  auto service = StartService(QUEUEWARDEN_PATH);
  ASSERT_EQ(notify_.Next(kWaitMs), "READY=1");
  ASSERT_TRUE(service->Wait(kWaitMs));
  ::close(tcp);
  EXPECT_EQ(service->Code(), 1);
  EXPECT_EQ(notify_.Next(100), "");  // no stop was asked for
  const std::string log = hostrun::ReadUtf16Log(inst_.Net("quillstone.log"));
  EXPECT_NE(log.find("ended without a stop request"), std::string::npos) << log;
}
