// A real SMTP server for the mail tests: the Debian package python3-aiosmtpd run by
// smtp_sink.py on a free loopback port, as a child process of the test. Each accepted
// message arrives as one line on the child's output; Next() waits for it.
#pragma once

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdint>
#include <cstdlib>
#include <sstream>
#include <string>
#include <vector>

extern char** environ;

struct SinkMessage {
  std::string helo, from, to, raw, subject, body;  // to: accepted recipients joined by ","
};

class SmtpSink {
 public:
  // refused: recipients the server answers with 550.
  explicit SmtpSink(const std::vector<std::string>& refused = {}) {
    static const char* kPython = "/usr/bin/python3";
    const char* root = std::getenv("FC_SOURCE_DIR");
    const std::string script = std::string(root != nullptr ? root : ".") + "/tests/clientapi/mail/smtp_sink.py";
    if (::access(kPython, X_OK) != 0 || !HasAiosmtpd(kPython)) {
      why_ = "the SMTP server for this test needs /usr/bin/python3 with python3-aiosmtpd (scripts/install-deps)";
      return;
    }
    int in[2], out[2];
    if (::pipe2(in, O_CLOEXEC) != 0 || ::pipe2(out, O_CLOEXEC) != 0) return;
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, in[0], 0);
    posix_spawn_file_actions_adddup2(&actions, out[1], 1);
    std::vector<std::string> args = {kPython, script};
    args.insert(args.end(), refused.begin(), refused.end());
    std::vector<char*> argv;
    for (std::string& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    if (posix_spawn(&pid_, kPython, &actions, nullptr, argv.data(), environ) != 0) pid_ = -1;
    posix_spawn_file_actions_destroy(&actions);
    ::close(in[0]);
    ::close(out[1]);
    toChild_ = in[1];
    fromChild_ = out[0];
    std::string line;
    if (pid_ > 0 && ReadLine(line, 20000) && line.rfind("PORT ", 0) == 0) port_ = static_cast<uint16_t>(std::stoi(line.substr(5)));
    if (port_ == 0) why_ = "the SMTP server did not start";
  }

  ~SmtpSink() {
    if (toChild_ >= 0) ::close(toChild_);  // the server ends when its input closes
    if (pid_ > 0) {
      int status = 0;
      ::waitpid(pid_, &status, 0);
    }
    if (fromChild_ >= 0) ::close(fromChild_);
  }

  SmtpSink(const SmtpSink&) = delete;
  SmtpSink& operator=(const SmtpSink&) = delete;

  // Empty when the server runs; otherwise why it does not (the test is then skipped).
  const std::string& Unavailable() const { return why_; }
  uint16_t Port() const { return port_; }

  // The next accepted message; false when none arrives within ms.
  bool Next(SinkMessage& m, int ms = 10000) {
    std::string line;
    if (!ReadLine(line, ms)) return false;
    std::istringstream fields(line);
    std::string f[6];
    for (std::string& x : f) fields >> x;
    m = SinkMessage{Unhex(f[0]), Unhex(f[1]), Unhex(f[2]), Unhex(f[3]), Unhex(f[4]), Unhex(f[5])};
    return true;
  }

  // Whether a message is waiting (or arrives within ms).
  bool HasMessage(int ms) {
    if (buffered_.find('\n') != std::string::npos) return true;
    pollfd p{fromChild_, POLLIN, 0};
    return ::poll(&p, 1, ms) > 0;
  }

 private:
  static bool HasAiosmtpd(const char* python) {
    const std::string command = std::string(python) + " -c 'import aiosmtpd' 2>/dev/null";
    return std::system(command.c_str()) == 0;
  }

  bool ReadLine(std::string& line, int ms) {
    for (;;) {
      const size_t eol = buffered_.find('\n');
      if (eol != std::string::npos) {
        line = buffered_.substr(0, eol);
        buffered_.erase(0, eol + 1);
        return true;
      }
      pollfd p{fromChild_, POLLIN, 0};
      if (::poll(&p, 1, ms) <= 0) return false;
      char b[4096];
      const ssize_t n = ::read(fromChild_, b, sizeof b);
      if (n <= 0) return false;
      buffered_.append(b, static_cast<size_t>(n));
    }
  }

  static std::string Unhex(const std::string& h) {
    if (h == "-") return std::string();
    std::string out;
    for (size_t i = 0; i + 1 < h.size(); i += 2) out.push_back(static_cast<char>(std::stoi(h.substr(i, 2), nullptr, 16)));
    return out;
  }

  pid_t pid_ = -1;
  int toChild_ = -1;
  int fromChild_ = -1;
  uint16_t port_ = 0;
  std::string buffered_;
  std::string why_;
};
