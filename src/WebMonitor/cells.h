// Table cells that several pages of the web monitor share: a server's disk space and memory,
// a date and time in the page's language, and a duration split into hours, minutes, seconds.
#pragma once

#include <cstdint>
#include <string>

#include "foundation/core/timetext.h"

namespace webmon {

// Two cells: free work-disk space (kilobytes) in GB, and the memory: the floating total in
// bytes when above 0, else the 32-bit total, in B, MB or GB.
std::string printSizeCells(uint32_t diskKilobytes, double totalMemory, uint32_t totalMemory32);

// "MM/DD/YYYY at hh:mm:ss AM" in English (12-hour, midnight "00"), "DD/MM/YYYY at hh:mm:ss"
// (24-hour) in the other languages; UI text 153 ("Unknown") for year 0.
std::string formatDateTimeCell(const tag_GTIME& t, int language);

struct Duration {
  uint32_t hours;
  uint32_t minutes;
  uint32_t seconds;
};
// Truncating split; a count below one second but above 0 shows as one second.
Duration splitDuration(uint32_t milliseconds);

}  // namespace webmon
