// CoSignalHandler: records of signal handlers, and the broken-pipe guard.
//
// The four-argument form keeps its handler in a process-wide table of 23 entries (signals
// 0 to 22); neither form installs an operating-system handler. CoSignalHandler_SIGPIPE makes
// the process ignore SIGPIPE, so that a write to a socket whose peer went away fails with
// EPIPE instead of killing the process. CoSignalHandlerSafeGuard sets the flag
// `initialized` while it lives. The table and the flag are not locked: use them at start-up.
#pragma once

namespace Conduit {

class CoSignalHandler {
 public:
  static constexpr int TABLE_SIZE = 23;
  using Handler = void (*)(int);
  using Handler4 = void (*)(int, int, int, int);

  CoSignalHandler(int signal, Handler handler);
  CoSignalHandler(int signal, Handler4 handler);
  CoSignalHandler(const CoSignalHandler&) = delete;
  CoSignalHandler& operator=(const CoSignalHandler&) = delete;
  virtual ~CoSignalHandler();

  // The handler recorded in the table for signal, or null.
  static Handler4 tableEntry(int signal);

 protected:
  CoSignalHandler();

 private:
  struct Record {
    int signal;
  };
  Record* record_;
};

class CoSignalHandler_SIGPIPE : public CoSignalHandler {
 public:
  explicit CoSignalHandler_SIGPIPE(Handler handler);
  ~CoSignalHandler_SIGPIPE() override;
};

class CoSignalHandlerSafeGuard {
 public:
  static int initialized;
  CoSignalHandlerSafeGuard() { initialized = 1; }
  CoSignalHandlerSafeGuard(const CoSignalHandlerSafeGuard&) = delete;
  CoSignalHandlerSafeGuard& operator=(const CoSignalHandlerSafeGuard&) = delete;
  ~CoSignalHandlerSafeGuard() { initialized = 0; }
};

}  // namespace Conduit
