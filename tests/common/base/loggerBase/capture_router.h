// A router that keeps every posted message, for tests of message logging.
#pragma once

#include <mutex>
#include <vector>

#include "loggerBase/CoMsg.h"

namespace cobase_test {

// Becomes the process-wide router for its lifetime. The destructor brings back the default router,
// not an earlier one, so two captures must not be nested.
class CaptureRouter : public Conduit::CoMsg::Router {
 public:
  CaptureRouter() { Conduit::CoMsg::setRouter(this); }
  ~CaptureRouter() override { Conduit::CoMsg::setRouter(nullptr); }
  void post(const Conduit::CoMsg& msg) const override {
    std::lock_guard<std::mutex> hold(mutex_);
    messages_.push_back(msg);
  }
  std::vector<Conduit::CoMsg> messages() const {
    std::lock_guard<std::mutex> hold(mutex_);
    // Returns a copy made under the lock, so callers can read it while other threads post.
    return messages_;
  }
  std::vector<std::string> texts() const {
    std::vector<std::string> out;
    for (const Conduit::CoMsg& m : messages()) out.push_back(m.getText());
    return out;
  }
  void clear() {
    std::lock_guard<std::mutex> hold(mutex_);
    messages_.clear();
  }

 private:
  // Mutable, like the list, because post() is const.
  mutable std::mutex mutex_;
  mutable std::vector<Conduit::CoMsg> messages_;
};

}  // namespace cobase_test
