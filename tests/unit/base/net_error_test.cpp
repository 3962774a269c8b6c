#include "base/net_error.hpp"

#include <gtest/gtest.h>

namespace tovarek {
namespace {

TEST(NetError, ComposesOperationNetworkAddressesAndCause) {
  struct Case {
    NetError e;
    const char* want;
  } cases[] = {
      {{"dial", "tcp", "", "10.0.0.7:100", "i/o timeout"}, "dial tcp 10.0.0.7:100: i/o timeout"},
      {{"dial", "tcp", "", "", "address 65536: invalid port"},
       "dial tcp: address 65536: invalid port"},
      {{"write", "tcp", "127.0.0.1:5000", "[::1]:9100", "wsasend: Broken pipe"},
       "write tcp 127.0.0.1:5000->[::1]:9100: wsasend: Broken pipe"},
  };
  for (const auto& c : cases) EXPECT_EQ(c.e.text(), c.want);
}

TEST(JoinHostPort, BracketsAnyHostWithAColon) {
  struct Case {
    const char* host;
    std::int64_t port;
    const char* want;
  } cases[] = {
      {"10.0.0.7", 100, "10.0.0.7:100"},  {"fe80::1%3", 100, "[fe80::1%3]:100"},
      {"::1", 100, "[::1]:100"},          {"10.0.0.7:100", 100, "[10.0.0.7:100]:100"},
      {"[::1]", 100, "[[::1]]:100"},      {"", 100, ":100"},
      {"printer", -1, "printer:-1"},      {"", 0, ":0"},
  };
  for (const auto& c : cases) EXPECT_EQ(joinHostPort(c.host, c.port), c.want) << c.host;
}

}  // namespace
}  // namespace tovarek
