#pragma once
// The configuration record from the JSON file or, when that cannot be read, from AGENT_*
// variables of the environment. The two sources are never merged.

#include <cstdint>
#include <functional>
#include <string>
#include <string_view>

#include "base/json.hpp"
#include "core/config.hpp"
#include "platform/environment.hpp"

namespace tovarek::core {

// The configuration file's keys.
inline constexpr auto kConfigFields = json::record(
    "Config", json::field("backend_url", &Config::BackendURL),
    json::field("tenant_id", &Config::TenantID), json::field("jwt_token", &Config::JWTToken),
    json::field("reconnect_delay", &Config::ReconnectDelay));

// What loading came to: the record, and the line to log on the way.
struct ConfigLoad {
  Config config;
  std::string logLine;  // empty when there is nothing to say
  bool fatal = false;   // the file was read but did not decode: log the line, exit with status 1
};

// The file's content decoded when it can be read; else the environment's values, with the
// read-failure line.
ConfigLoad loadConfigFrom(const std::string& path, const platform::EnvLookup& environment);

// The same with the process environment; logs the line, and on a decoding failure ends the
// process with status 1.
Config loadConfig(const std::string& path);

// A reconnect delay of 0 or below, from either source, becomes 5 seconds.
void correctReconnectDelay(Config& config);

}  // namespace tovarek::core
