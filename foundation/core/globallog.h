// The one logging call of the library, nrSysLog::GlobalLog, its levels, the callback
// interface nrSysLogCB and the fall-backs used while the process has no global log.
//
// nrSysLogBase is the base of the log-file class nrSysLog: the first such object a process
// constructs becomes the process's global log, and GlobalLog queues every message in it.
// While there is none, GlobalLog hands the message to the default callback
// (QS_SetDefaultLoggerCB) on the calling thread, or prints "TAG: text\n" on the standard
// error stream (as UTF-8; never on the standard output, which belongs to the host program);
// debug lines (levels other than error, warning, information and progress) only when
// ZT_MSG_ECHO_TO_SHELL asks for "debug" or "debugex". After QS_DisableDefaultLogger it
// does nothing at all.
//
// Thread safety: any thread may call GlobalLog at any time. A derived log must call
// ReleaseGlobal() first thing in its destructor: that stops new calls from reaching it and
// waits for calls already inside QueueGlobalEntry to leave, so no call ever reaches a log
// that is being destroyed. QueueGlobalEntry only queues (it must not wait for another
// thread that logs); it may itself call GlobalLog.
#pragma once

#include <cstdarg>
#include <cstdint>

// Log levels (bits).
constexpr uint32_t LOG_ERROR = 1;
constexpr uint32_t LOG_WARNING = 2;
constexpr uint32_t LOG_INFO = 4;
constexpr uint32_t LOG_DEBUG = 8;
constexpr uint32_t LOG_DEBUGEX = 16;
constexpr uint32_t LOG_PROGRESS = 32;

// Longest message text in characters; longer ones are cut.
constexpr int kGlobalLogMaxText = 1023;

// Receives log entries; owned by the caller, who keeps it alive while it is registered.
class nrSysLogCB {
 public:
  virtual ~nrSysLogCB() = default;
  // One entry.
  virtual void Log(uint32_t level, const wchar_t* text) = 0;
  // The log is closing.
  virtual void LogComplete() = 0;
  // The levels this callback takes (a mask of LOG_*): a message at a level that no callback,
  // file or echo takes is not even formatted.
  virtual uint32_t Levels() const { return 0xFFFFFFFFu; }
};

class nrSysLogBase {
 public:
  nrSysLogBase(const nrSysLogBase&) = delete;
  nrSysLogBase& operator=(const nrSysLogBase&) = delete;

  // Formats printf-style (wformat.h) into at most 1023 characters and reports the message.
  static void GlobalLog(uint32_t level, const wchar_t* format, ...);
  static void GlobalLogV(uint32_t level, const wchar_t* format, va_list args);
  // Reports an already formatted text (cut at 1023 characters).
  static void GlobalLogText(uint32_t level, const wchar_t* text);
  // The most detailed level in the global log's mask (16, 8, 4, 2, else the mask's bit 1);
  // 0 without a global log.
  static int GlobalLevel();
  // "Error", "Warn", "Info", "Debug", "Debugex" for GlobalLevel(); "" for 0.
  static const wchar_t* GlobalLevelName();
  // "ERR" (1), "WRN" (2), "INF" (4), "PRG" (32), "DBG" for every other level.
  static const wchar_t* LevelTag(uint32_t level);
  // Whether a global log exists now.
  static bool HasGlobalLog();
  // The level ZT_MSG_ECHO_TO_SHELL names ("error" 1, "warn" 2, "info" 4, "debug" 8,
  // "debugex" 16, any case; another value prints a warning on the standard error stream
  // and gives 4); 0 when it is not set. Read once per process.
  static uint32_t ShellEchoLevel();
  // For tests: the variable is read again at the next use.
  static void ReloadShellEchoForTests();

 protected:
  nrSysLogBase() = default;
  // Releases the global role when still held (derived classes call ReleaseGlobal first).
  virtual ~nrSysLogBase();

  // Queues one entry; called by GlobalLog on the caller's thread.
  virtual void QueueGlobalEntry(uint32_t level, const wchar_t* text) = 0;
  // The log's level mask.
  virtual uint32_t LevelMask() const = 0;

  // Becomes the global log when the process has none; returns whether it did. A derived log
  // calls it once it is fully built, so no GlobalLog call reaches a half-built object.
  bool ClaimGlobal();
  // True when this log claimed the global role and has not released it.
  bool IsGlobal() const;
  // Stops being the global log and waits until no GlobalLog call is inside this object.
  // Returns whether this log was the global log. Safe to call more than once.
  bool ReleaseGlobal();

 private:
  friend class GlobalLogUse;
  bool global_ = false;
  int inflight_ = 0;  // GlobalLog calls inside this object; guarded by the registry lock
};

// The callback that receives GlobalLog messages while there is no global log (null: the
// console).
void QS_SetDefaultLoggerCB(nrSysLogCB* callback);
// From now on GlobalLog does nothing while there is no global log.
void QS_DisableDefaultLogger();

// For tests: re-enables the default logger and clears the default callback.
void QS_ResetDefaultLoggerForTests();
