// Numbers as the remote-call layer writes and reads them, always in the C locale: a program
// that switched its locale with setlocale must still send "1.5", never "1,5".
//
// The readers follow the C library's lenient forms: leading white space, an optional sign,
// the longest numeric prefix; text without digits reads as 0. Out-of-range integers are
// clamped, never undefined.
#pragma once

#include <cstdint>
#include <string>

namespace Conduit {
namespace NumberText {

std::string formatInt(long long value);                 // "%d" / "%ld" / "%lld"
std::string formatUnsigned(unsigned long long value);   // "%u" / "%llu"
std::string formatHex(unsigned long long value);        // "0x%x" (lower case, 0 -> "0x0")
std::string formatGeneral(double value);                // "%g"
std::string formatFixed(double value);                  // "%f" (six decimals)

long long parseInt(const char* text);                   // as atoll, clamped to 64 bits
unsigned long long parseHex(const char* text);          // as strtoull(text, 0, 16)
double parseFloat(const char* text);                    // as atof

}  // namespace NumberText
}  // namespace Conduit
