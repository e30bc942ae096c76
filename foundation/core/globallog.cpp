// The global log call. The registry (which log is global, and how many GlobalLog calls are
// inside it) sits behind one mutex that is never held while a log or callback runs, so a
// log may itself log, and a log's destructor waits only for calls already under way.
#include "foundation/core/globallog.h"

#include <atomic>
#include <condition_variable>
#include <cctype>
#include <cstdio>
#include <cstdlib>
#include <mutex>
#include <string>

#include "foundation/core/textcodec.h"
#include "foundation/core/wformat.h"

namespace {

std::mutex g_registry;
std::condition_variable g_released;
nrSysLogBase* g_global = nullptr;  // guarded by g_registry
std::atomic<nrSysLogCB*> g_defaultCallback{nullptr};
std::atomic<bool> g_defaultLogger{true};

// ZT_MSG_ECHO_TO_SHELL, read once per process (again after ReloadShellEchoForTests).
std::mutex g_echoMutex;
bool g_echoRead = false;
uint32_t g_echoLevel = 0;  // 0: not set

bool SameIgnoringCase(const char* a, const char* b) {
  for (; *a != 0 && *b != 0; ++a, ++b) {
    if (std::tolower(static_cast<unsigned char>(*a)) != std::tolower(static_cast<unsigned char>(*b))) return false;
  }
  return *a == *b;
}

// Debug levels: 8, 16 and every level that is not one of the others.
bool IsDebugLevel(uint32_t level) {
  return level != LOG_ERROR && level != LOG_WARNING && level != LOG_INFO && level != LOG_PROGRESS;
}

// The console is the program's standard error: the library never writes into its host
// program's standard output (which may be a page or a pipe). Debug lines only when the
// program's environment asks for them.
void PrintToConsole(uint32_t level, const std::wstring& text) {
  if (IsDebugLevel(level) && nrSysLogBase::ShellEchoLevel() < LOG_DEBUG) return;
  std::string line = fc::WideToUtf8(nrSysLogBase::LevelTag(level));
  line += ": ";
  line += fc::WideToUtf8(text);
  line += '\n';
  std::fwrite(line.data(), 1, line.size(), stderr);
  std::fflush(stderr);
}

}  // namespace

// Holds the global log for one call, so that its destructor cannot complete meanwhile.
class GlobalLogUse {
 public:
  GlobalLogUse() {
    std::lock_guard<std::mutex> lk(g_registry);
    log_ = g_global;
    if (log_ != nullptr) ++log_->inflight_;
  }
  ~GlobalLogUse() {
    if (log_ == nullptr) return;
    std::lock_guard<std::mutex> lk(g_registry);
    if (--log_->inflight_ == 0) g_released.notify_all();
  }
  GlobalLogUse(const GlobalLogUse&) = delete;
  GlobalLogUse& operator=(const GlobalLogUse&) = delete;
  nrSysLogBase* log() const { return log_; }

  static void Queue(nrSysLogBase* log, uint32_t level, const wchar_t* text) { log->QueueGlobalEntry(level, text); }
  static uint32_t Mask(const nrSysLogBase* log) { return log->LevelMask(); }

 private:
  nrSysLogBase* log_;
};

bool nrSysLogBase::ClaimGlobal() {
  std::lock_guard<std::mutex> lk(g_registry);
  if (g_global == nullptr) {
    g_global = this;
    global_ = true;
  }
  return global_ && g_global == this;
}

nrSysLogBase::~nrSysLogBase() { ReleaseGlobal(); }

bool nrSysLogBase::IsGlobal() const {
  std::lock_guard<std::mutex> lk(g_registry);
  return global_ && g_global == this;
}

bool nrSysLogBase::ReleaseGlobal() {
  std::unique_lock<std::mutex> lk(g_registry);
  const bool was = g_global == this;
  if (was) g_global = nullptr;
  global_ = false;
  g_released.wait(lk, [this] { return inflight_ == 0; });
  return was;
}

bool nrSysLogBase::HasGlobalLog() {
  std::lock_guard<std::mutex> lk(g_registry);
  return g_global != nullptr;
}

void nrSysLogBase::GlobalLogText(uint32_t level, const wchar_t* text) {
  std::wstring message = text != nullptr ? text : L"";
  if (message.size() > static_cast<size_t>(kGlobalLogMaxText)) message.resize(kGlobalLogMaxText);
  {
    GlobalLogUse use;
    if (use.log() != nullptr) {
      GlobalLogUse::Queue(use.log(), level, message.c_str());
      return;
    }
  }
  if (!g_defaultLogger.load()) return;
  if (nrSysLogCB* cb = g_defaultCallback.load()) {
    cb->Log(level, message.c_str());
    return;
  }
  PrintToConsole(level, message);
}

void nrSysLogBase::GlobalLogV(uint32_t level, const wchar_t* format, va_list args) {
  if (!g_defaultLogger.load() && !HasGlobalLog()) return;  // nothing would take the text
  GlobalLogText(level, fc::WFormatV(format, args).c_str());
}

void nrSysLogBase::GlobalLog(uint32_t level, const wchar_t* format, ...) {
  va_list ap;
  va_start(ap, format);
  GlobalLogV(level, format, ap);
  va_end(ap);
}

int nrSysLogBase::GlobalLevel() {
  GlobalLogUse use;
  if (use.log() == nullptr) return 0;
  const uint32_t mask = GlobalLogUse::Mask(use.log());
  for (uint32_t level : {LOG_DEBUGEX, LOG_DEBUG, LOG_INFO, LOG_WARNING}) {
    if ((mask & level) != 0) return static_cast<int>(level);
  }
  return static_cast<int>(mask & LOG_ERROR);
}

const wchar_t* nrSysLogBase::GlobalLevelName() {
  switch (GlobalLevel()) {
    case 1: return L"Error";
    case 2: return L"Warn";
    case 4: return L"Info";
    case 8: return L"Debug";
    case 16: return L"Debugex";
    default: return L"";
  }
}

const wchar_t* nrSysLogBase::LevelTag(uint32_t level) {
  switch (level) {
    case LOG_ERROR: return L"ERR";
    case LOG_WARNING: return L"WRN";
    case LOG_INFO: return L"INF";
    case LOG_PROGRESS: return L"PRG";
    default: return L"DBG";
  }
}

void QS_SetDefaultLoggerCB(nrSysLogCB* callback) { g_defaultCallback.store(callback); }

void QS_DisableDefaultLogger() { g_defaultLogger.store(false); }

void QS_ResetDefaultLoggerForTests() {
  g_defaultLogger.store(true);
  g_defaultCallback.store(nullptr);
}

uint32_t nrSysLogBase::ShellEchoLevel() {
  std::lock_guard<std::mutex> lk(g_echoMutex);
  if (!g_echoRead) {
    g_echoRead = true;
    g_echoLevel = 0;
    if (const char* value = std::getenv("ZT_MSG_ECHO_TO_SHELL")) {
      static const struct {
        const char* name;
        uint32_t level;
      } names[] = {{"error", 1}, {"warn", 2}, {"info", 4}, {"debug", 8}, {"debugex", 16}};
      g_echoLevel = LOG_INFO;
      bool known = false;
      for (const auto& n : names) {
        if (SameIgnoringCase(value, n.name)) {
          g_echoLevel = n.level;
          known = true;
        }
      }
      if (!known) std::fprintf(stderr, "WARNING: Unknown message level: '%s'; defaulting to info.\n", value);
    }
  }
  return g_echoLevel;
}

void nrSysLogBase::ReloadShellEchoForTests() {
  std::lock_guard<std::mutex> lk(g_echoMutex);
  g_echoRead = false;
}
