#pragma once
// Which hosts bypass the proxy: the NO_PROXY list, plus "localhost" and loopback addresses, which
// are always reached directly.
//
// The list is comma-separated; each entry is a host name (that host and its subdomains), a name
// with a leading dot (its subdomains only), an IP address or a CIDR range, each optionally with
// ":port" ("[v6]:port" for an IPv6 address), or "*" for every host. Letter case, blanks around
// entries and a trailing dot on names do not matter. Entries that do not read are ignored.

#include <cstdint>
#include <string_view>

namespace tovarek::proxy {

// True when the host (name or IP literal, brackets allowed) is "localhost" or any loopback
// address (all of 127.0.0.0/8, ::1, IPv4-mapped forms): a connection there never goes through a
// proxy.
bool isAnyLoopbackHost(std::string_view host);

// True when `noProxy` names the host at this port.
bool noProxyMatches(std::string_view noProxy, std::string_view host, std::uint16_t port);

}  // namespace tovarek::proxy
