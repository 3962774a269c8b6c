#pragma once
// The agent's configuration record. Complete before any other task starts; only read afterwards.
// cmd/main.cpp turns it into the back-end link's settings.

#include <cstdint>
#include <string>

namespace tovarek::core {

// What a delay of 0 or below, from either source, becomes; also the delay when none is given.
inline constexpr std::int64_t kDefaultReconnectDelay = 5;  // seconds

struct Config {
  std::string BackendURL;
  std::string TenantID;  // loaded and held; nothing sends it
  std::string JWTToken;
  std::int64_t ReconnectDelay = kDefaultReconnectDelay;  // seconds
};

}  // namespace tovarek::core
