// A node-port server on a free loopback port, served on a thread of its own: the server
// context, the base server and whatever node server the test constructed. The loop stops
// (shutdown with wake) and the thread is joined when the harness goes.
#pragma once

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <fstream>
#include <functional>
#include <memory>
#include <mutex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "ConduitBaseServerAPI.h"
#include "ConduitClient.h"
#include "ConduitNodeServerAPI.h"
#include "ConduitServerContext.h"
#include "loggerBase/CoMsg.h"

namespace conduit_test {

// A whole file's text ("" if it cannot be read).
inline std::string readFile(const std::string& path) {
  std::ifstream in(path);
  std::stringstream text;
  text << in.rdbuf();
  return text.str();
}

class ServerHarness {
 public:
  explicit ServerHarness(ConduitNodeServerAPI* nodes, const std::string& translationDb = std::string())
      : context_(-1, -1) {
    info_.setVersion(2015, 0, 0, 0);
    info_.setProduct("Queue");
    info_.setVendor("Farm");
    info_.setProductVersion(7, 3, 1, 0);
    info_.setStorageId("uuid-db");
    if (nodes != nullptr) nodes->registerMethods(context_);
    base_ = std::make_unique<ConduitBaseServerAPI>(info_, context_);
    ConduitBaseServerAPI::startPathTranslationService(translationDb);
    loop_ = std::thread([this] {
      base_->run();
      ended_ = true;
    });
  }
  ~ServerHarness() {
    base_->shutdown(true);
    loop_.join();
    base_.reset();
  }
  int port() const { return context_.getPort(); }
  ConduitBaseServerAPI& base() { return *base_; }
  ConduitServerContext& context() { return context_; }
  // Waits for run() to return by itself (after a remote Shutdown).
  bool waitStopped(std::chrono::milliseconds limit) {
    const auto deadline = std::chrono::steady_clock::now() + limit;
    while (std::chrono::steady_clock::now() < deadline) {
      if (ended_.load()) return true;
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    return false;
  }

 private:
  ConduitDaemonInfo info_;
  ConduitServerContext context_;
  std::unique_ptr<ConduitBaseServerAPI> base_;
  std::thread loop_;
  std::atomic<bool> ended_{false};
};

// Keeps every posted message text while installed.
class CapturingRouter : public Conduit::CoMsg::Router {
 public:
  // Lets every level through while installed.
  CapturingRouter() : previous_(Conduit::CoMsg::router()), level_(Conduit::CoMsg::filterLevel()) {
    Conduit::CoMsg::setRouter(this);
    Conduit::CoMsg::setFilterLevel(Conduit::CoMsg::DEBUGGING_LEVEL);
  }
  ~CapturingRouter() override {
    Conduit::CoMsg::setFilterLevel(level_);
    Conduit::CoMsg::setRouter(previous_);
  }
  void post(const Conduit::CoMsg& msg) const override {
    std::lock_guard<std::mutex> guard(mutex_);
    lines_.push_back(msg.getText());
  }
  bool contains(const std::string& part) const {
    std::lock_guard<std::mutex> guard(mutex_);
    for (const auto& line : lines_) {
      if (line.find(part) != std::string::npos) return true;
    }
    return false;
  }

 private:
  const Conduit::CoMsg::Router* previous_;
  Conduit::CoMsg::Level level_;
  mutable std::mutex mutex_;
  mutable std::vector<std::string> lines_;
};

// How long a test waits for what must happen: far past what a loaded machine needs.
inline constexpr std::chrono::minutes kEventually{2};

// Polls cond until it holds or the limit passes.
inline bool eventually(const std::function<bool()>& cond, std::chrono::milliseconds limit) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  while (!cond()) {
    if (std::chrono::steady_clock::now() > deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return true;
}

}  // namespace conduit_test
