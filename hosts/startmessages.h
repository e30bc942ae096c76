// What the library reports while a desktop program starts, before the program's core has a
// log of its own, kept so that a start that fails can say why in a message box: a program
// started from a menu has no terminal where the standard error would be read.
#pragma once

#include <cstdio>
#include <deque>
#include <mutex>
#include <string>

#include "foundation/core/globallog.h"
#include "foundation/core/textcodec.h"

// Takes the library's messages while it exists (as the default logger, which serves while
// there is no log file): each goes to the standard error as it would without it, and the
// errors are kept as well. One object at a time; it lives on the starting thread's stack.
class StartMessages : public nrSysLogCB {
 public:
  StartMessages() { QS_SetDefaultLoggerCB(this); }
  ~StartMessages() override { QS_SetDefaultLoggerCB(nullptr); }
  StartMessages(const StartMessages&) = delete;
  StartMessages& operator=(const StartMessages&) = delete;

  void Log(uint32_t level, const wchar_t* text) override {
    const bool debug = (level & (LOG_ERROR | LOG_WARNING | LOG_INFO | LOG_PROGRESS)) == 0;
    if (debug && nrSysLogBase::ShellEchoLevel() < LOG_DEBUG) return;
    const std::wstring message = text != nullptr ? text : L"";
    const std::string line =
        fc::WideToUtf8(nrSysLogBase::LevelTag(level)) + ": " + fc::WideToUtf8(message) + "\n";
    std::fwrite(line.data(), 1, line.size(), stderr);
    std::fflush(stderr);
    if ((level & LOG_ERROR) != 0) Keep(message);
  }
  void LogComplete() override {}

  // An error learnt another way (a line of the core's own log).
  void Keep(const std::wstring& error) {
    std::lock_guard<std::mutex> hold(lock_);
    if (errors_.size() == kMostKept) errors_.pop_front();
    errors_.push_back(error);
  }
  // The errors kept, oldest first, one a line; empty when there were none.
  std::wstring Errors() const {
    std::lock_guard<std::mutex> hold(lock_);
    std::wstring all;
    for (const std::wstring& e : errors_) all += (all.empty() ? L"" : L"\n") + e;
    return all;
  }
  // The text of the box that says the start failed: the program's own sentence, then the
  // errors after a blank line.
  std::wstring FailureText(const std::wstring& lead) const {
    const std::wstring errors = Errors();
    return errors.empty() ? lead : lead + L"\n\n" + errors;
  }

 private:
  static constexpr size_t kMostKept = 10;
  mutable std::mutex lock_;
  std::deque<std::wstring> errors_;
};
