#pragma once
// The agent's log: one line per event on standard error (or where setLogOutput says),
// "YYYY/MM/DD HH:MM:SS message\n".
// Safe from any thread; every line is written whole with a single write, so lines never interleave.

#include <functional>
#include <string>
#include <string_view>

namespace tovarek {

// Logs `message` with the local time in front and a line feed added when it lacks one. Control
// bytes inside the message are written escaped (see escapeControlBytes), so a message is always
// exactly one line; a message of more than a few KiB is cut in the middle. Never throws: without
// memory for the line, the part of it that fits a buffer on the stack is written.
void logLine(std::string_view message) noexcept;

// Writes `text` to standard error exactly as given (no time stamp), as one piece. For the
// command line's usage text and fault lines. Never throws; a sink that fails loses the text.
void writePlain(std::string_view text) noexcept;

// Where finished lines and plain text go from now on instead of standard error (a service's log
// file); an empty function gives standard error back. Calls are serialised, one piece each.
void setLogOutput(std::function<void(std::string_view text)> output);

// The time stamp part of a line, "YYYY/MM/DD HH:MM:SS ", for a given broken-down time.
std::string logStamp(int year, int month, int day, int hour, int minute, int second);

}  // namespace tovarek
