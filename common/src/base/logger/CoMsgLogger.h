// CoMsgLogger: writes log messages as full lines into "<name>.log" in a log directory.
//
// Runs of equal messages fold into one line and "Last entry repeated N more times."; the file
// rotates when it grows past the size limit, keeping at most fileLimit files ("<name>.log",
// then "<name>.log.1" the most recent older one, up to "<name>.log.<fileLimit-1>"); chosen
// messages are echoed to the shell stream; after the first file failure every message goes to
// the shell stream for good (console fallback).
//
// The log file is opened without following a symbolic link and only as a regular file, so a
// name planted in a shared directory cannot redirect the writes. A size limit of 0 MB or less
// means no limit. Every write holds the logger's re-entrant mutex, whatever the multi-threaded
// flag says, so direct writers and the logger thread never touch the file at once.
#pragma once

#include <atomic>
#include <cstdint>
#include <string>

#include "fileUtil/CoFileIO.h"
#include "fileUtil/CoFilePath.h"
#include "ipc/CoMutex.h"
#include "loggerBase/CoMsg.h"

namespace Conduit {

class CoMsgLogger {
public:
  static constexpr int MAX_FILE_LIMIT = 128;

  // A null dir means CoFilePath::tempDir(). Opens nothing: the owner calls openLogFile(true).
  CoMsgLogger(const char* name, const char* dir, int fileLimit, int sizeLimitMB, CoMsg::Level echoLevel,
              bool multiThreaded);
  CoMsgLogger(const CoMsgLogger&) = delete;
  CoMsgLogger& operator=(const CoMsgLogger&) = delete;
  ~CoMsgLogger();

  void openLogFile(bool announce);
  void verifyLogSize();
  void writeMsg(const CoMsg& msg);
  void logCommandLine(int argc, char** argv);

  void setEchoToShellLevel(CoMsg::Level level) { echoLevel_.store(level); }
  void setMultiThreaded(bool on) { multiThreaded_.store(on); }
  void setParentHood() { sharedFile_.store(true); }
  void restartInChild();

  const CoFilePath& logPath() const { return logPath_; }
  bool inConsoleFallback() const { return consoleFallback_.load(); }

private:
  void writeMsgNoLock(const CoMsg& msg);
  // Writes "Last entry repeated N more times." when repeats are counted, and resets the count.
  void flushRepeatCount();
  void rotateLogs(bool force);
  void closeFile();
  void openFileForWriting();
  void writeLine(const char* text);
  void fallBack(const char* fmt, const std::string& error);

  std::string baseName_;
  CoFilePath logPath_;
  CoFileIO file_;  // holds the stream this object opened
  int fileLimit_;
  int64_t sizeLimit_;  // bytes; 0: no limit
  std::atomic<int> echoLevel_;
  std::atomic<bool> multiThreaded_;
  CoMutex mutex_;
  // Guarded by mutex_:
  bool hasPrevious_ = false;
  CoMsg previous_;
  int repeatCount_ = 0;
  std::atomic<bool> sharedFile_{false};
  std::atomic<bool> sizeChecksOff_{false};
  std::atomic<bool> consoleFallback_{false};
};

}  // namespace Conduit
