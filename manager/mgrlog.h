// Logging helpers of the manager core: a resource text or a plain format into a log that
// may be absent (objects used before the manager's log exists, and tests).
#pragma once

#include "foundation/logs/nrsyslog.h"

template <class... Args>
void MgrLogRes(nrSysLog* log, int level, int id, const Args&... args) {
  if (log != nullptr) log->LogRes(level, id, args...);
}
