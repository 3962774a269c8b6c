#pragma once
// Opens the tunnel through a proxy over a connection to it. On success the connection carries
// the one to the target, and no byte of it has been read.

#include <boost/asio/awaitable.hpp>
#include <cstdint>
#include <string_view>

#include "base/result.hpp"
#include "link/proxy/proxy_choice.hpp"
#include "net/byte_stream.hpp"

namespace tovarek::proxy {

// Speaks HTTP CONNECT or SOCKS5 to the proxy for `targetHost` (name or IP literal) at
// `targetPort`; a direct choice succeeds at once. No time limit of its own: the caller bounds it by
// closing the connection, or cancelling the awaiting coroutine, which makes it fail at once.
boost::asio::awaitable<Status> negotiateProxy(net::Connection& connection, const ProxyChoice& proxy,
                                              std::string_view targetHost,
                                              std::uint16_t targetPort);

}  // namespace tovarek::proxy
