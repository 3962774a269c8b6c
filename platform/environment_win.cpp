#include <windows.h>

#include "platform/environment.hpp"
#include "platform/win_text.hpp"

namespace tovarek::platform {

// The wide calls: the narrow ones would hand over the text in the local code page, not UTF-8.
std::string getEnv(std::string_view name) {
  if (name.empty() || name.find('\0') != std::string_view::npos) return {};
  const std::wstring key = widen(name);
  if (key.empty()) return {};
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
  return narrow(value);
}

}  // namespace tovarek::platform
