// Test helper: collects the lines of the global log while the program has no log file
// (the global log then hands every line to the default callback).
#pragma once

#include <mutex>
#include <string>
#include <vector>

#include "foundation/core/globallog.h"

class LogCapture : public nrSysLogCB {
 public:
  LogCapture() { QS_SetDefaultLoggerCB(this); }
  ~LogCapture() override { QS_SetDefaultLoggerCB(nullptr); }
  LogCapture(const LogCapture&) = delete;
  LogCapture& operator=(const LogCapture&) = delete;

  // Each line as "TAG text".
  void Log(uint32_t level, const wchar_t* text) override {
    std::lock_guard<std::mutex> g(lock_);
    lines_.push_back(std::wstring(nrSysLogBase::LevelTag(level)) + L" " + text);
  }
  void LogComplete() override {}

  bool Has(const std::wstring& part) {
    std::lock_guard<std::mutex> g(lock_);
    for (const auto& l : lines_) {
      if (l.find(part) != std::wstring::npos) return true;
    }
    return false;
  }

 private:
  std::mutex lock_;
  std::vector<std::wstring> lines_;
};
