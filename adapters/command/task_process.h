// Running one task's command and ending everything it started.
//
// A task process is spawned from an argument vector (no shell) in a process group of its
// own, with stdin on /dev/null and stdout and stderr both on one pipe whose write end the
// adapter closes at once, so the pipe reports end of file when the last writer is gone.
// The adapter is a child subreaper: a descendant whose parent dies (a daemon that forked
// away, a process that left the group with setsid) is re-parented to the adapter instead
// of to init. When the task's own process has ended, the adapter kills its process group,
// then kills and reaps every child it still has until none is left: nothing a task starts
// survives the task. The output still in the pipe is relayed before the task is left.
//
// SIGTERM, SIGINT and SIGHUP stop the running task the same way (the adapter host may end
// a run early); they are held blocked except while the adapter waits for the task. The
// death of the render server that started the adapter stops it too (SIGTERM as its
// parent-death signal, and a changed parent where that signal could not be set).
//
// Everything here is meant for taskrunner's single thread.
#pragma once

#include <sys/types.h>

#include <cstddef>
#include <functional>
#include <string>
#include <vector>

namespace fc::taskrunner {

// Cuts a byte stream into the lines the adapter relays. A line feed ends a line and is
// not kept; a line that reaches kMaxLineBytes bytes is relayed at once and the stream goes
// on in a new line. A cut never splits a UTF-8 character: the bytes of a character that
// would be cut begin the next line instead.
class OutputLineSplitter {
 public:
  static constexpr size_t kMaxLineBytes = 999;

  explicit OutputLineSplitter(std::function<void(const std::string&)> onLine)
      : onLine_(std::move(onLine)) {}

  void Feed(const char* data, size_t size);
  // Relays the bytes of an unfinished last line, if any.
  void Finish();

 private:
  std::function<void(const std::string&)> onLine_;
  std::string line_;
};

// Process-wide preparation before tasks run: become a child subreaper, mark every
// inherited descriptor close-on-exec, ignore SIGPIPE, and take SIGTERM, SIGINT and SIGHUP
// as stop requests. Returns false (with errno) when the subreaper cannot be set.
bool PrepareTaskSupervision();

// The stop signal received (SIGTERM, SIGINT or SIGHUP), or 0.
int StopSignal();

// Notes the process that started the adapter (the render server) and asks for SIGTERM when
// it dies, which stops the running task like any stop signal. Called first thing.
void WatchStarter();
// Whether that process has gone (this adapter was handed to another parent): a render
// server killed in any way ends its block, and no further task of it starts.
bool StarterGone();

struct TaskEnd {
  bool stopped = false;     // a stop signal ended the task
  int stopSignal = 0;
  bool signaled = false;    // the task's process died by a signal
  int exitCode = 0;         // its exit code, or 128 + signal number when signaled
  bool cleanedUp = true;    // every process the task left behind was ended and reaped
};

class TaskProcess {
 public:
  TaskProcess() = default;
  ~TaskProcess();
  TaskProcess(const TaskProcess&) = delete;
  TaskProcess& operator=(const TaskProcess&) = delete;

  // Creates the output pipe. Returns 0 or an errno value.
  int OpenPipe();
  // Starts `argv` (searched on PATH when argv[0] has no "/") in the current directory.
  // Returns 0 or an errno value (ENOENT for an empty argument vector).
  int Start(const std::vector<std::string>& argv);
  pid_t pid() const { return pid_; }

  // Relays the output through `splitter` until the process has ended (or a stop signal
  // came), then ends every process the task left behind and relays what is still in the
  // pipe.
  TaskEnd Relay(OutputLineSplitter& splitter);

 private:
  // Relays what the pipe holds now, up to about `limit` bytes.
  void ReadAvailable(OutputLineSplitter& splitter, size_t limit);

  int readFd_ = -1;
  int writeFd_ = -1;
  int pidFd_ = -1;
  pid_t pid_ = -1;
  bool pipeOpen_ = false;
};

// Kills the process group `group` and every child of this process, reaping them until no
// child is left. Returns false when a process could not be ended within a few seconds.
bool EndAllChildren(pid_t group);

}  // namespace fc::taskrunner
