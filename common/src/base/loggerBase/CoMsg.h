// CoMsg: message logging of the Conduit library.
//
// Code posts a message through a builder made on the stack, one statement per message:
//   CoMsgBuilder<0>(__FILE__, __LINE__, CoMsg::postError)("Cannot open %s", name);
//   CoMsgBuilder<1>(__FILE__, __LINE__, CoMsg::postNotice)("tcp", "listening on %d", port);
// Levels: user 0, error 1, warn 2, notice 3, debug 4. A message whose level is above the
// process-wide filter level costs one comparison; the others are formatted (2048 bytes at
// most) and handed to the current Router. The filter level comes from ZT_MSG_LEVEL ("user",
// "error", "warn", "notice" or "debug", case-sensitive; unset or empty: notice; any other
// text lets no filtered message through).
//
// The default router, and postShell/postConsole (which bypass filter and router: the lowest
// layers report their own failures with them), write to the shell stream: standard output
// unless the host moves it with setShellStream (a CGI host, whose standard output is its HTTP
// answer, points it at standard error or at nothing). Each line is written with one call and
// flushed, so lines of different threads do not interleave and an abort loses nothing.
//
// Threads: any thread posts at any time. A program sets its router, filter level and flags at
// start-up; a router must be safe for calls from several threads at once and stay alive while
// it is current (its owner restores the default with setRouter(nullptr) before deleting it).
#pragma once

#include <cstdarg>
#include <cstdint>
#include <cstdio>
#include <string>

namespace Conduit {

class CoMsg {
 public:
  enum Level {
    NO_LEVEL = -1,  // what an unknown level name parses to; as a filter it passes nothing
    USER_LEVEL = 0,
    ERROR_LEVEL = 1,
    WARNING_LEVEL = 2,
    NOTICE_LEVEL = 3,
    DEBUGGING_LEVEL = 4,
  };

  static const char* const USER_LEVEL_STRING;
  static const char* const ERROR_LEVEL_STRING;
  static const char* const WARNING_LEVEL_STRING;
  static const char* const NOTICE_LEVEL_STRING;
  static const char* const DEBUGGING_LEVEL_STRING;
  static const char* const UNKNOWN_LEVEL_STRING;

  static constexpr int TEXT_BUFFER_SIZE = 2048;
  static constexpr int LINE_BUFFER_SIZE = 2176;

  // The destination of posted messages. The base class prints to the shell stream.
  class Router {
   public:
    Router() = default;
    Router(const Router&) {}
    Router& operator=(const Router&) { return *this; }
    virtual ~Router();
    virtual void post(const CoMsg& msg) const;

   protected:
    // The printing rule: the full line (format) when ZT_MSG_VERBOSE is on and the message has
    // a line, else the text without trailing white space and "\n"; one write, then a flush.
    void post(const CoMsg& msg, FILE* stream) const;
  };

  using PostFunction = void (*)(const char* file, int line, const char* family, const char* fmt,
                                va_list args);

  CoMsg();
  CoMsg(const char* text, const char* file, int line, Level level, const char* family);
  CoMsg(const CoMsg&) = default;
  CoMsg& operator=(const CoMsg&) = default;
  ~CoMsg();

  // Renders the full line into buffer (at most size characters, terminated); returns buffer.
  char* format(char* buffer, int size) const;

  const std::string& getText() const { return text_; }
  const std::string& getFile() const { return file_; }
  const std::string& getFamily() const { return family_; }
  uint32_t getThreadId() const { return threadId_; }
  int getLine() const { return line_; }
  Level getLevel() const { return level_; }
  int64_t getTime() const { return time_; }

  // Filtered posting, one function per level.
  static void postUser(const char* file, int line, const char* family, const char* fmt, va_list args)
      __attribute__((format(printf, 4, 0)));
  static void postError(const char* file, int line, const char* family, const char* fmt, va_list args)
      __attribute__((format(printf, 4, 0)));
  static void postWarning(const char* file, int line, const char* family, const char* fmt, va_list args)
      __attribute__((format(printf, 4, 0)));
  static void postNotice(const char* file, int line, const char* family, const char* fmt, va_list args)
      __attribute__((format(printf, 4, 0)));
  static void postDebug(const char* file, int line, const char* family, const char* fmt, va_list args)
      __attribute__((format(printf, 4, 0)));
  // Unfiltered, straight to the shell stream: "[family ]text\n".
  static void postShell(const char* file, int line, const char* family, const char* fmt, va_list args)
      __attribute__((format(printf, 4, 0)));
  static void postConsole(const char* file, int line, const char* family, const char* fmt, va_list args)
      __attribute__((format(printf, 4, 0)));

  static const Router* router();
  static void setRouter(const Router* router);
  static const Router* defaultRouter();

  static Level filterLevel();
  static void setFilterLevel(Level level);
  // Sets the filter level only when ZT_MSG_LEVEL is empty or unset: the environment wins.
  static void setDefaultFilterLevel(Level level);

  static Level stringToLevel(const char* text);
  static const char* levelToString(Level level);

  static void setCurrentPIDCallback(int (*callback)());
  static int callCurrentPIDCallback();

  static void enableFamily(bool on);
  static bool isFamilyEnabled();

  // ZT_MSG_VERBOSE, set through the settings registry.
  static void setVerboseFlag(bool on);
  static bool verboseFlag();

  // Where postShell, postConsole and the default router write: stdout at start; null
  // discards. The stream must stay open while it is set.
  static void setShellStream(FILE* stream);
  static FILE* shellStream();

 private:
  static const Router* getSetRouter(bool set, const Router* router);
  static int (*getSetPIDCallback(bool set, int (*callback)()))();

  std::string text_;
  std::string file_;
  std::string family_;
  uint32_t threadId_;
  int line_;
  Level level_;
  int64_t time_;
};

// Holds the source place and post function of one message; see CoMsg.
class CoMsgBuilderBase {
 public:
  CoMsgBuilderBase() = default;
  CoMsgBuilderBase(const char* file, int line, CoMsg::PostFunction post)
      : file_(file), line_(line), post_(post) {}
  CoMsgBuilderBase(const CoMsgBuilderBase&) = default;
  CoMsgBuilderBase& operator=(const CoMsgBuilderBase&) = default;
  virtual ~CoMsgBuilderBase();

 protected:
  void post(const char* family, const char* fmt, va_list args) const
      __attribute__((format(printf, 3, 0)));

 private:
  const char* file_ = "<unknown>";
  int line_ = 0;
  CoMsg::PostFunction post_ = nullptr;
};

template <int N>
class CoMsgBuilder;

// Posts with the family "-".
template <>
class CoMsgBuilder<0> : public CoMsgBuilderBase {
 public:
  using CoMsgBuilderBase::CoMsgBuilderBase;
  void operator()(const char* fmt, ...) const __attribute__((format(printf, 2, 3)));
};

// Posts with the family given first.
template <>
class CoMsgBuilder<1> : public CoMsgBuilderBase {
 public:
  using CoMsgBuilderBase::CoMsgBuilderBase;
  void operator()(const char* family, const char* fmt, ...) const
      __attribute__((format(printf, 3, 4)));
};

}  // namespace Conduit
