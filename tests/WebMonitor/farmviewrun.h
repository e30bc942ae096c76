// farmview run as a web server runs it, for the tests of the program whole: a clean
// environment (env -i), the request in the CGI variables and on standard input, the response
// on standard output, the exit code.
#pragma once

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <string>
#include <vector>

namespace webmon_test {

// What a run of farmview gave: its exit code (-1 when it did not exit), standard output and
// standard error.
struct FarmviewResult {
  int exit = -1;
  std::string out;
  std::string err;
};

// All that fd reads until its end.
inline std::string readAll(int fd) {
  std::string text;
  char buf[4096];
  ssize_t n;
  while ((n = ::read(fd, buf, sizeof buf)) > 0) text.append(buf, static_cast<size_t>(n));
  return text;
}

// Runs farmview in folder with exactly env and body on standard input; the program is the
// copy in folder (farmview reads its configuration beside itself), or program when given.
inline FarmviewResult runFarmview(const std::filesystem::path& folder, const std::vector<std::string>& env,
                                  const std::string& body = "", const std::filesystem::path& program = {}) {
  const std::string path = (program.empty() ? folder / "farmview" : program).string();
  int in[2], out[2], err[2];
  EXPECT_EQ(::pipe2(in, O_CLOEXEC), 0);
  EXPECT_EQ(::pipe2(out, O_CLOEXEC), 0);
  EXPECT_EQ(::pipe2(err, O_CLOEXEC), 0);
  const pid_t pid = ::fork();
  if (pid == 0) {
    ::dup2(in[0], 0);
    ::dup2(out[1], 1);
    ::dup2(err[1], 2);
    if (::chdir(folder.c_str()) != 0) ::_exit(127);
    std::vector<char*> envp;
    for (const auto& e : env) envp.push_back(const_cast<char*>(e.c_str()));
    envp.push_back(nullptr);
    char* argv[] = {const_cast<char*>(path.c_str()), nullptr};
    ::execve(path.c_str(), argv, envp.data());
    ::_exit(127);
  }
  ::close(in[0]);
  ::close(out[1]);
  ::close(err[1]);
  if (!body.empty()) {
    EXPECT_EQ(::write(in[1], body.data(), body.size()), static_cast<ssize_t>(body.size()));
  }
  ::close(in[1]);
  FarmviewResult r;
  r.out = readAll(out[0]);
  r.err = readAll(err[0]);
  ::close(out[0]);
  ::close(err[0]);
  int status = 0;
  ::waitpid(pid, &status, 0);
  r.exit = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  return r;
}

}  // namespace webmon_test
