#pragma once
// The command line: -config <path> and -http <port>, with one or two hyphens, the value inline
// after '=' or as the next argument. parseFlags decides everything and prints nothing, so the
// exact bytes of the usage text and fault lines can be checked; parseFlagsOrExit prints and exits.

#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <variant>

#include "base/result.hpp"

namespace tovarek::core {

struct Flags {
  std::string config = "config.json";  // path of the configuration file
  std::int64_t http = 9110;            // local HTTP service port; 0 or below: no service
};

// A help request or a fault: the text for standard error and the process's exit status
// (0 after help, 2 after a fault).
struct FlagsExit {
  std::string text;
  int status;
};

// `program` is the first word of the command line, shown in the usage text; `args` are the
// words after it.
std::variant<Flags, FlagsExit> parseFlags(std::string_view program,
                                          std::span<const std::string> args);

// "Usage of <program>:" and one entry per flag, in alphabetical order.
std::string usageText(std::string_view program);

// Reads an integer flag value: optional sign; 0x, 0o, 0b prefixes or a leading 0 for octal;
// underscores between digits. Fails with "parse error" or "value out of range".
Result<std::int64_t> parseFlagInt(std::string_view text);

// The command line as the process got it (program first). On help or a fault prints the text
// plainly on standard error and ends the process with its status.
Flags parseFlagsOrExit(std::span<const std::string> commandLine);

}  // namespace tovarek::core
