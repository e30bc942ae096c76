// The monitor program's surroundings for the tests that run its window against a farm: an
// installation's environment, an X server of the test's own (Xvfb) with Qt on it and a
// private runtime folder, the App, the notification bridge that posts to the App while the
// window exists, and the application object with its texts, pointed at the manager on
// loopback (automatic connection on, search off). LoneWindowTest is the set-up of the tests
// of the window alone, without a manager.
#pragma once

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <utility>

#include "monitor/callbackbridge.h"
#include "monitor/monitorapp.h"
#include "platform/ui/ui.h"
#include "tests/hosts/gui/virtualdisplay.h"
#include "tests/hosts/services/hostrun.h"

namespace monitor_test {

class MonitorDesk {
 public:
  MonitorDesk() : display_(Prepared(inst_)) {}
  MonitorDesk(const MonitorDesk&) = delete;
  MonitorDesk& operator=(const MonitorDesk&) = delete;

  // The display, Qt, the bridge and the application object; false when one failed.
  bool Start(uint16_t managerPort) {
    if (!display_.Running()) return false;
    ::setenv("DISPLAY", display_.Name().c_str(), 1);
    ::setenv("QT_QPA_PLATFORM", "xcb", 1);
    const std::filesystem::path runtime = inst_.Dir() / "runtime";
    std::filesystem::create_directories(runtime);
    std::filesystem::permissions(runtime, std::filesystem::perms::owner_all);
    ::setenv("XDG_RUNTIME_DIR", runtime.c_str(), 1);
    app_ = std::make_unique<ui::App>(argc_, argv_, "monitor");
    bridge_ = std::make_unique<monitor::doZadCallBackImp>([this](int message, uint32_t id) {
      if (!exists_.load()) return;
      if (id != 0) {
        app_->PostParam(message, id);
      } else {
        app_->Post(message);
      }
    });
    theApp_ = std::make_unique<monitor::CQueueMonitorApp>(1280, 800);
    if (!theApp_->Initialize(bridge_.get()) || !theApp_->LoadLanguageLibrary()) return false;
    theApp_->settings.ManagerName = L"127.0.0.1";
    theApp_->settings.Port = managerPort;
    theApp_->settings.AutoConnect = 1;
    theApp_->settings.AutoSearch = 0;
    return true;
  }
  // The application object goes first (its client core stops before the bridge).
  void EndApplication() { theApp_.reset(); }

  ui::App& App() { return *app_; }
  monitor::doZadCallBackImp* Bridge() { return bridge_.get(); }
  monitor::CQueueMonitorApp& TheApp() { return *theApp_; }
  std::atomic<bool>& Exists() { return exists_; }
  const virtualdisplay::VirtualDisplay& Display() const { return display_; }

 private:
  static std::filesystem::path Prepared(hostrun::Installation& inst) {
    for (const auto& [name, value] : inst.Environment()) ::setenv(name.c_str(), value.c_str(), 1);
    return inst.Dir();
  }

  hostrun::Installation inst_;
  virtualdisplay::VirtualDisplay display_;
  int argc_ = 1;
  char name_[8] = "monitor";
  char* argv_[2] = {name_, nullptr};
  std::unique_ptr<ui::App> app_;
  std::atomic<bool> exists_{false};
  std::unique_ptr<monitor::doZadCallBackImp> bridge_;
  std::unique_ptr<monitor::CQueueMonitorApp> theApp_;
};

// A test of the monitor window without a manager: skipped where there is no Xvfb, the desk
// started with automatic connection off.
class LoneWindowTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!std::filesystem::exists("/usr/bin/Xvfb")) GTEST_SKIP() << "Xvfb missing";
    ASSERT_TRUE(desk.Start(1));
    desk.TheApp().settings.AutoConnect = 0;
  }
  MonitorDesk desk;
};

// The steps of a test on the App's loop, each started when the one before it saw what it
// waited for: Until(done, what, next) checks done every periodMs and runs next once it holds;
// past the deadline it writes what was not seen, and what detail() tells of the window, to
// failure and quits the loop with 1. beforeEachCheck, when set, runs at each check first.
class LoopSteps {
 public:
  LoopSteps(ui::App& app, std::chrono::steady_clock::time_point deadline, std::string& failure,
            std::function<std::string()> detail, int periodMs = 50)
      : app_(app), deadline_(deadline), failure_(failure), detail_(std::move(detail)), periodMs_(periodMs) {}
  LoopSteps(const LoopSteps&) = delete;
  LoopSteps& operator=(const LoopSteps&) = delete;

  void Until(std::function<bool()> done, std::string what, std::function<void()> next) {
    if (beforeEachCheck) beforeEachCheck();
    if (done()) {
      next();
      return;
    }
    if (std::chrono::steady_clock::now() > deadline_) {
      failure_ = what + ": " + detail_();
      app_.Quit(1);
      return;
    }
    app_.Later(periodMs_, [this, done = std::move(done), what = std::move(what), next = std::move(next)] {
      Until(done, what, next);
    });
  }

  std::function<void()> beforeEachCheck;

 private:
  ui::App& app_;
  const std::chrono::steady_clock::time_point deadline_;
  std::string& failure_;
  const std::function<std::string()> detail_;
  const int periodMs_;
};

}  // namespace monitor_test
