#include "link/tls/server_name.hpp"

#include <gtest/gtest.h>

namespace tovarek::tls {
namespace {

TEST(ParseServerName, NamesAndAddresses) {
  struct Case {
    const char* text;
    const char* host;
    bool isIp;
  } cases[] = {
      {"backend.test", "backend.test", false},
      {"Backend.Test.", "Backend.Test", false},  // the root's dot is no part of the name
      {"localhost", "localhost", false},
      {"127.0.0.1", "127.0.0.1", true},
      {"::1", "::1", true},
      {"[::1]", "::1", true},
      {"[fe80::1%eth0]", "fe80::1", true},  // the zone names our interface, not the server
      {"0:0::1", "::1", true},
      // Not dotted quads, so names (that nothing matches) on every platform.
      {"127.1", "127.1", false},
      {"127.000.000.001", "127.000.000.001", false},
  };
  for (const auto& c : cases) {
    auto name = parseServerName(c.text);
    ASSERT_TRUE(name.ok()) << c.text << ": " << name.error();
    EXPECT_EQ(name->host, c.host) << c.text;
    EXPECT_EQ(name->isIp, c.isIp) << c.text;
  }
}

TEST(ParseServerName, RefusesWhatCannotBeAName) {
  struct Case {
    std::string text;
    const char* error;
  } cases[] = {
      {"", "tls: no server name"},
      {".", "tls: no server name"},
      {"bad name", "tls: invalid server name"},
      {"bad\nname", "tls: invalid server name"},
      {std::string("nul\0name", 8), "tls: invalid server name"},
      {"b\xc3\xbc"
       "cher.test",
       "tls: invalid server name"},
      {std::string(254, 'a'), "tls: server name too long"},
  };
  for (const auto& c : cases) {
    auto name = parseServerName(c.text);
    ASSERT_FALSE(name.ok()) << c.text;
    EXPECT_EQ(name.error(), c.error) << c.text;
  }
}

}  // namespace
}  // namespace tovarek::tls
