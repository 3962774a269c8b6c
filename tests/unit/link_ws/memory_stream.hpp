/*
 * Keeps incoming and written bytes in two strings and uses two timers that never expire as wake-up
 * signals. A read or write that cannot go on sleeps on its timer; the server's side changes the
 * state, cancels the timer, and the woken coroutine looks at the state again. Nothing is locked,
 * so the test and the coroutines must not run at the same time on different threads.
 */
#pragma once
// An in-memory back-end stream for the client's tests: the test plays the server by feeding
// bytes, ending the stream, stalling or failing writes; the client's writes are kept.

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <cstring>
#include <deque>
#include <string>

#include "link/tls/stream.hpp"
#include "net/await.hpp"

namespace tovarek::ws::testing {

class MemoryStream final : public Stream {
 public:
  explicit MemoryStream(boost::asio::any_io_executor ex) : ex_(ex), readWake_(ex), writeWake_(ex) {}

  // The server's side.
  void feed(std::string bytes) {
    inbox_ += bytes;
    // With no read waiting this does nothing; the bytes stay in inbox_ for the next one.
    readWake_.cancel();
  }
  void end() {
    eof_ = true;
    readWake_.cancel();
  }
  void stallWrites(bool stall) {
    stalled_ = stall;
    writeWake_.cancel();
  }
  // Wakes nobody: a stalled write meets the error only once the stall ends.
  void failWrites(boost::system::error_code ec) { writeError_ = ec; }
  const std::string& written() const { return written_; }
  bool closed() const { return closed_; }
  int writesStarted() const { return writesStarted_; }

  boost::asio::awaitable<IoResult> readSome(boost::asio::mutable_buffer b) override {
    // Being woken proves nothing by itself, so the condition is checked again. Bytes fed before
    // end() are still delivered before eof, whereas close() discards them.
    while (inbox_.empty() && !eof_ && !closed_) {
      readWake_.expires_at(std::chrono::steady_clock::time_point::max());
      co_await readWake_.async_wait(net::kAwait);
    }
    if (closed_) co_return IoResult{boost::asio::error::operation_aborted, 0};
    if (inbox_.empty()) co_return IoResult{boost::asio::error::eof, 0};
    // With 25 bytes waiting and room for 10, this read takes 10 and leaves 15.
    const std::size_t n = std::min(b.size(), inbox_.size());
    std::memcpy(b.data(), inbox_.data(), n);
    inbox_.erase(0, n);
    co_return IoResult{{}, n};
  }

  boost::asio::awaitable<IoResult> writeAll(boost::asio::const_buffer b) override {
    ++writesStarted_;
    while (stalled_ && !closed_) {
      writeWake_.expires_at(std::chrono::steady_clock::time_point::max());
      auto [ec] = co_await writeWake_.async_wait(net::kAwait);
      // Cancelled by a waiter's deadline rather than by the test: give up like a socket does.
      if (ec && stalled_ && !closed_) co_return IoResult{boost::asio::error::operation_aborted, 0};
    }
    if (closed_) co_return IoResult{boost::asio::error::operation_aborted, 0};
    if (writeError_) co_return IoResult{writeError_, 0};
    written_.append(static_cast<const char*>(b.data()), b.size());
    co_return IoResult{{}, b.size()};
  }

  void close() override {
    // Set before the timers are cancelled, so that woken coroutines find it and give up.
    closed_ = true;
    readWake_.cancel();
    writeWake_.cancel();
  }

  boost::asio::any_io_executor executor() override { return ex_; }

 private:
  boost::asio::any_io_executor ex_;
  boost::asio::steady_timer readWake_;
  boost::asio::steady_timer writeWake_;
  std::string inbox_;
  std::string written_;
  bool eof_ = false;
  bool stalled_ = false;
  bool closed_ = false;
  int writesStarted_ = 0;
  boost::system::error_code writeError_;
};

}  // namespace tovarek::ws::testing
