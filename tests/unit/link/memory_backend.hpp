#pragma once
// A back-end played in memory under the WebSocket client, for the link's own tests: it sends
// the frames the test queues, answers pings as told, keeps the opcode and time of every frame
// the agent writes, and can make the n-th I/O step and every later one fail, so that a loop over
// n breaks the connection at each step in turn.

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <chrono>
#include <cstdint>
#include <cstring>
#include <limits>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "link/tls/stream.hpp"
#include "link/ws/client.hpp"
#include "net/await.hpp"

namespace tovarek::testing_link {

using Clock = std::chrono::steady_clock;

inline constexpr int kClose = 0x8;
inline constexpr int kPing = 0x9;
inline constexpr int kPong = 0xA;

// An unmasked frame with the FIN bit, as a server sends it.
inline std::string serverFrame(int opcode, std::string_view payload) {
  std::string f(1, char(0x80 | opcode));
  if (payload.size() < 126) {
    f += char(payload.size());
  } else {
    f += char(127);
    for (int i = 7; i >= 0; --i) f += char((std::uint64_t(payload.size()) >> (8 * i)) & 0xFF);
  }
  return f.append(payload);
}

// Counts I/O steps (each read and each write) and fails the one numbered `failAt` (from 0) and
// every one after it, like a network that has gone.
struct FailCount {
  std::size_t failAt = std::numeric_limits<std::size_t>::max();
  std::size_t steps = 0;
  bool failNow() { return steps++ >= failAt; }
};

struct Written {
  int opcode;
  Clock::time_point at;
};

class MemoryBackend final : public Stream {
 public:
  struct Script {
    bool answerPings = true;
    // After this many pings the back-end closes with 1000 (0: never).
    int closeAfterPings = 0;
    // The back-end takes none of the agent's bytes: every write waits until it is given up.
    bool stallWrites = false;
  };

  MemoryBackend(boost::asio::any_io_executor ex, Script script, FailCount& failCount)
      : ex_(ex), wake_(ex), script_(script), failCount_(failCount) {}

  void send(std::string frame) {
    inbox_ += frame;
    wake_.cancel();
  }
  void end() {
    eof_ = true;
    wake_.cancel();
  }
  const std::vector<Written>& written() const { return written_; }
  int pings() const {
    int n = 0;
    for (const Written& w : written_) n += w.opcode == kPing;
    return n;
  }
  bool closed() const { return closed_; }
  // Whether a step failed, and how many frames the agent had written by then.
  bool failed() const { return failed_; }
  std::size_t writtenBeforeFailure() const { return writtenBeforeFailure_; }

  boost::asio::awaitable<IoResult> readSome(boost::asio::mutable_buffer b) override {
    if (fail()) co_return IoResult{boost::asio::error::connection_reset, 0};
    while (inbox_.empty() && !eof_ && !closed_) {
      wake_.expires_at(Clock::time_point::max());
      co_await wake_.async_wait(net::kAwait);
    }
    if (closed_) co_return IoResult{boost::asio::error::operation_aborted, 0};
    if (inbox_.empty()) co_return IoResult{boost::asio::error::eof, 0};
    const std::size_t n = std::min(b.size(), inbox_.size());
    std::memcpy(b.data(), inbox_.data(), n);
    inbox_.erase(0, n);
    co_return IoResult{{}, n};
  }

  boost::asio::awaitable<IoResult> writeAll(boost::asio::const_buffer b) override {
    if (closed_) co_return IoResult{boost::asio::error::operation_aborted, 0};
    if (fail()) co_return IoResult{boost::asio::error::broken_pipe, 0};
    if (script_.stallWrites) {
      boost::asio::steady_timer never(ex_, Clock::time_point::max());
      co_await never.async_wait(net::kAwait);
      co_return IoResult{boost::asio::error::operation_aborted, 0};
    }
    // The agent writes each frame whole, in one piece.
    const int opcode = static_cast<const unsigned char*>(b.data())[0] & 0x0F;
    written_.push_back({opcode, Clock::now()});
    if (opcode == kPing) {
      if (script_.answerPings) send(serverFrame(kPong, ""));
      if (pings() == script_.closeAfterPings) send(serverFrame(kClose, "\x03\xE8"));
    }
    co_return IoResult{{}, b.size()};
  }

  void close() override {
    closed_ = true;
    wake_.cancel();
  }

  boost::asio::any_io_executor executor() override { return ex_; }

 private:
  bool fail() {
    if (!failCount_.failNow()) return false;
    if (!failed_) writtenBeforeFailure_ = written_.size();
    failed_ = true;
    return true;
  }

  boost::asio::any_io_executor ex_;
  boost::asio::steady_timer wake_;
  Script script_;
  FailCount& failCount_;
  std::string inbox_;
  std::vector<Written> written_;
  bool eof_ = false;
  bool closed_ = false;
  bool failed_ = false;
  std::size_t writtenBeforeFailure_ = 0;
};

// A connection over a fresh MemoryBackend, as the opening would hand it over; `backend` points
// at the stream it owns.
inline std::shared_ptr<ws::Connection> memoryConnection(boost::asio::any_io_executor ex,
                                                        MemoryBackend::Script script,
                                                        FailCount& failCount,
                                                        MemoryBackend*& backend) {
  auto stream = std::make_unique<MemoryBackend>(ex, script, failCount);
  backend = stream.get();
  return std::make_shared<ws::Connection>(std::move(stream), "10.0.0.2:50000", "10.0.0.1:443",
                                          false, "");
}

}  // namespace tovarek::testing_link
