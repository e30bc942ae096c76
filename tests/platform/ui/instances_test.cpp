// The instance channel: one instance claims, a second is refused after its message reached
// the first, a send reaches every live instance and clears dead ones, and the folder is
// refused when others could write it.
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <mutex>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include "platform/ui/instances.h"

namespace {

namespace fs = std::filesystem;

class InstancesTest : public ::testing::Test {
 protected:
  void SetUp() override {
    char pattern[] = "/tmp/fc_ui_XXXXXX";
    dir_ = ::mkdtemp(pattern);
    old_ = std::getenv("XDG_RUNTIME_DIR") != nullptr ? std::getenv("XDG_RUNTIME_DIR") : "";
    ::setenv("XDG_RUNTIME_DIR", dir_.c_str(), 1);
  }
  void TearDown() override {
    if (old_.empty()) {
      ::unsetenv("XDG_RUNTIME_DIR");
    } else {
      ::setenv("XDG_RUNTIME_DIR", old_.c_str(), 1);
    }
    fs::remove_all(dir_);
  }
  std::string dir_, old_;
};

TEST_F(InstancesTest, TheSecondInstanceSendsToTheFirstAndIsRefused) {
  std::atomic<uint32_t> received{0};
  ui::Instances first("manager");
  ASSERT_TRUE(first.Claim(1036, 2000, [&](uint32_t m) { received = m; }));
  ui::Instances second("manager");
  EXPECT_FALSE(second.Claim(1036, 2000, [](uint32_t) {}));
  // The answer comes once the handler has run.
  EXPECT_EQ(received.load(), 1036u);
  // Another program's instances are not this one's.
  ui::Instances server("server");
  EXPECT_TRUE(server.Claim(1046, 2000, [](uint32_t) {}));
  // Once the first has ended, a new instance may run.
  first.Stop();
  ui::Instances third("manager");
  EXPECT_TRUE(third.Claim(1036, 2000, [](uint32_t) {}));
}

TEST_F(InstancesTest, SendToAllReachesLiveInstancesAndRemovesDeadOnes) {
  std::vector<uint32_t> got;
  std::mutex lock;
  ui::Instances running("server");
  ASSERT_TRUE(running.Claim(1046, 2000, [&](uint32_t m) {
    std::lock_guard<std::mutex> hold(lock);
    got.push_back(m);
  }));
  // A socket left behind by a program that died.
  const std::string folder = ui::Instances::Folder();
  const std::string dead = folder + "server.999999.0";
  const int fd = ::socket(AF_UNIX, SOCK_STREAM, 0);
  sockaddr_un a{};
  a.sun_family = AF_UNIX;
  std::snprintf(a.sun_path, sizeof a.sun_path, "%s", dead.c_str());
  ASSERT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
  ::close(fd);
  ASSERT_TRUE(fs::exists(dead));

  ui::Instances closer("server");
  EXPECT_EQ(closer.SendToAll(1047, 0, 2000), 1);
  EXPECT_FALSE(fs::exists(dead));
  std::lock_guard<std::mutex> hold(lock);
  EXPECT_EQ(got, std::vector<uint32_t>{1047});
}

TEST_F(InstancesTest, AFolderOthersCanWriteIsNotUsed) {
  const std::string folder = dir_ + "/quillstone-ui";
  fs::create_directories(folder);
  ::chmod(folder.c_str(), 0777);
  EXPECT_EQ(ui::Instances::Folder(), "");
  // Without a folder the program runs on its own.
  ui::Instances alone("manager");
  EXPECT_TRUE(alone.Claim(1036, 100, [](uint32_t) {}));
  ::chmod(folder.c_str(), 0700);
  EXPECT_EQ(ui::Instances::Folder(), folder + "/");
}

}  // namespace
