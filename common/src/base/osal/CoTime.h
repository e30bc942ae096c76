// CoTime: time functions of the Conduit library.
//
// A library time stamp is an unsigned 64-bit count of microseconds since 1 January 1970 UTC
// with millisecond resolution (the last three decimal digits are always 0). getTime() is
// wall-clock time and is used for stamps that are shown or stored only; elapsed times and
// time-outs are measured with getMonotonicTime(), which a clock step cannot move.
// Every function may be called from any thread.
#pragma once

#include <cstdint>
#include <ctime>
#include <string>

namespace Conduit {
namespace CoTime {

// Current UTC time: (seconds * 1000 + milliseconds) * 1000.
uint64_t getTime();

// Microseconds of a monotonic clock with an arbitrary origin, for elapsed times.
uint64_t getMonotonicTime();

// Sleeps ms milliseconds when ms > 0, then always yields the rest of the time slice.
void sleepMs(int ms);

// Whole seconds of timeUs as local broken-down time.
void getLocalTime(uint64_t timeUs, tm& out);

// The millisecond part of a time stamp within its second, 0 to 999.
int getMsFromTime(uint64_t timeUs);

// Local time of timeUs formatted with fmt (null: "%X" for the time, "%x" for the date).
// Results longer than 63 characters, and empty results, give an empty string.
void getTimeStr(std::string& out, uint64_t timeUs, const char* fmt);
void getDateStr(std::string& out, uint64_t timeUs, const char* fmt);
void getCurrentTimeStr(std::string& out, const char* fmt);
void getCurrentDateStr(std::string& out, const char* fmt);
std::string getTimeStr(uint64_t timeUs, const char* fmt);
std::string getDateStr(uint64_t timeUs, const char* fmt);
std::string getCurrentTimeStr(const char* fmt);
std::string getCurrentDateStr(const char* fmt);

}  // namespace CoTime
}  // namespace Conduit
