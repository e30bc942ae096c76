// A message router for tests: while it lives it is the current router, lets every level through
// and keeps the text of every message posted, so a test can check what the library logged.
#pragma once

#include <mutex>
#include <string>
#include <vector>

#include "loggerBase/CoMsg.h"

class CapturingRouter : public Conduit::CoMsg::Router {
public:
  CapturingRouter() : level_(Conduit::CoMsg::filterLevel()) {
    Conduit::CoMsg::setFilterLevel(Conduit::CoMsg::DEBUGGING_LEVEL);
    Conduit::CoMsg::setRouter(this);
  }
  ~CapturingRouter() override {
    Conduit::CoMsg::setRouter(nullptr);
    Conduit::CoMsg::setFilterLevel(level_);
  }

  void post(const Conduit::CoMsg& msg) const override {
    std::lock_guard<std::mutex> lock(mutex_);
    texts_.push_back(msg.getText());
  }
  bool contains(const std::string& part) const {
    std::lock_guard<std::mutex> lock(mutex_);
    for (const auto& t : texts_)
      if (t.find(part) != std::string::npos) return true;
    return false;
  }
  std::string all() const {
    std::lock_guard<std::mutex> lock(mutex_);
    std::string out;
    for (const auto& t : texts_) out += t + "\n";
    return out;
  }

private:
  Conduit::CoMsg::Level level_;
  mutable std::mutex mutex_;
  mutable std::vector<std::string> texts_;
};
