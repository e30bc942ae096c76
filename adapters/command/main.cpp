// taskrunner: the adapter that carries out command-line jobs on a render server.
// One run carries out one adapter operation (see command_job_context.h); the exit code
// is the operation's result, 0 or -1 (which the host receives as 255).
//
// taskrunner is a program of its own beside the system: it links nothing of farmcore, keeps
// its code in the namespace fc::taskrunner and names its files in snake_case; its small
// container helper (StringList) takes the standard library's lower-case method names.
#include <fcntl.h>
#include <unistd.h>

#include <cstdio>
#include <string>
#include <vector>

#include "adapters/command/command_job_context.h"
#include "adapters/command/task_process.h"

int main(int argc, char** argv) {
  fc::taskrunner::WatchStarter();
  // A task's output pipe must not land on a closed standard descriptor.
  for (int fd = 0; fd <= 2; ++fd) {
    if (fcntl(fd, F_GETFD) < 0) open("/dev/null", fd == 0 ? O_RDONLY : O_WRONLY);
  }
  std::vector<std::string> args(argv + 1, argv + argc);
  // Run by hand: "--help" or "-h" prints the usage (exit code 0); a long option it does not
  // take is refused with it. The render server's adapter host passes only its own options.
  static const char kUsage[] =
      "usage: taskrunner -o <operation> [-j <details file>] [-s <first task>] [-n <task count>]\n"
      "                  [-e <elapsed ms>] [-a <archive>] [-l <level>] [-u <user>] [-d <encoding>]\n"
      "  The command-job adapter: the render server runs it once per adapter operation\n"
      "  (GetInfo, NewTask, PingTask, ...).\n";
  if (!args.empty() && (args[0] == "--help" || args[0] == "-h")) {
    fputs(kUsage, stdout);
    return 0;
  }
  for (const std::string& arg : args) {
    if (arg == "--") break;
    if (arg.size() > 2 && arg.compare(0, 2, "--") == 0) {
      fprintf(stderr, "taskrunner: unknown option '%s'\n%s", arg.c_str(), kUsage);
      return 255;
    }
  }
  fc::taskrunner::CommandJobContext context;
  context.ParseOptions(args);
  return context.Dispatch();
}
