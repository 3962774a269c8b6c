#include "link/proxy/proxy_choice.hpp"

#include "base/ascii.hpp"
#include "base/mask_url.hpp"
#include "base/net_error.hpp"
#include "base/quote.hpp"
#include "base/url.hpp"
#include "link/proxy/no_proxy.hpp"
#include "net/endpoint.hpp"
#include "platform/environment.hpp"

namespace tovarek::proxy {
namespace {

// The upper-case variable, or the lower-case one when that is empty or unset.
std::pair<std::string, std::string> lookup(const EnvLookup& env, std::string_view upper) {
  std::string name(upper);
  std::string value = env(name);
  if (value.empty()) {
    name = asciiLower(upper);
    value = env(name);
  }
  return {name, value};
}

Result<ProxyChoice> readProxyValue(std::string_view value, const std::string& name) {
  // "proxy.corp:3128", "10.0.0.1:3128", "user:pw@proxy.corp": the host and port of an http
  // proxy. A value written with "://" meant its own scheme and host: re-reading it would turn a
  // mistyped URL into a proxy named after its scheme.
  const bool hasAuthority = value.find("://") != std::string_view::npos;
  std::string text(value);
  if (!hasAuthority) {
    auto url = parseURL(value);
    if (!url || url->scheme.empty() || url->host.empty()) text = "http://" + text;
  }
  // A proxy URL has no use for a path, a query or a fragment, so an '@' in one of them means a
  // password that holds an unescaped '/', '?' or '#'. Even where the rest parses, it would take
  // part of the password for the proxy's host or port, and show it in every failure after.
  if (unclearUserInfo(text)) {
    return Failure{"proxy: invalid proxy address in " + name + ": " +
                   quote(maskURL(text, URLMask::asWritten)) +
                   ": a '/', '?' or '#' in the user name or password must be written %2F, %3F or "
                   "%23"};
  }
  auto url = parseURL(text);
  if (!url) return Failure{"proxy: invalid proxy address in " + name + ": " + url.error()};
  ProxyChoice choice;
  if (url->scheme == "http") {
    choice.kind = ProxyKind::http;
  } else if (url->scheme == "socks5") {
    choice.kind = ProxyKind::socks5;
  } else {
    return Failure{"proxy: unknown scheme: " + url->scheme};
  }
  choice.host = url->hostname();
  if (choice.host.empty()) return Failure{"proxy: no proxy host in " + name};

  std::string port = url->port();
  if (port.empty()) {
    if (choice.kind == ProxyKind::socks5) {
      return Failure{"proxy: the socks5 proxy in " + name + " gives no port"};
    }
    choice.port = 80;
  } else {
    // Port 0 names no proxy, and more than five digits is a typing error even when they lead
    // with zeros.
    const auto value = net::parsePort(port);
    if (!value || *value == 0 || port.size() > 5) {
      return Failure{"proxy: invalid port " + port + " in " + name};
    }
    choice.port = *value;
  }
  if (url->user) {
    choice.user = url->user->username;
    if (url->user->hasPassword) choice.password = url->user->password;
  }
  return choice;
}

}  // namespace

std::string ProxyChoice::address() const { return joinHostPort(host, port); }

EnvLookup processEnvironment() { return platform::getEnv; }

Result<ProxyChoice> chooseProxy(std::string_view scheme, std::string_view host, std::uint16_t port,
                                const EnvLookup& env) {
  bool secure = asciiLower(scheme) == "wss";
  auto [name, value] = lookup(env, secure ? "HTTPS_PROXY" : "HTTP_PROXY");
  if (value.empty()) return ProxyChoice{};
  // Under CGI, HTTP_PROXY may have come from a request's "Proxy:" header: never trust it.
  if (!secure && !env("REQUEST_METHOD").empty()) {
    return Failure{"proxy: refusing to use " + name + " while REQUEST_METHOD is set (CGI)"};
  }
  if (isAnyLoopbackHost(host)) return ProxyChoice{};
  if (noProxyMatches(lookup(env, "NO_PROXY").second, host, port)) return ProxyChoice{};
  return readProxyValue(value, name);
}

}  // namespace tovarek::proxy
