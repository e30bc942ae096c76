// taskrunner: the adapter that carries out command-line jobs on a render server.
// One run carries out one adapter operation (see command_job_context.h); the exit code
// is the operation's result, 0 or -1 (which the host receives as 255).
//
// taskrunner is a program of its own beside the system: it links nothing of farmcore, keeps
// its code in the namespace fc::taskrunner and names its files in snake_case; its small
// container helper (StringList) takes the standard library's lower-case method names.
#include <fcntl.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "adapters/command/command_job_context.h"

int main(int argc, char** argv) {
  // A task's output pipe must not land on a closed standard descriptor.
  for (int fd = 0; fd <= 2; ++fd) {
    if (fcntl(fd, F_GETFD) < 0) open("/dev/null", fd == 0 ? O_RDONLY : O_WRONLY);
  }
  std::vector<std::string> args(argv + 1, argv + argc);
  fc::taskrunner::CommandJobContext context;
  context.ParseOptions(args);
  return context.Dispatch();
}
