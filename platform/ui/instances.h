// Finding and messaging the other running instances of a windowed program of this user,
// which stands in for walking the desktop's windows in search of a tagged one.
//
// Every running instance owns a socket "<program>.<pid>.<n>" in the user's instance folder:
// $XDG_RUNTIME_DIR/quillstone-ui/ (else /tmp/quillstone-ui-<uid>/), created owner-only; a
// folder that belongs to another user or that others may write is refused. A message is a
// 32-bit window-message number (little-endian); the instance answers with one byte once
// its handler has run (a synchronous send). A socket nobody answers on (its program died)
// is removed when it is found.
//
// Claim makes the check and the registration one step under a lock file, so of two
// programs started at the same moment exactly one runs.
//
// Threads: the listener is a named thread of its own that calls the handler for each
// message; the handler must hand the work to the user-interface thread and may wait for
// it. Send calls run on the caller's thread.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <string>
#include <thread>

namespace ui {

class Instances {
 public:
  // program: a plain name ("manager", "server").
  explicit Instances(std::string program);
  ~Instances();  // stops listening and removes this instance's socket
  Instances(const Instances&) = delete;
  Instances& operator=(const Instances&) = delete;

  // The instance folder, ending with "/"; empty when no safe folder exists.
  static std::string Folder();

  // Sends the message to every other running instance in turn, pausing pauseMs after
  // each, each waiting up to timeoutMs for the answer; how many answered.
  int SendToAll(uint32_t message, int pauseMs, int timeoutMs);

  // When another instance runs: sends it the message and returns false (this instance
  // should end). Otherwise registers this instance, calls handler on the listener thread
  // for every message that arrives, and returns true. Also true, unregistered, when no
  // instance folder can be used (the program then runs without the single-instance rule).
  bool Claim(uint32_t message, int timeoutMs, std::function<void(uint32_t)> handler);

  // Ends listening (later senders find no answer); idempotent.
  void Stop();

 private:
  // Sends to one socket path; true when the instance answered.
  static bool SendTo(const std::string& path, uint32_t message, int timeoutMs, bool* alive);
  void Listen();

  std::string program_;
  std::string path_;  // this instance's socket, empty while not registered
  int listenFd_ = -1;
  int wakeFd_ = -1;
  std::atomic<bool> stop_{false};
  std::function<void(uint32_t)> handler_;
  std::thread listener_;
};

}  // namespace ui
