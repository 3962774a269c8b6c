// The handshake's ways to fail that need no trusted certificate, so they run on every platform.

#include "link/tls/start_tls.hpp"

#include <gtest/gtest.h>

#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/write.hpp>
#include <optional>
#include <string>

#include "loopback.hpp"

namespace tovarek {
namespace {

using namespace testing;
using namespace asio::experimental::awaitable_operators;
using namespace std::chrono_literals;
using TlsResult = Result<std::unique_ptr<net::ByteStream>>;

bool startsWith(const std::string& text, std::string_view prefix) {
  return text.compare(0, prefix.size(), prefix) == 0;
}

// Waits for the client's hello, so the handshake is surely under way.
asio::awaitable<void> awaitHello(tcp::socket& peer) {
  char buf[4096];
  co_await peer.async_read_some(asio::buffer(buf), kAwait);
}

// Reads until the connection ends; true when it ended in an orderly way or was reset.
asio::awaitable<bool> peerSeesEnd(tcp::socket& peer) {
  char buf[4096];
  for (;;) {
    auto [ec, n] = co_await peer.async_read_some(asio::buffer(buf), kAwait);
    if (ec) co_return ec == asio::error::eof || ec == asio::error::connection_reset;
  }
}

// A peer that accepts and never answers: only cancelling the handshake ends it. It must end at
// once, and take the connection down with it.
TEST(StartTls, CancelledByTheLosingSideOfATimeLimit) {
  bool ended = runBounded([]() -> asio::awaitable<void> {
    auto pair = co_await connectedPair();
    asio::steady_timer limit(co_await asio::this_coro::executor, 100ms);
    auto outcome =
        co_await (startTls(std::move(pair.client), "localhost") || limit.async_wait(kAwait));
    EXPECT_EQ(outcome.index(), 1u);
    EXPECT_TRUE(co_await peerSeesEnd(pair.peer));
  });
  EXPECT_TRUE(ended);
}

TEST(StartTls, CancelledByASignalFailsWithAText) {
  bool ended = runBounded([]() -> asio::awaitable<void> {
    auto ex = co_await asio::this_coro::executor;
    auto pair = co_await connectedPair();
    asio::cancellation_signal stop;
    std::optional<TlsResult> outcome;
    auto handshake = [&]() -> asio::awaitable<void> {
      outcome.emplace(co_await startTls(std::move(pair.client), "localhost"));
    };
    asio::co_spawn(
        ex, handshake(),
        asio::bind_cancellation_slot(stop.slot(), [](std::exception_ptr e) { EXPECT_FALSE(e); }));
    co_await awaitHello(pair.peer);
    stop.emit(asio::cancellation_type::terminal);
    asio::steady_timer tick(ex);
    while (!outcome) {
      tick.expires_after(5ms);
      co_await tick.async_wait(kAwait);
    }
    EXPECT_FALSE(outcome->ok());
    if (!outcome->ok()) {
      EXPECT_TRUE(startsWith(outcome->error(), "tls: handshake failed: ")) << outcome->error();
    }
    EXPECT_TRUE(co_await peerSeesEnd(pair.peer));
  });
  EXPECT_TRUE(ended);
}

TEST(StartTls, FailsWhenThePeerDoesNotSpeakTls) {
  struct Case {
    const char* name;
    std::string answer;  // sent after the client's hello; empty: the peer hangs up instead
    const char* want;    // the failure text, or its start when it ends in a library's words
    bool exact;
  } cases[] = {
      {"hangs up", "", "tls: handshake failed: connection closed by peer", true},
      {"answers in HTTP", "HTTP/1.1 400 Bad Request\r\nContent-Length: 0\r\n\r\n",
       "tls: handshake failed: ", false},
  };
  for (const auto& c : cases) {
    bool ended = runBounded([&]() -> asio::awaitable<void> {
      auto pair = co_await connectedPair();
      auto peer = [&]() -> asio::awaitable<void> {
        co_await awaitHello(pair.peer);
        if (c.answer.empty()) {
          pair.peer.close();
        } else {
          co_await asio::async_write(pair.peer, asio::buffer(c.answer), kAwait);
        }
      };
      auto result = co_await (startTls(std::move(pair.client), "localhost") && peer());
      EXPECT_FALSE(result.ok()) << c.name;
      if (result.ok()) co_return;
      if (c.exact) {
        EXPECT_EQ(result.error(), c.want) << c.name;
      } else {
        EXPECT_TRUE(startsWith(result.error(), c.want)) << c.name << ": " << result.error();
      }
    });
    EXPECT_TRUE(ended) << c.name;
  }
}

TEST(StartTls, RefusesAnEmptyServerNameBeforeSendingAnything) {
  bool ended = runBounded([]() -> asio::awaitable<void> {
    auto pair = co_await connectedPair();
    auto result = co_await startTls(std::move(pair.client), "");
    EXPECT_FALSE(result.ok());
    if (!result.ok()) {
      EXPECT_EQ(result.error(), "tls: no server name");
    }
    char buf[16];
    auto [ec, n] = co_await pair.peer.async_read_some(asio::buffer(buf), kAwait);
    EXPECT_EQ(ec, asio::error::eof);  // closed, and nothing was sent
  });
  EXPECT_TRUE(ended);
}

}  // namespace
}  // namespace tovarek
