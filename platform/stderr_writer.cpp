#include "platform/stderr_writer.hpp"

#include <ctime>

#ifdef _WIN32
#include <fcntl.h>
#include <io.h>
#include <windows.h>
#else
#include <cerrno>
#include <unistd.h>
#endif

namespace tovarek::platform {

#ifdef _WIN32
namespace {
// Our texts are UTF-8 and must reach the console and redirected files byte for byte: no CRLF
// translation by the C runtime, and a console that decodes UTF-8.
struct StderrSetup {
  StderrSetup() {
    _setmode(2, _O_BINARY);
    SetConsoleOutputCP(CP_UTF8);
  }
};
const StderrSetup stderrSetup;
}  // namespace

void writeStderr(std::string_view text) {
  while (!text.empty()) {
    const unsigned chunk = text.size() > 0x40000000u ? 0x40000000u : unsigned(text.size());
    const int n = _write(2, text.data(), chunk);
    if (n <= 0) return;
    text.remove_prefix(std::size_t(n));
  }
}
#else
void writeStderr(std::string_view text) {
  while (!text.empty()) {
    const ssize_t n = ::write(2, text.data(), text.size());
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return;
    text.remove_prefix(std::size_t(n));
  }
}
#endif

LocalTime localTimeNow() {
  const std::time_t now = std::time(nullptr);
  std::tm tm{};
#ifdef _WIN32
  localtime_s(&tm, &now);
#else
  localtime_r(&now, &tm);
#endif
  return {tm.tm_year + 1900, tm.tm_mon + 1, tm.tm_mday, tm.tm_hour, tm.tm_min, tm.tm_sec};
}

}  // namespace tovarek::platform
