// The capturing router of the message tests, letting every level through while it lives, with
// text searches for tests that check what the library logged.
#pragma once

#include <string>

#include "loggerBase/capture_router.h"

class CapturingRouter : public cobase_test::CaptureRouter {
public:
  CapturingRouter() : level_(Conduit::CoMsg::filterLevel()) {
    Conduit::CoMsg::setFilterLevel(Conduit::CoMsg::DEBUGGING_LEVEL);
  }
  ~CapturingRouter() override { Conduit::CoMsg::setFilterLevel(level_); }

  bool contains(const std::string& part) const {
    for (const std::string& t : texts())
      if (t.find(part) != std::string::npos) return true;
    return false;
  }
  std::string all() const {
    std::string out;
    for (const std::string& t : texts()) out += t + "\n";
    return out;
  }

private:
  Conduit::CoMsg::Level level_;
};
