#include "platform/local_time.hpp"

namespace tovarek::platform {
namespace {

// Days since 1970-01-01 of a date in the proleptic Gregorian calendar.
std::int64_t daysFromCivil(std::int64_t y, unsigned m, unsigned d) {
  y -= m <= 2;
  const std::int64_t era = (y >= 0 ? y : y - 399) / 400;
  const auto yoe = static_cast<unsigned>(y - era * 400);
  const unsigned doy = (153 * (m > 2 ? m - 3 : m + 9) + 2) / 5 + d - 1;
  const unsigned doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
  return era * 146097 + static_cast<std::int64_t>(doe) - 719468;
}

}  // namespace

ZonedTime localTimeAt(std::time_t t) {
  std::tm tm{};
#ifdef _WIN32
  localtime_s(&tm, &t);
#else
  localtime_r(&t, &tm);
#endif
  ZonedTime z{tm.tm_year + 1900, tm.tm_mon + 1, tm.tm_mday, tm.tm_hour, tm.tm_min, tm.tm_sec, 0};
  // The offset is what the local fields read as UTC differ from the moment itself; this works
  // alike where tm has no offset field (Windows) and where it has one.
  const std::int64_t asUtc = daysFromCivil(z.year, unsigned(z.month), unsigned(z.day)) * 86400 +
                             z.hour * 3600 + z.minute * 60 + z.second;
  z.utcOffset = static_cast<std::int32_t>(asUtc - static_cast<std::int64_t>(t));
  return z;
}

}  // namespace tovarek::platform
