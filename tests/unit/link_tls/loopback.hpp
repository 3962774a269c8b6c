#pragma once
// Loopback plumbing for the stream tests: a connected TCP pair and a bounded run of one test
// coroutine. GoogleTest's ASSERT_* cannot leave a coroutine; tests there use EXPECT_* and
// co_return.

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <chrono>
#include <exception>
#include <utility>

#include "net/await.hpp"

namespace tovarek::testing {

namespace asio = boost::asio;
using asio::ip::tcp;
using net::kAwait;

struct SocketPair {
  tcp::socket client;  // the side under test
  tcp::socket peer;    // the side the test plays
};

inline asio::awaitable<SocketPair> connectedPair() {
  using namespace asio::experimental::awaitable_operators;
  auto ex = co_await asio::this_coro::executor;
  tcp::acceptor acceptor(ex, {asio::ip::make_address("127.0.0.1"), 0});
  tcp::socket client(ex);
  auto done = co_await (acceptor.async_accept(kAwait) &&
                        client.async_connect(acceptor.local_endpoint(), kAwait));
  co_return SocketPair{std::move(client), std::move(std::get<1>(done))};
}

// Runs the coroutine that `make` returns to its end, or for at most `limit` (a test that would
// hang fails instead). Returns whether it ended.
template <class Make>
bool runBounded(Make make, std::chrono::seconds limit = std::chrono::seconds(60)) {
  asio::io_context io;
  bool ended = false;
  std::exception_ptr thrown;
  asio::co_spawn(io, make(), [&](std::exception_ptr e) {
    ended = true;
    thrown = e;
  });
  io.run_for(limit);
  if (thrown) std::rethrow_exception(thrown);
  return ended;
}

}  // namespace tovarek::testing
