#pragma once
// The command line as UTF-8 words, program first. On Windows the C runtime's argv is in the
// local code page, which cannot hold every path; the wide command line can.

#include <string>
#include <vector>

namespace tovarek::platform {

std::vector<std::string> commandLine(int argc, char** argv);

}  // namespace tovarek::platform
