#include "link/ws/write_lock.hpp"

#include <algorithm>
#include <boost/asio/steady_timer.hpp>

#include "net/await.hpp"

namespace tovarek::ws {
namespace asio = boost::asio;

// Lives in the waiting coroutine's frame. Its timer runs until the deadline; handing over the lock
// or shutting down cancels it early, and `granted` tells the two apart.
struct WriteLock::Waiter {
  asio::steady_timer timer;
  bool granted = false;
};

asio::awaitable<WriteLock::Outcome> WriteLock::acquire(Clock::time_point deadline) {
  if (shutDown_) co_return Outcome::ShutDown;
  if (!held_) {
    held_ = true;
    co_return Outcome::Acquired;
  }
  Waiter waiter{asio::steady_timer(executor_, deadline)};
  waiters_.push_back(&waiter);
  // Leaves the queue however the wait ends, even when the coroutine is destroyed while waiting.
  struct Dequeue {
    WriteLock& lock;
    Waiter& waiter;
    ~Dequeue() {
      auto& q = lock.waiters_;
      q.erase(std::remove(q.begin(), q.end(), &waiter), q.end());
    }
  } dequeue{*this, waiter};

  co_await waiter.timer.async_wait(net::kAwait);
  if (waiter.granted) co_return Outcome::Acquired;
  co_return shutDown_ ? Outcome::ShutDown : Outcome::TimedOut;
}

void WriteLock::release() {
  if (waiters_.empty()) {
    held_ = false;
    return;
  }
  // The lock passes straight to the next waiter, so nobody can slip in between.
  Waiter* next = waiters_.front();
  waiters_.pop_front();
  next->granted = true;
  next->timer.cancel();
}

void WriteLock::shutdown() {
  shutDown_ = true;
  for (Waiter* w : waiters_) w->timer.cancel();
}

}  // namespace tovarek::ws
