#pragma once
// The one place that puts bytes on the standard error stream.

#include <string_view>

namespace tovarek::platform {

// Writes all of `text` to standard error with as few system calls as the system allows (one for
// any line of ordinary length). Errors are ignored: there is nowhere left to report them.
void writeStderr(std::string_view text);

// Local wall-clock time broken down, for the log's time stamp.
struct LocalTime {
  int year, month, day, hour, minute, second;
};
LocalTime localTimeNow();

}  // namespace tovarek::platform
