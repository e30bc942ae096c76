// CoMsg: the message record, its levels and their names, the filter level and the routers that
// carry each message to the shell stream or a logger.
#include "loggerBase/CoMsg.h"

#include <atomic>
#include <cstring>
#include <ctime>

#include "loggerBase/EnvVar.h"
#include "osal/CoCheck.h"
#include "osal/CoTime.h"

namespace Conduit {

namespace {

// Not computed yet; the filter level is computed from ZT_MSG_LEVEL on first use.
constexpr int FILTER_UNSET = -2;
// Starts at -2, which no Level uses. NO_LEVEL is -1, so an unrecognised setting is kept as a
// result and is not parsed again for each message.
std::atomic<int> filterLevelValue{FILTER_UNSET};

// Declared early because msgLevelVar names it as its change callback, while its body reads
// msgLevelVar through levelFromSetting.
void recomputeFilterLevel(int);

EnvVar<std::string> msgLevelVar = {"ZT_MSG_LEVEL", false, recomputeFilterLevel, 0, "", nullptr, false};
EnvVar<bool> msgVerboseVar = {"ZT_MSG_VERBOSE", false, nullptr, 0, false, false, false};
// Registration reads both variables during static initialisation, but reading does not run the
// change callback, so the filter level stays unset until something asks for it.
RegEnvVar<std::string> msgLevelReg(__FILE__, msgLevelVar);
RegEnvVar<bool> msgVerboseReg(__FILE__, msgVerboseVar);

// With the variable empty this gives 3, with "warn" 2. "WARN" gives -1, since the comparison is
// exact.
int levelFromSetting() {
  std::string text = msgLevelVar.get();
  if (text.empty()) return CoMsg::NOTICE_LEVEL;
  return CoMsg::stringToLevel(text.c_str());
}

// EnvVar::set stores the new text before it calls this, so the level follows the new setting. It
// also replaces a level stored earlier by setFilterLevel.
void recomputeFilterLevel(int) { filterLevelValue.store(levelFromSetting()); }

int currentFilterLevel() {
  int level = filterLevelValue.load(std::memory_order_relaxed);
  if (level == FILTER_UNSET) {
    int expected = FILTER_UNSET;
    // Stores the computed level only if the value is still unset, so a level set by another thread
    // in the meantime is kept. The reload then returns whichever one won.
    filterLevelValue.compare_exchange_strong(expected, levelFromSetting());
    level = filterLevelValue.load();
  }
  return level;
}

// Messages carry thread id 0 until the host installs a callback.
int noThreadId() { return 0; }

std::atomic<int (*)()> pidCallback{noThreadId};
std::atomic<const CoMsg::Router*> currentRouter{nullptr};
std::atomic<bool> familyEnabled{false};
std::atomic<FILE*> shellOutput{nullptr};
// Needed beside the pointer because null is a valid choice that discards output. Without the flag
// it would look the same as a stream never set.
std::atomic<bool> shellOutputSet{false};

// The base name: trailing separators skipped, then back to the nearest separator.
std::string baseName(const char* file) {
  if (file == nullptr || *file == '\0') return std::string();
  size_t end = std::strlen(file);
  while (end > 0 && (file[end - 1] == '/' || file[end - 1] == '\\')) --end;
  // A path made only of separators, such as "///", yields a single backslash, not an empty name.
  if (end == 0) return "\\";
  // For "a/b//" end is now 3, and start walks back from 3 to 2, which leaves "b".
  size_t start = end;
  while (start > 0 && file[start - 1] != '/' && file[start - 1] != '\\') --start;
  return std::string(file + start, end - start);
}

// Returns a length, not a copy, so that format can pass it as a precision. "done \n" has 6
// characters and gives 4.
size_t trimmedLength(const std::string& text) {
  size_t n = text.size();
  while (n > 0 && std::strchr(" \t\r\n\v\f", text[n - 1]) != nullptr) --n;
  return n;
}

// Callers pass the whole line with its newline. Split over two calls, it could have another
// thread's line in the middle.
void writeLine(FILE* stream, const char* data, size_t n) {
  if (stream == nullptr) return;
  std::fwrite(data, 1, n, stream);
  std::fflush(stream);
}

// The attribute sits on a separate declaration because GCC does not accept it in this position on
// a definition. The 0 means the arguments come as a va_list, so only the format string is checked.
void postFiltered(CoMsg::Level level, const char* file, int line, const char* family,
                  const char* fmt, va_list args) __attribute__((format(printf, 5, 0)));

void postFiltered(CoMsg::Level level, const char* file, int line, const char* family,
                  const char* fmt, va_list args) {
  // A lower number is more important: filter 2 passes levels 0 to 2 and drops 3 and 4. The test
  // comes before any formatting, which keeps dropped messages cheap.
  if (static_cast<int>(level) > currentFilterLevel()) return;
  CO_CHECK(fmt != 0);
  char text[CoMsg::TEXT_BUFFER_SIZE];
  // Longer text is cut to 2047 characters plus the terminator.
  std::vsnprintf(text, sizeof(text), fmt, args);
  CoMsg msg(text, file, line, level, family);
  // The message lives on this stack frame, so a router that needs it after post returns must copy
  // it.
  CoMsg::router()->post(msg);
}

void postToShell(const char* family, const char* fmt, va_list args)
    __attribute__((format(printf, 2, 0)));

// Builds no CoMsg and asks neither filter nor router, so it still works when a router is what
// failed. Trailing white space in the text is kept, unlike in Router::post.
void postToShell(const char* family, const char* fmt, va_list args) {
  CO_CHECK(fmt != 0);
  char text[CoMsg::TEXT_BUFFER_SIZE];
  std::vsnprintf(text, sizeof(text), fmt, args);
  std::string line;
  if (CoMsg::isFamilyEnabled()) {
    line += family != nullptr ? family : "";
    line += ' ';
  }
  line += text;
  line += '\n';
  writeLine(CoMsg::shellStream(), line.data(), line.size());
}

}  // namespace

// These texts serve both directions: stringToLevel matches ZT_MSG_LEVEL against them and format
// prints them. Rewording one changes the accepted settings as well as the log lines.
const char* const CoMsg::USER_LEVEL_STRING = "user";
const char* const CoMsg::ERROR_LEVEL_STRING = "error";
const char* const CoMsg::WARNING_LEVEL_STRING = "warn";
const char* const CoMsg::NOTICE_LEVEL_STRING = "notice";
const char* const CoMsg::DEBUGGING_LEVEL_STRING = "debug";
const char* const CoMsg::UNKNOWN_LEVEL_STRING = "unknown";

// --- Router -------------------------------------------------------------------------------

CoMsg::Router::~Router() = default;

// Looks up the shell stream for each message, so a change made by setShellStream applies from the
// next one.
void CoMsg::Router::post(const CoMsg& msg) const { post(msg, CoMsg::shellStream()); }

void CoMsg::Router::post(const CoMsg& msg, FILE* stream) const {
  if (stream == nullptr) return;
  if (CoMsg::verboseFlag() && msg.getLine() > 0) {
    char line[LINE_BUFFER_SIZE];
    // At most 2174 characters fit, so a full text of 2047 leaves 127 for the prefix and the
    // newline.
    msg.format(line, LINE_BUFFER_SIZE - 1);
    writeLine(stream, line, std::strlen(line));
    return;
  }
  // Trimming first and adding one newline keeps a text that already ends in a line break from
  // printing a blank line: "up\r\n" comes out as "up\n".
  size_t n = trimmedLength(msg.getText());
  std::string line(msg.getText(), 0, n);
  line += '\n';
  writeLine(stream, line.data(), line.size());
}

// --- The message --------------------------------------------------------------------------

CoMsg::CoMsg()
    : threadId_(static_cast<uint32_t>(callCurrentPIDCallback())),
      line_(0),
      level_(NOTICE_LEVEL),
      time_(static_cast<int64_t>(std::time(nullptr))) {}

// Null strings become empty ones, since a std::string must not be built from null. The thread id
// is taken here, on the thread that creates the message, so it stays right if a router formats it
// elsewhere. The clock's microseconds are cut to whole seconds.
CoMsg::CoMsg(const char* text, const char* file, int line, Level level, const char* family)
    : text_(text != nullptr ? text : ""),
      file_(baseName(file)),
      family_(family != nullptr ? family : ""),
      threadId_(static_cast<uint32_t>(callCurrentPIDCallback())),
      line_(line),
      level_(level),
      time_(static_cast<int64_t>(CoTime::getTime() / 1000000u)) {}

CoMsg::~CoMsg() = default;

char* CoMsg::format(char* buffer, int size) const {
  if (buffer == nullptr || size <= 0) return buffer;
  int textLength = static_cast<int>(trimmedLength(text_));
  tm local{};
  // Scales the stored seconds back to the microseconds that CoTime works in.
  CoTime::getLocalTime(static_cast<uint64_t>(time_) * 1000000u, local);
  char date[64];
  char clock[64];
  // When strftime returns 0 the array's contents are unspecified, so it is made an empty string
  // before being printed. %x and %X follow the current locale.
  if (std::strftime(date, sizeof(date), "%x", &local) == 0) date[0] = '\0';
  if (std::strftime(clock, sizeof(clock), "%X", &local) == 0) clock[0] = '\0';
  // The message keeps whole seconds; the milliseconds are those of the moment of formatting.
  int ms = CoTime::getMsFromTime(CoTime::getTime());
  if (isFamilyEnabled()) {
    std::snprintf(buffer, static_cast<size_t>(size), "[%s] [%s] %u %s:%d %s:%s.%.3d %.*s\n",
                  levelToString(level_), family_.c_str(), threadId_, file_.c_str(), line_, date,
                  clock, ms, textLength, text_.c_str());
  } else {
    // The precision .3 pads the milliseconds, so 7 prints as 007. The id is printed unsigned, so a
    // callback result of -1 shows as 4294967295.
    std::snprintf(buffer, static_cast<size_t>(size), "[%s] %u %s:%d %s:%s.%.3d %.*s\n",
                  levelToString(level_), threadId_, file_.c_str(), line_, date, clock, ms,
                  textLength, text_.c_str());
  }
  return buffer;
}

// --- Posting ------------------------------------------------------------------------------

void CoMsg::postUser(const char* file, int line, const char* family, const char* fmt, va_list args) {
  // Level 0 passes every named filter level from user to debug; only a negative one such as
  // NO_LEVEL stops it.
  postFiltered(USER_LEVEL, file, line, family, fmt, args);
}
void CoMsg::postError(const char* file, int line, const char* family, const char* fmt, va_list args) {
  postFiltered(ERROR_LEVEL, file, line, family, fmt, args);
}
void CoMsg::postWarning(const char* file, int line, const char* family, const char* fmt, va_list args) {
  postFiltered(WARNING_LEVEL, file, line, family, fmt, args);
}
void CoMsg::postNotice(const char* file, int line, const char* family, const char* fmt, va_list args) {
  postFiltered(NOTICE_LEVEL, file, line, family, fmt, args);
}
void CoMsg::postDebug(const char* file, int line, const char* family, const char* fmt, va_list args) {
  // Level 4 is above the default filter of 3, so these messages are dropped unformatted until the
  // filter is raised to debug.
  postFiltered(DEBUGGING_LEVEL, file, line, family, fmt, args);
}
// File and line are accepted only to match PostFunction, so that a builder can hold this function
// like the filtered ones.
void CoMsg::postShell(const char*, int, const char* family, const char* fmt, va_list args) {
  postToShell(family, fmt, args);
}
void CoMsg::postConsole(const char*, int, const char* family, const char* fmt, va_list args) {
  postToShell(family, fmt, args);
}

// --- Process-wide state -------------------------------------------------------------------

const CoMsg::Router* CoMsg::getSetRouter(bool set, const Router* router) {
  // Made on first use and kept for the life of the process.
  static const Router* const defaultOne = new Router();
  // Storing null is how the default router is restored, because the fallback below then applies.
  if (set) currentRouter.store(router);
  const Router* current = currentRouter.load();
  const Router* result = current != nullptr ? current : defaultOne;
  CO_CHECK(result != nullptr && "router");
  return result;
}

const CoMsg::Router* CoMsg::router() { return getSetRouter(false, nullptr); }

void CoMsg::setRouter(const Router* router) { getSetRouter(true, router); }

const CoMsg::Router* CoMsg::defaultRouter() {
  // getSetRouter holds the default object as a local static, so the way to reach it is to clear
  // the current router, let the fallback pick the default, and put the saved router back.
  const Router* saved = currentRouter.load();
  currentRouter.store(nullptr);
  const Router* result = getSetRouter(false, nullptr);
  currentRouter.store(saved);
  return result;
}

CoMsg::Level CoMsg::filterLevel() { return static_cast<Level>(currentFilterLevel()); }

// Changes only the level in force, not the ZT_MSG_LEVEL record. A later set on that record
// recomputes the level and replaces this one.
void CoMsg::setFilterLevel(Level level) {
  currentFilterLevel();
  filterLevelValue.store(level);
}

void CoMsg::setDefaultFilterLevel(Level level) {
  currentFilterLevel();
  // Any non-empty text counts as set, even an unknown name, which then keeps NO_LEVEL in force.
  // With an empty text this also replaces a level from setFilterLevel.
  if (msgLevelVar.get().empty()) filterLevelValue.store(level);
}

CoMsg::Level CoMsg::stringToLevel(const char* text) {
  if (text == nullptr) return NO_LEVEL;
  // The index is the result, so the order must match the enum: "warn" is at index 2, which is
  // WARNING_LEVEL.
  static const char* const names[] = {USER_LEVEL_STRING, ERROR_LEVEL_STRING, WARNING_LEVEL_STRING,
                                      NOTICE_LEVEL_STRING, DEBUGGING_LEVEL_STRING};
  for (int i = 0; i < 5; ++i)
    if (std::strcmp(text, names[i]) == 0) return static_cast<Level>(i);
  return NO_LEVEL;
}

const char* CoMsg::levelToString(Level level) {
  switch (level) {
    case USER_LEVEL: return USER_LEVEL_STRING;
    case ERROR_LEVEL: return ERROR_LEVEL_STRING;
    case WARNING_LEVEL: return WARNING_LEVEL_STRING;
    case NOTICE_LEVEL: return NOTICE_LEVEL_STRING;
    case DEBUGGING_LEVEL: return DEBUGGING_LEVEL_STRING;
    default: return UNKNOWN_LEVEL_STRING;
  }
}

int (*CoMsg::getSetPIDCallback(bool set, int (*callback)()))() {
  // A null callback is ignored, whereas a null router restores the default. The stored pointer
  // therefore stays callable.
  if (set && callback != nullptr) pidCallback.store(callback);
  int (*current)() = pidCallback.load();
  CO_CHECK(current != nullptr && "currentPIDCallback");
  return current;
}

void CoMsg::setCurrentPIDCallback(int (*callback)()) { getSetPIDCallback(true, callback); }

// Runs the callback on the calling thread once for each message constructed, so it must tolerate
// concurrent calls.
int CoMsg::callCurrentPIDCallback() { return getSetPIDCallback(false, nullptr)(); }

void CoMsg::enableFamily(bool on) { familyEnabled.store(on); }

bool CoMsg::isFamilyEnabled() { return familyEnabled.load(); }

// Goes through the registry so that every record named ZT_MSG_VERBOSE changes, not just the one in
// this unit.
void CoMsg::setVerboseFlag(bool on) { msgVerboseVar.setRegistered(on); }

bool CoMsg::verboseFlag() { return msgVerboseVar.get(); }

void CoMsg::setShellStream(FILE* stream) {
  // The stream is stored before the flag. The other way round, a thread could see the flag set,
  // still read null and lose its line.
  shellOutput.store(stream);
  shellOutputSet.store(true);
}

FILE* CoMsg::shellStream() { return shellOutputSet.load() ? shellOutput.load() : stdout; }

// --- Builders -----------------------------------------------------------------------------

CoMsgBuilderBase::~CoMsgBuilderBase() = default;

void CoMsgBuilderBase::post(const char* family, const char* fmt, va_list args) const {
  // A default-constructed builder has no post function and silently discards its message.
  if (post_ != nullptr) post_(file_, line_, family, fmt, args);
}

void CoMsgBuilder<0>::operator()(const char* fmt, ...) const {
  va_list args;
  va_start(args, fmt);
  // The "-" fills the family column when families are shown. The argument list is used up by this
  // call, so it cannot be passed on a second time.
  post("-", fmt, args);
  va_end(args);
}

void CoMsgBuilder<1>::operator()(const char* family, const char* fmt, ...) const {
  va_list args;
  va_start(args, fmt);
  post(family, fmt, args);
  va_end(args);
}

}  // namespace Conduit
