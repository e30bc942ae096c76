// Runs the cobase_probe program in a child process with a prepared environment and collects
// its exit status and output. Settings of the Conduit base are read when a process starts,
// so each environment case gets a process of its own.
#pragma once

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <map>
#include <string>
#include <vector>

extern char** environ;

namespace cobase_test {

struct ProbeResult {
  int exitCode = -1;  // -1 when the probe did not exit normally
  std::string out;
  std::string err;
};

// Variables the base reads; they are removed from the child's environment unless given.
inline bool isBaseVariable(const std::string& entry) {
  for (const char* prefix : {"ZT_", "CONDUIT_", "KV_CONDUIT", "COBASE_"})
    if (entry.rfind(prefix, 0) == 0) return true;
  return false;
}

// argv[0] is the program; env entries are "NAME=value" (a NAME without '=' stays unset).
inline ProbeResult runProgram(const std::vector<std::string>& argv, const std::vector<std::string>& env,
                              int timeoutMs = 20000) {
  std::vector<std::string> envStrings;
  for (char** e = environ; *e != nullptr; ++e)
    if (!isBaseVariable(*e)) envStrings.emplace_back(*e);
  envStrings.emplace_back("TZ=UTC");
  envStrings.emplace_back("LC_ALL=C");
  for (const std::string& e : env)
    if (e.find('=') != std::string::npos) envStrings.push_back(e);
  std::vector<char*> envp;
  for (std::string& e : envStrings) envp.push_back(e.data());
  envp.push_back(nullptr);
  std::vector<std::string> args(argv);
  std::vector<char*> argp;
  for (std::string& a : args) argp.push_back(a.data());
  argp.push_back(nullptr);

  int outPipe[2], errPipe[2];
  if (pipe2(outPipe, O_CLOEXEC) != 0 || pipe2(errPipe, O_CLOEXEC) != 0) return {};
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, outPipe[1], 1);
  posix_spawn_file_actions_adddup2(&actions, errPipe[1], 2);
  pid_t pid = 0;
  int rc = posix_spawn(&pid, argp[0], &actions, nullptr, argp.data(), envp.data());
  posix_spawn_file_actions_destroy(&actions);
  close(outPipe[1]);
  close(errPipe[1]);
  ProbeResult result;
  if (rc != 0) {
    close(outPipe[0]);
    close(errPipe[0]);
    result.err = std::string("spawn failed: ") + std::strerror(rc);
    return result;
  }
  auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
  pollfd fds[2] = {{outPipe[0], POLLIN, 0}, {errPipe[0], POLLIN, 0}};
  std::string* sinks[2] = {&result.out, &result.err};
  int open = 2;
  while (open > 0) {
    int left = static_cast<int>(std::chrono::duration_cast<std::chrono::milliseconds>(
                                    deadline - std::chrono::steady_clock::now())
                                    .count());
    if (left <= 0) {
      kill(pid, SIGKILL);
      break;
    }
    if (poll(fds, 2, left) <= 0) continue;
    for (int i = 0; i < 2; ++i) {
      if (fds[i].fd < 0 || fds[i].revents == 0) continue;
      char buffer[4096];
      ssize_t n = read(fds[i].fd, buffer, sizeof(buffer));
      if (n > 0) {
        sinks[i]->append(buffer, static_cast<size_t>(n));
      } else {
        close(fds[i].fd);
        fds[i].fd = -1;
        --open;
      }
    }
  }
  for (pollfd& f : fds)
    if (f.fd >= 0) close(f.fd);
  int status = 0;
  waitpid(pid, &status, 0);
  if (WIFEXITED(status)) result.exitCode = WEXITSTATUS(status);
  return result;
}

inline ProbeResult runProbe(const std::vector<std::string>& args, const std::vector<std::string>& env = {}) {
  std::vector<std::string> argv{COBASE_PROBE_PATH};
  argv.insert(argv.end(), args.begin(), args.end());
  return runProgram(argv, env);
}

}  // namespace cobase_test
