// Spawning a task's process in a group of its own, relaying its output, and ending the
// whole group when the task ends or is stopped.
#include "adapters/command/task_process.h"

#include <dirent.h>
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/prctl.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <chrono>
#include <cstdlib>
#include <fstream>
#include <sstream>

extern char** environ;

namespace fc::taskrunner {

namespace {

volatile sig_atomic_t g_stopSignal = 0;
pid_t g_starter = 0;  // the process that started this adapter (0: not noted)

void OnStopSignal(int signal) { g_stopSignal = signal; }

sigset_t StopSignalSet() {
  sigset_t set;
  sigemptyset(&set);
  sigaddset(&set, SIGTERM);
  sigaddset(&set, SIGINT);
  sigaddset(&set, SIGHUP);
  return set;
}

// Number of bytes at the end of `line` that begin a UTF-8 character they do not complete.
size_t IncompleteUtf8Tail(const std::string& line) {
  size_t continuation = 0;
  while (continuation < 3 && continuation < line.size() &&
         (static_cast<unsigned char>(line[line.size() - 1 - continuation]) & 0xC0) == 0x80) {
    ++continuation;
  }
  if (continuation == line.size()) return 0;
  const unsigned char lead = static_cast<unsigned char>(line[line.size() - 1 - continuation]);
  size_t length = 1;
  if ((lead & 0xE0) == 0xC0) length = 2;
  else if ((lead & 0xF0) == 0xE0) length = 3;
  else if ((lead & 0xF8) == 0xF0) length = 4;
  return length > continuation + 1 ? continuation + 1 : 0;
}

// The process ids of this process's children.
std::vector<pid_t> ChildrenOfSelf() {
  std::vector<pid_t> children;
  const pid_t self = getpid();
  std::ifstream list("/proc/self/task/" + std::to_string(self) + "/children");
  if (list) {
    long pid = 0;
    while (list >> pid) children.push_back(static_cast<pid_t>(pid));
    return children;
  }
  // Kernels without the children file: look for our pid as the parent in every stat line.
  DIR* proc = opendir("/proc");
  if (proc == nullptr) return children;
  while (dirent* entry = readdir(proc)) {
    if (entry->d_name[0] < '0' || entry->d_name[0] > '9') continue;
    std::ifstream statFile(std::string("/proc/") + entry->d_name + "/stat");
    std::string stat;
    if (!std::getline(statFile, stat)) continue;
    const size_t commEnd = stat.rfind(')');
    if (commEnd == std::string::npos) continue;
    std::istringstream fields(stat.substr(commEnd + 1));
    std::string state;
    long parent = 0;
    if (fields >> state >> parent && parent == self) {
      children.push_back(static_cast<pid_t>(std::atol(entry->d_name)));
    }
  }
  closedir(proc);
  return children;
}

void MarkInheritedDescriptorsCloseOnExec() {
  DIR* fds = opendir("/proc/self/fd");
  if (fds == nullptr) return;
  const int own = dirfd(fds);
  while (dirent* entry = readdir(fds)) {
    if (entry->d_name[0] < '0' || entry->d_name[0] > '9') continue;
    const int fd = std::atoi(entry->d_name);
    if (fd <= 2 || fd == own) continue;
    const int flags = fcntl(fd, F_GETFD);
    if (flags >= 0) fcntl(fd, F_SETFD, flags | FD_CLOEXEC);
  }
  closedir(fds);
}

}  // namespace

void OutputLineSplitter::Feed(const char* data, size_t size) {
  for (size_t i = 0; i < size; ++i) {
    if (data[i] == '\n') {
      onLine_(line_);
      line_.clear();
      continue;
    }
    line_ += data[i];
    if (line_.size() >= kMaxLineBytes) {
      const size_t carry = IncompleteUtf8Tail(line_);
      std::string next = line_.substr(line_.size() - carry);
      line_.resize(line_.size() - carry);
      onLine_(line_);
      line_ = std::move(next);
    }
  }
}

void OutputLineSplitter::Finish() {
  if (!line_.empty()) onLine_(line_);
  line_.clear();
}

bool PrepareTaskSupervision() {
  MarkInheritedDescriptorsCloseOnExec();
  signal(SIGPIPE, SIG_IGN);
  struct sigaction action = {};
  action.sa_handler = OnStopSignal;
  sigemptyset(&action.sa_mask);
  const sigset_t stopSet = StopSignalSet();
  sigprocmask(SIG_BLOCK, &stopSet, nullptr);
  sigaction(SIGTERM, &action, nullptr);
  sigaction(SIGINT, &action, nullptr);
  sigaction(SIGHUP, &action, nullptr);
  return prctl(PR_SET_CHILD_SUBREAPER, 1, 0, 0, 0) == 0;
}

void WatchStarter() {
  g_starter = getppid();
  // Asked to end (and so to end its task) when the starter dies; a starter already gone
  // shows as a changed parent.
  prctl(PR_SET_PDEATHSIG, SIGTERM);
}

bool StarterGone() { return g_starter != 0 && getppid() != g_starter; }

int StopSignal() {
  if (g_stopSignal == 0) {
    // A stop signal that came while it was blocked is still pending: take it now.
    const sigset_t stopSet = StopSignalSet();
    const timespec none = {0, 0};
    const int pending = sigtimedwait(&stopSet, nullptr, &none);
    if (pending > 0) g_stopSignal = pending;
  }
  return g_stopSignal;
}

TaskProcess::~TaskProcess() {
  if (readFd_ >= 0) close(readFd_);
  if (writeFd_ >= 0) close(writeFd_);
  if (pidFd_ >= 0) close(pidFd_);
}

int TaskProcess::OpenPipe() {
  int fds[2];
  if (pipe2(fds, O_CLOEXEC) != 0) return errno;
  readFd_ = fds[0];
  writeFd_ = fds[1];
  pipeOpen_ = true;
  return 0;
}

int TaskProcess::Start(const std::vector<std::string>& argv) {
  if (argv.empty()) {
    close(writeFd_);
    writeFd_ = -1;
    return ENOENT;
  }
  std::vector<char*> cargv;
  for (const std::string& arg : argv) cargv.push_back(const_cast<char*>(arg.c_str()));
  cargv.push_back(nullptr);

  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_adddup2(&actions, writeFd_, 1);
  posix_spawn_file_actions_adddup2(&actions, writeFd_, 2);

  posix_spawnattr_t attr;
  posix_spawnattr_init(&attr);
  posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETPGROUP | POSIX_SPAWN_SETSIGMASK |
                                      POSIX_SPAWN_SETSIGDEF);
  posix_spawnattr_setpgroup(&attr, 0);
  sigset_t none;
  sigemptyset(&none);
  posix_spawnattr_setsigmask(&attr, &none);
  sigset_t defaults = StopSignalSet();
  sigaddset(&defaults, SIGPIPE);
  posix_spawnattr_setsigdefault(&attr, &defaults);

  const int rc = posix_spawnp(&pid_, cargv[0], &actions, &attr, cargv.data(), environ);
  posix_spawnattr_destroy(&attr);
  posix_spawn_file_actions_destroy(&actions);
  // Only the task may hold the write end, or the pipe never reports end of file.
  close(writeFd_);
  writeFd_ = -1;
  if (rc != 0) {
    pid_ = -1;
    return rc;
  }
  // The process descriptor (close-on-exec by nature) wakes the relay when the task ends.
  pidFd_ = static_cast<int>(syscall(SYS_pidfd_open, pid_, 0));
  return 0;
}

void TaskProcess::ReadAvailable(OutputLineSplitter& splitter, size_t limit) {
  char buffer[4096];
  size_t total = 0;
  while (pipeOpen_ && total < limit) {
    const ssize_t got = read(readFd_, buffer, sizeof buffer);
    if (got > 0) {
      splitter.Feed(buffer, static_cast<size_t>(got));
      total += static_cast<size_t>(got);
    } else if (got == 0) {
      pipeOpen_ = false;
    } else if (errno != EINTR) {
      if (errno != EAGAIN) pipeOpen_ = false;
      return;
    }
  }
}

TaskEnd TaskProcess::Relay(OutputLineSplitter& splitter) {
  TaskEnd end;
  fcntl(readFd_, F_SETFL, fcntl(readFd_, F_GETFL) | O_NONBLOCK);
  sigset_t waitMask;
  sigprocmask(SIG_SETMASK, nullptr, &waitMask);
  // The stop signals, blocked elsewhere, are let in only while waiting here.
  sigdelset(&waitMask, SIGTERM);
  sigdelset(&waitMask, SIGINT);
  sigdelset(&waitMask, SIGHUP);

  bool exited = false;
  int status = 0;
  while (!exited) {
    pollfd fds[2];
    nfds_t count = 0;
    if (pipeOpen_) fds[count++] = {readFd_, POLLIN, 0};
    if (pidFd_ >= 0) fds[count++] = {pidFd_, POLLIN, 0};
    // Without a process descriptor the end of the process is looked for every 10 ms; the
    // starter is looked for every 200 ms.
    const timespec tick = {0, (pidFd_ >= 0 ? 200 : 10) * 1000 * 1000};
    ppoll(fds, count, &tick, &waitMask);
    if (StopSignal() != 0 || StarterGone()) {
      end.stopped = true;
      end.stopSignal = StopSignal() != 0 ? StopSignal() : SIGTERM;
      break;
    }
    // A task that writes without pause must not keep the loop from seeing a stop.
    ReadAvailable(splitter, 64 * 1024);
    const pid_t waited = waitpid(pid_, &status, WNOHANG);
    if (waited == pid_) {
      exited = true;
    } else if (waited < 0 && errno != EINTR) {
      exited = true;  // not our child any more: nothing left to wait for
      status = 0;
    }
  }
  if (exited) {
    if (WIFSIGNALED(status)) {
      end.signaled = true;
      end.exitCode = 128 + WTERMSIG(status);
    } else if (WIFEXITED(status)) {
      end.exitCode = WEXITSTATUS(status);
    }
  }
  end.cleanedUp = EndAllChildren(pid_);
  // Every writer is gone now: what is left in the pipe ends in end of file.
  ReadAvailable(splitter, SIZE_MAX);
  splitter.Finish();
  return end;
}

bool EndAllChildren(pid_t group) {
  using Clock = std::chrono::steady_clock;
  bool groupAlive = group > 0;
  Clock::time_point lastProgress = Clock::now();
  for (;;) {
    if (groupAlive && kill(-group, SIGKILL) != 0 && errno == ESRCH) groupAlive = false;
    for (pid_t child : ChildrenOfSelf()) kill(child, SIGKILL);
    bool reaped = false;
    for (;;) {
      int status = 0;
      const pid_t pid = waitpid(-1, &status, WNOHANG);
      if (pid > 0) {
        reaped = true;
        continue;
      }
      if (pid < 0 && errno == ECHILD) return true;
      if (pid < 0 && errno == EINTR) continue;
      break;
    }
    if (reaped) {
      lastProgress = Clock::now();
      continue;
    }
    if (Clock::now() - lastProgress > std::chrono::seconds(5)) return false;
    const timespec pause = {0, 1000 * 1000};
    nanosleep(&pause, nullptr);
  }
}

}  // namespace fc::taskrunner
