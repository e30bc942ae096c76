// The waits of readiness.h on a connected socket pair: data, the peer's close, the wake-up
// set from another thread, and the time limit.
#include "transport/readiness.h"

#include <gtest/gtest.h>
#include <sys/socket.h>
#include <unistd.h>

#include <thread>

namespace {

struct Pair {
  Pair() { EXPECT_EQ(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fd), 0); }
  ~Pair() {
    for (int f : fd)
      if (f >= 0) ::close(f);
  }
  int fd[2] = {-1, -1};
};

TEST(Readiness, AWaitSeesDataTheWakeUpOrTheTimeLimit) {
  Pair pair;
  GWakeEvent wake;
  ASSERT_TRUE(wake.Valid());
  EXPECT_EQ(gWaitReadable(pair.fd[0], &wake, 0), 0);
  EXPECT_EQ(gWaitReadable(pair.fd[0], nullptr, 0), 0);

  // Set on another thread, while the wait blocks without a limit; it stays set until Clear.
  std::thread setter([&] { wake.Set(); });
  EXPECT_EQ(gWaitReadable(pair.fd[0], &wake, -1), kWaitWoken);
  setter.join();
  EXPECT_EQ(gWaitReadable(pair.fd[0], &wake, 0), kWaitWoken);
  wake.Clear();
  EXPECT_EQ(gWaitReadable(pair.fd[0], &wake, 0), 0);

  ASSERT_EQ(::write(pair.fd[1], "x", 1), 1);
  EXPECT_EQ(gWaitReadable(pair.fd[0], &wake, -1), kWaitReadable);
  wake.Set();
  EXPECT_EQ(gWaitReadable(pair.fd[0], &wake, 0), kWaitReadable | kWaitWoken);
}

TEST(Readiness, APeerThatClosedIsToldFromOneWithDataWaiting) {
  Pair pair;
  EXPECT_FALSE(gPeerHasClosed(pair.fd[0]));
  ASSERT_EQ(::write(pair.fd[1], "x", 1), 1);
  EXPECT_FALSE(gPeerHasClosed(pair.fd[0]));  // data waiting: still open
  char byte = 0;
  ASSERT_EQ(::read(pair.fd[0], &byte, 1), 1);
  ::close(pair.fd[1]);
  pair.fd[1] = -1;
  EXPECT_EQ(gWaitReadable(pair.fd[0], nullptr, -1), kWaitReadable);  // the end reads at once
  EXPECT_TRUE(gPeerHasClosed(pair.fd[0]));
  EXPECT_TRUE(gPeerHasClosed(-1));
}

}  // namespace
