/*
 * Fills the configuration record from one source: the file if it can be read, otherwise the
 * environment. loadConfigFrom only reports what happened, in a ConfigLoad; loadConfig then logs
 * the line and ends the process if the result is fatal. A file that is read but does not decode
 * never falls back to the environment.
 */
#include "core/load_config.hpp"

#include <cstdlib>
#include <limits>
#include <optional>
#include <span>

#include "base/json.hpp"
#include "base/log.hpp"
#include "platform/environment.hpp"
#include "platform/read_file.hpp"
#include "platform/service.hpp"

namespace tovarek::core {
namespace {

// AGENT_RECONNECT_DELAY: an optional sign and decimal digits only, within int64.
std::optional<std::int64_t> parseDelaySeconds(std::string_view text) {
  bool negative = false;
  if (!text.empty() && (text[0] == '+' || text[0] == '-')) {
    negative = text[0] == '-';
    text.remove_prefix(1);
  }
  if (text.empty()) return std::nullopt;
  // Accumulated as a negative number, which reaches one further than a positive one.
  constexpr std::int64_t kMin = std::numeric_limits<std::int64_t>::min();
  std::int64_t n = 0;
  for (const char c : text) {
    if (c < '0' || c > '9') return std::nullopt;
    const int d = c - '0';
    // Division truncates toward zero, which gives the exact bound: after 922337203685477580 a
    // digit 8 still fits, as kMin, and a 9 is refused.
    if (n < (kMin + d) / 10) return std::nullopt;
    n = n * 10 - d;
  }
  if (negative) return n;
  // Without a minus sign kMin would stand for 2^63, which int64 cannot hold.
  if (n == kMin) return std::nullopt;
  return -n;
}

// The JSON reader's description of the fault, if any. A failure leaves the record untouched.
std::optional<std::string> decodeConfig(std::string& content, Config& config) {
  Status status =
      json::decodeDocument(std::span<char>(content.data(), content.size()), config, kConfigFields);
  if (!status) return status.error();
  return std::nullopt;
}

}  // namespace

ConfigLoad loadConfigFrom(const std::string& path, const platform::EnvLookup& environment) {
  ConfigLoad load;
  load.config.ReconnectDelay = kDefaultReconnectDelay;
  platform::FileContent file = platform::readWholeFile(path);
  if (!file.failure.empty()) {
    load.logLine = "[Tovarek] 读取配置文件失败: " + file.failure + ", 使用环境变量";
    load.config.BackendURL = environment("AGENT_BACKEND_URL");
    load.config.TenantID = environment("AGENT_TENANT_ID");
    load.config.JWTToken = environment("AGENT_JWT_TOKEN");
    // A text that does not parse leaves the default in place without a log line; a 0 or negative
    // number is stored as it is.
    if (const auto delay = parseDelaySeconds(environment("AGENT_RECONNECT_DELAY"))) {
      load.config.ReconnectDelay = *delay;
    }
    return load;
  }
  if (auto failure = decodeConfig(file.bytes, load.config)) {
    load.logLine = "[Tovarek] 配置文件解析失败: " + *failure;
    load.fatal = true;
  }
  return load;
}

Config loadConfig(const std::string& path) {
  ConfigLoad load = loadConfigFrom(path, platform::getEnv);
  if (!load.logLine.empty()) logLine(load.logLine);
  if (load.fatal) platform::endProcess(1);
  return std::move(load.config);
}

// loadConfig does not call this, so a delay of 0 stays in its record until the caller does.
void correctReconnectDelay(Config& config) {
  if (config.ReconnectDelay <= 0) config.ReconnectDelay = kDefaultReconnectDelay;
}

}  // namespace tovarek::core
