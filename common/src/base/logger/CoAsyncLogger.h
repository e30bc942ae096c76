// CoAsyncLogger: puts a thread in front of a CoMsgLogger so that no posting thread waits for
// the disk.
//
// The constructor opens the log file and makes the logger's router current. While the thread
// "Logger" runs, the router copies each posted message into a message of the in-process queue
// "ASYNC_LOGGER_QUEUE" and the thread writes them in order; before the thread starts and after
// it ends, posting threads write directly under the file writer's lock. finish() stops and
// joins the thread and then writes whatever is still queued, so no posted message is lost.
// The router object is never freed: a thread that fetched it just before the switch back to
// the default router may still call it, and it then forwards to the shell stream.
// One CoAsyncLogger exists at a time; a second one stops the process.
#pragma once

#include "loggerBase/CoMsg.h"

namespace Conduit {

class CoThread;

class CoAsyncLogger {
public:
  CoAsyncLogger(const char* name, const char* dir, int fileLimit, int sizeLimitMB, CoMsg::Level echoLevel);
  CoAsyncLogger(const CoAsyncLogger&) = delete;
  CoAsyncLogger& operator=(const CoAsyncLogger&) = delete;
  // finish(), then closes the file.
  ~CoAsyncLogger();

  // Starts the thread "Logger" unless it runs, and waits until it does.
  CoThread* start();
  void waitReady();
  // Asks the thread to end once the queue is empty; does not wait.
  static void stop();
  // Waits while the queue holds messages and the thread runs.
  static void flush();
  // stop(), join, then writes what is still queued.
  void finish();
  static void setEchoToShellLevel(CoMsg::Level level);
  void setParentHood();
  // Around fork(): the logger thread is paused between preFork and postFork.
  void preFork();
  void postFork(bool child);

  class Impl;

private:
  Impl* impl_;
};

}  // namespace Conduit
