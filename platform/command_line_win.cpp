#include <windows.h>
#include <shellapi.h>

#include "platform/command_line.hpp"

namespace tovarek::platform {

namespace {
std::string toUtf8(const wchar_t* w) {
  const int n = WideCharToMultiByte(CP_UTF8, 0, w, -1, nullptr, 0, nullptr, nullptr);
  if (n <= 1) return {};
  std::string s(std::size_t(n - 1), '\0');
  WideCharToMultiByte(CP_UTF8, 0, w, -1, s.data(), n, nullptr, nullptr);
  return s;
}
}  // namespace

std::vector<std::string> commandLine(int argc, char** argv) {
  int n = 0;
  wchar_t** words = CommandLineToArgvW(GetCommandLineW(), &n);
  if (words == nullptr) return std::vector<std::string>(argv, argv + argc);
  std::vector<std::string> out;
  out.reserve(std::size_t(n));
  for (int i = 0; i < n; ++i) out.push_back(toUtf8(words[i]));
  LocalFree(words);
  return out;
}

}  // namespace tovarek::platform
