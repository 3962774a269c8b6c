#include <windows.h>

#include "platform/read_file.hpp"

namespace tovarek::platform {
namespace {

// UTF-8 to the system's UTF-16; false when the text is not UTF-8 or holds a NUL (which would
// cut the name short and open another file).
bool widen(const std::string& s, std::wstring& w) {
  if (s.find('\0') != std::string::npos) return false;
  if (s.empty()) return true;
  const int n =
      MultiByteToWideChar(CP_UTF8, MB_ERR_INVALID_CHARS, s.data(), int(s.size()), nullptr, 0);
  if (n <= 0) return false;
  w.resize(std::size_t(n));
  return MultiByteToWideChar(CP_UTF8, MB_ERR_INVALID_CHARS, s.data(), int(s.size()), w.data(), n) ==
         n;
}

// The system's message in UTF-8, whatever the console's code page: the log is UTF-8.
std::string systemMessage(DWORD code) {
  wchar_t* buf = nullptr;
  const DWORD len = FormatMessageW(
      FORMAT_MESSAGE_ALLOCATE_BUFFER | FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS,
      nullptr, code, 0, reinterpret_cast<wchar_t*>(&buf), 0, nullptr);
  std::string out;
  if (len > 0 && buf) {
    const int n = WideCharToMultiByte(CP_UTF8, 0, buf, int(len), nullptr, 0, nullptr, nullptr);
    out.resize(std::size_t(n > 0 ? n : 0));
    if (n > 0) WideCharToMultiByte(CP_UTF8, 0, buf, int(len), out.data(), n, nullptr, nullptr);
  }
  if (buf) LocalFree(buf);
  // It goes inside a sentence of ours: no line break, no full stop of its own.
  while (!out.empty() &&
         (out.back() == '\n' || out.back() == '\r' || out.back() == ' ' || out.back() == '.')) {
    out.pop_back();
  }
  if (out.empty()) out = "error " + std::to_string(code);
  return out;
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
  if (!widen(path, wide)) {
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
