#include "base/url.hpp"

#include "base/ascii.hpp"
#include "base/hex_digit.hpp"
#include "base/ip_literal.hpp"
#include "base/mask_url.hpp"
#include "base/quote.hpp"

namespace tovarek {
namespace {

enum class Mode { path, pathSegment, host, zone, userPassword, queryComponent, fragment };

bool isAlnum(unsigned char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9');
}

// What is not all digits in a port's place is often a password pasted without its host
// ("http://alice:S3cret"): the text never quotes it.
constexpr std::string_view kInvalidPort = "invalid port after host";

bool isHex(char c) { return hexDigitValue(c) >= 0; }

bool in(std::string_view set, unsigned char c) {
  return set.find(char(c)) != std::string_view::npos;
}

// Which bytes stand for themselves in each part of a URL. The path keeps the reserved characters
// that carry no meaning for us (we treat the path as a whole); the host keeps the sub-delimiters,
// ':' and brackets, since it holds the port and IPv6 literals too.
bool shouldEscape(unsigned char c, Mode mode) {
  if (isAlnum(c) || in("-_.~", c)) return false;
  if ((mode == Mode::host || mode == Mode::zone) && in("!$&'()*+,;=:[]<>\"", c)) return false;
  if (in("$&+,/:;=?@", c)) {
    switch (mode) {
      case Mode::path:
        return c == '?';
      case Mode::pathSegment:
        return in("/;,?", c);
      case Mode::userPassword:
        return in("@/?:", c);
      case Mode::queryComponent:
        return true;
      case Mode::fragment:
        return false;
      case Mode::host:
      case Mode::zone:
        break;
    }
  }
  return !(mode == Mode::fragment && in("!()*", c));
}

std::string escape(std::string_view s, Mode mode) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string out;
  out.reserve(s.size());
  for (const char ch : s) {
    const auto c = static_cast<unsigned char>(ch);
    if (c == ' ' && mode == Mode::queryComponent) {
      out += '+';
    } else if (shouldEscape(c, mode)) {
      out += '%';
      out += kHex[c >> 4];
      out += kHex[c & 15];
    } else {
      out += ch;
    }
  }
  return out;
}

// Unescape failures carry the cause alone; parseURL puts the URL in front.
Result<std::string> unescape(std::string_view s, Mode mode) {
  std::string out;
  out.reserve(s.size());
  for (std::size_t i = 0; i < s.size();) {
    const auto c = static_cast<unsigned char>(s[i]);
    if (c == '%') {
      if (i + 2 >= s.size() || !isHex(s[i + 1]) || !isHex(s[i + 2])) {
        return Failure{"invalid URL escape " + quote(s.substr(i, 3))};
      }
      const auto v =
          static_cast<unsigned char>(hexDigitValue(s[i + 1]) << 4 | hexDigitValue(s[i + 2]));
      // A host may escape only bytes outside ASCII, and "%25" for the zone of an IPv6 literal.
      // A zone may escape what a host could hold anyway, and blanks (Windows names interfaces so).
      if (mode == Mode::host && v < 0x80 && v != '%') {
        return Failure{"invalid URL escape " + quote(s.substr(i, 3))};
      }
      if (mode == Mode::zone && v < 0x80 && v != '%' && v != ' ' && shouldEscape(v, Mode::host)) {
        return Failure{"invalid URL escape " + quote(s.substr(i, 3))};
      }
      out += char(v);
      i += 3;
      continue;
    }
    if ((mode == Mode::host || mode == Mode::zone) && c < 0x80 && shouldEscape(c, mode)) {
      return Failure{"invalid character " + quote(s.substr(i, 1)) + " in host name"};
    }
    out += (c == '+' && mode == Mode::queryComponent) ? ' ' : char(c);
    ++i;
  }
  return out;
}

// Whether `s` is an escaping of something that we may write as it stands: the characters that
// RFC 3986 allows there, percent escapes, and brackets (which browsers leave alone too).
bool validEncoded(std::string_view s, Mode mode) {
  for (const char ch : s) {
    const auto c = static_cast<unsigned char>(ch);
    if (!in("!$&'()*+,;=:@[]%", c) && shouldEscape(c, mode)) return false;
  }
  return true;
}

bool validOptionalPort(std::string_view port) {
  if (port.empty()) return true;
  if (port[0] != ':') return false;
  for (const char c : port.substr(1)) {
    if (c < '0' || c > '9') return false;
  }
  return true;
}

Result<std::string> parseHost(std::string_view host) {
  if (!host.empty() && host[0] == '[') {
    const std::size_t close = host.rfind(']');
    if (close == std::string_view::npos) return Failure{"missing ']' in host"};
    if (!validOptionalPort(host.substr(close + 1))) {
      return Failure{std::string(kInvalidPort)};
    }
    const std::size_t zone = host.substr(0, close).find("%25");
    const std::string_view address =
        host.substr(1, (zone == std::string_view::npos ? close : zone) - 1);
    if (!parseIPv6Literal(address)) {
      return Failure{"invalid IPv6 address " + quote(address) + " in host"};
    }
    if (zone != std::string_view::npos) {
      auto before = unescape(host.substr(0, zone), Mode::host);
      if (!before) return before;
      auto zoneText = unescape(host.substr(zone, close - zone), Mode::zone);
      if (!zoneText) return zoneText;
      auto after = unescape(host.substr(close), Mode::host);
      if (!after) return after;
      return before.value() + zoneText.value() + after.value();
    }
  } else if (const std::size_t colon = host.rfind(':'); colon != std::string_view::npos) {
    if (!validOptionalPort(host.substr(colon))) {
      return Failure{std::string(kInvalidPort)};
    }
  }
  return unescape(host, Mode::host);
}

bool validUserInfo(std::string_view s) {
  for (const char ch : s) {
    const auto c = static_cast<unsigned char>(ch);
    if (!isAlnum(c) && !in("-._:~!$&'()*+,;=%@", c)) return false;
  }
  return true;
}

struct Authority {
  std::optional<UserInfo> user;
  std::string host;
};

Result<Authority> parseAuthority(std::string_view authority) {
  const std::size_t at = authority.rfind('@');
  auto host = parseHost(at == std::string_view::npos ? authority : authority.substr(at + 1));
  if (!host) return host.failure();
  Authority out{std::nullopt, std::move(host.value())};
  if (at == std::string_view::npos) return out;
  const std::string_view info = authority.substr(0, at);
  if (!validUserInfo(info)) return Failure{"invalid userinfo"};
  UserInfo user;
  const std::size_t colon = info.find(':');
  auto name = unescape(info.substr(0, colon), Mode::userPassword);
  if (!name) return name.failure();
  user.username = std::move(name.value());
  if (colon != std::string_view::npos) {
    // The failure must not quote the password's bytes.
    auto password = unescape(info.substr(colon + 1), Mode::userPassword);
    if (!password) return Failure{"invalid URL escape in password"};
    user.password = std::move(password.value());
    user.hasPassword = true;
  }
  out.user = std::move(user);
  return out;
}

// "scheme:" at the front, when the text has one: a letter, then letters, digits, '+', '-', '.'.
Result<std::pair<std::string_view, std::string_view>> splitScheme(std::string_view s) {
  for (std::size_t i = 0; i < s.size(); ++i) {
    const auto c = static_cast<unsigned char>(s[i]);
    if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z')) continue;
    if ((c >= '0' && c <= '9') || c == '+' || c == '-' || c == '.') {
      if (i == 0) break;
      continue;
    }
    if (c == ':') {
      if (i == 0) return Failure{"missing protocol scheme"};
      return std::pair{s.substr(0, i), s.substr(i + 1)};
    }
    break;
  }
  return std::pair{std::string_view{}, s};
}

bool hasControlByte(std::string_view s) {
  for (const char ch : s) {
    const auto c = static_cast<unsigned char>(ch);
    if (c < 0x20 || c == 0x7F) return true;
  }
  return false;
}

// Everything but the fragment.
Result<URL> parseWithoutFragment(std::string_view text) {
  if (hasControlByte(text)) return Failure{"invalid control character in URL"};
  URL url;
  if (text == "*") {
    url.path = "*";
    return url;
  }
  auto scheme = splitScheme(text);
  if (!scheme) return scheme.failure();
  auto [schemeText, rest] = scheme.value();
  url.scheme = asciiLower(schemeText);

  if (const std::size_t q = rest.find('?'); q != std::string_view::npos) {
    url.hasQuery = true;
    url.rawQuery = rest.substr(q + 1);
    rest = rest.substr(0, q);
  }

  if (rest.empty() || rest[0] != '/') {
    if (!url.scheme.empty()) {
      url.opaque = rest;  // rootless: "mailto:a@b", "host:port"
      return url;
    }
    // A relative path whose first segment holds a colon would read back as a scheme.
    if (rest.substr(0, rest.find('/')).find(':') != std::string_view::npos) {
      return Failure{"first path segment in URL cannot contain colon"};
    }
  }

  // Without a scheme, "///x" is a path: no authority can start with '/'.
  if (rest.substr(0, 2) == "//" && (!url.scheme.empty() || rest.substr(0, 3) != "///")) {
    std::string_view authority = rest.substr(2);
    rest = {};
    if (const std::size_t slash = authority.find('/'); slash != std::string_view::npos) {
      rest = authority.substr(slash);
      authority = authority.substr(0, slash);
    }
    auto parsed = parseAuthority(authority);
    if (!parsed) return parsed.failure();
    url.user = std::move(parsed->user);
    url.host = std::move(parsed->host);
  } else if (!url.scheme.empty() && !rest.empty() && rest[0] == '/') {
    url.omitHost = true;
  }

  auto path = unescape(rest, Mode::path);
  if (!path) return path.failure();
  url.path = std::move(path.value());
  if (escape(url.path, Mode::path) != rest) url.rawPath = rest;
  return url;
}

// The cause with each piece of input that it quotes taken out: `invalid character "{" in host
// name` becomes `invalid character in host name`. Every quoted piece in a cause is input.
std::string withoutQuotedInput(std::string_view cause) {
  std::string out;
  out.reserve(cause.size());
  for (std::size_t i = 0; i < cause.size(); ++i) {
    if (cause[i] != '"') {
      out += cause[i];
      continue;
    }
    for (++i; i < cause.size() && cause[i] != '"'; ++i) {
      if (cause[i] == '\\') ++i;
    }
    if (i + 1 < cause.size() && cause[i + 1] == ' ' && !out.empty() && out.back() == ' ') ++i;
  }
  while (!out.empty() && out.back() == ' ') out.pop_back();
  return out;
}

// `shown` is the part of `text` that the parser had before it when it failed. Where the user
// information is unclear, the parser may have taken part of a password for a host, a port or a
// path, so the cause must not quote what it found wrong.
Failure parseFailure(std::string_view text, std::string_view shown, const Failure& cause) {
  if (unclearUserInfo(text)) {
    return Failure{"parse " + quote(maskURL(text, URLMask::asWritten)) + ": " +
                   withoutQuotedInput(cause.text)};
  }
  return Failure{"parse " + quote(maskURL(shown, URLMask::asWritten)) + ": " + cause.text};
}

}  // namespace

std::string UserInfo::string() const {
  std::string s = escape(username, Mode::userPassword);
  if (hasPassword) {
    s += ':';
    s += escape(password, Mode::userPassword);
  }
  return s;
}

std::string URL::hostname() const {
  std::string_view h = host;
  if (const std::size_t colon = h.rfind(':');
      colon != std::string_view::npos && validOptionalPort(h.substr(colon))) {
    h = h.substr(0, colon);
  }
  if (h.size() >= 2 && h.front() == '[' && h.back() == ']') h = h.substr(1, h.size() - 2);
  return std::string(h);
}

std::string URL::port() const {
  const std::string_view h = host;
  if (const std::size_t colon = h.rfind(':');
      colon != std::string_view::npos && validOptionalPort(h.substr(colon))) {
    return std::string(h.substr(colon + 1));
  }
  return {};
}

std::string URL::escapedPath() const {
  if (!rawPath.empty() && validEncoded(rawPath, Mode::path)) {
    if (auto p = unescape(rawPath, Mode::path); p && p.value() == path) return rawPath;
  }
  if (path == "*") return "*";
  return escape(path, Mode::path);
}

std::string URL::escapedFragment() const {
  if (!rawFragment.empty() && validEncoded(rawFragment, Mode::fragment)) {
    if (auto f = unescape(rawFragment, Mode::fragment); f && f.value() == fragment) {
      return rawFragment;
    }
  }
  return escape(fragment, Mode::fragment);
}

std::string URL::requestURI() const {
  std::string s;
  if (!opaque.empty()) {
    if (opaque.starts_with("//")) s = scheme + ":";
    s += opaque;
  } else {
    s = escapedPath();
    // push_back, not `= "/"`: g++ 12 at -O3 warns falsely of an overlapping copy there.
    if (s.empty()) s.push_back('/');
  }
  if (hasQuery || !rawQuery.empty()) {
    s += '?';
    s += rawQuery;
  }
  return s;
}

std::string URL::string() const {
  std::string s;
  if (!scheme.empty()) {
    s += scheme;
    s += ':';
  }
  if (!opaque.empty()) {
    s += opaque;
  } else {
    bool authority = false;
    if (!scheme.empty() || !host.empty() || user) {
      if (!(omitHost && host.empty() && !user) && (!host.empty() || !path.empty() || user)) {
        s += "//";
        authority = true;
      }
      if (user) {
        s += user->string();
        s += '@';
      }
      s += escape(host, Mode::host);
    }
    std::string p = escapedPath();
    if (!p.empty() && p[0] != '/' && !host.empty()) s += '/';
    if (!authority && p.starts_with("//") && (!scheme.empty() || !p.starts_with("///"))) {
      // Without an authority in front, a path starting "//" would read back as one.
      p.replace(1, 1, "%2F");
    }
    if (s.empty()) {
      // A colon in the first segment of a relative path would read back as a scheme.
      for (std::size_t i = 0; i < p.size() && p[i] != '/'; ++i) {
        if (p[i] == ':') p.replace(i, 1, "%3A");
      }
    }
    s += p;
  }
  if (hasQuery || !rawQuery.empty()) {
    s += '?';
    s += rawQuery;
  }
  if (!fragment.empty()) {
    s += '#';
    s += escapedFragment();
  }
  return s;
}

Result<URL> parseURL(std::string_view text) {
  const std::size_t hash = text.find('#');
  const std::string_view main = text.substr(0, hash);
  auto url = parseWithoutFragment(main);
  if (!url) return parseFailure(text, main, url.failure());
  if (hash == std::string_view::npos) return url;
  const std::string_view raw = text.substr(hash + 1);
  if (hasControlByte(raw)) {
    return parseFailure(text, text, Failure{"invalid control character in URL"});
  }
  auto fragment = unescape(raw, Mode::fragment);
  if (!fragment) return parseFailure(text, text, fragment.failure());
  url->fragment = std::move(fragment.value());
  if (escape(url->fragment, Mode::fragment) != raw) url->rawFragment = raw;
  return url;
}

std::string queryEscape(std::string_view s) { return escape(s, Mode::queryComponent); }
Result<std::string> queryUnescape(std::string_view s) { return unescape(s, Mode::queryComponent); }
std::string pathEscape(std::string_view s) { return escape(s, Mode::pathSegment); }
Result<std::string> pathUnescape(std::string_view s) { return unescape(s, Mode::pathSegment); }

Result<std::pair<std::string, std::string>> splitHostPort(std::string_view hostport) {
  const auto fail = [&](std::string_view why) {
    return Failure{"address " + std::string(hostport) + ": " + std::string(why)};
  };
  const std::size_t colon = hostport.rfind(':');
  if (colon == std::string_view::npos) return fail("missing port in address");
  std::string_view host;
  std::size_t noOpen = 0, noClose = 0;  // no '[' from here on, no ']' from there on
  if (hostport[0] == '[') {
    // The first ']' must stand right before the last ':'.
    const std::size_t close = hostport.find(']');
    if (close == std::string_view::npos) return fail("missing ']' in address");
    if (close + 1 == hostport.size()) return fail("missing port in address");
    if (close + 1 != colon) {
      return fail(hostport[close + 1] == ':' ? "too many colons in address"
                                             : "missing port in address");
    }
    host = hostport.substr(1, close - 1);
    noOpen = 1;
    noClose = close + 1;
  } else {
    host = hostport.substr(0, colon);
    if (host.find(':') != std::string_view::npos) return fail("too many colons in address");
  }
  if (hostport.find('[', noOpen) != std::string_view::npos) {
    return fail("unexpected '[' in address");
  }
  if (hostport.find(']', noClose) != std::string_view::npos) {
    return fail("unexpected ']' in address");
  }
  return std::pair{std::string(host), std::string(hostport.substr(colon + 1))};
}

std::size_t schemePrefixSize(std::string_view text) {
  if (auto scheme = splitScheme(text); scheme && !scheme->first.empty()) {
    return scheme->first.size() + 1;
  }
  return 0;
}

std::optional<std::pair<std::size_t, std::size_t>> unclearUserInfo(std::string_view text) {
  std::size_t head = schemePrefixSize(text);
  if (text.substr(head, 2) != "//") return std::nullopt;
  head += 2;
  const std::size_t end = text.find_first_of("/?#", head);
  const std::size_t at = text.rfind('@');
  if (end == std::string_view::npos || at == std::string_view::npos || at < end) {
    return std::nullopt;
  }
  return std::pair{head, at};
}

}  // namespace tovarek
