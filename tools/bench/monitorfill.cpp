// monitorfill: the queue monitor's load, measured without a window (scripts/bench runs it).
//
//   monitorfill PORT    connects to the manager on 127.0.0.1:PORT as the monitor does, then
//                       prints "monitorfill JOBS LISTED_S RECORDS_S": the seconds until the
//                       cache's Refresh holds every job with its name and state (what the
//                       monitor's list shows first), and until every job's light
//                       information (its record: priority, tasks, times) is cached too
//                       (LoadJobInfos, which the monitor runs off its window's thread).
//   monitorfill PORT names
//                       the same without the records: RECORDS_S is then LISTED_S.
//
// It judges nothing; exit code 1 when the manager cannot be reached or a load fails.
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <string>

#include "clientapi/apifactory.h"
#include "clientapi/monitor.h"
#include "datamodel/api/managerapi.h"

int main(int argc, char** argv) {
  const bool namesOnly = argc == 3 && std::string(argv[2]) == "names";
  if ((argc != 2 && !namesOnly) || std::atoi(argv[1]) <= 0) {
    std::fprintf(stderr, "usage: monitorfill PORT [names]\n");
    return 1;
  }
  const auto port = static_cast<uint16_t>(std::atoi(argv[1]));
  nrManagerApi23* api = nrCreateManagerApi23();
  if (api == nullptr || !api->Connect(port, 0, 0, L"127.0.0.1", false)) {
    std::fprintf(stderr, "monitorfill: no manager on port %u\n", static_cast<unsigned>(port));
    return 1;
  }
  int code = 1;
  {
    nrCMonitorImp cache(api, nullptr, nullptr);
    const auto start = std::chrono::steady_clock::now();
    const bool refreshed = cache.Refresh();
    const double listed = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    const int jobs = cache.GetJobCount();
    const int stored = !refreshed ? 0 : namesOnly ? jobs : cache.LoadJobInfos();
    const double records = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    if (refreshed) {
      std::printf("monitorfill %d %.4f %.4f\n", jobs, listed, records);
      code = stored == jobs ? 0 : 1;
    } else {
      std::fprintf(stderr, "monitorfill: the cache's refresh failed\n");
    }
  }
  api->Disconnect(false);
  nrDestroyManagerApi23(api);
  return code;
}
