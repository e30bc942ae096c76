// The adapter time limits, read once per process from the QS_ADP_* environment variables
// (decimal, read as by atoi and taken as unsigned 32-bit numbers; 0 or no number keeps the
// default).
//
//   QS_ADP_GETINFO_TIMEOUT   300000      limit of a GetInfo run (ms)
//   QS_ADP_JOBEVAL_TIMEOUT   300000      limit of an EvaluateJob run
//   QS_ADP_PING_TIMEOUT      60000       limit of each ping run
//   QS_ADP_PING_INTERVAL     5000        period of the pings
//   QS_ADP_LAUNCH_TIMEOUT    1200000     start-up time-out of adapter jobs, at most 1200000
//   QS_ADP_SHUTDOWN_TIMEOUT  30000       shut-down time-out, at most 30000
//   QS_ADP_TASK_TIMEOUT      2147483647  task time-out, at most 3600000000
//
// Thread-safe (each value is computed once).
#pragma once

#include <cstdint>

struct AdapterLimits {
  uint32_t GetInfo;
  uint32_t JobEval;
  uint32_t Ping;
  uint32_t PingInterval;
  uint32_t Launch;
  uint32_t Shutdown;
  uint32_t Task;
};

// The limits of this process.
const AdapterLimits& gAdapterLimits();
// The limits for given variable texts (null: unset); for tests and for gAdapterLimits.
AdapterLimits ReadAdapterLimits(const char* getInfo, const char* jobEval, const char* ping,
                                const char* pingInterval, const char* launch, const char* shutdown,
                                const char* task);
