#pragma once
// Strict IP literals: dotted-quad IPv4 ("10.0.0.7", no octal or short forms) and RFC 4291 IPv6
// text with an optional zone ("fe80::1%eth0"). Ours rather than the system's, because Windows
// accepts short forms and ports in the same text, and the proxy rules must read a host the same
// way on every platform.

#include <array>
#include <cstdint>
#include <optional>
#include <string_view>

namespace tovarek {

struct IpLiteral {
  std::array<std::uint8_t, 16> bytes{};  // an IPv4 address fills the first 4 bytes
  bool v6 = false;

  std::size_t size() const { return v6 ? 16 : 4; }
  // An IPv4 address written as IPv6 (::ffff:a.b.c.d) is the IPv4 address.
  IpLiteral unmapped() const;
  bool isLoopback() const;

  friend bool operator==(const IpLiteral&, const IpLiteral&) = default;
};

// Parses `text` without brackets; a zone after '%' is accepted and dropped.
std::optional<IpLiteral> parseIpLiteral(std::string_view text);

}  // namespace tovarek
