#include <windows.h>

#include "platform/read_file.hpp"
#include "platform/win_text.hpp"

namespace tovarek::platform {
namespace {

// UTF-8 to the system's UTF-16, strictly: false when the text is not UTF-8 or holds a NUL. A
// name with a byte replaced, or cut short at the NUL, could open another file.
bool widenExactly(const std::string& s, std::wstring& w) {
  if (s.find('\0') != std::string::npos) return false;
  if (s.empty()) return true;
  const int n =
      MultiByteToWideChar(CP_UTF8, MB_ERR_INVALID_CHARS, s.data(), int(s.size()), nullptr, 0);
  if (n <= 0) return false;
  w.resize(std::size_t(n));
  return MultiByteToWideChar(CP_UTF8, MB_ERR_INVALID_CHARS, s.data(), int(s.size()), w.data(), n) ==
         n;
}

std::string failure(std::string_view op, const std::string& path, DWORD code) {
  std::string s(op);
  s += ' ';
  s += path;
  s += ": ";
  s += systemMessage(code);
  return s;
}

}  // namespace

FileContent readWholeFile(const std::string& path) {
  FileContent out;
  std::wstring wide;
  if (!widenExactly(path, wide)) {
    out.failure = failure("open", path, ERROR_INVALID_NAME);
    return out;
  }
  // Others may go on reading, writing or even renaming the file meanwhile, as on POSIX.
  const HANDLE file = CreateFileW(wide.c_str(), GENERIC_READ,
                                  FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                                  OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr);
  if (file == INVALID_HANDLE_VALUE) {
    out.failure = failure("open", path, GetLastError());
    return out;
  }
  std::size_t chunk = 4096;
  if (LARGE_INTEGER size;
      GetFileSizeEx(file, &size) && size.QuadPart > 0 && size.QuadPart < (LONGLONG(1) << 30)) {
    chunk = std::size_t(size.QuadPart) + 1;
  }
  out.bytes.resize(chunk);
  std::size_t used = 0;
  while (true) {
    if (used == out.bytes.size()) out.bytes.resize(used * 2);
    const std::size_t room = out.bytes.size() - used;
    DWORD n = 0;
    if (!ReadFile(file, out.bytes.data() + used, room > 0x40000000u ? 0x40000000u : DWORD(room), &n,
                  nullptr)) {
      out.failure = failure("read", path, GetLastError());
      out.bytes.clear();
      break;
    }
    if (n == 0) {
      out.bytes.resize(used);
      break;
    }
    used += n;
  }
  CloseHandle(file);
  return out;
}

}  // namespace tovarek::platform
