/*
 * Parses textual IP addresses and compares the results by acceptance, family and value, then turns
 * them back into text. parseIpLiteral takes either family and an IPv6 zone, while the two
 * single-family parsers are narrower. Spelling is lost in parsing, so equality and output depend
 * on the address alone.
 */
#include "base/ip_literal.hpp"

#include <gtest/gtest.h>

namespace tovarek {
namespace {

TEST(IpLiteral, ReadsOnlyStrictForms) {
  struct Case {
    const char* text;
    bool ok;
    bool v6;
  } cases[] = {
      {"0.0.0.0", true, false},
      {"255.255.255.255", true, false},
      {"256.0.0.1", false, false},
      {"01.2.3.4", false, false},  // octal elsewhere
      {"127.1", false, false},
      {"1.2.3.4.", false, false},
      {"1.2.3.4:80", false, false},
      {"1.2.3.4 ", false, false},
      {"", false, false},
      {"::", true, true},
      {"::1", true, true},
      {"1::", true, true},
      {"fe80::1%eth0", true, true},
      {"fe80::1%", false, true},
      {"1:2:3:4:5:6:7:8", true, true},
      {"1:2:3:4:5:6:7:8:9", false, true},
      {"1:2:3:4:5:6:7::", true, true},
      {"1:2:3:4:5:6:7:8::", false, true},
      {"::ffff:1.2.3.4", true, true},
      {"1:2:3:4:5:6:1.2.3.4", true, true},
      {"1:2:3:4:5:6:7:1.2.3.4", false, true},
      {"1.2.3.4::", false, true},
      {"1::2::3", false, true},
      {":1::", false, true},
      {"1:", false, true},
      {":::", false, true},
      {"12345::", false, true},
      {"g::", false, true},
  };
  for (const auto& c : cases) {
    auto ip = parseIpLiteral(c.text);
    EXPECT_EQ(ip.has_value(), c.ok) << c.text;
    // The family is compared only after a successful parse, so the v6 column of a rejected row has
    // no effect.
    if (ip) {
      EXPECT_EQ(ip->v6, c.v6) << c.text;
    }
  }
  auto mapped = parseIpLiteral("::ffff:10.1.2.3");
  ASSERT_TRUE(mapped);
  // Unmapping drops the ::ffff: prefix and has to give the same value as parsing the dotted form,
  // family included.
  EXPECT_EQ(mapped->unmapped(), parseIpLiteral("10.1.2.3"));
  // Written-out zeros and the case of hex digits must not affect equality.
  auto full = parseIpLiteral("2001:db8:0:0:0:0:0:1");
  EXPECT_EQ(full, parseIpLiteral("2001:DB8::1"));
}

TEST(IpLiteral, EachFamilyAlone) {
  EXPECT_TRUE(parseIPv4Literal("10.0.0.7"));
  EXPECT_FALSE(parseIPv4Literal("::1"));
  EXPECT_TRUE(parseIPv6Literal("::ffff:10.0.0.7"));
  EXPECT_FALSE(parseIPv6Literal("10.0.0.7"));
  EXPECT_FALSE(parseIPv6Literal("fe80::1%eth0"));  // the caller reads the zone
  EXPECT_FALSE(parseIPv6Literal("[::1]"));
}

TEST(IpLiteral, AsTheSystemWritesIt) {
  for (const char* text : {"10.0.0.7", "::1", "2001:db8::1", "::ffff:10.0.0.7"}) {
    // The dereference has no check before it, so a text added to this list must be one that
    // parseIpLiteral accepts.
    EXPECT_EQ(toAddress(*parseIpLiteral(text)).to_string(), text);
  }
  EXPECT_EQ(toAddress(*parseIpLiteral("2001:DB8:0:0:0:0:0:1")).to_string(), "2001:db8::1");
}

}  // namespace
}  // namespace tovarek
