#include "link/proxy/http_connect.hpp"

#include <gtest/gtest.h>

namespace tovarek::proxy {
namespace {

ProxyChoice httpProxy(std::optional<std::string> user = {},
                      std::optional<std::string> password = {}) {
  return ProxyChoice{ProxyKind::http, "proxy.test", 3128, std::move(user), std::move(password)};
}

TEST(ConnectRequest, NamesTheTargetTwiceAndAuthenticatesOnlyWithUserAndPassword) {
  struct Case {
    const char* host;
    std::uint16_t port;
    ProxyChoice proxy;
    const char* want;
  } cases[] = {
      {"backend.test", 443, httpProxy(),
       "CONNECT backend.test:443 HTTP/1.1\r\nHost: backend.test:443\r\n"
       "User-Agent: Tovarek-Agent/0.2\r\n\r\n"},
      {"2001:db8::1", 80, httpProxy(),
       "CONNECT [2001:db8::1]:80 HTTP/1.1\r\nHost: [2001:db8::1]:80\r\n"
       "User-Agent: Tovarek-Agent/0.2\r\n\r\n"},
      {"[2001:db8::1]", 80, httpProxy(),
       "CONNECT [2001:db8::1]:80 HTTP/1.1\r\nHost: [2001:db8::1]:80\r\n"
       "User-Agent: Tovarek-Agent/0.2\r\n\r\n"},
      {"backend.test", 8443, httpProxy("Aladdin", "open sesame"),
       "CONNECT backend.test:8443 HTTP/1.1\r\nHost: backend.test:8443\r\n"
       "User-Agent: Tovarek-Agent/0.2\r\n"
       "Proxy-Authorization: Basic QWxhZGRpbjpvcGVuIHNlc2FtZQ==\r\n\r\n"},
      {"backend.test", 443, httpProxy("user", ""),
       "CONNECT backend.test:443 HTTP/1.1\r\nHost: backend.test:443\r\n"
       "User-Agent: Tovarek-Agent/0.2\r\nProxy-Authorization: Basic dXNlcjo=\r\n\r\n"},
      // a user name alone is not enough
      {"backend.test", 443, httpProxy("user"),
       "CONNECT backend.test:443 HTTP/1.1\r\nHost: backend.test:443\r\n"
       "User-Agent: Tovarek-Agent/0.2\r\n\r\n"},
  };
  for (const auto& c : cases) {
    auto request = buildConnectRequest(c.host, c.port, c.proxy);
    ASSERT_TRUE(request) << request.error();
    EXPECT_EQ(request.value(), c.want);
  }
}

TEST(ConnectRequest, RefusesHostsThatWouldBreakTheRequest) {
  for (const char* host : {"", "a b", "evil\r\nX-Injected: 1", "tab\there", "del\x7f"}) {
    auto request = buildConnectRequest(host, 443, httpProxy());
    ASSERT_FALSE(request) << host;
    EXPECT_EQ(request.error(), "proxy: invalid target host for CONNECT");
  }
}

// Feeds the answer the way the socket code does: never more than bytesWanted() at a time.
struct Outcome {
  ConnectAnswer::State state;
  std::string text;
  std::string rest;  // bytes that were never asked for
};

Outcome readPolitely(std::string_view bytes) {
  ConnectAnswer answer;
  while (answer.state() == ConnectAnswer::State::reading && !bytes.empty()) {
    std::size_t want = answer.bytesWanted();
    EXPECT_GT(want, 0u);
    EXPECT_LE(want, 4u);
    std::size_t taken = answer.feed(bytes.substr(0, want));
    EXPECT_EQ(taken, std::min(want, bytes.size()));
    bytes.remove_prefix(taken);
  }
  return {answer.state(), answer.failureText(), std::string(bytes)};
}

TEST(ConnectAnswer, OpensOnlyOn200AndLeavesTheTunnelBytesAlone) {
  using S = ConnectAnswer::State;
  struct Case {
    std::string answer;
    S state;
    const char* text;
    const char* rest;
  } cases[] = {
      {"HTTP/1.1 200 Connection established\r\n\r\nTUNNEL", S::open, "", "TUNNEL"},
      {"HTTP/1.0 200 OK\r\nProxy-agent: x\r\n\r\n\x16\x03\x01", S::open, "", "\x16\x03\x01"},
      // a CONNECT answer has no body, whatever its headers say
      {"HTTP/1.1 200 OK\r\nContent-Length: 5\r\n\r\nhello", S::open, "", "hello"},
      {"HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n0\r\n\r\n", S::open, "", "0\r\n\r\n"},
      {"HTTP/1.1 200\r\n\r\nX", S::open, "", "X"},
      {"HTTP/1.1 200 \r\n\r\n", S::open, "", ""},
      // any other status fails with its reason phrase, exactly as written
      {"HTTP/1.1 407 Proxy Authentication Required\r\nProxy-Authenticate: Basic\r\n\r\nbody",
       S::failed, "Proxy Authentication Required", "body"},
      {"HTTP/1.0 401 Unauthorized\r\n\r\n", S::failed, "Unauthorized", ""},
      {"HTTP/1.0 500 Unable to connect\r\n\r\n", S::failed, "Unable to connect", ""},
      {"HTTP/1.1 201 Created\r\n\r\n", S::failed, "Created", ""},
      {"HTTP/1.1 100 Continue\r\n\r\n", S::failed, "Continue", ""},
      {"HTTP/1.1 403 Nope, not today \r\n\r\n", S::failed, "Nope, not today", ""},
      {"HTTP/1.1 503 \r\n\r\n", S::failed, "proxy: tunnel refused with status 503", ""},
      {"HTTP/1.1 599\r\n\r\n", S::failed, "proxy: tunnel refused with status 599", ""},
      // not an HTTP answer
      {"SSH-2.0-OpenSSH\r\n\r\n", S::failed, "proxy: malformed CONNECT answer: bad version", ""},
      {"HTTP/1.1 2000 OK\r\n\r\n", S::failed, "proxy: malformed CONNECT answer: bad status", ""},
      {"HTTP/1.1 200 OK\r\nno colon\r\n\r\n", S::failed,
       "proxy: malformed CONNECT answer: bad field", ""},
      {"HTTP/1.1 200 OK\nX: y\n\n", S::reading, "", ""},  // bare line feeds never end it
      {"\r\n\r\n", S::failed, "proxy: malformed CONNECT answer: no status line", ""},
      {"HTTP/1.1 200 OK\r\n", S::reading, "", ""},
  };
  for (const auto& c : cases) {
    Outcome o = readPolitely(c.answer);
    EXPECT_EQ(o.state, c.state) << c.answer;
    EXPECT_EQ(o.text, c.text) << c.answer;
    EXPECT_EQ(o.rest, c.rest) << c.answer;
  }
}

TEST(ConnectAnswer, GivenEverythingAtOnceTakesOnlyTheHeaderBlock) {
  ConnectAnswer answer;
  std::string bytes = "HTTP/1.1 200 OK\r\nVia: p\r\n\r\nfirst frame";
  EXPECT_EQ(answer.feed(bytes), bytes.size() - 11);
  EXPECT_EQ(answer.state(), ConnectAnswer::State::open);
  EXPECT_EQ(answer.bytesWanted(), 0u);
  EXPECT_EQ(answer.feed("more"), 0u);
}

TEST(ConnectAnswer, StopsAnEndlessHeader) {
  ConnectAnswer answer;
  answer.feed("HTTP/1.1 200 OK\r\n");
  std::string line = "X-Filler: " + std::string(100, 'a') + "\r\n";
  std::size_t fed = 0;
  while (answer.state() == ConnectAnswer::State::reading && fed < 100000) fed += answer.feed(line);
  EXPECT_EQ(answer.state(), ConnectAnswer::State::failed);
  EXPECT_EQ(answer.failureText(), "proxy: CONNECT answer header too large");
  EXPECT_LT(fed, 9000u);
}

TEST(ConnectAnswer, SplitTerminatorIsFoundAcrossFeeds) {
  ConnectAnswer answer;
  EXPECT_EQ(answer.feed("HTTP/1.1 200 OK\r"), 16u);
  EXPECT_EQ(answer.bytesWanted(), 3u);
  EXPECT_EQ(answer.feed("\n\r"), 2u);
  EXPECT_EQ(answer.bytesWanted(), 1u);
  EXPECT_EQ(answer.feed("\nX"), 1u);
  EXPECT_EQ(answer.state(), ConnectAnswer::State::open);
}

}  // namespace
}  // namespace tovarek::proxy
