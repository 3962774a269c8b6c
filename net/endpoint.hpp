#pragma once
// Ports and endpoints as text.

#include <boost/asio/ip/tcp.hpp>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace tovarek::net {

// "10.0.0.7:9100", "[fe80::1%3]:9100": an endpoint as the log and the error texts show it.
std::string endpointText(const boost::asio::ip::tcp::endpoint& endpoint);

// The socket's own end and its peer's as text; nothing when the system cannot tell (a socket
// that was never connected, or a connection already reset).
std::optional<std::string> localEndpointText(const boost::asio::ip::tcp::socket& socket);
std::optional<std::string> remoteEndpointText(const boost::asio::ip::tcp::socket& socket);

// Decimal digits only, 0 to 65535; no sign, no blanks and no service names.
std::optional<std::uint16_t> parsePort(std::string_view text);

}  // namespace tovarek::net
