#pragma once
// Which proxy, if any, carries a back-end connection, chosen from the environment:
//   ws:  HTTP_PROXY, or http_proxy when that is empty or unset
//   wss: HTTPS_PROXY, or https_proxy
// NO_PROXY (or no_proxy), "localhost" and loopback addresses go direct. A non-empty
// REQUEST_METHOD (a CGI environment, where HTTP_PROXY may come from a request header) makes every
// ws connection fail while a ws proxy is named. A value without a scheme or a host is the host and
// port of an http proxy, unless it is written with "://"; http defaults to port 80, socks5 must
// give its port, and every other scheme fails.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "base/result.hpp"
#include "platform/environment.hpp"

namespace tovarek::proxy {

enum class ProxyKind { direct, http, socks5 };

struct ProxyChoice {
  ProxyKind kind = ProxyKind::direct;
  std::string host;  // the proxy's host, without brackets
  std::uint16_t port = 0;
  // Present when the proxy URL carries them, even when empty. The password is a secret: it goes
  // to the proxy and nowhere else.
  std::optional<std::string> user;
  std::optional<std::string> password;

  // "host:port" of the proxy, as dialTcp takes it.
  std::string address() const;
};

using platform::EnvLookup;

// The process environment.
EnvLookup processEnvironment();

// The proxy for a connection to `host` (name or IP literal) at `port` (default port already
// applied) over `scheme` ("ws" or "wss", any letter case). Fails with a text that never holds the
// proxy password.
Result<ProxyChoice> chooseProxy(std::string_view scheme, std::string_view host, std::uint16_t port,
                                const EnvLookup& env);

}  // namespace tovarek::proxy
