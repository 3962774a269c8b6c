/*
 * Parses IP literals into bytes in network order and answers questions about them. parseIpLiteral
 * picks the form by looking for a colon and drops a zone, then the public parsers hand the text to
 * parseV4 or parseV6, which must consume all of it. parseV6 calls parseV4 for a dotted tail. A
 * failed parse may leave its output partly written, so the callers fill a local value and return
 * it only on success.
 */
#include "base/ip_literal.hpp"

#include <algorithm>

#include "base/hex_digit.hpp"

namespace tovarek {
namespace {

bool parseV4(std::string_view s, std::uint8_t* out) {
  for (int part = 0; part < 4; ++part) {
    if (part > 0) {
      if (s.empty() || s.front() != '.') return false;
      s.remove_prefix(1);
    }
    std::size_t n = 0;
    unsigned value = 0;
    // Reading up to four digits is enough to notice a number that is too long, and it keeps value
    // far from overflow.
    while (n < s.size() && n < 4 && s[n] >= '0' && s[n] <= '9') {
      value = value * 10 + static_cast<unsigned>(s[n] - '0');
      ++n;
    }
    // A leading zero would read as octal elsewhere; refuse the doubt.
    if (n == 0 || n > 3 || value > 255 || (n > 1 && s[0] == '0')) return false;
    out[part] = static_cast<std::uint8_t>(value);
    s.remove_prefix(n);
  }
  return s.empty();
}

// Collects the groups from left to right, remembers where "::" stood, and spreads them over eight
// places only at the end.
bool parseV6(std::string_view s, std::uint8_t* out) {
  std::array<std::uint16_t, 8> groups{};
  int count = 0;
  int gap = -1;  // index of the group where "::" stands
  if (s.size() >= 2 && s[0] == ':' && s[1] == ':') {
    gap = 0;
    s.remove_prefix(2);
  } else if (!s.empty() && s[0] == ':') {
    return false;
  }
  while (!s.empty()) {
    if (count == 8) return false;
    // An IPv4 tail fills the last two groups.
    std::size_t end = s.find(':');
    std::string_view word = s.substr(0, end);
    if (end == std::string_view::npos && word.find('.') != std::string_view::npos) {
      // The tail takes two places, so at most six groups may come before it.
      if (count > 6) return false;
      std::uint8_t v4[4];
      if (!parseV4(word, v4)) return false;
      groups[count++] = static_cast<std::uint16_t>(v4[0] << 8 | v4[1]);
      groups[count++] = static_cast<std::uint16_t>(v4[2] << 8 | v4[3]);
      s = {};
      break;
    }
    if (word.empty() || word.size() > 4) return false;
    unsigned value = 0;
    for (char c : word) {
      int h = hexDigitValue(c);
      if (h < 0) return false;
      value = value << 4 | static_cast<unsigned>(h);
    }
    groups[count++] = static_cast<std::uint16_t>(value);
    s.remove_prefix(word.size());
    if (s.empty()) break;
    s.remove_prefix(1);  // ':'
    // A second colon right after the separator is the "::", allowed once. It may end the text, as
    // in "fe80::".
    if (!s.empty() && s[0] == ':') {
      if (gap >= 0) return false;
      gap = count;
      s.remove_prefix(1);
    } else if (s.empty()) {
      return false;  // a trailing single ':'
    }
  }
  // Without "::" all eight groups must be there; with it at most seven, so it stands for at least
  // one zero group. Empty text fails here with a count of 0.
  if (gap < 0 ? count != 8 : count > 7) return false;
  std::array<std::uint16_t, 8> full{};
  if (gap < 0) {
    full = groups;
  } else {
    std::copy(groups.begin(), groups.begin() + gap, full.begin());
    // For "2001:db8::1", gap is 2 and count is 3: two groups go to the front, the third to place
    // 7, and the places between stay zero.
    std::copy(groups.begin() + gap, groups.begin() + count, full.end() - (count - gap));
  }
  for (int i = 0; i < 8; ++i) {
    out[2 * i] = static_cast<std::uint8_t>(full[i] >> 8);
    out[2 * i + 1] = static_cast<std::uint8_t>(full[i] & 0xff);
  }
  return true;
}

}  // namespace

IpLiteral IpLiteral::unmapped() const {
  static constexpr std::uint8_t kMappedPrefix[12] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xff, 0xff};
  if (!v6 || !std::equal(kMappedPrefix, kMappedPrefix + 12, bytes.begin())) return *this;
  // The last 12 bytes stay zero, as in a parsed IPv4 literal, so the two compare equal.
  IpLiteral v4;
  std::copy(bytes.begin() + 12, bytes.end(), v4.bytes.begin());
  return v4;
}

bool IpLiteral::isLoopback() const {
  IpLiteral ip = unmapped();
  if (!ip.v6) return ip.bytes[0] == 127;
  static constexpr std::array<std::uint8_t, 16> kLoopback = {0, 0, 0, 0, 0, 0, 0, 0,
                                                             0, 0, 0, 0, 0, 0, 0, 1};
  return ip.bytes == kLoopback;
}

std::optional<IpLiteral> parseIPv4Literal(std::string_view text) {
  IpLiteral ip;
  if (!parseV4(text, ip.bytes.data())) return std::nullopt;
  return ip;
}

std::optional<IpLiteral> parseIPv6Literal(std::string_view text) {
  IpLiteral ip;
  ip.v6 = true;
  if (!parseV6(text, ip.bytes.data())) return std::nullopt;
  return ip;
}

std::optional<IpLiteral> parseIpLiteral(std::string_view text) {
  // This comes before the zone is cut, so an IPv4 text with a "%" is refused.
  if (text.find(':') == std::string_view::npos) return parseIPv4Literal(text);
  if (auto zone = text.find('%'); zone != std::string_view::npos) {
    if (zone + 1 == text.size()) return std::nullopt;
    text = text.substr(0, zone);
  }
  return parseIPv6Literal(text);
}

boost::asio::ip::address toAddress(const IpLiteral& ip) {
  if (ip.v6) return boost::asio::ip::address_v6(ip.bytes);
  return boost::asio::ip::address_v4({ip.bytes[0], ip.bytes[1], ip.bytes[2], ip.bytes[3]});
}

}  // namespace tovarek
