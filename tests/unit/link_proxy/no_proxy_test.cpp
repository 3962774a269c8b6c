#include "link/proxy/no_proxy.hpp"

#include <gtest/gtest.h>

namespace tovarek::proxy {
namespace {

TEST(NoProxy, MatchesHostsByNameAddressRangeAndPort) {
  struct Case {
    const char* list;
    const char* host;
    std::uint16_t port;
    bool want;
  } cases[] = {
      // names: the host and its subdomains, never a mere suffix
      {"example.com", "example.com", 443, true},
      {"example.com", "api.example.com", 443, true},
      {"example.com", "a.b.example.com", 443, true},
      {"example.com", "badexample.com", 443, false},
      {"example.com", "example.com.evil", 443, false},
      {"example.com", "com", 443, false},
      // a leading dot: subdomains only
      {".example.com", "example.com", 443, false},
      {".example.com", "api.example.com", 443, true},
      // letter case, blanks, empty entries, trailing dots
      {" Example.COM ", "EXAMPLE.com", 80, true},
      {",, other.org ,example.com,", "example.com", 80, true},
      {"example.com.", "api.example.com", 80, true},
      {"example.com", "example.com.", 80, true},
      // ports
      {"example.com:8080", "example.com", 8080, true},
      {"example.com:8080", "example.com", 80, false},
      {"example.com:", "example.com", 80, false},
      {"example.com:x", "example.com", 80, false},
      {"example.com:65536", "example.com", 80, false},
      // IP addresses
      {"10.0.0.7", "10.0.0.7", 80, true},
      {"10.0.0.7", "10.0.0.8", 80, false},
      {"10.0.0.7:81", "10.0.0.7", 80, false},
      {"10.0.0.7:81", "10.0.0.7", 81, true},
      {"2001:db8::1", "2001:db8::1", 80, true},
      {"2001:db8::1", "[2001:db8:0::1]", 80, true},
      {"[2001:db8::1]:80", "2001:db8::1", 80, true},
      {"[2001:db8::1]:80", "2001:db8::1", 81, false},
      {"[2001:db8::1", "2001:db8::1", 80, false},
      {"10.0.0.7", "::ffff:10.0.0.7", 80, true},
      // an address entry is never compared with a name, and a name never resolved
      {"10.0.0.7", "printer.local", 80, false},
      {"0.7", "10.0.0.7", 80, false},
      // CIDR ranges
      {"10.0.0.0/8", "10.200.3.4", 80, true},
      {"10.0.0.0/8", "11.0.0.1", 80, false},
      {"192.168.1.0/23", "192.168.0.9", 80, true},
      {"192.168.1.0/23", "192.168.2.9", 80, false},
      {"0.0.0.0/0", "203.0.113.5", 80, true},
      {"10.0.0.0/8:443", "10.1.1.1", 443, true},
      {"10.0.0.0/8:443", "10.1.1.1", 80, false},
      {"10.0.0.0/33", "10.0.0.1", 80, false},
      {"10.0.0.0/", "10.0.0.1", 80, false},
      {"10.0.0.0/8", "::ffff:10.9.9.9", 80, true},
      {"10.0.0.0/8", "2001:db8::1", 80, false},
      {"2001:db8::/32", "2001:db8:ffff::1", 80, true},
      {"[2001:db8::]/32:443", "2001:db8::5", 443, true},
      {"2001:db8::/32", "2001:db9::1", 80, false},
      {"example.com/8", "example.com", 80, false},
      // everything
      {"*", "anything.example", 1, true},
      {"other.org, *", "10.0.0.1", 1, true},
      {"*.example.com", "api.example.com", 443, false},
      {"", "example.com", 443, false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(noProxyMatches(c.list, c.host, c.port), c.want)
        << '"' << c.list << "\" vs " << c.host << ':' << c.port;
  }
}

TEST(NoProxy, LocalhostAndLoopbackAddressesAreAlwaysDirect) {
  for (const char* host : {"localhost", "LOCALHOST", "localhost.", "127.0.0.1", "127.9.8.7", "::1",
                           "[::1]", "0:0:0:0:0:0:0:1", "::ffff:127.0.0.1"}) {
    EXPECT_TRUE(isAnyLoopbackHost(host)) << host;
  }
  for (const char* host :
       {"localhost.example", "mylocalhost", "128.0.0.1", "::2", "::", "", "[::1"}) {
    EXPECT_FALSE(isAnyLoopbackHost(host)) << host;
  }
}

}  // namespace
}  // namespace tovarek::proxy
