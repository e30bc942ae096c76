// A message router for tests: keeps the text of every message posted while it is installed.
#pragma once

#include <mutex>
#include <string>
#include <vector>

#include "loggerBase/CoMsg.h"

namespace conduit_test {

// Collects the text of the messages posted during its lifetime, so that a test can query them. The
// constructor lowers the filter to debugging level and installs the object as router; the
// destructor undoes both. The queries search a copy that lines() takes under the mutex, so posting
// threads are not held up by a search.
class LogCapture : public Conduit::CoMsg::Router {
 public:
  LogCapture() {
    previousLevel_ = Conduit::CoMsg::filterLevel();
    Conduit::CoMsg::setFilterLevel(Conduit::CoMsg::DEBUGGING_LEVEL);
    Conduit::CoMsg::setRouter(this);
  }
  ~LogCapture() override {
    // Sets no router instead of the earlier one, so captures must not be nested: the outer one
    // would receive nothing more.
    Conduit::CoMsg::setRouter(nullptr);
    Conduit::CoMsg::setFilterLevel(previousLevel_);
  }

  void post(const Conduit::CoMsg& msg) const override {
    std::lock_guard<std::mutex> lock(mutex_);
    lines_.push_back(msg.getText());
  }

  std::vector<std::string> lines() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return lines_;
  }
  bool contains(const std::string& text) const {
    for (const std::string& line : lines()) {
      if (line.find(text) != std::string::npos) {
        return true;
      }
    }
    return false;
  }
  // Counts lines equal to the text; countContaining also accepts it inside a longer line.
  int count(const std::string& text) const {
    int n = 0;
    for (const std::string& line : lines()) {
      n += line == text ? 1 : 0;
    }
    return n;
  }
  int countContaining(const std::string& text) const {
    int n = 0;
    for (const std::string& line : lines()) {
      n += line.find(text) != std::string::npos ? 1 : 0;
    }
    return n;
  }
  void clear() {
    std::lock_guard<std::mutex> lock(mutex_);
    lines_.clear();
  }

 private:
  // Mutable because post is const yet has to lock and append.
  mutable std::mutex mutex_;
  mutable std::vector<std::string> lines_;
  Conduit::CoMsg::Level previousLevel_;
};

}  // namespace conduit_test
