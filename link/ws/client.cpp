/*
 * Performs the WebSocket opening over an already connected stream and then carries messages on it.
 * Bytes that arrive behind the opening answer are handed to the new Connection, whose read loop
 * feeds them to the frame reader before it touches the stream. The reader asks for bytes or yields
 * a message, a control frame or an error; replies to control frames leave through the same
 * writeFrame that ping and sendText use. Failures stick: readFailure_ settles later reads,
 * writeBroken_ later writes, and closed_ affects both.
 */
#include "link/ws/client.hpp"

#include <algorithm>
#include <array>
#include <boost/asio/buffer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/system/system_error.hpp>
#include <cstring>
#include <exception>
#include <new>
#include <system_error>
#include <utility>
#include <variant>

#include "base/duration_text.hpp"
#include "base/net_error.hpp"
#include "base/url.hpp"
#include "link/ws/close_status.hpp"
#include "link/ws/frame_writer.hpp"
#include "net/await.hpp"
#include "net/temporary_failure.hpp"
#include "net/thrown.hpp"
#include "platform/random.hpp"

namespace tovarek::ws {
namespace {

namespace asio = boost::asio;
using net::beforeDeadline;

// Size of one read, not a limit on the answer: exchange() keeps reading until the AnswerReader has
// decided.
constexpr std::size_t kAnswerReadSize = 4096;

// Failures that the network layer reports as passing: trying again later may succeed.
bool isTransient(const boost::system::error_code& ec) {
  // The distinction matters for writes: ioFailure turns it into WriteFault::Transient, which the
  // read loop tolerates when a pong fails.
  return net::isTemporaryFailure(ec) || ec == asio::error::timed_out;
}

// "75s", or "150ms" for a limit that is no whole number of seconds.
std::string silenceText(Clock::duration limit) {
  return "websocket: no frame from the back-end for " +
         durationText(std::chrono::duration_cast<std::chrono::milliseconds>(limit));
}

// Each frame gets a fresh key, since the protocol wants masking keys to be unpredictable. Callers
// send nothing when the random source fails.
std::optional<MaskKey> newMaskKey() {
  MaskKey key;
  if (!platform::randomBytes(key.data(), key.size())) return std::nullopt;
  return key;
}

// Where the opening stands, for the text of a step that the time limit cut off.
struct Opening {
  std::string local;
  std::string remote;
  // exchange() updates this before each step, and open() reads it after a timeout. The view only
  // ever points at string literals, so it cannot dangle.
  std::string_view op = "write";
};

// Sends the request and reads the answer's header block; bytes behind it are kept for the reader.
asio::awaitable<Status> exchange(net::ByteStream& stream, Opening& at, std::string request,
                                 AnswerReader& answer) {
  at.op = "write";
  if (auto [ec, n] = co_await stream.writeAll(asio::buffer(request)); ec) {
    co_return Failure{
        NetError{"write", "tcp", at.local, at.remote, sysCause(SysCall::send, ec)}.text()};
  }
  at.op = "read";
  std::array<char, kAnswerReadSize> buf;
  // The header block may arrive in any number of pieces, so a single read proves nothing; an end
  // of stream inside the loop means the answer was still incomplete.
  for (;;) {
    auto [ec, n] = co_await stream.readSome(asio::buffer(buf));
    if (ec) {
      const std::string cause =
          ec == asio::error::eof ? std::string("unexpected EOF") : sysCause(SysCall::receive, ec);
      co_return Failure{NetError{"read", "tcp", at.local, at.remote, cause}.text()};
    }
    switch (answer.put(std::string_view(buf.data(), n))) {
      case AnswerReader::Outcome::NeedMore:
        break;
      case AnswerReader::Outcome::Accepted:
        co_return Done{};
      case AnswerReader::Outcome::Refused:
        co_return Failure{answer.failure()};
    }
  }
}

// Owns the stream until the Connection takes it, so every early return drops it. The url and
// headers are references into handshake()'s coroutine frame, which stays alive while it awaits
// this one.
asio::awaitable<Result<std::shared_ptr<Connection>>> open(std::unique_ptr<net::ByteStream> stream,
                                                          const URL& url,
                                                          const Headers& extraHeaders, Opening at,
                                                          Clock::time_point deadline) {
  auto key = makeHandshakeKey();
  if (!key) co_return key.failure();
  auto request = handshakeRequest(url.requestURI(), url.host, *key, extraHeaders);
  if (!request) co_return request.failure();
  AnswerReader answer(*key);
  // Two layers of result: the outer one is empty when the deadline cut the exchange off, the inner
  // one is the exchange's own Status.
  auto answered =
      co_await beforeDeadline(exchange(*stream, at, std::move(*request), answer), deadline);
  if (!answered) {
    co_return Failure{
        NetError{std::string(at.op), "tcp", at.local, at.remote, std::string(kTimeoutCause)}
            .text()};
  }
  if (!*answered) co_return answered->failure();

  // The leftover bytes are copied into a string of their own because the AnswerReader ends with
  // this coroutine.
  co_return std::make_shared<Connection>(std::move(stream), std::move(at.local),
                                         std::move(at.remote), answer.compression(),
                                         std::string(answer.leftover()));
}

}  // namespace

asio::awaitable<Result<std::shared_ptr<Connection>>> handshake(
    std::unique_ptr<net::ByteStream> stream, URL url, Headers extraHeaders, std::string local,
    std::string remote, Clock::time_point deadline) {
  Opening at{std::move(local), std::move(remote)};
  co_return co_await net::catching(
      open(std::move(stream), url, extraHeaders, std::move(at), deadline),
      [](const std::exception_ptr& e) { return Failure{exceptionText(e)}; });
}

std::string exceptionText(const std::exception_ptr& e) {
  return "websocket: " + net::exceptionText(e);
}

// The lock's executor comes from the member stream_, not the parameter, which has been moved from
// by then. This relies on stream_ being declared before writeLock_.
Connection::Connection(std::unique_ptr<net::ByteStream> stream, std::string localAddress,
                       std::string remoteAddress, bool compression, std::string firstBytes)
    : stream_(std::move(stream)),
      local_(std::move(localAddress)),
      remote_(std::move(remoteAddress)),
      compression_(compression),
      firstBytes_(std::move(firstBytes)),
      reader_({.compression = compression}),
      writeLock_(stream_->executor()) {}

Connection::~Connection() { close(); }

void Connection::close() {
  if (closed_) return;
  // Set before the stream is closed and the lock shut down, so that operations woken by either
  // find the flag and report a closed connection instead of a raw system error.
  closed_ = true;
  stream_->close();
  writeLock_.shutdown();
}

std::string Connection::closedText(std::string op) const {
  return NetError{std::move(op), "tcp", local_, remote_, "use of closed network connection"}.text();
}

Connection::WriteResult Connection::ioFailure(std::string op,
                                              const boost::system::error_code& ec) const {
  // After a local close() the error code is only its consequence, so it is neither reported nor
  // classed as transient.
  if (closed_) return {WriteFault::Other, closedText(std::move(op))};
  // Worked out first, because op is moved from before the cause is chosen below.
  const bool reading = op == "read";
  return {isTransient(ec) ? WriteFault::Transient : WriteFault::Other,
          NetError{std::move(op), "tcp", local_, remote_,
                   sysCause(reading ? SysCall::receive : SysCall::send, ec)}
              .text()};
}

Failure Connection::endRead(std::string text) {
  readFailure_ = text;
  return Failure{std::move(text)};
}

asio::awaitable<Result<Message>> Connection::readMessage() {
  // Keeps the connection alive while this coroutine is suspended, even if the caller drops its
  // last pointer. ping() and sendText() do the same.
  const auto self = shared_from_this();
  // Checked before closed_, so a read that failed earlier keeps its original text after close().
  if (readFailure_) co_return Failure{*readFailure_};
  if (closed_) co_return endRead(closedText("read"));
  co_return co_await net::catching(readNext(), [this](const std::exception_ptr& e) {
    return endRead(closed_ ? closedText("read") : exceptionText(e));
  });
}

// Loops until there is a message or a final failure; pings and pongs are handled in passing.
// Parsing progress lives in reader_, so the next call carries on where this one stopped.
asio::awaitable<Result<Message>> Connection::readNext() {
  for (;;) {
    switch (reader_.next()) {
      case FrameReader::Event::NeedBytes: {
        if (closed_) co_return endRead(closedText("read"));
        const auto space = reader_.space();
        if (firstBytesTaken_ < firstBytes_.size()) {
          // With 10 leftover bytes and room for 2, this copies 2 and leaves 8 for later rounds.
          // The stream is read only once all of them are used up.
          const std::size_t n = std::min(space.size(), firstBytes_.size() - firstBytesTaken_);
          std::memcpy(space.data(), firstBytes_.data() + firstBytesTaken_, n);
          firstBytesTaken_ += n;
          // Swapping releases the memory. The size is then 0 while firstBytesTaken_ keeps its
          // count, so this branch is not entered again.
          if (firstBytesTaken_ == firstBytes_.size()) std::string().swap(firstBytes_);
          reader_.commit(n);
          break;
        }
        const auto received = co_await receive(space);
        // An empty result occurs only with a limit set, and setSilenceLimit() cannot unset one, so
        // the dereference is valid.
        if (!received) co_return endRead(silenceText(*silenceLimit_));
        const auto [ec, n] = *received;
        // The stream ended without a close frame from the peer. After a local close() the case
        // falls through to ioFailure, which gives the closed text.
        if (ec == asio::error::eof && !closed_) {
          co_return endRead(closeFailureText(kCloseAbnormal, "unexpected EOF"));
        }
        if (ec) co_return endRead(ioFailure("read", ec).text);
        reader_.commit(n);
        break;
      }

      case FrameReader::Event::Message:
        co_return reader_.takeMessage();

      case FrameReader::Event::Pong:
        break;

      case FrameReader::Event::Ping: {
        const auto key = newMaskKey();
        if (!key) co_return endRead("websocket: the system's random source failed");
        const ControlFrame pong = pongFrame(reader_.payload(), *key);
        // Reading pauses until the pong is out, so the limit bounds how long a busy or stalled
        // writer can hold up incoming messages.
        const WriteResult w =
            co_await writeFrame(pong.view(), Clock::now() + controlReplyLimit_, false);
        // A pong that could not be sent in time does not end the read, as messages may still
        // arrive. If the write itself failed, writeBroken_ makes later writes fail at once.
        switch (w.fault) {
          case WriteFault::None:
          case WriteFault::LockTimeout:
          case WriteFault::TimedOut:
          case WriteFault::CloseSent:
          case WriteFault::Transient:
            break;
          case WriteFault::Other:
            co_return endRead(closed_ ? closedText("read") : w.text);
        }
        break;
      }

      case FrameReader::Event::Close: {
        const std::uint16_t code = reader_.closeCode();
        // Copied before the reply is awaited, because the read's failure text needs it afterwards.
        const std::string reason(reader_.payload());
        if (const auto key = newMaskKey()) {
          const ControlFrame reply = closeReplyFrame(code, *key);
          // The result is ignored: the read ends with the peer's code and reason whether or not
          // the reply got out.
          co_await writeFrame(reply.view(), Clock::now() + controlReplyLimit_, true);
        }
        co_return endRead(closeFailureText(code, reason));
      }

      case FrameReader::Event::Violation: {
        const std::string findings(reader_.payload());
        if (const auto key = newMaskKey()) {
          const ControlFrame reply = protocolErrorFrame(findings, *key);
          co_await writeFrame(reply.view(), Clock::now() + controlReplyLimit_, true);
        }
        co_return endRead("websocket: " + findings);
      }

      case FrameReader::Event::Failed:
        co_return endRead(std::string(reader_.payload()));
    }
  }
}

// The peer's next bytes, or nothing when the silence limit ran out first.
asio::awaitable<std::optional<net::ByteStream::IoResult>> Connection::receive(
    std::span<char> space) {
  const auto buffer = asio::buffer(space.data(), space.size());
  if (!silenceLimit_) co_return co_await stream_->readSome(buffer);
  // The deadline is computed anew for each call. With a limit of 75 s, a peer that sends one byte
  // every 60 s is never cut off.
  co_return co_await beforeDeadline(stream_->readSome(buffer), Clock::now() + *silenceLimit_);
}

asio::awaitable<Status> Connection::ping() {
  const auto self = shared_from_this();
  co_return co_await net::catching(sendPing(), [this](const std::exception_ptr& e) -> Status {
    return Failure{closed_ ? closedText("write") : exceptionText(e)};
  });
}

asio::awaitable<Status> Connection::sendPing() {
  const auto key = newMaskKey();
  if (!key) co_return Failure{"websocket: the system's random source failed"};
  const ControlFrame frame = pingFrame(*key);
  WriteResult w = co_await writeFrame(frame.view(), Clock::time_point::max(), false);
  if (w.fault == WriteFault::None) co_return Done{};
  co_return Failure{std::move(w.text)};
}

// The text is a view, so the caller must keep it valid until this has been awaited and the frame
// built.
asio::awaitable<Status> Connection::sendText(std::string_view text) {
  const auto self = shared_from_this();
  co_return co_await net::catching(
      sendTextFrame(text), [this](const std::exception_ptr& e) -> Status {
        return Failure{closed_ ? closedText("write") : exceptionText(e)};
      });
}

asio::awaitable<Status> Connection::sendTextFrame(std::string_view text) {
  const auto key = newMaskKey();
  if (!key) co_return Failure{"websocket: the system's random source failed"};
  // Held in this coroutine's frame, so the bytes stay valid for as long as the write takes.
  const std::string frame = textFrame(text, *key);
  WriteResult w = co_await writeFrame(frame, Clock::time_point::max(), false);
  if (w.fault == WriteFault::None) co_return Done{};
  co_return Failure{std::move(w.text)};
}

// The single way out for frames. The deadline covers both the wait for the lock and the write;
// time_point::max() means no limit.
asio::awaitable<Connection::WriteResult> Connection::writeFrame(std::string_view frame,
                                                                Clock::time_point deadline,
                                                                bool isClose) {
  if (writeBroken_) co_return *writeBroken_;
  if (closed_) co_return WriteResult{WriteFault::Other, closedText("write")};

  switch (co_await writeLock_.acquire(deadline)) {
    case WriteLock::Outcome::Acquired:
      break;
    case WriteLock::Outcome::TimedOut:
      co_return WriteResult{WriteFault::LockTimeout, "websocket: write timeout"};
    case WriteLock::Outcome::ShutDown:
      co_return WriteResult{WriteFault::Other, closedText("write")};
  }
  WriteLock::Guard guard(writeLock_);
  // The other writer may have broken the connection while this one waited.
  if (writeBroken_) co_return *writeBroken_;
  if (closed_) co_return WriteResult{WriteFault::Other, closedText("write")};
  // The lock may be won just as time runs out. Nothing has been written yet, so this counts as a
  // lock timeout and leaves the connection usable for later writes.
  if (Clock::now() >= deadline) {
    co_return WriteResult{WriteFault::LockTimeout, "websocket: write timeout"};
  }

  boost::system::error_code ec;
  if (deadline == Clock::time_point::max()) {
    ec = (co_await stream_->writeAll(asio::buffer(frame.data(), frame.size()))).first;
  } else {
    auto done = co_await beforeDeadline(stream_->writeAll(asio::buffer(frame.data(), frame.size())),
                                        deadline);
    if (!done) {
      // Part of the frame may be out: nothing more can be written after it.
      writeBroken_ =
          WriteResult{WriteFault::TimedOut,
                      NetError{"write", "tcp", local_, remote_, std::string(kTimeoutCause)}.text()};
      co_return *writeBroken_;
    }
    ec = done->first;
  }
  if (ec) {
    // Even a transient error is kept for good, since part of the frame may already have gone out.
    writeBroken_ = ioFailure("write", ec);
    co_return *writeBroken_;
  }
  // No frame may follow a close frame, so a successful close blocks later writes just as a failure
  // does, while this call itself still reports success.
  if (isClose) writeBroken_ = WriteResult{WriteFault::CloseSent, "websocket: close sent"};
  co_return WriteResult{};
}

}  // namespace tovarek::ws
