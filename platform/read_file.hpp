#pragma once
// Reading a whole file by its path, with the system's own words when that fails.

#include <string>

namespace tovarek::platform {

struct FileContent {
  std::string bytes;
  // Empty on success; else "open <path>: <system message>" or "read <path>: <system message>".
  std::string failure;
};

// `path` is UTF-8 text, relative to the working directory unless absolute. A directory, or a
// path holding a NUL byte, fails like any other file that cannot be read.
FileContent readWholeFile(const std::string& path);

}  // namespace tovarek::platform
