/*
 * Splits the process's wide command line and narrows each word; argv serves only when the split
 * fails.
 */
#include <windows.h>
#include <shellapi.h>

#include "platform/command_line.hpp"
#include "platform/win_text.hpp"

namespace tovarek::platform {

std::vector<std::string> commandLine(int argc, char** argv) {
  int n = 0;
  wchar_t** words = CommandLineToArgvW(GetCommandLineW(), &n);
  if (words == nullptr) return std::vector<std::string>(argv, argv + argc);
  std::vector<std::string> out;
  out.reserve(std::size_t(n));
  for (int i = 0; i < n; ++i) out.push_back(narrow(words[i]));
  // The array and its words are one block, so a single call frees both.
  LocalFree(words);
  return out;
}

}  // namespace tovarek::platform
