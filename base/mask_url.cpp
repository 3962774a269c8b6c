#include "base/mask_url.hpp"

#include <optional>

#include "base/url.hpp"

namespace tovarek {
namespace {

constexpr std::size_t kLongest = 7;  // bytes shown in full; longer pieces are cut to kKept
constexpr std::size_t kKept = 4;
constexpr std::string_view kMask = "****";
constexpr std::string_view kHidden = "xxxxx";  // a password or a port, in the written form

bool allDigits(std::string_view s) {
  for (const char c : s) {
    if (c < '0' || c > '9') return false;
  }
  return true;
}

// --- the text as written ------------------------------------------------------------------

// The parts of a URL that may not parse, found the way the parser finds them.
struct RawParts {
  std::string_view head;  // scheme and "//", or nothing
  std::string_view authority;
  std::string_view path;
  std::string_view query;     // with its '?', if any
  std::string_view fragment;  // with its '#', if any
};

RawParts splitRaw(std::string_view s) {
  RawParts p;
  if (const std::size_t hash = s.find('#'); hash != std::string_view::npos) {
    p.fragment = s.substr(hash);
    s = s.substr(0, hash);
  }
  if (const std::size_t q = s.find('?'); q != std::string_view::npos) {
    p.query = s.substr(q);
    s = s.substr(0, q);
  }
  std::size_t head = schemePrefixSize(s);
  if (s.substr(head, 2) == "//") {
    head += 2;
    const std::size_t slash = s.find('/', head);
    p.head = s.substr(0, head);
    p.authority = s.substr(head, slash == std::string_view::npos ? slash : slash - head);
    p.path = slash == std::string_view::npos ? std::string_view{} : s.substr(slash);
  } else {
    p.head = s.substr(0, head);
    p.path = s.substr(head);
  }
  return p;
}

// The first 4 bytes of a long raw piece and the mask; never a cut inside a percent escape.
void appendMasked(std::string& out, std::string_view piece) {
  if (piece.size() <= kLongest) {
    out += piece;
    return;
  }
  std::size_t keep = kKept;
  for (std::size_t i = 0; i < kKept;) {
    if (piece[i] != '%') {
      ++i;
    } else if (i + 3 > kKept) {
      keep = i;
      break;
    } else {
      i += 3;
    }
  }
  out += piece.substr(0, keep);
  out += kMask;
}

// Host and port as written, a port that is not all digits hidden. Without brackets, everything
// from the first ':' goes: "alice:Pa:ss" is a user and a password as much as a host and a port.
void appendHostPort(std::string& out, std::string_view hostPort) {
  if (!hostPort.empty() && hostPort[0] == '[') {
    const std::size_t close = hostPort.rfind(']');
    const std::string_view rest =
        close == std::string_view::npos ? std::string_view{} : hostPort.substr(close + 1);
    if (rest.empty() || (rest[0] == ':' && allDigits(rest.substr(1)))) {
      out += hostPort;
      return;
    }
    out += hostPort.substr(0, close + 1);
    if (rest[0] == ':') out += ':';
    out += kHidden;
    return;
  }
  const std::size_t last = hostPort.rfind(':');
  if (last == std::string_view::npos || allDigits(hostPort.substr(last + 1))) {
    out += hostPort;
    return;
  }
  out += hostPort.substr(0, hostPort.find(':') + 1);
  out += kHidden;
}

void appendAuthority(std::string& out, std::string_view authority) {
  std::string_view hostPort = authority;
  if (const std::size_t at = authority.rfind('@'); at != std::string_view::npos) {
    const std::string_view info = authority.substr(0, at);
    if (const std::size_t colon = info.find(':');
        colon != std::string_view::npos && colon + 1 < info.size()) {
      out += info.substr(0, colon + 1);
      out += kHidden;
    } else {
      out += info;
    }
    out += '@';
    hostPort = authority.substr(at + 1);
  }
  appendHostPort(out, hostPort);
}

std::string maskAsWritten(std::string_view text) {
  if (const auto hidden = unclearUserInfo(text)) {
    // What is left has its one '@' inside the authority, and so is clear.
    std::string clear(text.substr(0, hidden->first));
    clear += kHidden;
    clear += text.substr(hidden->second);
    return maskAsWritten(clear);
  }
  const RawParts p = splitRaw(text);
  std::string out;
  out.reserve(text.size());
  out += p.head;
  appendAuthority(out, p.authority);
  for (std::size_t start = 0;;) {
    const std::size_t slash = p.path.find('/', start);
    appendMasked(out, p.path.substr(start, slash - start));
    if (slash == std::string_view::npos) break;
    out += '/';
    start = slash + 1;
  }
  if (!p.query.empty()) {
    out += '?';
    const std::string_view query = p.query.substr(1);
    for (std::size_t start = 0;;) {
      const std::size_t amp = query.find('&', start);
      const std::string_view param = query.substr(start, amp - start);
      // An item without '=' may be a bare token.
      const std::size_t eq = param.find('=');
      out += param.substr(0, eq == std::string_view::npos ? 0 : eq + 1);
      appendMasked(out, param.substr(eq == std::string_view::npos ? 0 : eq + 1));
      if (amp == std::string_view::npos) break;
      out += '&';
      start = amp + 1;
    }
  }
  if (!p.fragment.empty()) {
    out += '#';
    appendMasked(out, p.fragment.substr(1));
  }
  return out;
}

// --- the URL parsed and written out again ---------------------------------------------------

// Returns whether anything was cut.
bool maskPath(std::string& path) {
  std::string out;
  out.reserve(path.size());
  bool cut = false;
  for (std::size_t start = 0;;) {
    const std::size_t slash = path.find('/', start);
    const std::string_view segment = std::string_view(path).substr(start, slash - start);
    if (segment.size() > kLongest) {
      out += segment.substr(0, kKept);
      out += kMask;
      cut = true;
    } else {
      out += segment;
    }
    if (slash == std::string::npos) break;
    out += '/';
    start = slash + 1;
  }
  if (cut) path = std::move(out);
  return cut;
}

// Keys and short values stay exactly as configured; a long value is measured and cut decoded,
// then escaped again.
std::string maskQuery(std::string_view query) {
  std::string out;
  out.reserve(query.size());
  for (std::size_t start = 0;;) {
    const std::size_t amp = query.find('&', start);
    const std::string_view param = query.substr(start, amp - start);
    // An item without '=' is measured whole: it may be a bare token.
    const std::size_t eq = param.find('=');
    const std::size_t valueStart = eq == std::string_view::npos ? 0 : eq + 1;
    const std::string_view raw = param.substr(valueStart);
    auto decoded = queryUnescape(raw);
    const std::string value = decoded ? std::move(decoded.value()) : std::string(raw);
    if (value.size() > kLongest) {
      out += param.substr(0, valueStart);
      out += queryEscape(std::string_view(value).substr(0, kKept));
      out += queryEscape(kMask);
    } else {
      out += param;
    }
    if (amp == std::string_view::npos) break;
    out += '&';
    start = amp + 1;
  }
  return out;
}

// A long fragment, measured and cut decoded, written escaped with the mask as "%2A%2A%2A%2A"
// like the other masks.
void maskFragment(URL& u) {
  if (u.fragment.size() <= kLongest) return;
  URL kept;
  kept.fragment = u.fragment.substr(0, kKept);
  u.rawFragment = kept.escapedFragment() + queryEscape(kMask);
  u.fragment = kept.fragment + std::string(kMask);
}

std::string maskRewritten(std::string_view url) {
  // Where the parser cannot tell where a password ends, nothing from the "//" to the last '@' is
  // shown, whether or not the URL parses: what it read as host or path may be part of a password.
  std::string clear(url);
  if (const auto hidden = unclearUserInfo(url)) {
    clear.replace(hidden->first, hidden->second - hidden->first, kMask);
  }
  auto parsed = parseURL(clear);
  if (!parsed) {
    auto original = parseURL(url);
    if (!original) return maskAsWritten(url);
    // What follows the last '@' is no host: a URL that parses is shown as its scheme alone.
    URL shown;
    shown.scheme = std::move(original->scheme);
    shown.user = UserInfo{std::string(kMask), {}, false};
    return shown.string();
  }
  URL& u = parsed.value();
  // A cut path is always written in the standard escaping, even where the cut left it equal to
  // what was configured.
  if (maskPath(u.path)) u.rawPath.clear();
  if (u.user && u.user->hasPassword && !u.user->password.empty()) {
    u.user->password = std::string(kMask);
  }
  if (!u.rawQuery.empty()) u.rawQuery = maskQuery(u.rawQuery);
  maskFragment(u);
  return u.string();
}

}  // namespace

std::string maskURL(std::string_view url, URLMask form) {
  return form == URLMask::rewritten ? maskRewritten(url) : maskAsWritten(url);
}

}  // namespace tovarek
