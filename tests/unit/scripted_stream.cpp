/*
 * Plays the peer of a connection in memory, with no socket or real network delay. The code under
 * test calls a Handle, which forwards to the ScriptedStream that the test scripts and inspects.
 * Each I/O step first passes refusal(), then a read takes from the queued chunks and a write
 * appends to written_. When neither can go on, it waits in waitFor() on its own timer, which the
 * scripting calls, cancel() and close() wake; the waiter then checks the shared state again.
 */
#include "tests/unit/scripted_stream.hpp"

#include <algorithm>
#include <boost/asio/this_coro.hpp>
#include <chrono>
#include <cstring>
#include <utility>

#include "net/await.hpp"

namespace tovarek::testing_stream {
namespace {

namespace asio = boost::asio;
using IoResult = net::ByteStream::IoResult;

// What the code under test holds: the stream's calls, and a close when it is dropped.
class Handle final : public net::Connection {
 public:
  Handle(ScriptedStream& s, std::shared_ptr<void> keepAlive)
      : s_(s), keepAlive_(std::move(keepAlive)) {}
  // The body runs before the members are destroyed, so the stream is still alive here even when
  // keepAlive_ is its last owner.
  ~Handle() override { s_.close(); }

  asio::awaitable<IoResult> readSome(asio::mutable_buffer b) override { return s_.readSome(b); }
  asio::awaitable<IoResult> writeSome(asio::const_buffer b) override { return s_.writeSome(b); }
  asio::awaitable<IoResult> writeAll(asio::const_buffer b) override { return s_.writeAll(b); }
  void cancel() override { s_.cancel(); }
  void close() override { s_.close(); }
  asio::any_io_executor executor() override { return s_.executor(); }
  boost::system::error_code shutdownSend() override { return s_.shutdownSend(); }
  std::optional<platform::SendQueue> sendQueue(std::uint64_t written) override {
    return s_.sendQueue(written);
  }
  std::string localEndpoint() override { return s_.localEndpoint(); }
  std::optional<std::string> remoteEndpoint() override { return s_.remoteEndpoint(); }

 private:
  // Not owned: without a keepAlive that holds the stream, the test must keep it alive longer than
  // the handle.
  ScriptedStream& s_;
  std::shared_ptr<void> keepAlive_;
};

}  // namespace

// Not a delegating constructor: its argument would name a member of an object whose
// construction has not begun yet.
ScriptedStream::ScriptedStream(asio::any_io_executor ex)
    : ex_(ex), readWake_(ex), writeWake_(ex), failCount_(&ownFailCount_) {}

ScriptedStream::ScriptedStream(asio::any_io_executor ex, FailCount& failCount)
    : ex_(ex), readWake_(ex), writeWake_(ex), failCount_(&failCount) {}

std::unique_ptr<net::Connection> ScriptedStream::connection(std::shared_ptr<void> keepAlive) {
  return std::make_unique<Handle>(*this, std::move(keepAlive));
}

ScriptedStream& ScriptedStream::incoming(std::string_view chunk) {
  // A queued empty chunk would make a read succeed with 0 bytes. The wake-up below does no harm
  // then, as the reader finds nothing and waits again.
  if (!chunk.empty()) incoming_.emplace_back(chunk);
  readWake_.cancel();
  return *this;
}

void ScriptedStream::end(boost::system::error_code how) {
  ending_ = how;
  readWake_.cancel();
}

void ScriptedStream::stallWritesAfter(std::size_t total) {
  // Counts from the first byte ever written, not from this call: with 10 bytes written, a total of
  // 12 leaves room for 2 more.
  takeLimit_ = total;
  writeWake_.cancel();
}

void ScriptedStream::answerSendQueue(std::vector<std::optional<platform::SendQueue>> answers) {
  sendQueueAnswers_.assign(answers.begin(), answers.end());
}

void ScriptedStream::endpoints(std::string local, std::optional<std::string> remote) {
  local_ = std::move(local);
  remote_ = std::move(remote);
}

boost::system::error_code ScriptedStream::refusal(std::string_view step) {
  // As on a socket: an operation on a closed stream fails without reaching the network.
  if (closed_) return asio::error::bad_descriptor;
  // Comes after the closed check, so calls on a closed stream use up no step. With failAt 2, steps
  // 0 and 1 pass, and step 2 and later ones fail.
  if (!failCount_->failNow()) return {};
  // Keeps a view, not a copy, which is fine because the callers pass string literals.
  if (brokenStep_.empty()) brokenStep_ = step;
  return failCount_->error;
}

asio::awaitable<boost::system::error_code> ScriptedStream::waitFor(asio::steady_timer& wake,
                                                                   int cancelsBefore) {
  // This expiry is never reached in practice, so the wait ends by a cancellation, which serves as
  // the wake-up.
  wake.expires_at(std::chrono::steady_clock::time_point::max());
  // The timer is cancelled both by our own wake-ups and by the awaiting coroutine giving up the
  // wait (a deadline raced against it); only the second leaves the coroutine's state cancelled.
  co_await wake.async_wait(net::kAwait);
  const asio::cancellation_state state = co_await asio::this_coro::cancellation_state;
  // Comparing with the count taken when the operation began makes a cancel() during it count,
  // while earlier ones do not affect it.
  const bool givenUp = closed_ || cancels_ != cancelsBefore || net::cancelRequested(state);
  co_return givenUp ? asio::error::operation_aborted : boost::system::error_code{};
}

asio::awaitable<IoResult> ScriptedStream::readSome(asio::mutable_buffer buffer) {
  if (auto ec = refusal("readSome")) co_return IoResult{ec, 0};
  const int cancelsBefore = cancels_;
  // Queued chunks go out before the ending, even if end() was called while they were still unread.
  while (incoming_.empty() && !ending_) {
    const auto ec = co_await waitFor(readWake_, cancelsBefore);
    if (ec) co_return IoResult{ec, 0};
  }
  // The loop ended with no chunk left, so ending_ is set. It stays set, and later reads get the
  // same error.
  if (incoming_.empty()) {
    endReached_ = true;
    co_return IoResult{*ending_, 0};
  }
  const std::string& chunk = incoming_.front();
  // With chunk "hello" and a 3-byte buffer, the first read takes 3 bytes and the next min(3, 5 -
  // 3) = 2, which finishes the chunk.
  const std::size_t n = std::min({buffer.size(), chunk.size() - readOffset_, readLimit_});
  std::memcpy(buffer.data(), chunk.data() + readOffset_, n);
  readOffset_ += n;
  if (readOffset_ == chunk.size()) {
    // Leaves `chunk` dangling, so it must not be used after this.
    incoming_.pop_front();
    readOffset_ = 0;
  }
  co_return IoResult{{}, n};
}

std::size_t ScriptedStream::room() const {
  // Compares before subtracting, since the limit may lie below what is already written and the
  // unsigned difference would wrap.
  return takeLimit_ > written_.size() ? takeLimit_ - written_.size() : 0;
}

void ScriptedStream::take(const char* data, std::size_t n) {
  written_.append(data, n);
  // Called after the append, so the callback already finds the piece in written().
  if (onWrite) onWrite(std::string_view(data, n));
}

asio::awaitable<IoResult> ScriptedStream::writeSome(asio::const_buffer buffer) {
  if (auto ec = refusal("writeSome")) co_return IoResult{ec, 0};
  ++writes_;
  // An empty write succeeds even while the peer is stalled, and still counts in writes_.
  if (buffer.size() == 0) co_return IoResult{{}, 0};
  const int cancelsBefore = cancels_;
  while (room() == 0) {
    const auto ec = co_await waitFor(writeWake_, cancelsBefore);
    if (ec) co_return IoResult{ec, 0};
  }
  const std::size_t n = std::min({buffer.size(), writeLimit_, room()});
  take(static_cast<const char*>(buffer.data()), n);
  co_return IoResult{{}, n};
}

asio::awaitable<IoResult> ScriptedStream::writeAll(asio::const_buffer buffer) {
  if (auto ec = refusal("writeAll")) co_return IoResult{ec, 0};
  ++writes_;
  const int cancelsBefore = cancels_;
  const char* data = static_cast<const char*>(buffer.data());
  std::size_t done = 0;
  while (done < buffer.size()) {
    while (room() == 0) {
      const auto ec = co_await waitFor(writeWake_, cancelsBefore);
      // Reports the bytes taken so far: after stallWritesAfter(4), a cancelled write of 10 on a
      // fresh stream returns 4 with the error.
      if (ec) co_return IoResult{ec, done};
    }
    const std::size_t n = std::min(buffer.size() - done, room());
    take(data + done, n);
    done += n;
  }
  co_return IoResult{{}, done};
}

void ScriptedStream::cancel() {
  // Must change before the timers are cancelled, so that woken operations can tell this from an
  // ordinary wake-up.
  ++cancels_;
  readWake_.cancel();
  writeWake_.cancel();
}

void ScriptedStream::close() {
  closed_ = true;
  readWake_.cancel();
  writeWake_.cancel();
}

boost::system::error_code ScriptedStream::shutdownSend() {
  if (auto ec = refusal("shutdownSend")) return ec;
  sendShut_ = true;
  return {};
}

std::optional<platform::SendQueue> ScriptedStream::sendQueue(std::uint64_t) {
  if (sendQueueAnswers_.empty()) return std::nullopt;
  auto answer = sendQueueAnswers_.front();
  // Keeps the last answer in the queue: answers a, b give a, b, b and so on.
  if (sendQueueAnswers_.size() > 1) sendQueueAnswers_.pop_front();
  return answer;
}

}  // namespace tovarek::testing_stream
