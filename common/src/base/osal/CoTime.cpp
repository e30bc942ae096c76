// CoTime: time stamps in microseconds since 1970, the monotonic clock, sleeps and time texts.
#include "osal/CoTime.h"

#include <sched.h>

#include <cerrno>

namespace Conduit {
namespace CoTime {

// Reads the system clocks, sleeps, and turns microsecond stamps into local time texts. The
// current-time functions cut getTime to whole seconds and go through getTimeStr or getDateStr to
// formatLocal, where the text is made; the overloads returning a string wrap those that fill one.
uint64_t getTime() {
  timespec ts{};
  clock_gettime(CLOCK_REALTIME, &ts);
  uint64_t ms = static_cast<uint64_t>(ts.tv_sec) * 1000u + static_cast<uint64_t>(ts.tv_nsec) / 1000000u;
  return ms * 1000u;
}

uint64_t getMonotonicTime() {
  timespec ts{};
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return static_cast<uint64_t>(ts.tv_sec) * 1000000u + static_cast<uint64_t>(ts.tv_nsec) / 1000u;
}

void sleepMs(int ms) {
  if (ms > 0) {
    timespec left{ms / 1000, static_cast<long>(ms % 1000) * 1000000L};
    // nanosleep writes the unslept time back into left, so after a signal the loop waits only for
    // the remainder.
    while (nanosleep(&left, &left) != 0 && errno == EINTR) {
    }
  }
  sched_yield();
}

void getLocalTime(uint64_t timeUs, tm& out) {
  time_t seconds = static_cast<time_t>(timeUs / 1000000u);
  localtime_r(&seconds, &out);
}

// For 1234567000 the remainder within the second is 567000, which gives 567.
int getMsFromTime(uint64_t timeUs) { return static_cast<int>((timeUs % 1000000u) / 1000u); }

namespace {

void formatLocal(std::string& out, uint64_t timeUs, const char* fmt) {
  out.clear();
  tm local{};
  getLocalTime(timeUs, local);
  char buffer[64];
  size_t n = ::strftime(buffer, sizeof(buffer), fmt, &local);
  // strftime returns 0 when the text and its terminator do not fit, leaving the buffer's contents
  // unspecified; out then stays empty from the clear above.
  if (n > 0) out.assign(buffer, n);
}

// Integer division drops the fraction: 5678000 becomes 5000000.
uint64_t currentWholeSeconds() { return getTime() / 1000000u * 1000000u; }

}  // namespace

void getTimeStr(std::string& out, uint64_t timeUs, const char* fmt) {
  formatLocal(out, timeUs, fmt != nullptr ? fmt : "%X");
}

void getDateStr(std::string& out, uint64_t timeUs, const char* fmt) {
  formatLocal(out, timeUs, fmt != nullptr ? fmt : "%x");
}

void getCurrentTimeStr(std::string& out, const char* fmt) {
  getTimeStr(out, currentWholeSeconds(), fmt);
}

void getCurrentDateStr(std::string& out, const char* fmt) {
  getDateStr(out, currentWholeSeconds(), fmt);
}

std::string getTimeStr(uint64_t timeUs, const char* fmt) {
  std::string out;
  getTimeStr(out, timeUs, fmt);
  return out;
}

std::string getDateStr(uint64_t timeUs, const char* fmt) {
  std::string out;
  getDateStr(out, timeUs, fmt);
  return out;
}

std::string getCurrentTimeStr(const char* fmt) {
  std::string out;
  getCurrentTimeStr(out, fmt);
  return out;
}

std::string getCurrentDateStr(const char* fmt) {
  std::string out;
  getCurrentDateStr(out, fmt);
  return out;
}

}  // namespace CoTime
}  // namespace Conduit
