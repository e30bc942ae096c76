// Running the service programs as the tests need them: a temporary installation root with
// the English language files, the unit folder and the registry stand-in inside it, child
// processes with their own environment and captured output, free loopback ports and a
// datagram socket that plays systemd's notification socket.
#pragma once

#include <fcntl.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <stdlib.h>
#include <sys/socket.h>
#include <sys/syscall.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstring>
#include <filesystem>
#include <fstream>
#include <map>
#include <sstream>
#include <string>
#include <vector>

#include "tests/hosts/gatewaycfg.h"
#include "tests/testports.h"

extern char** environ;

namespace hostrun {

namespace fs = std::filesystem;

inline std::string ReadFile(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

inline void WriteFile(const fs::path& p, const std::string& text) {
  std::ofstream out(p, std::ios::binary);
  out << text;
}

// The text of a log file written as UTF-16LE with a byte-order mark (ASCII texts only).
inline std::string ReadUtf16Log(const fs::path& p) {
  const std::string raw = ReadFile(p);
  std::string out;
  for (size_t i = 2; i + 1 < raw.size(); i += 2) out += raw[i + 1] == 0 ? raw[i] : '?';
  return out;
}

// A port free for UDP and TCP on every address (testports.h).
inline uint16_t FreePort() { return testports::FreePort(); }

// A temporary installation: root (NW_ROOT_PATH) with lan/ENG and the test's Conduit gateway
// configuration (gatewaycfg.h), units/ for the unit files.
class Installation {
 public:
  Installation() {
    char pattern[] = "/tmp/fc_services_XXXXXX";
    const char* dir = ::mkdtemp(pattern);
    dir_ = dir != nullptr ? dir : "";
    fs::create_directories(Root() / "lan/ENG");
    fs::create_directories(Root() / "Network");
    fs::create_directories(Units());
    const char* src = std::getenv("FC_SOURCE_DIR");
    const fs::path lan = fs::path(src != nullptr ? src : ".") / "resources/lan/ENG";
    for (const auto& e : fs::directory_iterator(lan)) fs::copy_file(e.path(), Root() / "lan/ENG" / e.path().filename());
    // A manager started on this root runs its Conduit gateway on this machine only.
    gatewaycfg::WriteTestConfig(Root());
  }
  ~Installation() { fs::remove_all(dir_); }
  Installation(const Installation&) = delete;
  Installation& operator=(const Installation&) = delete;

  fs::path Dir() const { return dir_; }
  fs::path Root() const { return dir_ / "root"; }
  fs::path Net(const std::string& name) const { return Root() / "Network" / name; }
  fs::path Units() const { return dir_ / "units"; }

  // The environment every program of the test runs with (on top of the test's own).
  std::map<std::string, std::string> Environment() const {
    return {{"NW_ROOT_PATH", Root().string() + "/"},
            {"SYSTEMD_UNIT_PATH", Units().string()},
            {"FC_REGISTRY_MACHINE_ROOT", (dir_ / "registry-machine").string()},
            {"FC_REGISTRY_USER_ROOT", (dir_ / "registry-user").string()},
            {"FC_HOST_MAC", "02AB00000001"}};
  }

 private:
  fs::path dir_;
};

// The build's program and libfarmcore.so (two folders above it, where the program's RUNPATH
// looks) linked into the folder, where the program finds the library beside it: a test that
// installs a service places the program outside the build, which `-i` refuses to install from
// when it lies in a home folder. Copied where no link can be made. The program's path.
inline fs::path PlaceProgram(const std::string& built, const fs::path& folder) {
  fs::create_directories(folder);
  const fs::path program = built;
  const fs::path library = program.parent_path().parent_path().parent_path() / "libfarmcore.so";
  for (const fs::path& from : {program, library}) {
    if (fs::exists(folder / from.filename())) continue;  // the library, placed with another program
    std::error_code error;
    fs::create_hard_link(from, folder / from.filename(), error);
    if (error) fs::copy_file(from, folder / from.filename(), fs::copy_options::overwrite_existing);
  }
  return folder / program.filename();
}

// A child process with an argument vector, an environment and its output in files.
class Child {
 public:
  Child(const std::string& program, const std::vector<std::string>& args,
        const std::map<std::string, std::string>& env, const fs::path& outputDir, const std::string& tag)
      : out_(outputDir / (tag + ".out")), err_(outputDir / (tag + ".err")) {
    std::map<std::string, std::string> all;
    for (char** e = environ; *e != nullptr; ++e) {
      const std::string entry = *e;
      const size_t eq = entry.find('=');
      if (eq != std::string::npos) all[entry.substr(0, eq)] = entry.substr(eq + 1);
    }
    all.erase("INVOCATION_ID");
    all.erase("NOTIFY_SOCKET");
    for (const auto& [k, v] : env) all[k] = v;
    std::vector<std::string> envText;
    for (const auto& [k, v] : all) envText.push_back(k + "=" + v);
    std::vector<char*> envp;
    for (std::string& s : envText) envp.push_back(s.data());
    envp.push_back(nullptr);
    std::vector<std::string> argText{program};
    argText.insert(argText.end(), args.begin(), args.end());
    std::vector<char*> argv;
    for (std::string& s : argText) argv.push_back(s.data());
    argv.push_back(nullptr);

    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
    posix_spawn_file_actions_addopen(&actions, 1, out_.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    posix_spawn_file_actions_addopen(&actions, 2, err_.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    if (::posix_spawn(&pid_, program.c_str(), &actions, nullptr, argv.data(), envp.data()) != 0) pid_ = -1;
    posix_spawn_file_actions_destroy(&actions);
    if (pid_ > 0) pidfd_ = static_cast<int>(::syscall(SYS_pidfd_open, pid_, 0));
  }
  ~Child() {
    if (pid_ > 0 && !exited_) {
      ::kill(pid_, SIGKILL);
      Wait(10000);
    }
    if (pidfd_ >= 0) ::close(pidfd_);
  }
  Child(const Child&) = delete;
  Child& operator=(const Child&) = delete;

  bool Started() const { return pid_ > 0; }
  pid_t Pid() const { return pid_; }
  void Signal(int sig) { ::kill(pid_, sig); }
  // Waits for the exit; false when the child is still running after ms.
  bool Wait(int ms) {
    if (exited_) return true;
    if (pidfd_ >= 0) {
      pollfd p{pidfd_, POLLIN, 0};
      if (::poll(&p, 1, ms) <= 0) return false;
    }
    int status = 0;
    if (::waitpid(pid_, &status, 0) != pid_) return false;
    exited_ = true;
    code_ = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
    return true;
  }
  // The exit code after Wait (128 + signal when killed by one).
  int Code() const { return code_; }
  std::string Out() const { return ReadFile(out_); }
  std::string Err() const { return ReadFile(err_); }

 private:
  fs::path out_;
  fs::path err_;
  pid_t pid_ = -1;
  int pidfd_ = -1;
  bool exited_ = false;
  int code_ = -1;
};

// Runs a program to its end (at most 20 s) and returns it for its output and code.
struct Finished {
  int code;
  std::string out;
  std::string err;
};
inline Finished RunProgram(const std::string& program, const std::vector<std::string>& args, const Installation& inst,
                    const std::map<std::string, std::string>& extra = {}) {
  auto env = inst.Environment();
  for (const auto& [k, v] : extra) env[k] = v;
  Child child(program, args, env, inst.Dir(), "run");
  EXPECT_TRUE(child.Started());
  EXPECT_TRUE(child.Wait(20000));
  return {child.Code(), child.Out(), child.Err()};
}

// A datagram socket at a path, as systemd's notification socket.
class NotifySocket {
 public:
  explicit NotifySocket(const fs::path& path) : path_(path) {
    fd_ = ::socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    sockaddr_un a{};
    a.sun_family = AF_UNIX;
    std::strncpy(a.sun_path, path.c_str(), sizeof a.sun_path - 1);
    bound_ = ::bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
  }
  ~NotifySocket() { ::close(fd_); }
  bool Bound() const { return bound_; }
  std::string Path() const { return path_.string(); }
  // The next datagram, or "" when none comes within ms.
  std::string Next(int ms) {
    pollfd p{fd_, POLLIN, 0};
    if (::poll(&p, 1, ms) <= 0) return "";
    char buf[512];
    const ssize_t n = ::recv(fd_, buf, sizeof buf, 0);
    return n > 0 ? std::string(buf, static_cast<size_t>(n)) : "";
  }

 private:
  fs::path path_;
  int fd_ = -1;
  bool bound_ = false;
};

// The settings both programs share: their ports on 127.0.0.1 and the log levels (every level,
// the detailed one only when asked for: it logs when the programs start listening).
inline std::string GeneralSettings(uint16_t managerPort, uint16_t serverPort, bool detailedLog = false) {
  return "<GeneralCfg><ManagerPort>" + std::to_string(managerPort) + "</ManagerPort><ServerPort>" +
         std::to_string(serverPort) +
         "</ServerPort><MaxBlockSize>128000</MaxBlockSize><NetworkMask>255.255.255.0</NetworkMask></GeneralCfg>\n"
         "<LogCfg><LogError>1</LogError><LogWarning>1</LogWarning><LogInfo>1</LogInfo><LogDebug>1</LogDebug>"
         "<LogDebugex>" + std::string(detailedLog ? "1" : "0") +
         "</LogDebugex><LogMaxFileSize>0</LogMaxFileSize></LogCfg>\n";
}

// The configuration file for a manager and a render server on 127.0.0.1.
inline std::string FarmConfig(uint16_t managerPort, uint16_t serverPort) {
  return "<?xml version=\"1.0\" encoding=\"UTF-8\" ?>\n<SystemConfiguration>\n" +
         GeneralSettings(managerPort, serverPort) +
         "<AppDetails><ManagerSettings><ManagerMAC>02AB000000010000</ManagerMAC></ManagerSettings>"
         "<ServerSettings><ManagerName>127.0.0.1</ManagerName><AutoSearch>0</AutoSearch>"
         "<ServerName>127.0.0.1</ServerName><ServerMAC>02AB000000020000</ServerMAC></ServerSettings></AppDetails>\n"
         "</SystemConfiguration>\n";
}

}  // namespace hostrun
