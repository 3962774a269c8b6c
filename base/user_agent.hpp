#pragma once
// The product token that every HTTP request of the agent carries: the WebSocket opening and the
// proxy's CONNECT alike, so a proxy's logs show one client.

#include <string_view>

#include "base/version.hpp"

namespace tovarek {

inline constexpr std::string_view kUserAgent = "Tovarek-Agent/" TOVAREK_VERSION_SHORT;

}  // namespace tovarek
