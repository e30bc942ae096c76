// Text helpers the monitor's views share: size texts in kilobytes or megabytes, the one
// ordering of texts by UTF-16 code units, equality ignoring case, the calendar check of the
// dates shown, and the job-log text file operations.
//
// Numbers are printed locale-free with two decimals, the way the desktop's number format
// shows them ("1.50M"). Text files are UTF-8 with CR LF line ends; reading accepts LF and
// CR LF.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "foundation/core/timetext.h"

namespace monitor {

// inKilobytes false: the value is in bytes and is first divided by 1024 (unsigned).
// Above 1023 kilobytes the text is in "M" (real division), otherwise in "k".
std::wstring FormatKiloMega(uint32_t value, bool inKilobytes);
std::wstring FormatKiloMega(float value, bool inKilobytes);

// A time record as "YYYY-MM-DD HH:MM:SS" (FormatQueueTime) or "YYYY-MM-DD"
// (FormatQueueDate), the forms the date filters read back. Each field is taken as the
// 16-bit value it is in a system time; a record that is no valid calendar date (years
// 100..9999) shows "Invalid date".
std::wstring FormatQueueTime(const tag_GTIME& time);
std::wstring FormatQueueDate(const tag_GTIME& time);
// Whether year, month and day make a date of the Gregorian calendar in the years 100..9999,
// the dates the queue's texts show and its date filters read.
bool ValidCalendarDate(int year, int month, int day);

// Ordinal, case-sensitive comparison by UTF-16 code units (characters beyond U+FFFF sort
// as their surrogate pairs, below U+E000..U+FFFF): <0, 0 or >0.
int CompareUtf16(const std::wstring& a, const std::wstring& b);
// Whether two texts are equal with each character taken in lower case (towlower).
bool EqualNoCase(std::wstring_view a, std::wstring_view b);

// The job display's log text and its file operations.
class CGLogStr {
 public:
  // Empties the text, then reads the whole file; false when it cannot be opened.
  bool LoadFile(const std::wstring& path);
  // False for an empty text or when the file cannot be written whole.
  bool SaveFile(const std::wstring& path) const;

  std::wstring text;
};

}  // namespace monitor
