#pragma once
// How our coroutines wait: every completion comes back as a tuple led by its error code, never as
// an exception; a caller that has given up is noticed before each long wait; a step with a time
// limit is raced against a timer.

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/bind_allocator.hpp>
#include <boost/asio/cancellation_state.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/recycling_allocator.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <chrono>
#include <cstddef>
#include <new>
#include <optional>
#include <utility>
#include <variant>

namespace tovarek::net {

namespace detail {

// A few blocks kept aside for the records of waits (Asio's operations) when the heap has no
// memory left. Asio starts a wait after its coroutine has suspended, outside any code of ours: an
// allocation that fails there leaves the event loop by way of run() and destroys the waiting
// coroutine without a word, whatever task it was. With these blocks the wait starts, and the task
// meets the shortage where it can answer it, at its next allocation of its own.
inline constexpr std::size_t kSpareBlockSize = 1024;
inline constexpr std::size_t kSpareBlocks = 64;

// A spare block of at least `size` bytes, or nullptr when none is left or `size` is larger.
void* takeSpareBlock(std::size_t size) noexcept;

// Gives `p` back when it is a spare block; false when it is not one.
bool giveSpareBlock(void* p) noexcept;

}  // namespace detail

// The memory of every wait: Asio's own recycling cache, then the heap, then a spare block.
template <typename T>
struct WaitAllocator {
  using value_type = T;
  WaitAllocator() noexcept = default;
  template <typename U>
  WaitAllocator(const WaitAllocator<U>&) noexcept {}

  T* allocate(std::size_t n) {
    try {
      return boost::asio::recycling_allocator<T>().allocate(n);
    } catch (const std::bad_alloc&) {
      void* spare =
          n <= detail::kSpareBlockSize / sizeof(T) && alignof(T) <= alignof(std::max_align_t)
              ? detail::takeSpareBlock(n * sizeof(T))
              : nullptr;
      if (!spare) throw;
      return static_cast<T*>(spare);
    }
  }
  void deallocate(T* p, std::size_t n) noexcept {
    if (!detail::giveSpareBlock(p)) boost::asio::recycling_allocator<T>().deallocate(p, n);
  }
  template <typename U>
  bool operator==(const WaitAllocator<U>&) const noexcept {
    return true;
  }
};

// The completion token of every wait: `auto [ec, n] = co_await s.async_read_some(b, kAwait);`.
inline auto kAwait = boost::asio::bind_allocator(WaitAllocator<void>(),
                                                 boost::asio::as_tuple(boost::asio::use_awaitable));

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
