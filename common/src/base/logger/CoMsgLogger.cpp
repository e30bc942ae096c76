// The log-file writer; see CoMsgLogger.h.
#include "logger/CoMsgLogger.h"

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "loggerBase/EnvVar.h"
#include "osal/CoException.h"

namespace Conduit {

namespace {

// Messages enter through writeMsg(), which folds repeats, writes a line to the stream in file_ and
// decides separately whether to echo it. Each message written to the file is followed by a size
// check, which may close the file, shift the older ones and open a new one. These steps nest and
// take mutex_ again, so it must stay re-entrant. Lines reach a file only after openLogFile(); a
// file error sets consoleFallback_, which nothing here clears.
EnvVar<std::string> echoToShellVar = {"ZT_MSG_ECHO_TO_SHELL", false, nullptr, 0, "undefined", nullptr, false};
RegEnvVar<std::string> echoToShellReg(__FILE__, echoToShellVar);
EnvVar<std::string> filterFamilyVar = {"ZT_MSG_FILTER_FAMILY", false, nullptr, 0, "-", nullptr, false};
RegEnvVar<std::string> filterFamilyReg(__FILE__, filterFamilyVar);

const char kRotatedLine[] = "# Log file maximum size reached. Log files rotated.\n";

// Echoed messages take the default router's printing rule; a router of our own avoids
// swapping the current router to reach the default one.
const CoMsg::Router& echoRouter() {
  static const CoMsg::Router* router = new CoMsg::Router();
  return *router;
}

}  // namespace

// The size is widened to 64 bits before the shift, so large values do not overflow an int: 3 MB
// becomes 3 << 20 = 3145728 bytes.
CoMsgLogger::CoMsgLogger(const char* name, const char* dir, int fileLimit, int sizeLimitMB, CoMsg::Level echoLevel,
                         bool multiThreaded)
    : baseName_(CoFilePath(name ? name : "").baseName()),
      logPath_(dir ? std::string(dir) : CoFilePath::tempDir()),
      fileLimit_(fileLimit > MAX_FILE_LIMIT ? MAX_FILE_LIMIT : fileLimit),
      sizeLimit_(sizeLimitMB > 0 ? (int64_t)sizeLimitMB << 20 : 0),
      echoLevel_(echoLevel),
      multiThreaded_(multiThreaded) {
  logPath_.concatenate((baseName_ + ".log").c_str());
  // A setting other than the default replaces the level passed by the owner.
  if (!echoToShellVar.isDefault()) echoLevel_.store(CoMsg::stringToLevel(echoToShellVar.get().c_str()));
}

CoMsgLogger::~CoMsgLogger() {
  CoMutexGuard guard(mutex_);
  flushRepeatCount();  // a run of repeats still counted reaches the file before it closes
  closeFile();
}

void CoMsgLogger::flushRepeatCount() {
  if (repeatCount_ <= 0) return;
  char text[64];
  std::snprintf(text, sizeof text, "Last entry repeated %d more times.", repeatCount_);
  // Cleared before the write, because writeMsgNoLock() calls this method again and would otherwise
  // recurse without end.
  repeatCount_ = 0;
  writeMsgNoLock(CoMsg(text, __FILE__, __LINE__, CoMsg::NOTICE_LEVEL, "-"));
}

void CoMsgLogger::restartInChild() {
  CoMutexGuard guard(mutex_);
  sizeChecksOff_.store(true);
  sharedFile_.store(true);
  // The parent keeps its own copy of the count; without this reset both processes could report the
  // same repeats.
  repeatCount_ = 0;
}

void CoMsgLogger::closeFile() {
  if (FILE* stream = file_.filePtr()) {
    // file_ forgets the stream before it is closed, so no dead pointer stays behind and a second
    // call does nothing.
    file_.setFilePtr(nullptr);
    std::fclose(stream);
  }
}

void CoMsgLogger::openFileForWriting() {
  // No symbolic link is followed and only a regular file is written.
  int fd = ::open(logPath_.path(), O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_CLOEXEC, 0644);
  if (fd < 0) CoException(__LINE__, __FILE__).fire(std::strerror(errno), nullptr);
  struct stat st;
  // Tested on the open descriptor, not on the path, so the answer holds for the very file that
  // will be written.
  if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
    ::close(fd);
    CoException(__LINE__, __FILE__).fire("Not a regular file", nullptr);
  }
  FILE* stream = ::fdopen(fd, "w");
  if (!stream) {
    // Saved first, since close() may change errno.
    int error = errno;
    ::close(fd);
    CoException(__LINE__, __FILE__).fire(std::strerror(error), nullptr);
  }
  file_.setFilePtr(stream);
}

void CoMsgLogger::fallBack(const char* fmt, const std::string& error) {
  // Set before the message is posted, so that if it comes back to this logger it is echoed and not
  // written to the file.
  consoleFallback_.store(true);
  closeFile();
  CoMsgBuilder<0>(__FILE__, __LINE__, CoMsg::postShell)(fmt, error.c_str());
}

void CoMsgLogger::openLogFile(bool announce) {
  CoMutexGuard guard(mutex_);
  if (consoleFallback_.load()) return;
  // A file still open is rotated away: the repeats it holds are counted in it first.
  if (file_.filePtr()) {
    flushRepeatCount();
    closeFile();
  }
  try {
    // With a file limit below 2 nothing is moved, and O_TRUNC in the open that follows discards
    // the old content.
    rotateLogs(false);
    openFileForWriting();
    char host[256] = {};
    if (::gethostname(host, sizeof host - 1) != 0 || !host[0]) std::strcpy(host, "unknown");
    ::tzset();
    std::time_t now = std::time(nullptr);
    char when[64];
    // ctime_r() ends its text with a newline, so the substitute brings one too; the format of the
    // "Started" line has none.
    if (!::ctime_r(&now, when)) std::strcpy(when, "\n");
    file_.print("# Quarneth %s log file - 1.0\n", baseName_.c_str());
    file_.print("# Started - (%s) %s", tzname[0], when);
    file_.print("# Hostname - %s\n", host);
    std::fflush(file_.filePtr());
  } catch (const CoException& e) {
    consoleFallback_.store(true);
    closeFile();
    CoMsgBuilder<0>(__FILE__, __LINE__, CoMsg::postError)("Cannot initialize log file '%s': %s.", logPath_.path(),
                                                          e.what());
    CoMsgBuilder<0>(__FILE__, __LINE__, CoMsg::postNotice)("Redirecting log to stdout.");
    return;
  }
  // Posted once the header is in place, so the file always begins with it.
  if (announce)
    CoMsgBuilder<0>(__FILE__, __LINE__, CoMsg::postNotice)("Output log to: '%s'.", logPath_.path());
  else
    CoMsgBuilder<0>(__FILE__, __LINE__, CoMsg::postNotice)("Rotating logs.");
}

void CoMsgLogger::rotateLogs(bool force) {
  CoMutexGuard guard(mutex_);
  int n = fileLimit_;
  if (force && n < 2) n = 2;
  // Number 0 is the current log without a suffix; 2 gives the log path plus ".2".
  auto numbered = [this](int k) {
    return k == 0 ? logPath_ : CoFilePath(logPath_.getPath() + "." + std::to_string(k));
  };
  if (n >= 2) {
    CoFilePath oldest = numbered(n - 1);
    struct stat st;
    if (::lstat(oldest.path(), &st) == 0) oldest.removeFile();
  }
  // Runs from the highest number down so that each target name is already free. With a limit of 3,
  // ".2" was removed above, then ".1" becomes ".2" and the current log becomes ".1".
  for (int k = n - 1; k >= 1; --k) {
    CoFilePath from = numbered(k - 1);
    struct stat st;
    if (::lstat(from.path(), &st) == 0) from.renameTo(numbered(k));
  }
}

void CoMsgLogger::writeLine(const char* text) {
  FILE* stream = file_.filePtr();
  if (!stream) return;
  // Flushing each line makes a write error show up here, at the line concerned; closeFile() does
  // not look at the result of fclose().
  if (std::fputs(text, stream) == EOF || std::fflush(stream) == EOF)
    fallBack("Error writing log file: '%s'. Reverting to console.", std::strerror(errno ? errno : EIO));
}

void CoMsgLogger::verifyLogSize() {
  CoMutexGuard guard(mutex_);
  if (sizeChecksOff_.load() || consoleFallback_.load() || sizeLimit_ <= 0 || !file_.filePtr()) return;
  try {
    // In a shared file this stream's position may not count what another process wrote, so the
    // size is asked of the path.
    int64_t size = sharedFile_.load() ? logPath_.size64() : (int64_t)::ftello(file_.filePtr());
    if (size < 0) CoException(__LINE__, __FILE__).fire(std::strerror(errno), nullptr);
    // A file of exactly the limit stays; one byte more rotates it.
    if (size <= sizeLimit_) return;
    // The count belongs to the file that holds the repeated line.
    flushRepeatCount();
    // The same line closes the old file and, below, follows the header of the new one.
    writeLine(kRotatedLine);
    closeFile();
    openLogFile(false);
    if (file_.filePtr()) writeLine(kRotatedLine);
  } catch (const CoException& e) {
    fallBack("Error accessing log file: '%s'. Reverting to console.", e.what());
  }
}

void CoMsgLogger::writeMsg(const CoMsg& msg) {
  CoMutexGuard guard(mutex_);
  writeMsgNoLock(msg);
}

void CoMsgLogger::writeMsgNoLock(const CoMsg& msg) {
  const bool shared = sharedFile_.load();
  // Without the verbose flag equal text is enough, even from another thread or source line. A
  // folded message returns early, so it is not echoed either. Shared files do not fold.
  if (!shared && hasPrevious_ && msg.getText() == previous_.getText() &&
      (!CoMsg::verboseFlag() || (msg.getLine() == previous_.getLine() &&
                                 msg.getThreadId() == previous_.getThreadId() && msg.getFile() == previous_.getFile()))) {
    ++repeatCount_;
    return;
  }
  // Must run before previous_ is set, because writing the notice stores the notice itself there.
  // For A, A, A, B the file gets A, "Last entry repeated 2 more times." and B.
  flushRepeatCount();
  if (!shared) {
    previous_ = msg;
    hasPrevious_ = true;
  }
  if (!consoleFallback_.load() && file_.filePtr()) {
    char line[CoMsg::LINE_BUFFER_SIZE];
    msg.format(line, CoMsg::LINE_BUFFER_SIZE - 1);
    if (shared) {
      char pid[32];
      // Pads the process id to six places: 412 becomes "   412:".
      std::snprintf(pid, sizeof pid, "%6d:", (int)::getpid());
      std::string full = std::string(pid) + line;
      writeLine(full.c_str());
    } else {
      writeLine(line);
    }
    verifyLogSize();
  }
  const int echo = echoLevel_.load();
  // Three independent reasons to echo: fallback, a level number no higher than the echo level, or
  // a matching family. An echo level outside the range from USER_LEVEL to DEBUGGING_LEVEL turns
  // off only the second.
  if (consoleFallback_.load() || (echo >= CoMsg::USER_LEVEL && echo <= CoMsg::DEBUGGING_LEVEL && msg.getLevel() <= echo) ||
      (CoMsg::isFamilyEnabled() && msg.getFamily() == filterFamilyVar.get()))
    echoRouter().post(msg);
}

void CoMsgLogger::logCommandLine(int argc, char** argv) {
  std::string line;
  for (int i = 0; i < argc; ++i) {
    if (i) line += ' ';
    // A null argument counts as empty but keeps its separating space.
    line += argv[i] ? argv[i] : "";
  }
  CoMsgBuilder<0>(__FILE__, __LINE__, CoMsg::postNotice)("Command line: '%s'", line.c_str());
}

}  // namespace Conduit
