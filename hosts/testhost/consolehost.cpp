// managerhost and serverhost: console hosts of the manager core and the render-server core,
// built from this one source (FC_HOST_MANAGER selects the manager).
//
//   managerhost --root <folder>
//   serverhost --root <folder>
//
// The installation root (NW_ROOT_PATH) is the given folder: the configuration file, the
// program's log and its folders (jobs, servers, drop box and archive for the manager; the work
// folder and "Adapters" for the render server) live below it. The program creates the core
// through its factory, initialises it, runs its start call on a thread of its own and prints
// every log line on the standard output ("TAG text"). A SIGTERM or SIGINT makes a full close
// (the manager tells its clients it is going down and saves jobs and configuration; the server
// tells its manager and shuts its current job down); so does the core ending on its own.
//
// Exit codes: 0 after a stop signal; 1 for a bad command line; 2 when creation or
// initialisation failed; 3 when the core ended by itself (its port was taken, or it failed).

#include <pthread.h>
#include <signal.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <mutex>
#include <string>
#include <thread>

#include "foundation/core/globallog.h"
#include "foundation/core/textcodec.h"
#include "foundation/system/syspath.h"
#include "hosts/hostcore.h"
#include "platform/thread/threadname.h"

namespace {

using namespace hostcore;

#ifdef FC_HOST_MANAGER
constexpr const char* kProgram = "managerhost";
constexpr const char* kAcceptThreadName = "mgr-accept";
#else
constexpr const char* kProgram = "serverhost";
constexpr const char* kAcceptThreadName = "srv-accept";
#endif

// Prints each log line with its level tag; lines from several threads do not interleave.
class ConsoleLog : public nrSysLogCB {
 public:
  void Log(uint32_t level, const wchar_t* text) override {
    const std::string line =
        fc::WideToUtf8(nrSysLogBase::LevelTag(level)) + " " + fc::WideToUtf8(text != nullptr ? text : L"") + "\n";
    std::lock_guard<std::mutex> guard(lock_);
    std::fwrite(line.data(), 1, line.size(), stdout);
    std::fflush(stdout);
  }
  void LogComplete() override {}

 private:
  std::mutex lock_;
};

int Usage() {
  std::fprintf(stderr, "usage: %s --root <folder>\n", kProgram);
  return 1;
}

}  // namespace

int main(int argc, char** argv) {
  std::string root;
  for (int i = 1; i < argc; ++i) {
    if (std::strcmp(argv[i], "--root") == 0 && i + 1 < argc) {
      root = argv[++i];
    } else {
      return Usage();
    }
  }
  if (root.empty()) return Usage();
  if (root.back() != '/') root += '/';
  ::setenv("NW_ROOT_PATH", root.c_str(), 1);
  nrReadPathEnvironment();

  // The stop signals are taken by this thread alone (sigtimedwait below); every thread the
  // core starts inherits the blocked mask (adapters a server runs start with an empty one).
  sigset_t stopSignals;
  sigemptyset(&stopSignals);
  sigaddset(&stopSignals, SIGTERM);
  sigaddset(&stopSignals, SIGINT);
  pthread_sigmask(SIG_BLOCK, &stopSignals, nullptr);

  ConsoleLog console;
  QS_SetDefaultLoggerCB(&console);
  Core* core = CreateCore();
  if (core == nullptr) return 2;
  const std::wstring folder = fc::Utf8ToWide(root);
  if (!core->Init(folder.c_str(), nullptr, &console)) {
    DestroyCore(core);
    QS_SetDefaultLoggerCB(nullptr);
    return 2;
  }
  core->LoadResourceDll(false);

  std::atomic<bool> ended{false};
  std::thread runner([&] {
    fcplatform::SetCurrentThreadName(kAcceptThreadName);
    RunCore(core);
    ended = true;
  });

  bool signalled = false;
  while (!ended) {
    const timespec slice{0, 100 * 1000 * 1000};
    const int sig = sigtimedwait(&stopSignals, nullptr, &slice);
    if (sig == SIGTERM || sig == SIGINT) {
      signalled = true;
      break;
    }
  }
  CloseCore(core);
  runner.join();
  DestroyCore(core);
  QS_SetDefaultLoggerCB(nullptr);
  return signalled ? 0 : 3;
}
