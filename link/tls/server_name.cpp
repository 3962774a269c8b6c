#include "link/tls/server_name.hpp"

namespace tovarek::tls {

Result<ServerName> parseServerName(std::string_view text) {
  std::string_view host = text;
  if (host.size() >= 2 && host.front() == '[' && host.back() == ']') {
    host = host.substr(1, host.size() - 2);
  }
  // A zone names the local interface, not the server; certificates hold bare addresses. So
  // whatever follows '%' goes, after either family and even when it is empty.
  std::string_view address = host.substr(0, host.find('%'));
  if (auto ip = parseIpLiteral(address)) return ServerName{toAddress(*ip).to_string(), true, *ip};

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
  return ServerName{std::string(host), false, {}};
}

}  // namespace tovarek::tls
