#pragma once
// The request target of an HTTP/1.x request line, taken apart, and the path operations that
// routing needs: cleaning with the trailing slash kept, segment-wise matching after
// percent-decoding, and the escapes a redirect needs. Pure functions, no I/O.

#include <optional>
#include <string>
#include <string_view>

namespace tovarek::localhttp {

struct RequestTarget {
  enum class Form { Origin, Absolute, Authority, Asterisk };
  Form form = Form::Origin;
  std::string_view authority;  // absolute and authority forms: host, optional port
  std::string_view path;       // percent-encoded, as sent; may be empty
  std::string_view query;      // after '?', without it
  bool hasQuery = false;
};

// Splits a target in one of its four forms; the authority form only for CONNECT. Returns
// nothing for a target no request may carry (a scheme without "//", a path with a broken
// percent escape, a host with characters no host has), which makes the request line malformed.
std::optional<RequestTarget> parseTarget(std::string_view target, bool connect);

// Resolves repeated slashes, "." and ".." in an absolute path, adds a leading slash when it
// is missing, turns an empty path into "/" and keeps a trailing slash.
std::string cleanPath(std::string_view path);

// True when `path`, each of its segments percent-decoded, is exactly `route`.
bool pathMatches(std::string_view path, std::string_view route);

// Whether every '%' in `text` starts a two-digit hexadecimal escape.
bool validPercentEscapes(std::string_view text);

// Bytes a Host value (or an authority) may hold: letters, digits and "!$%&'()*+,-.:;=[]_~".
bool validHostValue(std::string_view value);

// The host of "host[:port]" or "[v6]:port", brackets kept; userinfo ("user@") dropped.
std::string_view hostOfAuthority(std::string_view authority);

// "127.0.0.1", "localhost" (any letter case) or "[::1]", exactly: the ways a page on this
// machine names the agent. Unlike the proxy's loopback test, no other address of the loopback
// range and no other spelling of these counts.
bool isCanonicalLoopbackHost(std::string_view host);

// Whether an authority names a loopback host whole: "host", "host:port" or "user@host:port"
// with a loopback host and a port of digits only, and nothing else behind the host.
bool isLoopbackAuthority(std::string_view authority);

// A redirect's Location that stays ASCII and cannot lead off this service: bytes above 127 and
// backslashes written as %XX, and a second slash at the start as %2F. Browsers read a backslash as
// a slash and "//host" or "/\host" as another host.
std::string escapeLocation(std::string_view location);
// For text inside an HTML attribute or element.
std::string htmlEscape(std::string_view text);

}  // namespace tovarek::localhttp
