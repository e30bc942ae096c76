// Shared table cells (cells.h).
#include "src/WebMonitor/cells.h"

#include <cstdio>

#include "src/WebMonitor/uistrings.h"
#include "src/WebMonitor/uitexts.h"

namespace webmon {

// Formats values for table cells: sizes as finished HTML cells, a time as text in the page's
// language, and milliseconds as a split duration. The functions share no state and can be called
// in any order.
std::string printSizeCells(uint32_t diskKilobytes, double totalMemory, uint32_t totalMemory32) {
  char disk[64];
  std::snprintf(disk, sizeof disk, "<td nowrap>%.1f GB</td>", diskKilobytes / 1048576.0);
  // The floating total wins when it is above 0; otherwise the 32-bit one is used, and if that is 0
  // too the cell reads "0.000000 B".
  const double bytes = totalMemory > 0 ? totalMemory : static_cast<double>(totalMemory32);
  char memory[96];
  if (bytes < 1048576.0) {
    std::snprintf(memory, sizeof memory, "<td nowrap>%f B</td>", bytes);
  } else if (bytes < 1073741824.0) {
    std::snprintf(memory, sizeof memory, "<td nowrap>%.2f MB</td>", bytes / 1048576.0);
  } else {
    std::snprintf(memory, sizeof memory, "<td nowrap>%.2f GB</td>", bytes / 1073741824.0);
  }
  return std::string(disk) + memory;
}

std::string formatDateTimeCell(const tag_GTIME& t, int language) {
  if (t.year == 0) return lookupUiString(language, txt::kUnknownDate);
  char text[256];
  if (language < 2 || language > 6) {
    // Only hours above 12 are reduced: 13 becomes 01 PM, noon stays 12 PM, and hour 0 stays 00 AM.
    const int hour = t.hour > 12 ? t.hour - 12 : t.hour;
    std::snprintf(text, sizeof text, "%02d/%02d/%04d %s %02d:%02d:%02d %s", t.month, t.day, t.year,
                  lookupUiString(language, txt::kDateAt), hour, t.minute, t.second, lookupUiString(language, t.hour < 12 ? txt::kAm : txt::kPm));
  } else {
    std::snprintf(text, sizeof text, "%02d/%02d/%04d %s %02d:%02d:%02d", t.day, t.month, t.year,
                  lookupUiString(language, txt::kDateAt), t.hour, t.minute, t.second);
  }
  return text;
}

Duration splitDuration(uint32_t ms) {
  // Each remainder feeds the next smaller unit: 3725000 ms gives 1 hour, 2 minutes, 5 seconds. The
  // line after lifts 400 ms from 0 to 1 second.
  Duration d{ms / 3600000u, (ms % 3600000u) / 60000u, (ms % 60000u) / 1000u};
  if (d.hours == 0 && d.minutes == 0 && d.seconds == 0 && ms != 0) d.seconds = 1;
  return d;
}

}  // namespace webmon
