#include "base/log.hpp"

#include <cstdio>
#include <mutex>
#include <utility>

#include "base/control_escape.hpp"
#include "platform/stderr_writer.hpp"

namespace tovarek {
namespace {
// A message longer than this is cut in the middle before it is written; outside texts are cut
// where they enter a message, so only a message built of many of them comes near it.
constexpr std::size_t kLogMessageLimit = 4096;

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

void logLine(std::string_view message) noexcept {
  const auto t = platform::localTimeNow();
  // The one line feed that ends the line is the log's own; any other control byte in a message
  // came from outside (a close reason, a reason phrase, a system message quoting its input) and
  // must neither forge a line of its own nor drive the terminal.
  if (!message.empty() && message.back() == '\n') message.remove_suffix(1);
  try {
    std::string line = logStamp(t.year, t.month, t.day, t.hour, t.minute, t.second);
    line += outsideText(message, kLogMessageLimit);
    line.push_back('\n');
    writePlain(line);
    return;
  } catch (...) {
    // No memory for the line: what fits of it goes out from the stack, since the line that
    // says why the agent stopped doing something matters most when memory runs out.
  }
  char line[1024];
  int used = std::snprintf(line, sizeof line, "%04d/%02d/%02d %02d:%02d:%02d ", t.year, t.month,
                           t.day, t.hour, t.minute, t.second);
  if (used < 0) used = 0;
  std::size_t n = std::size_t(used);
  n += escapeControlBytesInto(message, line + n, sizeof line - 1 - n);
  line[n++] = '\n';
  writePlain({line, n});
}

void writePlain(std::string_view text) noexcept {
  try {
    std::lock_guard lock(writeMutex());
    if (const auto& out = output()) {
      out(text);
    } else {
      platform::writeStderr(text);
    }
  } catch (...) {
    // A sink that cannot take the line (a log file short of memory) loses it; the caller,
    // whatever task it is, goes on.
  }
}

void setLogOutput(std::function<void(std::string_view)> f) {
  std::lock_guard lock(writeMutex());
  output() = std::move(f);
}

}  // namespace tovarek
