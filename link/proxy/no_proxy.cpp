/*
 * Decides from text alone, with no name lookup, whether a host is reached without the proxy. Both
 * public functions first bring the host to one comparable form, a lower-case name plus an address
 * when it parses as one. The list is then cut at commas, and each trimmed, lower-cased entry is
 * split into address, prefix length and port. The first matching entry ends the search, and one
 * that does not parse counts as no match, so the entries after it still apply.
 */
#include "link/proxy/no_proxy.hpp"

#include <optional>
#include <string>

#include "base/ascii.hpp"
#include "base/ip_literal.hpp"

namespace tovarek::proxy {
namespace {

bool isBlank(char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n'; }

std::string_view trim(std::string_view s) {
  while (!s.empty() && isBlank(s.front())) s.remove_prefix(1);
  while (!s.empty() && isBlank(s.back())) s.remove_suffix(1);
  return s;
}

// The five-character limit comes before the arithmetic, so the value stays at or below 99999 and
// cannot overflow. Leading zeros count towards it: "00080" reads as 80, "000080" is refused.
std::optional<unsigned> parseDecimal(std::string_view s, unsigned max) {
  if (s.empty() || s.size() > 5) return std::nullopt;
  unsigned value = 0;
  for (char c : s) {
    if (c < '0' || c > '9') return std::nullopt;
    value = value * 10 + static_cast<unsigned>(c - '0');
  }
  if (value > max) return std::nullopt;
  return value;
}

// The host as compared: lower case, without brackets and without a trailing dot.
struct Host {
  std::string name;
  std::optional<IpLiteral> ip;
};

Host normalise(std::string_view host) {
  if (host.size() >= 2 && host.front() == '[' && host.back() == ']') {
    host = host.substr(1, host.size() - 2);
  }
  Host h;
  h.name = asciiLower(host);
  if (h.name.size() > 1 && h.name.back() == '.') h.name.pop_back();
  if (auto ip = parseIpLiteral(h.name)) h.ip = ip->unmapped();
  return h;
}

bool inRange(const IpLiteral& ip, const IpLiteral& base, unsigned bits) {
  if (ip.v6 != base.v6) return false;
  unsigned full = bits / 8;
  for (unsigned i = 0; i < full; ++i) {
    if (ip.bytes[i] != base.bytes[i]) return false;
  }
  if (unsigned rest = bits % 8; rest != 0) {
    auto mask = static_cast<std::uint8_t>(0xff << (8 - rest));
    if ((ip.bytes[full] & mask) != (base.bytes[full] & mask)) return false;
  }
  return true;
}

// One entry against the host; false for an entry that does not read.
bool entryMatches(std::string_view entry, const Host& host, std::uint16_t port) {
  if (entry == "*") return true;

  std::string_view addr = entry;
  std::string_view portText;
  std::optional<unsigned> bits;
  if (auto slash = entry.find('/'); slash != std::string_view::npos) {
    addr = entry.substr(0, slash);
    std::string_view rest = entry.substr(slash + 1);
    std::string_view bitsText = rest.substr(0, rest.find(':'));
    if (bitsText.size() < rest.size()) portText = rest.substr(bitsText.size() + 1);
    if (bitsText.size() < rest.size() && portText.empty()) return false;
    bits = parseDecimal(bitsText, 128);
    if (!bits) return false;
  } else if (entry.front() == '[') {
    auto close = entry.find(']');
    if (close == std::string_view::npos) return false;
    std::string_view after = entry.substr(close + 1);
    if (!after.empty()) {
      if (after.front() != ':' || after.size() == 1) return false;
      portText = after.substr(1);
    }
    addr = entry.substr(0, close + 1);
  } else if (auto colon = entry.find(':'); colon != std::string_view::npos &&
                                           entry.find(':', colon + 1) == std::string_view::npos) {
    // Exactly one colon separates a port; with two or more, as in "::1", the whole entry is the
    // address.
    addr = entry.substr(0, colon);
    portText = entry.substr(colon + 1);
    if (portText.empty()) return false;
  }
  if (!portText.empty()) {
    auto p = parseDecimal(portText, 65535);
    if (!p) return false;
    if (*p != port) return false;
  }
  if (addr.size() >= 2 && addr.front() == '[' && addr.back() == ']') {
    addr = addr.substr(1, addr.size() - 2);
  }
  if (addr.empty()) return false;

  if (auto ip = parseIpLiteral(addr)) {
    IpLiteral base = ip->unmapped();
    if (!host.ip) return false;
    if (!bits) return *host.ip == base;
    if (*bits > base.size() * 8) return false;
    return inRange(*host.ip, base, *bits);
  }
  if (bits) return false;

  // A name: compared only with names, never resolved.
  if (host.ip) return false;
  bool subdomainsOnly = addr.front() == '.';
  if (subdomainsOnly) addr.remove_prefix(1);
  if (!addr.empty() && addr.back() == '.') addr.remove_suffix(1);
  if (addr.empty()) return false;
  std::string_view name = host.name;
  if (!subdomainsOnly && name == addr) return true;
  // The character before the suffix must be a dot: "example.com" matches "api.example.com" but not
  // "badexample.com".
  return name.size() > addr.size() && name.ends_with(addr) &&
         name[name.size() - addr.size() - 1] == '.';
}

}  // namespace

bool isAnyLoopbackHost(std::string_view host) {
  Host h = normalise(host);
  if (h.ip) return h.ip->isLoopback();
  return h.name == "localhost";
}

bool noProxyMatches(std::string_view noProxy, std::string_view host, std::uint16_t port) {
  Host h = normalise(host);
  while (!noProxy.empty()) {
    auto comma = noProxy.find(',');
    std::string_view entry = trim(noProxy.substr(0, comma));
    noProxy = comma == std::string_view::npos ? std::string_view{} : noProxy.substr(comma + 1);
    if (entry.empty()) continue;
    if (entryMatches(asciiLower(entry), h, port)) return true;
  }
  return false;
}

}  // namespace tovarek::proxy
