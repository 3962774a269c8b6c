/*
 * Letters carry rising serials, so a sender can confirm one even after a drop has changed the
 * front of the queue.
 */
#include "link/outbox.hpp"

#include "net/await.hpp"

namespace tovarek::link {

// A limit of 0 becomes 1, else post would take the front of an empty queue.
Outbox::Outbox(boost::asio::any_io_executor executor, std::size_t limit, DropNotice dropped)
    : limit_(limit == 0 ? 1 : limit),
      dropped_(std::move(dropped)),
      bell_(executor, boost::asio::steady_timer::time_point::max()) {}

void Outbox::post(std::string text, std::string note) {
  while (letters_.size() >= limit_) {
    const std::string oldest = std::move(letters_.front().note);
    letters_.pop_front();
    if (dropped_) dropped_(oldest);
  }
  letters_.push_back({++lastSerial_, std::move(text), std::move(note)});
  wake();
}

std::optional<std::pair<std::uint64_t, std::string>> Outbox::next() const {
  if (letters_.empty()) return std::nullopt;
  return std::pair{letters_.front().serial, letters_.front().text};
}

void Outbox::sent(std::uint64_t serial) {
  if (!letters_.empty() && letters_.front().serial == serial) letters_.pop_front();
}

boost::asio::awaitable<void> Outbox::wait() {
  // Cancelling the timer reaches only a wait already pending; rung_ keeps an earlier wake for the
  // next wait.
  if (!rung_) co_await bell_.async_wait(net::kAwait);
  rung_ = false;
}

void Outbox::wake() {
  rung_ = true;
  bell_.cancel();
}

}  // namespace tovarek::link
