// A TCP connection as a byte stream, over a loopback pair.
#include "net/tcp_stream.hpp"

#include <gtest/gtest.h>

#include <boost/asio/read.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/write.hpp>
#include <memory>
#include <string>

#include "tests/unit/link_tls/loopback.hpp"

namespace tovarek::net {
namespace {

using namespace tovarek::testing;
using namespace asio::experimental::awaitable_operators;

TEST(TcpStream, CarriesBytesBothWaysAndReadsThePeersEndAsEof) {
  bool ended = runBounded([]() -> asio::awaitable<void> {
    auto pair = co_await connectedPair();
    auto stream = std::make_unique<net::TcpStream>(std::move(pair.client));

    // The temporary string lives until the end of the full expression, co_await included, so the
    // buffer stays valid for the whole write.
    auto [wec, wrote] = co_await stream->writeAll(asio::buffer(std::string("ping")));
    EXPECT_FALSE(wec);
    EXPECT_EQ(wrote, 4u);
    char got[4];
    auto [pec, n] = co_await asio::async_read(pair.peer, asio::buffer(got), kAwait);
    EXPECT_EQ(std::string(got, n), "ping");

    co_await asio::async_write(pair.peer, asio::buffer(std::string("pong")), kAwait);
    // Ends the peer's sending half only after "pong" is written, so the stream reads those bytes
    // first and then eof.
    pair.peer.shutdown(tcp::socket::shutdown_send);
    std::string read;
    char buf[16];
    // TCP keeps no message borders, so "pong" may come in several pieces; they are collected until
    // an error ends the loop.
    for (;;) {
      auto [ec, m] = co_await stream->readSome(asio::buffer(buf));
      if (ec) {
        EXPECT_EQ(ec, asio::error::eof);
        break;
      }
      read.append(buf, m);
    }
    EXPECT_EQ(read, "pong");
  });
  EXPECT_TRUE(ended);
}

TEST(TcpStream, CloseFailsAPendingReadAtOnceAndEveryLaterOne) {
  bool ended = runBounded([]() -> asio::awaitable<void> {
    auto pair = co_await connectedPair();
    auto stream = std::make_unique<net::TcpStream>(std::move(pair.client));
    // The delay gives the read time to be pending before close() is called.
    asio::steady_timer soon(co_await asio::this_coro::executor, std::chrono::milliseconds(20));
    char buf[16];
    auto closer = [&]() -> asio::awaitable<void> {
      co_await soon.async_wait(kAwait);
      stream->close();
      stream->close();  // harmless
    };
    // Both run at once. readSome reports its error as a value, not an exception, so && does not
    // cancel the closer, and since closer yields void the result is the read's pair alone.
    auto read = co_await (stream->readSome(asio::buffer(buf)) && closer());
    EXPECT_EQ(read.first, asio::error::operation_aborted);
    // Calls begun after the close must fail, but which error they give is left open.
    auto [again, n] = co_await stream->readSome(asio::buffer(buf));
    EXPECT_TRUE(again);
    auto [write, m] = co_await stream->writeAll(asio::buffer(buf));
    EXPECT_TRUE(write);
    // The peer sees the connection end.
    auto [peerEc, k] = co_await pair.peer.async_read_some(asio::buffer(buf), kAwait);
    EXPECT_EQ(peerEc, asio::error::eof);
  });
  EXPECT_TRUE(ended);
}

}  // namespace
}  // namespace tovarek::net
