// Test helpers: LogCapture collects the lines of the global log while the program has no log
// file (the global log then hands every line to the default callback); LevelLines, a callback
// of a log (the manager's, given to Init or added later), keeps the lines of one level.
#pragma once

#include <algorithm>
#include <mutex>
#include <string>
#include <vector>

#include "foundation/core/globallog.h"
#include "foundation/core/textcodec.h"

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

class LevelLines : public nrSysLogCB {
 public:
  explicit LevelLines(uint32_t level) : level_(level) {}
  LevelLines(const LevelLines&) = delete;
  LevelLines& operator=(const LevelLines&) = delete;
  void Log(uint32_t level, const wchar_t* text) override {
    if (level != level_) return;
    std::lock_guard<std::mutex> guard(mutex_);
    texts_.emplace_back(text);
  }
  void LogComplete() override {}
  bool Has(const std::wstring& text) {
    std::lock_guard<std::mutex> guard(mutex_);
    return std::find(texts_.begin(), texts_.end(), text) != texts_.end();
  }
  // Every line kept, one a line (UTF-8), for a test's failure message.
  std::string Text() {
    std::lock_guard<std::mutex> guard(mutex_);
    std::string all;
    for (const std::wstring& t : texts_) all += fc::WideToUtf8(t) + "\n";
    return all;
  }

 private:
  const uint32_t level_;
  std::mutex mutex_;
  std::vector<std::wstring> texts_;
};
