#pragma once
// A Connection over a scripted stream, with a loop to run test bodies on.

#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/steady_timer.hpp>
#include <chrono>
#include <functional>
#include <memory>
#include <string>

#include "link/ws/client.hpp"
#include "net/await.hpp"
#include "tests/unit/scripted_stream.hpp"

namespace tovarek::ws::testing {

using testing_stream::ScriptedStream;

inline constexpr const char* kLocal = "10.0.0.1:50000";
inline constexpr const char* kRemote = "10.0.0.2:443";

class ConnectionFixture : public ::testing::Test {
 protected:
  ConnectionFixture() { reset(std::string()); }

  // A fresh connection whose stream holds `firstBytes` before anything the test feeds.
  void reset(std::string firstBytes) {
    auto s = std::make_shared<ScriptedStream>(io.get_executor());
    stream = s.get();
    conn = std::make_shared<Connection>(s->connection(s), kLocal, kRemote, false,
                                        std::move(firstBytes));
  }

  // Runs `body` to its end on the test's io_context.
  void run(std::function<boost::asio::awaitable<void>()> body) {
    bool finished = false;
    boost::asio::co_spawn(
        io,
        [&]() -> boost::asio::awaitable<void> {
          co_await body();
          finished = true;
        },
        boost::asio::detached);
    io.run_for(std::chrono::seconds(20));
    io.restart();
    ASSERT_TRUE(finished);
  }

  boost::asio::awaitable<void> sleep(Clock::duration d) {
    boost::asio::steady_timer t(io, d);
    co_await t.async_wait(net::kAwait);
  }

  // Reads once: the message's text, or "failed: " and the failure text.
  boost::asio::awaitable<std::string> readOne() {
    auto m = co_await conn->readMessage();
    co_return m ? std::string(m->bytes.view()) : "failed: " + m.error();
  }

  boost::asio::io_context io;
  ScriptedStream* stream = nullptr;
  std::shared_ptr<Connection> conn;
};

}  // namespace tovarek::ws::testing
