#include "link/tls/server_name.hpp"

#include <boost/asio/ip/address.hpp>

namespace tovarek::tls {

Result<ServerName> parseServerName(std::string_view text) {
  std::string_view host = text;
  if (host.size() >= 2 && host.front() == '[' && host.back() == ']') {
    host = host.substr(1, host.size() - 2);
  }
  // A zone names the local interface, not the server; certificates hold bare addresses.
  std::string_view address = host.substr(0, host.find('%'));
  boost::system::error_code ec;
  auto ip = boost::asio::ip::make_address(std::string(address), ec);
  // Windows also reads shorthand such as "127.1" as an address; only the dotted quad is one
  // here, so a name means the same on every platform.
  if (!ec && (ip.is_v6() || ip.to_string() == address)) return ServerName{ip.to_string(), true};

  // A fully qualified name's final dot is not part of the name that SNI carries or that a
  // certificate lists.
  if (!host.empty() && host.back() == '.') host.remove_suffix(1);
  if (host.empty()) return Failure{"tls: no server name"};
  if (host.size() > 253) return Failure{"tls: server name too long"};
  for (char c : host) {
    if (static_cast<unsigned char>(c) <= ' ' || static_cast<unsigned char>(c) >= 0x7f) {
      return Failure{"tls: invalid server name"};
    }
  }
  return ServerName{std::string(host), false};
}

}  // namespace tovarek::tls
