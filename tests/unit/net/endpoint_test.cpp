/*
 * Checks the text form of endpoints and the parsing of port numbers. Tables of inputs cover
 * formatting and parsing, while a real loopback connection shows that each end reports the other
 * correctly and that an unconnected socket yields no text.
 */
#include "net/endpoint.hpp"

#include <gtest/gtest.h>

#include <boost/asio/io_context.hpp>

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

TEST(EndpointText, NamesBothEndsOfAConnectionAndNothingForASocketWithout) {
  boost::asio::io_context io;
  tcp::acceptor listener(io, tcp::endpoint(make_address("127.0.0.1"), 0));
  tcp::socket client(io), server(io);
  EXPECT_EQ(localEndpointText(client), std::nullopt);
  EXPECT_EQ(remoteEndpointText(client), std::nullopt);

  client.connect(listener.local_endpoint());
  listener.accept(server);
  // Port 0 let the system choose, so the expected text is built from the port the listener really
  // got.
  const std::string listening = "127.0.0.1:" + std::to_string(listener.local_endpoint().port());
  EXPECT_EQ(remoteEndpointText(client), listening);
  EXPECT_EQ(localEndpointText(server), listening);
  EXPECT_EQ(localEndpointText(client), remoteEndpointText(server));
  // Two missing texts would also compare equal above, so this makes sure that there was one.
  EXPECT_NE(localEndpointText(client), std::nullopt);
}

TEST(ParsePort, TakesDecimalDigitsUpTo65535Only) {
  struct Case {
    const char* text;
    std::optional<std::uint16_t> want;
  };
  // An empty {} means refused. Leading zeros are allowed, so "0080" is 80, but the whole text must
  // be digits: "8o" and "80 " fail.
  const Case cases[] = {
      {"0", 0},   {"80", 80},  {"0080", 80}, {"65535", 65535}, {"65536", {}}, {"99999999999", {}},
      {"", {}},   {"+80", {}}, {"-1", {}},   {" 80", {}},      {"80 ", {}},   {"http", {}},
      {"8o", {}},
  };
  for (const auto& c : cases) EXPECT_EQ(parsePort(c.text), c.want) << '"' << c.text << '"';
}

}  // namespace
}  // namespace tovarek::net
