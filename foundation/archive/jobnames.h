// Small helpers on job and server identities: a job handle read from text, numbered
// output file names, and the comparison of two server identities.
#pragma once

#include <cstddef>
#include <cstdint>

#include "foundation/core/timetext.h"

// A job handle from text: hexadecimal after a leading "0x"/"0X" (any two characters
// whose second is 'x' or 'X'), else hexadecimal when hex is true and unsigned decimal
// when false. Leading blanks are skipped; reading stops at the first character that does
// not fit. 0xFFFFFFFF for null text or text that does not begin with a number.
uint32_t nrStringToJob(const wchar_t* text, bool hex);

// The path with a number between its name and its extension: "-%03d" of the absolute
// value for a negative number, "%04d" otherwise (folder/name0007.ext, folder/name-007.ext).
// The result is written into out (outCount characters with the terminator). False, with
// out empty, when it does not fit or an argument is null.
bool nrNumberedFilename(const wchar_t* path, wchar_t* out, size_t outCount, int number);
template <size_t N>
bool nrNumberedFilename(const wchar_t* path, wchar_t (&out)[N], int number) {
  return nrNumberedFilename(path, out, N, number);
}

// Two servers are the same when all 8 bytes of their identities are equal, or when their
// names are equal character by character (case counts).
bool nrMatchServers(const tag_GMAC& a, const tag_GMAC& b);
bool nrMatchServers(const wchar_t* a, const wchar_t* b);
