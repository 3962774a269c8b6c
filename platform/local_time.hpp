#pragma once
// A moment as the local wall clock shows it, with the offset from UTC in force then, so that a
// time can be written unambiguously (2026-12-16T04:18:53+01:00).

#include <cstdint>
#include <ctime>

namespace tovarek::platform {

struct ZonedTime {
  int year, month, day, hour, minute, second;
  // Local time minus UTC, in seconds: +3600 for Central European winter time.
  std::int32_t utcOffset;
};

// `t` in the system's local time zone, daylight saving time included.
ZonedTime localTimeAt(std::time_t t);

}  // namespace tovarek::platform
