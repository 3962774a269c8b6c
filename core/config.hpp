#pragma once
// The agent's configuration record. Complete before any other task starts; only read afterwards.
// cmd/main.cpp turns it into the back-end link's settings.

#include <cstdint>
#include <string>

namespace tovarek::core {

struct Config {
  std::string BackendURL;
  std::string TenantID;  // loaded and held; nothing sends it
  std::string JWTToken;
  std::int64_t ReconnectDelay = 5;  // seconds
};

}  // namespace tovarek::core
