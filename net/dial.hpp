#pragma once
// TCP connection to "host:port" text within one time limit that covers name resolution and every
// attempt: IP literals used directly, names resolved by the system, an empty or unspecified
// address connected at 127.0.0.1, both address families raced with the second family 300 ms
// behind the first. Failures carry the composed text, e.g. "dial tcp 10.0.0.7:100: i/o timeout".

#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <chrono>
#include <string_view>

#include "base/result.hpp"

namespace tovarek::net {

// Connects to `target` ("host:port", "[v6%zone]:port", ":port") by `deadline`. The socket
// comes back with no options set.
boost::asio::awaitable<Result<boost::asio::ip::tcp::socket>> dialTcp(
    std::string_view target, std::chrono::steady_clock::time_point deadline);

}  // namespace tovarek::net
