/*
 * Implements the log file over a POSIX descriptor. open() drops any descriptor held before and
 * takes the starting size from fstat; write() loops until the system has taken every byte, adding
 * each accepted piece to size_, so the count stays right even when a later piece fails. The free
 * functions work on paths alone and touch no AppendFile.
 */
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>

#include "platform/append_file.hpp"

namespace tovarek::platform {

AppendFile::~AppendFile() { close(); }

bool AppendFile::open(const std::string& path) {
  close();
  const int fd = ::open(path.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0644);
  if (fd < 0) return false;
  struct stat st {};
  if (::fstat(fd, &st) != 0) {
    ::close(fd);
    return false;
  }
  handle_ = fd;
  size_ = std::uint64_t(st.st_size);
  return true;
}

void AppendFile::close() {
  if (handle_ == kClosed) return;
  ::close(int(handle_));
  handle_ = kClosed;
  size_ = 0;
}

bool AppendFile::write(std::string_view bytes) {
  if (handle_ == kClosed) return false;
  while (!bytes.empty()) {
    const ssize_t n = ::write(int(handle_), bytes.data(), bytes.size());
    if (n < 0 && errno == EINTR) continue;
    // Zero counts as failure as well: no byte was taken, and retrying could loop forever.
    if (n <= 0) return false;
    size_ += std::uint64_t(n);
    bytes.remove_prefix(std::size_t(n));
  }
  return true;
}

bool fileExists(const std::string& path) {
  struct stat st {};
  return ::stat(path.c_str(), &st) == 0;
}

bool renameFile(const std::string& from, const std::string& to) {
  return std::rename(from.c_str(), to.c_str()) == 0;
}

bool removeFile(const std::string& path) { return ::unlink(path.c_str()) == 0 || errno == ENOENT; }

}  // namespace tovarek::platform
