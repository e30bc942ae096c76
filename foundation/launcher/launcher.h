// Launcher: runs one program with captured output, an exit code and an optional run limit.
//
// The argument vector is executed directly (no shell), so no argument text can change
// what runs. Each launch starts in its own process group; a run that outlives its limit,
// and Terminate, kill the whole group, so programs the launched one started go with it.
// A launched program is asked to end (SIGTERM) when the thread that launched it ends, and
// so whenever the caller's process dies, whatever killed it: the launching thread must
// outlive the run (every caller waits for its runs).
// Every child is reaped: a process that is still held when the next Launch or Attach
// replaces it is collected later, and one still running when the launcher is destroyed is
// killed with its group and collected.
//
// Standard output and standard error are captured in anonymous in-memory files (nothing
// is ever left in a temporary folder) and read back as text when the process has ended:
// UTF-8 unless a byte-order mark says UTF-16LE, CR LF read as LF. Descriptors are
// close-on-exec, so the program inherits only its standard streams (stdin is the
// caller's). The exit code is the program's; 255 reads as 0xFFFFFFFF (-1), and a program
// ended by a signal reads as 128 plus the signal number.
//
// A launcher is used by one thread at a time; the cancel flag of Wait may be set by any
// thread. gProcessStartTicks and gUptimeTicks read process ages from /proc, so that a caller
// can tell a process from a later one that took its number.
#pragma once

#include <sys/types.h>

#include <atomic>
#include <cstdint>
#include <vector>

#include "foundation/core/cstr.h"
#include "foundation/core/sync.h"

class Launcher {
 public:
  Launcher(bool captureStdout, bool captureStderr);
  virtual ~Launcher();
  Launcher(const Launcher&) = delete;
  Launcher& operator=(const Launcher&) = delete;

  // Starts the null-terminated argument vector without waiting. argv[0] is the program:
  // a path, or a name looked up in PATH. A program that cannot be started leaves no
  // process and "CreateProcess failed\n: <reason>" in the error text.
  virtual void Launch(const wchar_t* const* argv);
  // Sets the run limit to timeoutMs and starts it, launches, and with wait true waits for
  // the end without a limit of its own.
  void Execute(const wchar_t* const* argv, bool wait, uint32_t timeoutMs);
  // Waits for the end of the process: true when it ended (or outlived the run limit and
  // was killed); false when ms (0xFFFFFFFF: no limit) passed or *cancel became true first,
  // the process then still running.
  bool Wait(uint32_t ms, const std::atomic<bool>* cancel);
  // Kills the process with its group, collects it and reads the standard-error capture
  // into the error text; the exit code stays as it was.
  void Terminate();
  // Asks the process and its group to end (SIGTERM), for a Wait that gives them a grace
  // time before Terminate; nothing when no process is held.
  void AskToEnd();
  // Reads the standard-error, then the standard-output capture into their texts.
  void CollectOutput();
  // Takes over a running process by id (not the caller's own process, not pid 1): Wait
  // and Terminate then work on it, without capture. Its exit code is known only when it
  // is a child of the caller.
  bool Attach(uint32_t processId);
  // Milliseconds since the run limit started while it is active, else 0.
  uint32_t Elapsed();
  uint32_t ExitCode() const { return exitCode_; }

  // The quoted argument line of the last Launch, for logs and messages.
  const QSString::CStr& CommandText() const { return command_; }
  const QSString::CStr& OutputText() const { return output_; }
  const QSString::CStr& ErrorText() const { return error_; }
  // The process held (0 when none).
  pid_t ProcessId() const { return pid_; }

  // The new process's steps before it runs the program: each is checked, and one that fails
  // ends the process; Launch then holds no process and the error text says "CreateProcess
  // failed\n: <step> failed in the new process: <reason>". For tests: the step that the
  // next launches make fail (kNone: none), by giving it an argument the system refuses.
  enum class ChildStepForTests { kNone = 0, kProcessGroup, kParentDeathSignal, kStandardOutput, kStandardError };
  static void FailChildStepForTests(ChildStepForTests step);

 protected:
  QSString::CStr command_;
  QSString::CStr output_;
  QSString::CStr error_;

 private:
  // One poll of Wait: true when no process is held or it has ended (and was collected).
  bool Poll();
  // Collects the held process after its end: exit code (when known), captures.
  void Finish(bool exitKnown, int status);
  void ReleaseProcess();
  void ReapReleased(bool kill);
  void ReadCapture(int& fd, QSString::CStr& target);
  void CloseHandles();

  const bool captureStdout_;
  const bool captureStderr_;
  pid_t pid_ = 0;
  int pidfd_ = -1;
  bool attached_ = false;  // the process is not the launcher's own child
  int stdoutFd_ = -1;
  int stderrFd_ = -1;
  uint32_t exitCode_ = 0;
  bool runActive_ = false;
  Timer runTimer_{2000};
  std::vector<pid_t> released_;  // own children no longer held, not yet collected
};

// Process ages on the kernel's clock of /proc, in clock ticks since boot: when a process
// started (0 when it cannot be read, a pid of 0 or less included), and now.
uint64_t gProcessStartTicks(pid_t pid);
uint64_t gUptimeTicks();
