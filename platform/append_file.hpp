#pragma once
// A file that only grows, for the log: opened for appending (created when missing), shared so
// that others may read it meanwhile, and the few whole-file steps that rotating it needs.
// Paths are UTF-8 text.

#include <cstdint>
#include <string>
#include <string_view>

namespace tovarek::platform {

class AppendFile {
 public:
  AppendFile() = default;
  ~AppendFile();
  AppendFile(const AppendFile&) = delete;
  AppendFile& operator=(const AppendFile&) = delete;

  // False when the file cannot be opened or created; the object then stays closed.
  bool open(const std::string& path);
  void close();
  bool isOpen() const { return handle_ != kClosed; }

  // What the file held when it was opened, plus what was written through this object since.
  std::uint64_t size() const { return size_; }

  // Appends all of `bytes`; false when the system took less (a full disk, a vanished share).
  bool write(std::string_view bytes);

 private:
  static constexpr std::intptr_t kClosed = -1;
  std::intptr_t handle_ = kClosed;  // a descriptor on POSIX, a HANDLE on Windows
  std::uint64_t size_ = 0;
};

bool fileExists(const std::string& path);

// Renames `from` to `to`, replacing a file that has that name.
bool renameFile(const std::string& from, const std::string& to);

// Deletes the file; true also when there was none.
bool removeFile(const std::string& path);

}  // namespace tovarek::platform
