// Test helper shared by the XML layer's tests: the process's log lines, each with its level,
// recorded while the object lives.
#pragma once

#include <string>
#include <utility>
#include <vector>

#include "foundation/core/globallog.h"

class RecordingLog : public nrSysLogCB {
 public:
  RecordingLog() { QS_SetDefaultLoggerCB(this); }
  ~RecordingLog() override { QS_ResetDefaultLoggerForTests(); }
  void Log(uint32_t level, const wchar_t* text) override { lines.push_back({level, text}); }
  void LogComplete() override {}
  // The texts of the lines of that level.
  std::vector<std::wstring> At(uint32_t level) const {
    std::vector<std::wstring> texts;
    for (const auto& [lineLevel, text] : lines) {
      if (lineLevel == level) texts.push_back(text);
    }
    return texts;
  }
  std::vector<std::pair<uint32_t, std::wstring>> lines;
};
