// cobase_probe: runs one behaviour of the Conduit base in a process of its own, so that tests
// (and a person at a shell) can see what the environment settings read at start-up change.
//   cobase_probe throw                      fires an exception: "what: ..." and "expert: ..."
//   cobase_probe post <level> <text>        posts text at user|error|warn|notice|debug
//   cobase_probe envhtml                    the settings registry as an HTML table
//   cobase_probe env                        the values the probe's own settings read
//   cobase_probe wait <ms> [--signal-after <ms>]
//                                           a timed condition wait: "signalled|timeout <ms left>"
//   cobase_probe threads                    a "Worker" and a "Job Exec 3" thread run and are joined
//   cobase_probe sort <name>...             the names in natural order
#include <algorithm>
#include <cstdio>
#include <cstring>
#include <iostream>
#include <string>
#include <vector>

#include "ipc/CoConditionSignal.h"
#include "loggerBase/CoMsg.h"
#include "loggerBase/EnvVar.h"
#include "osal/CoException.h"
#include "osal/CoTime.h"
#include "osal/StringUtil.h"
#include "threads/CoThreadLinux.h"
#include "threads/CoThreadMgr.h"

using namespace Conduit;

namespace {

// Two records of one variable with different defaults show whether the variable was read.
EnvVar<bool> flagFalse = {"COBASE_PROBE_FLAG", false, nullptr, 0, false, false, false};
EnvVar<bool> flagTrue = {"COBASE_PROBE_FLAG", false, nullptr, 0, true, true, false};
EnvVar<int> count = {"COBASE_PROBE_COUNT", false, nullptr, 0, 42, 42, false};
EnvVar<std::string> word = {"COBASE_PROBE_WORD", false, nullptr, 0, "none", nullptr, false};
RegEnvVar<bool> flagFalseReg(__FILE__, flagFalse);
RegEnvVar<bool> flagTrueReg(__FILE__, flagTrue);
RegEnvVar<int> countReg(__FILE__, count);
RegEnvVar<std::string> wordReg(__FILE__, word);

int usage() {
  std::fprintf(stderr, "usage: cobase_probe throw|post|envhtml|env|wait|threads|sort ...\n");
  return 2;
}

int doThrow() {
  try {
    CoException(__LINE__, __FILE__).fire("boom", "code %d", 7);
  } catch (const CoException& e) {
    std::printf("what: %s\nexpert: %s\n", e.what(), e.expertData());
  }
  return 0;
}

int doPost(const std::string& level, const std::string& text) {
  CoMsg::PostFunction post = nullptr;
  if (level == "user") post = CoMsg::postUser;
  if (level == "error") post = CoMsg::postError;
  if (level == "warn") post = CoMsg::postWarning;
  if (level == "notice") post = CoMsg::postNotice;
  if (level == "debug") post = CoMsg::postDebug;
  if (post == nullptr) return usage();
  CoMsgBuilder<0>(__FILE__, __LINE__, post)("%s", text.c_str());
  return 0;
}

int doEnv() {
  std::printf("flag=%d/%d count=%d word=%s level=%d verbose=%d exceptions=%d threaddebug=%d\n",
              flagFalse.get() ? 1 : 0, flagTrue.get() ? 1 : 0, count.get(), word.get().c_str(),
              static_cast<int>(CoMsg::filterLevel()), CoMsg::verboseFlag() ? 1 : 0,
              CoException::verboseExceptions() ? 1 : 0, coThreadDebug() ? 1 : 0);
  return 0;
}

struct SignalAfter {
  CoConditionSignal* condition;
  int delayMs;
};

void signalLater(void* arg) {
  auto* s = static_cast<SignalAfter*>(arg);
  CoTime::sleepMs(s->delayMs);
  s->condition->lock();
  s->condition->signal();
  s->condition->unlock();
}

int doWait(int ms, int signalAfterMs) {
  CoConditionSignal condition;
  SignalAfter job{&condition, signalAfterMs};
  CoThread* signaller = nullptr;
  condition.lock();
  if (signalAfterMs >= 0) signaller = &CoThreadMgr::getInstance().createThread("Signaller", signalLater, &job);
  int left = ms;
  bool signalled = condition.waitForSignal(&left);
  condition.unlock();
  std::printf("%s %d\n", signalled ? "signalled" : "timeout", left);
  if (signaller != nullptr) {
    signaller->join();
    delete signaller;
  }
  return 0;
}

void work(void* arg) { *static_cast<int*>(arg) += 1; }

int doThreads() {
  // With ZT_THREAD_DEBUG the debug lines are wanted too, unless ZT_MSG_LEVEL says otherwise.
  if (coThreadDebug()) CoMsg::setDefaultFilterLevel(CoMsg::DEBUGGING_LEVEL);
  CoThreadMgr& mgr = CoThreadMgr::getInstance();
  int runs = 0;
  for (const char* name : {"Worker", "Job Exec 3"}) {
    CoThread& t = mgr.createThread(name, work, &runs);
    t.join();
    delete &t;
  }
  CoThread* main = mgr.getMainThread();
  std::printf("runs=%d main=%s level=%d\n", runs, main != nullptr ? main->getName() : "-",
              main != nullptr ? main->getPriority() : -1);
  return runs == 2 ? 0 : 1;
}

int doSort(std::vector<std::string> names) {
  std::sort(names.begin(), names.end(), AlphaNumStringSorter());
  for (size_t i = 0; i < names.size(); ++i) std::printf("%s%s", i ? " " : "", names[i].c_str());
  std::printf("\n");
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 2) return usage();
  const std::string command = argv[1];
  if (command == "throw") return doThrow();
  if (command == "post" && argc == 4) return doPost(argv[2], argv[3]);
  if (command == "envhtml") {
    EnvVarRegistry::getInstance().dumpHtml(std::cout);
    std::cout << std::endl;
    return 0;
  }
  if (command == "env") return doEnv();
  if (command == "wait" && (argc == 3 || (argc == 5 && std::strcmp(argv[3], "--signal-after") == 0)))
    return doWait(std::atoi(argv[2]), argc == 5 ? std::atoi(argv[4]) : -1);
  if (command == "threads") return doThreads();
  if (command == "sort") return doSort(std::vector<std::string>(argv + 2, argv + argc));
  return usage();
}
