// conduitbench: the benchmark's Conduit client (scripts/bench runs it against the manager's
// gateway on 127.0.0.1). One measurement per run, its figures on one line of standard output:
//
//   conduitbench ping PORT N             "ping N SECONDS": N "_ping" round trips on one connection
//   conduitbench listread PORT           "listread JOBS SECONDS": "/jobs" listed, then every
//                                        job's "info" read, as a client showing the queue does
//   conduitbench jobsdoc PORT            "jobsdoc JOBS BYTES SECONDS": the "/jobs" "info" document
//                                        (every job's list fields) read once
//   conduitbench clients PORT N SECONDS  "clients ANSWERED N SECONDS": N clients, each on its own
//                                        connection and thread, log in and list "/jobs" at
//                                        once (every thread is started before the clock);
//                                        SECONDS until the last answer (or the limit)
//   conduitbench repeat PORT N           "repeat CHILDREN BYTES LIST DOC": one client lists
//                                        "/jobs" and reads its "info" document N + 1 times in
//                                        turn; LIST and DOC are the medians of the last N (the
//                                        first of each fills this process's own memory)
//
// It judges nothing; exit code 1 for a usage error or a failed connection.
#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "ConduitBaseClientAPI.h"
#include "ConduitClient.h"
#include "ConduitClientConnection.h"
#include "ConduitNodeClientAPI.h"
#include "ConduitNodeHandle.h"
#include "ConduitServerHandle.h"

namespace {

using BenchClock = std::chrono::steady_clock;

double SecondsSince(BenchClock::time_point start) {
  return std::chrono::duration<double>(BenchClock::now() - start).count();
}

int Ping(int port, int count) {
  ConduitClientConnection connection(ConduitServerId(port, "127.0.0.1"));
  ConduitBaseClientAPI base(&connection);
  if (!base.ping(10000)) {
    std::fprintf(stderr, "conduitbench: no answer to a ping on port %d\n", port);
    return 1;
  }
  const auto start = BenchClock::now();
  for (int i = 0; i < count; ++i) {
    if (!base.ping(10000)) {
      std::fprintf(stderr, "conduitbench: ping %d failed\n", i);
      return 1;
    }
  }
  std::printf("ping %d %.4f\n", count, SecondsSince(start));
  return 0;
}

// Whether the gateway answers a ping (said on standard error when it does not).
bool Answers(ConduitServerHandle& server, int port) {
  if (server.ping(10000)) return true;
  std::fprintf(stderr, "conduitbench: no gateway on port %d: %s\n", port, server.lastError());
  return false;
}

int ListRead(int port) {
  ConduitServerHandle server(ConduitServerId(port, "127.0.0.1"));
  if (!Answers(server, port)) return 1;
  const auto start = BenchClock::now();
  ConduitNodeHandle jobs(server, "/jobs");
  int count = 0;
  if (!jobs.getNumChildren(count)) {
    std::fprintf(stderr, "conduitbench: /jobs not listed: %s\n", jobs.lastError());
    return 1;
  }
  int read = 0;
  for (int i = 0; i < count; ++i) {
    ConduitNodeHandle job;
    ConduitStr info;
    if (jobs.getChild(i, job) && job.getMetaData("info", "", 0, info)) ++read;
  }
  std::printf("listread %d %.4f\n", read, SecondsSince(start));
  return read == count ? 0 : 1;
}

int JobsDocument(int port) {
  ConduitServerHandle server(ConduitServerId(port, "127.0.0.1"));
  if (!Answers(server, port)) return 1;
  const auto start = BenchClock::now();
  ConduitNodeHandle jobs(server, "/jobs");
  ConduitStr info;
  if (!jobs.getMetaData("info", "", 0, info)) {
    std::fprintf(stderr, "conduitbench: the /jobs document was not read: %s\n", jobs.lastError());
    return 1;
  }
  const double seconds = SecondsSince(start);
  const std::string text = info.c_str();
  int count = 0;
  for (size_t at = text.find("<job "); at != std::string::npos; at = text.find("<job ", at + 1)) ++count;
  std::printf("jobsdoc %d %zu %.4f\n", count, text.size(), seconds);
  return 0;
}

double Median(std::vector<double> values) {
  std::sort(values.begin(), values.end());
  const size_t n = values.size();
  return n % 2 ? values[n / 2] : (values[n / 2 - 1] + values[n / 2]) / 2;
}

// One client asking again, as a monitor showing the queue does: the listing on one
// connection, the document through the server handle, each timed alone.
int Repeat(int port, int count) {
  ConduitServerHandle server(ConduitServerId(port, "127.0.0.1"));
  if (!Answers(server, port)) return 1;
  ConduitClientConnection connection(ConduitServerId(port, "127.0.0.1"));
  ConduitNodeClientAPI node(&connection);
  ConduitNodeHandle jobs(server, "/jobs");
  std::vector<double> lists, docs;
  size_t children = 0, bytes = 0;
  for (int i = 0; i <= count; ++i) {
    ConduitNodeInterface::Children listed;
    auto start = BenchClock::now();
    if (!node.getChildren(ConduitNodeId("/jobs"), listed)) {
      std::fprintf(stderr, "conduitbench: /jobs not listed\n");
      return 1;
    }
    const double list = SecondsSince(start);
    ConduitStr info;
    start = BenchClock::now();
    if (!jobs.getMetaData("info", "", 0, info)) {
      std::fprintf(stderr, "conduitbench: the /jobs document was not read: %s\n", jobs.lastError());
      return 1;
    }
    const double doc = SecondsSince(start);
    children = listed.size();
    bytes = std::strlen(info.c_str());
    if (i > 0) {
      lists.push_back(list);
      docs.push_back(doc);
    }
  }
  std::printf("repeat %zu %zu %.4f %.4f\n", children, bytes, Median(lists), Median(docs));
  return 0;
}

// Every client's thread is started and waiting before the clock starts; then all are let
// go at once, so the figure holds the clients' logins and listings, not the start-up of 500
// threads in this process (which took up to a second on a busy machine and spread the
// clients out). The threads are left behind at the limit (a call may wait much longer than
// the measurement): the figures are printed and the process ends without joining them.
[[noreturn]] void Clients(int port, int count, int seconds) {
  struct Shared {
    std::mutex mutex;
    std::condition_variable changed;
    int waiting = 0;  // guarded by mutex
    bool go = false;  // guarded by mutex
    BenchClock::time_point start;
    BenchClock::time_point limit;
    std::atomic<int> answered{0};
    std::atomic<int64_t> lastNs{0};
  };
  auto shared = std::make_shared<Shared>();
  for (int i = 0; i < count; ++i) {
    std::thread([port, shared] {
      {
        std::unique_lock<std::mutex> lock(shared->mutex);
        ++shared->waiting;
        shared->changed.notify_all();
        shared->changed.wait(lock, [&] { return shared->go; });
      }
      ConduitClientConnection connection(ConduitServerId(port, "127.0.0.1"));
      ConduitNodeClientAPI node(&connection);
      ConduitNodeInterface::Children children;
      while (BenchClock::now() < shared->limit) {
        if (node.getChildren(ConduitNodeId("/jobs"), children)) {
          const int64_t ns =
              std::chrono::duration_cast<std::chrono::nanoseconds>(BenchClock::now() - shared->start).count();
          int64_t seen = shared->lastNs.load();
          while (ns > seen && !shared->lastNs.compare_exchange_weak(seen, ns)) {
          }
          ++shared->answered;
          return;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
      }
    }).detach();
  }
  {
    std::unique_lock<std::mutex> lock(shared->mutex);
    shared->changed.wait(lock, [&] { return shared->waiting == count; });
    shared->start = BenchClock::now();
    shared->limit = shared->start + std::chrono::seconds(seconds);
    shared->go = true;
  }
  shared->changed.notify_all();
  while (shared->answered.load() < count && BenchClock::now() < shared->limit) {
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  const int done = shared->answered.load();
  const double until = done == count ? static_cast<double>(shared->lastNs.load()) / 1e9 : SecondsSince(shared->start);
  std::printf("clients %d %d %.4f\n", done, count, until);
  std::fflush(stdout);
  std::_Exit(0);
}

int Usage() {
  std::fprintf(stderr,
               "usage: conduitbench ping PORT N | listread PORT | jobsdoc PORT | clients PORT N SECONDS | repeat PORT N\n");
  return 1;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 3) return Usage();
  const std::string what = argv[1];
  const int port = std::atoi(argv[2]);
  if (port <= 0) return Usage();
  if (!ConduitClientInit()) {
    std::fprintf(stderr, "conduitbench: the Conduit client library did not start\n");
    return 1;
  }
  int code = 1;
  if (what == "ping" && argc == 4) {
    code = Ping(port, std::max(1, std::atoi(argv[3])));
  } else if (what == "listread" && argc == 3) {
    code = ListRead(port);
  } else if (what == "jobsdoc" && argc == 3) {
    code = JobsDocument(port);
  } else if (what == "clients" && argc == 5) {
    Clients(port, std::max(1, std::atoi(argv[3])), std::max(1, std::atoi(argv[4])));
  } else if (what == "repeat" && argc == 4) {
    code = Repeat(port, std::max(1, std::atoi(argv[3])));
  } else {
    code = Usage();
  }
  ConduitClientUninit();
  return code;
}
