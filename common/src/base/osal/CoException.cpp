// CoException: building the exception's texts (file, line, message and expert data) and firing it.
#include "osal/CoException.h"

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <cstring>

namespace Conduit {

namespace {

// -1: not read yet; 0 or 1 afterwards. ZT_VERBOSE_EXCEPTIONS turns verbose mode on for any
// value, the empty one included. It is read once at start-up (below), or at the first
// exception should one be raised by another unit's static initialiser before that.
std::atomic<int> verboseState{-1};

bool readVerbose() {
  int state = verboseState.load(std::memory_order_acquire);
  if (state < 0) {
    int fromEnv = std::getenv("ZT_VERBOSE_EXCEPTIONS") != nullptr ? 1 : 0;
    int expected = -1;
    verboseState.compare_exchange_strong(expected, fromEnv, std::memory_order_acq_rel);
    state = verboseState.load(std::memory_order_acquire);
  }
  return state == 1;
}

const bool verboseReadAtStart = readVerbose();

void copyCut(char* dst, const char* src, size_t size) {
  size_t n = std::strlen(src);
  if (n >= size) n = size - 1;
  std::memcpy(dst, src, n);
  dst[n] = '\0';
}

}  // namespace

CoException::CoException(int line, const char* file) : line_(line), expertOffset_(0) {
  copyCut(file_, file != nullptr ? file : "", sizeof(file_));
  setWhat("", nullptr);
}

CoException::CoException(const char* what, int line, const char* file)
    : line_(line), expertOffset_(0) {
  copyCut(file_, file != nullptr ? file : "", sizeof(file_));
  setWhat(what, nullptr);
}

CoException::~CoException() = default;

void CoException::fire(const char* what, const char* fmt, ...) {
  va_list args;
  va_start(args, fmt);
  setWhat(what, fmt, args);
  va_end(args);
  throw CoException(*this);
}

const char* CoException::what() const noexcept { return text_; }

void CoException::enableVerboseExceptions(bool on) {
  (void)verboseReadAtStart;
  verboseState.store(on ? 1 : 0, std::memory_order_release);
}

bool CoException::verboseExceptions() { return readVerbose(); }

void CoException::setWhat(const char* what, const char* fmt, ...) {
  va_list args;
  va_start(args, fmt);
  setWhat(what, fmt, args);
  va_end(args);
}

void CoException::setWhat(const char* what, const char* fmt, va_list args) {
  const int last = TEXT_SIZE - 1;  // index of the last character that can hold a terminator
  if (what == nullptr) what = "";

  // 1. The message; one that does not fit in 1599 characters is cut and leaves no room.
  size_t whatLen = std::strlen(what);
  if (whatLen > static_cast<size_t>(last)) {
    std::memcpy(text_, what, last);
    text_[last] = '\0';
    expertOffset_ = last;
    return;
  }
  std::memcpy(text_, what, whatLen + 1);
  int end = static_cast<int>(whatLen);  // position of the message's terminator

  // 2. In verbose mode the source place follows the message.
  const bool verbose = readVerbose();
  if (verbose) {
    int room = TEXT_SIZE - end;
    int n = std::snprintf(text_ + end, room, " f:%s l:%d", file_, static_cast<int>(line_));
    if (n < 0 || n >= room) {
      text_[last] = '\0';
      expertOffset_ = last;
      return;
    }
    end += n;
  }

  // 3. The expert data after the terminator; verbose mode turns the terminator into a blank
  //    so that what() shows the detail too.
  if (fmt != nullptr && TEXT_SIZE - end >= 3) {
    if (verbose) text_[end] = ' ';
    expertOffset_ = end + 1;
    std::vsnprintf(text_ + expertOffset_, TEXT_SIZE - expertOffset_, fmt, args);
    text_[last] = '\0';
    return;
  }

  // 4. No expert data.
  expertOffset_ = end;
}

}  // namespace Conduit
