#include "net/endpoint.hpp"

#include <gtest/gtest.h>

namespace tovarek::net {
namespace {

using boost::asio::ip::make_address;
using boost::asio::ip::tcp;

TEST(EndpointText, ShowsIPv6InBrackets) {
  struct Case {
    const char* address;
    std::uint16_t port;
    const char* want;
  };
  const Case cases[] = {
      {"10.0.0.7", 9100, "10.0.0.7:9100"},
      {"0.0.0.0", 0, "0.0.0.0:0"},
      {"::1", 443, "[::1]:443"},
      {"2001:db8::7", 65535, "[2001:db8::7]:65535"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(endpointText(tcp::endpoint(make_address(c.address), c.port)), c.want) << c.address;
  }
}

TEST(ParsePort, TakesDecimalDigitsUpTo65535Only) {
  struct Case {
    const char* text;
    std::optional<std::uint16_t> want;
  };
  const Case cases[] = {
      {"0", 0},   {"80", 80},  {"0080", 80}, {"65535", 65535}, {"65536", {}}, {"99999999999", {}},
      {"", {}},   {"+80", {}}, {"-1", {}},   {" 80", {}},      {"80 ", {}},   {"http", {}},
      {"8o", {}},
  };
  for (const auto& c : cases) EXPECT_EQ(parsePort(c.text), c.want) << '"' << c.text << '"';
}

}  // namespace
}  // namespace tovarek::net
