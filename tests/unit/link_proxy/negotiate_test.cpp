#include "link/proxy/negotiate.hpp"

#include <gtest/gtest.h>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/read_until.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <chrono>
#include <optional>
#include <string>

#include "base/net_error.hpp"
#include "net/await.hpp"
#include "net/tcp_stream.hpp"
#include "tests/unit/fail_loop.hpp"
#include "tests/unit/scripted_stream.hpp"

namespace tovarek::proxy {
namespace {

namespace asio = boost::asio;
using asio::ip::tcp;
using net::kAwait;

// A proxy on loopback that plays a script for one connection: for each step, read what the
// agent sends (until `until`, or exactly `count` bytes), then write `reply` in one piece, so that
// tunnel bytes arrive in the same segment as the proxy's last answer.
struct ScriptStep {
  std::string until;
  std::size_t count = 0;
  std::string reply;
  bool closeAgentSocket = false;  // as the opening's time limit would, from another task
};

struct Fixture {
  asio::io_context ctx;
  tcp::acceptor acceptor{ctx, {asio::ip::make_address("127.0.0.1"), 0}};
  net::TcpStream client{tcp::socket{ctx}};
  std::string received;  // everything the fake proxy read
  std::optional<Status> result;
  std::string afterwards;  // what the agent's socket reads once the tunnel is open

  asio::awaitable<void> serve(std::vector<ScriptStep> script, bool closeAtEnd) {
    auto [aec, peer] = co_await acceptor.async_accept(kAwait);
    if (aec) co_return;
    std::string buf;
    for (const auto& step : script) {
      if (!step.until.empty()) {
        auto [ec, n] =
            co_await asio::async_read_until(peer, asio::dynamic_buffer(buf), step.until, kAwait);
        if (ec) co_return;
        received += buf.substr(0, n);
        buf.erase(0, n);
      } else if (step.count > 0) {
        std::string part(step.count, '\0');
        auto [ec, n] = co_await asio::async_read(peer, asio::buffer(part), kAwait);
        if (ec) co_return;
        received += part;
      }
      if (!step.reply.empty()) {
        auto [ec, n] = co_await asio::async_write(peer, asio::buffer(step.reply), kAwait);
        if (ec) co_return;
      }
      if (step.closeAgentSocket) client.close();
    }
    if (closeAtEnd) {
      peer.close();
      co_return;
    }
    // Hold the connection until the agent drops it.
    char c;
    co_await peer.async_read_some(asio::buffer(&c, 1), kAwait);
  }

  asio::awaitable<void> negotiate(ProxyChoice proxy, std::string host, std::uint16_t port,
                                  std::size_t readAfter) {
    auto [cec] = co_await client.socket().async_connect(acceptor.local_endpoint(), kAwait);
    if (cec) {
      result = Failure{cec.message()};
      co_return;
    }
    result = co_await negotiateProxy(client, proxy, host, port);
    if (result->ok() && readAfter > 0) {
      afterwards.resize(readAfter);
      auto [ec, n] = co_await asio::async_read(client.socket(), asio::buffer(afterwards), kAwait);
      afterwards.resize(n);
    }
    client.close();
  }

  void run(ProxyChoice proxy, std::vector<ScriptStep> script, std::size_t readAfter = 0,
           bool closeAtEnd = false) {
    asio::co_spawn(ctx, serve(std::move(script), closeAtEnd), asio::detached);
    asio::co_spawn(ctx, negotiate(std::move(proxy), "backend.test", 443, readAfter),
                   asio::detached);
    ctx.run_for(std::chrono::seconds(10));
    ASSERT_TRUE(result) << "negotiation did not finish";
  }
};

ProxyChoice httpProxy(std::optional<std::string> user = {},
                      std::optional<std::string> password = {}) {
  return {ProxyKind::http, "127.0.0.1", 1, std::move(user), std::move(password)};
}

ProxyChoice socksProxy(std::optional<std::string> user = {},
                       std::optional<std::string> password = {}) {
  return {ProxyKind::socks5, "127.0.0.1", 1, std::move(user), std::move(password)};
}

std::string bytes(std::initializer_list<int> list) {
  std::string s;
  for (int b : list) s += static_cast<char>(b);
  return s;
}

TEST(NegotiateProxy, ConnectTunnelKeepsTheBytesBehindTheAnswer) {
  Fixture f;
  f.run(httpProxy("u", "p"),
        {{"\r\n\r\n", 0, "HTTP/1.1 200 Connection established\r\nVia: x\r\n\r\nHELLO"}}, 5);
  ASSERT_TRUE(f.result->ok()) << f.result->error();
  EXPECT_EQ(f.afterwards, "HELLO");
  EXPECT_EQ(f.received,
            "CONNECT backend.test:443 HTTP/1.1\r\nHost: backend.test:443\r\n"
            "User-Agent: Tovarek-Agent/0.2\r\nProxy-Authorization: Basic dTpw\r\n\r\n");
}

TEST(NegotiateProxy, ConnectRefusalFailsWithTheReasonPhrase) {
  Fixture f;
  f.run(httpProxy(),
        {{"\r\n\r\n", 0,
          "HTTP/1.1 407 Proxy Authentication Required\r\nContent-Length: 3\r\n\r\nno!"}});
  ASSERT_FALSE(f.result->ok());
  EXPECT_EQ(f.result->error(), "Proxy Authentication Required");
}

TEST(NegotiateProxy, Socks5TunnelKeepsTheBytesBehindTheReply) {
  Fixture f;
  f.run(socksProxy("alice", "pw"),
        {{"", 4, bytes({5, 2})},
         {"", 1 + 1 + 5 + 1 + 2, bytes({1, 0})},
         {"", 4 + 1 + 12 + 2, bytes({5, 0, 0, 3, 3}) + "bnd" + bytes({0, 1}) + "HELLO"}},
        5);
  ASSERT_TRUE(f.result->ok()) << f.result->error();
  EXPECT_EQ(f.afterwards, "HELLO");
  EXPECT_EQ(f.received, bytes({5, 2, 0, 2}) + bytes({1, 5}) + "alice" + bytes({2}) + "pw" +
                            bytes({5, 1, 0, 3, 12}) + "backend.test" + bytes({1, 0xbb}));
}

TEST(NegotiateProxy, Socks5RefusalFailsWithTheReplyText) {
  Fixture f;
  f.run(socksProxy(), {{"", 3, bytes({5, 0})}, {"", 19, bytes({5, 5, 0, 1, 0, 0, 0, 0, 0, 0})}});
  ASSERT_FALSE(f.result->ok());
  EXPECT_EQ(f.result->error(),
            "proxy: socks5: the proxy could not connect to backend.test:443: connection refused");
}

TEST(NegotiateProxy, ProxyThatHangsUpMidAnswerIsAReadFailure) {
  struct Case {
    ProxyChoice proxy;
    std::vector<ScriptStep> script;
  } cases[] = {
      {httpProxy(), {{"\r\n\r\n", 0, "HTTP/1.1 200 OK\r\n"}}},
      {socksProxy(), {{"", 3, bytes({5, 0})}, {"", 19, bytes({5, 0, 0, 1, 10})}}},
      {socksProxy(), {{"", 3, ""}}},
  };
  for (auto& c : cases) {
    Fixture f;
    f.run(c.proxy, c.script, 0, /*closeAtEnd=*/true);
    ASSERT_FALSE(f.result->ok());
    const std::string& text = f.result->error();
    EXPECT_TRUE(text.starts_with("proxy: read tcp 127.0.0.1:")) << text;
    EXPECT_TRUE(text.ends_with(": unexpected EOF")) << text;
    EXPECT_NE(text.find("->127.0.0.1:"), std::string::npos) << text;
  }
}

TEST(NegotiateProxy, FailsAtOnceWhenAnotherTaskClosesTheSocket) {
  for (auto proxy : {httpProxy(), socksProxy()}) {
    Fixture f;
    f.run(proxy, {{"", 3, "", /*closeAgentSocket=*/true}});
    ASSERT_FALSE(f.result->ok());
    EXPECT_TRUE(f.result->error().starts_with("proxy: read tcp ")) << f.result->error();
  }
}

TEST(NegotiateProxy, DirectChoiceTouchesNothing) {
  asio::io_context ctx;
  net::TcpStream unconnected{tcp::socket(ctx)};
  const ProxyChoice direct;  // named: g++ 12 mishandles temporaries in a co_await expression
  std::optional<Status> result;
  asio::co_spawn(
      ctx,
      [&]() -> asio::awaitable<void> {
        result = co_await negotiateProxy(unconnected, direct, "backend.test", 443);
      },
      asio::detached);
  ctx.run();
  ASSERT_TRUE(result);
  EXPECT_TRUE(result->ok());
}

// Over a proxy that answers at once, in small pieces: whichever read or write breaks, the
// negotiation ends in a failure that names the step and the two ends, and leaves nothing waiting.
TEST(NegotiateProxy, AFailureAtAnyStepEndsInTheTextOfThatStep) {
  using testing_stream::FailCount;
  using testing_stream::ScriptedStream;
  const std::string ends = "tcp 10.0.0.2:50000->10.0.0.1:443: ";
  const boost::system::error_code broken = asio::error::connection_reset;
  const std::string readFailed = "proxy: read " + ends + "wsarecv: " + broken.message();
  const std::string writeFailed = "proxy: write " + ends + "wsasend: " + broken.message();
  const struct {
    const char* name;
    ProxyChoice proxy;
    std::string answer;
  } cases[] = {
      {"HTTP CONNECT", httpProxy("u", "p"), "HTTP/1.1 200 Connection established\r\n\r\n"},
      {"SOCKS5", socksProxy(), bytes({5, 0}) + bytes({5, 0, 0, 1, 10, 0, 0, 9, 0x01, 0xBB})},
      {"SOCKS5 with a password", socksProxy("u", "p"),
       bytes({5, 2}) + bytes({1, 0}) + bytes({5, 0, 0, 3, 4}) + "host" + bytes({0x01, 0xBB})},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::size_t steps =
        testing_stream::failLoop([&](asio::io_context& io, FailCount& fc) -> asio::awaitable<bool> {
          ScriptedStream s(io.get_executor(), fc);
          s.incoming(c.answer).readLimit(3);
          s.end();
          const ProxyChoice proxy = c.proxy;
          const Status status = co_await negotiateProxy(s, proxy, "backend.test", 443);
          if (!status) {
            EXPECT_EQ(status.error(), s.brokenStep() == "readSome" ? readFailed : writeFailed);
          }
          co_return status.ok();
        });
    EXPECT_GT(steps, 3u);
  }
}

}  // namespace
}  // namespace tovarek::proxy
