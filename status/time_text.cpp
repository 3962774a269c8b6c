/*
 * Writes a moment as local time text: the time point is floored to seconds, split into local
 * fields by the platform layer, then printed with its offset.
 */
#include "status/time_text.hpp"

#include <cstdio>
#include <cstdlib>

namespace tovarek::status {

std::string rfc3339(const platform::ZonedTime& t) {
  const char sign = t.utcOffset < 0 ? '-' : '+';
  // The sign is printed apart, so -5400 s gives "-01:30" with no negative parts.
  const long offset = std::labs(long(t.utcOffset));
  char buf[64];
  const int n =
      std::snprintf(buf, sizeof buf, "%04d-%02d-%02dT%02d:%02d:%02d%c%02ld:%02ld", t.year, t.month,
                    t.day, t.hour, t.minute, t.second, sign, offset / 3600, offset / 60 % 60);
  return std::string(buf, n > 0 ? std::size_t(n) : 0);
}

std::string localTimeText(std::chrono::system_clock::time_point t) {
  // Whole seconds towards the past, also before 1970.
  const auto seconds = std::chrono::floor<std::chrono::seconds>(t.time_since_epoch()).count();
  return rfc3339(platform::localTimeAt(static_cast<std::time_t>(seconds)));
}

}  // namespace tovarek::status
