/*
 * Awaits one connection after another and sleeps between them; how a connection ended is not
 * looked at, as `run` returns nothing.
 */
#include "core/supervisor.hpp"

#include <string>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "base/log.hpp"

namespace tovarek {

std::chrono::steady_clock::duration reconnectPause(std::int64_t seconds) {
  constexpr std::int64_t kCentury = 100LL * 365 * 24 * 3600;
  // Cut before the conversion, as the clock's finer ticks would overflow on a huge number of
  // seconds.
  if (seconds > kCentury) seconds = kCentury;
  if (seconds < 0) seconds = 0;
  return std::chrono::seconds(seconds);
}

boost::asio::awaitable<void> supervise(const Config& config, RunConnection run) {
  boost::asio::steady_timer pause(co_await boost::asio::this_coro::executor);
  for (;;) {
    co_await run(config);
    logLine("[Tovarek] " + std::to_string(config.ReconnectDelay) + " 秒后重连...");
    pause.expires_after(reconnectPause(config.ReconnectDelay));
    // as_tuple returns a timer error as a value instead of throwing it.
    co_await pause.async_wait(boost::asio::as_tuple(boost::asio::use_awaitable));
  }
}

}  // namespace tovarek
