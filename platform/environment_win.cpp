#include <windows.h>

#include "platform/environment.hpp"

namespace tovarek::platform {

// The wide calls: the narrow ones would hand over the text in the local code page, not UTF-8.
std::string getEnv(std::string_view name) {
  if (name.empty() || name.find('\0') != std::string_view::npos) return {};
  const int wn = MultiByteToWideChar(CP_UTF8, 0, name.data(), int(name.size()), nullptr, 0);
  if (wn <= 0) return {};
  std::wstring key(std::size_t(wn), L'\0');
  MultiByteToWideChar(CP_UTF8, 0, name.data(), int(name.size()), key.data(), wn);
  std::wstring value(256, L'\0');
  while (true) {
    const DWORD n = GetEnvironmentVariableW(key.c_str(), value.data(), DWORD(value.size()));
    if (n == 0) return {};  // unset, or set to empty text
    if (n < value.size()) {
      value.resize(n);
      break;
    }
    value.resize(n);  // too small: n is the size needed, with the terminating NUL
  }
  const int n = WideCharToMultiByte(CP_UTF8, 0, value.data(), int(value.size()), nullptr, 0,
                                    nullptr, nullptr);
  std::string out(std::size_t(n > 0 ? n : 0), '\0');
  if (n > 0) {
    WideCharToMultiByte(CP_UTF8, 0, value.data(), int(value.size()), out.data(), n, nullptr,
                        nullptr);
  }
  return out;
}

}  // namespace tovarek::platform
