#pragma once
// The product token that every HTTP request of the agent carries: the WebSocket opening and the
// proxy's CONNECT alike, so a proxy's logs show one client.

#include <string_view>

namespace tovarek {

inline constexpr std::string_view kUserAgent = "Tovarek-Agent/0.2";

}  // namespace tovarek
