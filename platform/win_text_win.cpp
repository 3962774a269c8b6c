/*
 * Converts between UTF-8 and UTF-16 in two passes, one to measure and one to fill, and uses this
 * to turn system error codes into text.
 */
#include <windows.h>

#include "platform/win_text.hpp"

namespace tovarek::platform {

std::wstring widen(std::string_view text) {
  if (text.empty()) return {};
  // The explicit length keeps a terminator out of the count, so text need not end in one.
  const int n = MultiByteToWideChar(CP_UTF8, 0, text.data(), int(text.size()), nullptr, 0);
  std::wstring wide(std::size_t(n > 0 ? n : 0), L'\0');
  if (n > 0) MultiByteToWideChar(CP_UTF8, 0, text.data(), int(text.size()), wide.data(), n);
  return wide;
}

std::string narrow(std::wstring_view text) {
  if (text.empty()) return {};
  const int n =
      WideCharToMultiByte(CP_UTF8, 0, text.data(), int(text.size()), nullptr, 0, nullptr, nullptr);
  std::string out(std::size_t(n > 0 ? n : 0), '\0');
  if (n > 0) {
    WideCharToMultiByte(CP_UTF8, 0, text.data(), int(text.size()), out.data(), n, nullptr, nullptr);
  }
  return out;
}

std::string systemMessage(unsigned long code) {
  wchar_t* buf = nullptr;
  // The system allocates buf, hence LocalFree below; inserts such as %1 stay as they are, since no
  // arguments are given.
  const DWORD len = FormatMessageW(
      FORMAT_MESSAGE_ALLOCATE_BUFFER | FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS,
      nullptr, code, 0, reinterpret_cast<wchar_t*>(&buf), 0, nullptr);
  std::string out;
  if (len > 0 && buf) out = narrow(std::wstring_view(buf, len));
  if (buf) LocalFree(buf);
  // "Access is denied.\r\n" loses its last three characters here.
  while (!out.empty() &&
         (out.back() == '\n' || out.back() == '\r' || out.back() == ' ' || out.back() == '.')) {
    out.pop_back();
  }
  if (out.empty()) out = "error " + std::to_string(code);
  return out;
}

}  // namespace tovarek::platform
