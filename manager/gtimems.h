// Differences between two local time records (tag_GTIME) in milliseconds.
//
// A record is read as a date and a time of day on the proleptic Gregorian calendar, with
// no time zone or daylight-saving rule applied, so the difference of two records is the
// difference their texts show. The current time comes from the replaceable wall clock
// (gGetLocalTime), so tests move it.
#pragma once

#include <cstdint>

#include "foundation/core/timetext.h"

// Milliseconds from 1970-01-01 00:00:00.000 to the record's date and time.
int64_t GTimeToMs(const tag_GTIME& t);
// now - t in milliseconds (negative when t lies in the future).
int64_t MsSince(const tag_GTIME& t);
// Whole days elapsed since t (0 when t is not set or lies in the future).
uint32_t WholeDaysSince(const tag_GTIME& t);
// The current local time.
tag_GTIME LocalNow();
