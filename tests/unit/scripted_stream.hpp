#pragma once
// The one stand-in for a connection in the unit tests: the peer is a script. Incoming bytes come
// as chunks (a read returns at most one chunk, and at most `readLimit` bytes), then the end of the
// stream, a reset or nothing (a read then waits until more is scripted, or until cancel or close).
// Every byte written is kept; a write takes at most `writeLimit` bytes per call, and the peer may
// stop taking bytes altogether. A fail count breaks the n-th I/O step and every one after it, so
// that a loop over n (tests/unit/fail_loop.hpp) runs every failure path of an operation once.
//
// The code under test gets a handle (`connection()`); the test keeps the stream itself, so what
// was written stays readable after the code under test has dropped its end.

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/error.hpp>
#include <boost/asio/steady_timer.hpp>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <functional>
#include <limits>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "net/byte_stream.hpp"

namespace tovarek::testing_stream {

// Counts the I/O steps (readSome, writeSome, writeAll, shutdownSend) of every stream that shares
// it, and fails the one numbered `failAt` (from 0) and every later one with `error`, like a
// network that has gone.
struct FailCount {
  std::size_t failAt = std::numeric_limits<std::size_t>::max();
  boost::system::error_code error = boost::asio::error::connection_reset;
  std::size_t steps = 0;

  // Whether step `failAt` was taken, so failed.
  bool reached() const { return steps > failAt; }
  bool failNow() { return steps++ >= failAt; }
};

class ScriptedStream final : public net::Connection {
 public:
  explicit ScriptedStream(boost::asio::any_io_executor ex);
  // With a fail count shared by several streams (or kept by the test); it must outlive them.
  ScriptedStream(boost::asio::any_io_executor ex, FailCount& failCount);

  // A handle for the code under test: every call goes to this stream, and dropping the handle
  // closes it, as dropping a socket does. The handle holds `keepAlive` (the stream itself, or what
  // holds it) where the code under test may outlive the test's own hold.
  std::unique_ptr<net::Connection> connection(std::shared_ptr<void> keepAlive = nullptr);

  // --- what the peer sends
  // One more chunk; a read waiting for bytes gets it at once. Empty chunks are ignored.
  ScriptedStream& incoming(std::string_view chunk);
  // After the scripted chunks, reads fail with `how`: the end of the stream by default, or a
  // reset (boost::asio::error::connection_reset). Without it a read waits for more.
  void end(boost::system::error_code how = boost::asio::error::eof);
  // The most bytes one read returns.
  void readLimit(std::size_t n) { readLimit_ = n; }

  // --- what the peer takes
  // The most bytes one writeSome takes (writeAll takes everything, piece by piece).
  void writeLimit(std::size_t n) { writeLimit_ = n; }
  // The peer takes no more bytes once `total` have been written: writes wait (a writeAll keeps
  // what it has written so far) until writes resume, or cancel or close.
  void stallWritesAfter(std::size_t total);
  void stallWrites() { stallWritesAfter(written_.size()); }
  void resumeWrites() { stallWritesAfter(std::numeric_limits<std::size_t>::max()); }
  // Called with every piece a write takes, as it takes it: a peer that answers.
  std::function<void(std::string_view)> onWrite;

  // --- what the system says
  // The answers of sendQueue in turn; the last one repeats. None at all: "cannot tell".
  void answerSendQueue(std::vector<std::optional<platform::SendQueue>> answers);
  void endpoints(std::string local, std::optional<std::string> remote);

  // --- what happened
  const std::string& written() const { return written_; }
  // How many writes (writeSome, writeAll) were begun.
  int writes() const { return writes_; }
  bool closed() const { return closed_; }
  bool sendShut() const { return sendShut_; }
  // The first step of this stream that the fail count broke: "readSome", "writeSome", "writeAll"
  // or "shutdownSend"; empty while none.
  std::string_view brokenStep() const { return brokenStep_; }
  // Whether a read has returned the scripted ending.
  bool endReached() const { return endReached_; }
  int cancels() const { return cancels_; }
  const FailCount& failCount() const { return *failCount_; }
  FailCount& failCount() { return *failCount_; }

  // net::Connection
  boost::asio::awaitable<IoResult> readSome(boost::asio::mutable_buffer buffer) override;
  boost::asio::awaitable<IoResult> writeSome(boost::asio::const_buffer buffer) override;
  boost::asio::awaitable<IoResult> writeAll(boost::asio::const_buffer buffer) override;
  void cancel() override;
  void close() override;
  boost::asio::any_io_executor executor() override { return ex_; }
  boost::system::error_code shutdownSend() override;
  std::optional<platform::SendQueue> sendQueue(std::uint64_t written) override;
  std::string localEndpoint() override { return local_; }
  std::optional<std::string> remoteEndpoint() override { return remote_; }

 private:
  // Why an operation must not go on: closed before it began, a failing step, or nothing.
  boost::system::error_code refusal(std::string_view step);
  // Waits until `wake` is woken; an error when the wait ended by cancel(), close() or the
  // awaiting coroutine's own cancellation.
  boost::asio::awaitable<boost::system::error_code> waitFor(boost::asio::steady_timer& wake,
                                                            int cancelsBefore);
  std::size_t room() const;
  void take(const char* data, std::size_t n);

  boost::asio::any_io_executor ex_;
  boost::asio::steady_timer readWake_;
  boost::asio::steady_timer writeWake_;
  FailCount ownFailCount_;
  FailCount* failCount_;

  std::deque<std::string> incoming_;
  std::size_t readOffset_ = 0;  // into incoming_.front()
  std::optional<boost::system::error_code> ending_;
  std::size_t readLimit_ = std::numeric_limits<std::size_t>::max();

  std::string written_;
  std::size_t writeLimit_ = std::numeric_limits<std::size_t>::max();
  std::size_t takeLimit_ = std::numeric_limits<std::size_t>::max();

  std::deque<std::optional<platform::SendQueue>> sendQueueAnswers_;
  std::string local_ = "10.0.0.2:50000";
  std::optional<std::string> remote_ = "10.0.0.1:443";

  bool closed_ = false;
  bool sendShut_ = false;
  bool endReached_ = false;
  std::string_view brokenStep_;
  int cancels_ = 0;
  int writes_ = 0;
};

}  // namespace tovarek::testing_stream
