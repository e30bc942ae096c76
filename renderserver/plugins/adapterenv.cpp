// The QS_ADP_* limits.
#include "renderserver/plugins/adapterenv.h"

#include <cstdlib>

namespace {

// A limit of 0 (or a text that is no number) would end every run at once: it counts as unset.
uint32_t Value(const char* text, uint32_t unset) {
  // The null test must come first, because atoi may not be given a null pointer.
  if (text == nullptr) return unset;
  // A negative text wraps to a large number: "-1" becomes 4294967295, which the bounded limits
  // then cut and the others keep.
  const uint32_t value = static_cast<uint32_t>(std::atoi(text));
  return value == 0 ? unset : value;
}

uint32_t AtMost(uint32_t value, uint32_t bound) { return value >= bound ? bound : value; }

}  // namespace

AdapterLimits ReadAdapterLimits(const char* getInfo, const char* jobEval, const char* ping,
                                const char* pingInterval, const char* launch, const char* shutdown,
                                const char* task) {
  AdapterLimits l;
  l.GetInfo = Value(getInfo, 300000);
  l.JobEval = Value(jobEval, 300000);
  l.Ping = Value(ping, 60000);
  l.PingInterval = Value(pingInterval, 5000);
  // Default and bound are equal here and for Shutdown, so the variable can only shorten the time:
  // "1500000" still gives 1200000.
  l.Launch = AtMost(Value(launch, 1200000), 1200000);
  l.Shutdown = AtMost(Value(shutdown, 30000), 30000);
  l.Task = AtMost(Value(task, 2147483647u), 3600000000u);
  return l;
}

const AdapterLimits& gAdapterLimits() {
  // The variables are read at the first call, and later changes to the environment have no effect.
  // The language makes this initialisation safe across threads.
  static const AdapterLimits limits = ReadAdapterLimits(
      std::getenv("QS_ADP_GETINFO_TIMEOUT"), std::getenv("QS_ADP_JOBEVAL_TIMEOUT"),
      std::getenv("QS_ADP_PING_TIMEOUT"), std::getenv("QS_ADP_PING_INTERVAL"),
      std::getenv("QS_ADP_LAUNCH_TIMEOUT"), std::getenv("QS_ADP_SHUTDOWN_TIMEOUT"),
      std::getenv("QS_ADP_TASK_TIMEOUT"));
  return limits;
}
