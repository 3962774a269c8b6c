#pragma once
// The log as a file, for a process that has no standard error (the Windows service): the same
// lines, appended across restarts, rotated by size so it never grows without bound.

#include <cstdint>
#include <string>
#include <string_view>

#include "platform/append_file.hpp"

namespace tovarek {

// Writes whole pieces of text (log lines) to `path`. When a piece would take the file past
// `limit` bytes, the file first becomes path.1, path.1 becomes path.2 and so on up to
// path.<keep>, and the oldest is dropped; a piece is never split between two files, and one
// longer than the limit gets a file of its own. Failures never reach the caller: a file that
// cannot be opened is tried again for the next piece, and one that cannot be renamed (a reader
// holds it) simply goes on growing until a later try succeeds, so no line is lost to rotation.
class RotatingLogFile {
 public:
  static constexpr std::uint64_t kDefaultLimit = 10u << 20;
  static constexpr int kDefaultKeep = 3;

  explicit RotatingLogFile(std::string path, std::uint64_t limit = kDefaultLimit,
                           int keep = kDefaultKeep);

  void write(std::string_view text);

 private:
  void rotate();
  std::string numbered(int n) const { return path_ + "." + std::to_string(n); }

  std::string path_;
  std::uint64_t limit_;
  int keep_;
  platform::AppendFile file_;
};

// The log file's path for a configuration file's path: "tovarek-agent.log" in the same folder
// (either kind of Windows separator, or a drive prefix, ends the folder part).
std::string logFileBeside(std::string_view configPath);

// From now on, every log line and plain text goes to that file instead of standard error.
void logToFile(std::string path);

}  // namespace tovarek
