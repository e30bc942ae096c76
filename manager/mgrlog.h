// Logging helpers of the manager core: a resource text or a plain format into a log that
// may be absent (objects used before the manager's log exists, and tests), and a server's
// text made one log line.
#pragma once

#include <string>

#include "foundation/logs/nrsyslog.h"

template <class... Args>
void MgrLogRes(nrSysLog* log, int level, int id, const Args&... args) {
  if (log != nullptr) log->LogRes(level, id, args...);
}

// Text from a server (its name, its message) as one log line: line breaks become blanks, so
// that it cannot start a line of its own.
inline std::wstring OneLine(std::wstring text) {
  for (wchar_t& c : text) {
    if (c == L'\r' || c == L'\n') c = L' ';
  }
  return text;
}
