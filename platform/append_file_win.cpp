/*
 * Implements the log file over a Win32 handle kept as an integer, with each UTF-8 path widened for
 * the wide calls. open() closes what was held before and stores the new handle only once its size
 * is known, so a failure at either step leaves the object closed; write() then refuses and close()
 * does nothing.
 */
#include <windows.h>

#include "platform/append_file.hpp"
#include "platform/win_text.hpp"

namespace tovarek::platform {
namespace {
HANDLE asHandle(std::intptr_t h) { return reinterpret_cast<HANDLE>(h); }
}  // namespace

AppendFile::~AppendFile() { close(); }

bool AppendFile::open(const std::string& path) {
  close();
  // Append access alone makes every write go to the end of the file. Readers (an editor, a
  // tail) may hold the file open meanwhile; sharing delete lets it be renamed under them.
  const HANDLE file = CreateFileW(widen(path).c_str(), FILE_APPEND_DATA | FILE_READ_ATTRIBUTES,
                                  FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                                  OPEN_ALWAYS, FILE_ATTRIBUTE_NORMAL, nullptr);
  if (file == INVALID_HANDLE_VALUE) return false;
  LARGE_INTEGER size;
  if (!GetFileSizeEx(file, &size)) {
    CloseHandle(file);
    return false;
  }
  handle_ = reinterpret_cast<std::intptr_t>(file);
  size_ = std::uint64_t(size.QuadPart);
  return true;
}

void AppendFile::close() {
  if (handle_ == kClosed) return;
  CloseHandle(asHandle(handle_));
  handle_ = kClosed;
  size_ = 0;
}

bool AppendFile::write(std::string_view bytes) {
  if (handle_ == kClosed) return false;
  while (!bytes.empty()) {
    // WriteFile takes a 32-bit count, so longer text goes out in pieces of at most 1 GiB: 2.5 GiB
    // needs three writes, of 1, 1 and 0.5 GiB, when each is taken whole.
    const DWORD chunk = bytes.size() > 0x40000000u ? 0x40000000u : DWORD(bytes.size());
    DWORD n = 0;
    if (!WriteFile(asHandle(handle_), bytes.data(), chunk, &n, nullptr) || n == 0) return false;
    size_ += n;
    bytes.remove_prefix(n);
  }
  return true;
}

bool fileExists(const std::string& path) {
  return GetFileAttributesW(widen(path).c_str()) != INVALID_FILE_ATTRIBUTES;
}

bool renameFile(const std::string& from, const std::string& to) {
  return MoveFileExW(widen(from).c_str(), widen(to).c_str(), MOVEFILE_REPLACE_EXISTING) != 0;
}

bool removeFile(const std::string& path) {
  if (DeleteFileW(widen(path).c_str())) return true;
  const DWORD code = GetLastError();
  // A missing directory on the way means the file is absent too, so either code counts as success.
  return code == ERROR_FILE_NOT_FOUND || code == ERROR_PATH_NOT_FOUND;
}

}  // namespace tovarek::platform
