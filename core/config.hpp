#pragma once
// The agent's configuration record. Complete before any other task starts; only read afterwards.
// A plain header: the back-end link reads BackendURL and JWTToken from it.

#include <cstdint>
#include <string>

namespace tovarek {

struct Config {
  std::string BackendURL;
  std::string TenantID;  // loaded and held; nothing sends it
  std::string JWTToken;
  std::int64_t ReconnectDelay = 5;  // seconds
};

}  // namespace tovarek
