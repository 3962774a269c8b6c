#include "localhttp/connection.hpp"

#include <boost/asio/buffer.hpp>
#include <boost/asio/error.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/steady_timer.hpp>
#include <chrono>
#include <cstring>
#include <memory>

#include "localhttp/request_memory.hpp"
#include "localhttp/request_reader.hpp"
#include "net/await.hpp"

namespace tovarek::localhttp {
namespace {

namespace asio = boost::asio;

// An idle connection holds this much; a request grows it only while it is being read.
constexpr std::size_t kIdleBuffer = 1024;
// Bodies are read in pieces of up to this size.
constexpr std::size_t kBodyBuffer = 64 * 1024;

constexpr std::string_view kContinue = "HTTP/1.1 100 Continue\r\n\r\n";

// How long a closing connection waits for the peer to stop sending. Closing a socket with
// unread bytes makes the system reset the connection, and a reset can destroy the reply
// before the peer has read it.
constexpr std::chrono::milliseconds kLinger{500};

asio::awaitable<boost::system::error_code> writeAll(net::ByteStream& stream,
                                                    std::string_view bytes) {
  auto [ec, n] = co_await stream.writeAll(asio::buffer(bytes.data(), bytes.size()));
  co_return ec;
}

asio::awaitable<void> discardUntilEnd(net::ByteStream& stream) {
  char sink[4096];
  for (;;) {
    auto [ec, n] = co_await stream.readSome(asio::buffer(sink));
    if (ec) co_return;
  }
}

// Bytes read from the peer and not yet taken by the request reader.
class InputBuffer {
 public:
  InputBuffer() : data_(new char[kIdleBuffer]), capacity_(kIdleBuffer) {}

  std::span<char> data() { return {data_.get() + begin_, end_ - begin_}; }
  std::size_t size() const { return end_ - begin_; }
  std::size_t capacity() const { return capacity_; }

  // Taken bytes keep their place until the next prepare(), so a view of them stays valid
  // until then.
  void consume(std::size_t n) {
    begin_ += n;
    if (begin_ == end_) begin_ = end_ = 0;
  }

  // Room to read into: at least `want` bytes of capacity in all, never more than `limit`.
  // Empty when the unread bytes already fill `limit`.
  std::span<char> prepare(std::size_t want, std::size_t limit) {
    if (end_ == capacity_ && begin_ > 0) {
      std::memmove(data_.get(), data_.get() + begin_, size());
      end_ -= begin_;
      begin_ = 0;
    }
    std::size_t capacity = capacity_;
    if (capacity < want) capacity = want;
    if (end_ == capacity && capacity < limit) capacity = std::min(capacity * 2, limit);
    if (capacity != capacity_) reallocate(capacity);
    return {data_.get() + end_, capacity_ - end_};
  }
  void commit(std::size_t n) { end_ += n; }

  // Gives back a large buffer once the request that needed it is done.
  void shrink() {
    if (capacity_ > kIdleBuffer && size() <= kIdleBuffer) reallocate(kIdleBuffer);
  }

 private:
  void reallocate(std::size_t capacity) {
    std::unique_ptr<char[]> bigger(new char[capacity]);
    std::memcpy(bigger.get(), data_.get() + begin_, size());
    end_ -= begin_;
    begin_ = 0;
    data_ = std::move(bigger);
    capacity_ = capacity;
  }

  std::unique_ptr<char[]> data_;
  std::size_t capacity_;
  std::size_t begin_ = 0, end_ = 0;
};

class Connection final : public BodySource {
 public:
  Connection(net::Connection& stream, const Routes& routes) : stream_(stream), routes_(routes) {}

  asio::awaitable<void> run();
  asio::awaitable<Result<std::string_view>> readBody() override;

 private:
  enum class Fill { Data, End, Error, Full, OverBudget };

  asio::awaitable<Fill> fill();
  asio::awaitable<bool> readHead();
  asio::awaitable<Result<std::string_view>> nextPiece();
  asio::awaitable<bool> dropBody();
  asio::awaitable<void> refuse(HeadFault fault);
  bool holdBuffer();

  net::Connection& stream_;
  const Routes& routes_;
  InputBuffer in_;
  RequestReader reader_;
  RequestMemory memory_;
  std::string out_;
  bool inBody_ = false;
  bool continueDue_ = false;  // 100 Continue owed before the first body read
  std::optional<std::string> bodyFailure_;
  boost::system::error_code readError_;
};

asio::awaitable<void> Connection::run() {
  for (;;) {
    reader_.start();
    inBody_ = false;
    continueDue_ = false;
    bodyFailure_.reset();
    const bool haveHead = co_await readHead();
    if (!haveHead) co_return;
    inBody_ = true;

    const RequestHead& head = reader_.head();
    if (const auto fault = checkHead(head)) {
      co_await refuse(*fault);
      co_return;
    }
    bool keepAlive = head.atLeast11() ? !head.hasToken("Connection", "close")
                                      : head.hasToken("Connection", "keep-alive") &&
                                            !head.hasToken("Connection", "close");
    // No 1.0 client sends a chunked body: whatever follows such a body is not to be trusted.
    if (!head.atLeast11() && reader_.chunked()) keepAlive = false;

    Reply reply;
    const Expectation expect = expectation(head);
    if (expect == Expectation::Unsupported) {
      reply.setStatus(417);
      reply.closeConnection();
    } else {
      continueDue_ = expect == Expectation::Continue && head.atLeast11() && !reader_.bodyDone();
      Request request(head, *this);
      co_await routes_.serve(reply, request);
    }

    keepAlive = keepAlive && !reply.closeRequested() && !bodyFailure_;
    if (keepAlive && !reader_.bodyDone()) {
      const bool dropped = co_await dropBody();
      keepAlive = dropped;
    }

    out_.clear();
    const bool close =
        renderReply(reply, {head.method == "HEAD", head.atLeast11(), keepAlive}, out_);
    const auto writeError = co_await writeAll(stream_, out_);
    if (writeError) co_return;
    if (close) {
      co_await finish(stream_);
      co_return;
    }
    in_.shrink();
    holdBuffer();
    if (out_.capacity() > 4 * kBufferedBody) std::string().swap(out_);
  }
}

// Reads until the reader has a complete head. False when the connection is over: the peer
// left between requests, or the head was refused.
asio::awaitable<bool> Connection::readHead() {
  for (;;) {
    const auto step = reader_.put(in_.data());
    in_.consume(step.consumed);
    if (step.kind == RequestReader::Step::Kind::Head) co_return true;
    if (step.kind == RequestReader::Step::Kind::HeadFault) {
      co_await refuse(step.fault);
      co_return false;
    }
    const Fill got = co_await fill();
    switch (got) {
      case Fill::Data:
        break;
      case Fill::Full:
        co_await refuse(HeadFault::TooLarge);
        co_return false;
      case Fill::OverBudget:
        co_await refuse(HeadFault::OverMemoryBound);
        co_return false;
      case Fill::End:
        // A head cut short is malformed; a peer leaving between requests is normal.
        if (reader_.begun()) co_await refuse(HeadFault::Malformed);
        co_return false;
      case Fill::Error:
        co_return false;
    }
  }
}

asio::awaitable<Connection::Fill> Connection::fill() {
  const auto room =
      inBody_ ? in_.prepare(kBodyBuffer, kBodyBuffer) : in_.prepare(0, kHeadLimit + 1);
  if (room.empty()) co_return Fill::Full;
  if (!holdBuffer()) co_return Fill::OverBudget;
  const auto [ec, n] = co_await stream_.readSome(asio::buffer(room.data(), room.size()));
  if (ec) {
    readError_ = ec;
    co_return ec == asio::error::eof ? Fill::End : Fill::Error;
  }
  in_.commit(n);
  co_return Fill::Data;
}

asio::awaitable<Result<std::string_view>> Connection::readBody() {
  if (continueDue_) {
    continueDue_ = false;
    const auto ec = co_await writeAll(stream_, kContinue);
    if (ec) bodyFailure_ = ec.message();
  }
  co_return co_await nextPiece();
}

asio::awaitable<Result<std::string_view>> Connection::nextPiece() {
  using Kind = RequestReader::Step::Kind;
  for (;;) {
    if (bodyFailure_) co_return Failure{*bodyFailure_};
    const auto step = reader_.put(in_.data());
    in_.consume(step.consumed);
    if (step.kind == Kind::Piece) co_return step.piece;
    if (step.kind == Kind::End) co_return std::string_view{};
    if (step.kind == Kind::BodyFault) {
      bodyFailure_ = std::string(step.bodyFault);
      continue;
    }
    const Fill got = co_await fill();
    switch (got) {
      case Fill::Data:
        break;
      case Fill::Full:  // a chunk header longer than any sane one
        bodyFailure_ = "malformed chunked encoding";
        break;
      case Fill::OverBudget:
        bodyFailure_ = std::string(kRequestMemoryRefusal);
        break;
      case Fill::End: {
        const auto last = reader_.putEof();
        if (last.kind == Kind::End) co_return std::string_view{};
        bodyFailure_ = std::string(last.bodyFault);
        break;
      }
      case Fill::Error:
        bodyFailure_ = readError_.message();
        break;
    }
  }
}

// Reads and drops what the handler left of the body. True when the connection can go on.
asio::awaitable<bool> Connection::dropBody() {
  // The client waits for our word before it sends the body, or sends it anyway: after our
  // reply nobody can tell which bytes come next.
  if (continueDue_) co_return false;
  if (const auto left = reader_.bodyRemaining(); left && *left >= kDrainLimit) co_return false;
  std::uint64_t dropped = 0;
  while (dropped < kDrainLimit) {
    const auto piece = co_await nextPiece();
    if (!piece) co_return false;
    if (piece.value().empty()) co_return true;
    dropped += piece.value().size();
  }
  co_return false;
}

// Charges the read buffer beyond an idle connection's to the bound on local requests' memory: the
// buffer and as much again for the head's texts, which the reader keeps a copy of.
bool Connection::holdBuffer() {
  const std::size_t size = in_.capacity() > kIdleBuffer ? 2 * in_.capacity() : 0;
  return memory_.hold(size);
}

asio::awaitable<void> Connection::refuse(HeadFault fault) {
  const auto writeError = co_await writeAll(stream_, faultReply(fault));
  if (!writeError) co_await finish(stream_);
}

}  // namespace

asio::awaitable<void> serveConnection(net::Connection& connection, const Routes& routes) {
  Connection served(connection, routes);
  co_await served.run();
}

asio::awaitable<void> finish(net::Connection& connection) {
  using namespace asio::experimental::awaitable_operators;
  connection.shutdownSend();
  asio::steady_timer limit(connection.executor(), kLinger);
  co_await (discardUntilEnd(connection) || limit.async_wait(net::kAwait));
  connection.close();
}

}  // namespace tovarek::localhttp
