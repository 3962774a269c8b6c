#include "status/time_text.hpp"

#include <gtest/gtest.h>

#include <cstdlib>
#include <ctime>
#include <optional>
#include <string>

namespace tovarek::status {
namespace {

using std::chrono::seconds;
using std::chrono::system_clock;

TEST(TimeText, WritesTheFieldsAndTheOffsetWithItsSign) {
  const struct {
    platform::ZonedTime time;
    std::string text;
  } cases[] = {
      {{2026, 12, 16, 4, 18, 53, 3600}, "2026-12-16T04:18:53+01:00"},
      {{2026, 1, 2, 3, 4, 5, 0}, "2026-01-02T03:04:05+00:00"},
      {{2026, 7, 1, 23, 59, 59, -4 * 3600}, "2026-07-01T23:59:59-04:00"},
      // Offsets of half and quarter hours, and one below an hour west of Greenwich.
      {{2026, 3, 9, 12, 0, 0, 5 * 3600 + 1800}, "2026-03-09T12:00:00+05:30"},
      {{2026, 3, 9, 12, 0, 0, 5 * 3600 + 2700}, "2026-03-09T12:00:00+05:45"},
      {{2026, 3, 9, 12, 0, 0, -(3 * 3600 + 1800)}, "2026-03-09T12:00:00-03:30"},
      {{2026, 3, 9, 12, 0, 0, -1800}, "2026-03-09T12:00:00-00:30"},
      {{2026, 3, 9, 12, 0, 0, 14 * 3600}, "2026-03-09T12:00:00+14:00"},
      {{999, 3, 9, 12, 0, 0, 0}, "0999-03-09T12:00:00+00:00"},
  };
  for (const auto& c : cases) EXPECT_EQ(rfc3339(c.time), c.text);
}

// The local fields less the offset are the moment itself, whatever zone the machine is in
// (Wine and Windows included): a wrong sign or a wrong day shows here.
TEST(TimeText, LocalTimeLessItsOffsetIsTheMoment) {
  const std::time_t moments[] = {
      0,          951782400 /* 2000-02-29 */,       1798761599,
      1798761600, 1774746000 /* late March 2026 */, 1792800000 /* late October 2026 */};
  for (const std::time_t t : moments) {
    const std::string text = localTimeText(system_clock::from_time_t(t));
    SCOPED_TRACE(text);
    ASSERT_EQ(text.size(), 25u);
    std::tm tm{};
    tm.tm_year = std::stoi(text.substr(0, 4)) - 1900;
    tm.tm_mon = std::stoi(text.substr(5, 2)) - 1;
    tm.tm_mday = std::stoi(text.substr(8, 2));
    tm.tm_hour = std::stoi(text.substr(11, 2));
    tm.tm_min = std::stoi(text.substr(14, 2));
    tm.tm_sec = std::stoi(text.substr(17, 2));
    const int sign = text[19] == '-' ? -1 : 1;
    ASSERT_TRUE(text[19] == '+' || text[19] == '-');
    const int offset =
        sign * (std::stoi(text.substr(20, 2)) * 3600 + std::stoi(text.substr(23)) * 60);
    // The fields read as UTC, through the C library's own calendar.
#ifdef _WIN32
    const std::time_t asUtc = _mkgmtime(&tm);
#else
    const std::time_t asUtc = timegm(&tm);
#endif
    EXPECT_EQ(asUtc - offset, t);
  }
  // Fractions of a second are cut, never rounded up into the next second.
  EXPECT_EQ(localTimeText(system_clock::from_time_t(1798761599) + std::chrono::milliseconds(999)),
            localTimeText(system_clock::from_time_t(1798761599)));
}

#ifndef _WIN32
// Zones given as rules, so that no time zone database is needed.
class InZone : public ::testing::Test {
 protected:
  void TearDown() override {
    if (saved_) {
      setenv("TZ", saved_->c_str(), 1);
    } else {
      unsetenv("TZ");
    }
    tzset();
  }
  void zone(const char* rule) {
    if (!saved_ && std::getenv("TZ")) saved_ = std::getenv("TZ");
    setenv("TZ", rule, 1);
    tzset();
  }

 private:
  std::optional<std::string> saved_;
};

TEST_F(InZone, TheOffsetFollowsTheZoneAndItsSummerTime) {
  const auto at = [](std::time_t t) { return localTimeText(system_clock::from_time_t(t)); };
  zone("UTC0");
  EXPECT_EQ(at(1798761600), "2027-01-01T00:00:00+00:00");
  zone("IST-5:30");
  EXPECT_EQ(at(1798761600), "2027-01-01T05:30:00+05:30");
  // Newfoundland: 3:30 west in winter, 2:30 in summer.
  zone("NST3:30NDT,M3.2.0,M11.1.0");
  EXPECT_EQ(at(1798761600), "2026-12-31T20:30:00-03:30");
  EXPECT_EQ(at(1782864000), "2026-06-30T21:30:00-02:30");
  // Central Europe, the night the clocks go back: 02:30 comes twice, an hour apart.
  zone("CET-1CEST,M3.5.0,M10.5.0/3");
  EXPECT_EQ(at(1792888200), "2026-10-25T02:30:00+02:00");
  EXPECT_EQ(at(1792891800), "2026-10-25T02:30:00+01:00");
}
#endif

}  // namespace
}  // namespace tovarek::status
