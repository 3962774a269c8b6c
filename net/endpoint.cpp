/*
 * Converts between socket endpoints or ports and their text, reporting whatever cannot be
 * converted as an empty optional instead of throwing.
 */
#include "net/endpoint.hpp"

#include "base/net_error.hpp"

namespace tovarek::net {

std::string endpointText(const boost::asio::ip::tcp::endpoint& endpoint) {
  return joinHostPort(endpoint.address().to_string(), std::int64_t{endpoint.port()});
}

std::optional<std::string> localEndpointText(const boost::asio::ip::tcp::socket& socket) {
  boost::system::error_code ec;
  const auto endpoint = socket.local_endpoint(ec);
  if (ec) return std::nullopt;
  return endpointText(endpoint);
}

std::optional<std::string> remoteEndpointText(const boost::asio::ip::tcp::socket& socket) {
  boost::system::error_code ec;
  const auto endpoint = socket.remote_endpoint(ec);
  if (ec) return std::nullopt;
  return endpointText(endpoint);
}

std::optional<std::uint16_t> parsePort(std::string_view text) {
  if (text.empty()) return std::nullopt;
  unsigned value = 0;
  for (const char c : text) {
    if (c < '0' || c > '9') return std::nullopt;
    value = value * 10 + unsigned(c - '0');
    // Testing after each digit keeps the value small enough that no length of input can overflow
    // it: "65536" reaches 6553, then 65536, and is refused. Leading zeros pass, so "0080" gives
    // 80.
    if (value > 65535) return std::nullopt;
  }
  return std::uint16_t(value);
}

}  // namespace tovarek::net
