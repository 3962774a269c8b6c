#pragma once
// The write lock of one connection: writers from two coroutines on one executor take turns in
// order of arrival. A waiter may give up at its own deadline; shutting the lock down wakes every
// waiter at once, so a closed connection holds nobody.

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <chrono>
#include <deque>

namespace tovarek::ws {

class WriteLock {
 public:
  using Clock = std::chrono::steady_clock;
  enum class Outcome { Acquired, TimedOut, ShutDown };

  explicit WriteLock(boost::asio::any_io_executor executor) : executor_(std::move(executor)) {}
  WriteLock(const WriteLock&) = delete;
  WriteLock& operator=(const WriteLock&) = delete;

  // Waits for the lock until `deadline` (Clock::time_point::max() for no limit). After Acquired
  // the caller must release() it.
  boost::asio::awaitable<Outcome> acquire(Clock::time_point deadline);
  // Hands the lock to the longest waiter, or frees it.
  void release();
  // Every waiter, present and future, gets ShutDown.
  void shutdown();

  // Releases on scope exit, including when the holder's coroutine unwinds.
  class Guard {
   public:
    explicit Guard(WriteLock& lock) : lock_(lock) {}
    ~Guard() { lock_.release(); }
    Guard(const Guard&) = delete;
    Guard& operator=(const Guard&) = delete;

   private:
    WriteLock& lock_;
  };

 private:
  struct Waiter;

  boost::asio::any_io_executor executor_;
  bool held_ = false;
  bool shutDown_ = false;
  std::deque<Waiter*> waiters_;
};

}  // namespace tovarek::ws
