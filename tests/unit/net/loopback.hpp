#pragma once
// Loopback peers for the delivery tests: listeners that accept, ones that refuse, ones that never
// answer, and a way to run a coroutine to its end on a private event loop.

#include <gtest/gtest.h>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ip/v6_only.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <chrono>
#include <cstdint>
#include <exception>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "net/await.hpp"

namespace tovarek::testing_loopback {

namespace asio = boost::asio;
using asio::ip::tcp;
using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;

using net::kAwait;

inline const asio::ip::address kV4 = asio::ip::make_address("127.0.0.1");
inline const asio::ip::address kV6 = asio::ip::make_address("::1");

// Runs `task` on `io` to its end; gives up after a bound so a hang fails instead of blocking.
inline void runToEnd(asio::io_context& io, std::function<asio::awaitable<void>()> task,
                     std::chrono::seconds bound = 60s) {
  bool done = false;
  std::exception_ptr thrown;
  asio::co_spawn(io, std::move(task), [&](std::exception_ptr e) {
    thrown = e;
    done = true;
  });
  io.run_for(bound);
  io.restart();
  if (thrown) std::rethrow_exception(thrown);
  ASSERT_TRUE(done) << "the task did not end within " << bound.count() << " s";
}

inline bool haveIPv6Loopback() {
  asio::io_context io;
  tcp::acceptor a(io);
  boost::system::error_code ec;
  a.open(tcp::v6(), ec);
  if (!ec) a.bind({kV6, 0}, ec);
  return !ec;
}

// A listening socket on a loopback address; port 0 picks a free one.
inline tcp::acceptor listenOn(asio::io_context& io, const asio::ip::address& address,
                              std::uint16_t port = 0, int backlog = 64) {
  tcp::acceptor a(io);
  a.open(address.is_v4() ? tcp::v4() : tcp::v6());
  if (address.is_v6()) a.set_option(asio::ip::v6_only(true));
  a.bind({address, port});
  a.listen(backlog);
  return a;
}

// A port that nothing listens on, on 127.0.0.1 nor on ::1: connections to it are refused.
inline std::uint16_t refusedPort(asio::io_context& io) {
  for (;;) {
    tcp::acceptor v4(io);
    v4.open(tcp::v4());
    v4.bind({kV4, 0});
    const auto port = v4.local_endpoint().port();
    tcp::acceptor v6(io);
    boost::system::error_code ec;
    v6.open(tcp::v6(), ec);
    if (ec) return port;  // no IPv6 here
    v6.set_option(asio::ip::v6_only(true));
    v6.bind({kV6, port}, ec);
    if (ec != asio::error::address_in_use) return port;
  }
}

// A listener whose one queue slot is taken and which never accepts: further connection
// requests are dropped, so a connect neither succeeds nor fails until its time runs out.
struct SilentListener {
  SilentListener(asio::io_context& io, const asio::ip::address& address, std::uint16_t port = 0)
      : acceptor(listenOn(io, address, port, 0)), filler(io) {
    filler.connect(acceptor.local_endpoint());
  }
  std::uint16_t port() const { return acceptor.local_endpoint().port(); }
  tcp::acceptor acceptor;
  tcp::socket filler;
};

// Accepts connections and reads each to its end, keeping every connection's bytes.
struct Sink {
  explicit Sink(asio::io_context& io, const asio::ip::address& address = kV4)
      : acceptor(listenOn(io, address)) {}
  std::uint16_t port() const { return acceptor.local_endpoint().port(); }

  // Takes `count` connections and reads them side by side; `received` holds each one's bytes
  // in the order in which the connections ended.
  asio::awaitable<void> serve(int count) {
    const auto ex = co_await asio::this_coro::executor;
    for (int i = 0; i < count; ++i) {
      auto [ec, peer] = co_await acceptor.async_accept(kAwait);
      if (ec) co_return;
      asio::co_spawn(ex, readAll(std::move(peer)), asio::detached);
    }
  }

  asio::awaitable<void> readAll(tcp::socket peer) {
    std::string bytes;
    std::vector<char> buf(256 * 1024);
    for (;;) {
      auto [ec, n] = co_await peer.async_read_some(asio::buffer(buf), kAwait);
      bytes.append(buf.data(), n);
      if (ec) break;
    }
    received.push_back(std::move(bytes));
  }

  tcp::acceptor acceptor;
  std::vector<std::string> received;
};

}  // namespace tovarek::testing_loopback
