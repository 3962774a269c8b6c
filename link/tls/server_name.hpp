#pragma once
// The name a TLS client presents (SNI) and checks the certificate against, read from the host
// part of a URL. Shared by both TLS implementations; not part of the module's interface.

#include <string>
#include <string_view>

#include "base/ip_literal.hpp"
#include "base/result.hpp"

namespace tovarek::tls {

struct ServerName {
  std::string host;   // a DNS name without a trailing dot, or an IP literal without brackets
  bool isIp = false;  // IP literals are matched against IP entries and are never sent as SNI
  IpLiteral ip;       // the address itself, when isIp
};

// "Backend.test." -> {"Backend.test", false}; "[::1]" and "fe80::1%eth0" -> {"::1"/"fe80::1",
// true}; empty or unprintable names fail with a "tls: ..." text.
Result<ServerName> parseServerName(std::string_view text);

}  // namespace tovarek::tls
