#pragma once
// How our coroutines wait: every completion comes back as a tuple led by its error code, never as
// an exception; a caller that has given up is noticed before each long wait; a step with a time
// limit is raced against a timer.

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/cancellation_state.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <chrono>
#include <optional>
#include <utility>
#include <variant>

namespace tovarek::net {

// The completion token of every wait: `auto [ec, n] = co_await s.async_read_some(b, kAwait);`.
inline constexpr auto kAwait = boost::asio::as_tuple(boost::asio::use_awaitable);

// Whether the awaiting coroutine has been asked to stop. A cancellation that lands between two
// operations reaches neither, so a step of several waits asks before each:
//   if (cancelRequested(co_await this_coro::cancellation_state)) ...
inline bool cancelRequested(const boost::asio::cancellation_state& state) {
  return state.cancelled() != boost::asio::cancellation_type::none;
}

// The result of `op`, or nothing when `deadline` came first; `op` is then cancelled.
template <class T>
boost::asio::awaitable<std::optional<T>> beforeDeadline(
    boost::asio::awaitable<T> op, std::chrono::steady_clock::time_point deadline) {
  using namespace boost::asio::experimental::awaitable_operators;
  boost::asio::steady_timer timer(co_await boost::asio::this_coro::executor, deadline);
  auto r = co_await (std::move(op) || timer.async_wait(kAwait));
  if (r.index() == 0) co_return std::move(std::get<0>(r));
  co_return std::nullopt;
}

}  // namespace tovarek::net
