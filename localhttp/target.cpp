/*
 * Takes request targets apart, normalises and matches their paths, judges host names, and escapes
 * text for redirects. Parsing checks the authority's characters and the path's percent escapes but
 * decodes nothing; decoding happens only during matching, one segment at a time. The functions
 * work on text alone and share no state, so they can be called in any order, but the views
 * returned by hostOfAuthority point into its argument.
 */
#include "localhttp/target.hpp"

#include <vector>

#include "base/ascii.hpp"
#include "base/hex_digit.hpp"

namespace tovarek::localhttp {
namespace {

bool isAlpha(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }
bool isDigit(char c) { return c >= '0' && c <= '9'; }

// RFC 3986 scheme: ALPHA *( ALPHA / DIGIT / "+" / "-" / "." ), followed by ':'. Returns the
// scheme's length, 0 when the text does not start with one.
std::size_t schemeLength(std::string_view s) {
  if (s.empty() || !isAlpha(s[0])) return 0;
  for (std::size_t i = 1; i < s.size(); ++i) {
    const char c = s[i];
    if (c == ':') return i;
    if (!isAlpha(c) && !isDigit(c) && c != '+' && c != '-' && c != '.') return 0;
  }
  return 0;
}

// Splits at the first "?", so later ones belong to the query. hasQuery tells "/a?" from "/a",
// since the query is empty in both.
void splitQuery(std::string_view rest, RequestTarget& t) {
  const auto q = rest.find('?');
  if (q == std::string_view::npos) {
    t.path = rest;
    return;
  }
  t.path = rest.substr(0, q);
  t.query = rest.substr(q + 1);
  t.hasQuery = true;
}

bool validAuthority(std::string_view authority) {
  // The last "@" ends the userinfo; an earlier one stays inside it.
  const auto at = authority.rfind('@');
  // Userinfo may hold anything a host may, and percent escapes.
  return validHostValue(at == std::string_view::npos ? authority : authority.substr(at + 1)) &&
         (at == std::string_view::npos || validPercentEscapes(authority.substr(0, at)));
}

}  // namespace

std::optional<RequestTarget> parseTarget(std::string_view target, bool connect) {
  RequestTarget t;
  if (target == "*") {
    t.form = RequestTarget::Form::Asterisk;
    return t;
  }
  // A leading slash decides before the method does, so even a CONNECT with such a target gets the
  // origin form.
  if (!target.empty() && target[0] == '/') {
    t.form = RequestTarget::Form::Origin;
    splitQuery(target, t);
  } else if (connect) {
    t.form = RequestTarget::Form::Authority;
    t.authority = target;
    if (!validAuthority(t.authority)) return std::nullopt;
    return t;
  } else {
    const std::size_t scheme = schemeLength(target);
    if (scheme == 0) return std::nullopt;
    std::string_view rest = target.substr(scheme + 1);
    if (rest.substr(0, 2) != "//") return std::nullopt;
    rest.remove_prefix(2);
    const auto end = rest.find_first_of("/?");
    t.form = RequestTarget::Form::Absolute;
    t.authority = rest.substr(0, end);
    if (!validAuthority(t.authority)) return std::nullopt;
    splitQuery(end == std::string_view::npos ? std::string_view{} : rest.substr(end), t);
  }
  // Only the path is checked here; a stray "%" in the query does not refuse the request.
  if (!validPercentEscapes(t.path)) return std::nullopt;
  return t;
}

// Resolves dots and drops empty segments: "/a/./b/../c/" keeps a, pushes and pops b, keeps c and
// gives "/a/c/". The result begins with a slash whatever the input.
std::string cleanPath(std::string_view path) {
  if (path.empty()) return "/";
  std::vector<std::string_view> kept;
  std::size_t i = 0;
  // "<=" lets the last segment be empty after a trailing slash; i then moves past the end and
  // stops the loop.
  while (i <= path.size()) {
    const auto slash = path.find('/', i);
    const auto end = slash == std::string_view::npos ? path.size() : slash;
    const std::string_view segment = path.substr(i, end - i);
    if (segment == "..") {
      if (!kept.empty()) kept.pop_back();  // ".." at the root stays at the root
    } else if (!segment.empty() && segment != ".") {
      kept.push_back(segment);
    }
    i = end + 1;
  }
  std::string out;
  out.reserve(path.size() + 1);
  for (const auto segment : kept) {
    out += '/';
    out += segment;
  }
  // A trailing slash survives cleaning, so "/status/" and "/status" stay different paths.
  if (out.empty() || path.back() == '/') out += '/';
  return out;
}

// Only the path is decoded, the route is taken literally: "/%70rint" matches "/print", while
// "/a%2Fb" does not match "/a/b", because the decoded slash is compared within one segment.
bool pathMatches(std::string_view path, std::string_view route) {
  // Compare segment by segment so that an escaped slash (%2F) stays inside its segment.
  for (;;) {
    const auto ps = path.find('/');
    const auto rs = route.find('/');
    const std::string_view p = path.substr(0, ps);
    const std::string_view r = route.substr(0, rs);
    std::size_t k = 0, j = 0;
    while (k < p.size() && j < r.size()) {
      char c = p[k];
      if (c == '%') {
        if (k + 2 >= p.size()) return false;
        const int hi = hexDigitValue(p[k + 1]), lo = hexDigitValue(p[k + 2]);
        if (hi < 0 || lo < 0) return false;
        c = char(hi * 16 + lo);
        k += 3;
      } else {
        ++k;
      }
      if (c != r[j++]) return false;
    }
    // Both segments must be used up, or "/printer" would match "/print".
    if (k != p.size() || j != r.size()) return false;
    if (ps == std::string_view::npos || rs == std::string_view::npos) {
      // Both must run out of segments together; "/print/" still has an empty one left and does not
      // match "/print".
      return ps == std::string_view::npos && rs == std::string_view::npos;
    }
    path.remove_prefix(ps + 1);
    route.remove_prefix(rs + 1);
  }
}

bool validPercentEscapes(std::string_view text) {
  for (std::size_t i = 0; i < text.size(); ++i) {
    if (text[i] != '%') continue;
    if (i + 2 >= text.size()) return false;
    if (hexDigitValue(text[i + 1]) < 0 || hexDigitValue(text[i + 2]) < 0) return false;
    i += 2;
  }
  return true;
}

// Checks characters, not structure: an empty value passes, and "%" passes without a look at its
// digits. "@" is refused, which is why validAuthority cuts off the userinfo first.
bool validHostValue(std::string_view value) {
  for (const char c : value) {
    if (isAlpha(c) || isDigit(c)) continue;
    switch (c) {
      case '!':
      case '$':
      case '%':
      case '&':
      case '\'':
      case '(':
      case ')':
      case '*':
      case '+':
      case ',':
      case '-':
      case '.':
      case ':':
      case ';':
      case '=':
      case '[':
      case ']':
      case '_':
      case '~':
        continue;
      default:
        return false;
    }
  }
  return true;
}

std::string_view hostOfAuthority(std::string_view authority) {
  const auto at = authority.rfind('@');
  if (at != std::string_view::npos) authority.remove_prefix(at + 1);
  // A bracketed IPv6 address has colons of its own, so the closing bracket ends the host:
  // "[::1]:9110" gives "[::1]", brackets included. Without a closing bracket the whole text is
  // returned, and matches no loopback name.
  if (!authority.empty() && authority[0] == '[') {
    const auto close = authority.find(']');
    return close == std::string_view::npos ? authority : authority.substr(0, close + 1);
  }
  return authority.substr(0, authority.find(':'));
}

bool isCanonicalLoopbackHost(std::string_view host) {
  return host == "127.0.0.1" || host == "[::1]" || iequals(host, "localhost");
}

bool isLoopbackAuthority(std::string_view authority) {
  const auto at = authority.rfind('@');
  // The userinfo has to go here as well, since the host's length is used below as an offset into
  // this same text.
  if (at != std::string_view::npos) authority.remove_prefix(at + 1);
  const std::string_view host = hostOfAuthority(authority);
  std::string_view rest = authority.substr(host.size());
  // Only a colon and digits may follow the host: "[::1]x" fails, "localhost:" with an empty port
  // passes.
  if (!rest.empty()) {
    if (rest[0] != ':') return false;
    rest.remove_prefix(1);
    for (const char c : rest) {
      if (!isDigit(c)) return false;
    }
  }
  return isCanonicalLoopbackHost(host);
}

namespace {

void appendHexEscape(std::string& out, char c) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  // A plain char may be negative, and its shifted value would then index outside the table.
  const auto b = static_cast<unsigned char>(c);
  out += '%';
  out += kHex[b >> 4];
  out += kHex[b & 15];
}

}  // namespace

std::string escapeLocation(std::string_view location) {
  std::string out;
  out.reserve(location.size());
  for (std::size_t i = 0; i < location.size(); ++i) {
    const char c = location[i];
    // A client reads a leading "//" as the start of another host, and browsers take a backslash
    // for a slash. Escaping the second slash turns "//host" into "/%2Fhost", which stays a path
    // here.
    if (static_cast<unsigned char>(c) >= 0x80 || c == '\\' ||
        (i == 1 && c == '/' && location[0] == '/')) {
      appendHexEscape(out, c);
    } else {
      out += c;
    }
  }
  return out;
}

// Quotes are escaped too, so the result fits inside a quoted attribute as well as in text.
std::string htmlEscape(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (const char c : text) {
    switch (c) {
      case '&':
        out += "&amp;";
        break;
      case '<':
        out += "&lt;";
        break;
      case '>':
        out += "&gt;";
        break;
      case '"':
        out += "&#34;";
        break;
      case '\'':
        out += "&#39;";
        break;
      default:
        out += c;
    }
  }
  return out;
}

}  // namespace tovarek::localhttp
