// CoProcess: one process id and the name of that process.
// The name is the program's name as the system lists it (on Linux without an extension);
// it goes into the remote-call login record. Failures are posted at error level and
// answered with false, never thrown.
#pragma once

#include <string>

namespace Conduit {

class CoProcess {
 public:
  CoProcess();  // the current process
  explicit CoProcess(int pid);
  CoProcess(const CoProcess&) = default;
  CoProcess& operator=(const CoProcess&) = default;

  bool getId(int& pid) const {
    pid = pid_;
    return true;
  }
  bool getName(std::string& name) const;

 private:
  int pid_;
};

}  // namespace Conduit
