#pragma once
// Times as the status view shows them: the local wall-clock time with its offset from UTC, in
// the form of RFC 3339 ("2026-12-16T04:18:53+01:00"), so that a reader in another time zone, or
// a program, knows the moment without knowing the PC's settings.

#include <chrono>
#include <string>

#include "platform/local_time.hpp"

namespace tovarek::status {

// "YYYY-MM-DDTHH:MM:SS+HH:MM"; an offset of zero is written "+00:00".
std::string rfc3339(const platform::ZonedTime& t);

// `t` in the system's local time zone, whole seconds.
std::string localTimeText(std::chrono::system_clock::time_point t);

}  // namespace tovarek::status
