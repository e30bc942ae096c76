// Processor placement through the scheduler's affinity calls.
#include "platform/thread/processor.h"

#include <sched.h>

namespace fcplatform {

int CurrentProcessor() { return sched_getcpu(); }

void LeaveProcessor(int cpu) {
  cpu_set_t allowed;
  // A cpu of -1, as CurrentProcessor may return, ends here too.
  if (cpu < 0 || sched_getaffinity(0, sizeof allowed, &allowed) != 0 || !CPU_ISSET(cpu, &allowed) ||
      CPU_COUNT(&allowed) < 2) {
    return;
  }
  cpu_set_t others = allowed;
  CPU_CLR(cpu, &others);
  // Taking cpu out of the mask makes the kernel move the thread; restoring the mask then leaves it
  // free to return later.
  if (sched_setaffinity(0, sizeof others, &others) == 0) sched_setaffinity(0, sizeof allowed, &allowed);
}

}  // namespace fcplatform
