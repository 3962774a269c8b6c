#pragma once
// The WebSocket client (client role) over an open stream to the back-end; the caller opens the
// transport (TCP, a proxy's tunnel, TLS) and hands it over:
//
//   auto conn = co_await ws::handshake(std::move(stream), url, headers, local, remote, deadline);
//   auto message = co_await (*conn)->readMessage();   // on the reader coroutine
//   auto status = co_await (*conn)->ping();           // on another coroutine
//   auto sent = co_await (*conn)->sendText(text);     // on another still
//   (*conn)->close();                                 // from either, any number of times
//
// Inside a read the client answers the peer's pings and close frames itself and fails the read on
// protocol violations after telling the peer. Writes from the two coroutines take turns. All calls
// happen on the connection's executor.
//
// A read may be given up on a peer that has gone quiet (setSilenceLimit): only the time spent
// waiting for bytes of a frame counts, so time between reads never does, and a long message that
// keeps arriving, however slowly, is never cut.

#include <boost/asio/awaitable.hpp>
#include <chrono>
#include <cstddef>
#include <exception>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "base/result.hpp"
#include "base/url.hpp"
#include "link/ws/frame_reader.hpp"
#include "link/ws/handshake.hpp"
#include "link/ws/write_lock.hpp"
#include "net/byte_stream.hpp"

namespace tovarek::ws {

using Clock = std::chrono::steady_clock;

// A pong, close reply or protocol-violation close, including the wait for the write lock, unless
// setControlReplyLimit says otherwise.
inline constexpr std::chrono::seconds kControlReplyLimit{1};

class Connection : public std::enable_shared_from_this<Connection> {
 public:
  // Use handshake().
  Connection(std::unique_ptr<net::ByteStream> stream, std::string localAddress,
             std::string remoteAddress, bool compression, std::string firstBytes);
  ~Connection();
  Connection(const Connection&) = delete;
  Connection& operator=(const Connection&) = delete;

  // The next whole data message, text and binary alike. One reader at a time. Once it has failed,
  // every later call fails the same way.
  boost::asio::awaitable<Result<Message>> readMessage();

  // One ping with an empty payload. Waits for the write lock and the write without a time limit.
  boost::asio::awaitable<Status> ping();

  // One whole text message, uncompressed; waits as ping() does. A failure breaks the connection
  // for every later write, as any failed write does.
  boost::asio::awaitable<Status> sendText(std::string_view text);

  // Drops the network connection at once, without a closing handshake. A read or write in
  // progress, or waiting for the write lock, fails at once.
  void close();

  bool compression() const { return compression_; }

  // From now on a read fails, for good, when it waits `limit` for the peer's next bytes and none
  // come: every frame of any kind, and every part of one, starts the wait afresh. Without this a
  // read waits for ever.
  void setSilenceLimit(Clock::duration limit) { silenceLimit_ = limit; }

  // How long a reply the reader owes the peer (a pong, a close) may take, from now on.
  void setControlReplyLimit(Clock::duration limit) { controlReplyLimit_ = limit; }

 private:
  // How a write ended; the reader forgives some failures of a pong.
  enum class WriteFault { None, LockTimeout, TimedOut, CloseSent, Transient, Other };
  struct WriteResult {
    WriteFault fault = WriteFault::None;
    std::string text;
  };

  boost::asio::awaitable<Result<Message>> readNext();
  boost::asio::awaitable<std::optional<net::ByteStream::IoResult>> receive(std::span<char> space);
  boost::asio::awaitable<Status> sendPing();
  boost::asio::awaitable<Status> sendTextFrame(std::string_view text);
  boost::asio::awaitable<WriteResult> writeFrame(std::string_view frame, Clock::time_point deadline,
                                                 bool isClose);
  WriteResult ioFailure(std::string op, const boost::system::error_code& ec) const;
  std::string closedText(std::string op) const;
  Failure endRead(std::string text);

  std::unique_ptr<net::ByteStream> stream_;
  std::string local_;  // addresses for failure texts, as "ip:port"
  std::string remote_;
  bool compression_;
  std::string firstBytes_;  // received behind the opening answer, read before the stream
  std::size_t firstBytesTaken_ = 0;

  FrameReader reader_;
  std::optional<std::string> readFailure_;
  std::optional<Clock::duration> silenceLimit_;
  Clock::duration controlReplyLimit_ = kControlReplyLimit;

  WriteLock writeLock_;
  std::optional<WriteResult> writeBroken_;  // every later write fails with this
  bool closed_ = false;
};

// The text of an exception that escaped a step of the connection's life: "websocket: " and its
// cause.
std::string exceptionText(const std::exception_ptr& e);

// The opening over `stream`: sends the request for `url` with the extra headers and reads the
// answer's header block, by `deadline`. `local` and `remote` ("ip:port") name the stream's two
// ends in failure texts. Fails with the text of the step that failed or was cut off; the stream
// is then dropped. The arguments are taken by value: the coroutine starts only when awaited.
boost::asio::awaitable<Result<std::shared_ptr<Connection>>> handshake(
    std::unique_ptr<net::ByteStream> stream, URL url, Headers extraHeaders, std::string local,
    std::string remote, Clock::time_point deadline);

}  // namespace tovarek::ws
