// CoProcess: the process id and the program name of a process, read from the system.
#include "osal/CoProcess.h"

#include <unistd.h>

#include <cstdio>

#include "loggerBase/CoMsg.h"

namespace Conduit {

CoProcess::CoProcess() : pid_(static_cast<int>(getpid())) {}

CoProcess::CoProcess(int pid) : pid_(pid) {}

bool CoProcess::getName(std::string& name) const {
  // The base name of the executable; /proc/<pid>/comm (cut to 15 characters by the kernel)
  // when the executable link cannot be read (another user's process).
  char path[64];
  std::snprintf(path, sizeof(path), "/proc/%d/exe", pid_);
  char target[4096];
  ssize_t n = readlink(path, target, sizeof(target) - 1);
  if (n > 0) {
    std::string full(target, static_cast<size_t>(n));
    const std::string deleted = " (deleted)";
    if (full.size() > deleted.size() &&
        full.compare(full.size() - deleted.size(), deleted.size(), deleted) == 0)
      full.resize(full.size() - deleted.size());
    size_t slash = full.rfind('/');
    name = slash == std::string::npos ? full : full.substr(slash + 1);
    return true;
  }
  std::snprintf(path, sizeof(path), "/proc/%d/comm", pid_);
  FILE* f = std::fopen(path, "re");
  if (f == nullptr) {
    CoMsgBuilder<0>(__FILE__, __LINE__, CoMsg::postError)("Could not open process handle for '%d'", pid_);
    return false;
  }
  char comm[64];
  bool ok = std::fgets(comm, sizeof(comm), f) != nullptr;
  std::fclose(f);
  if (!ok) {
    CoMsgBuilder<0>(__FILE__, __LINE__, CoMsg::postError)("Could not retrieve module base name for '%d'", pid_);
    return false;
  }
  std::string text(comm);
  while (!text.empty() && (text.back() == '\n' || text.back() == '\r')) text.pop_back();
  name = text;
  return true;
}

}  // namespace Conduit
