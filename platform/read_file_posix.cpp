#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <system_error>

#include "platform/read_file.hpp"

namespace tovarek::platform {
namespace {

std::string failure(std::string_view op, const std::string& path, int error) {
  std::string s(op);
  s += ' ';
  s += path;
  s += ": ";
  s += std::generic_category().message(error);
  return s;
}

}  // namespace

FileContent readWholeFile(const std::string& path) {
  FileContent out;
  // The system would stop at the NUL and open another file.
  if (path.find('\0') != std::string::npos) {
    out.failure = failure("open", path, EINVAL);
    return out;
  }
  int fd;
  do {
    fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  } while (fd < 0 && errno == EINTR);
  if (fd < 0) {
    out.failure = failure("open", path, errno);
    return out;
  }
  struct stat st {};
  // One read more than the size, to see the end; files in /proc report a size of 0.
  std::size_t chunk = 4096;
  if (::fstat(fd, &st) == 0 && S_ISREG(st.st_mode) && st.st_size > 0) {
    chunk = std::size_t(st.st_size) + 1;
  }
  out.bytes.resize(chunk);
  std::size_t used = 0;
  while (true) {
    if (used == out.bytes.size()) out.bytes.resize(used * 2);
    const ssize_t n = ::read(fd, out.bytes.data() + used, out.bytes.size() - used);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      out.failure = failure("read", path, errno);
      out.bytes.clear();
      break;
    }
    if (n == 0) {
      out.bytes.resize(used);
      break;
    }
    used += std::size_t(n);
  }
  ::close(fd);
  return out;
}

}  // namespace tovarek::platform
