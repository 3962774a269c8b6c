#include "base/log.hpp"

#include <cstdio>
#include <mutex>
#include <utility>

#include "base/control_escape.hpp"
#include "platform/stderr_writer.hpp"

namespace tovarek {
namespace {
// Serialises the write itself: a pipe only guarantees atomic writes up to a few KiB, and a
// console none at all.
std::mutex& writeMutex() {
  static std::mutex m;
  return m;
}

// Guarded by writeMutex.
std::function<void(std::string_view)>& output() {
  static std::function<void(std::string_view)> f;
  return f;
}
}  // namespace

std::string logStamp(int year, int month, int day, int hour, int minute, int second) {
  char buf[32];
  std::snprintf(buf, sizeof buf, "%04d/%02d/%02d %02d:%02d:%02d ", year, month, day, hour, minute,
                second);
  return buf;
}

void logLine(std::string_view message) {
  const auto t = platform::localTimeNow();
  std::string line = logStamp(t.year, t.month, t.day, t.hour, t.minute, t.second);
  // The one line feed that ends the line is the log's own; any other control byte in a message
  // came from outside (a close reason, a reason phrase, a system message quoting its input) and
  // must neither forge a line of its own nor drive the terminal.
  if (!message.empty() && message.back() == '\n') message.remove_suffix(1);
  line += escapeControlBytes(message);
  line.push_back('\n');
  writePlain(line);
}

void writePlain(std::string_view text) {
  std::lock_guard lock(writeMutex());
  if (const auto& out = output()) {
    out(text);
  } else {
    platform::writeStderr(text);
  }
}

void setLogOutput(std::function<void(std::string_view)> f) {
  std::lock_guard lock(writeMutex());
  output() = std::move(f);
}

}  // namespace tovarek
