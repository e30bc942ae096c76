// Calendar arithmetic on tag_GTIME records.
#include "manager/gtimems.h"

namespace {

// Days from 1970-01-01 to the given civil date (month 1-12).
int64_t DaysFromCivil(int64_t y, int64_t m, int64_t d) {
  // Years start in March here, so a leap day falls at the year's end.
  y -= m <= 2 ? 1 : 0;
  // Rounds down for negative years too, keeping yoe within 0 to 399.
  const int64_t era = (y >= 0 ? y : y - 399) / 400;
  const int64_t yoe = y - era * 400;
  const int64_t doy = (153 * (m + (m > 2 ? -3 : 9)) + 2) / 5 + d - 1;
  const int64_t doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
  // For 1970-01-01, era is 4, yoe 369, doy 306 and doe 135080: 584388 + 135080 - 719468 = 0.
  return era * 146097 + doe - 719468;
}

}  // namespace

int64_t GTimeToMs(const tag_GTIME& t) {
  const int64_t days = DaysFromCivil(t.year, t.month, t.day);
  const int64_t tod = ((static_cast<int64_t>(t.hour) * 60 + t.minute) * 60 + t.second) * 1000 + t.millisecond;
  return days * 86400000LL + tod;
}

tag_GTIME LocalNow() {
  tag_GTIME now;
  gGetLocalTime(&now);
  return now;
}

int64_t MsSince(const tag_GTIME& t) { return GTimeToMs(LocalNow()) - GTimeToMs(t); }

uint32_t WholeDaysSince(const tag_GTIME& t) {
  if (t.year == 0) return 0;
  const int64_t ms = MsSince(t);
  // A negative difference would wrap in the unsigned cast: one day ahead would become 4294967295
  // days.
  if (ms <= 0) return 0;
  return static_cast<uint32_t>(ms / 86400000LL);
}
