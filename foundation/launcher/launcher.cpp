// The process launcher (see launcher.h): an argument vector started into a new process
// group and tied to its starter, captures in memfd files, waits on a pidfd.
#include "foundation/launcher/launcher.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/mman.h>
#include <sys/prctl.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <sstream>
#include <string>

#include "foundation/core/textcodec.h"
#include "foundation/core/timetext.h"
#include "platform/clock/clock.h"

extern char** environ;

namespace {

constexpr uint32_t kNoLimit = 0xFFFFFFFFu;

// The pidfd calls (their C library wrappers lack C linkage in this header set).
int PidfdOpen(pid_t pid) { return static_cast<int>(syscall(SYS_pidfd_open, pid, 0)); }
int PidfdKill(int pidfd) { return static_cast<int>(syscall(SYS_pidfd_send_signal, pidfd, SIGKILL, nullptr, 0)); }

constexpr uint32_t kPollStepMs = 100;

std::wstring ErrorNumberText(int error) { return gSysErrorText(error); }

uint32_t ExitCodeOf(int status) {
  if (WIFEXITED(status)) {
    const int code = WEXITSTATUS(status);
    return code == 255 ? 0xFFFFFFFFu : static_cast<uint32_t>(code);
  }
  if (WIFSIGNALED(status)) return 128u + static_cast<uint32_t>(WTERMSIG(status));
  return 0;
}

// Captured bytes as text: a byte-order mark decides between UTF-16LE and UTF-8 (the
// default); CR LF becomes LF.
std::wstring DecodeCapture(const std::string& bytes) {
  std::wstring text;
  if (bytes.size() >= 2 && static_cast<unsigned char>(bytes[0]) == 0xFF &&
      static_cast<unsigned char>(bytes[1]) == 0xFE) {
    text = fc::Utf16LEToWide(bytes.data() + 2, bytes.size() - 2);
  } else if (bytes.size() >= 3 && bytes.compare(0, 3, "\xEF\xBB\xBF") == 0) {
    text = fc::Utf8ToWide(bytes.data() + 3, bytes.size() - 3);
  } else {
    text = fc::Utf8ToWide(bytes);
  }
  std::wstring out;
  out.reserve(text.size());
  for (size_t i = 0; i < text.size(); ++i) {
    if (text[i] == L'\r' && i + 1 < text.size() && text[i + 1] == L'\n') continue;
    out += text[i];
  }
  return out;
}

// Sleeps at most ms, waking early when the pidfd reports the end of its process.
void WaitSlice(int pidfd, uint32_t ms) {
  const uint32_t real = fc::clock::RealWaitSliceMs(ms);
  if (pidfd >= 0) {
    struct pollfd p = {pidfd, POLLIN, 0};
    poll(&p, 1, static_cast<int>(real));
  } else {
    struct timespec t = {static_cast<time_t>(real / 1000), static_cast<long>(real % 1000) * 1000000L};
    nanosleep(&t, nullptr);
  }
}

// The program a name stands for: a name with a "/" as it is, else the first executable
// file of that name in PATH (the default path without one), as execvp would find it. It is
// looked up before the fork: the child of a threaded process may only make the calls that
// are safe after a fork. 0, or the errno of the failed search.
int FindProgram(const std::string& name, std::string& path) {
  if (name.empty()) return ENOENT;
  if (name.find('/') != std::string::npos) {
    path = name;
    return 0;
  }
  const char* env = std::getenv("PATH");
  const std::string list = env != nullptr && env[0] != 0 ? env : "/bin:/usr/bin";
  int error = ENOENT;
  size_t at = 0;
  for (;;) {
    const size_t end = list.find(':', at);
    std::string folder = list.substr(at, end == std::string::npos ? std::string::npos : end - at);
    if (folder.empty()) folder = ".";
    const std::string candidate = folder + "/" + name;
    if (access(candidate.c_str(), X_OK) == 0) {
      path = candidate;
      return 0;
    }
    if (errno == EACCES) error = EACCES;
    if (end == std::string::npos) return error;
    at = end + 1;
  }
}

// The steps of a child before it runs its program, as its report names them; 0 is the
// program's start itself (execve).
enum ChildStep : int { kStepExec = 0, kStepGroup, kStepDeathSignal, kStepOutput, kStepError };

const char* ChildStepText(int step) {
  switch (step) {
    case kStepGroup: return "setpgid";
    case kStepDeathSignal: return "prctl(PR_SET_PDEATHSIG)";
    case kStepOutput: return "dup2 of the standard output";
    case kStepError: return "dup2 of the standard error";
    default: return nullptr;
  }
}

// The step that the next children are made to fail (tests), 0 for none.
std::atomic<int> gFailedChildStep{0};

// Starts argv in a process group of its own with the standard output and error on the
// given descriptors (-1: inherited), default handling of the signals the library changes
// and nothing blocked. The program is asked to end (SIGTERM) when the thread that started
// it ends, and so whenever this process dies, however it was killed: a render server
// killed by hand leaves no adapter working on. A program whose starter died before that
// was in place is not run at all. Every step of the child is checked: one that fails ends
// the child before the program runs, and its report (the step and the errno) reaches
// step and the result. 0, or the errno of the failed start.
int SpawnTiedToParent(const std::string& program, char* const* argv, int out, int err, pid_t& pid, int& step) {
  step = kStepExec;
  std::string path;
  if (const int error = FindProgram(program, path); error != 0) return error;
  int report[2];
  if (pipe2(report, O_CLOEXEC) != 0) return errno;
  const pid_t parent = getpid();
  const int failing = gFailedChildStep.load();
  const pid_t child = fork();
  if (child < 0) {
    const int error = errno;
    close(report[0]);
    close(report[1]);
    return error;
  }
  if (child == 0) {
    // Only calls that are safe after a fork from here on.
    auto fail = [&report](int failedStep) {
      const int record[2] = {failedStep, errno};
      while (write(report[1], record, sizeof record) < 0 && errno == EINTR) {
      }
      _exit(127);
    };
    // A failing step of a test gets an argument the system refuses.
    constexpr int kNoDescriptor = 0x7FFFFFFF;
    if (setpgid(0, failing == kStepGroup ? -1 : 0) != 0) fail(kStepGroup);
    if (prctl(PR_SET_PDEATHSIG, failing == kStepDeathSignal ? 0x7FFF : SIGTERM) != 0) fail(kStepDeathSignal);
    if (getppid() != parent) _exit(127);
    if (out >= 0 && dup2(failing == kStepOutput ? kNoDescriptor : out, STDOUT_FILENO) < 0) fail(kStepOutput);
    if (err >= 0 && dup2(failing == kStepError ? kNoDescriptor : err, STDERR_FILENO) < 0) fail(kStepError);
    struct sigaction defaults = {};
    defaults.sa_handler = SIG_DFL;
    for (const int signal : {SIGPIPE, SIGTERM, SIGINT, SIGHUP}) sigaction(signal, &defaults, nullptr);
    sigset_t none;
    sigemptyset(&none);
    sigprocmask(SIG_SETMASK, &none, nullptr);
    execve(path.c_str(), argv, environ);
    fail(kStepExec);
  }
  setpgid(child, child);  // in place before the caller may signal the group
  close(report[1]);
  int record[2] = {kStepExec, 0};
  ssize_t got = 0;
  while ((got = read(report[0], record, sizeof record)) < 0 && errno == EINTR) {
  }
  close(report[0]);
  if (got == static_cast<ssize_t>(sizeof record)) {
    int status = 0;
    while (waitpid(child, &status, 0) < 0 && errno == EINTR) {
    }
    step = record[0];
    return record[1] != 0 ? record[1] : ENOEXEC;
  }
  pid = child;
  return 0;
}

}  // namespace

Launcher::Launcher(bool captureStdout, bool captureStderr)
    : captureStdout_(captureStdout), captureStderr_(captureStderr) {}

void Launcher::FailChildStepForTests(ChildStepForTests step) { gFailedChildStep.store(static_cast<int>(step)); }

Launcher::~Launcher() {
  if (pid_ != 0 && !attached_) released_.push_back(pid_);
  pid_ = 0;
  CloseHandles();
  ReapReleased(true);
}

void Launcher::CloseHandles() {
  if (pidfd_ >= 0) close(pidfd_);
  pidfd_ = -1;
  if (stdoutFd_ >= 0) close(stdoutFd_);
  stdoutFd_ = -1;
  if (stderrFd_ >= 0) close(stderrFd_);
  stderrFd_ = -1;
  attached_ = false;
}

void Launcher::ReapReleased(bool kill) {
  for (auto it = released_.begin(); it != released_.end();) {
    if (kill) ::kill(-*it, SIGKILL);
    int status = 0;
    const pid_t r = waitpid(*it, &status, kill ? 0 : WNOHANG);
    if (r == 0) {
      ++it;
    } else {
      it = released_.erase(it);  // collected, or no longer ours to collect
    }
  }
}

void Launcher::ReleaseProcess() {
  // An own child still held is collected later; an attached process is only let go.
  if (pid_ != 0 && !attached_) released_.push_back(pid_);
  pid_ = 0;
  CloseHandles();
  ReapReleased(false);
}

void Launcher::Launch(const wchar_t* const* argv) {
  exitCode_ = 0;
  output_ = static_cast<const wchar_t*>(nullptr);
  error_ = static_cast<const wchar_t*>(nullptr);
  command_ = static_cast<const wchar_t*>(nullptr);
  ReleaseProcess();

  std::vector<std::string> args;
  std::wstring commandText;
  for (int i = 0; argv != nullptr && argv[i] != nullptr; ++i) {
    args.push_back(fc::WideToUtf8(argv[i]));
    commandText += L"\"";
    commandText += argv[i];
    commandText += L"\" ";
  }
  command_ = commandText.c_str();
  if (args.empty()) {
    error_ += L"CreateProcess failed\n: no program given";
    return;
  }

  if (captureStdout_) {
    stdoutFd_ = memfd_create("adp-stdout", MFD_CLOEXEC);
    if (stdoutFd_ < 0) {
      error_ += L"Could not create a temporary file.";
      return;
    }
  }
  if (captureStderr_) {
    stderrFd_ = memfd_create("adp-stderr", MFD_CLOEXEC);
    if (stderrFd_ < 0) {
      error_ += L"Could not create a temporary file.";
      CloseHandles();
      return;
    }
  }

  std::vector<char*> cargv;
  for (std::string& a : args) cargv.push_back(a.data());
  cargv.push_back(nullptr);

  pid_t pid = 0;
  int step = kStepExec;
  const int rc = SpawnTiedToParent(args[0], cargv.data(), stdoutFd_, stderrFd_, pid, step);
  if (rc != 0) {
    CloseHandles();
    error_ += L"CreateProcess failed\n";
    error_ += L": ";
    if (const char* failed = ChildStepText(step)) {
      error_ += fc::Utf8ToWide(failed).c_str();
      error_ += L" failed in the new process: ";
    }
    error_ += ErrorNumberText(rc).c_str();
    return;
  }
  pid_ = pid;
  attached_ = false;
  pidfd_ = PidfdOpen(pid);  // for waking on the end; polling works without it
}

void Launcher::Execute(const wchar_t* const* argv, bool wait, uint32_t timeoutMs) {
  runTimer_.Set(timeoutMs);
  runTimer_.StartTimer();
  Launch(argv);
  runActive_ = true;
  if (wait) Wait(kNoLimit, nullptr);
}

void Launcher::ReadCapture(int& fd, QSString::CStr& target) {
  if (fd < 0) return;
  std::string bytes;
  char piece[65536];
  off_t at = 0;
  for (;;) {
    const ssize_t n = pread(fd, piece, sizeof(piece), at);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      error_ += L"capture: ";
      error_ += ErrorNumberText(errno).c_str();
      break;
    }
    if (n == 0) break;
    bytes.append(piece, static_cast<size_t>(n));
    at += n;
  }
  close(fd);
  fd = -1;
  target += DecodeCapture(bytes).c_str();
}

void Launcher::Finish(bool exitKnown, int status) {
  if (exitKnown) exitCode_ = ExitCodeOf(status);
  pid_ = 0;
  if (pidfd_ >= 0) close(pidfd_);
  pidfd_ = -1;
  attached_ = false;
  ReadCapture(stderrFd_, error_);
  ReadCapture(stdoutFd_, output_);
}

bool Launcher::Poll() {
  ReapReleased(false);
  if (pid_ == 0) return true;
  if (attached_) {
    struct pollfd p = {pidfd_, POLLIN, 0};
    if (poll(&p, 1, 0) == 0) return false;
    // Ended. Its exit code is known only when it is a child of this process.
    siginfo_t info{};
    const bool child = waitid(P_PIDFD, static_cast<id_t>(pidfd_), &info, WEXITED | WNOHANG) == 0 && info.si_pid != 0;
    int status = 0;
    if (child) status = info.si_code == CLD_EXITED ? (info.si_status & 0xFF) << 8 : info.si_status & 0x7F;
    Finish(child, status);
    return true;
  }
  int status = 0;
  const pid_t r = waitpid(pid_, &status, WNOHANG);
  if (r == 0) return false;
  if (r < 0) {
    error_ += L"WaitForSingleObject failed";
    error_ += L": ";
    error_ += ErrorNumberText(errno).c_str();
    Finish(false, 0);
    return true;
  }
  Finish(true, status);
  return true;
}

bool Launcher::Wait(uint32_t ms, const std::atomic<bool>* cancel) {
  const uint64_t start = fc::clock::MonotonicMs();
  for (;;) {
    if (Poll()) {
      runActive_ = false;
      return true;
    }
    if (runActive_ && runTimer_.IsTimeout()) break;
    if (cancel != nullptr && cancel->load()) return false;
    const uint64_t elapsed = fc::clock::MonotonicMs() - start;
    if (ms != kNoLimit && elapsed >= ms) return false;
    uint64_t slice = kPollStepMs;
    if (ms != kNoLimit) slice = std::min<uint64_t>(slice, ms - elapsed);
    if (runActive_) {
      const uint64_t runElapsed = runTimer_.Elapsed();
      const uint64_t runLeft = runElapsed < runTimer_.Timeout() ? runTimer_.Timeout() - runElapsed + 1 : 1;
      slice = std::min<uint64_t>(slice, runLeft);
    }
    WaitSlice(pidfd_, static_cast<uint32_t>(slice));
  }
  error_ += L"Launcher: Timed out executing command:";
  error_ += command_;
  Terminate();
  runActive_ = false;
  return true;
}

void Launcher::AskToEnd() {
  if (pid_ <= 0) return;
  ::kill(-pid_, SIGTERM);
  ::kill(pid_, SIGTERM);  // also when it has left its group
}

void Launcher::Terminate() {
  if (pid_ == 0) return;
  if (attached_) {
    // Its group is read while the pidfd still holds the process, so that a number used again
    // after its end cannot name another program's group.
    const pid_t group = getpgid(pid_);
    if (pidfd_ >= 0) PidfdKill(pidfd_);
    // Programs it started in its own group go with it, never the caller's own group.
    if (group > 1 && group != getpgrp()) ::kill(-group, SIGKILL);
    // Collects it when it is a child of this process (otherwise this returns at once).
    siginfo_t info{};
    while (waitid(P_PIDFD, static_cast<id_t>(pidfd_), &info, WEXITED) < 0 && errno == EINTR) {
    }
  } else {
    ::kill(-pid_, SIGKILL);
    ::kill(pid_, SIGKILL);  // also when it has left its group
    int status = 0;
    while (waitpid(pid_, &status, 0) < 0 && errno == EINTR) {
    }
  }
  pid_ = 0;
  if (pidfd_ >= 0) close(pidfd_);
  pidfd_ = -1;
  attached_ = false;
  ReadCapture(stderrFd_, error_);
  // The standard-output capture stays readable (CollectOutput) until the destructor.
}

void Launcher::CollectOutput() {
  if (captureStderr_) ReadCapture(stderrFd_, error_);
  if (captureStdout_) ReadCapture(stdoutFd_, output_);
}

bool Launcher::Attach(uint32_t processId) {
  ReleaseProcess();
  const auto pid = static_cast<pid_t>(processId);
  if (pid <= 1 || pid == getpid()) return false;
  const int fd = PidfdOpen(pid);
  if (fd < 0) return false;
  pid_ = pid;
  pidfd_ = fd;
  attached_ = true;
  return true;
}

uint32_t Launcher::Elapsed() { return runActive_ ? runTimer_.Elapsed() : 0; }

uint64_t gProcessStartTicks(pid_t pid) {
  if (pid <= 0) return 0;
  std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
  std::string stat;
  std::getline(in, stat);
  const size_t close = stat.rfind(')');
  if (close == std::string::npos) return 0;
  std::istringstream fields(stat.substr(close + 2));
  std::string field;
  // After the command come the state (field 3) and the others; the start time is field 22.
  for (int i = 3; i <= 22; ++i) {
    if (!(fields >> field)) return 0;
  }
  return std::strtoull(field.c_str(), nullptr, 10);
}

uint64_t gUptimeTicks() {
  std::ifstream in("/proc/uptime");
  double seconds = 0;
  if (!(in >> seconds)) return 0;
  const long hz = sysconf(_SC_CLK_TCK);
  return static_cast<uint64_t>(seconds * static_cast<double>(hz > 0 ? hz : 100));
}
