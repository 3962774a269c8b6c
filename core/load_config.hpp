#pragma once
// The configuration record from the JSON file or, when that cannot be read, from AGENT_*
// variables of the environment. The two sources are never merged.

#include <functional>
#include <string>
#include <string_view>

#include "core/config.hpp"

namespace tovarek {

// The value of an environment variable; empty text when it is unset.
using EnvironmentLookup = std::function<std::string(std::string_view name)>;

// What loading came to: the record, and the line to log on the way.
struct ConfigLoad {
  Config config;
  std::string logLine;  // empty when there is nothing to say
  bool fatal = false;   // the file was read but did not decode: log the line, exit with status 1
};

// The file's content decoded when it can be read; else the environment's values, with the
// read-failure line.
ConfigLoad loadConfigFrom(const std::string& path, const EnvironmentLookup& environment);

// The same with the process environment; logs the line, and on a decoding failure ends the
// process with status 1.
Config loadConfig(const std::string& path);

// A reconnect delay of 0 or below, from either source, becomes 5 seconds.
void correctReconnectDelay(Config& config);

}  // namespace tovarek
