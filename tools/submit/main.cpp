// tasksubmit: submits one command-line job (or one per server) to the render queue through
// the manager's Conduit gateway, and with -progress follows it to its end.
//
// Exit codes: 0 submitted (and, with -progress, done or cancelled with Ctrl-C), or the usage
// asked for with --help or -h; 1 usage (no argument, -?);
// 2 invalid command line; 3 task list; 4 job parameters; 5 attachment; 6 submission;
// 7 progress (ended prematurely, follow lost, or cancel failed); 8 Conduit client library.
#include <cstdio>

#include "ConduitClient.h"
#include "tools/submit/task_submitter.h"

namespace {

int Run(int argc, char** argv) {
  ConduitClient client;
  tasksubmit::TaskSubmitter submitter;
  if (!submitter.ParseCommandLine(argc, argv)) return submitter.helpAsked() ? 0 : 1;
  submitter.PrintSummary();
  if (!submitter.Validate()) return 2;
  if (!submitter.LoadTaskList()) return 3;
  if (!submitter.LoadJobParameters()) return 4;
  if (!submitter.PackAttachment()) return 5;
  if (!client.init()) {
    std::printf("Unable to initialize Conduit client API.\n");
    return 8;
  }
  if (!submitter.Submit()) return 6;
  if (!submitter.MonitorProgress()) return 7;
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  std::setvbuf(stdout, nullptr, _IONBF, 0);
  return Run(argc, argv);
}
