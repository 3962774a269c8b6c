#pragma once
// Text messages for the back-end that wait for a connection to carry them. The outbox outlives
// every connection: what one could not send goes first on the next, oldest first. It holds a
// bounded number; past it the oldest is dropped, with a notice.
//
//   outbox->post(text, note);         // anyone, at any time
//   auto [serial, text] = *outbox->next();  // the connection's sender, then writes it
//   outbox->sent(serial);             // written whole: it is gone

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/steady_timer.hpp>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <functional>
#include <optional>
#include <string>
#include <utility>

namespace tovarek::link {

class Outbox {
 public:
  static constexpr std::size_t kLimit = 1000;

  // Told the note of each message dropped for room.
  using DropNotice = std::function<void(const std::string& note)>;

  explicit Outbox(boost::asio::any_io_executor executor, std::size_t limit = kLimit,
                  DropNotice dropped = {});

  // Queues `text`; `note` is what the drop notice names, should it be dropped.
  void post(std::string text, std::string note);

  // The oldest message and its serial, or none.
  std::optional<std::pair<std::uint64_t, std::string>> next() const;
  // The message `serial` was written whole: it goes, unless it was dropped meanwhile.
  void sent(std::uint64_t serial);

  // Returns once a message is posted or wake() is called (possibly at once, for a post that
  // came before the wait).
  boost::asio::awaitable<void> wait();
  void wake();

  std::size_t size() const { return letters_.size(); }

 private:
  struct Letter {
    std::uint64_t serial;
    std::string text;
    std::string note;
  };

  std::size_t limit_;
  DropNotice dropped_;
  std::deque<Letter> letters_;
  std::uint64_t lastSerial_ = 0;
  // Never expires; a post or wake() cancels the wait.
  boost::asio::steady_timer bell_;
  bool rung_ = false;
};

}  // namespace tovarek::link
