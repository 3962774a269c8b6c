#pragma once
// Strict IP literals: dotted-quad IPv4 ("10.0.0.7": four decimal numbers of 0 to 255, no leading
// zeros, no short forms) and the IPv6 text form ("2001:db8::1", "::ffff:10.0.0.7"). Ours rather
// than the system's, because Windows also reads short forms, brackets and ports as addresses, and
// a host must mean the same on every platform.

#include <array>
#include <boost/asio/ip/address.hpp>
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

std::optional<IpLiteral> parseIPv4Literal(std::string_view text);
// Without brackets and without a zone.
std::optional<IpLiteral> parseIPv6Literal(std::string_view text);

// Either form, as a host is written without brackets: IPv6 when the text holds a ':'. A zone
// after '%' is accepted and dropped, but not an empty one.
std::optional<IpLiteral> parseIpLiteral(std::string_view text);

// The same address for a socket, or for the system's way of writing it. IPv6 without a zone.
boost::asio::ip::address toAddress(const IpLiteral& ip);

}  // namespace tovarek
