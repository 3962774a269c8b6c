#include "base/log_file.hpp"

#include <utility>

#include "base/log.hpp"

namespace tovarek {

RotatingLogFile::RotatingLogFile(std::string path, std::uint64_t limit, int keep)
    : path_(std::move(path)), limit_(limit), keep_(keep < 1 ? 1 : keep) {}

void RotatingLogFile::write(std::string_view text) {
  if (!file_.isOpen() && !file_.open(path_)) return;
  if (file_.size() > 0 && file_.size() + text.size() > limit_) rotate();
  if (!file_.isOpen()) return;
  // A failed write may have left part of the text; reopening finds the file's true size again.
  if (!file_.write(text)) file_.close();
}

void RotatingLogFile::rotate() {
  file_.close();
  // Shift the old files only when path.1 is taken: after a failed rename below it is free, and
  // the next try must not shift (and drop) the old files once more.
  if (platform::fileExists(numbered(1))) {
    platform::removeFile(numbered(keep_));
    for (int n = keep_ - 1; n >= 1; --n) {
      if (platform::fileExists(numbered(n))) platform::renameFile(numbered(n), numbered(n + 1));
    }
  }
  // When this fails the file is reopened as it is and goes on growing past the limit.
  platform::renameFile(path_, numbered(1));
  file_.open(path_);
}

std::string logFileBeside(std::string_view configPath) {
  const auto end = configPath.find_last_of("/\\:");
  const std::string_view folder =
      end == std::string_view::npos ? std::string_view() : configPath.substr(0, end + 1);
  return std::string(folder) + "tovarek-agent.log";
}

void logToFile(std::string path) {
  // Never freed: the log may be written up to the process's last moment.
  auto* file = new RotatingLogFile(std::move(path));
  setLogOutput([file](std::string_view text) { file->write(text); });
}

}  // namespace tovarek
