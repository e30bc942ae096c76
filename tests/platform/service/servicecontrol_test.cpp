// State notifications on a datagram socket of the test's own, and the stop control thread
// taking SIGTERM.
#include <gtest/gtest.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <condition_variable>
#include <cstring>
#include <filesystem>
#include <mutex>
#include <string>

#include "platform/service/notify.h"
#include "platform/service/stopcontrol.h"

namespace fs = std::filesystem;

namespace {

// A datagram socket bound to a name ("/path" or "@abstract").
class NotifyReceiver {
 public:
  // Binds at once and keeps the result for Bound(), because GoogleTest's ASSERT macros cannot be
  // used in a constructor. Callers pass a non-empty name that fits sun_path.
  explicit NotifyReceiver(const std::string& name) {
    fd_ = socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    sockaddr_un a{};
    a.sun_family = AF_UNIX;
    std::memcpy(a.sun_path, name.data(), name.size());
    // Linux marks an abstract name by a leading zero byte; "@" is only its written form.
    if (name[0] == '@') a.sun_path[0] = '\0';
    const size_t end = name[0] == '@' ? 0 : 1;  // a path counts its terminating zero
    // In an abstract name every counted byte is part of the name, so one zero too many would bind
    // another name. "@ab" counts 3 bytes, "/ab" counts 4.
    const socklen_t len = static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + name.size() + end);
    bound_ = bind(fd_, reinterpret_cast<sockaddr*>(&a), len) == 0;
  }
  // Closing does not remove the file of a path socket; that goes with the folder in TearDown.
  ~NotifyReceiver() { close(fd_); }
  bool Bound() const { return bound_; }
  // The next datagram, waiting at most 5 s.
  std::string Next() {
    // With a time limit, a lost notification fails the comparison with "(nothing)" instead of
    // hanging the test.
    timeval tv{5, 0};
    setsockopt(fd_, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    char buf[256];
    const ssize_t n = recv(fd_, buf, sizeof buf, 0);
    return n < 0 ? std::string("(nothing)") : std::string(buf, static_cast<size_t>(n));
  }

 private:
  int fd_ = -1;
  bool bound_ = false;
};

class NotifyTest : public ::testing::Test {
 protected:
  void SetUp() override {
    char tmpl[] = "/tmp/notify_test.XXXXXX";
    ASSERT_NE(mkdtemp(tmpl), nullptr);
    dir_ = tmpl;
  }
  void TearDown() override {
    // The environment belongs to the process, so a name left here would reach later tests.
    unsetenv("NOTIFY_SOCKET");
    fs::remove_all(dir_);
  }
  std::string dir_;
};

}  // namespace

TEST_F(NotifyTest, StatesArriveAsDatagramsOnAPathOrAnAbstractName) {
  // Abstract names lie outside the test's folder, so the process id keeps parallel runs apart.
  const std::string abstractName = "@notify_test_" + std::to_string(getpid());
  for (const std::string& name : {dir_ + "/notify", abstractName}) {
    NotifyReceiver receiver(name);
    ASSERT_TRUE(receiver.Bound()) << name;
    setenv("NOTIFY_SOCKET", name.c_str(), 1);
    // Both states are sent before either is read: the socket queues them, and each datagram stays
    // a message of its own.
    EXPECT_EQ(fcplatform::NotifyServiceManager("READY=1"), 1);
    EXPECT_EQ(fcplatform::NotifyServiceManager("STOPPING=1"), 1);
    EXPECT_EQ(receiver.Next(), "READY=1");
    EXPECT_EQ(receiver.Next(), "STOPPING=1");
  }
}

TEST_F(NotifyTest, WithoutAUsableSocketNothingIsSentAndFailuresAreReported) {
  unsetenv("NOTIFY_SOCKET");
  // Three kinds of result: 1 for sent, 0 when no socket is named, and a negative errno when
  // sending fails.
  EXPECT_EQ(fcplatform::NotifyServiceManager("READY=1"), 0);
  setenv("NOTIFY_SOCKET", "", 1);
  EXPECT_EQ(fcplatform::NotifyServiceManager("READY=1"), 0);
  setenv("NOTIFY_SOCKET", "relative/name", 1);
  EXPECT_EQ(fcplatform::NotifyServiceManager("READY=1"), -EAFNOSUPPORT);
  setenv("NOTIFY_SOCKET", (dir_ + "/nobody").c_str(), 1);
  EXPECT_EQ(fcplatform::NotifyServiceManager("READY=1"), -ENOENT);
  // 201 characters are more than the 108 bytes of sun_path on Linux.
  setenv("NOTIFY_SOCKET", ("/" + std::string(200, 'x')).c_str(), 1);
  EXPECT_EQ(fcplatform::NotifyServiceManager("READY=1"), -ENAMETOOLONG);
}

TEST(StartedByServiceManager, OnlyWithAnInvocationId) {
  unsetenv("INVOCATION_ID");
  EXPECT_FALSE(fcplatform::StartedByServiceManager());
  // Set but empty counts the same as unset.
  setenv("INVOCATION_ID", "", 1);
  EXPECT_FALSE(fcplatform::StartedByServiceManager());
  setenv("INVOCATION_ID", "5b5f6a6e0c6f4e2b9d0f3c1a2b3c4d5e", 1);
  EXPECT_TRUE(fcplatform::StartedByServiceManager());
  unsetenv("INVOCATION_ID");
}

namespace {

// Counts the stop function's calls and lets the test wait for a number of them.
struct StopProbe {
  // Guards calls, which the control thread raises while the test waits.
  std::mutex lock;
  std::condition_variable changed;
  int calls = 0;
  void Call() {
    std::lock_guard<std::mutex> hold(lock);
    ++calls;
    changed.notify_all();
  }
  bool WaitFor(int n) {
    std::unique_lock<std::mutex> hold(lock);
    // At least n, not exactly n, because the stop is repeated while the run lasts and the count
    // may already be higher.
    return changed.wait_for(hold, std::chrono::seconds(5), [&] { return calls >= n; });
  }
};

}  // namespace

TEST(StopControl, SigtermRunsTheStopOnTheControlThreadUntilTheRunEnds) {
  // Has to come before the signal is sent: SIGTERM's default action would end the test program.
  // Threads started later inherit the blocked mask.
  ASSERT_TRUE(fcplatform::StopControl::BlockStopSignals());
  // Declared before the control, so it is destroyed after it and the callback does not outlive
  // what it uses.
  StopProbe probe;
  std::atomic<bool> onOwnThread{true};
  const auto mainThread = std::this_thread::get_id();
  fcplatform::StopControl control([&] {
    if (std::this_thread::get_id() == mainThread) onOwnThread = false;
    probe.Call();
  });
  ASSERT_TRUE(control.Start());
  EXPECT_FALSE(control.StopRequested());
  ASSERT_EQ(kill(getpid(), SIGTERM), 0);  // to the process, as systemd sends it
  ASSERT_TRUE(probe.WaitFor(1));
  EXPECT_TRUE(control.StopRequested());
  // A run that has not ended yet gets the stop again (a stop before the run began is lost).
  ASSERT_TRUE(probe.WaitFor(2));
  // True tells that a stop was requested; a run that ended by itself gives false, as in the next
  // test.
  EXPECT_TRUE(control.RunEnded());
  EXPECT_TRUE(onOwnThread);
  // From here on the count has to stand still, so it can be read without the lock.
  const int calls = probe.calls;
  EXPECT_TRUE(control.RunEnded());  // again: nothing more happens
  EXPECT_EQ(probe.calls, calls);
}

TEST(StopControl, RunEndingByItselfEndsTheThreadWithoutAStop) {
  ASSERT_TRUE(fcplatform::StopControl::BlockStopSignals());
  StopProbe probe;
  {
    fcplatform::StopControl control([&] { probe.Call(); });
    ASSERT_TRUE(control.Start());
    EXPECT_FALSE(control.RunEnded());
  }
  {
    fcplatform::StopControl control([&] { probe.Call(); });
    ASSERT_TRUE(control.Start());
  }  // destroyed without RunEnded
  EXPECT_EQ(probe.calls, 0);
  // SIGINT is a stop as well.
  fcplatform::StopControl control([&] { probe.Call(); });
  ASSERT_TRUE(control.Start());
  ASSERT_EQ(kill(getpid(), SIGINT), 0);
  ASSERT_TRUE(probe.WaitFor(1));
  EXPECT_TRUE(control.RunEnded());
}
