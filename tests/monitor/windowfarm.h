// The set-up of the tests that run the monitor's windows against a farm on loopback: the
// test skips where there is no Xvfb to give it a display; StartFarm starts the manager (and
// render servers), waits until they are up, and leaves the manager's port, the test's
// deadline and a folder for the jobs' task logs. Api is a client of the manager's of the test's
// own; KeepScreen keeps a copy of the virtual screen in the screenshots folder.
#pragma once

#include <gtest/gtest.h>

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "clientapi/apifactory.h"
#include "tests/hosts/gui/virtualdisplay.h"
#include "tests/hosts/quickfarm.h"

namespace monitor_test {

struct ApiDeleter {
  void operator()(nrManagerApi2010* api) const { nrDestroyManagerApi2010(api); }
};
using Api = std::unique_ptr<nrManagerApi2010, ApiDeleter>;

inline void KeepScreen(const virtualdisplay::VirtualDisplay& display, const std::string& name) {
  std::filesystem::create_directories(SCREENSHOT_DIR);
  std::filesystem::copy_file(display.Screen(), std::filesystem::path(SCREENSHOT_DIR) / name,
                             std::filesystem::copy_options::overwrite_existing);
}

class WindowFarmTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!std::filesystem::exists("/usr/bin/Xvfb")) GTEST_SKIP() << "Xvfb missing";
  }

  // A farm of that many render servers (managerSettings: more environment of the manager),
  // up within limit, which is the whole test's deadline.
  void StartFarm(int servers, std::chrono::seconds limit, const std::vector<std::string>& managerSettings = {}) {
    farm = std::make_unique<farmkit::QuickFarm>(servers, "", gatewaycfg::TestConfig(), managerSettings);
    deadline = farmkit::Clock::now() + limit;
    ASSERT_TRUE(farm->Up(deadline)) << farm->Outputs();
    port = farm->ManagerPort();
    logs = farm->Path() / "logs";
    std::filesystem::create_directories(logs);
  }

  std::unique_ptr<farmkit::QuickFarm> farm;
  farmkit::Clock::time_point deadline;
  uint16_t port = 0;
  std::filesystem::path logs;
};

}  // namespace monitor_test
